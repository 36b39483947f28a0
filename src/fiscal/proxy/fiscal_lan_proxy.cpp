#include "fiscal/proxy/fiscal_lan_proxy.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <limits>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <vector>

#include "common/base64.hpp"
#include "common/text.hpp"
#include "db/transaction.hpp"
#include "fiscal/certificates/fiscal_cert_a3.hpp"
#include "fiscal/certificates/fiscal_certificate.hpp"
#include "fiscal/sefaz/fiscal_sefaz.hpp"
#include "platform/data_dirs.hpp"

namespace qv::fiscal {

namespace {

using json = nlohmann::json;

// A reply holds at most a JSON-escaped 16 MiB upstream body.
constexpr std::size_t kReplyLimit = std::size_t{97} << 20;

std::string trimmed(std::string_view s) { return std::string(common::trim_unicode_ws(s)); }

// A JSON text whose objects never repeat a key; nlohmann would keep the last.
std::expected<json, std::string> parse_strict(std::string_view text) {
  std::vector<std::set<std::string>> keys;
  std::string repeated;
  auto cb = [&](int, json::parse_event_t event, json& parsed) {
    if (event == json::parse_event_t::object_start) keys.emplace_back();
    else if (event == json::parse_event_t::object_end && !keys.empty()) keys.pop_back();
    else if (event == json::parse_event_t::key && !keys.empty() && !keys.back().insert(parsed.get<std::string>()).second &&
             repeated.empty())
      repeated = parsed.get<std::string>();
    return true;
  };
  try {
    json j = json::parse(text.begin(), text.end(), cb);
    if (!repeated.empty()) return std::unexpected("chave repetida \"" + repeated + "\"");
    return j;
  } catch (const json::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
}

// A host name or IP literal and nothing else: the host is pasted into the
// address, where "/", "@", "?", "#" or a blank would move the token elsewhere.
bool bare_host(std::string_view h) {
  if (h.empty()) return true;
  if (h.front() == '[') {
    if (h.size() < 3 || h.back() != ']') return false;
    h = h.substr(1, h.size() - 2);
    return std::all_of(h.begin(), h.end(), [](unsigned char c) { return std::isxdigit(c) || c == ':' || c == '.'; });
  }
  if (h.find(':') != std::string_view::npos)
    return std::all_of(h.begin(), h.end(), [](unsigned char c) { return std::isxdigit(c) || c == ':' || c == '.'; });
  return std::all_of(h.begin(), h.end(), [](unsigned char c) { return std::isalnum(c) || c == '-' || c == '.' || c == '_'; });
}

struct Reply {
  long status = 0;
  std::string body;
};

size_t write_reply(char* p, size_t size, size_t n, void* userdata) {
  auto* b = static_cast<std::string*>(userdata);
  if (b->size() + size * n > kReplyLimit) return 0;
  b->append(p, size * n);
  return size * n;
}

std::expected<Reply, std::string> exchange(std::string_view host, std::string_view token, std::string_view route,
                                           const std::optional<std::string>& body, long timeout_seconds) {
  const std::string shown_host = trimmed(host);
  if (!bare_host(shown_host))
    return std::unexpected("Endereço do Servidor inválido na configuração de instalação: '" + shown_host + "'.");
  const std::string url = lan_proxy_base_url(host) + std::string(route);
  static std::once_flag init;
  std::call_once(init, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  CURL* curl = curl_easy_init();
  if (!curl) return std::unexpected("Falha ao inicializar cliente do Proxy Fiscal LAN: curl_easy_init falhou.");
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> guard(curl, curl_easy_cleanup);
  const std::string auth = "Authorization: Bearer " + trimmed(token);
  curl_slist* list = curl_slist_append(nullptr, auth.c_str());
  if (body) list = curl_slist_append(list, "Content-Type: application/json");
  list = curl_slist_append(list, "Expect:");
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> list_guard(list, curl_slist_free_all);
  std::string received;
  char errbuf[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http");
  curl_easy_setopt(curl, CURLOPT_PROXY, "");  // the shop's own network: never through a proxy of the environment
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, list);
  if (body) {
    curl_easy_setopt(curl, CURLOPT_POST, 1L);
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body->c_str());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body->size()));
  }
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, timeout_seconds);
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, write_reply);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &received);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errbuf);
  CURLcode rc = curl_easy_perform(curl);
  if (rc != CURLE_OK && rc != CURLE_WRITE_ERROR) {
    const std::string port = std::to_string(lan_proxy_port());
    return std::unexpected("Não foi possível conectar ao Proxy Fiscal do Servidor (" + shown_host + ":" + port +
                           ") para usar o Certificado A3. Verifique se o Quintavelor Servidor está aberto e com a porta "
                           "TCP " + port + " liberada na rede local. Detalhe: " +
                           (errbuf[0] ? errbuf : curl_easy_strerror(rc)));
  }
  Reply r;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &r.status);
  // A body cut at the limit counts as unreadable, so as empty.
  r.body = rc == CURLE_WRITE_ERROR ? std::string() : common::sanitize_utf8(received);
  return r;
}

