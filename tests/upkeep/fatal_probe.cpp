// A process that dies the way a program bug kills it: a worker thread whose
// exception nobody catches ("throw"), or our own fatal helper ("fatal"), with
// the fatal-error hook in place as the program installs it.
#include <string>
#include <string_view>
#include <thread>

#include "upkeep/error_capture.hpp"

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  qv::upkeep::install_fatal_error_hook();
  const std::string mode = argv[1], text = argv[2];
  std::thread worker([&] {
    if (mode == "fatal") qv::upkeep::fatal_error(text);
    throw std::runtime_error(text);
  });
  worker.join();
  return 0;
}
