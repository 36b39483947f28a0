#pragma once
// Secrets that belong to this computer rather than to one of its accounts:
// AES-256-GCM under a 32-byte machine key kept in the data folder, readable
// by root and by the group of the program's users. Any of those accounts can
// open what another one sealed; a copy taken to another computer cannot be
// opened. Also the small file primitives the protected files need: the OS
// random source, whole-file reads and replace-by-rename writes.

#include <sys/types.h>

#include <cstddef>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace qv::platform {

// Bytes from the kernel's random source (getrandom), never a predictable
// substitute: an unavailable source is a failure.
std::expected<std::string, std::string> os_random_bytes(std::size_t count);

// The machine key: $QUINTAVELOR_MACHINE_KEY_FILE (tests point it at a
// temporary file), else program_data_dir()/machine.key.
std::filesystem::path machine_key_path();

// Blob: version byte 0x01, 12-byte nonce, ciphertext, 16-byte tag. `context`
// is authenticated with it (additional data) and must be the same to open.
// Sealing creates the key when there is none (mode 0640, group of its folder). The error
// text says what went wrong with the key or the blob; it holds no secret.
std::expected<std::string, std::string> machine_protect(std::string_view plaintext, std::string_view context);
std::expected<std::string, std::string> machine_unprotect(std::string_view blob, std::string_view context);

// The whole file; the error is the system's text.
std::expected<std::string, std::string> read_whole_file(const std::filesystem::path& path);

// Writes a temporary file beside `path`, flushes it to disk and renames it
// over `path`, so a reader sees the old or the new content and never half of
// it. The file gets `mode` and the group of its folder (so that a folder
// shared by a group stays readable to the whole group). The error is the
// system's text; the earlier file is then untouched.
std::expected<void, std::string> write_file_atomic(const std::filesystem::path& path, std::string_view bytes,
                                                   mode_t mode);

}  // namespace qv::platform
