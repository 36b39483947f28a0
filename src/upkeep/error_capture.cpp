/*
 * Decides which failures become queued error reports and fills in the record for those that do.
 * Failed back-end calls and reports from the screens take the same path: the on/off switch, the
 * expected-user-error filter, classification, build_error_report, the repetition check on the
 * fingerprint, the minute's bound, then append_error_report. Fatal errors come in through the
 * terminate handler and pass just the switch. The repetition table, the minute's count and the
 * replaceable clock are process-wide, with a mutex apiece, because captures may come from several
 * threads at once.
 */
#include "upkeep/error_capture.hpp"

#include <execinfo.h>

#include <array>
#include <cstdlib>
#include <deque>
#include <limits>
#include <mutex>
#include <unordered_map>

#include "common/text.hpp"
#include "upkeep/error_queue.hpp"
#include "upkeep/error_report.hpp"

namespace qv::upkeep {

namespace {

using steady = std::chrono::steady_clock;
using namespace std::chrono_literals;

// The window runs from the first sighting and a repetition does not renew it, so an error that
// goes on without a pause passes again once 300 s are over.
constexpr auto kDedupWindow = 300s;
constexpr size_t kDedupEntries = 256;

std::mutex& clock_lock() {
  static std::mutex m;
  return m;
}
ReporterNow& clock_fn() {
  static ReporterNow fn;
  return fn;
}

struct DedupTable {
  std::mutex lock;
  std::unordered_map<std::string, steady::time_point> first_seen;
};
DedupTable& dedup() {
  static DedupTable t;
  return t;
}

// The reports queued in the last minute, oldest first.
struct MinuteCount {
  std::mutex lock;
  std::deque<steady::time_point> queued;
};
MinuteCount& minute() {
  static MinuteCount m;
  return m;
}

// A screen that loops on an error, or anybody at the login page, cannot fill
// the queue faster than this.
bool take_minute_slot() {
  auto& m = minute();
  const auto now = error_reporter_now();
  std::lock_guard lock(m.lock);
  while (!m.queued.empty() && now - m.queued.front() >= 60s) m.queued.pop_front();
  // A sliding minute: after 30 reports at second 0 a further one at second 59 is refused, and at
  // second 60 the old entries have left. A refused report is not counted, so refusals do not
  // lengthen the wait.
  if (m.queued.size() >= kReportsPerMinute) return false;
  m.queued.push_back(now);
  return true;
}

// A report held back by the minute's bound was never queued: its next
// sighting must not count as a repetition.
void forget_fingerprint(const std::string& fingerprint) {
  std::lock_guard lock(dedup().lock);
  dedup().first_seen.erase(fingerprint);
}

bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

template <size_t N>
bool contains_any(std::string_view text, const std::array<std::string_view, N>& parts) {
  for (auto p : parts)
    if (contains(text, p)) return true;
  return false;
}

template <size_t N>
bool starts_with_any(std::string_view text, const std::array<std::string_view, N>& parts) {
  for (auto p : parts)
    if (text.starts_with(p)) return true;
  return false;
}

json reply(bool queued, std::string_view reason = {}) {
  json r{{"success", true}, {"queued", queued}};
  if (!reason.empty()) r["reason"] = std::string(reason);
  return r;
}

std::optional<std::string> text_member(const json& payload, const char* name) {
  if (!payload.is_object()) return std::nullopt;
  auto it = payload.find(name);
  if (it == payload.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// The allowed words must be in upper case, as the given one is compared after upper-casing: with
// the severities, "fatal" gives "FATAL" while "info" gives the fallback.
std::string one_of(const std::optional<std::string>& given, std::initializer_list<std::string_view> allowed,
                   std::string_view fallback) {
  if (given) {
    const std::string upper = common::ascii_upper(*given);
    for (auto a : allowed)
      if (upper == a) return upper;
  }
  return std::string(fallback);
}

// The last 20 entries as {"label", "ts"}, labels redacted to 120.
json client_breadcrumbs(const json& payload) {
  json out = json::array();
  if (!payload.is_object()) return out;
  auto it = payload.find("breadcrumbs");
  if (it == payload.end() || !it->is_array()) return out;
  const size_t n = it->size();
  // With 25 entries the loop starts at index 5. Entries skipped below are not made up for with
  // older ones, so fewer than 20 may come out.
  for (size_t i = n > 20 ? n - 20 : 0; i < n; ++i) {
    const json& e = (*it)[i];
    std::string label;
    json ts = nullptr;
    if (e.is_string()) {
      label = redact_error_text(e.get_ref<const std::string&>(), 120);
    } else if (e.is_object()) {
      // The first of these names that is present decides, even when its value is no string:
      // {"label": 7, "screen": "x"} leaves the label empty and the entry is dropped.
      for (const char* name : {"label", "screen", "event"}) {
        auto m = e.find(name);
        if (m == e.end()) continue;
        if (m->is_string()) label = redact_error_text(m->get_ref<const std::string&>(), 120);
        break;
      }
      // The JSON library can hold positive numbers as unsigned; one above the int64 maximum would
      // change its value in the conversion, so its time stays null.
      if (auto t = e.find("ts"); t != e.end() && (t->is_number_integer()) &&
                                 !(t->is_number_unsigned() &&
                                   t->get<uint64_t>() > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())))
        ts = t->get<int64_t>();
    } else {
      continue;
    }
    if (label.empty()) continue;
    out.push_back(json{{"label", label}, {"ts", ts}});
  }
  return out;
}

std::string backtrace_text() {
  const char* v = std::getenv("QUINTAVELOR_BACKTRACE");
  if (!v || std::string_view(v) != "1") return "disabled backtrace";
  void* frames[64];
  const int n = ::backtrace(frames, 64);
  char** names = ::backtrace_symbols(frames, n);
  std::string out;
  for (int i = 0; i < n; ++i) {
    if (i) out += '\n';
    out += names ? names[i] : "?";
  }
  std::free(names);
  return out;
}

std::terminate_handler& previous_handler() {
  static std::terminate_handler h = nullptr;
  return h;
}

[[noreturn]] void fatal_error_hook() {
  // The exception is null when terminate was reached without one in flight, for instance by
  // destroying a joinable thread; the record then carries the placeholder texts.
  record_fatal_error(fatal_error_info(std::current_exception()));
  if (auto previous = previous_handler()) previous();
  // A terminate handler must not return, and the earlier one may be absent or come back.
  std::abort();
}

}  // namespace

void fatal_error(const std::string& what, std::source_location where) { throw FatalError(what, where); }

steady::time_point error_reporter_now() {
  ReporterNow fn;
  {
    std::lock_guard lock(clock_lock());
    // Copied under the lock and called after it is released, so a clock function that itself sets
    // another clock does not deadlock.
    fn = clock_fn();
  }
  return fn ? fn() : steady::now();
}

void set_error_reporter_clock(ReporterNow now) {
  std::lock_guard lock(clock_lock());
  clock_fn() = std::move(now);
}

void reset_error_capture() {
  {
    std::lock_guard lock(dedup().lock);
    dedup().first_seen.clear();
  }
  std::lock_guard lock(minute().lock);
  minute().queued.clear();
}

// The tests run from top to bottom and the first match wins, so their order is part of the result:
// an SQL error that mentions a timeout is FIREBIRD, not NETWORK, and the channel "venda-print" is
// SALE, not PRINTER.
std::string classify_error_category(const std::optional<std::string>& channel_given, std::string_view message_given,
                                    std::string_view source) {
  const std::string m = common::ascii_lower(message_given);
  const std::string c = channel_given ? common::ascii_lower(*channel_given) : std::string();
  static constexpr std::array<std::string_view, 7> kFirebird = {"sqlstate", "sql error", "firebird", "isql",
                                                                "fbclient", "unsuccessful metadata", "rdb$"};
  static constexpr std::array<std::string_view, 5> kFiscal = {"sefaz", "nfce", "nfe", "nfse", "xml"};
  if (source == "CORE_PANIC") return "CRASH";
  if (contains_any(m, kFirebird)) return "FIREBIRD";
  if (c.starts_with("fiscal-") || contains_any(m, kFiscal)) return "FISCAL";
  if (c.starts_with("food-") || contains(m, "ifood") || contains(m, "comanda")) return "FOOD";
  if (contains(c, "os-") || contains(c, "ordem")) return "OS";
  if (contains_any(c, std::array<std::string_view, 4>{"venda", "caixa", "sangria", "suprimento"})) return "SALE";
  if (contains(c, "print") || contains(c, "label") || contains(m, "impressora") || contains(m, "esc/pos"))
    return "PRINTER";
  if (contains_any(c, std::array<std::string_view, 4>{"scale", "balanca", "gaveta", "serial"})) return "HARDWARE";
  if (contains(c, "backup") || contains(c, "restore")) return "BACKUP";
  if (contains(c, "update") || contains(c, "atualiz")) return "UPDATER";
  if (contains_any(c, std::array<std::string_view, 3>{"payment", "pix", "conta"})) return "PAYMENT";
  if (contains_any(m, std::array<std::string_view, 4>{"timeout", "dns", "connection refused", "network"}))
    return "NETWORK";
  // Reached when nothing above matched, so a screen error from a "db-" channel is UI and not
  // DATABASE.
  if (source == "JS_ERROR" || source == "UNHANDLED_REJECTION") return "UI";
  if (starts_with_any(c, std::array<std::string_view, 3>{"db-", "stock-", "products-"})) return "DATABASE";
  return "OTHER";
}

bool is_expected_user_error(std::string_view message) {
  static constexpr std::array<std::string_view, 21> kExpected = {
      "acesso negado",          "sem permissão",          "sem permissao",
      "autenticação obrigatória", "autenticacao obrigatoria", "usuário ou senha incorretos",
      "usuario ou senha incorretos", "senha incorreta",     "estoque insuficiente",
      "caixa fechado",          "já existe um caixa aberto", "cpf inválido",
      "cnpj inválido",          "informe pelo menos",     "selecione pelo menos",
      "selecione um",           "campo obrigatório",      "não encontrado",
      "nao encontrado",         "já cadastrado",          "ja cadastrado"};
  // The message is lower-cased, so the entries must be in lower case too, and the array's size
  // must equal their number: a spare element is an empty text, which is found in every message and
  // would mark them all as expected.
  return contains_any(common::ascii_lower(message), kExpected);
}

// Looks up and remembers under one lock, so of two threads with the same error just one is told
// that it is new.
bool is_duplicate_error_report(const std::string& fingerprint) {
  auto& t = dedup();
  const auto now = error_reporter_now();
  std::lock_guard lock(t.lock);
  std::erase_if(t.first_seen, [&](const auto& e) { return now - e.second >= kDedupWindow; });
  if (t.first_seen.contains(fingerprint)) return true;
  // A full table is emptied whole instead of giving up its oldest entry. That keeps the memory
  // bounded; the cost is that a recent error may pass once more.
  if (t.first_seen.size() >= kDedupEntries) t.first_seen.clear();
  t.first_seen.emplace(fingerprint, now);
  return false;
}

void report_ipc_error(std::string_view channel, std::string_view message, std::string_view severity) {
  // A failing report call would otherwise bring forth a report of its own.
  if (channel == "report-client-error") return;
  if (!error_reporting_active()) return;
  if (is_expected_user_error(message)) return;
  ErrorReportInput in;
  in.severity = std::string(severity);
  in.ipc_channel = std::string(channel);
  in.source = "IPC_ERROR";
  in.category = classify_error_category(in.ipc_channel, message, in.source);
  in.exception_class = "BackendError";
  in.message = std::string(message);
  json record = build_error_report(in);
  const auto& fp = record["fingerprint"].get_ref<const std::string&>();
  if (!fp.empty() && is_duplicate_error_report(fp)) return;
  // The slot is asked for after the repetition check, so that repetitions do not use up the
  // minute's 30. That check has already remembered the fingerprint, hence it has to be taken back
  // on a refusal.
  if (!take_minute_slot()) return forget_fingerprint(fp);
  (void)append_error_report(error_queue_path(), record);
}

json record_client_error(const json& payload) {
  if (!error_reporting_active()) return reply(false, "disabled");
  const std::optional<std::string> message = text_member(payload, "message");
  if (!message || common::trim_unicode_ws(*message).empty() || is_expected_user_error(*message))
    return reply(false, "ignored");
  ErrorReportInput in;
  in.message = *message;
  in.source = one_of(text_member(payload, "source"),
                     {"JS_ERROR", "IPC_ERROR", "CORE_ERROR", "CORE_PANIC", "UNHANDLED_REJECTION"}, "JS_ERROR");
  in.severity = one_of(text_member(payload, "severity"), {"WARNING", "FATAL", "ERROR"}, "ERROR");
  in.ipc_channel = text_member(payload, "ipcChannel");
  in.exception_class = text_member(payload, "exceptionClass").value_or("Error");
  in.stack_trace = text_member(payload, "stackTrace").value_or("");
  in.screen_name = text_member(payload, "screenName").value_or("");
  in.category = classify_error_category(in.ipc_channel, in.message, in.source);
  in.breadcrumbs = client_breadcrumbs(payload);
  json record = build_error_report(in);
  const auto& fp = record["fingerprint"].get_ref<const std::string&>();
  if (!fp.empty() && is_duplicate_error_report(fp)) return reply(false, "deduplicated");
  if (!take_minute_slot()) {
    forget_fingerprint(fp);
    return reply(false, "rate_limited");
  }
  (void)append_error_report(error_queue_path(), record);
  return reply(true);
}

FatalErrorInfo fatal_error_info(std::exception_ptr failure) {
  FatalErrorInfo info{"Panic sem mensagem", "desconhecido:0:0"};
  if (!failure) return info;
  try {
    // Rethrowing gives access to the type behind the exception_ptr. FatalError has to be caught
    // before std::exception, its base, or the location would be lost. Types with no handler of
    // their own, such as an int, keep both placeholders.
    std::rethrow_exception(failure);
  } catch (const FatalError& e) {
    if (*e.what()) info.message = e.what();
    const auto& w = e.where();
    info.location = std::string(w.file_name()) + ":" + std::to_string(w.line()) + ":" + std::to_string(w.column());
  } catch (const std::exception& e) {
    if (*e.what()) info.message = e.what();
  } catch (const std::string& s) {
    if (!s.empty()) info.message = s;
  } catch (const char* s) {
    if (s && *s) info.message = s;
  } catch (...) {
  }
  return info;
}

void record_fatal_error(const FatalErrorInfo& info) {
  try {
    if (!error_reporting_active()) return;
    ErrorReportInput in;
    in.severity = "FATAL";
    in.category = "CRASH";
    in.source = "CORE_PANIC";
    in.exception_class = "CorePanic";
    in.message = "Panic em " + info.location + ": " + info.message;
    in.stack_trace = "Location: " + info.location + "\nBacktrace:\n" + backtrace_text();
    (void)append_error_report(error_queue_path(), build_error_report(in));
  } catch (...) {
    // The earlier handler must still run.
  }
}

void install_fatal_error_hook() {
  static std::once_flag once;
  // A second set_terminate would return fatal_error_hook itself as the earlier handler, and the
  // hook would then call itself without end.
  std::call_once(once, [] { previous_handler() = std::set_terminate(fatal_error_hook); });
}

}  // namespace qv::upkeep
