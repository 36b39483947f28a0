/*
 * Builds a ZIP archive as one string from named blocks of data. For each entry build_zip()
 * normalises and checks the name, takes the CRC of the plain data and deflates it, then appends a
 * local header and the packed bytes to one string and the matching directory record to another.
 * The directory is joined on after the last entry and the end record closes the archive. Sizes,
 * counts and offsets are checked against their 16 or 32 bit fields before they are narrowed, and a
 * refusal returns an error text instead of a partial archive.
 */
#include "fiscal/zip_writer.hpp"

#include <zlib.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <limits>

namespace qv::fiscal {
namespace {

constexpr std::uint16_t kVersion = 20;
// Declares the names as UTF-8. Their bytes are stored unchecked, so callers must supply UTF-8.
constexpr std::uint16_t kUtf8Flag = 0x0800;
constexpr std::uint16_t kDeflate = 8;
constexpr std::size_t kOutChunk = 32 * 1024;
constexpr std::uint64_t kMax32 = std::numeric_limits<std::uint32_t>::max();

// ZIP fields are little-endian whatever the host: 0x0800 is written as the bytes 00 08.
void put16(std::string& out, std::uint16_t v) {
  out.push_back(static_cast<char>(v & 0xff));
  out.push_back(static_cast<char>(v >> 8));
}

void put32(std::string& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

std::string invalid(const std::string& name) { return "Entrada ZIP inválida: '" + name + "'."; }

// Names come from stored access keys and the national service's replies:
// whatever an extracting tool could turn into a path outside its folder is
// refused rather than written.
bool safe_name(const std::string& name) {
  // The upper bound is that of the 16 bit name length field.
  if (name.empty() || name.size() > 0xffff) return false;
  if (name.front() == '/') return false;
  if (name.size() >= 2 && name[1] == ':' && std::isalpha(static_cast<unsigned char>(name[0]))) return false;
  if (name.find('\0') != std::string::npos) return false;
  std::size_t start = 0;
  // Compares whole path parts: "a/../b" is refused, "a..b" passes. The last part has no "/" after
  // it, so end becomes the size, start goes one past it and the loop stops.
  while (start <= name.size()) {
    const auto end = std::min(name.find('/', start), name.size());
    if (name.compare(start, end - start, "..") == 0) return false;
    start = end + 1;
  }
  return true;
}

std::string zlib_text(const z_stream& zs, int rc) { return zs.msg ? zs.msg : zError(rc); }

std::expected<std::string, std::string> deflate_raw(const std::string& name, const std::string& data,
                                                    DeflateStep step) {
  z_stream zs{};
  // The negative window size asks zlib for raw DEFLATE, without the zlib header and trailer, which
  // is what a ZIP entry holds.
  if (const int rc = deflateInit2(&zs, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY); rc != Z_OK)
    return std::unexpected("Erro ao comprimir entrada ZIP '" + name + "': " + zlib_text(zs, rc));
  std::string out;
  out.reserve(data.size() / 3 + 64);
  char buf[kOutChunk];
  // Moves the filled part of the buffer to out and offers the whole buffer again. With 32000 bytes
  // still free, 768 are appended.
  auto drain = [&] {
    out.append(buf, kOutChunk - zs.avail_out);
    zs.next_out = reinterpret_cast<Bytef*>(buf);
    zs.avail_out = kOutChunk;
  };
  zs.next_out = reinterpret_cast<Bytef*>(buf);
  zs.avail_out = kOutChunk;
  std::size_t fed = 0;
  while (fed < data.size()) {
    // avail_in is narrower than size_t on 64 bit systems, so the data is fed in slices of at most
    // 1 GiB.
    const auto slice = static_cast<uInt>(std::min<std::size_t>(data.size() - fed, 1u << 30));
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data() + fed));
    zs.avail_in = slice;
    while (zs.avail_in > 0) {
      // Z_BUF_ERROR only says that this call could make no progress, so it does not end the entry.
      if (const int rc = step(&zs, Z_NO_FLUSH); rc != Z_OK && rc != Z_BUF_ERROR) {
        const auto text = zlib_text(zs, rc);
        deflateEnd(&zs);
        return std::unexpected("Erro ao comprimir entrada ZIP '" + name + "': " + text);
      }
      drain();
    }
    fed += slice;
  }
  // Runs for empty data too, since even an empty entry needs a final DEFLATE block. Anything but
  // Z_STREAM_END here means more output is pending.
  for (;;) {
    const int rc = step(&zs, Z_FINISH);
    if (rc != Z_OK && rc != Z_STREAM_END && rc != Z_BUF_ERROR) {
      const auto text = zlib_text(zs, rc);
      deflateEnd(&zs);
      return std::unexpected("Erro ao finalizar entrada ZIP '" + name + "': " + text);
    }
    drain();
    if (rc == Z_STREAM_END) break;
  }
  deflateEnd(&zs);
  return out;
}

std::uint32_t crc_of(const std::string& data) {
  // With a null buffer crc32() returns its starting value, which is also the result for an empty
  // entry.
  uLong crc = crc32(0L, Z_NULL, 0);
  std::size_t done = 0;
  while (done < data.size()) {
    const auto slice = static_cast<uInt>(std::min<std::size_t>(data.size() - done, 1u << 30));
    crc = crc32(crc, reinterpret_cast<const Bytef*>(data.data() + done), slice);
    done += slice;
  }
  return static_cast<std::uint32_t>(crc);
}

}  // namespace

