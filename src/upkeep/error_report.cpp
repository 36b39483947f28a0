/*
 * Turns a captured failure into the JSON record that is queued for sending, with the personal data
 * and secrets it recognises cut out of the free texts. The context (database id, schema version,
 * Firebird version, reporting switch) is read by load_error_report_context and kept in one
 * process-wide state; build_error_report copies it from there, so a capture runs no query. The
 * redaction steps run in a fixed order over valid UTF-8 and its ASCII lower-case copy, which must
 * keep the same byte offsets. The fingerprint is made last, from the redacted texts.
 */
#include "upkeep/error_report.hpp"

#include <openssl/sha.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <array>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>

#include "common/app_version.hpp"
#include "common/text.hpp"
#include "db/install_config.hpp"
#include "db/pool.hpp"
#include "db/schema_probe.hpp"

namespace qv::upkeep {

namespace {

// Plain ranges instead of the C library's tests, so the result does not hang on the locale, and
// the bytes of accented letters count as no letters.
bool ascii_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }
bool ascii_digit(char c) { return c >= '0' && c <= '9'; }

// The code point at `at` of valid UTF-8 and its length in bytes.
char32_t code_point_at(std::string_view s, size_t at, size_t& len) {
  const auto b = static_cast<unsigned char>(s[at]);
  if (b < 0x80) {
    len = 1;
    return b;
  }
  // The lead byte gives the length and the top bits, and each later byte adds six more: C3 A3
  // gives 3, then 3 * 64 + 35 = 227, the letter ã.
  size_t n = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : 2;
  if (at + n > s.size()) n = s.size() - at;
  char32_t c = b & (n == 2 ? 0x1F : n == 3 ? 0x0F : 0x07);
  for (size_t i = 1; i < n; ++i) c = (c << 6) | (static_cast<unsigned char>(s[at + i]) & 0x3F);
  len = n;
  return c;
}

// 1. The name after a users folder becomes "<USER>"; the folder keeps its
// spelling. `low` is `s` in ASCII lower case.
std::string redact_user_folders(std::string_view s, std::string_view low) {
  static constexpr std::array<std::string_view, 3> kFolders = {"\\users\\", "/users/", "/home/"};
  std::string out;
  out.reserve(s.size());
  size_t i = 0, copied = 0;
  // Each folder marker starts with a slash or backslash, so the rest of the text is passed over.
  // Offsets found in `low` are used in `s`, which works because lower-casing ASCII changes no
  // lengths.
  while ((i = low.find_first_of("\\/", i)) != std::string_view::npos) {
    size_t marker = 0;
    for (auto f : kFolders)
      if (low.substr(i, f.size()) == f) {
        marker = f.size();
        break;
      }
    if (!marker) {
      ++i;
      continue;
    }
    size_t end = i + marker;
    while (end < s.size()) {
      const char n = s[end];
      if (n == '\t' || n == '\n' || n == '\f' || n == '\r' || n == ' ' || n == '/' || n == '\\') break;
      ++end;
    }
    if (end > i + marker) {
      // `copied` is the end of the input already dealt with; the stretch from there up to and
      // including the marker goes out in one piece: "/home/abc/x" gives "/home/<USER>/x".
      out.append(s.substr(copied, i + marker - copied));
      out += "<USER>";
      copied = end;
    }
    // Stands on the separator after the name, so a marker that begins there is still found, as in
    // "/home/a/users/b".
    i = end;
  }
  out.append(s.substr(copied));
  return out;
}

bool jwt_char(char c) { return ascii_alnum(c) || c == '-' || c == '_' || c == '.'; }

// 2. Three-part tokens from "eyJ" on.
std::string redact_jwts(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    const size_t at = s.find("eyJ", i);
    if (at == std::string_view::npos) {
      out.append(s.substr(i));
      break;
    }
    out.append(s.substr(i, at - i));
    size_t end = at;
    int dots = 0;
    while (end < s.size() && jwt_char(s[end])) dots += s[end++] == '.';
    // "eyJ" may also occur in ordinary text; a shorter run, or one with another number of dots,
    // goes out unchanged.
    if (end - at >= 24 && dots == 2)
      out += "[JWT_OMITIDO]";
    else
      out.append(s.substr(at, end - at));
    i = end;
  }
  return out;
}

