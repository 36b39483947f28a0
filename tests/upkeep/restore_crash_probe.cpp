// A program that restores the archive it is given and dies by SIGKILL at the
// named step of the swap, as a program killed by the operator or the power
// would: the restore tests start it, then start-up settles what it left.
#include <csignal>
#include <cstdio>
#include <string>
#include <unistd.h>

#include "upkeep/backup_restore.hpp"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fputs("uso: restore_crash_probe <arquivo> <etapa>\n", stderr);
    return 2;
  }
  const std::string at = argv[2];
  qv::upkeep::BackupTools tools = qv::upkeep::system_backup_tools();
  tools.at_swap_step = [&](std::string_view step) {
    if (step == at) ::kill(::getpid(), SIGKILL);
  };
  auto r = qv::upkeep::restore_backup_file(argv[1], tools);
  std::fprintf(stderr, "%s\n", r ? "restaurado" : r.error().c_str());
  return r ? 0 : 1;
}
