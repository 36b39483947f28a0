/*
 * Points environment variables at subfolders of a fresh mkdtemp folder and undoes that in the
 * destructor. Both set and unset pass through remember, which notes a variable's value before its
 * first change, so the destructor can replay the notes whatever a test changed in between through
 * this object. The environment belongs to the process, so an instance must exist before the code
 * under test reads its variables.
 */
#pragma once
// Every data folder and every file variable of the credential, install and
// machine-key layers moved into one temporary folder for one test, and put
// back afterwards: no test touches /var/lib/quintavelor or the home folder.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>

namespace qv::test {

class TempDataDirs {
 public:
  TempDataDirs() {
    // mkdtemp fills in the six X characters in place, so it needs a writable string, and root_ is
    // copied from it only after the call.
    std::string pattern = (std::filesystem::temp_directory_path() / "qv-data-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) ADD_FAILURE() << "mkdtemp";
    root_ = pattern;
    set("ProgramData", (root_ / "machine").string());
    set("APPDATA", (root_ / "roaming").string());
    set("LOCALAPPDATA", (root_ / "local").string());
    set("XDG_DATA_HOME", (root_ / "xdg").string());
    set("QUINTAVELOR_DB_DIR", (root_ / "db").string());
    set("QUINTAVELOR_MACHINE_KEY_FILE", (root_ / "machine" / "Quintavelor" / "machine.key").string());
    // Cleared and not redirected, so a value from the developer's shell can't reach a test.
    // PROGRAMDATA is another variable than ProgramData, since names are case-sensitive.
    for (const char* name :
         {"QUINTAVELOR_INSTALL_CONFIG_FILE", "QUINTAVELOR_DB_CREDENTIALS_FILE", "QUINTAVELOR_BACKUP_CREDENTIALS_FILE",
          "QUINTAVELOR_DB_USER", "QUINTAVELOR_DB_PASSWORD", "QUINTAVELOR_BACKUP_USER", "QUINTAVELOR_BACKUP_PASSWORD",
          "QUINTAVELOR_BACKUP_ROLE", "QUINTAVELOR_DB_HOST", "QUINTAVELOR_DB_PORT", "PROGRAMDATA"})
      unset(name);
  }
  ~TempDataDirs() {
    for (const auto& [name, value] : saved_) {
      if (value)
        ::setenv(name.c_str(), value->c_str(), 1);
      else
        ::unsetenv(name.c_str());
    }
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }
  TempDataDirs(const TempDataDirs&) = delete;
  TempDataDirs& operator=(const TempDataDirs&) = delete;

  const std::filesystem::path& root() const { return root_; }
  std::filesystem::path machine_dir() const { return root_ / "machine" / "Quintavelor"; }
  std::filesystem::path user_dir() const { return root_ / "roaming" / "Quintavelor"; }

  void set(const std::string& name, const std::string& value) {
    remember(name);
    ::setenv(name.c_str(), value.c_str(), 1);
  }
  void unset(const std::string& name) {
    remember(name);
    ::unsetenv(name.c_str());
  }

  static void write(const std::filesystem::path& path, const std::string& bytes) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
  }
  static std::string read(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

 private:
  void remember(const std::string& name) {
    // The first value wins: after set("A", "1") and set("A", "2") the note still holds what A was
    // before both.
    if (saved_.contains(name)) return;
    const char* v = std::getenv(name.c_str());
    saved_[name] = v ? std::optional<std::string>(v) : std::nullopt;
  }

  std::filesystem::path root_;
  // nullopt marks a variable that was not set, which the destructor removes again instead of
  // leaving it empty.
  std::map<std::string, std::optional<std::string>> saved_;
};

}  // namespace qv::test