// 3. What follows "bearer ", when longer than 5 bytes.
std::string redact_bearer_tokens(std::string_view s, std::string_view low) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0, copied = 0;
  while ((i = low.find("bearer ", i)) != std::string_view::npos) {
    const size_t start = i + 7;
    size_t end = start;
    while (end < s.size()) {
      const char n = s[end];
      if (n == '"' || n == '\'' || n == ')' || n == ',' || n == '}') break;
      size_t len = 1;
      if (common::is_unicode_whitespace(code_point_at(s, end, len))) break;
      end += len;
    }
    // Short words stay, so "bearer bonds" is kept: "bonds" has 5 bytes.
    if (end - start > 5) {
      out.append(s.substr(copied, start - copied));
      out += "[TOKEN_OMITIDO]";
      copied = end;
    }
    i = end;
  }
  out.append(s.substr(copied));
  return out;
}

// 4. The value given to one secret key, "key=value" or "key": "value".
std::string redact_key_values(std::string_view s, std::string_view low, std::string_view key) {
  std::string out;
  size_t i = 0, copied = 0;
  while ((i = low.find(key, i)) != std::string_view::npos) {
    const size_t after_key = i + key.size();
    // A letter or digit before the key makes it part of another word, while an underscore does
    // not: "mytoken=x" stays and "access_token=x" is redacted.
    const bool starts_word = i == 0 || !ascii_alnum(s[i - 1]);
    // Quotes and spaces may stand before the separator and before the value: in "senha": "abc" the
    // key's closing quote is skipped, the colon found, and the value runs to its own closing
    // quote, which gives "senha": "[OMITIDO]".
    size_t sep = after_key;
    while (sep < s.size() && (s[sep] == ' ' || s[sep] == '"' || s[sep] == '\'')) ++sep;
    if (!starts_word || sep >= s.size() || (s[sep] != '=' && s[sep] != ':')) {
      i = after_key;
      continue;
    }
    size_t value = sep + 1;
    while (value < s.size() && (s[value] == ' ' || s[value] == '"' || s[value] == '\'')) ++value;
    size_t end = value;
    while (end < s.size()) {
      const char n = s[end];
      if (n == '\n' || n == '\r' || n == ' ' || n == '"' || n == '&' || n == '\'' || n == ',' || n == ';' || n == '}')
        break;
      ++end;
    }
    if (end > value) {
      if (out.empty()) out.reserve(s.size());
      out.append(s.substr(copied, value - copied));
      out += "[OMITIDO]";
      copied = end;
    }
    i = end;
  }
  out.append(s.substr(copied));
  return out;
}

// `form`: 'd' a digit, any other byte itself.
bool has_form(std::string_view s, size_t at, std::string_view form) {
  if (s.size() - at < form.size()) return false;
  for (size_t k = 0; k < form.size(); ++k) {
    const char c = s[at + k];
    if (form[k] == 'd' ? !ascii_digit(c) : c != form[k]) return false;
  }
  return true;
}

// 5. Formatted CNPJ and CPF numbers, wherever they stand.
std::string redact_tax_ids(std::string_view s) {
  static constexpr std::string_view kCnpj = "dd.ddd.ddd/dddd-dd";
  static constexpr std::string_view kCpf = "ddd.ddd.ddd-dd";
  std::string out;
  out.reserve(s.size());
  size_t i = 0, copied = 0;
  while ((i = s.find_first_of("0123456789", i)) != std::string_view::npos) {
    size_t len = 0;
    std::string_view mark;
    if (has_form(s, i, kCnpj)) {
      len = kCnpj.size();
      mark = "[CNPJ_OMITIDO]";
    } else if (has_form(s, i, kCpf)) {
      len = kCpf.size();
      mark = "[CPF_OMITIDO]";
    }
    if (!len) {
      // One digit on, not past the whole number, so an id glued to other digits is found:
      // "9123.456.789-09" gives "9[CPF_OMITIDO]".
      ++i;
      continue;
    }
    out.append(s.substr(copied, i - copied));
    out += mark;
    i += len;
    copied = i;
  }
  out.append(s.substr(copied));
  return out;
}

