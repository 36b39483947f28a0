#include "upkeep/cloud_client.hpp"

#include <curl/curl.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <memory>

#include "common/network_text.hpp"
#include "common/text.hpp"
#include "fiscal/sefaz/a3_transport.hpp"
#include "fiscal/catalogue/fiscal_cloud.hpp"
#include "platform/data_dirs.hpp"
#include "upkeep/cloud_prefs.hpp"

#ifndef QV_API_DEFAULT_BASE_URL
#define QV_API_DEFAULT_BASE_URL "https://api.quintavelor.invalid"
#endif

namespace qv::upkeep {

namespace {

constexpr std::size_t kErrorBodyLimit = 64 * 1024;
constexpr std::size_t kAnswerLimit = 4 * 1024 * 1024;

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::string_view authority_of(std::string_view rest) {
  const auto end = rest.find_first_of("/?#");
  return end == std::string_view::npos ? rest : rest.substr(0, end);
}

// The certificates of the fiscal bundle beside the system roots: the same
// trust the shop's other cloud calls have.
CURLcode add_extra_roots(CURL*, void* ssl_ctx, void*) {
  X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(ssl_ctx));
  const std::string path = fiscal::fiscal_ca_bundle_path();
  if (BIO* bio = BIO_new_file(path.c_str(), "r")) {
    while (X509* x = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
      X509_STORE_add_cert(store, x);
      X509_free(x);
    }
    BIO_free(bio);
  }
  ERR_clear_error();
  return CURLE_OK;
}

std::string status_message(uint16_t status, const std::string& body) {
  const json doc = json::parse(body, nullptr, false);
  if (doc.is_object()) {
    const json* candidate = nullptr;
    if (auto e = doc.find("error"); e != doc.end()) candidate = &*e;
    else if (auto m = doc.find("message"); m != doc.end()) candidate = &*m;
    if (candidate && candidate->is_string()) {
      std::string t(common::trim_unicode_ws(candidate->get_ref<const std::string&>()));
      if (!t.empty()) return t;
    }
  }
  return "O servidor retornou erro HTTP " + std::to_string(status) + ".";
}

struct Transfer {
  const CloudStream* stream = nullptr;  // null: the body is kept whole
  long status = 0;
  bool answered = false;                // on_answer ran (2xx only)
  std::optional<std::string> content_length;
  std::string body;                     // whole body, or an error answer's
  std::optional<std::string> stop_reason;
  CloudHeaders headers;                 // of the last answer head
};

struct FileBody {
  std::FILE* file = nullptr;
  bool failed = false;
};

size_t read_file_body(char* p, size_t size, size_t n, void* data) {
  auto* f = static_cast<FileBody*>(data);
  const size_t got = std::fread(p, 1, size * n, f->file);
  if (got == 0 && std::ferror(f->file)) {
    f->failed = true;
    return CURL_READFUNC_ABORT;
  }
  return got;
}

size_t on_header(char* p, size_t size, size_t n, void* data) {
  auto* t = static_cast<Transfer*>(data);
  std::string_view line(p, size * n);
  if (line.starts_with("HTTP/")) {
    t->content_length.reset();
    t->headers.clear();
    return size * n;
  }
  while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
  const auto colon = line.find(':');
  if (colon == std::string_view::npos) return size * n;
  std::string value(common::trim_unicode_ws(line.substr(colon + 1)));
  std::string name = ascii_lower(line.substr(0, colon));
  if (name == "content-length") t->content_length = value;
  t->headers.emplace_back(std::move(name), std::move(value));
  return size * n;
}

size_t on_body(char* p, size_t size, size_t n, void* data) {
  auto* t = static_cast<Transfer*>(data);
  const size_t len = size * n;
  if (t->stream && t->status >= 200 && t->status < 300) {
    if (!t->answered) {
      t->answered = true;
      if (t->stream->on_headers) t->stream->on_headers(t->headers);
      if (auto ok = t->stream->on_answer(t->content_length); !ok) {
        t->stop_reason = ok.error();
        return 0;
      }
    }
    if (auto ok = t->stream->on_piece(std::string_view(p, len)); !ok) {
      t->stop_reason = ok.error();
      return 0;
    }
    return len;
  }
  const size_t limit = t->stream || t->status < 200 || t->status >= 300 ? kErrorBodyLimit : kAnswerLimit;
  if (t->body.size() + len > limit) {
    if (t->status >= 200 && t->status < 300) {
      t->stop_reason = "resposta acima de 4 MiB";
      return 0;
    }
    t->body.append(p, limit - t->body.size());
    return len;
  }
  t->body.append(p, len);
  return len;
}

std::expected<CloudAnswer, CloudCallError> perform(const CloudRequest& request, const std::string* json_body,
                                                   const CloudStream* stream, FileBody* file_body = nullptr,
                                                   std::optional<uint64_t> file_size = std::nullopt) {
  fiscal::init_http_library();
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
  if (!curl) return std::unexpected(CloudCallError{std::nullopt, "Falha de comunicação com o servidor: libcurl indisponível"});
  CURL* h = curl.get();
  Transfer t;
  t.stream = stream;
  char errbuf[CURL_ERROR_SIZE] = {0};
  curl_slist* headers = nullptr;
  for (const auto& line : request.headers) headers = curl_slist_append(headers, line.c_str());
  if (json_body) headers = curl_slist_append(headers, "Content-Type: application/json");
  if (json_body || file_body) headers = curl_slist_append(headers, "Expect:");
  if (file_body && !file_size) headers = curl_slist_append(headers, "Transfer-Encoding: chunked");
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> guard(headers, curl_slist_free_all);
  curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
  // Plain http only ever reaches here for loopback: the base address and the
  // installer address are checked before any call.
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "https,http");
  curl_easy_setopt(h, CURLOPT_USERAGENT, std::string(kCloudUserAgent).c_str());
  // A redirect could lead an installer download or a backup to another host.
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "");
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, std::min<long>(10'000, request.timeout_seconds * 1000));
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, request.timeout_seconds * 1000);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(h, CURLOPT_SSL_CTX_FUNCTION, add_extra_roots);
  curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(h, CURLOPT_BUFFERSIZE, 65536L);
  if (headers) curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
  if (json_body) {
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, json_body->c_str());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(json_body->size()));
  }
  if (file_body) {
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    curl_easy_setopt(h, CURLOPT_READFUNCTION, read_file_body);
    curl_easy_setopt(h, CURLOPT_READDATA, file_body);
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, file_size ? static_cast<curl_off_t>(*file_size) : curl_off_t{-1});
    curl_easy_setopt(h, CURLOPT_UPLOAD_BUFFERSIZE, 65536L);
  }
  // The status is known before the first byte of the body.
  struct StatusPeek {
    static size_t header(char* p, size_t size, size_t n, void* data) {
      auto* tt = static_cast<Transfer*>(data);
      std::string_view line(p, size * n);
      if (line.starts_with("HTTP/")) {
        const auto sp = line.find(' ');
        if (sp != std::string_view::npos) tt->status = std::strtol(std::string(line.substr(sp + 1, 3)).c_str(), nullptr, 10);
      }
      return on_header(p, size, n, data);
    }
  };
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, StatusPeek::header);
  const CURLcode rc = curl_easy_perform(h);
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  const std::string transport = common::network_failure_text(static_cast<int>(rc));
  if (t.stop_reason) {
    if (stream) return std::unexpected(CloudCallError{static_cast<uint16_t>(status), *t.stop_reason});
    return std::unexpected(CloudCallError{std::nullopt, "Falha de comunicação com o servidor: " + *t.stop_reason});
  }
  if (rc != CURLE_OK) {
    if (stream && !t.answered && status >= 200 && status < 300) {
      // Cut before the first byte of an accepted answer: still a cut download, and its file stage starts.
      t.answered = true;
      if (stream->on_headers) stream->on_headers(t.headers);
      if (auto ok = stream->on_answer(t.content_length); !ok)
        return std::unexpected(CloudCallError{static_cast<uint16_t>(status), ok.error()});
    }
    if (stream && t.answered) return std::unexpected(CloudCallError{static_cast<uint16_t>(status), stream->cut_prefix + transport});
    if (file_body && file_body->failed)
      return std::unexpected(CloudCallError{std::nullopt, "Falha de comunicação com o servidor: falha ao ler o arquivo enviado"});
    // A refusal whose body was cut still names the refusal.
    if (status == 0 || (status >= 200 && status < 300))
      return std::unexpected(CloudCallError{std::nullopt, "Falha de comunicação com o servidor: " + transport});
  }
  if (status < 200 || status >= 300) {
    const auto code = static_cast<uint16_t>(status);
    return std::unexpected(CloudCallError{code, status_message(code, t.body)});
  }
  if (stream && !t.answered) {
    // An empty body: the answer still counts.
    if (stream->on_headers) stream->on_headers(t.headers);
    if (auto ok = stream->on_answer(t.content_length); !ok)
      return std::unexpected(CloudCallError{static_cast<uint16_t>(status), ok.error()});
  }
  return CloudAnswer{static_cast<uint16_t>(status), std::move(t.body)};
}

}  // namespace

