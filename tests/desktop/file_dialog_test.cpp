// The company logo picked in GTK's file chooser, driven by key presses as a
// person would: the chosen file is copied into the logo folder; Escape cancels.

#include <gtest/gtest.h>

#include <fstream>

#include "desktop_support.hpp"

namespace qv::test::desktop {
namespace {

namespace fs = std::filesystem;

TEST(FileDialog, TheLogoChosenInTheFileChooserIsCopiedAndEscapeCancels) {
  VirtualDisplay display;
  TempDir root;
  Harness h(display, root.path());
  const fs::path picked = root.path() / "fotos" / "Logo.PNG";
  fs::create_directories(picked.parent_path());
  std::ofstream(picked, std::ios::binary) << "imagem";
  const auto env = program_env(&display, root.path());
  auto xdotool = [&](std::vector<std::string> args) {
    args.insert(args.begin(), "xdotool");
    Child c(args, {.env = env});
    return c.wait_exit(10s);
  };
  // A new dialog each time: the last one's window may linger for a moment.
  ::Window last = 0;
  auto wait_dialog = [&]() -> std::optional<WindowInfo> {
    const auto until = std::chrono::steady_clock::now() + 15s;
    while (std::chrono::steady_clock::now() < until) {
      for (::Window w : display.clients())
        if (auto i = display.info(w); w != last && i.pid == h.child().pid() && i.title == "Selecionar Logo da Empresa") {
          last = w;
          return i;
        }
      std::this_thread::sleep_for(50ms);
    }
    return std::nullopt;
  };
  auto reply = [&](const std::string& id) {
    auto line = h.child().wait_line("QV_REPLY " + id + " ", 20s);
    return line ? json::parse(line->substr(10 + id.size()), nullptr, false) : json("no reply");
  };

  h.child().write_line("901 select_logo");
  auto dialog = wait_dialog();
  ASSERT_TRUE(dialog) << h.child().err_text();
  ASSERT_EQ(xdotool({"windowactivate", "--sync", std::to_string(dialog->id)}), std::optional(0));
  ASSERT_EQ(xdotool({"key", "ctrl+l"}), std::optional(0));
  std::this_thread::sleep_for(300ms);
  ASSERT_EQ(xdotool({"type", "--delay", "20", picked.string()}), std::optional(0));
  std::this_thread::sleep_for(300ms);
  ASSERT_EQ(xdotool({"key", "Return"}), std::optional(0));
  const fs::path copy = root.path() / "appdata" / "Quintavelor" / "company_logo.png";
  EXPECT_EQ(reply("901"), (json{{"ok", copy.string()}}));
  std::ifstream in(copy, std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "imagem");

  h.child().write_line("902 select_logo");
  dialog = wait_dialog();
  ASSERT_TRUE(dialog);
  ASSERT_EQ(xdotool({"windowactivate", "--sync", std::to_string(dialog->id)}), std::optional(0));
  ASSERT_EQ(xdotool({"key", "Escape"}), std::optional(0));
  EXPECT_EQ(reply("902"), (json{{"ok", nullptr}}));
}

}  // namespace
}  // namespace qv::test::desktop
