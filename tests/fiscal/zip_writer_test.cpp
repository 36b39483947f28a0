// The ZIP writer's archives read back by the common tools (unzip, zipinfo,
// bsdtar, python's zipfile and zlib), its refusals and its compressor errors.
#include <gtest/gtest.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "fiscal/zip_writer.hpp"

namespace qv::fiscal {
namespace {

namespace fs = std::filesystem;

// Archives that build_zip returns as a string are written to a temporary folder and handed to
// command-line tools, whose exit status and printed text are then checked. Header fields are also
// read straight from the string at their byte offsets, so a wrong value shows even where a tool
// tolerates it. Refusals are judged by the returned error text, and compressor failures are
// provoked by passing build_zip a function in place of deflate. The tools must be found by the
// shell that popen starts; a missing one fails the test that calls it.
struct Run {
  int status;
  std::string out;
};

// Standard error is folded into the output, so a tool's complaint reaches the assertion message.
// The status stays -1 when the pipe cannot be opened; otherwise it is the raw wait status from
// pclose, where 0 means a normal exit with code 0.
Run run(const std::string& command) {
  Run r{-1, {}};
  if (FILE* p = popen((command + " 2>&1").c_str(), "r")) {
    char buf[4096];
    while (auto n = fread(buf, 1, sizeof buf, p)) r.out.append(buf, n);
    r.status = pclose(p);
  }
  return r;
}

class ZipWriter : public ::testing::Test {
 protected:
  // The process id keeps test processes that run at the same time from removing each other's files
  // in TearDown.
  fs::path dir = fs::temp_directory_path() / ("qv_zip_" + std::to_string(::getpid()));
  void SetUp() override { fs::create_directories(dir); }
  void TearDown() override { fs::remove_all(dir); }
  fs::path write(const std::string& bytes, const std::string& file = "a.zip") {
    const auto p = dir / file;
    // The temporary stream dies at the end of this statement, which flushes and closes the file
    // before a tool opens it.
    std::ofstream(p, std::ios::binary) << bytes;
    return p;
  }
};

// Reads little-endian, from the highest byte down: the bytes 50 4b 05 06 give 0x06054b50. Going
// through unsigned char stops a byte of 0x80 or more from sign-extending over the bits already
// collected. The caller keeps at + 3 inside the string.
std::uint32_t u32(const std::string& s, std::size_t at) {
  std::uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(s[at + i]);
  return v;
}
std::uint16_t u16(const std::string& s, std::size_t at) {
  return static_cast<std::uint16_t>(static_cast<unsigned char>(s[at]) | (static_cast<unsigned char>(s[at + 1]) << 8));
}

TEST_F(ZipWriter, ThreeByteEntryOpensInTheCommonTools) {
  const std::vector<ZipEntry> entries{{"abc.txt", "abc"}};
  auto zip = build_zip(entries);
  ASSERT_TRUE(zip) << zip.error();
  const auto p = write(*zip).string();

  auto t = run("unzip -t " + p);
  EXPECT_EQ(t.status, 0) << t.out;
  EXPECT_NE(t.out.find("No errors detected"), std::string::npos) << t.out;
  auto b = run("bsdtar -tvf " + p);
  EXPECT_EQ(b.status, 0) << b.out;
  EXPECT_NE(b.out.find("abc.txt"), std::string::npos) << b.out;
  auto v = run("zipinfo -v " + p);
  // The searched texts include zipinfo's column padding, so they match its exact layout. 352441c2
  // is the CRC-32 of "abc".
  EXPECT_NE(v.out.find("file system or operating system of origin:      MS-DOS"), std::string::npos) << v.out;
  EXPECT_NE(v.out.find("32-bit CRC value (hex):                         352441c2"), std::string::npos) << v.out;
  EXPECT_NE(v.out.find("uncompressed size:                              3 bytes"), std::string::npos) << v.out;
  // This zipinfo does not print the general purpose flags: python reads bit 11.
  auto py = run("python3 -c \"import zipfile,zlib,sys; z=zipfile.ZipFile(sys.argv[1]); assert z.testzip() is None; "
                "i=z.infolist()[0]; print(i.flag_bits, i.CRC == zlib.crc32(b'abc'), z.read(i) == b'abc', len(z.infolist()))\" " +
                p);
  // 2048 is 1 << 11, the flag that declares the name to be UTF-8.
  EXPECT_EQ(py.out, "2048 True True 1\n") << py.out;

  // The end record names one entry and points at the central directory.
  const auto eocd = zip->size() - 22;
  // An end record without a comment is 22 bytes long, so its signature must sit exactly 22 bytes
  // before the end.
  EXPECT_EQ(u32(*zip, eocd), 0x06054b50u);
  EXPECT_EQ(u16(*zip, eocd + 8), 1);
  EXPECT_EQ(u16(*zip, eocd + 10), 1);
  // The central directory starts right after the only entry: a 30-byte local header, the 7-byte
  // name and the compressed size stored at offset 18. An extra field or a trailing data descriptor
  // would break this sum.
  EXPECT_EQ(u32(*zip, eocd + 16), 30 + 7 + u32(*zip, 18));
  EXPECT_EQ(u32(*zip, 14), crc32(0, reinterpret_cast<const Bytef*>("abc"), 3));
}

TEST_F(ZipWriter, NamesOffsetsAndEmptyData) {
  std::string big(200000, '\0');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>("<NFe>12345</NFe>"[i % 16]);
  const std::vector<ZipEntry> entries{
      {"NF-e\\Autorizadas\\1.xml", "<a/>"}, {"vazio.txt", ""}, {"Fiscal/Opção ção.csv", big}};
  auto zip = build_zip(entries);
  ASSERT_TRUE(zip) << zip.error();
  const auto p = write(*zip).string();

  // Backslashes become slashes in both headers; python reads local and
  // central names, the offsets and the CRC of every entry.
  EXPECT_EQ(zip->substr(30, 22), "NF-e/Autorizadas/1.xml");
  auto py = run(
      "python3 -c \"import zipfile,zlib,sys,struct; d=open(sys.argv[1],'rb').read(); z=zipfile.ZipFile(sys.argv[1]); "
      "assert z.testzip() is None\n"
      "for i in z.infolist():\n"
      " o=i.header_offset; assert d[o:o+4]==b'PK\\x03\\x04'; n=struct.unpack('<H',d[o+26:o+28])[0]\n"
      " print(d[o+30:o+30+n].decode(), i.filename, i.CRC==zlib.crc32(z.read(i)), i.file_size, i.compress_size>0, i.flag_bits)\" " +
      p);
  EXPECT_EQ(py.out,
            "NF-e/Autorizadas/1.xml NF-e/Autorizadas/1.xml True 4 True 2048\n"
            "vazio.txt vazio.txt True 0 True 2048\n"
            "Fiscal/Opção ção.csv Fiscal/Opção ção.csv True 200000 True 2048\n")
      << py.out;
  auto t = run("unzip -t " + p);
  EXPECT_EQ(t.status, 0) << t.out;
  // This unzip prints names in its own code page whatever the flag; bsdtar
  // shows the UTF-8 name as stored.
  auto b = run("LC_ALL=C.UTF-8 bsdtar -tf " + p);
  EXPECT_NE(b.out.find("Fiscal/Opção ção.csv"), std::string::npos) << b.out;
  // The empty entry: CRC 0, size 0, a finished DEFLATE stream of its own.
  const std::size_t second = 30 + 22 + u32(*zip, 18);
  // Within a local header the CRC is at 14, the compressed size at 18 and the uncompressed size at
  // 22.
  EXPECT_EQ(u32(*zip, second + 14), 0u);
  EXPECT_EQ(u32(*zip, second + 22), 0u);
  EXPECT_GT(u32(*zip, second + 18), 0u);
  // zlib ends an empty raw stream in 2 bytes. With the zlib header and checksum around it the
  // stream would take 8, so this bound also tells the two formats apart.
  EXPECT_LT(u32(*zip, second + 18), 8u);
}

TEST_F(ZipWriter, EmptyListIsTheBareEndRecord) {
  auto zip = build_zip(std::vector<ZipEntry>{});
  ASSERT_TRUE(zip);
  // The 4-byte signature and 18 zero bytes make up the 22 of an end record: counts, size, offset
  // and comment length are zero.
  EXPECT_EQ(*zip, std::string("PK\x05\x06", 4) + std::string(18, '\0'));
  auto py = run("python3 -c \"import zipfile,sys; print(len(zipfile.ZipFile(sys.argv[1]).infolist()))\" " +
                write(*zip).string());
  EXPECT_EQ(py.out, "0\n");
}

TEST_F(ZipWriter, RefusesNamesThatLeaveTheFolder) {
  // The last name is one byte longer than the 16-bit name length field can express.
  const std::vector<std::string> refused{"../x.xml", "NF-e/../../x.xml", "a/..", "/etc/x", "\\etc\\x", "C:\\x.xml",
                                         "c:x",      "",                 std::string(65536, 'a')};
  for (const auto& name : refused) {
    std::string stored = name;
    std::replace(stored.begin(), stored.end(), '\\', '/');
    // A valid entry comes first, so the bad name has to refuse the whole archive and not just be
    // skipped.
    const std::vector<ZipEntry> entries{{"ok.xml", "1"}, {name, "x"}};
    auto zip = build_zip(entries);
    ASSERT_FALSE(zip) << name;
    EXPECT_EQ(zip.error(), "Entrada ZIP inválida: '" + stored + "'.");
  }
  // Two dots are refused as a whole path component only; as part of a longer name they are
  // ordinary characters.
  for (const std::string name : {"a..b/c.xml", "..a/b", "NF-e/x..xml"}) {
    const std::vector<ZipEntry> entries{{name, "x"}};
    EXPECT_TRUE(build_zip(entries)) << name;
  }
  EXPECT_EQ(build_zip(std::vector<ZipEntry>(65536, ZipEntry{"a", ""})).error(),
            "Arquivo ZIP com entradas demais: 65536 (máximo 65535).");
}

// Leaves zs->msg unset, so the reported text has to come from the code itself: "stream error" is
// zlib's wording for Z_STREAM_ERROR.
int fail_feeding(z_stream_s* zs, int flush) {
  if (flush == Z_NO_FLUSH) return Z_STREAM_ERROR;
  return deflate(zs, flush);
}
// Feeding goes through the real deflate and only the finishing call fails. Here msg is set, and
// the error must carry it instead of zlib's generic text for the code; the literal has static
// lifetime, so the pointer stays valid after the return.
int fail_finishing(z_stream_s* zs, int flush) {
  if (flush == Z_FINISH) {
    zs->msg = const_cast<char*>("sem memória");
    return Z_MEM_ERROR;
  }
  return deflate(zs, flush);
}

TEST_F(ZipWriter, CompressorFailuresAnswerNoArchive) {
  const std::vector<ZipEntry> entries{{"a\\b.xml", "conteúdo"}};
  auto fed = build_zip(entries, &fail_feeding);
  ASSERT_FALSE(fed);
  EXPECT_EQ(fed.error(), "Erro ao comprimir entrada ZIP 'a/b.xml': stream error");
  auto fin = build_zip(entries, &fail_finishing);
  ASSERT_FALSE(fin);
  EXPECT_EQ(fin.error(), "Erro ao finalizar entrada ZIP 'a/b.xml': sem memória");
}

}  // namespace
}  // namespace qv::fiscal