std::string_view default_api_base_url() { return QV_API_DEFAULT_BASE_URL; }

bool has_unsafe_url_chars(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 || c == 0x7f || c == ' ' || c == '"' || c == '\'' || c == '<' || c == '>' || c == '`') return true;
    if (c < 0x80) {
      ++i;
      continue;
    }
    // C1 controls (U+0080..U+009F) and the Unicode white space above ASCII.
    const std::string_view rest = text.substr(i);
    if (c == 0xc2 && rest.size() >= 2) {
      const unsigned char d = static_cast<unsigned char>(rest[1]);
      if (d <= 0x9f || d == 0xa0 || d == 0x85) return true;
    }
    for (std::string_view ws : {"\xe1\x9a\x80", "\xe2\x80\xa8", "\xe2\x80\xa9", "\xe2\x80\xaf", "\xe2\x81\x9f",
                                "\xe3\x80\x80"})
      if (rest.starts_with(ws)) return true;
    if (rest.size() >= 3 && c == 0xe2 && static_cast<unsigned char>(rest[1]) == 0x80 &&
        static_cast<unsigned char>(rest[2]) >= 0x80 && static_cast<unsigned char>(rest[2]) <= 0x8a)
      return true;
    ++i;
  }
  return false;
}

std::string url_host(std::string_view address) {
  std::string_view rest;
  if (address.starts_with("https://")) rest = address.substr(8);
  else if (address.starts_with("http://")) rest = address.substr(7);
  else return {};
  const std::string_view authority = authority_of(rest);
  return ascii_lower(authority.substr(0, authority.find(':')));
}

