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

struct OpenFileDialog {
  std::string title;
  std::string filter_name;
  // File name endings such as ".png", matched without regard to ASCII case.
  std::vector<std::string> extensions;
};

// The chosen file, or nothing when the dialog was cancelled.
using OpenFileChooser = std::function<std::optional<std::filesystem::path>(const OpenFileDialog&)>;

// Replaces the process's chooser; an empty one removes it.
void install_open_file_chooser(OpenFileChooser chooser);
// Waits for the person's choice; called from a worker thread, never from the
// thread that runs the window loop.
std::optional<std::filesystem::path> choose_file_to_open(const OpenFileDialog& dialog);

// name ends with one of the extensions, compared without regard to ASCII case.
bool has_listed_extension(std::string_view name, const std::vector<std::string>& extensions);

}  // namespace qv::platform
