/*
 * Serves HTTP requests from the local network that need the server's A3 certificate.
 * start_fiscal_lan_proxy launches a detached thread that binds the port and runs the event loop
 * together with a second thread, and accept_connections spawns one serve_connection coroutine per
 * peer. That coroutine reads a request, picks the route and parses the body; the route then checks
 * the token and the certificate configuration before it sends the certificate or upstream work to
 * a separate thread pool. Failures travel as std::expected values holding an error text or a
 * finished Reply, and write_reply sends whatever results. ProxyShared carries the database pool
 * and the worker threads between connections, while LanProxyState holds the start guard and the
 * listening status.
 */
#include "fiscal/proxy/fiscal_lan_proxy_server.hpp"

#include <arpa/inet.h>
#include <openssl/crypto.h>
#include <pthread.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <limits>
#include <memory>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>

#include "common/base64.hpp"
#include "common/text.hpp"
#include "db/credentials.hpp"
#include "db/install_config.hpp"
#include "db/transaction.hpp"
#include "fiscal/certificates/a3_pin_store.hpp"
#include "fiscal/signing/a3_signing.hpp"
#include "fiscal/sefaz/a3_transport.hpp"
#include "fiscal/certificates/fiscal_cert_a3.hpp"
#include "fiscal/certificates/fiscal_certificate.hpp"
#include "fiscal/sefaz/fiscal_http.hpp"
#include "fiscal/sefaz/fiscal_sefaz.hpp"
#include "platform/http_drain.hpp"