template <class T>
std::expected<T, std::string> invalid(std::string_view route, const std::string& detail) {
  return std::unexpected("Resposta inválida do Proxy Fiscal LAN (" + std::string(route) + "): " + detail);
}

std::expected<json, std::string> reply_object(std::string_view route, const Reply& r) {
  if (r.status < 200 || r.status > 299)
    return std::unexpected(lan_proxy_error_text(static_cast<std::uint16_t>(r.status & 0xFFFF), r.body));
  auto j = parse_strict(r.body);
  if (!j) return invalid<json>(route, j.error());
  if (!j->is_object()) return invalid<json>(route, "o corpo não é um objeto JSON");
  return j;
}

template <class T>
std::expected<T, std::string> member(const json& j, std::string_view route, const char* key) {
  auto it = j.find(key);
  if (it == j.end()) return invalid<T>(route, std::string("campo \"") + key + "\" ausente");
  try {
    return it->get<T>();
  } catch (const json::exception& e) {
    return invalid<T>(route, std::string("campo \"") + key + "\": " + e.what());
  }
}

long saturating_plus_15(std::uint64_t seconds) {
  constexpr auto top = static_cast<std::uint64_t>(std::numeric_limits<long>::max());
  return seconds >= top - 15 ? std::numeric_limits<long>::max() : static_cast<long>(seconds + 15);
}

}  // namespace

std::uint16_t lan_proxy_port() {
  if (auto v = platform::env_text("QUINTAVELOR_FISCAL_PROXY_PORT")) {
    std::string t = trimmed(*v);
    if (!t.empty() && t.size() <= 5 && std::all_of(t.begin(), t.end(), [](unsigned char c) { return std::isdigit(c); })) {
      long p = std::stol(t);
      if (p > 0 && p < 65536) return static_cast<std::uint16_t>(p);
    }
  }
  return FISCAL_LAN_PROXY_PORT;
}

std::expected<std::optional<std::string>, std::string> read_lan_proxy_token(const db::DbPool& pool) {
  auto rows = db::with_connection(pool, [](db::Connection& c) {
    const db::Param p[] = {std::string("FISCAL_LAN_PROXY_TOKEN")};
    return c.query("SELECT VALOR FROM CONFIGURACOES WHERE CHAVE = ?", p);
  });
  if (!rows) return std::unexpected("Falha ao ler token do Proxy Fiscal LAN: " + db::db_error_message(rows.error()));
  if (rows->empty()) return std::optional<std::string>{};
  std::string token = row_col_text(rows->front(), 0, true);
  if (token.size() < 32) return std::optional<std::string>{};
  return std::optional<std::string>(std::move(token));
}

std::string lan_proxy_base_url(std::string_view host) {
  std::string h = trimmed(host);
  if (h.empty()) h = "127.0.0.1";
  const std::string port = std::to_string(lan_proxy_port());
  if (h.find(':') != std::string::npos && h.front() != '[') return "http://[" + h + "]:" + port;
  return "http://" + h + ":" + port;
}

std::string lan_proxy_error_text(std::uint16_t status, std::string_view body) {
  try {
    json j = json::parse(body.begin(), body.end());
    if (j.is_object()) {
      auto it = j.find("error");
      if (it != j.end() && it->is_string()) {
        std::string e = trimmed(it->get<std::string>());
        if (!e.empty()) return e;
      }
    }
  } catch (const json::exception&) {
  }
  return "O Proxy Fiscal LAN do Servidor retornou erro HTTP " + std::to_string(status) + " (" +
         common::first_chars(body, 240) + ").";
}

