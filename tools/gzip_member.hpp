#pragma once
// One gzip member named after its document, time stamp zero, so that two
// builds of the same data give the same bytes. The build tools that embed
// data share it; a failure ends the build.

#include <zlib.h>

#include <cstdlib>
#include <iostream>
#include <string>

inline std::string gzip_member(const std::string& name, const std::string& data) {
  auto die = [](const char* what) {
    std::cerr << "gzip_member: " << what << "\n";
    std::exit(1);
  };
  z_stream zs{};
  if (deflateInit2(&zs, 9, Z_DEFLATED, 15 + 16, 9, Z_DEFAULT_STRATEGY) != Z_OK) die("deflateInit2");
  gz_header h{};
  h.time = 0;
  h.os = 3;
  std::string name_z = name;
  h.name = reinterpret_cast<Bytef*>(name_z.data());
  if (deflateSetHeader(&zs, &h) != Z_OK) die("deflateSetHeader");
  std::string out(deflateBound(&zs, data.size()) + 64 + name.size(), '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  if (deflate(&zs, Z_FINISH) != Z_STREAM_END) die("deflate");
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}
