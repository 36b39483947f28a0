// Process entry: the application with its windows served as pages
// (--headless-ui), the mode every screen test drives.

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>

#include "app/shell.hpp"
#include "app/shell_headless.hpp"

using namespace qv::app;

namespace {

// Outside links the screens may open: the product's site and its web panel.
const std::vector<std::string> kAllowedExternalUrlBases = {"https://quintavelor.com.br",
                                                           "https://painel.quintavelor.com.br"};

std::optional<HeadlessShell::Options> parse_headless(const std::string& arg) {
  HeadlessShell::Options o;
  if (arg == "--headless-ui") return o;
  const std::string prefix = "--headless-ui=";
  if (!arg.starts_with(prefix)) return std::nullopt;
  const std::string value = arg.substr(prefix.size());
  const auto colon = value.rfind(':');
  o.host = colon == std::string::npos ? value : value.substr(0, colon);
  if (colon != std::string::npos) {
    const std::string port = value.substr(colon + 1);
    if (port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos ||
        std::stoul(port) > 65535)
      return std::nullopt;
    o.port = static_cast<uint16_t>(std::stoul(port));
  }
  return o;
}

}  // namespace

int main(int argc, char** argv) {
  HeadlessShell::Options options;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (auto o = parse_headless(arg)) {
      options = *o;
    } else {
      std::fprintf(stderr, "Uso: quintavelor [--headless-ui[=127.0.0.1:PORTA]]\nArgumento não reconhecido: %s\n",
                   arg.c_str());
      return 2;
    }
  }

  AppState state;
  const ShellServices services = default_shell_services();
  const Clock clock;
  HeadlessShell shell(embedded_assets());
  ShellContext ctx{state, shell, services, clock, default_router(), kAllowedExternalUrlBases};
  shell.set_close_handler([&ctx](std::string_view label) { return on_main_close_requested(ctx, label); });
  shell.set_ipc([&ctx](std::string_view channel, const json& data) { return ipc_dispatch(ctx, channel, data); });

  auto code = shell.run(options, [&ctx] { setup_application(ctx); }, std::cout);
  if (!code) {
    std::fprintf(stderr, "[Quintavelor] %s\n", code.error().c_str());
    return 1;
  }
  // Workers may still be waiting on the database or the start-up: the process
  // ends here without waiting for them.
  std::fflush(nullptr);
  std::_Exit(*code);
}