std::expected<RemoteProxyHealth, std::string> lan_proxy_health(std::string_view host, std::string_view token) {
  constexpr std::string_view route = "/v1/health";
  auto r = exchange(host, token, route, std::nullopt, 4);
  if (!r) return std::unexpected(r.error());
  auto j = reply_object(route, *r);
  if (!j) return std::unexpected(j.error());
  RemoteProxyHealth h;
  auto ok = member<bool>(*j, route, "ok");
  auto mode = member<std::string>(*j, route, "mode");
  auto tipo = member<std::string>(*j, route, "certTipo");
  auto tp = member<std::string>(*j, route, "activeThumbprint");
  auto present = member<bool>(*j, route, "certPresentInWindows");
  auto session = member<bool>(*j, route, "hasSessionPin");
  auto dpapi = member<bool>(*j, route, "hasDpapiPin");
  if (!ok) return std::unexpected(ok.error());
  if (!mode) return std::unexpected(mode.error());
  if (!tipo) return std::unexpected(tipo.error());
  if (!tp) return std::unexpected(tp.error());
  if (!present) return std::unexpected(present.error());
  if (!session) return std::unexpected(session.error());
  if (!dpapi) return std::unexpected(dpapi.error());
  h.ok = *ok;
  h.mode = *mode;
  h.certTipo = *tipo;
  h.activeThumbprint = *tp;
  h.certPresentInWindows = *present;
  h.hasSessionPin = *session;
  h.hasDpapiPin = *dpapi;
  return h;
}

std::expected<std::string, std::string> lan_proxy_sign(std::string_view host, std::string_view token,
                                                       std::string_view thumbprint, bool sha256,
                                                       std::string_view data) {
  constexpr std::string_view route = "/v1/sign";
  const std::string request = "{\"thumbprint\":" + json(normalize_thumbprint(thumbprint)).dump() +
                              ",\"algorithm\":" + json(sha256 ? "rsa-sha256" : "rsa-sha1").dump() +
                              ",\"dataB64\":" + json(common::base64_encode(data)).dump() + "}";
  auto r = exchange(host, token, route, request, 45);
  if (!r) return std::unexpected(r.error());
  auto j = reply_object(route, *r);
  if (!j) return std::unexpected(j.error());
  auto sig = member<std::string>(*j, route, "signatureB64");
  if (!sig) return std::unexpected(sig.error());
  auto bytes = decode_base64_strict(common::trim_unicode_ws(*sig));
  if (!bytes) return std::unexpected("Assinatura Base64 retornada pelo Proxy Fiscal LAN é inválida.");
  return *bytes;
}

std::expected<FiscalHttpResponse, std::string> lan_proxy_mtls_post(std::string_view host, std::string_view token,
                                                                   std::string_view thumbprint, std::string_view url,
                                                                   const HttpHeaders& headers, std::string_view body,
                                                                   std::uint64_t timeout_seconds) {
  constexpr std::string_view route = "/v1/mtls-post";
  json list = json::array();
  for (const auto& [n, v] : headers) list.push_back(json::array({n, v}));
  const std::string request = "{\"thumbprint\":" + json(normalize_thumbprint(thumbprint)).dump() +
                              ",\"url\":" + json(std::string(url)).dump() + ",\"headers\":" + list.dump() +
                              ",\"bodyB64\":" + json(common::base64_encode(body)).dump() +
                              ",\"timeoutSecs\":" + std::to_string(timeout_seconds) + "}";
  auto r = exchange(host, token, route, request, saturating_plus_15(timeout_seconds));
  if (!r) return std::unexpected(r.error());
  auto j = reply_object(route, *r);
  if (!j) return std::unexpected(j.error());
  auto status = member<std::int64_t>(*j, route, "status");
  if (!status) return std::unexpected(status.error());
  if (*status < 0 || *status > 65535) return invalid<FiscalHttpResponse>(route, "campo \"status\" fora de 0..65535");
  auto text = member<std::string>(*j, route, "body");
  if (!text) return std::unexpected(text.error());
  return FiscalHttpResponse{static_cast<std::uint16_t>(*status), std::move(*text)};
}

}  // namespace qv::fiscal
