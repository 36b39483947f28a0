// Run by scripts/setup as root: takes the Firebird administrator password
// that Debian's package generated and keeps it as firebird-admin.json in the
// data folder, protected with the machine key, so that the program can
// provision the database while running as an ordinary user of the machine's
// program group. The password is never printed and never taken from the
// command line.

#include <cstdio>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>

#include "db/credentials.hpp"
#include "platform/data_dirs.hpp"
#include "platform/machine_protect.hpp"

namespace {

constexpr const char* kUsage =
    "uso: qv_write_admin_credentials [--password-file CAMINHO | --password-stdin]\n"
    "  Grava <pasta de dados>/firebird-admin.json (padrão /var/lib/quintavelor; $ProgramData/Quintavelor\n"
    "  quando ProgramData está definida), protegido com a chave da máquina, que é criada se faltar.\n"
    "  --password-file CAMINHO  arquivo no formato de /etc/firebird/3.0/SYSDBA.password (o padrão)\n"
    "  --password-stdin         a senha na primeira linha da entrada padrão\n";

int fail(const std::string& text) {
  std::fprintf(stderr, "[qv_write_admin_credentials] %s\n", text.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  std::string password_file(qv::db::kDebianSysdbaPasswordFile);
  bool from_stdin = false;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--password-file" && i + 1 < argc && !from_stdin) {
      password_file = argv[++i];
    } else if (arg == "--password-stdin" && password_file == qv::db::kDebianSysdbaPasswordFile) {
      from_stdin = true;
    } else if (arg == "--help" || arg == "-h") {
      std::fputs(kUsage, stdout);
      return 0;
    } else {
      std::fputs(kUsage, stderr);
      return 2;
    }
  }

  std::optional<std::string> password;
  if (from_stdin) {
    std::string line;
    std::getline(std::cin, line);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.find_first_not_of(" \t") != std::string::npos) password = line;
  } else {
    auto text = qv::platform::read_whole_file(password_file);
    if (!text) return fail("não foi possível ler '" + password_file + "': " + text.error());
    password = qv::db::sysdba_password_from_debian_file(*text);
    if (!password) return fail("'" + password_file + "' não tem uma linha ISC_PASSWORD com valor");
  }
  if (!password) return fail("nenhuma senha na entrada padrão");

  if (auto written = qv::db::write_admin_password_file(*password); !written) return fail(written.error());
  std::printf("[qv_write_admin_credentials] %s gravado (chave da máquina: %s)\n",
              (qv::platform::program_data_dir() / "firebird-admin.json").c_str(),
              qv::platform::machine_key_path().c_str());
  return 0;
}