// Needs exactly 11 digits. For 12345678909 the first sum is 210, 2100 % 11 = 10 and 10 % 10 = 0,
// the tenth digit; the second sum is 255 and 2550 % 11 = 9, the eleventh.
bool cpf_digits_check(std::string_view d) {
  // One digit repeated satisfies the sums below, so it is turned down beforehand.
  if (d.find_first_not_of(d[0]) == std::string_view::npos) return false;  // 000.000.000-00 and its like
  for (int k = 9; k <= 10; ++k) {
    int sum = 0;
    for (int i = 0; i < k; ++i) sum += (d[i] - '0') * (k + 1 - i);
    const int r = sum * 10 % 11 % 10;
    if (r != d[k] - '0') return false;
  }
  return true;
}

bool cnpj_digits_check(std::string_view d) {
  if (d.find_first_not_of(d[0]) == std::string_view::npos) return false;
  static constexpr int kWeights[] = {6, 5, 4, 3, 2, 9, 8, 7, 6, 5, 4, 3, 2};
  for (int k = 12; k <= 13; ++k) {
    int sum = 0;
    // The first check digit uses the weights from index 1 (5, 4, 3, ...), the second from index 0
    // (6, 5, 4, ...), so one table serves both.
    for (int i = 0; i < k; ++i) sum += (d[i] - '0') * kWeights[i + 13 - k];
    const int r = sum % 11 < 2 ? 0 : 11 - sum % 11;
    if (r != d[k] - '0') return false;
  }
  return true;
}

bool luhn_check(std::string_view d) {
  int sum = 0;
  for (size_t i = 0; i < d.size(); ++i) {
    int v = d[d.size() - 1 - i] - '0';
    // Every second digit from the right is doubled, and an 8 becomes 16 - 9 = 7, the digit sum of
    // 16. For 18 the total is 8 + 2 = 10, which passes.
    if (i % 2 == 1 && (v *= 2) > 9) v -= 9;
    sum += v;
  }
  return sum % 10 == 0;
}

// 5b. Whole runs of digits shaped as a document or a card: 11 digits that
// pass the CPF check, 14 that pass the CNPJ check, 13 to 19 that pass the
// card check. A run of another length, or failing its check, stays.
std::string redact_digit_runs(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0, copied = 0;
  while ((i = s.find_first_of("0123456789", i)) != std::string_view::npos) {
    size_t end = i;
    while (end < s.size() && ascii_digit(s[end])) ++end;
    // The run is taken whole before its length is looked at, so 11 digits inside a run of 20 are
    // not taken for a CPF.
    const std::string_view run = s.substr(i, end - i);
    std::string_view mark;
    if (run.size() == 11 && cpf_digits_check(run)) mark = "[CPF_OMITIDO]";
    else if (run.size() == 14 && cnpj_digits_check(run)) mark = "[CNPJ_OMITIDO]";
    else if (run.size() >= 13 && run.size() <= 19 && luhn_check(run)) mark = "[CARTAO_OMITIDO]";
    if (!mark.empty()) {
      out.append(s.substr(copied, i - copied));
      out += mark;
      copied = end;
    }
    i = end;
  }
  out.append(s.substr(copied));
  return out;
}

// 6. A word (between U+0020 spaces) that holds an e-mail address, whole.
std::string redact_emails(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (true) {
    size_t end = s.find(' ', i);
    if (end == std::string_view::npos) end = s.size();
    const std::string_view piece = s.substr(i, end - i);
    const size_t at = piece.find('@');
    const bool email = at != std::string_view::npos && at > 0 && piece.size() - at - 1 >= 4 &&
                       piece.find('.', at + 1) != std::string_view::npos;
    out.append(email ? std::string_view("[EMAIL_OMITIDO]") : piece);
    if (end == s.size()) break;
    out += ' ';
    i = end + 1;
  }
  return out;
}

std::string sha256_hex(std::string_view text) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(64);
  for (unsigned char b : digest) {
    out += kHex[b >> 4];
    out += kHex[b & 15];
  }
  return out;
}

// The initial values serve reports captured before the database was read: reporting is on, but
// `switch_read` is false, so flush_error_queue leaves them in the queue until the stored switch
// has been read.
struct ReporterState {
  std::mutex lock;
  std::optional<std::string> database_id;
  std::optional<int32_t> schema_version = kDefaultReportSchemaVersion;
  bool on = true;
  bool switch_read = false;
  std::string firebird_version{kDefaultFirebirdVersion};
};

ReporterState& state() {
  static ReporterState s;
  return s;
}

