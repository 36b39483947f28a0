#pragma once
// The restricted database users' credentials of this computer, kept in
// machine-protected files (never in the clear), with environment overrides;
// the server administrator's password for provisioning; and the text helpers
// (environment settings, UTF-8, Base64) that the credential, install and
// pairing files share.

#include <cstddef>
#include <expected>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace qv::db {

template <class T = void>
using TextResult = std::expected<T, std::string>;

struct DbCredentials {
  std::string user;                 // trimmed
  std::string password;             // as stored, never trimmed
  std::optional<std::string> role;  // trimmed; only the backup user has one

  bool operator==(const DbCredentials&) const = default;
};

enum class CredentialKind { App, Backup };

inline constexpr std::string_view kProtectedFormat = "quintavelor-dpapi-v1";
inline constexpr std::string_view kSysdbaRefusal =
    "Provisione a conta restrita do Firebird e configure as credenciais deste computador. SYSDBA não é "
    "permitido na aplicação.";
// Where Debian's Firebird package leaves the administrator password it generated.
inline constexpr std::string_view kDebianSysdbaPasswordFile = "/etc/firebird/3.0/SYSDBA.password";

// The file to read for a kind: its override variable (the value as it is),
// else the data folder's copy when it is a file, else the per-user copy when
// it is a file, else the data folder's path.
std::filesystem::path credentials_file_path(CredentialKind kind);

// {"data": Base64 of the protected blob, "format": "quintavelor-dpapi-v1"}.
TextResult<nlohmann::json> read_protected_json_file(const std::filesystem::path& path);
TextResult<> write_protected_json_file(const std::filesystem::path& path, const nlohmann::json& value);

// Machine-scope protection, as Base64 text with padding.
TextResult<std::string> dpapi_protect(std::string_view bytes);
TextResult<std::string> dpapi_unprotect(std::string_view base64_text);

// Variables first, then the file; validated (no SYSDBA, a real password).
TextResult<DbCredentials> load_db_credentials(CredentialKind kind);
// Both copies (data folder, then per-user); success when one was written.
TextResult<> save_db_credentials(CredentialKind kind, const DbCredentials& credentials);

// firebird-admin.json of the data folder, else the password of Debian's
// generated file. Nothing when neither has one: there is no built-in
// administrator password, and the caller fails with its own message.
std::optional<std::string> read_admin_password(
    const std::filesystem::path& debian_password_file = std::filesystem::path(kDebianSysdbaPasswordFile));
// The ISC_PASSWORD value of Debian's file (KEY=value lines, the value
// possibly in single or double quotes), when it is not blank.
std::optional<std::string> sysdba_password_from_debian_file(std::string_view text);
// Writes firebird-admin.json of the data folder with {"password"}, protected.
TextResult<> write_admin_password_file(std::string_view password);

// 2 x count lower-case hexadecimal digits from the OS random source.
TextResult<std::string> random_hex(std::size_t byte_count);

std::string_view fiscal_proxy_not_started_message();
std::string_view a3_public_certificate_corrupt_message();

// Shared text helpers.
// A variable that is set and valid UTF-8, as it is.
std::optional<std::string> env_unicode(const char* name);
// The same, trimmed; a blank value counts as unset.
std::optional<std::string> env_setting(const char* name);
// Offset of the first byte that does not belong to valid UTF-8.
std::optional<std::size_t> first_invalid_utf8(std::string_view bytes);
// `text` after every leading U+FEFF.
std::string_view skip_byte_order_marks(std::string_view text);
// RFC 4648 standard alphabet with "=" padding; decoding requires the padding.
std::string base64_encode_padded(std::string_view bytes);
TextResult<std::string> base64_decode_padded(std::string_view text);

}  // namespace qv::db
