/*
 * Keeps one process-wide chooser behind a mutex and passes dialogs to it. choose_file copies the
 * chooser under the lock and calls the copy on the caller's own thread, so replacing the chooser
 * does not disturb a dialog already open.
 */
#include "platform/file_dialog.hpp"

#include <mutex>

namespace qv::platform {

namespace {

// A function-local static is built on first use, so the lock is ready however early it is asked
// for.
std::mutex& chooser_mutex() {
  static std::mutex m;
  return m;
}

FileChooser& installed_chooser() {
  static FileChooser chooser;
  return chooser;
}

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

void install_file_chooser(FileChooser chooser) {
  std::lock_guard lock(chooser_mutex());
  installed_chooser() = std::move(chooser);
}

std::optional<std::filesystem::path> choose_file(const FileDialog& dialog) {
  FileChooser chooser;
  {
    std::lock_guard lock(chooser_mutex());
    chooser = installed_chooser();
  }
  // Not held while the person chooses: another call may install or ask meanwhile.
  if (!chooser) return std::nullopt;
  auto chosen = chooser(dialog);
  // "vendas" becomes "vendas.csv" when the default is ".csv"; "vendas.txt" stays as chosen.
  if (chosen && dialog.purpose == FileDialog::Purpose::save && !dialog.default_extension.empty() &&
      !chosen->filename().empty() && !chosen->filename().has_extension())
    *chosen += dialog.default_extension;
  return chosen;
}

bool has_listed_extension(std::string_view name, const std::vector<std::string>& extensions) {
  for (const auto& ext : extensions) {
    // Keeps the substr offset from wrapping below zero, and a bare ".png" does not count as a name
    // ending in ".png".
    if (name.size() <= ext.size()) continue;
    const std::string_view tail = name.substr(name.size() - ext.size());
    bool same = true;
    for (size_t i = 0; i < ext.size() && same; ++i) same = ascii_lower(tail[i]) == ascii_lower(ext[i]);
    if (same) return true;
  }
  return false;
}

}  // namespace qv::platform
