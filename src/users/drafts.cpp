/*
 * Keeps one JSON draft per user and screen kind on disk, reached through drafts_dispatch, which
 * takes the user from the payload and picks the folder. Save, load and delete build the file name
 * through draft_path, so a bad user or kind is refused before the disk is touched. A save writes a
 * temporary file and renames it over the old draft. A load checks that the document names the same
 * user, version and kind, then asks the database whether the draft's pending operation has
 * completed; if so, it deletes the draft and returns the stored result.
 */
#include "users/drafts.hpp"

#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "db/row_json.hpp"
#include "common/text.hpp"
#include "db/transaction.hpp"
#include "platform/data_dirs.hpp"
#include "platform/errno_text.hpp"
#include "platform/machine_protect.hpp"

namespace qv::users {

namespace {

namespace fs = std::filesystem;

// An operation settles a draft only when its ACTION is in the list for the draft's kind: a "pdv"
// draft whose request id belongs to an OS_EDIT is still loaded as a draft.
constexpr std::string_view kPdvActions[] = {"SALE_FINALIZE", "ACCOUNT_RECEIVE"};
constexpr std::string_view kOsActions[] = {"OS_CREATE", "OS_EDIT", "OS_FINALIZE", "OS_DEPOSIT"};

// Any kind but "pdv" gets the service-order list, so the kind must have passed draft_path first,
// as it has in load_draft. The span points at static arrays and stays valid.
std::span<const std::string_view> actions_of(std::string_view kind) {
  if (kind == "pdv") return kPdvActions;
  return kOsActions;
}

std::string saved_at_now() {
  using namespace std::chrono;
  auto now = system_clock::now();
  // Rounding down keeps the remainder between 0 and one second, so the fraction is never negative.
  auto secs = floor<seconds>(now);
  auto ns = duration_cast<nanoseconds>(now - secs).count();
  std::time_t t = system_clock::to_time_t(secs);
  std::tm tm{};
  gmtime_r(&t, &tm);
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                                tm.tm_hour, tm.tm_min, tm.tm_sec);
  // The fraction takes the shortest of 3, 6 or 9 digits that loses nothing, and none on a whole
  // second: 120'000'000 ns gives ".120", 5'000 ns gives ".000005" and 1'500 ns gives ".000001500".
  if (ns != 0) {
    if (ns % 1'000'000 == 0)
      out += fmt::format(".{:03}", ns / 1'000'000);
    else if (ns % 1'000 == 0)
      out += fmt::format(".{:06}", ns / 1'000);
    else
      out += fmt::format(".{:09}", ns);
  }
  return out + "+00:00";
}

std::string temp_suffix() {
  unsigned char b[16];
  if (getrandom(b, sizeof b, 0) != static_cast<ssize_t>(sizeof b)) {
    // No random source: the time and the process id still keep two savers apart.
    std::memset(b, 0, sizeof b);
    auto ns = static_cast<uint64_t>(std::chrono::system_clock::now().time_since_epoch().count());
    for (int i = 0; i < 8; ++i) b[i] = static_cast<unsigned char>(ns >> (8 * i));
    auto pid = static_cast<uint32_t>(getpid());
    // The low byte goes first: process id 0x1234 fills b[8] with 34 and b[9] with 12. The last
    // four bytes stay zero.
    for (int i = 0; i < 4; ++i) b[8 + i] = static_cast<unsigned char>(pid >> (8 * i));
  }
  std::string hex;
  for (auto c : b) hex += fmt::format("{:02x}", c);
  return hex;
}

}  // namespace

fs::path drafts_dir() {
  if (auto env = platform::env_text("QUINTAVELOR_DRAFTS_DIR")) {
    fs::path p(*env);
    // A relative path, or one that sanitizing would change, is ignored without an error and the
    // default folder is used.
    if (p.is_absolute() && common::sanitize_utf8(*env) == *env) return p;
  }
  return platform::local_app_data_dir() / "drafts";
}

// The kind becomes part of a file name, so only the two exact words pass and no separator can get
// in. User 7 with "pdv" gives "7-pdv.json".
std::expected<fs::path, std::string> draft_path(const fs::path& folder, int64_t user_id, std::string_view kind) {
  if (user_id < 1) return std::unexpected(std::string("Rascunho não autorizado: usuário inválido."));
  if (kind != "os" && kind != "pdv") return std::unexpected(std::string("Rascunho não autorizado: tipo de tela inválido."));
  return folder / fmt::format("{}-{}.json", user_id, kind);
}

std::expected<json, std::string> save_draft(const fs::path& folder, int64_t user_id, std::string_view kind,
                                            const json& data) {
  if (!data.is_object()) return std::unexpected(std::string("Rascunho inválido: os dados devem ser um objeto."));
  auto path = draft_path(folder, user_id, kind);
  if (!path) return std::unexpected(path.error());
  json doc = {{"version", 1}, {"userId", user_id}, {"savedAt", saved_at_now()}, {"kind", kind}, {"data", data}};
  // The replace handler swaps invalid UTF-8 in strings for a substitute character; the default
  // handler would throw here, and load_draft refuses a file that is not valid UTF-8.
  const std::string text = doc.dump(-1, ' ', false, json::error_handler_t::replace);
  // The limit covers the whole document with its envelope, not just the data: 524'288 bytes pass,
  // 524'289 do not.
  if (text.size() > kMaxDraftBytes) return std::unexpected(std::string("Rascunho grande demais (limite 512KB)."));
  std::error_code ec;
  fs::create_directories(path->parent_path(), ec);
  if (ec) return std::unexpected(platform::error_code_text(ec));
  // The temporary file sits in the draft's own folder because rename cannot cross file systems.
  // Its suffix keeps two saves of the same draft from writing into one file.
  const fs::path tmp = path->parent_path() / fmt::format("{}-{}.{}.tmp", user_id, kind, temp_suffix());
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(platform::errno_text(errno));
  size_t off = 0;
  // A write may take only part of the text, so the loop goes on from the offset reached; a call
  // interrupted by a signal is repeated.
  while (off < text.size()) {
    ssize_t n = ::write(fd, text.data() + off, text.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Kept before close, which may overwrite errno.
      int e = errno;
      ::close(fd);
      return std::unexpected(platform::errno_text(e));
    }
    off += static_cast<size_t>(n);
  }
  // The content must reach the disk before the rename; otherwise a crash could leave the final
  // name on an empty or partial file in place of the old draft.
  if (::fsync(fd) != 0) {
    int e = errno;
    ::close(fd);
    return std::unexpected(platform::errno_text(e));
  }
  ::close(fd);
  // The rename replaces the old draft in one step, so a reader finds either the old document or
  // the new one.
  if (::rename(tmp.c_str(), path->c_str()) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    return std::unexpected(platform::errno_text(e));
  }
  return json{{"success", true}};
}

std::expected<std::optional<json>, std::string> find_completed_operation(const db::DbPool& pool,
                                                                         const std::string& request_id,
                                                                         int64_t user_id,
                                                                         std::span<const std::string_view> actions) {
  db::Param p[] = {request_id};
  auto rows = db::with_connection(pool, [&](db::Connection& c) {
    return c.query("SELECT ACTOR_ID, ACTION, RESULT_JSON FROM BUSINESS_OPERATIONS WHERE REQUEST_ID = ?", p);
  });
  if (!rows) return std::unexpected(db::db_error_message(rows.error()));
  if (rows->empty()) return std::nullopt;
  auto row = db::row_to_json_ms(std::move((*rows)[0]));
  const json actor = row.value("ACTOR_ID", json());
  // An actor that is not an integer becomes 0, which matches no valid user.
  const int64_t actor_id = actor.is_number_integer() ? actor.get<int64_t>() : 0;
  const json action_v = row.value("ACTION", json());
  const std::string action(common::trim_unicode_ws(action_v.is_string() ? action_v.get<std::string>() : ""));
  const json result_v = row.value("RESULT_JSON", json());
  const std::string result_text = result_v.is_string() ? result_v.get<std::string>() : "";
  // Another user's operation is reported as not found, not as an error.
  if (actor_id != user_id || result_text.empty()) return std::nullopt;
  // With exceptions off, bad JSON comes back as a discarded value. Only an object whose "success"
  // is exactly true counts as completed.
  auto result = json::parse(result_text, nullptr, false);
  if (result.is_discarded() || !result.is_object() || !result.contains("success") || result["success"] != true)
    return std::nullopt;
  bool known = false;
  for (auto a : actions) known = known || a == action;
  if (!known) return std::nullopt;
  return result;
}

std::expected<json, std::string> delete_draft(const fs::path& folder, int64_t user_id, std::string_view kind) {
  auto path = draft_path(folder, user_id, kind);
  if (!path) return std::unexpected(path.error());
  std::error_code ec;
  (void)fs::symlink_status(*path, ec);
  // A failed lookup, a missing file included, counts as already deleted, so deleting twice
  // succeeds.
  if (ec) return json{{"success", true}};
  // remove returns false without an error when the file vanished after the lookup; that is success
  // too.
  if (!fs::remove(*path, ec) && ec)
    return std::unexpected("Não foi possível remover o rascunho: " + platform::error_code_text(ec));
  return json{{"success", true}};
}

std::expected<json, std::string> load_draft(const db::DbPool& pool, const fs::path& folder, int64_t user_id,
                                            std::string_view kind) {
  auto path = draft_path(folder, user_id, kind);
  if (!path) return std::unexpected(path.error());
  std::error_code ec;
  (void)fs::status(*path, ec);
  // A null result tells the caller that there is no draft, as opposed to one that cannot be read.
  if (ec) return json(nullptr);
  auto read = platform::read_whole_file(*path);
  if (!read) return std::unexpected("Não foi possível ler o rascunho: " + read.error());
  std::string text = std::move(*read);
  if (common::sanitize_utf8(text) != text)
    return std::unexpected(std::string("Não foi possível ler o rascunho: stream did not contain valid UTF-8"));
  auto doc = json::parse(text, nullptr, false);
  if (doc.is_discarded()) return std::unexpected(std::string("Formato de rascunho inválido."));
  // The type is tested before the value is read, so a "userId" of "7" as a string is a mismatch
  // and not an exception.
  auto int_is = [&](const char* k, int64_t v) {
    return doc.is_object() && doc.contains(k) && doc[k].is_number_integer() && doc[k].get<int64_t>() == v;
  };
  if (!int_is("userId", user_id) || !int_is("version", 1) || !doc.contains("kind") || !doc["kind"].is_string() ||
      doc["kind"].get<std::string>() != kind)
    return std::unexpected(std::string("Rascunho pertence a outro contexto."));
  const json data = doc.value("data", json());
  if (data.is_object() && data.contains("pendingRequestId") && data["pendingRequestId"].is_string() &&
      !data["pendingRequestId"].get<std::string>().empty()) {
    const std::string rid = data["pendingRequestId"].get<std::string>();
    // A database error here is not passed on: the draft is then returned as if the operation were
    // still open.
    auto done = find_completed_operation(pool, rid, user_id, actions_of(kind));
    if (done && *done) {
      (void)delete_draft(folder, user_id, kind);
      return json{{"completed", true}, {"result", **done}, {"requestId", rid}};
    }
  }
  // The whole envelope is returned, with savedAt and kind, not just the data.
  return doc;
}

DispatchOutcome drafts_dispatch(const db::DbPool& pool, std::string_view op, const json& payload) {
  if (op != "drafts.save" && op != "drafts.load" && op != "drafts.delete" && op != "drafts.remove")
    return DispatchOutcome::not_mine();
  std::optional<int64_t> uid;
  if (payload.is_object() && payload.contains("user") && payload["user"].is_object() &&
      payload["user"].contains("id")) {
    const json& id = payload["user"]["id"];
    // An unsigned value above INT64_MAX would turn negative when read as signed, so it is left out
    // here.
    if (id.is_number_integer() && !(id.is_number_unsigned() && id.get<uint64_t>() > INT64_MAX)) {
      uid = id.get<int64_t>();
    } else if (id.is_string()) {
      // Any length that fits 64 bits ("0000000000000000007" is user 7); a
      // value past them is no user.
      std::string_view s = id.get_ref<const std::string&>();
      const bool neg = !s.empty() && s.front() == '-';
      // Only one sign is removed; "+-7" still holds a "-" and fails the digit test.
      if (!s.empty() && (s.front() == '+' || s.front() == '-')) s.remove_prefix(1);
      uint64_t n = 0;
      if (!s.empty() && s.find_first_not_of("0123456789") == std::string_view::npos &&
          std::from_chars(s.data(), s.data() + s.size(), n).ec == std::errc() && n <= INT64_MAX)
        uid = neg ? -static_cast<int64_t>(n) : static_cast<int64_t>(n);
    }
  }
  // Negative ids are parsed above but stop here together with zero and missing ones. Past this
  // line the payload is known to be an object.
  if (!uid || *uid < 1) return DispatchOutcome::fail("Sessão não autenticada para acessar rascunhos.");
  // A missing kind becomes an empty string, which draft_path refuses.
  const std::string kind = payload.contains("kind") && payload["kind"].is_string() ? payload["kind"].get<std::string>() : "";
  const auto folder = drafts_dir();
  std::expected<json, std::string> r;
  if (op == "drafts.save")
    r = save_draft(folder, *uid, kind, payload.value("data", json()));
  else if (op == "drafts.load")
    r = load_draft(pool, folder, *uid, kind);
  else
    r = delete_draft(folder, *uid, kind);
  return r ? DispatchOutcome::of(std::move(*r)) : DispatchOutcome::fail(std::move(r.error()));
}

}  // namespace qv::users