// Unset, blank and badly encoded variables give the same answer, so the caller goes on to its next
// source. A good value comes back untrimmed.
std::optional<std::string> valid_env(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return std::nullopt;
  std::string_view s(v);
  if (common::sanitize_utf8(s) != s) return std::nullopt;  // not valid Unicode
  if (common::trim_unicode_ws(s).empty()) return std::nullopt;
  return std::string(s);
}

std::string os_version() {
  struct utsname u {};
  std::string machine = "x86_64";
  if (::uname(&u) == 0 && u.machine[0]) machine = u.machine;
  return "linux " + machine;
}

std::optional<std::string> value_text(const db::Value& v) {
  if (const auto* t = std::get_if<std::string>(&v)) return *t;
  if (const auto* b = std::get_if<db::Bytes>(&v)) return common::sanitize_utf8(b->data);
  return std::nullopt;
}

// The first column of the first row of a one-value read; nullopt when the
// read failed, or the row or value is missing (`failed` tells which).
std::optional<std::string> read_one_text(const db::DbPool& pool, const char* sql, bool& failed) {
  // Set first so that the early returns count as failures; a read that worked but found no row
  // clears it.
  failed = true;
  if (!pool.valid()) return std::nullopt;
  auto conn = db::get_connection(pool);
  if (!conn) return std::nullopt;
  auto rows = conn->conn().query(sql);
  if (!rows) {
    if (db::is_connection_error(rows.error())) conn->mark_broken();
    return std::nullopt;
  }
  failed = false;
  if (rows->empty() || rows->front().empty()) return std::nullopt;
  return value_text(rows->front()[0].value);
}

// The four values in one round trip, as the start of an up-to-date
// installation reads them; nullopt when any table is missing or the read
// fails, and the separate reads then fall back one by one.
std::optional<ErrorReportContext> read_context_at_once(const db::DbPool& pool) {
  if (!pool.valid()) return std::nullopt;
  auto conn = db::get_connection(pool);
  if (!conn) return std::nullopt;
  // RDB$DATABASE supplies the one outer row; FIRST 1 and MAX keep every inner query to one value,
  // as a second row would make the whole statement fail.
  auto rows = conn->conn().query(
      "SELECT (SELECT FIRST 1 VALOR FROM CONFIGURACOES WHERE CHAVE = 'DATABASE_ID'), "
      "(SELECT FIRST 1 VALOR FROM CONFIGURACOES WHERE CHAVE = 'TELEMETRIA_ERROS_ATIVA'), "
      "(SELECT MAX(VERSAO) FROM SCHEMA_INFO), RDB$GET_CONTEXT('SYSTEM', 'ENGINE_VERSION') FROM RDB$DATABASE");
  if (!rows) {
    if (db::is_connection_error(rows.error())) conn->mark_broken();
    return std::nullopt;
  }
  if (rows->empty() || rows->front().size() < 4) return std::nullopt;
  const auto& row = rows->front();
  const auto* version = std::get_if<int64_t>(&row[2].value);
  // No version stored yet: the schema reader makes one.
  if (!version || *version < INT32_MIN || *version > INT32_MAX) return std::nullopt;
  ErrorReportContext c;
  c.database_id = value_text(row[0].value);
  const auto telemetry = value_text(row[1].value);
  c.reporting_on = !telemetry || telemetry_value_is_on(*telemetry);
  c.switch_read = true;
  c.schema_version = static_cast<int32_t>(*version);
  c.firebird_version = value_text(row[3].value);
  return c;
}

}  // namespace

