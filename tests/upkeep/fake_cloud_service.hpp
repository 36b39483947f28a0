/*
 * Answers backup requests from an in-memory list of copies guarded by one mutex. The HTTP server's
 * thread passes each fully received request to answer(), which asks the test's script first and
 * otherwise routes by method and path. Accepted uploads go to the front of the list, and listings
 * and downloads read from it. The test's thread reads or seeds the same list through copies() and
 * add_copy().
 */
#pragma once
// The vendor's cloud service as the backups see it, on a loopback port: a
// session hands out a token, uploads are checked against their declared
// hash and size and kept (the newest `keep` per database), the list and the
// downloads serve what was kept. A test scripts a failure for any exchange
// by answering it first in `script`; every request is kept in `seen()`.

#include <nlohmann/json.hpp>

#include <ctime>
#include <deque>
#include <optional>

#include "upkeep/fake_cloud_http.hpp"

namespace qv::upkeep::test {

struct CloudCopy {
  std::string id;
  std::string database_id;
  std::string sha256;
  std::string created_at;
  uint64_t bytes = 0;
  std::string content;  // empty when the upload was larger than the fake keeps
};

class FakeCloudService {
 public:
  using Script = std::function<std::optional<HttpReply>(const HttpSeen&)>;

  explicit FakeCloudService(size_t kept_body = FakeCloudHttp::kKeptBody)
      : kept_body_(kept_body), http_([this](const HttpSeen& s) { return answer(s); }, kept_body) {}

  std::string base() const { return http_.base(); }
  std::vector<HttpSeen> seen() { return http_.seen(); }
  // The prefix is matched against the path as received, query included, so the listing path also
  // selects session and download requests.
  std::vector<HttpSeen> seen(std::string_view method, std::string_view path_prefix) {
    std::vector<HttpSeen> out;
    for (auto& s : http_.seen())
      if (s.method == method && s.path.starts_with(path_prefix)) out.push_back(std::move(s));
    return out;
  }
  std::vector<CloudCopy> copies() {
    std::lock_guard l(m_);
    return {copies_.begin(), copies_.end()};
  }
  // Stored as given, with no hash check and no trimming to `keep`; the next accepted upload trims.
  void add_copy(CloudCopy c) {
    std::lock_guard l(m_);
    copies_.push_front(std::move(c));
  }
  void set_script(Script s) {
    std::lock_guard l(m_);
    script_ = std::move(s);
  }

  // Read on the server's thread, so set it before sending requests.
  std::string token = "tok-sessao-7f3a";
  unsigned keep = 2;

 private:
  static HttpReply json_reply(int status, const nlohmann::json& v) { return HttpReply{.status = status, .body = v.dump()}; }
  static std::string now_text() {
    const time_t t = std::time(nullptr);
    std::tm u{};
    gmtime_r(&t, &u);
    char b[32];
    std::strftime(b, sizeof b, "%Y-%m-%dT%H:%M:%SZ", &u);
    return b;
  }
  static nlohmann::json entry(const CloudCopy& c) {
    return {{"id", c.id}, {"sha256", c.sha256}, {"createdAt", c.created_at}, {"bytes", c.bytes}};
  }

  HttpReply answer(const HttpSeen& s) {
    Script script;
    {
      // The script is copied and run after the lock is released, so it may itself call copies(),
      // add_copy() or set_script() without deadlock.
      std::lock_guard l(m_);
      script = script_;
    }
    if (script)
      if (auto r = script(s)) return *r;
    const std::string path = s.path.substr(0, s.path.find('?'));
    const bool authorised = s.header("authorization") == "Bearer " + token;
    if (s.method == "POST" && path == "/api/v1/desktop/backups/session") {
      // With exceptions off, malformed JSON yields a discarded value, which is not an object and
      // gets the 400.
      const auto body = nlohmann::json::parse(s.body, nullptr, false);
      if (!body.is_object() || !body.contains("databaseId")) return json_reply(400, {{"error", "databaseId ausente."}});
      // The spaces make the client trim: sent back untrimmed, the one after "Bearer " would be
      // doubled and the comparison above would fail with 401.
      return json_reply(200, {{"token", " " + token + " "}});
    }
    if (!path.starts_with("/api/v1/desktop/backups")) return json_reply(404, {{"error", "Não encontrado."}});
    if (!authorised) return json_reply(401, {{"error", "Sessão de backup inválida."}});
    if (s.method == "POST" && path == "/api/v1/desktop/backups") {
      // A missing header reads as empty and is refused; the hash must be in lower-case hex.
      if (s.header("x-backup-sha256") != s.body_sha256 || s.header("x-backup-bytes") != std::to_string(s.body_bytes))
        return json_reply(400, {{"error", "Backup corrompido no envio."}});
      CloudCopy c{s.header("x-backup-id"), s.header("x-database-id"), s.body_sha256, now_text(), s.body_bytes,
                  s.body_bytes <= kept_body_ ? s.body : std::string()};
      std::lock_guard l(m_);
      // Newest first, so the back is the oldest: with `keep` at 2, a third upload drops the first.
      copies_.push_front(c);
      while (copies_.size() > keep) copies_.pop_back();
      return json_reply(200, {{"backup", entry(c)}, {"keep", keep}});
    }
    if (s.method == "GET" && path == "/api/v1/desktop/backups") {
      nlohmann::json list = nlohmann::json::array();
      std::lock_guard l(m_);
      for (const auto& c : copies_) list.push_back(entry(c));
      return json_reply(200, {{"backups", list}, {"keep", keep}, {"maxBytes", 268435456}});
    }
    if (s.method == "GET") {
      // The listing path was answered above, so what remains is at least as long as this prefix
      // and substr cannot throw.
      const std::string id = path.substr(std::string_view("/api/v1/desktop/backups/").size());
      std::lock_guard l(m_);
      for (const auto& c : copies_)
        if (c.id == id)
          return HttpReply{.status = 200,
                           .body = c.content,
                           .content_type = "application/zip",
                           .headers = {{"X-Backup-SHA256", c.sha256}}};
      return json_reply(404, {{"error", "Backup não encontrado."}});
    }
    return json_reply(405, {{"error", "Método não permitido."}});
  }

  // The limit as asked for, while the HTTP server raises its own to at least 64 KiB: with 1000
  // here, a 5000-byte upload is whole in seen() but has empty content.
  size_t kept_body_;
  std::mutex m_;
  Script script_;
  std::deque<CloudCopy> copies_;
  FakeCloudHttp http_;  // last: stopped before the members it reads go
};

}  // namespace qv::upkeep::test
