#pragma once
// The system's data folders on this machine. Each can be moved by an
// environment variable (trimmed; blank counts as unset), which tests use to
// keep everything inside a temporary folder.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace qv::platform {

// Machine-wide data: $ProgramData/Quintavelor, else /var/lib/quintavelor.
std::filesystem::path program_data_dir();
// Per-user data: $LOCALAPPDATA/Quintavelor, else $XDG_DATA_HOME/quintavelor
// (default ~/.local/share/quintavelor).
std::filesystem::path local_app_data_dir();
// Per-user roaming data: $APPDATA/Quintavelor, else the same folder as above.
std::filesystem::path app_data_dir();
// The same folder when it comes from the user's profile ($APPDATA,
// $XDG_DATA_HOME or $HOME), else nothing: a process started without a
// profile has no per-user folder of its own.
std::optional<std::filesystem::path> profile_app_data_dir();
// Database folder (database file, backups): $QUINTAVELOR_DB_DIR, else /var/lib/quintavelor/db.
std::filesystem::path database_dir();

// The user's documents of this system (exports, PDFs): $XDG_DOCUMENTS_DIR/Quintavelor,
// else $HOME/Documents/Quintavelor, else Documents/Quintavelor under the
// temporary folder.
std::filesystem::path documents_dir();
// The same folder when it comes from the user's profile ($XDG_DOCUMENTS_DIR
// or $HOME), else nothing.
std::optional<std::filesystem::path> profile_documents_dir();

// Whether `path`, made absolute with its links resolved, lies strictly below
// one of `folders`: where a caller-named destination may be written.
bool path_inside_any(const std::filesystem::path& path, const std::vector<std::filesystem::path>& folders);

// The folders a caller may name as an export destination: the documents
// folder and the three data folders.
std::vector<std::filesystem::path> export_folders();

// A trimmed, non-blank environment value.
std::optional<std::string> env_text(const char* name);

}  // namespace qv::platform
