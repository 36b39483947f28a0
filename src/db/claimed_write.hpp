#pragma once
// The frame of the writes that move money: the statements of one
// operation in one transaction, and, when the screen sends a "requestId",
// the claim of that id in the business operation record, so that a resend
// after a lost reply answers the stored reply and writes nothing twice.
// Replies and failure texts stay those of the operation: a failure is the
// text alone, never a {"success": false} reply.

#include <nlohmann/json.hpp>

#include <expected>
#include <string>
#include <string_view>

#include "db/business_operations.hpp"
#include "db/transaction.hpp"

namespace qv::db {

// The screen's object without the session user the router adds: what the
// fingerprint of a claimed write covers.
inline nlohmann::json write_input(const nlohmann::json& payload) {
  if (!payload.is_object()) return payload;
  nlohmann::json input = payload;
  input.erase("user");
  return input;
}

inline bool has_request_id(const nlohmann::json& input) {
  if (!input.is_object()) return false;
  auto it = input.find("requestId");
  if (it == input.end() || it->is_null()) return false;
  return !(it->is_string() && it->get_ref<const std::string&>().empty());
}

// The claimed transaction itself: `body(Tx&) -> db::ClientResult<json>` runs
// once the request id is claimed, and its reply is stored with the claim. A
// repeat answers the stored reply (or the still-running reply of a twin) and
// runs nothing; a lock conflict runs the whole transaction again, since the
// claim rolled back with it.
template <class Body>
db::DbResult<nlohmann::json> run_claimed_transaction(const db::DbPool& pool, std::string_view action,
                                                     const nlohmann::json& input, const nlohmann::json& user,
                                                     std::string_view fingerprint, Body&& body) {
  return db::with_transaction_retrying(
      pool, db::CLAIMING_TX_OPTIONS, 2, [&](db::Tx& tx) -> db::ClientResult<nlohmann::json> {
        auto start = db::begin_business_operation(tx, action, input, user, fingerprint);
        if (!start) return std::unexpected(std::move(start.error()));
        if (!start->proceed()) return std::move(*start->replay);
        auto reply = body(tx);
        if (!reply) return reply;
        if (auto done = db::complete_business_operation(tx, *start, *reply); !done)
          return std::unexpected(std::move(done.error()));
        return reply;
      });
}

// `body(Tx&) -> db::ClientResult<json>` once; a claimed write runs again
// after a lock conflict, since its claim rolled back with it.
template <class Body>
std::expected<nlohmann::json, std::string> run_claimed_write(const db::DbPool& pool, std::string_view action,
                                                             const nlohmann::json& payload, Body&& body) {
  const nlohmann::json input = write_input(payload);
  if (!has_request_id(input)) {
    auto r = db::with_transaction(pool, db::READ_COMMITTED_TX_OPTIONS, body);
    if (!r) return std::unexpected(db::db_error_message(r.error()));
    return std::move(*r);
  }
  const nlohmann::json user = payload.is_object() && payload.contains("user") ? payload["user"] : nlohmann::json();
  const std::string fingerprint = db::operation_fingerprint(action, db::fingerprint_actor(user), input);
  auto r = run_claimed_transaction(pool, action, input, user, fingerprint, body);
  if (!r) return std::unexpected(db::db_error_message(r.error()));
  // Only the still-running answer of a twin comes back as a failure reply.
  if (r->is_object() && r->value("success", true) == false)
    return std::unexpected(r->value("message", std::string(db::kOperationStillRunning)));
  return std::move(*r);
}

}  // namespace qv::db