std::string redact_error_text(std::string_view text, size_t limit) {
  static constexpr std::array<std::string_view, 10> kSecretKeys = {
      "password", "passwd", "senha", "certpassword", "cert_password", "secret", "token", "authorization", "pix_key",
      "csc"};
  // The steps below read code points and rely on valid UTF-8, so the sanitising has to come before
  // them.
  std::string s = common::sanitize_utf8(text);
  // The searches that ignore case run on a lower-case copy, kept in step.
  std::string low = common::ascii_lower(s);
  // The argument is built from `s` and `low` before `s` is replaced, and both change together, or
  // the next step would cut at wrong offsets.
  auto step = [&](std::string next) {
    if (next.size() == s.size() && next == s) return;
    s = std::move(next);
    low = common::ascii_lower(s);
  };
  step(redact_user_folders(s, low));
  step(redact_jwts(s));
  // Must come before the secret keys: in "authorization: Bearer abcdef" the key step would replace
  // the word "Bearer", and the token after it would no longer be recognised.
  step(redact_bearer_tokens(s, low));
  for (auto key : kSecretKeys)
    if (low.find(key) != std::string::npos) step(redact_key_values(s, low, key));
  s = redact_tax_ids(s);
  s = redact_digit_runs(s);
  s = redact_emails(s);
  std::string_view trimmed = common::trim_unicode_ws(s);
  // The limit counts characters, not bytes, and the ellipsis comes on top of it. Cutting last
  // means a secret that crosses the limit is seen in full by the steps above.
  if (common::utf8_length(trimmed) <= limit) return std::string(trimmed);
  return common::first_chars(trimmed, limit) + "\u2026";
}

std::string error_report_fingerprint(std::string_view severity, std::string_view category, std::string_view source,
                                     std::string_view exception_class, std::string_view channel_or_screen,
                                     std::string_view message) {
  std::string joined;
  joined.reserve(severity.size() + category.size() + source.size() + exception_class.size() +
                 channel_or_screen.size() + 640 + 5);
  for (std::string_view part : {severity, category, source, exception_class, channel_or_screen}) {
    joined.append(part);
    joined += '|';
  }
  // Messages that differ only after their first 160 characters give the same fingerprint.
  joined += common::first_chars(message, 160);
  return sha256_hex(joined);
}