std::expected<std::string, std::string> build_zip(std::span<const ZipEntry> entries) {
  return build_zip(entries, &::deflate);
}

std::expected<std::string, std::string> build_zip(std::span<const ZipEntry> entries, DeflateStep step) {
  if (entries.size() > 0xffff)
    return std::unexpected("Arquivo ZIP com entradas demais: " + std::to_string(entries.size()) +
                           " (máximo 65535).");
  std::string archive;
  std::string central;
  for (const auto& e : entries) {
    std::string name = e.name;
    std::replace(name.begin(), name.end(), '\\', '/');
    // Runs after the backslashes were replaced, so "..\x" is seen as "../x" and refused.
    if (!safe_name(name) || e.data.size() > kMax32) return std::unexpected(invalid(name));
    const auto crc = crc_of(e.data);
    auto packed = deflate_raw(name, e.data, step);
    if (!packed) return std::unexpected(packed.error());
    const std::uint64_t offset = archive.size();
    // 30 is the fixed length of the local header written below: one signature, five 16 bit fields,
    // three 32 bit fields and two 16 bit lengths.
    if (packed->size() > kMax32 || offset + 30 + name.size() + packed->size() > kMax32)
      return std::unexpected(invalid(name));

    put32(archive, 0x04034b50);
    put16(archive, kVersion);
    put16(archive, kUtf8Flag);
    put16(archive, kDeflate);
    // Time and date are written as zero, so the archive does not depend on the clock.
    put16(archive, 0);
    put16(archive, 0);
    put32(archive, crc);
    put32(archive, static_cast<std::uint32_t>(packed->size()));
    put32(archive, static_cast<std::uint32_t>(e.data.size()));
    put16(archive, static_cast<std::uint16_t>(name.size()));
    put16(archive, 0);
    archive += name;
    archive += *packed;

    // The directory record must repeat the flags, method, CRC, sizes and name of the local header.
    // It adds the offset at which that header starts, taken before the header was appended.
    put32(central, 0x02014b50);
    put16(central, kVersion);
    put16(central, kVersion);
    put16(central, kUtf8Flag);
    put16(central, kDeflate);
    put16(central, 0);
    put16(central, 0);
    put32(central, crc);
    put32(central, static_cast<std::uint32_t>(packed->size()));
    put32(central, static_cast<std::uint32_t>(e.data.size()));
    put16(central, static_cast<std::uint16_t>(name.size()));
    put16(central, 0);
    put16(central, 0);
    put16(central, 0);
    put16(central, 0);
    put32(central, 0);
    put32(central, static_cast<std::uint32_t>(offset));
    central += name;
  }
  if (archive.size() + central.size() > kMax32)
    return std::unexpected(std::string("Arquivo ZIP grande demais para o formato (4 GiB)."));
  const auto dir_offset = static_cast<std::uint32_t>(archive.size());
  archive += central;
  put32(archive, 0x06054b50);
  put16(archive, 0);
  put16(archive, 0);
  // The count appears twice, for this disk and for the whole archive; with a single volume they
  // are equal.
  put16(archive, static_cast<std::uint16_t>(entries.size()));
  put16(archive, static_cast<std::uint16_t>(entries.size()));
  put32(archive, static_cast<std::uint32_t>(central.size()));
  put32(archive, dir_offset);
  put16(archive, 0);
  return archive;
}

}  // namespace qv::fiscal