namespace qv::fiscal {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;
using json = nlohmann::json;
using ordered_json = nlohmann::ordered_json;

namespace {

constexpr std::string_view kTokenKey = "FISCAL_LAN_PROXY_TOKEN";
constexpr std::string_view kSelectToken = "SELECT VALOR FROM CONFIGURACOES WHERE CHAVE = ?";
constexpr std::string_view kProvisionFailed = "Falha ao provisionar token do Proxy Fiscal LAN: ";
constexpr std::string_view kConfigFailed = "Falha ao consultar configuração fiscal A3 no servidor: ";
constexpr std::string_view kBadToken = "Token de autenticação do Proxy Fiscal LAN inválido.";
constexpr std::string_view kNoActiveA3 = "O Servidor não está configurado com um Certificado Digital A3 ativo.";
constexpr std::string_view kOtherThumbprint =
    "Thumbprint solicitado não corresponde ao Certificado A3 ativo no Servidor.";

// Counts the encoded JSON, not the decoded payload. Base64 spends 4 characters on 3 bytes, so
// 2,097,152 characters can carry fewer than 1,572,864 payload bytes.
constexpr std::size_t kBodyLimit = 2'097'152;
constexpr std::size_t kHeaderLimit = 16 * 1024;
// One such period covers the head and the body of a request together; writing the reply gets a
// fresh one.
constexpr auto kRequestTime = std::chrono::seconds(30);
// Applies only while no byte of the next request has arrived.
constexpr auto kIdleTime = std::chrono::seconds(60);
// Store look-ups, signatures and upstream calls wait here; the card lock
// makes them take turns, so a few threads are plenty.
constexpr std::size_t kBlockingThreads = 8;


// Strips spaces and tabs only. The result is a view into the caller's characters, so it must not
// outlive them.
std::string_view trim_blanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool iequals(std::string_view a, std::string_view b) { return common::ascii_lower(a) == common::ascii_lower(b); }

bool is_ip_literal(const std::string& host) {
  // Sized for the larger IPv6 form, so the same buffer serves both attempts. Its content is never
  // read; only the return value counts, and 1 means the text was a valid address.
  unsigned char buf[sizeof(in6_addr)];
  return inet_pton(AF_INET, host.c_str(), buf) == 1 || inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

// The host of an https service URL configured for the company; none for an
// empty, unreadable or plain-http one.
std::optional<std::string> https_host(const std::string& url) {
  if (url.empty()) return std::nullopt;
  auto parts = split_https_url(url);
  if (!parts || !parts->https) return std::nullopt;
  return common::ascii_lower(parts->host);
}

// ---------------------------------------------------------------- replies

struct Reply {
  // serve_connection relies on this default: an early reply whose status is still ok means that
  // nothing has refused the request yet.
  http::status status = http::status::ok;
  std::string content_type;  // empty: no body
  std::string body;
};

// Bytes that are not valid UTF-8 become U+FFFD. With the library's default handler dump would
// throw instead, and an upstream answer or error text in another encoding would then lose the
// whole reply.
std::string dump(const auto& j) { return j.dump(-1, ' ', false, json::error_handler_t::replace); }

Reply json_reply(http::status status, std::string body) { return {status, "application/json", std::move(body)}; }

// Refusals made by the routes have this JSON form, while failures to read or parse the body go out
// as plain text through plain_reply.
Reply proxy_error_reply(http::status status, std::string_view message) {
  return json_reply(status, dump(json{{"error", std::string(message)}}));
}

Reply plain_reply(http::status status, std::string text) {
  return {status, "text/plain; charset=utf-8", std::move(text)};
}

// ---------------------------------------------------------------- body extraction

constexpr std::string_view kParseFailed = "Failed to parse the request body as JSON: ";
constexpr std::string_view kShapeFailed = "Failed to deserialize the JSON body into the target type: ";

// Status 422 marks valid JSON of the wrong shape; text that is not JSON at all gets 400 in
// parse_record.
Reply shape_failure(const std::string& detail) {
  return plain_reply(http::status::unprocessable_entity, std::string(kShapeFailed) + detail);
}

// "application/json" or "application/<anything>+json", parameters allowed.
bool is_json_content_type(std::string_view value) {
  // Cuts the parameters before comparing: "Application/JSON; charset=utf-8" becomes
  // "application/json". Without a semicolon find gives npos and the whole value is kept.
  std::string type = common::ascii_lower(trim_blanks(value.substr(0, value.find(';'))));
  if (!type.starts_with("application/")) return false;
  // 12 is the length of "application/", which the line above has just confirmed.
  std::string_view sub = std::string_view(type).substr(12);
  // The size test demands something before the suffix: "problem+json" passes, a bare "+json" does
  // not.
  return sub == "json" || (sub.size() > 5 && sub.ends_with("+json"));
}

// The body as a JSON object whose known members are each given once.
std::expected<json, Reply> parse_record(std::string_view body, std::initializer_list<std::string_view> members) {
  std::set<std::string> seen;
  std::string repeated;
  int depth = 0;
  // The parser keeps a single value for a repeated key, so repeats can only be noticed while it
  // runs. Depth is 1 inside the outermost object, which means that a "url" key in a nested object
  // is at depth 2 and is not counted. Unknown members may repeat, and the first repeated known one
  // is remembered.
  auto cb = [&](int, json::parse_event_t event, json& parsed) {
    if (event == json::parse_event_t::object_start || event == json::parse_event_t::array_start) ++depth;
    else if (event == json::parse_event_t::object_end || event == json::parse_event_t::array_end) --depth;
    else if (event == json::parse_event_t::key && depth == 1 && repeated.empty()) {
      const auto& key = parsed.get_ref<const std::string&>();
      if (std::find(members.begin(), members.end(), key) != members.end() && !seen.insert(key).second)
        repeated = key;
    }
    // Returning true keeps the value; false would drop it from the result.
    return true;
  };
  json j;
  try {
    j = json::parse(body.begin(), body.end(), cb);
  } catch (const json::exception& e) {
    std::string detail = e.what();
    if (auto end = detail.find("] "); detail.starts_with("[json.exception") && end != std::string::npos)
      detail.erase(0, end + 2);
    return std::unexpected(plain_reply(http::status::bad_request, std::string(kParseFailed) + detail));
  }
  // Reached only when the whole text parsed, so a syntax error takes precedence over a repeated
  // field.
  if (!repeated.empty()) return std::unexpected(shape_failure("duplicate field `" + repeated + "`"));
  if (!j.is_object()) return std::unexpected(shape_failure("invalid type: expected a JSON object"));
  return j;
}

// An empty string counts as present here; whether it makes sense is left to the route.
std::expected<std::string, Reply> string_member(const json& j, const char* name) {
  auto it = j.find(name);
  if (it == j.end()) return std::unexpected(shape_failure(std::string("missing field `") + name + "`"));
  if (!it->is_string())
    return std::unexpected(shape_failure(std::string("invalid type for `") + name + "`: expected a string"));
  return it->get<std::string>();
}

struct SignRequest {
  std::string thumbprint, algorithm, data_b64;
};

std::expected<SignRequest, Reply> sign_request(std::string_view body) {
  auto j = parse_record(body, {"thumbprint", "algorithm", "dataB64"});
  if (!j) return std::unexpected(j.error());
  SignRequest r;
  // The order decides which field is named when several are missing: an empty object is answered
  // with a complaint about `thumbprint`.
  const std::pair<const char*, std::string*> fields[] = {
      {"thumbprint", &r.thumbprint}, {"algorithm", &r.algorithm}, {"dataB64", &r.data_b64}};
  for (auto [name, out] : fields) {
    auto v = string_member(*j, name);
    if (!v) return std::unexpected(v.error());
    *out = std::move(*v);
  }
  return r;
}

struct MtlsRequest {
  std::string thumbprint, url, body_b64;
  HttpHeaders headers;
  std::optional<std::uint64_t> timeout_secs;
};

std::expected<MtlsRequest, Reply> mtls_request(std::string_view body) {
  auto j = parse_record(body, {"thumbprint", "url", "headers", "bodyB64", "timeoutSecs"});
  if (!j) return std::unexpected(j.error());
  MtlsRequest r;
  const std::pair<const char*, std::string*> fields[] = {
      {"thumbprint", &r.thumbprint}, {"url", &r.url}, {"bodyB64", &r.body_b64}};
  for (auto [name, out] : fields) {
    auto v = string_member(*j, name);
    if (!v) return std::unexpected(v.error());
    *out = std::move(*v);
  }
  // A missing list means no extra headers, but an explicit null is not an array and is refused,
  // unlike `timeoutSecs`, where null is the same as leaving it out.
  if (auto it = j->find("headers"); it != j->end()) {
    const auto bad = shape_failure("invalid type for `headers`: expected a list of [name, value] string pairs");
    if (!it->is_array()) return std::unexpected(bad);
    for (const auto& pair : *it) {
      if (!pair.is_array() || pair.size() != 2 || !pair[0].is_string() || !pair[1].is_string())
        return std::unexpected(bad);
      // Order and repeated names are kept as sent; the content of the pairs is checked later, in
      // proxy_mtls_post.
      r.headers.emplace_back(pair[0].get<std::string>(), pair[1].get<std::string>());
    }
  }
  if (auto it = j->find("timeoutSecs"); it != j->end() && !it->is_null()) {
    // The parser stores 30 as unsigned, -1 as signed and 30.0 as floating point, so only the first
    // of these is accepted.
    if (!it->is_number_unsigned())
      return std::unexpected(
          shape_failure("invalid value for `timeoutSecs`: expected a non-negative integer or null"));
    r.timeout_secs = it->get<std::uint64_t>();
  }
  return r;
}

// ---------------------------------------------------------------- the shared steps

struct ProxyShared {
  // The struct is held through a shared_ptr by the accept loop and by each connection, so the pool
  // and the worker threads remain for as long as a request may use them.
  db::DbPool pool;
  asio::thread_pool blocking{kBlockingThreads};
};

using Request = http::request<http::string_body>;

// Token, then bearer: a failure reply, or none when the caller is authorised.
std::optional<Reply> authorize(const ProxyShared& s, const Request& req) {
  // A token that can be neither read nor stored is the server's problem and gives 500, so the
  // terminal can tell it from a wrong token, which gives 401.
  auto token = provision_lan_proxy_token(s.pool);
  if (!token) return proxy_error_reply(http::status::internal_server_error, token.error());
  std::optional<std::string_view> auth;
  if (auto it = req.find(http::field::authorization); it != req.end())
    auth = std::string_view(it->value().data(), it->value().size());
  if (!check_proxy_bearer(auth, *token)) return proxy_error_reply(http::status::unauthorized, kBadToken);
  return std::nullopt;
}

// The normalised requested thumbprint, when it is the active A3's.
std::expected<std::string, Reply> require_active_a3_thumbprint(const ProxyFiscalConfig& config,
                                                               std::string_view requested) {
  // The empty test matters: without it, a request whose thumbprint normalises to nothing would
  // equal an unset one in the configuration and pass.
  if (config.cert_tipo != "A3" || config.thumbprint.empty())
    return std::unexpected(proxy_error_reply(http::status::bad_request, kNoActiveA3));
  // load_proxy_fiscal_config normalises the stored value with the same function, so differences in
  // notation that it removes cannot cause a mismatch.
  std::string tp = normalize_thumbprint(requested);
  if (tp != config.thumbprint) return std::unexpected(proxy_error_reply(http::status::forbidden, kOtherThumbprint));
  return tp;
}

// Runs `work` on the blocking pool; awaiting it resumes on the event loop
// with its result, and an exception of the work reaches the caller.
// (The coroutines here keep objects with destructors out of co_await
// expressions: g++ 12 destroys such temporaries twice.)
template <class F>
asio::awaitable<std::invoke_result_t<F&>> on_blocking(ProxyShared& s, F& work) {
  using R = std::invoke_result_t<F&>;
  // The work is moved out of the caller's variable, which must not be used again afterwards. The
  // lambda owns it for the whole run, and use_awaitable brings the result back to the awaiting
  // coroutine's executor.
  return asio::co_spawn(
      s.blocking, [work = std::move(work)]() mutable -> asio::awaitable<R> { co_return work(); },
      asio::use_awaitable);
}

// Rethrowing is how the message is recovered from an exception_ptr. Callers put their own prefix
// before the text, hence its lower-case start.
std::string task_failure(std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& x) {
    return std::string("a tarefa terminou com erro (") + x.what() + ").";
  } catch (...) {
    return "a tarefa terminou com erro desconhecido.";
  }
}

// ---------------------------------------------------------------- routes

asio::awaitable<Reply> proxy_health(ProxyShared& s, const Request& req) {
  // The token comes first here and in the other routes, so a caller without it gets no word about
  // the certificate.
  if (auto refused = authorize(s, req)) co_return *refused;
  auto config = load_proxy_fiscal_config(s.pool);
  if (!config) co_return proxy_error_reply(http::status::internal_server_error, config.error());
  bool present = false;
  if (config->cert_tipo == "A3") {
    // An empty thumbprint is answered without a search. The thumbprint is copied into the lambda
    // because the work runs on another thread.
    auto lookup = [tp = config->thumbprint] { return !tp.empty() && a3_certificate_by_thumbprint(tp).has_value(); };
    try {
      present = co_await on_blocking(s, lookup);
    } catch (...) {
      // A failed search is reported as an absent certificate, so the health reply still goes out
      // with status 200.
      present = false;
    }
  }
  const A3PinStatus pin = a3_pin_status();
  // ordered_json writes the members in the order they are added here; plain json would sort them
  // by name.
  ordered_json j;
  j["ok"] = true;
  j["mode"] = "server";
  j["certTipo"] = config->cert_tipo;
  j["activeThumbprint"] = config->thumbprint;
  j["certPresentInWindows"] = present;
  j["hasSessionPin"] = pin.session;
  j["hasDpapiPin"] = pin.file;
  co_return json_reply(http::status::ok, dump(j));
}

asio::awaitable<Reply> proxy_sign(ProxyShared& s, const Request& req, const SignRequest& body) {
  if (auto refused = authorize(s, req)) co_return *refused;
  auto config = load_proxy_fiscal_config(s.pool);
  if (!config) co_return proxy_error_reply(http::status::internal_server_error, config.error());
  auto tp = require_active_a3_thumbprint(*config, body.thumbprint);
  if (!tp) co_return tp.error();
  // The comparison ignores outer white space and ASCII case, so " RSA-SHA256 " is taken as
  // "rsa-sha256". The error text below quotes this normalised form.
  const std::string name = common::ascii_lower(common::trim_unicode_ws(body.algorithm));
  SignatureAlgorithm algorithm;
  if (name == "sha1" || name == "rsa-sha1") algorithm = SignatureAlgorithm::RsaSha1;
  else if (name == "sha256" || name == "rsa-sha256") algorithm = SignatureAlgorithm::RsaSha256;
  else co_return proxy_error_reply(http::status::bad_request, "Algoritmo de assinatura não suportado: " + name);
  // White space around the value, such as a final line break, is tolerated; what remains must
  // satisfy the strict decoder.
  auto data = decode_base64_strict(common::trim_unicode_ws(body.data_b64));
  if (!data) co_return proxy_error_reply(http::status::bad_request, "Payload dataB64 inválido.");
  std::expected<std::string, std::string> signature;
  std::exception_ptr failed;
  // The task owns copies of everything it needs, so nothing in it refers back to the request while
  // a worker thread runs it.
  auto task = [tp = *tp, algorithm, data = std::move(*data)] { return a3_sign(tp, algorithm, data); };
  try {
    signature = co_await on_blocking(s, task);
  } catch (...) {
    failed = std::current_exception();
  }
  // Two kinds of failure are kept apart: an exception out of the task gives 500, while an error
  // returned by a3_sign gives 502 with its own text.
  if (failed)
    co_return proxy_error_reply(http::status::internal_server_error,
                                "Falha interna na tarefa de assinatura A3: " + task_failure(failed));
  if (!signature) co_return proxy_error_reply(http::status::bad_gateway, signature.error());
  co_return json_reply(http::status::ok, dump(json{{"signatureB64", common::base64_encode(*signature)}}));
}

// The body is taken as non-const because its URL and headers are moved into the task; the caller
// must not read them afterwards.
asio::awaitable<Reply> proxy_mtls_post(ProxyShared& s, const Request& req, MtlsRequest& body) {
  if (auto refused = authorize(s, req)) co_return *refused;
  auto config = load_proxy_fiscal_config(s.pool);
  if (!config) co_return proxy_error_reply(http::status::internal_server_error, config.error());
  auto tp = require_active_a3_thumbprint(*config, body.thumbprint);
  if (!tp) co_return tp.error();
  // Judges the same string that is later moved into the task, so any rewriting of the URL would
  // have to happen before this check.
  if (auto d = check_proxy_destination(body.url, config->extra_hosts); !d)
    co_return proxy_error_reply(http::status::forbidden, d.error());
  // The pairs become lines of the upstream request: a CR or LF in one would
  // let a terminal write headers, or a second request, of its own.
  if (auto h = check_fiscal_headers(body.headers); !h)
    co_return proxy_error_reply(http::status::bad_request, h.error());
  auto payload = decode_base64_strict(common::trim_unicode_ws(body.body_b64));
  if (!payload) co_return proxy_error_reply(http::status::bad_request, "Payload bodyB64 inválido.");
  const std::uint64_t seconds = proxy_mtls_timeout_seconds(body.timeout_secs);
  std::expected<FiscalHttpResponse, std::string> answer;
  std::exception_ptr failed;
  auto task = [tp = *tp, url = std::move(body.url), headers = std::move(body.headers), payload = std::move(*payload),
               seconds] {
    // The seconds are already limited to 120, so the product is at most 120,000 and fits the
    // 32-bit parameter.
    return winhttp_mtls_post(tp, url, headers, payload, 15'000, static_cast<std::int32_t>(seconds * 1000));
  };
  try {
    answer = co_await on_blocking(s, task);
  } catch (...) {
    failed = std::current_exception();
  }
  if (failed)
    co_return proxy_error_reply(http::status::internal_server_error,
                                "Falha interna na tarefa mTLS do Proxy Fiscal LAN: " + task_failure(failed));
  if (!answer) co_return proxy_error_reply(http::status::bad_gateway, answer.error());
  ordered_json j;
  // The upstream status travels inside the JSON while the proxy's own reply stays 200: an upstream
  // 500 arrives as 200 with "status":500. A 502 from this route means that no upstream answer was
  // obtained.
  j["status"] = answer->status;
  j["body"] = std::move(answer->body);
  co_return json_reply(http::status::ok, dump(j));
}

// ---------------------------------------------------------------- HTTP serving

enum class Route { Health, Sign, MtlsPost };

// The result tells the caller whether it may read another request: true only when the write
// succeeded and keep_alive was asked for. The reply's body is moved out, so a Reply can be sent
// once.
asio::awaitable<bool> write_reply(beast::tcp_stream& stream, unsigned version, bool keep_alive, Reply& reply) {
  http::response<http::string_body> res{reply.status, version};
  if (!reply.content_type.empty()) res.set(http::field::content_type, reply.content_type);
  res.body() = std::move(reply.body);
  res.keep_alive(keep_alive);
  // Must come after the body is set, because it derives the Content-Length from it.
  res.prepare_payload();
  stream.expires_after(kRequestTime);  // a peer that stops reading does not hold the connection
  beast::error_code ec;
  co_await http::async_write(stream, res, asio::redirect_error(asio::use_awaitable, ec));
  co_return !ec && keep_alive;
}

// One connection: requests one after the other until the peer or a time
// limit ends it. A header block over its limit or a request that takes too
// long ends the connection without a reply.
asio::awaitable<void> serve_connection(tcp::socket socket, std::shared_ptr<ProxyShared> shared) {
  beast::tcp_stream stream(std::move(socket));
  beast::flat_buffer buffer;
  beast::error_code ec;
  for (;;) {
    // Bytes may be left from the previous read when a peer sends requests back to back. In that
    // case the next request has already begun, and waiting here for more input could stall it.
    if (buffer.size() == 0) {
      stream.expires_after(kIdleTime);
      auto n = co_await stream.async_read_some(buffer.prepare(16 * 1024), asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return;
      buffer.commit(n);
    }
    // This deadline is not renewed before the body is read, so a peer sending a few bytes at a
    // time cannot stretch a request beyond it.
    stream.expires_after(kRequestTime);
    // A parser handles a single message, so each round of the loop needs a new one; the buffer
    // stays and carries over the surplus bytes.
    http::request_parser<http::string_body> parser;
    parser.header_limit(kHeaderLimit);
    // Judged below, after the route and the content type (boost::none here
    // would refuse every body: this Beast compares the length with it as less).
    parser.body_limit(std::numeric_limits<std::uint64_t>::max());
    co_await http::async_read_header(stream, buffer, parser, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
      // A malformed request is told so; a cut, a slow or an oversized one is just closed.
      if (ec.category() == beast::error_code(http::error::header_limit).category() &&
          ec != http::error::header_limit && ec != http::error::end_of_stream && ec != http::error::partial_message) {
        // No request version is known at this point, so the reply is sent as HTTP/1.1 (11),
        // without a body, and the connection is not kept.
        Reply bad{http::status::bad_request};
        co_await write_reply(stream, 11, false, bad);
      }
      co_return;
    }
    const auto& head = parser.get();
    const unsigned version = head.version();
    // True when the head announced a body that has not been fully parsed yet. It decides below
    // whether the connection can be reused after an early reply.
    const bool body_pending = !parser.is_done();
    std::string_view target(head.target().data(), head.target().size());
    // The query plays no part in routing: "/v1/health?x=1" matches as "/v1/health". The rest must
    // match exactly, so "/v1/health/" is not found.
    target = target.substr(0, target.find('?'));
    std::optional<Route> route;
    http::verb wanted{};
    if (target == "/v1/health") route = Route::Health, wanted = http::verb::get;
    else if (target == "/v1/sign") route = Route::Sign, wanted = http::verb::post;
    else if (target == "/v1/mtls-post") route = Route::MtlsPost, wanted = http::verb::post;

    // A reply made before the body is read leaves that body unread, so the
    // connection ends with it when one was sent.
    Reply early;
    bool close_after = false;
    if (!route) {
      early.status = http::status::not_found;
    } else if (head.method() != wanted) {
      early.status = http::status::method_not_allowed;
    } else if (*route != Route::Health) {
      auto type = head.find(http::field::content_type);
      if (type == head.end() || !is_json_content_type(std::string_view(type->value().data(), type->value().size()))) {
        early = plain_reply(http::status::unsupported_media_type,
                            "Expected request with `Content-Type: application/json`");
        close_after = true;
      }
    }
    if (early.status == http::status::ok) {
      // Refuses a declared length at once: with Content-Length 3,000,000 none of the remaining
      // body is awaited. A chunked body declares no length and is judged while it is read.
      if (auto length = parser.content_length(); length && *length > kBodyLimit) {
        early = plain_reply(http::status::payload_too_large, "Failed to buffer the request body: length limit exceeded");
        close_after = true;
      }
    }
    if (early.status != http::status::ok) {
      // Reuse needs an empty line: unread body bytes would otherwise be taken for the start of the
      // next request. A 404 or 405 without a body can therefore keep the connection.
      const bool keep = !close_after && head.keep_alive() && !body_pending;
      const bool written = co_await write_reply(stream, version, keep, early);
      if (written) continue;
      // Closing a socket that still has unread input makes TCP send a reset, which can destroy the
      // reply before the peer has read it.
      if (body_pending) co_await platform::drain_then_close(stream);
      co_return;
    }
    // Replaces the unlimited setting from above before any further body bytes are read, which is
    // what stops an oversized chunked body.
    parser.body_limit(kBodyLimit);
    if (body_pending) {
      co_await http::async_read(stream, buffer, parser, asio::redirect_error(asio::use_awaitable, ec));
      Reply unread;
      if (ec == http::error::body_limit)
        unread = plain_reply(http::status::payload_too_large, "Failed to buffer the request body: length limit exceeded");
      else if (ec == http::error::bad_chunk || ec == http::error::bad_chunk_extension)
        unread = plain_reply(http::status::bad_request, "Failed to buffer the request body: " + ec.message());
      else if (ec)
        co_return;
      // Only the failures that have an answer get here; a timeout or a cut connection has already
      // returned.
      if (ec) {
        co_await write_reply(stream, version, false, unread);
        co_await platform::drain_then_close(stream);
        co_return;
      }
    }
    // The route may take longer than the reading deadline, as an upstream call can be allowed 120
    // seconds. write_reply sets a new deadline for the answer.
    stream.expires_never();
    // Refers into the parser, which therefore has to stay alive until the route has finished.
    const Request& req = parser.get();
    const bool keep_alive = req.keep_alive();
    Reply reply;
    if (*route == Route::Health) {
      reply = co_await proxy_health(*shared, req);
    } else if (*route == Route::Sign) {
      // Parsing comes before the route's token check, so a malformed body is answered with 400 or
      // 422 whatever token came with it.
      auto body = sign_request(req.body());
      if (body) reply = co_await proxy_sign(*shared, req, *body);
      else reply = std::move(body.error());
    } else {
      auto body = mtls_request(req.body());
      if (body) reply = co_await proxy_mtls_post(*shared, req, *body);
      else reply = std::move(body.error());
    }
    if (!co_await write_reply(stream, version, keep_alive, reply)) co_return;
  }
}

// The acceptor is borrowed from the stack of serve_fiscal_lan_proxy, which does not return before
// both event threads have ended.
asio::awaitable<void> accept_connections(tcp::acceptor& acceptor, std::shared_ptr<ProxyShared> shared) {
  for (;;) {
    beast::error_code ec;
    tcp::socket socket = co_await acceptor.async_accept(asio::redirect_error(asio::use_awaitable, ec));
    if (ec == asio::error::operation_aborted) co_return;
    if (ec) {
      // A connection the peer gave up on, or no descriptor free for a moment.
      asio::steady_timer pause(acceptor.get_executor(), std::chrono::milliseconds(50));
      // Without the pause a lasting error, such as running out of descriptors, would make this
      // loop spin. The result of the wait is ignored, and the loop simply tries again.
      co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      continue;
    }
    // Nobody waits for the connection. The detached token discards an exception that escapes it,
    // so such a failure ends that connection and not the listener.
    asio::co_spawn(acceptor.get_executor(), serve_connection(std::move(socket), shared), asio::detached);
  }
}

void serve_fiscal_lan_proxy(db::DbPool pool, LanProxyStartDeps deps) {
  LanProxyState& state = *deps.state;
  try {
    asio::io_context io(2);
    // Each step below runs only if the earlier ones left this clear, so one test at the end covers
    // the address, open, bind and listen.
    beast::error_code ec;
    const auto address = asio::ip::make_address(deps.bind_address, ec);
    tcp::acceptor acceptor(io);
    if (!ec) acceptor.open(address.is_v6() ? tcp::v6() : tcp::v4(), ec);
    // Has to be set before bind to have effect; it lets a restarted server take the port again
    // while old connections are still in TIME_WAIT.
    if (!ec) acceptor.set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec) acceptor.bind(tcp::endpoint(address, deps.port), ec);
    if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) {
      state.bind_tried = true;
      return;
    }
    // The order of the three stores matters: bind_tried is last, so whoever waits for it then sees
    // the final port and running values.
    state.port = acceptor.local_endpoint().port();
    state.running = true;
    state.bind_tried = true;
    auto shared = std::make_shared<ProxyShared>();
    shared->pool = std::move(pool);
    asio::co_spawn(io, accept_connections(acceptor, shared), asio::detached);
    // An exception leaving a thread's function would terminate the process, so it ends here and
    // the first thread carries on alone.
    std::thread second([&io] {
      try {
        io.run();
      } catch (...) {
      }
    });
    try {
      io.run();
    } catch (...) {
      // Makes the second thread's run return. Otherwise the join below would wait for as long as
      // the accept loop has work.
      io.stop();
    }
    // Needed before the locals go: destroying a joinable std::thread terminates the process, and
    // the lambda uses io by reference.
    second.join();
  } catch (...) {
    // Setup can also throw, for instance when no second thread can be created. The flag is set
    // here too, so a waiting caller is released.
    state.bind_tried = true;
  }
  state.running = false;
}

}  // namespace

// ---------------------------------------------------------------- token, destinations, configuration

std::expected<std::string, std::string> provision_lan_proxy_token(const db::DbPool& pool) {
  auto found = read_lan_proxy_token(pool);
  if (!found) return std::unexpected(found.error());
  // The usual path: a stored token is returned without taking the lock or writing anything.
  if (*found) return std::move(**found);
  auto fresh = db::random_hex(32);
  if (!fresh)
    return std::unexpected(std::string(kProvisionFailed) + "fonte aleatória do sistema indisponível (" +
                           fresh.error() + ").");
  // Callers of this process (the start, the requests, the certificate
  // activation) take turns here, so the second one finds the first's token.
  static std::mutex writing;
  // The random value is drawn before this wait, so it is simply dropped if another caller turns
  // out to have stored a token.
  std::lock_guard turn(writing);
  auto stored = db::with_connection(pool, [&](db::Connection& c) -> db::ClientResult<std::string> {
    const db::Param key[] = {std::string(kTokenKey)};
    auto stored_now = [&]() -> db::ClientResult<std::string> {
      auto rows = c.query(kSelectToken, key);
      if (!rows) return std::unexpected(std::move(rows.error()));
      // A missing row reads as an empty text, which fails the length test below in the same way as
      // a value that is too short.
      return rows->empty() ? std::string() : row_col_text(rows->front(), 0, true);
    };
    auto before = stored_now();
    if (!before) return before;
    if (before->size() >= 32) return before;  // another caller has just stored one
    const db::Param row[] = {std::string(kTokenKey), *fresh};
    // Updates the row with this CHAVE or inserts it if there is none, so a stored value that is
    // too short is replaced rather than duplicated.
    if (auto w = c.exec("UPDATE OR INSERT INTO CONFIGURACOES (CHAVE, VALOR) VALUES (?, ?) MATCHING (CHAVE)", row); !w)
      return std::unexpected(std::move(w.error()));
    // Another process may have written at the same moment: answer what stayed.
    auto after = stored_now();
    if (!after) return after;
    // Falls back to the value just written when the one read back is missing or shorter than 32
    // characters, so a success always carries a token.
    return after->size() >= 32 ? std::move(*after) : *fresh;
  });
  if (!stored) return std::unexpected(std::string(kProvisionFailed) + db::db_error_message(stored.error()));
  return std::move(*stored);
}

std::expected<void, std::string> check_proxy_destination(std::string_view url,
                                                         const std::vector<std::string>& allowed_hosts) {
  for (std::size_t i = 0; i < url.size(); ++i) {
    const auto c = static_cast<unsigned char>(url[i]);
    // Detects the control characters U+0080 to U+009F, which UTF-8 writes as C2 followed by 80 to
    // 9F. The pair C2 85 is refused here, while C2 A0, a no-break space, passes and is left to the
    // host rules.
    const bool c1 = c == 0xC2 && i + 1 < url.size() && static_cast<unsigned char>(url[i + 1]) >= 0x80 &&
                    static_cast<unsigned char>(url[i + 1]) <= 0x9F;
    if (c < 0x20 || c == 0x7F || c1) return std::unexpected("URL fiscal contém caracteres inválidos.");
  }
  auto parts = split_https_url(url);
  if (!parts) return std::unexpected(parts.error());
  if (!parts->https) return std::unexpected("O Proxy Fiscal LAN permite somente conexões HTTPS.");
  const std::string refused = "Host não permitido pelo Proxy Fiscal LAN: ";
  if (common::trim_unicode_ws(parts->host).empty()) return std::unexpected(refused);
  // The host goes upstream as it stands, so the lists judge it untrimmed:
  // "nfe.gov.br" with a no-break space after it is no fiscal host.
  const std::string host = common::ascii_lower(parts->host);
  // Local names and IP literals are refused before the lists are consulted, so a company URL
  // pointing at a ".local" host does not open it.
  if (host == "localhost" || host.ends_with(".local") || host.ends_with(".internal"))
    return std::unexpected(refused + host);
  if (is_ip_literal(host)) return std::unexpected("O Proxy Fiscal LAN não permite endereços IP diretos por segurança.");
  // ".gov.br" has 7 characters, so something must precede it. The leading dot also matters:
  // "nfe.gov.br" passes, "xgov.br" does not.
  bool listed = host.size() > 7 && host.ends_with(".gov.br");
  // Configured hosts must match in full: listing "api.example.com" does not admit
  // "a.api.example.com".
  for (const auto& allowed : allowed_hosts) listed = listed || (!allowed.empty() && iequals(allowed, host));
  if (!listed)
    return std::unexpected("Destino '" + host +
                           "' não está na lista de domínios fiscais autorizados (*.gov.br ou URL configurada na "
                           "empresa).");
  // "x?.gov.br" ends in ".gov.br" here but is "x" to libcurl.
  return check_fiscal_url(*parts);
}

std::expected<ProxyFiscalConfig, std::string> load_proxy_fiscal_config(const db::DbPool& pool) {
  auto rows = db::with_connection(pool, [](db::Connection& c) {
    return c.query(
        "SELECT CERTIFICADO_TIPO, CERTIFICADO_THUMBPRINT, RFB_API_REGULAR_URL, RFB_API_SIMPLES_URL, "
        "RFB_API_DANFSE_URL FROM EMPRESA_FISCAL WHERE ID = 1");
  });
  if (!rows) return std::unexpected(std::string(kConfigFailed) + db::db_error_message(rows.error()));
  ProxyFiscalConfig config;
  // No company row is a success with empty fields. The health route then still answers, while
  // signing and upstream calls are refused for want of an active A3.
  if (rows->empty()) return config;
  const db::ResultRow& row = rows->front();
  // The routes compare with "A3" exactly, so a stored "a3" works only because of this conversion.
  config.cert_tipo = common::ascii_upper(row_col_text(row, 0, true));
  config.thumbprint = normalize_thumbprint(row_col_text(row, 1, true));
  // Columns 2 to 4 are the three service URLs. Those without a usable https host are skipped, so a
  // position in extra_hosts does not tell which column it came from.
  for (std::size_t i = 2; i <= 4; ++i)
    if (auto host = https_host(row_col_text(row, i, true))) config.extra_hosts.push_back(std::move(*host));
  return config;
}

std::uint64_t proxy_mtls_timeout_seconds(std::optional<std::uint64_t> requested) {
  // An explicit 0 is a value and not an absence: it gives 5, as 3 does, while 600 gives 120.
  return requested ? std::clamp<std::uint64_t>(*requested, 5, 120) : 30;
}

bool check_proxy_bearer(std::optional<std::string_view> authorization, std::string_view token) {
  if (!authorization) return false;
  for (unsigned char c : *authorization)
    if (c != '\t' && (c < 32 || c > 126)) return false;
  // The scheme is matched with its exact case and one space, so "bearer ..." is refused.
  if (!authorization->starts_with("Bearer ")) return false;
  const std::string_view presented = trim_blanks(authorization->substr(7));
  // The sizes must be equal before the comparison, which reads token.size() bytes from both sides.
  // An empty token is refused explicitly, since an empty value would otherwise match it.
  if (token.empty() || presented.size() != token.size()) return false;
  // Over the whole length, so the time taken tells nothing about where a guess went wrong.
  return CRYPTO_memcmp(presented.data(), token.data(), token.size()) == 0;
}

// ---------------------------------------------------------------- start

LanProxyState& process_lan_proxy_state() {
  // Built on first use and kept until the process ends, so the detached proxy thread can hold a
  // plain pointer to it.
  static LanProxyState state;
  return state;
}

LanProxyStartDeps system_lan_proxy_deps() {
  return LanProxyStartDeps{
      .state = &process_lan_proxy_state(),
      .bind_address = "0.0.0.0",
      .port = lan_proxy_port(),
      .firewall = &platform::system_firewall(),
      .firewall_once = &db::process_firewall_once(),
  };
}

void start_fiscal_lan_proxy(const db::DbPool& pool) { start_fiscal_lan_proxy(pool, system_lan_proxy_deps()); }

void start_fiscal_lan_proxy(const db::DbPool& pool, const LanProxyStartDeps& deps) {
  if (db::get_install_config().install_role == "terminal") return;
  // Callers arriving during the first start wait until it is done. That covers the token, the
  // firewall rules and the launch of the thread, but not the binding of the port, which bind_tried
  // reports.
  std::call_once(deps.state->guard, [&] {
    (void)provision_lan_proxy_token(pool);  // every request provisions again
    db::ensure_firewall_rules_once(*deps.firewall, *deps.firewall_once);
    try {
      // The detached thread outlives this call, so it takes copies of the pool and the deps. The
      // pointers inside deps are copied as they are, and the state they lead to must remain valid
      // while the proxy serves.
      std::thread([pool, deps] {
        // Linux keeps 15 characters of a thread's name.
        pthread_setname_np(pthread_self(), "fiscal-lan-prox");
        serve_fiscal_lan_proxy(pool, deps);
      }).detach();
    } catch (...) {
      // No thread: the proxy stays down for this process.
    }
  });
}

// Looks at the process-wide state only; a proxy started with another LanProxyState in its deps
// does not show here.
bool fiscal_lan_proxy_running() { return process_lan_proxy_state().running.load(); }

}  // namespace qv::fiscal
