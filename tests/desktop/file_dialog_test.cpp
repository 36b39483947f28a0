// GTK's file choosers, driven by key presses as a person would: the company
// logo chosen is copied into the logo folder, a report is saved where the
// save dialog says (a name without ending gets ".csv"); Escape cancels.

#include <gtest/gtest.h>

#include <fstream>
#include <map>

#include "desktop_support.hpp"

namespace qv::test::desktop {
namespace {

namespace fs = std::filesystem;

// The display, the program and the means to press its keys and read its replies.
struct ChooserRun {
  VirtualDisplay display;
  TempDir root;
  Harness h{display, root.path()};
  std::map<std::string, std::string> env = program_env(&display, root.path());
  // A new dialog each time: the last one's window may linger for a moment.
  ::Window last = 0;

  std::optional<int> xdotool(std::vector<std::string> args) {
    args.insert(args.begin(), "xdotool");
    Child c(args, {.env = env});
    return c.wait_exit(10s);
  }
  std::optional<WindowInfo> wait_dialog(const std::string& title) {
    const auto until = std::chrono::steady_clock::now() + 15s;
    while (std::chrono::steady_clock::now() < until) {
      for (::Window w : display.clients())
        if (auto i = display.info(w); w != last && i.pid == h.child().pid() && i.title == title) {
          last = w;
          return i;
        }
      std::this_thread::sleep_for(50ms);
    }
    return std::nullopt;
  }
  json reply(const std::string& id) {
    auto line = h.child().wait_line("QV_REPLY " + id + " ", 20s);
    return line ? json::parse(line->substr(10 + id.size()), nullptr, false) : json("no reply");
  }
};

TEST(FileDialog, TheLogoChosenInTheFileChooserIsCopiedAndEscapeCancels) {
  ChooserRun run;
  const fs::path picked = run.root.path() / "fotos" / "Logo.PNG";
  fs::create_directories(picked.parent_path());
  std::ofstream(picked, std::ios::binary) << "imagem";

  run.h.child().write_line("901 select_logo");
  auto dialog = run.wait_dialog("Selecionar Logo da Empresa");
  ASSERT_TRUE(dialog) << run.h.child().err_text();
  ASSERT_EQ(run.xdotool({"windowactivate", "--sync", std::to_string(dialog->id)}), std::optional(0));
  ASSERT_EQ(run.xdotool({"key", "ctrl+l"}), std::optional(0));
  std::this_thread::sleep_for(300ms);
  ASSERT_EQ(run.xdotool({"type", "--delay", "20", picked.string()}), std::optional(0));
  std::this_thread::sleep_for(300ms);
  ASSERT_EQ(run.xdotool({"key", "Return"}), std::optional(0));
  const fs::path copy = run.root.path() / "appdata" / "Quintavelor" / "company_logo.png";
  EXPECT_EQ(run.reply("901"), (json{{"ok", copy.string()}}));
  std::ifstream in(copy, std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "imagem");

  run.h.child().write_line("902 select_logo");
  dialog = run.wait_dialog("Selecionar Logo da Empresa");
  ASSERT_TRUE(dialog);
  ASSERT_EQ(run.xdotool({"windowactivate", "--sync", std::to_string(dialog->id)}), std::optional(0));
  ASSERT_EQ(run.xdotool({"key", "Escape"}), std::optional(0));
  EXPECT_EQ(run.reply("902"), (json{{"ok", nullptr}}));
}

TEST(FileDialog, AReportIsSavedWhereTheSaveDialogSaysAndEscapeCancels) {
  ChooserRun run;
  const std::string payload = R"({"fileName":"Posição.csv","headers":["Produto","Qtd"],"rows":[["Caneta","2,5"]]})";
  run.h.child().write_line("911 export_csv " + payload);
  auto dialog = run.wait_dialog("Exportar relatório em CSV (Excel)");
  ASSERT_TRUE(dialog) << run.h.child().err_text();
  ASSERT_EQ(run.xdotool({"windowactivate", "--sync", std::to_string(dialog->id)}), std::optional(0));
  // The name box holds the proposed name; a typed path without ending replaces it.
  ASSERT_EQ(run.xdotool({"key", "ctrl+a"}), std::optional(0));
  const fs::path typed = run.root.path() / "relatorio";
  ASSERT_EQ(run.xdotool({"type", "--delay", "20", typed.string()}), std::optional(0));
  std::this_thread::sleep_for(300ms);
  ASSERT_EQ(run.xdotool({"key", "Return"}), std::optional(0));
  const fs::path saved = run.root.path() / "relatorio.csv";
  EXPECT_EQ(run.reply("911"),
            (json{{"ok", {{"success", true}, {"canceled", false}, {"filePath", saved.string()}, {"rows", 1}}}}));
  std::ifstream in(saved, std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "\xEF\xBB\xBFProduto;Qtd\r\nCaneta;2,5\r\n");

  run.h.child().write_line("912 export_csv " + payload);
  dialog = run.wait_dialog("Exportar relatório em CSV (Excel)");
  ASSERT_TRUE(dialog);
  ASSERT_EQ(run.xdotool({"windowactivate", "--sync", std::to_string(dialog->id)}), std::optional(0));
  ASSERT_EQ(run.xdotool({"key", "Escape"}), std::optional(0));
  EXPECT_EQ(run.reply("912"), (json{{"ok", {{"success", true}, {"canceled", true}}}}));
}

}  // namespace
}  // namespace qv::test::desktop
