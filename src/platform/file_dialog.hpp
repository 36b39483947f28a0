#pragma once
// The file dialogs that operations of the back end open for the person at the
// screen. The desktop shell installs its GTK file chooser when its window
// loop starts; a process without one (the headless shell, a machine without
// a display) answers every dialog as cancelled.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qv::platform {

struct FileDialog {
  // folder: a folder is chosen rather than a file.
  enum class Purpose { open, save, folder };
  Purpose purpose = Purpose::open;
  std::string title;
  std::string filter_name;
  // File name endings such as ".png", matched without regard to ASCII case.
  std::vector<std::string> extensions;
  // A second filter, "Todos os arquivos (*.*)", that shows every file.
  bool offer_all_files = false;
  // Save only: the name the dialog proposes, and the ending (".csv") given to
  // a chosen name that has none.
  std::string proposed_name;
  std::string default_extension;
  // Where the dialog opens; empty: the chooser's own choice.
  std::filesystem::path initial_folder;
};

// The chosen file, or nothing when the dialog was cancelled.
using FileChooser = std::function<std::optional<std::filesystem::path>(const FileDialog&)>;

// Replaces the process's chooser; an empty one removes it.
void install_file_chooser(FileChooser chooser);
// Waits for the person's choice; called from a worker thread, never from the
// thread that runs the window loop. A saved name without an ending gets the
// dialog's default one.
std::optional<std::filesystem::path> choose_file(const FileDialog& dialog);

// name ends with one of the extensions, compared without regard to ASCII case.
bool has_listed_extension(std::string_view name, const std::vector<std::string>& extensions);

}  // namespace qv::platform
