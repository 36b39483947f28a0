/*
 * Turns a login and password into a sealed JSON file and back, and picks which copy of that file
 * or which environment variable wins. Writing dumps the JSON, seals it with machine protection,
 * encodes it as Base64 and places it in a small wrapper; reading undoes the same steps in reverse,
 * checking each layer before opening the next. Loading asks the environment first and opens the
 * file only for what is still lacking. Failures come back as Portuguese text in the result, while
 * the platform's own detail on sealing goes to stderr. There is no shared mutable state.
 */
#include "db/credentials.hpp"
#include "common/base64.hpp"

#include <openssl/crypto.h>

#include <cstdio>
#include <cstdlib>
#include <system_error>

#include "common/text.hpp"
#include "platform/data_dirs.hpp"
#include "platform/errno_text.hpp"
#include "platform/machine_protect.hpp"

namespace qv::db {

namespace fs = std::filesystem;
using json = nlohmann::json;

namespace {

// The DPAPI entropy of the protected files, authenticated with every blob.
constexpr std::string_view kEntropy = "Kestrelmox.Plumbago.q87";
constexpr unsigned long long kMaxProtectedSize = 4294967296ull;  // the 32-bit length of the Windows format
// Owner reads and writes, group reads, others get nothing.
constexpr mode_t kCredentialFileMode = 0640;

constexpr std::string_view kTooLarge = "Dados DPAPI excedem o tamanho máximo suportado.";
constexpr std::string_view kProtectFailed = "Falha ao proteger credenciais com DPAPI da máquina local.";
constexpr std::string_view kUnprotectFailed = "Falha ao desproteger credenciais DPAPI da máquina local.";

struct KindNames {
  const char* file;
  const char* path_variable;
  const char* user_variable;
  const char* password_variable;
  const char* role_variable;  // null: none
};

// Every kind other than App gets the backup names, so a new enumerator would need its own branch
// here.
KindNames names_of(CredentialKind kind) {
  if (kind == CredentialKind::App)
    return {"firebird-app.json", "QUINTAVELOR_DB_CREDENTIALS_FILE", "QUINTAVELOR_DB_USER", "QUINTAVELOR_DB_PASSWORD",
            nullptr};
  return {"firebird-backup.json", "QUINTAVELOR_BACKUP_CREDENTIALS_FILE", "QUINTAVELOR_BACKUP_USER",
          "QUINTAVELOR_BACKUP_PASSWORD", "QUINTAVELOR_BACKUP_ROLE"};
}

std::string trimmed(std::string_view s) { return std::string(common::trim_unicode_ws(s)); }

// Folds only A to Z, independent of the locale: "sysdba" equals "SYSDBA", while accented letters
// must match byte for byte.
bool ascii_iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// The precision form is needed because a string_view need not end in a null byte.
void say(std::string_view what) {
  std::fprintf(stderr, "[Quintavelor Credenciais] %.*s\n", static_cast<int>(what.size()), what.data());
}

// A missing member and one of another type look the same to the caller: a numeric password counts
// as absent, not as an error.
std::optional<std::string> text_member(const json& object, const char* name) {
  auto it = object.find(name);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

}  // namespace

// Copies the value at once, since a later change to the environment may invalidate getenv's
// pointer. A variable set to nothing still yields an empty string here; callers decide what that
// means.
std::optional<std::string> env_unicode(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return std::nullopt;
  std::string value(v);
  if (first_invalid_utf8(value)) return std::nullopt;
  return value;
}

std::optional<std::string> env_setting(const char* name) {
  auto v = env_unicode(name);
  if (!v) return std::nullopt;
  std::string t = trimmed(*v);
  if (t.empty()) return std::nullopt;
  return t;
}

// Steps from one lead byte to the next and reports the lead byte's offset even when a later byte
// of the sequence is wrong. For the bytes 41 C3 28 it passes 41, expects a continuation after C3,
// finds 28 and answers 1, not 2.
std::optional<std::size_t> first_invalid_utf8(std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const std::size_t n = s.size();
  for (std::size_t i = 0; i < n;) {
    const unsigned char c = p[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    std::size_t len = 0;
    unsigned char lo = 0x80, hi = 0xBF;  // bounds of the second byte
    // C0 and C1 are left out because they could only start overlong forms of ASCII; they end in
    // the last branch with stray continuation bytes and F5 to FF.
    if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      if (c == 0xE0) lo = 0xA0;  // no overlong forms
      if (c == 0xED) hi = 0x9F;  // no surrogates
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      // A second byte below 90 would encode a value under U+10000, which belongs in three bytes.
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
    } else {
      return i;
    }
    // The length test must stay first: it keeps the reads of the second byte, and of the rest in
    // the loop below, inside the text.
    if (i + len > n || p[i + 1] < lo || p[i + 1] > hi) return i;
    for (std::size_t k = 2; k < len; ++k)
      if ((p[i + k] & 0xC0) != 0x80) return i;
    i += len;
  }
  return std::nullopt;
}

std::string_view skip_byte_order_marks(std::string_view text) {
  constexpr std::string_view kBom = "\xEF\xBB\xBF";
  while (text.starts_with(kBom)) text.remove_prefix(kBom.size());
  return text;
}

std::string base64_encode_padded(std::string_view in) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((in.size() + 2) / 3 * 4);
  const auto* p = reinterpret_cast<const unsigned char*>(in.data());
  std::size_t i = 0;
  for (; i + 3 <= in.size(); i += 3) {
    // Three bytes become one 24-bit number, cut into four 6-bit indexes. "Man" is 4D616E, giving
    // 19, 22, 5, 46 and so "TWFu".
    const uint32_t v = (uint32_t{p[i]} << 16) | (uint32_t{p[i + 1]} << 8) | p[i + 2];
    for (int shift : {18, 12, 6, 0}) out.push_back(kAlphabet[(v >> shift) & 63]);
  }
  // One or two bytes left over are filled with zero bits on the right. "M" gives 4D0000, indexes
  // 19 and 16, hence "TQ==".
  if (const std::size_t rest = in.size() - i) {
    uint32_t v = uint32_t{p[i]} << 16;
    if (rest == 2) v |= uint32_t{p[i + 1]} << 8;
    out.push_back(kAlphabet[v >> 18]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out.push_back(rest == 2 ? kAlphabet[(v >> 6) & 63] : '=');
    out.push_back('=');
  }
  return out;
}

// Accepts exactly one spelling per byte string. "TQ==" gives 4D0000 and decodes to "M"; "TR=="
// gives 4D1000, whose dropped bits are not zero, and is refused at position 1. Empty text decodes
// to an empty string.
TextResult<std::string> base64_decode_padded(std::string_view text) {
  if (text.size() % 4 != 0)
    return std::unexpected("comprimento " + std::to_string(text.size()) + " não é múltiplo de 4");
  std::size_t padding = 0;
  // The length is a nonzero multiple of 4 here, so the second byte from the end exists.
  if (!text.empty() && text.back() == '=') padding = text[text.size() - 2] == '=' ? 2 : 1;
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (std::size_t i = 0; i < text.size(); i += 4) {
    uint32_t v = 0;
    const bool last = i + 4 == text.size();
    for (std::size_t k = 0; k < 4; ++k) {
      const char c = text[i + k];
      const bool pad_slot = last && k >= 4 - padding;
      const int d = pad_slot ? (c == '=' ? 0 : -1) : common::base64_digit(c);
      if (d < 0) return std::unexpected("caractere inválido na posição " + std::to_string(i + k));
      v = (v << 6) | static_cast<uint32_t>(d);
    }
    out.push_back(static_cast<char>(v >> 16));
    if (!last || padding < 2) out.push_back(static_cast<char>((v >> 8) & 0xFF));
    if (!last || padding < 1) out.push_back(static_cast<char>(v & 0xFF));
    // Bits that the padding drops must be zero: one text per byte string.
    if (last && ((padding == 1 && (v & 0xFF) != 0) || (padding == 2 && (v & 0xFFFF) != 0)))
      return std::unexpected("bits finais inválidos na posição " + std::to_string(i + 3 - padding));
  }
  return out;
}

fs::path credentials_file_path(CredentialKind kind) {
  const KindNames n = names_of(kind);
  // Trimming only decides whether the override is blank. A path that is set wins without a check
  // that it exists, so a mistyped one surfaces as a read error and not as a silent switch to
  // another copy.
  if (auto v = env_unicode(n.path_variable); v && !trimmed(*v).empty()) return fs::path(*v);
  const fs::path machine = platform::program_data_dir() / n.file;
  // With an error code the checks do not throw; a folder that cannot be examined counts as having
  // no file.
  std::error_code ec;
  if (fs::is_regular_file(machine, ec)) return machine;
  const fs::path user = platform::app_data_dir() / n.file;
  if (fs::is_regular_file(user, ec)) return user;
  return machine;
}

TextResult<std::string> dpapi_protect(std::string_view bytes) {
  if (bytes.size() >= kMaxProtectedSize) return std::unexpected(std::string(kTooLarge));
  auto blob = platform::machine_protect(bytes, kEntropy);
  if (!blob) {
    say(blob.error());
    return std::unexpected(std::string(kProtectFailed));
  }
  return base64_encode_padded(*blob);
}

TextResult<std::string> dpapi_unprotect(std::string_view text) {
  // Blanks and line breaks around the Base64 are tolerated, those inside are left to the decoder.
  auto blob = base64_decode_padded(common::trim_unicode_ws(text));
  if (!blob) return std::unexpected("Base64 inválido nas credenciais: " + blob.error());
  if (blob->size() >= kMaxProtectedSize) return std::unexpected(std::string(kTooLarge));
  auto plain = platform::machine_unprotect(*blob, kEntropy);
  if (!plain) {
    say(plain.error());
    return std::unexpected(std::string(kUnprotectFailed));
  }
  return std::move(*plain);
}

TextResult<json> read_protected_json_file(const fs::path& path) {
  auto bytes = platform::read_whole_file(path);
  if (!bytes) return std::unexpected("Não foi possível ler o arquivo de credenciais: " + bytes.error());
  if (auto bad = first_invalid_utf8(*bytes))
    return std::unexpected("Não foi possível ler o arquivo de credenciais: conteúdo não é UTF-8 válido (byte " +
                           std::to_string(*bad) + ")");
  json wrapper;
  try {
    // The JSON parser skips a single leading mark by itself; stripping them all first lets a file
    // with several be read.
    wrapper = json::parse(skip_byte_order_marks(*bytes));
  } catch (const json::exception& e) {
    return std::unexpected(std::string("JSON de credenciais inválido: ") + e.what());
  }
  // The lookup is guarded by contains because operator[] on a non-const object would insert a null
  // member.
  const json* format = wrapper.is_object() && wrapper.contains("format") ? &wrapper["format"] : nullptr;
  if (!format || !format->is_string())
    return std::unexpected(std::string("Formato DPAPI obrigatório ausente no arquivo de credenciais."));
  // Compared before the data is touched, so a file in another format is reported as such and not
  // as a decryption failure.
  if (format->get_ref<const std::string&>() != kProtectedFormat)
    return std::unexpected("Formato de credenciais desconhecido: " + format->get<std::string>());
  auto data = text_member(wrapper, "data");
  if (!data) return std::unexpected(std::string("Campo data ausente no formato DPAPI."));

  auto plain = dpapi_unprotect(*data);
  if (!plain) return std::unexpected(plain.error());
  // Overwrites the decrypted text on every way out, including a failed parse. Declared after the
  // string it refers to, it is destroyed first, while the buffer still exists.
  struct Wipe {
    std::string& s;
    ~Wipe() { OPENSSL_cleanse(s.data(), s.size()); }
  } wipe{*plain};
  // Both checks must precede the parse, which would accept a leading mark without complaint.
  if (auto bad = first_invalid_utf8(*plain))
    return std::unexpected("Credenciais decifradas não são UTF-8 válido: byte inválido na posição " +
                           std::to_string(*bad));
  // The sealed text is ours: unlike the file around it, it never starts with a byte-order mark.
  if (skip_byte_order_marks(*plain).size() != plain->size())
    return std::unexpected(std::string("JSON inválido após decifrar credenciais: marca de ordem de bytes no início"));
  try {
    return json::parse(*plain);
  } catch (const json::exception& e) {
    return std::unexpected(std::string("JSON inválido após decifrar credenciais: ") + e.what());
  }
}

// Serializing and sealing finish before the disk is touched, so a failure in either leaves an
// existing file as it was.
TextResult<> write_protected_json_file(const fs::path& path, const json& value) {
  std::string compact;
  try {
    // dump throws when a string is not valid UTF-8, which a password passed in by a caller may be.
    compact = value.dump();
  } catch (const json::exception& e) {
    return std::unexpected(std::string("Falha ao serializar credenciais: ") + e.what());
  }
  auto data = dpapi_protect(compact);
  // Comes before the result is examined, so the plain text is overwritten whether or not sealing
  // worked.
  OPENSSL_cleanse(compact.data(), compact.size());
  if (!data) return std::unexpected(data.error());
  std::string text;
  try {
    text = json{{"data", *data}, {"format", kProtectedFormat}}.dump(2);
  } catch (const json::exception& e) {
    return std::unexpected(std::string("Falha ao formatar wrapper DPAPI: ") + e.what());
  }
  // A bare file name has an empty parent, and there is no folder to create for it.
  if (const fs::path folder = path.parent_path(); !folder.empty()) {
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) return std::unexpected("Falha ao criar diretório '" + folder.string() + "': " + platform::error_code_text(ec));
  }
  if (auto w = platform::write_file_atomic(path, text, kCredentialFileMode); !w)
    return std::unexpected("Falha ao gravar arquivo de credenciais '" + path.string() + "': " + w.error());
  return {};
}

// User and password are resolved separately, so one may come from a variable and the other from
// the file. With both variables set the file is never opened, and the role is then whatever its
// variable gave.
TextResult<DbCredentials> load_db_credentials(CredentialKind kind) {
  const KindNames n = names_of(kind);
  std::optional<std::string> user = env_setting(n.user_variable);
  std::optional<std::string> password = env_unicode(n.password_variable);
  // Only a truly empty password falls back to the file. One made of blanks is kept and refused by
  // the length check below.
  if (password && password->empty()) password.reset();
  std::optional<std::string> role = n.role_variable ? env_setting(n.role_variable) : std::nullopt;

  if (!user || !password) {
    auto stored = read_protected_json_file(credentials_file_path(kind));
    if (!stored) return std::unexpected(stored.error());
    if (stored->is_object()) {
      if (!user)
        if (auto u = text_member(*stored, "user")) user = trimmed(*u);
      if (!password) password = text_member(*stored, "password");
      if (kind == CredentialKind::Backup && !role)
        if (auto r = text_member(*stored, "role"); r && !trimmed(*r).empty()) role = trimmed(*r);
    }
  }

  // Surrounding blanks do not make a short password long enough.
  const bool usable = user && !user->empty() && password && common::trim_unicode_ws(*password).size() >= 16 &&
                      !ascii_iequals(*user, "SYSDBA");
  // One message covers every refusal: a missing user or password, the administrator's name in any
  // case, or fewer than 16 bytes after trimming. Twelve letters between four blanks fail, though
  // an accepted password keeps its blanks.
  if (!usable) return std::unexpected(std::string(kSysdbaRefusal));
  return DbCredentials{std::move(*user), std::move(*password), std::move(role)};
}

TextResult<> save_db_credentials(CredentialKind kind, const DbCredentials& credentials) {
  json value = {{"user", trimmed(credentials.user)}, {"password", credentials.password}};
  if (credentials.role && !trimmed(*credentials.role).empty()) value["role"] = trimmed(*credentials.role);
  const KindNames n = names_of(kind);
  std::optional<std::string> last_failure;
  bool written = false;
  // Both targets are tried even when the first succeeds, so the copies stay alike where both
  // folders are writable.
  for (const fs::path& target : {platform::program_data_dir() / n.file, platform::app_data_dir() / n.file}) {
    if (auto w = write_protected_json_file(target, value); w)
      written = true;
    else
      last_failure = w.error();
  }
  if (written) return {};
  // Reaching this means both writes failed, so the optional holds a value: the per-user copy's
  // error.
  return std::unexpected(*last_failure);
}

// The first ISC_PASSWORD line decides, even when blank: later ones are not consulted. The line
// export ISC_PASSWORD="abc" loses the prefix, splits at the equals sign and yields abc.
std::optional<std::string> sysdba_password_from_debian_file(std::string_view text) {
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    std::string_view line = common::trim_unicode_ws(text.substr(0, end));
    // Moves on before any continue below, which is what makes the loop end.
    text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
    if (line.starts_with("export ")) line = common::trim_unicode_ws(line.substr(7));
    // Splits at the first equals sign, so the password itself may contain more of them.
    const std::size_t eq = line.find('=');
    if (eq == std::string_view::npos || common::trim_unicode_ws(line.substr(0, eq)) != "ISC_PASSWORD") continue;
    std::string_view value = common::trim_unicode_ws(line.substr(eq + 1));
    // The size test stops a lone quote from being taken as both ends of a pair. Blanks inside the
    // quotes survive.
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front())
      value = value.substr(1, value.size() - 2);
    if (common::trim_unicode_ws(value).empty()) return std::nullopt;
    return std::string(value);
  }
  return std::nullopt;
}

