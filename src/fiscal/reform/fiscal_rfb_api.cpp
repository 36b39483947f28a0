/*
 * Sends one HTTP POST to a locally run tax service and describes the answer as JSON. The payload's
 * target picks the setting and path, the address comes from the payload or else from the company
 * settings, and post() runs the transfer with collect() filling the body. An HTTP error status is
 * still a normal result with ok false; the error side of the return is kept for bad configuration,
 * missing XML and calls that got no status at all. The DANFSe target takes its own branch, since
 * it sends XML and may get a PDF back.
 */
#include "fiscal/reform/fiscal_rfb_api.hpp"

#include <curl/curl.h>

#include <chrono>
#include <memory>

#include "common/base64.hpp"
#include "common/text.hpp"
#include "fiscal/fiscal_company.hpp"

namespace qv::fiscal {

namespace {

using json = nlohmann::json;

// Every body is read up to this much; a stalled or missing service gives up
// after the request's time-out.
constexpr std::size_t kBodyLimit = 10u * 1024u * 1024u;
constexpr long kTimeoutMs = 6000;

// The views and the setting name point at string literals, so a Target can be returned and copied
// freely. ending is the tail of path by which an address that already names the endpoint is
// recognised.
struct Target {
  std::string name;
  const char* setting;
  std::string_view path;
  std::string_view ending;
};

// A missing or non-string target means regime_regular. Case and outer blanks don't matter. An
// unknown name is kept and gets the regular address with no path, so the request goes to that
// address exactly as configured.
Target target_of(const json& payload) {
  std::string t = "regime_regular";
  if (payload.is_object())
    if (auto it = payload.find("target"); it != payload.end() && it->is_string()) {
      t = std::string(common::trim_unicode_ws(it->get_ref<const std::string&>()));
      for (auto& c : t)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
  if (t == "regime_regular") return {t, "rfbApiRegularUrl", "/observabilidade/regime-geral", "/regime-geral"};
  if (t == "simples")
    return {t, "rfbApiSimplesUrl", "/calculadora/observabilidade/simples-nacional", "/simples-nacional"};
  if (t == "base_unificada")
    return {t, "rfbApiRegularUrl", "/base-calculo/base-calculo-unificada", "/base-calculo-unificada"};
  if (t == "danfse") return {t, "rfbApiDanfseUrl", "", ""};
  return {t, "rfbApiRegularUrl", "", ""};
}

// Missing, non-string and blank members all come back as an empty string, so callers need one test
// for "not given".
std::string text_member(const json& payload, const char* key) {
  if (!payload.is_object()) return {};
  auto it = payload.find(key);
  if (it == payload.end() || !it->is_string()) return {};
  return std::string(common::trim_unicode_ws(it->get_ref<const std::string&>()));
}

struct Answer {
  long status = 0;
  std::string content_type;
  std::string body;
  // The body could not be read to its end for a reason other than the size limit.
  bool read_failed = false;
};

using CurlPtr = std::unique_ptr<CURL, decltype(&curl_easy_cleanup)>;

// Handed to libcurl by pointer, so it must stay alive until curl_easy_perform returns.
struct Sink {
  std::string* body;
};

// Returning fewer bytes than were offered makes libcurl end the transfer with CURLE_WRITE_ERROR.
// With 100 bytes of room and a chunk of 300, 100 are appended and 0 is returned. A chunk that fits
// exactly is accepted, and the next one stops the transfer.
size_t collect(char* data, size_t size, size_t count, void* user) {
  auto* s = static_cast<Sink*>(user);
  const size_t n = size * count;
  const size_t room = kBodyLimit - std::min(kBodyLimit, s->body->size());
  s->body->append(data, std::min(n, room));
  // Past the limit the rest is left unread: the transfer stops, what came
  // so far is kept.
  return n <= room ? n : 0;
}

std::expected<Answer, std::string> post(CURL* c, const std::string& endpoint, const char* content_type,
                                        const char* accept, const std::string& body) {
  curl_slist* headers = nullptr;
  headers = curl_slist_append(headers, (std::string("Content-Type: ") + content_type).c_str());
  headers = curl_slist_append(headers, (std::string("Accept: ") + accept).c_str());
  // An empty Expect header keeps libcurl from adding "Expect: 100-continue" to larger bodies and
  // waiting for a reply to it.
  headers = curl_slist_append(headers, "Expect:");
  // libcurl doesn't copy the header list, so it has to outlive the perform call; this owner frees
  // it on every return path.
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> header_list(headers, &curl_slist_free_all);
  Answer a;
  Sink sink{&a.body};
  curl_easy_setopt(c, CURLOPT_URL, endpoint.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  // A redirect isn't followed: a 3xx comes back as the answer, with its own status.
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  // Time-outs must not rely on signals, which would affect the whole process when other threads
  // are running.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, kTimeoutMs);
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(c, CURLOPT_POST, 1L);
  // The body isn't copied by libcurl either, so the caller's string must stay unchanged during the
  // call. The explicit size below lets it contain zero bytes.
  curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.data());
  curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &collect);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &sink);
  const CURLcode rc = curl_easy_perform(c);
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  // A body cut at the limit, or a read failing after the status line,
  // still is an answer: only a call with no status at all failed.
  if (status == 0) return std::unexpected(std::string(curl_easy_strerror(rc)));
  a.status = status;
  // A write error with a full body is the size limit at work and counts as a good read. Anything
  // else, such as a time-out halfway through the body, marks it as incomplete.
  a.read_failed = rc != CURLE_OK && !(rc == CURLE_WRITE_ERROR && a.body.size() >= kBodyLimit);
  const char* type = nullptr;
  // The pointer belongs to the curl handle, hence the copy. A type with bytes outside tab and
  // printable ASCII is dropped, leaving content_type empty.
  if (curl_easy_getinfo(c, CURLINFO_CONTENT_TYPE, &type) == CURLE_OK && type) {
    std::string t(type);
    bool visible = true;
    for (unsigned char ch : t)
      if (!(ch == '\t' || (ch >= 32 && ch <= 126))) visible = false;
    if (visible) a.content_type = std::move(t);
  }
  return a;
}

long long elapsed_ms(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

std::expected<std::string, std::string> normalize_local_api_url(std::string_view text) {
  std::string url(common::trim_unicode_ws(text));
  while (!url.empty() && url.back() == '/') url.pop_back();
  if (url.empty()) return std::unexpected(std::string("URL da API local da Receita Federal não configurada."));
  std::string lower = url.substr(0, 8);
  for (auto& c : lower)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  if (!lower.starts_with("http://") && !lower.starts_with("https://"))
    return std::unexpected(std::string("A URL da API local deve iniciar com http:// ou https://."));
  return url;
}

std::expected<json, std::string> validate_rfb_api(const db::DbPool& pool, const json& payload) {
  const Target target = target_of(payload);
  std::string address;
  // An address in the payload wins over the stored one, and its own error text is passed on. For
  // the stored address any error is replaced by the hint to fill in the settings.
  if (const std::string given = text_member(payload, "baseUrl"); !given.empty()) {
    auto n = normalize_local_api_url(given);
    if (!n) return std::unexpected(std::move(n.error()));
    address = std::move(*n);
  } else {
    auto company = load_fiscal_company(pool);
    const std::string configured = company ? text_member(*company, target.setting) : std::string();
    auto n = normalize_local_api_url(configured);
    if (!n)
      return std::unexpected(std::string("Configure a URL da API local da Receita Federal em Configurações Fiscais "
                                         "(seção Integração APIs Locais RFB) antes de validar."));
    address = std::move(*n);
  }
  // The path is added unless the address already ends with the target's ending: one ending in
  // "/regime-geral" is used as it stands, one that stops at the port gets the whole path.
  const std::string endpoint =
      target.path.empty() || address.ends_with(target.ending) ? address : address + std::string(target.path);
  CurlPtr curl(curl_easy_init(), &curl_easy_cleanup);
  if (!curl) return std::unexpected(std::string("Falha ao inicializar cliente HTTP: curl_easy_init"));

  if (target.name == "danfse") {
    const std::string xml = text_member(payload, "xml");
    if (xml.empty()) return std::unexpected(std::string("XML da NFS-e não fornecido para o gerador DANFSe."));
    const auto start = std::chrono::steady_clock::now();
    auto a = post(curl.get(), endpoint, "application/xml; charset=utf-8", "application/pdf, application/json, text/plain", xml);
    if (!a) return std::unexpected("Não foi possível conectar ao serviço local DANFSe (" + endpoint + "): " + a.error());
    const long long ms = elapsed_ms(start);
    if (a->status < 200 || a->status > 299)
      return json{{"ok", false},
                  {"status", a->status},
                  {"endpoint", endpoint},
                  {"error", "Serviço DANFSe retornou HTTP " + std::to_string(a->status) + "."},
                  {"rawBody", a->read_failed ? std::string() : common::sanitize_utf8(a->body)},
                  {"elapsedMs", ms}};
    // A document cut short keeps what came: the PDF reader says what is missing.
    std::string lower = a->content_type;
    for (auto& c : lower)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    // Either sign is enough, so a PDF sent under a generic content type is still recognised by its
    // first bytes. It travels as base64 because JSON strings can't hold raw binary.
    const bool pdf = lower.find("pdf") != std::string::npos || a->body.starts_with("%PDF");
    return json{{"ok", true},
                {"status", a->status},
                {"endpoint", endpoint},
                {"contentType", a->content_type},
                {"isPdf", pdf},
                {"pdfBase64", pdf ? json(common::base64_encode(a->body)) : json(nullptr)},
                {"rawBody", pdf ? json(nullptr) : json(common::sanitize_utf8(a->body))},
                {"elapsedMs", ms}};
  }

  json body = json::object();
  if (payload.is_object())
    if (auto it = payload.find("payload"); it != payload.end()) body = *it;
  const auto start = std::chrono::steady_clock::now();
  // The replace handler swaps invalid UTF-8 for a substitute character; the default handler would
  // throw. Without a "payload" member an empty object is sent.
  auto a = post(curl.get(), endpoint, "application/json", "application/json", body.dump(-1, ' ', false, json::error_handler_t::replace));
  if (!a)
    return std::unexpected("Não foi possível conectar à API local da RFB (" + endpoint +
                           "). Verifique se o serviço Java/Docker está em execução. Detalhe: " + a.error());
  const long long ms = elapsed_ms(start);
  const std::string text = a->read_failed ? std::string() : common::sanitize_utf8(a->body);
  // Parsing runs with exceptions off, so an empty or non-JSON body gives a discarded value instead
  // of a throw.
  json reply{{"ok", a->status >= 200 && a->status <= 299},
             {"status", a->status},
             {"endpoint", endpoint},
             {"responseJson", json::parse(text, nullptr, false)},
             {"rawBody", text},
             {"elapsedMs", ms}};
  // A discarded value isn't valid JSON when written out, so it becomes null; rawBody still shows
  // the text.
  if (reply["responseJson"].is_discarded()) reply["responseJson"] = nullptr;
  if (!reply["ok"].get<bool>()) reply["error"] = "API local da Receita Federal retornou HTTP " + std::to_string(a->status) + ".";
  return reply;
}

}  // namespace qv::fiscal