std::expected<std::string, std::string> validate_api_base_url(std::string_view text) {
  std::string s(common::trim_unicode_ws(text));
  while (!s.empty() && s.back() == '/') s.pop_back();
  if (s.empty() || has_unsafe_url_chars(s)) return std::unexpected("URL base do servidor inválida.");
  if (s.starts_with("https://")) {
    const std::string_view authority = authority_of(std::string_view(s).substr(8));
    if (authority.substr(0, authority.find(':')).empty() || authority.find('@') != std::string_view::npos)
      return std::unexpected("Host do servidor HTTPS inválido.");
    return s;
  }
  if (s.starts_with("http://")) {
    const std::string_view authority = authority_of(std::string_view(s).substr(7));
    const std::string host = ascii_lower(authority.substr(0, authority.find(':')));
    if ((host == "localhost" || host == "127.0.0.1") && authority.find('@') == std::string_view::npos) return s;
    return std::unexpected("Conexão HTTP insegura é permitida apenas para localhost/127.0.0.1. Use HTTPS.");
  }
  return std::unexpected("A URL base do servidor deve usar HTTPS.");
}

std::expected<std::string, std::string> api_base_url() {
  if (auto v = platform::env_text("QUINTAVELOR_API_BASE_URL"); v && !common::trim_unicode_ws(*v).empty())
    return validate_api_base_url(*v);
  return validate_api_base_url(default_api_base_url());
}

std::filesystem::path updates_dir() {
  if (auto v = platform::env_text("QUINTAVELOR_UPDATES_DIR"); v && !common::trim_unicode_ws(*v).empty())
    return std::filesystem::path(std::string(common::trim_unicode_ws(*v)));
  return app_data_dir() / "updates";
}

std::expected<CloudAnswer, CloudCallError> send_cloud_request(const CloudRequest& request) {
  return perform(request, nullptr, nullptr);
}

std::expected<CloudAnswer, CloudCallError> send_json_body(CloudRequest request, const json& body) {
  const std::string text = body.dump();
  return perform(request, &text, nullptr);
}

std::expected<CloudAnswer, CloudCallError> send_file_body(CloudRequest request, std::FILE* file,
                                                          std::optional<uint64_t> size) {
  FileBody body{file};
  return perform(request, nullptr, nullptr, &body, size);
}

std::expected<void, CloudCallError> stream_cloud_get(const CloudRequest& request, const CloudStream& stream) {
  auto r = perform(request, nullptr, &stream);
  if (!r) return std::unexpected(std::move(r.error()));
  return {};
}

}  // namespace qv::upkeep
