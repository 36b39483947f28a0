/*
 * Makes a business write repeatable without doing it twice, by keeping a row per request id in
 * BUSINESS_OPERATIONS. A caller computes a fingerprint of the action, actor and input, claims the
 * id inside its own transaction, does the work, and stores the reply with
 * complete_business_operation before committing. Claim, work and reply therefore become visible
 * together or not at all. A repeated request gets the stored reply when action, fingerprint and
 * actor all match, and an error when they differ. The status functions look up the stored reply
 * from a separate read-only transaction.
 */
#include "db/business_operations.hpp"

#include <openssl/evp.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cmath>
#include <limits>
#include <optional>

#include "common/json_args.hpp"
#include "common/money.hpp"
#include "db/money_readers.hpp"
#include "common/text.hpp"

namespace qv::db {

using nlohmann::json;

namespace {

constexpr std::string_view kInvalidRequestId = "Identificador da operação inválido.";
constexpr std::string_view kReused = "Identificador reutilizado com dados diferentes. Inicie uma nova operação.";
// Answer for a committed row whose RESULT_JSON is null or empty.
constexpr std::string_view kNotFinished = "Operação ainda não concluída. Consulte o histórico antes de repetir.";
constexpr std::string_view kBadStoredResult = "Resultado da operação salvo inválido.";

// The range is checked before the cast because converting an out-of-range double to an integer is
// undefined in C++. The fraction is cut toward zero, so -7.9 becomes -7, and NaN becomes 0.
int32_t saturate_i32(double x) {
  if (std::isnan(x)) return 0;
  x = std::trunc(x);
  if (x >= 2147483647.0) return std::numeric_limits<int32_t>::max();
  if (x <= -2147483648.0) return std::numeric_limits<int32_t>::min();
  return static_cast<int32_t>(x);
}

// NULL and any type other than text, bytes or integer give no value, which callers must tell apart
// from an empty text.
std::optional<std::string> column_text(const Value& v) {
  if (const auto* s = std::get_if<std::string>(&v)) return *s;
  if (const auto* b = std::get_if<Bytes>(&v)) return b->data;
  if (const auto* i = std::get_if<int64_t>(&v)) return std::to_string(*i);
  return std::nullopt;
}

// Reads the actor whatever type the column arrives as, clamped to 32 bits as saturate_i32 does.
// NULL, other types and text that is no number count as actor 0.
int32_t column_actor(const Value& v) {
  if (const auto* i = std::get_if<int64_t>(&v)) {
    if (*i > std::numeric_limits<int32_t>::max()) return std::numeric_limits<int32_t>::max();
    if (*i < std::numeric_limits<int32_t>::min()) return std::numeric_limits<int32_t>::min();
    return static_cast<int32_t>(*i);
  }
  if (const auto* d = std::get_if<double>(&v)) return saturate_i32(*d);
  if (const auto* s = std::get_if<std::string>(&v)) return saturate_i32(common::parse_decimal_br(*s).value_or(0.0));
  return 0;
}

// Accepts an id that is not a JSON string, as far as json_value_as_text can turn it into text. A
// missing id comes back empty, which valid_request_id later refuses.
std::string request_id_as_text(const json& input) {
  if (!input.is_object()) return {};
  const auto it = input.find("requestId");
  if (it == input.end()) return {};
  return common::json_value_as_text(*it).value_or(std::string());
}

// Stricter than request_id_as_text: a number under requestId counts as missing.
std::string request_id_string_only(const json& input) {
  if (!input.is_object()) return {};
  const auto it = input.find("requestId");
  if (it == input.end() || !it->is_string()) return {};
  return it->get<std::string>();
}

// A double as Python's repr writes it: the shortest digits that read back,
// fixed notation for decimal exponents -4 to 15, else d.ddde±XX. The
// fingerprint must be reproducible outside this program, and the JSON
// library alone switches to the exponent form one decade earlier.
void write_double(std::string& out, double d) {
  // JSON has no notation for NaN or infinity.
  if (!std::isfinite(d)) {
    out += "null";
    return;
  }
  char buf[64];
  // Without a precision argument to_chars gives the fewest digits that read back to the same
  // double. The scientific form has one digit before the point, so the exponent alone tells where
  // the point belongs in the layout below.
  const auto res = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<size_t>(res.ptr - buf));
  if (sci.front() == '-') {
    out.push_back('-');
    sci.remove_prefix(1);
  }
  const size_t e = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e))
    if (c != '.') digits.push_back(c);
  int exp = 0;
  // from_chars accepts a minus but not a plus, so a plus after the e is stepped over.
  std::from_chars(sci.data() + e + 1 + (sci[e + 1] == '+'), sci.data() + sci.size(), exp);
  if (exp >= -4 && exp < 16) {
    if (exp >= 0) {
      // The digits are padded up to the units place: 1500.0 arrives as 1.5e+03, so digits 15 with
      // exponent 3 become 1500, and .0 follows because no digits are left for the fraction.
      if (digits.size() < static_cast<size_t>(exp) + 1) digits.append(static_cast<size_t>(exp) + 1 - digits.size(), '0');
      out.append(digits, 0, static_cast<size_t>(exp) + 1);
      out.push_back('.');
      out += digits.size() > static_cast<size_t>(exp) + 1 ? digits.substr(static_cast<size_t>(exp) + 1) : "0";
    } else {
      out += "0.";
      // 0.00025 arrives as 2.5e-04: exponent -4 puts three zeros after the point, then the digits
      // 25.
      out.append(static_cast<size_t>(-exp - 1), '0');
      out += digits;
    }
    return;
  }
  out.push_back(digits[0]);
  if (digits.size() > 1) {
    out.push_back('.');
    out.append(digits, 1);
  }
  out.push_back('e');
  out.push_back(exp < 0 ? '-' : '+');
  const int a = exp < 0 ? -exp : exp;
  // The exponent has at least two digits, as in 1e-07.
  if (a < 10) out.push_back('0');
  out += std::to_string(a);
}

