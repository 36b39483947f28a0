#pragma once
// What the backup tests share: a crontab program that keeps the table in a
// file (the real one would change the machine's crontab of the test user),
// and local times in a chosen time zone.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>

namespace qv::test {

// crontab -l prints <dir>/table (none: "no crontab for", exit 1); crontab -
// stores its input there. <dir>/fail makes both refuse with its text.
inline std::filesystem::path write_recording_crontab(const std::filesystem::path& dir) {
  std::filesystem::create_directories(dir);
  const auto script = dir / "crontab";
  std::ofstream(script) << "#!/bin/sh\n"
                           "d=$(dirname \"$0\")\n"
                           "echo \"$@\" >> \"$d/calls\"\n"
                           "if [ -f \"$d/fail\" ]; then cat \"$d/fail\" >&2; exit 1; fi\n"
                           "for a in \"$@\"; do last=\"$a\"; done\n"
                           "if [ \"$last\" = \"-l\" ]; then\n"
                           "  if [ -f \"$d/table\" ]; then cat \"$d/table\"; exit 0; fi\n"
                           "  echo \"no crontab for tester\" >&2; exit 1\n"
                           "fi\n"
                           "cat > \"$d/table\"\n";
  ::chmod(script.c_str(), 0755);
  return script;
}

inline std::string read_text(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Sets TZ for the test and puts the previous zone back.
class ZoneGuard {
 public:
  explicit ZoneGuard(const char* zone) {
    if (const char* v = std::getenv("TZ")) old_ = v;
    ::setenv("TZ", zone, 1);
    ::tzset();
  }
  ~ZoneGuard() {
    if (old_)
      ::setenv("TZ", old_->c_str(), 1);
    else
      ::unsetenv("TZ");
    ::tzset();
  }

 private:
  std::optional<std::string> old_;
};

inline std::chrono::system_clock::time_point utc(int y, int mo, int d, int h, int mi, int s = 0) {
  std::tm t{};
  t.tm_year = y - 1900;
  t.tm_mon = mo - 1;
  t.tm_mday = d;
  t.tm_hour = h;
  t.tm_min = mi;
  t.tm_sec = s;
  return std::chrono::system_clock::from_time_t(::timegm(&t));
}

// A local time that exists once.
inline std::chrono::system_clock::time_point local(int y, int mo, int d, int h, int mi, int s = 0) {
  std::tm t{};
  t.tm_year = y - 1900;
  t.tm_mon = mo - 1;
  t.tm_mday = d;
  t.tm_hour = h;
  t.tm_min = mi;
  t.tm_sec = s;
  t.tm_isdst = -1;
  return std::chrono::system_clock::from_time_t(std::mktime(&t));
}

}  // namespace qv::test
