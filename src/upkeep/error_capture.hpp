#pragma once
// The three capture points of the error reporter: failed IPC calls, fatal
// errors of any thread and the screens' own reports, with the filters they
// share (expected user errors, repetitions within five minutes, a bound on
// reports a minute) and the functional area each error belongs to.

#include <nlohmann/json.hpp>

#include <chrono>
#include <exception>
#include <functional>
#include <optional>
#include <source_location>
#include <stdexcept>
#include <string>
#include <string_view>

namespace qv::upkeep {

using json = nlohmann::json;

inline constexpr std::string_view kReportClientErrorOperation = "system.reportClientError";

// Reports queued a minute by one process (fatal ones are never held back).
inline constexpr size_t kReportsPerMinute = 30;

// A failure the program cannot go on after, with the place it was raised:
// the fatal-error record names that place. Thrown by fatal_error(); left
// uncaught it ends the process through the fatal-error hook.
class FatalError : public std::runtime_error {
 public:
  FatalError(const std::string& what, std::source_location where) : std::runtime_error(what), where_(where) {}
  const std::source_location& where() const noexcept { return where_; }

 private:
  std::source_location where_;
};

[[noreturn]] void fatal_error(const std::string& what, std::source_location where = std::source_location::current());

// Records a failed back-end call; the shell calls it with "ERROR" after every
// rejected call (never for "report-client-error"), the start-up with
// "startup-connect" and "WARNING" when the database cannot be reached.
void report_ipc_error(std::string_view channel, std::string_view message, std::string_view severity);

// The handler of "report-client-error": {"success": true, "queued": ...}.
json record_client_error(const json& payload);

// Puts the fatal-error hook in place of the process's terminate handler,
// keeping the earlier one, which runs after every recording. Once per process.
void install_fatal_error_hook();

// What the hook records and then hands on to `previous`.
struct FatalErrorInfo {
  std::string message;   // "Panic sem mensagem" when the failure carries none
  std::string location;  // "file:line:column", "desconhecido:0:0" when unknown
};
FatalErrorInfo fatal_error_info(std::exception_ptr failure);
void record_fatal_error(const FatalErrorInfo& info);

std::string classify_error_category(const std::optional<std::string>& channel, std::string_view message,
                                    std::string_view source);
bool is_expected_user_error(std::string_view message);
// Remembers the fingerprint; true when it was first seen less than 300 s ago.
bool is_duplicate_error_report(const std::string& fingerprint);

// The reporter's monotonic clock (tests move it).
using ReporterNow = std::function<std::chrono::steady_clock::time_point()>;
void set_error_reporter_clock(ReporterNow now);  // empty: the real clock
std::chrono::steady_clock::time_point error_reporter_now();

// Empties the deduplication table and the minute's count (tests).
void reset_error_capture();

}  // namespace qv::upkeep