// Writes JSON without white space and in a fixed member order, so equal values give equal text. It
// recurses once per nesting level, so the depth of the input must be bounded beforehand. Any
// change to this output changes the fingerprints and makes repeats of already stored requests look
// like different data.
void write_canonical(std::string& out, const json& v) {
  switch (v.type()) {
    case json::value_t::object: {
      out.push_back('{');
      bool first = true;
      // The library keeps members sorted by their bytes.
      for (const auto& [k, member] : v.items()) {
        if (!first) out.push_back(',');
        first = false;
        // Keys go through the library to get their quotes and escapes; ill-formed UTF-8 is
        // replaced instead of throwing.
        out += json(k).dump(-1, ' ', false, json::error_handler_t::replace);
        out.push_back(':');
        write_canonical(out, member);
      }
      out.push_back('}');
      break;
    }
    case json::value_t::array: {
      out.push_back('[');
      bool first = true;
      for (const auto& e : v) {
        if (!first) out.push_back(',');
        first = false;
        write_canonical(out, e);
      }
      out.push_back(']');
      break;
    }
    // Integers take the default branch, so 5 and 5.0 are written differently and give different
    // fingerprints.
    case json::value_t::number_float:
      write_double(out, v.get<double>());
      break;
    default:
      out += v.dump(-1, ' ', false, json::error_handler_t::replace);
      break;
  }
}

}  // namespace

// Turns a database error into the reply a page receives. The uncertain flag is true only when the
// outcome of the commit is unknown, since the write may then have taken effect; the other kinds
// report a plain failure.
json app_error_text(const DbError& e) {
  std::string message;
  bool uncertain = false;
  switch (e.kind) {
    case DbError::Kind::Fb:
      // Validation errors are tested first because their message was written for the user; it is
      // passed on once its prefix, even a repeated one, is removed.
      if (is_sale_validation(e.client)) {
        std::string_view m = e.client.message;
        while (m.starts_with(kSaleValidationPrefix)) m.remove_prefix(kSaleValidationPrefix.size());
        message = m;
      } else if (is_outage(e.client) || is_conflict(e.client)) {
        message = db_error_message(e);
      } else {
        message = engine_refusal_text(e.client);
      }
      break;
    case DbError::Kind::CommitUnknown:
      message = std::string(kConnectionInterrupted);
      uncertain = true;
      break;
    default:
      message = db_error_message(e);
      break;
  }
  return json{{"message", std::move(message)}, {"success", false}, {"uncertain", uncertain}};
}

std::string compact_json(const json& v) {
  // Texts from the parser are valid UTF-8; the replacement only keeps a
  // stray byte from a column from throwing at the very end of a write.
  return v.dump(-1, ' ', false, json::error_handler_t::replace);
}