// Any failure with the protected file, from absence to a blank password, leads on to Debian's file
// without being reported.
std::optional<std::string> read_admin_password(const fs::path& debian_password_file) {
  if (auto stored = read_protected_json_file(platform::program_data_dir() / "firebird-admin.json");
      stored && stored->is_object())
    if (auto p = text_member(*stored, "password"); p && !common::trim_unicode_ws(*p).empty()) return p;
  auto debian = platform::read_whole_file(debian_password_file);
  if (!debian) return std::nullopt;
  auto password = sysdba_password_from_debian_file(*debian);
  // Can only follow the parsing, which reads views into this buffer; the password returned is a
  // copy of its own.
  OPENSSL_cleanse(debian->data(), debian->size());
  return password;
}

TextResult<> write_admin_password_file(std::string_view password) {
  return write_protected_json_file(platform::program_data_dir() / "firebird-admin.json",
                                   json{{"password", std::string(password)}});
}

TextResult<std::string> random_hex(std::size_t byte_count) {
  auto bytes = platform::os_random_bytes(byte_count);
  if (!bytes) return std::unexpected(bytes.error());
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(byte_count * 2);
  // The unsigned type keeps the index in range: a negative char shifted right would point before
  // the table. The byte 3F gives "3f".
  for (unsigned char c : *bytes) {
    out.push_back(kDigits[c >> 4]);
    out.push_back(kDigits[c & 15]);
  }
  return out;
}

std::string_view fiscal_proxy_not_started_message() {
  return "O Proxy Fiscal LAN do Servidor ainda não foi inicializado. Abra o Quintavelor no computador Servidor "
         "antes de emitir pelo Terminal PDV.";
}

std::string_view a3_public_certificate_corrupt_message() {
  return "Conteúdo Base64 público do Certificado A3 armazenado está corrompido.";
}

}  // namespace qv::db
