// The QR encoder: version choice, fixed areas and the SVG text, then the
// whole matrix against an independent encoder (python3-segno) and the drawn
// SVG read back by a decoder (rsvg-convert + zbarimg). The oracles run only
// here; the program never links them.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <unistd.h>

#include "platform/child_process.hpp"
#include "sales/qr_code.hpp"

namespace qv::sales {
namespace {

// The format bits for error level L with mask 0. They are the same for every symbol because the
// encoder keeps to that level and mask, the pair the independent encoder is told to use further
// down.
constexpr const char* kFormat = "111011111000100";  // bit 14 first

// Stepping by 7 through 26 letters visits all of them before repeating, since the two numbers
// share no factor; seed 0 starts A, H, O. Different seeds shift the starting letter.
std::string bytes_of_length(size_t n, unsigned seed = 0) {
  std::string s;
  for (size_t i = 0; i < n; ++i) s += static_cast<char>('A' + (i * 7 + seed) % 26);
  return s;
}

// Produces any byte value, NUL and bytes above 127 included. The mt19937 sequence is fixed by the
// C++ standard, so a given seed repeats the same content on every run.
std::string random_bytes(size_t n, std::mt19937& rng) {
  std::string s;
  for (size_t i = 0; i < n; ++i) s += static_cast<char>(rng() & 0xFF);
  return s;
}

TEST(QrCode, VersionFollowsTheByteCapacity) {
  // Pairs sit on both sides of several limits: 17 bytes still fit version 1 and 18 need version 2;
  // 230 fit version 9 and 231 need version 10. The side is 4 × version + 17, so version 6 has 41
  // modules.
  const std::pair<size_t, int> cases[] = {{0, 1},   {17, 1},  {18, 2},  {32, 2},  {33, 3},  {53, 3},
                                          {78, 4},  {106, 5}, {126, 6}, {134, 6}, {154, 7}, {192, 8},
                                          {230, 9}, {231, 10}, {271, 10}};
  for (const auto& [len, version] : cases) {
    auto m = qr_encode_matrix(bytes_of_length(len));
    ASSERT_TRUE(m) << len;
    EXPECT_EQ(m->version, version) << len;
    EXPECT_EQ(m->size, 4 * version + 17) << len;
    EXPECT_EQ(m->modules.size(), static_cast<size_t>(m->size * m->size));
  }
  // One byte past the largest version is an error and not a cut text, and the SVG function passes
  // the same error on.
  auto too_long = qr_encode_matrix(bytes_of_length(272));
  ASSERT_FALSE(too_long);
  EXPECT_EQ(too_long.error(), "Conteúdo excede capacidade máxima do QR Code local (Versão 10).");
  auto svg = render_qr_svg(bytes_of_length(272), 4);
  ASSERT_FALSE(svg);
  EXPECT_EQ(svg.error(), too_long.error());
}

TEST(QrCode, FormatAndVersionAreasWhateverTheContent) {
  std::mt19937 rng(11);
  for (size_t len : {size_t{0}, size_t{1}, size_t{60}, size_t{126}, size_t{160}, size_t{200}, size_t{271}}) {
    auto m = qr_encode_matrix(random_bytes(len, rng));
    ASSERT_TRUE(m);
    const int n = m->size;
    auto q = [&](int r, int c) { return m->dark(r, c); };
    // Bits 14..0 around the top-left finder and split between the other two.
    std::string first, second;
    // Column 6 and row 6 are left out because they belong to the timing patterns. That makes 6
    // bits along row 8, three at the corner and 6 up column 8: fifteen in all.
    for (int c = 0; c <= 5; ++c) first += q(8, c) ? '1' : '0';
    first += q(8, 7) ? '1' : '0';
    first += q(8, 8) ? '1' : '0';
    first += q(7, 8) ? '1' : '0';
    for (int r = 5; r >= 0; --r) first += q(r, 8) ? '1' : '0';
    // The second copy takes 7 bits going up column 8 from the bottom edge and 8 along row 8 to the
    // right edge.
    for (int r = n - 1; r >= n - 7; --r) second += q(r, 8) ? '1' : '0';
    for (int c = n - 8; c < n; ++c) second += q(8, c) ? '1' : '0';
    EXPECT_EQ(first, kFormat) << len;
    EXPECT_EQ(second, kFormat) << len;
    EXPECT_TRUE(q(n - 8, 8)) << "dark module, " << len;
    // Symbols carry version blocks from version 7 upwards; smaller ones have none to read.
    if (m->version >= 7) {
      // Version 7 is 000111 110010 010100 (ISO/IEC 18004's table), bit 0 at
      // the block's top-left corner beside the top-right finder.
      int bits = 0, mirrored = 0;
      for (int i = 0; i < 18; ++i) {
        // Bit i sits at row i / 3 and column i % 3 of the block beside the top-right finder. The
        // other copy is the same block with rows and columns exchanged.
        bits |= (q(i / 3, n - 11 + i % 3) ? 1 : 0) << i;
        mirrored |= (q(n - 11 + i % 3, i / 3) ? 1 : 0) << i;
      }
      // The upper six of the 18 bits are the version number itself; the lower twelve are its error
      // correction.
      EXPECT_EQ(bits >> 12, m->version) << len;
      EXPECT_EQ(bits, mirrored) << len;
      if (m->version == 7) {
        EXPECT_EQ(bits, 0x07C94);
      }
    }
  }
}

TEST(QrCode, ReedSolomonOfTheStandardsExample) {
  // ISO/IEC 18004's worked example "01234567" at version 1-M: its 16 data
  // codewords and the 10 error-correction codewords it lists.
  const std::vector<std::uint8_t> data{0x10, 0x20, 0x0C, 0x56, 0x61, 0x80, 0xEC, 0x11,
                                       0xEC, 0x11, 0xEC, 0x11, 0xEC, 0x11, 0xEC, 0x11};
  const std::vector<std::uint8_t> ecc{0xA5, 0x24, 0xD4, 0xC1, 0xED, 0x36, 0xC7, 0x87, 0x2C, 0x55};
  // The example is at level M although the encoder draws level L. That does not matter here, since
  // the function is given just the data and the number of correction codewords.
  EXPECT_EQ(reed_solomon_ecc(data, 10), ecc);
}

TEST(QrCode, SvgDocument) {
  auto empty = render_qr_svg("", 4);
  ASSERT_TRUE(empty);
  // Empty content still gives a version 1 symbol: 21 modules plus a margin of 4 on each side is
  // 29, times 4 pixels is 116. The first dark module is the finder's corner, at 4 × 4 = 16.
  EXPECT_TRUE(empty->starts_with("<svg xmlns='http://www.w3.org/2000/svg' viewBox='0 0 116 116' width='116' "
                                 "height='116' shape-rendering='crispEdges'><rect width='100%' height='100%' "
                                 "fill='#ffffff'/><path d='M16 16h4v4h-4z"))
      << *empty;
  EXPECT_TRUE(empty->ends_with("' fill='#000000'/></svg>"));
  EXPECT_EQ(empty->find('\n'), std::string::npos);
  EXPECT_EQ(empty->find('"'), std::string::npos);

  const std::string brcode(126, 'X');
  auto six = qr_encode_matrix(brcode);
  ASSERT_TRUE(six);
  // Here 41 modules and the margins make 49, and 49 × 4 = 196.
  EXPECT_EQ(six->version, 6);
  EXPECT_EQ(six->size, 41);
  auto svg = render_qr_svg(brcode, 4);
  ASSERT_TRUE(svg);
  EXPECT_NE(svg->find("viewBox='0 0 196 196' width='196' height='196'"), std::string::npos);
  // One piece per dark module, at (column + 4) × s, (row + 4) × s.
  size_t dark = 0;
  // Modules hold 0 or 1, so their sum is the number of dark ones.
  for (auto d : six->modules) dark += d;
  size_t pieces = 0;
  for (size_t p = svg->find('M'); p != std::string::npos; p = svg->find('M', p + 1)) ++pieces;
  EXPECT_EQ(pieces, dark);

  auto big = render_qr_svg("x", 10);
  ASSERT_TRUE(big);
  EXPECT_NE(big->find("viewBox='0 0 290 290'"), std::string::npos);
  EXPECT_NE(big->find("M40 40h10v10h-10z"), std::string::npos);
}

struct OracleDir {
  std::filesystem::path path =
      std::filesystem::temp_directory_path() / ("qv-qr-" + std::to_string(::getpid()));
  // The process id keeps parallel runs apart, and the destructor removes the files even when a
  // fatal assertion leaves the test early.
  OracleDir() { std::filesystem::create_directories(path); }
  ~OracleDir() { std::filesystem::remove_all(path); }
};

std::vector<std::string> oracle_inputs() {
  std::vector<std::string> inputs;
  // Every length from 0 to the capacity of version 10 is covered, so each change of version and
  // each amount of padding is met. Random bytes, a payment text and multi-byte UTF-8 follow.
  for (size_t len = 0; len <= 271; ++len) inputs.push_back(bytes_of_length(len, static_cast<unsigned>(len)));
  std::mt19937 rng(2024);
  for (size_t len : {size_t{1}, size_t{17}, size_t{18}, size_t{77}, size_t{126}, size_t{154}, size_t{155},
                     size_t{230}, size_t{231}, size_t{271}})
    inputs.push_back(random_bytes(len, rng));
  inputs.push_back("00020126360014br.gov.bcb.pix0114112223330001815204000053039865405"
                   "10.005802BR5915MINHA LOJA LTDA6009SAO PAULO62060502A16304");
  inputs.push_back("São Paulo — ação");
  return inputs;
}

std::string hex(std::string_view s) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  // Iterating as unsigned char keeps bytes above 127 from giving a negative index into the digits.
  for (unsigned char c : s) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

TEST(QrCode, MatrixEqualsAnIndependentEncoderModuleByModule) {
  if (!std::filesystem::exists("/usr/lib/python3/dist-packages/segno"))
    GTEST_SKIP() << "python3-segno não instalado (scripts/setup)";
  OracleDir dir;
  const auto cases = dir.path / "cases.txt";
  {
    // The surrounding block closes the file, and so flushes it, before Python opens it. Hex keeps
    // spaces and line breaks of the content out of the line format, and empty content is an empty
    // first field, which split(' ') preserves.
    std::ofstream out(cases);
    for (const auto& in : oracle_inputs()) {
      auto m = qr_encode_matrix(in);
      ASSERT_TRUE(m) << in.size();
      out << hex(in) << ' ' << m->version << ' ';
      for (auto d : m->modules) out << (d ? '1' : '0');
      out << '\n';
    }
  }
  const std::string script = R"(
import sys, segno
from segno import encoder
# segno 1.4 (Debian 12) adds a whole zero byte when the terminator already
# ends on a byte boundary; ISO/IEC 18004 pads only to the boundary. Both codes
# read the same, but the module comparison needs the standard's rule.
_pad = encoder.write_padding_bits
def _padding_to_boundary(buff, version, length):
    if length % 8:
        _pad(buff, version, length)
encoder.write_padding_bits = _padding_to_boundary
bad = 0
for line in open(sys.argv[1]):
    h, v, bits = line.split(' ')
    data = bytes.fromhex(h)
    q = segno.make_qr(data, error='l', mode='byte', mask=0, boost_error=False, version=int(v))
    theirs = ''.join(''.join('1' if b else '0' for b in row) for row in q.matrix)
    if theirs != bits.strip():
        bad += 1
        print('differs: %d bytes, version %s' % (len(data), v))
print('checked', bad)
)";
  auto run = platform::run_child(
      {.program = "/usr/bin/python3", .args = {"-c", script, cases.string()}, .time_limit = std::chrono::seconds(120)});
  ASSERT_TRUE(run);
  ASSERT_TRUE(run->succeeded()) << run->err;
  // The script prints the number of differing symbols last, so "checked 0" means that all of them
  // matched; ten differences would read "checked 10".
  EXPECT_NE(run->out.find("checked 0"), std::string::npos) << run->out;
}

TEST(QrCode, DecoderReadsBackEveryLength) {
  if (!std::filesystem::exists("/usr/bin/zbarimg") || !std::filesystem::exists("/usr/bin/rsvg-convert"))
    GTEST_SKIP() << "zbar-tools e librsvg2-bin não instalados (scripts/setup)";
  OracleDir dir;
  int index = 0;
  for (const auto& in : oracle_inputs()) {
    auto svg = render_qr_svg(in, 4);
    ASSERT_TRUE(svg);
    const auto svg_path = dir.path / (std::to_string(index) + ".svg");
    const auto png_path = dir.path / (std::to_string(index) + ".png");
    ++index;
    // The temporary stream is destroyed at the end of the statement, so the SVG is on disk before
    // the converter starts.
    std::ofstream(svg_path) << *svg;
    auto png = platform::run_child(
        {.program = "/usr/bin/rsvg-convert", .args = {"-o", png_path.string(), svg_path.string()}});
    ASSERT_TRUE(png && png->succeeded()) << in.size();
    auto read = platform::run_child(
        {.program = "/usr/bin/zbarimg", .args = {"--raw", "-q", "-Sbinary", png_path.string()}});
    ASSERT_TRUE(read) << in.size();
    std::string got = read->out;
    if (got.ends_with('\n')) got.pop_back();  // zbarimg ends every symbol with a line break
    // Compared in hex so that a failure on random bytes can be read.
    EXPECT_EQ(hex(got), hex(in)) << in.size() << " bytes";
  }
}

}  // namespace
}  // namespace qv::sales