// SHA-256 of the canonical text, as 64 lower-case hex digits. Action and actor are hashed with the
// input, so the same data sent by another user or for another action gives a different
// fingerprint. The order of members in the input makes no difference.
std::string operation_fingerprint(std::string_view action, int32_t actor, const json& input) {
  const json doc{{"action", std::string(action)}, {"actor", actor}, {"input", input}};
  std::string text;
  write_canonical(text, doc);
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int len = 0;
  EVP_Digest(text.data(), text.size(), digest.data(), &len, EVP_sha256(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(len * 2);
  for (unsigned int i = 0; i < len; ++i) {
    // High half of the byte first: 0xAF is written as af.
    out.push_back(kHex[digest[i] >> 4]);
    out.push_back(kHex[digest[i] & 0x0f]);
  }
  return out;
}

// Never refuses: a missing user or id counts as 0 and large numbers are clamped.
// begin_business_operation reads the same id through parse_id, which can fail.
int32_t fingerprint_actor(const json& user) {
  if (!user.is_object()) return 0;
  const auto it = user.find("id");
  if (it == user.end()) return 0;
  return saturate_i32(common::json_value_as_f64(*it));
}

namespace {

// Digits with an optional sign, fraction and exponent; "." is the only
// decimal separator (no decimal comma, no hexadecimal, no "inf").
std::optional<double> read_strict_decimal(std::string_view s) {
  if (s.empty()) return std::nullopt;
  // from_chars does not take a leading plus, so one is removed here. The next test then refuses a
  // second sign, as in +-5, and any negative amount.
  if (s.front() == '+') s.remove_prefix(1);
  if (s.empty() || s.front() == '+' || s.front() == '-') return std::nullopt;
  // from_chars would also read words such as inf and nan; limiting the characters keeps them out.
  for (char c : s)
    if (!((c >= '0' && c <= '9') || c == '.' || c == 'e' || c == 'E' || c == '+' || c == '-')) return std::nullopt;
  double v = 0.0;
  const auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // from_chars stops at the first character it cannot use: 1.2.3 reads as 1.2 with .3 left over,
  // so leftovers mean the text is refused.
  if (ptr != s.data() + s.size()) return std::nullopt;
  // Infinity stands for a number outside the range of a double; the caller's isfinite test turns
  // it into the ordinary refusal.
  if (ec == std::errc::result_out_of_range) return std::numeric_limits<double>::infinity();
  if (ec != std::errc()) return std::nullopt;
  return v;
}

}  // namespace

// Takes a JSON number, or a string with surrounding white space removed, and returns whole cents.
// Other JSON types leave the value empty and are refused with the same message as a bad amount.
ClientResult<int64_t> parse_positive_money_cents(const json& v) {
  std::optional<double> value;
  if (v.is_number()) {
    value = v.get<double>();
  } else if (v.is_string()) {
    value = read_strict_decimal(common::trim_unicode_ws(v.get_ref<const std::string&>()));
  }
  // The upper limit keeps the product below at 10^12 cents or less, well inside what a double
  // holds exactly and int64_t can store.
  if (!value || !std::isfinite(*value) || *value <= 0.0 || *value > 10'000'000'000.0)
    return std::unexpected(sale_validation_error("Valor monetário inválido."));
  // Rounding is needed because 19.99 * 100 comes out just under 1999 in binary floating point, and
  // a bare cast would lose a cent.
  return static_cast<int64_t>(std::round(*value * 100.0));
}

// A hyphenated UUID, 36 characters long, passes. An empty id fails on length, so a request without
// one is refused before any statement runs.
bool valid_request_id(std::string_view id) {
  if (id.size() < 16 || id.size() > 64) return false;
  for (unsigned char c : id) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
    if (!ok) return false;
  }
  return true;
}

namespace {

// The server's codes: a wait longer than the transaction's lock time-out (a
// read that waited so long reports a read conflict); a key another committed
// row holds.
constexpr int64_t kLockTimeout = 335544510;
constexpr int64_t kReadConflict = 335545096;
constexpr int64_t kUniqueKeyViolation = 335544665;
constexpr int64_t kNoDuplicates = 335544349;

bool waited_out(const ClientError& e) { return e.has_gds(kLockTimeout) || e.has_gds(kReadConflict); }
bool key_taken(const ClientError& e) { return e.has_gds(kUniqueKeyViolation) || e.has_gds(kNoDuplicates); }

// This is a successful result holding a reply, not an error, and its record stays empty. It is
// marked uncertain because the other attempt may yet commit.
BusinessOperationStart still_running() {
  return BusinessOperationStart{
      json{{"message", std::string(kOperationStillRunning)}, {"success", false}, {"uncertain", true}}, {}};
}

constexpr std::string_view kLookup =
    "SELECT ACTION,FINGERPRINT,ACTOR_ID,RESULT_JSON FROM BUSINESS_OPERATIONS WHERE REQUEST_ID=?";

// The answer of a row another attempt committed under the id.
ClientResult<BusinessOperationStart> answer_stored(const ResultRow& r, std::string_view action,
                                                   std::string_view fingerprint, int32_t actor) {
  // Action, fingerprint and actor must all match before the stored reply is handed out; otherwise
  // the id was reused for something else.
  const std::string stored_action = column_text(r[0].value).value_or(std::string());
  const std::string stored_print = column_text(r[1].value).value_or(std::string());
  // FINGERPRINT is a CHAR column: the server pads it.
  if (common::trim_unicode_ws(stored_action) != action || common::trim_unicode_ws(stored_print) != fingerprint ||
      column_actor(r[2].value) != actor)
    return std::unexpected(sale_validation_error(kReused));
  // The row is committed but carries no reply, so the caller is sent to the history instead of
  // repeating the work.
  const auto stored = column_text(r[3].value);
  if (!stored || stored->empty()) return std::unexpected(sale_validation_error(kNotFinished));
  json reply = json::parse(*stored, nullptr, false);
  if (reply.is_discarded()) return std::unexpected(sale_validation_error(kBadStoredResult));
  // The empty record tells complete_business_operation that there is nothing to write.
  return BusinessOperationStart{std::move(reply), {}};
}

}  // namespace

// Ends in one of three ways: a start with a record, meaning the caller must do the work in this
// same transaction; a start with a reply, meaning the work must not be done again; or an error.
ClientResult<BusinessOperationStart> claim_business_operation(Tx& tx, std::string_view request_id,
                                                              std::string_view action, std::string_view fingerprint,
                                                              int32_t actor) {
  if (!valid_request_id(request_id)) return std::unexpected(sale_validation_error(kInvalidRequestId));
  const std::string id(request_id);
  const Param key[] = {id};
  // The claim goes first: a new id, the common case, costs one statement. A
  // row already under the id makes the insert fail at once when it is
  // committed, and wait for its outcome (no record versions), up to the lock
  // time-out, while its transaction runs.
  const Param ins[] = {id, std::string(action), std::string(fingerprint), int64_t{actor}};
  auto claimed = tx.query_one(
      "INSERT INTO BUSINESS_OPERATIONS (REQUEST_ID,ACTION,FINGERPRINT,ACTOR_ID) VALUES (?,?,?,?) RETURNING RDB$DB_KEY",
      ins);
  // Two layers are tested: the statement succeeded, and it returned a row.
  if (claimed && *claimed) {
    const Value& v = (**claimed)[0].value;
    // The record is the new row's RDB$DB_KEY, which may arrive as bytes or as text. It lets the
    // later update address the row directly.
    BusinessOperationStart start;
    if (const auto* b = std::get_if<Bytes>(&v)) start.record = b->data;
    else if (const auto* t = std::get_if<std::string>(&v)) start.record = *t;
    return start;
  }
  // Only a key violation goes on to the lookup. A wait that ran out without one means another
  // transaction still holds the row; other errors go back unchanged.
  if (!claimed && !key_taken(claimed.error())) {
    if (waited_out(claimed.error())) return still_running();
    return std::unexpected(std::move(claimed.error()));
  }
  // The id is taken. The server answers a key violation both for a row
  // committed before and when a running twin committed meanwhile or the wait
  // for it ran out, so what is committed now tells: read it from a snapshot
  // of the same attachment, which never waits.
  auto side = tx.connection().begin(
      TxOptions{.isolation = TxOptions::Isolation::Concurrency, .read_only = true, .wait = false});
  if (!side) return std::unexpected(std::move(side.error()));
  auto again = side->query_one(kLookup, key);
  // The side transaction is ended before the lookup result is examined, so a failed query does not
  // leave it open.
  if (auto rb = side->rollback(); !rb) return std::unexpected(std::move(rb.error()));
  if (!again) return std::unexpected(std::move(again.error()));
  if (*again) return answer_stored(**again, action, fingerprint, actor);
  // The key was taken, yet the snapshot shows no committed row, so the other attempt has no known
  // outcome to report.
  return still_running();
}

ClientResult<BusinessOperationStart> begin_business_operation(Tx& tx, std::string_view action, const json& input,
                                                              const json& user, std::string_view fingerprint) {
  const std::string request_id = request_id_as_text(input);
  // Without a user id parse_id receives a JSON null. Its error is returned before the claim, so no
  // row is inserted for an actor that could not be read.
  auto actor = db::parse_id(user.is_object() && user.contains("id") ? user["id"] : json());
  if (!actor) return std::unexpected(std::move(actor.error()));
  return claim_business_operation(tx, request_id, action, fingerprint, *actor);
}

// For callers that already hold a numeric actor. The request id must be a JSON string here, unlike
// in begin_business_operation.
ClientResult<BusinessOperationStart> begin_sale_operation(Tx& tx, std::string_view action, const json& input,
                                                          int32_t actor, std::string_view fingerprint) {
  return claim_business_operation(tx, request_id_string_only(input), action, fingerprint, actor);
}

// Overwrites the reply of an operation found by request id and action, for callers that no longer
// have the claim. It runs in the caller's transaction and is committed or undone with it. Without
// a request id it does nothing and succeeds.
ClientResult<void> replace_business_operation_result(Tx& tx, std::string_view action, const json& input,
                                                     const json& result) {
  const std::string request_id = request_id_as_text(input);
  if (request_id.empty()) return {};
  const Param p[] = {compact_json(result), request_id, std::string(action)};
  return tx.exec("UPDATE BUSINESS_OPERATIONS SET RESULT_JSON=? WHERE REQUEST_ID=? AND ACTION=?", p);
}

ClientResult<void> complete_business_operation(Tx& tx, const BusinessOperationStart& claim, const json& result) {
  // A claim answered from a stored reply has no record, so that reply is left as it is.
  if (claim.record.empty()) return {};
  const Param p[] = {compact_json(result), claim.record};
  // By default Firebird guarantees a DB_KEY only within the transaction that obtained it, so tx
  // must be the one that made the claim.
  return tx.exec("UPDATE BUSINESS_OPERATIONS SET RESULT_JSON=? WHERE RDB$DB_KEY=?", p);
}

DbResult<json> sale_operation_status(const DbPool& pool, std::string_view request_id, int32_t actor) {
  auto c = get_connection(pool);
  if (!c) return std::unexpected(std::move(c.error()));
  // Every failure after the connection is obtained passes through here, so a lost connection is
  // marked broken before the error is returned.
  const auto fail = [&](ClientError e) {
    if (is_connection_error(e)) c->mark_broken();
    return std::unexpected(DbError::fb(std::move(e)));
  };
  auto tx = c->conn().begin(TxOptions{.isolation = TxOptions::Isolation::Concurrency, .read_only = true});
  if (!tx) return fail(std::move(tx.error()));
  const Param p[] = {std::string(request_id), int64_t{actor}};
  // The actor is part of the condition, so an id claimed by someone else looks the same as an
  // unknown one.
  auto row = tx->query_one("SELECT RESULT_JSON FROM BUSINESS_OPERATIONS WHERE REQUEST_ID=? AND ACTOR_ID=?", p);
  if (!row) return fail(std::move(row.error()));
  // It only read: nothing to keep.
  if (auto rb = tx->rollback(); !rb) return fail(std::move(rb.error()));
  c->touch();
  if (*row) {
    // A null or unparsable result falls through to the answer below, which also covers a missing
    // row.
    if (const auto text = column_text((**row)[0].value)) {
      json stored = json::parse(*text, nullptr, false);
      if (!stored.is_discarded()) return json{{"completed", true}, {"result", std::move(stored)}};
    }
  }
  return json{{"completed", false}};
}

std::expected<json, std::string> business_operation_status(const DbPool& pool, const json& payload) {
  // A non-null id inside user takes precedence over actorId. With neither, the value stays null
  // and parse_id decides.
  json actor_value;
  if (payload.is_object()) {
    const auto user = payload.find("user");
    if (user != payload.end() && user->is_object() && user->contains("id") && !(*user)["id"].is_null())
      actor_value = (*user)["id"];
    else if (const auto a = payload.find("actorId"); a != payload.end())
      actor_value = *a;
  }
  auto actor = db::parse_id(actor_value);
  if (!actor) return std::unexpected(actor.error().text());
  std::string request_id;
  if (payload.is_object() && payload.contains("requestId") && payload["requestId"].is_string())
    request_id = payload["requestId"].get<std::string>();
  else if (payload.is_string())
    request_id = payload.get<std::string>();
  auto r = sale_operation_status(pool, request_id, *actor);
  if (!r) return std::unexpected(db_error_message(r.error()));
  return std::move(*r);
}

DispatchOutcome business_operation_status_dispatch(const DbPool& pool, std::string_view operation,
                                                   const json& payload) {
  // Any other operation name is declined without touching the database, so the dispatcher can tell
  // it apart from a failure.
  if (operation != "sales.operationStatus") return DispatchOutcome::not_mine();
  auto r = business_operation_status(pool, payload);
  return r ? DispatchOutcome::of(std::move(*r)) : DispatchOutcome::fail(std::move(r.error()));
}

}  // namespace qv::db
