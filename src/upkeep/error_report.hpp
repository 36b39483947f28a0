#pragma once
// The error reporter's record: one uniform JSON object for a failed IPC call,
// a crash or a screen's error, with every free text redacted so that no
// secret, tax number, e-mail address or user name leaves the machine, and the
// reporter's process-wide context (database id, schema version, switch).

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qv::db {
class DbPool;
}

namespace qv::upkeep {

using json = nlohmann::json;

inline constexpr int32_t kDefaultReportSchemaVersion = 35;
inline constexpr std::string_view kDefaultFirebirdVersion = "3.0";

// Redaction in a fixed order: user folders ("\users\", "/home/", "/Users/"),
// JSON Web Tokens, bearer tokens, the values of secret keys, formatted CPF and
// CNPJ, e-mail addresses; then trimmed and cut to `limit` characters with "…"
// after a cut. Linear in the text; invalid UTF-8 is repaired first.
std::string redact_error_text(std::string_view text, size_t limit);

// SHA-256 (64 lower-case hex digits) of severity|category|source|class|
// channel-or-screen|the first 160 characters of the message, all as the
// record holds them (already redacted).
std::string error_report_fingerprint(std::string_view severity, std::string_view category, std::string_view source,
                                     std::string_view exception_class, std::string_view channel_or_screen,
                                     std::string_view message);

// What a capture point gives; the texts are redacted by build_error_report.
struct ErrorReportInput {
  std::string severity;  // "ERROR", "WARNING" or "FATAL"
  std::string category;
  std::string source;    // "IPC_ERROR", "JS_ERROR", "UNHANDLED_REJECTION", "CORE_ERROR", "CORE_PANIC"
  std::string exception_class;
  std::string message;
  std::string stack_trace;
  std::string screen_name;
  std::optional<std::string> ipc_channel;
  json breadcrumbs = json::array();
};

// The 20-key record; never fails.
json build_error_report(const ErrorReportInput& input);

// The reporter's switch: on until the owner's TELEMETRIA_ERROS_ATIVA says off.
bool error_reporting_active();
// Whether TELEMETRIA_ERROS_ATIVA was read in this run: until then nothing is
// sent, so an owner's "0" holds also in a run that started without database.
bool error_reporting_switch_read();

struct ErrorReportContext {
  std::optional<std::string> database_id;        // kept only when not blank
  std::optional<int32_t> schema_version;         // kept only when present
  bool reporting_on = true;
  bool switch_read = false;                      // the setting answered
  std::optional<std::string> firebird_version;   // kept only when not blank
};
void set_error_report_context(const ErrorReportContext& context);

// Reads DATABASE_ID, TELEMETRIA_ERROS_ATIVA, the schema version and the
// server's engine version; each read falls back on its own. Never fails.
void load_error_report_context(const db::DbPool& pool);

// TELEMETRIA_ERROS_ATIVA's rule: off only for "0", "nao", "não" and "false"
// (trimmed, ASCII case ignored).
bool telemetry_value_is_on(std::string_view value);

// RFC 3339 in UTC with "+00:00" and 0, 3, 6 or 9 fraction digits, the fewest
// that hold the time exactly.
std::string rfc3339_utc(std::chrono::system_clock::time_point t);

// COMPUTERNAME, else HOSTNAME, else the host's name, else "DESCONHECIDO".
std::string report_terminal_name();

// Back to the defaults of a new process (tests).
void reset_error_report_context();

}  // namespace qv::upkeep
