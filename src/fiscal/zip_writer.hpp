#pragma once
// The ZIP archive of the monthly accounting package, built in memory: the
// local headers, the central directory and the end record written here, the
// entries' data as raw DEFLATE. No ZIP64, no dates, no extra fields.
#include <expected>
#include <span>
#include <string>

struct z_stream_s;

namespace qv::fiscal {

struct ZipEntry {
  std::string name;  // "/" between folders; a "\" is stored as "/"
  std::string data;
};

// zlib's deflate() by default; a test hands in a failing one to reach the
// compressor's error texts.
using DeflateStep = int (*)(z_stream_s*, int);

std::expected<std::string, std::string> build_zip(std::span<const ZipEntry> entries);
std::expected<std::string, std::string> build_zip(std::span<const ZipEntry> entries, DeflateStep step);

}  // namespace qv::fiscal
