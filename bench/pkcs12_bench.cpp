// Opening an A1 file, as every fiscal operation does: the median of N opens by
// our reader next to the openssl command reading the same file
// (openssl pkcs12 -in f.p12 -passin pass:... -nodes -out /dev/null), for the
// openssl default file (PBES2, 2048 iterations) and the legacy one (RC2, 3DES).
// Targets: at most 20 ms and 10 ms, and not slower than the command.

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "fiscal/certificates/pkcs12_reader.hpp"
#include "platform/child_process.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

void check(bool ok, const std::string& what) {
  if (!ok) {
    std::fprintf(stderr, "falhou: %s\n", what.c_str());
    std::exit(1);
  }
}

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

void openssl(const std::vector<std::string>& args) {
  auto r = qv::platform::run_child({.program = "/usr/bin/openssl", .args = args});
  check(r && r->succeeded(), "openssl " + args.front() + (r ? ": " + r->err : ""));
}

std::vector<uint8_t> read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 100;
  const fs::path dir = fs::temp_directory_path() / ("qv-pkcs12-bench-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const std::string key = (dir / "a1.key").string(), cert = (dir / "a1.pem").string();
  const std::string password = "Senha-A1.2026";
  openssl({"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", cert, "-days", "30", "-subj",
           "/C=BR/O=EMPRESA TESTE LTDA/CN=EMPRESA TESTE LTDA:12345678000195"});

  struct File {
    const char* name;
    std::vector<std::string> options;
    double target_ms;
  };
  const std::vector<File> files = {{"padrão (PBES2, AES-256, 2048 iterações)", {}, 20.0},
                                   {"legado (RC2-40, 3DES, MAC SHA-1)", {"-legacy"}, 10.0}};
  bool all_ok = true;
  for (const auto& f : files) {
    const std::string path = (dir / "a1.p12").string();
    std::vector<std::string> args = {"pkcs12", "-export", "-inkey", key, "-in", cert, "-passout", "pass:" + password,
                                     "-out", path};
    args.insert(args.end(), f.options.begin(), f.options.end());
    openssl(args);
    const std::vector<uint8_t> bytes = read_file(path);

    std::vector<double> ours, theirs;
    for (int i = 0; i < runs; ++i) {
      const auto t0 = Clock::now();
      auto ks = qv::fiscal::read_pkcs12_keystore(bytes, password);
      const auto t1 = Clock::now();
      check(ks && qv::fiscal::keystore_first_entry(*ks).has_value(), f.name);
      ours.push_back(ms(t1 - t0));
    }
    for (int i = 0; i < runs; ++i) {
      const auto t0 = Clock::now();
      std::vector<std::string> read = {"pkcs12", "-in", path, "-passin", "pass:" + password, "-nodes", "-out",
                                       "/dev/null"};
      read.insert(read.end(), f.options.begin(), f.options.end());  // the command needs -legacy to read RC2
      openssl(read);
      theirs.push_back(ms(Clock::now() - t0));
    }
    const double a = median(ours), b = median(theirs);
    const bool ok = a <= f.target_ms && a <= b;
    all_ok = all_ok && ok;
    std::printf("%-42s leitor %7.2f ms   openssl pkcs12 %7.2f ms   meta %5.1f ms   %s\n", f.name, a, b, f.target_ms,
                ok ? "ok" : "ACIMA");
  }
  fs::remove_all(dir);
  return all_ok ? 0 : 2;
}