std::string rfc3339_utc(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  const auto ns = duration_cast<nanoseconds>(t.time_since_epoch()).count();
  long long secs = ns / 1000000000;
  long long frac = ns % 1000000000;
  // Integer division rounds towards zero, so a time before 1970 can leave a negative remainder: -1
  // ns becomes second -1 and 999999999 ns.
  if (frac < 0) {
    frac += 1000000000;
    --secs;
  }
  const std::time_t tt = static_cast<std::time_t>(secs);
  std::tm tm{};
  ::gmtime_r(&tt, &tm);
  char head[80];
  std::snprintf(head, sizeof head, "%04d-%02d-%02dT%02d:%02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                tm.tm_hour, tm.tm_min, tm.tm_sec);
  std::string out = head;
  char digits[16];
  // Takes the shortest of no, 3, 6 or 9 digits that loses nothing: 120000000 ns gives ".120" and
  // 120500000 ns gives ".120500".
  if (frac == 0) {
  } else if (frac % 1000000 == 0) {
    std::snprintf(digits, sizeof digits, ".%03lld", frac / 1000000);
    out += digits;
  } else if (frac % 1000 == 0) {
    std::snprintf(digits, sizeof digits, ".%06lld", frac / 1000);
    out += digits;
  } else {
    std::snprintf(digits, sizeof digits, ".%09lld", frac);
    out += digits;
  }
  return out + "+00:00";
}

std::string report_terminal_name() {
  if (auto v = valid_env("COMPUTERNAME")) return *v;
  if (auto v = valid_env("HOSTNAME")) return *v;
  char host[256] = {0};
  if (::gethostname(host, sizeof host - 1) == 0 && host[0]) {
    std::string h(host);
    if (common::sanitize_utf8(h) == h) return h;
  }
  return "DESCONHECIDO";
}

json build_error_report(const ErrorReportInput& in) {
  std::optional<std::string> database_id;
  std::optional<int32_t> schema_version;
  std::string firebird_version;
  {
    auto& st = state();
    // Copied in a short locked block, so the redaction and hashing below do not hold up other
    // threads.
    std::lock_guard lock(st.lock);
    database_id = st.database_id;
    schema_version = st.schema_version;
    firebird_version = st.firebird_version;
  }
  const std::string role = common::ascii_lower(db::get_install_config().install_role);
  const std::string terminal = redact_error_text(report_terminal_name(), 80);

  json r = json::object();
  r["appVersion"] = std::string(common::kAppVersion);
  r["breadcrumbs"] = in.breadcrumbs.is_array() ? in.breadcrumbs : json::array();
  r["category"] = in.category;
  r["databaseId"] = database_id ? json(*database_id) : json(nullptr);
  r["exceptionClass"] = redact_error_text(in.exception_class, 180);
  r["firebirdVersion"] = firebird_version;
  r["installRole"] = role == "terminal" ? "TERMINAL" : "SERVER";
  r["installationKey"] = "desktop-" + terminal;
  r["ipcChannel"] = in.ipc_channel ? json(redact_error_text(*in.ipc_channel, 128)) : json(nullptr);
  r["message"] = redact_error_text(in.message, 2000);
  r["occurredAt"] = rfc3339_utc(std::chrono::system_clock::now());
  r["occurrences"] = 1;
  r["osVersion"] = os_version();
  r["schemaVersion"] = schema_version ? json(*schema_version) : json(nullptr);
  r["screenName"] = redact_error_text(in.screen_name, 128);
  r["severity"] = in.severity;
  r["source"] = in.source;
  r["stackTrace"] = redact_error_text(in.stack_trace, 14000);
  r["terminalName"] = terminal;
  // This reference into `r` stays good while "fingerprint" is added, since nlohmann's default
  // object is a std::map, whose elements do not move.
  const std::string& where = r["ipcChannel"].is_string() ? r["ipcChannel"].get_ref<const std::string&>()
                                                         : r["screenName"].get_ref<const std::string&>();
  // Made from the redacted texts, so two errors that differ just in a user's folder or a token
  // count as one.
  r["fingerprint"] = error_report_fingerprint(in.severity, in.category, in.source,
                                              r["exceptionClass"].get_ref<const std::string&>(), where,
                                              r["message"].get_ref<const std::string&>());
  return r;
}

bool error_reporting_active() {
  auto& st = state();
  std::lock_guard lock(st.lock);
  return st.on;
}

bool error_reporting_switch_read() {
  auto& st = state();
  std::lock_guard lock(st.lock);
  return st.switch_read;
}

void set_error_report_context(const ErrorReportContext& c) {
  auto& st = state();
  std::lock_guard lock(st.lock);
  if (c.database_id) {
    // A blank or missing value leaves the known one in place, so a partly failed load does not
    // wipe the id or the versions an earlier one found.
    std::string_view id = common::trim_unicode_ws(*c.database_id);
    if (!id.empty()) st.database_id = std::string(id);
  }
  if (c.schema_version) st.schema_version = c.schema_version;
  st.on = c.reporting_on;
  // A later load that fails to read the switch does not take this back.
  st.switch_read = st.switch_read || c.switch_read;
  if (c.firebird_version) {
    std::string_view v = common::trim_unicode_ws(*c.firebird_version);
    if (!v.empty()) st.firebird_version = std::string(v);
  }
}

void reset_error_report_context() {
  auto& st = state();
  std::lock_guard lock(st.lock);
  st.database_id.reset();
  st.schema_version = kDefaultReportSchemaVersion;
  st.on = true;
  st.switch_read = false;
  st.firebird_version = std::string(kDefaultFirebirdVersion);
}

bool telemetry_value_is_on(std::string_view value) {
  const std::string v = common::ascii_lower(common::trim_unicode_ws(value));
  // Everything but these four words is on, an empty value included; " FALSE " is off because of
  // the trimming and lower-casing.
  return !(v == "0" || v == "nao" || v == "não" || v == "false");
}

void load_error_report_context(const db::DbPool& pool) {
  if (auto at_once = read_context_at_once(pool)) return set_error_report_context(*at_once);
  ErrorReportContext c;
  bool failed = false;
  c.database_id = read_one_text(pool, "SELECT VALOR FROM CONFIGURACOES WHERE CHAVE = 'DATABASE_ID'", failed);
  const auto telemetry =
      read_one_text(pool, "SELECT VALOR FROM CONFIGURACOES WHERE CHAVE = 'TELEMETRIA_ERROS_ATIVA'", failed);
  // Must stand before the next read, which sets `failed` anew. A missing row is no failure: the
  // switch then counts as read and reporting as on.
  c.switch_read = !failed;
  c.reporting_on = !telemetry || telemetry_value_is_on(*telemetry);
  if (pool.valid())
    if (auto v = db::schema_version(pool)) c.schema_version = *v;
  c.firebird_version =
      read_one_text(pool, "SELECT RDB$GET_CONTEXT('SYSTEM', 'ENGINE_VERSION') FROM RDB$DATABASE", failed);
  set_error_report_context(c);
}

}  // namespace qv::upkeep
