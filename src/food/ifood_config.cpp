/*
 * Keeps the iFood configuration row, seals and opens its two credentials, makes the HTTPS calls
 * and obtains the OAuth token. A call that needs iFood loads the configuration, which opens the
 * credentials, then takes the stored token while it is still valid or requests a new one, which is
 * sealed and written back to the same row. Both sealing and opening derive their key anew from the
 * application's database password, so no key is held between calls. The dispatcher at the end maps
 * operation names to these functions and to the polling and catalogue ones.
 */
#include "food/ifood_config.hpp"

#include <curl/curl.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/rand.h>

#include <cmath>
#include <cstdlib>
#include <ctime>
#include <limits>
#include <optional>
#include <memory>

#include "common/base64.hpp"
#include "common/network_text.hpp"
#include "db/credentials.hpp"
#include "db/transaction.hpp"
#include "food/food_db.hpp"
#include "food/food_schema.hpp"
#include "food/food_write_locks.hpp"
#include "food/ifood_catalog.hpp"
#include "food/ifood_poll.hpp"

namespace qv::food {

namespace {

constexpr std::string_view kBuiltInBase = "https://merchant-api.ifood.com.br";
// Goes into the key derivation: with another text here, the values already sealed in the database
// would no longer open.
constexpr std::string_view kKeyInfo = "quintavelor ifood credentials v1";
// A sealed blob is laid out as nonce, ciphertext, tag; seal_ifood_credential and
// open_ifood_credential both compute their offsets from these two sizes.
constexpr size_t kNonce = 12, kTag = 16;

// Runs HKDF with SHA-256 over the application's database password. Nothing random or
// machine-specific goes in, so installations with the same password get the same key and can open
// each other's values. Without a password there is no key, and the caller decides what that means:
// sealing fails, opening reads as empty.
std::optional<std::string> derive_key() {
  auto cred = db::load_db_credentials(db::CredentialKind::App);
  if (!cred || cred->password.empty()) return std::nullopt;
  std::string key(32, '\0');
  size_t len = key.size();
  std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(EVP_PKEY_CTX_new_id(EVP_PKEY_HKDF, nullptr),
                                                                  EVP_PKEY_CTX_free);
  const auto& pw = cred->password;
  const bool ok = ctx && EVP_PKEY_derive_init(ctx.get()) == 1 &&
                  EVP_PKEY_CTX_set_hkdf_md(ctx.get(), EVP_sha256()) == 1 &&
                  EVP_PKEY_CTX_set1_hkdf_key(ctx.get(), reinterpret_cast<const unsigned char*>(pw.data()),
                                             static_cast<int>(pw.size())) == 1 &&
                  EVP_PKEY_CTX_add1_hkdf_info(ctx.get(), reinterpret_cast<const unsigned char*>(kKeyInfo.data()),
                                              static_cast<int>(kKeyInfo.size())) == 1 &&
                  EVP_PKEY_derive(ctx.get(), reinterpret_cast<unsigned char*>(key.data()), &len) == 1;
  // AES-256 takes exactly 32 bytes, so a shorter output counts as a failure too.
  if (!ok || len != 32) return std::nullopt;
  return key;
}

// Collects 6 bits per digit and emits a byte whenever 8 are there. With the standard alphabet,
// "TWE=" goes: T and W (19, 22) make 1238 with 12 bits, whose upper 8 are 77, 'M'; E (4) adds to
// the 4 left over and yields 97, 'a'; '=' ends the loop. A character outside the alphabet refuses
// the whole text.
std::optional<std::string> base64_decode(std::string_view text) {
  std::string out;
  int buf = 0, bits = 0;
  for (char c : text) {
    if (c == '=') break;
    const int d = common::base64_digit(c);
    if (d < 0) return std::nullopt;
    // Old bits are left to run off the top: just the lowest bits, fewer than 14 at a time, are
    // ever read back.
    buf = (buf << 6) | d;
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((buf >> bits) & 0xFF));
    }
  }
  return out;
}

using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

std::string text_of(const json& row, std::string_view key) { return arg_str(row, key); }

// Local wall-clock text without a zone, in the format valid_ifood_token parses back; the two
// formats must change together.
std::string local_time_text(std::chrono::system_clock::time_point t) {
  const std::time_t tt = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  localtime_r(&tt, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  return buf;
}

// libcurl may deliver one body in several pieces, hence the append. Returning anything other than
// the size received would make it abort the transfer.
size_t on_body(char* p, size_t size, size_t n, void* data) {
  static_cast<std::string*>(data)->append(p, size * n);
  return size * n;
}

}  // namespace

// Returns the prefix followed by the base64 of the blob. The same column name must be given to
// open_ifood_credential: a value sealed for CLIENT_SECRET does not open as ACCESS_TOKEN.
std::expected<std::string, std::string> seal_ifood_credential(std::string_view column, std::string_view clear) {
  // An empty credential stays empty in the database, so "not set" needs no key and remains
  // recognisable.
  if (clear.empty()) return std::string();
  const auto key = derive_key();
  if (!key) return std::unexpected(std::string("Não foi possível proteger a credencial iFood: senha do banco da aplicação indisponível."));
  // GCM ciphertext is as long as its clear text: a 20-character secret takes 12 + 20 + 16 = 48
  // bytes.
  std::string blob(kNonce + clear.size() + kTag, '\0');
  auto* out = reinterpret_cast<unsigned char*>(blob.data());
  // A new random nonce for each sealing, written to the front of the blob: GCM must not use one
  // twice under the same key. Sealing the same secret again therefore gives a different text.
  if (RAND_bytes(out, kNonce) != 1) return std::unexpected(std::string("Não foi possível proteger a credencial iFood."));
  CipherCtx ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  int len = 0;
  // The order matters: the nonce length is set before the key and nonce, the column name goes in
  // with a null output because it is authenticated but not stored, and the tag can be read only
  // after the final step.
  const bool ok =
      ctx && EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, kNonce, nullptr) == 1 &&
      EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, reinterpret_cast<const unsigned char*>(key->data()), out) == 1 &&
      EVP_EncryptUpdate(ctx.get(), nullptr, &len, reinterpret_cast<const unsigned char*>(column.data()),
                        static_cast<int>(column.size())) == 1 &&
      EVP_EncryptUpdate(ctx.get(), out + kNonce, &len, reinterpret_cast<const unsigned char*>(clear.data()),
                        static_cast<int>(clear.size())) == 1 &&
      EVP_EncryptFinal_ex(ctx.get(), out + kNonce + len, &len) == 1 &&
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTag, out + kNonce + clear.size()) == 1;
  if (!ok) return std::unexpected(std::string("Não foi possível proteger a credencial iFood."));
  return std::string(kSealedPrefix) + common::base64_encode(blob);
}

std::string open_ifood_credential(std::string_view column, std::string_view stored) {
  // Told apart by the prefix alone; a clear value needs no key and opens even when the database
  // password is unavailable.
  if (!stored.starts_with(kSealedPrefix)) return std::string(stored);
  const auto blob = base64_decode(stored.substr(kSealedPrefix.size()));
  const auto key = derive_key();
  // A blob under 28 bytes cannot hold nonce and tag; without this check the subtraction below
  // would wrap around to a huge size.
  if (!blob || !key || blob->size() < kNonce + kTag) return {};
  const size_t n = blob->size() - kNonce - kTag;
  const auto* in = reinterpret_cast<const unsigned char*>(blob->data());
  std::string clear(n, '\0');
  std::string tag = blob->substr(kNonce + n);
  CipherCtx ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  int len = 0;
  // Mirrors the sealing steps. The expected tag is set before the final call, which compares it
  // and fails when the key, the column name or a byte of the blob differs.
  const bool ok =
      ctx && EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, kNonce, nullptr) == 1 &&
      EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, reinterpret_cast<const unsigned char*>(key->data()), in) == 1 &&
      EVP_DecryptUpdate(ctx.get(), nullptr, &len, reinterpret_cast<const unsigned char*>(column.data()),
                        static_cast<int>(column.size())) == 1 &&
      EVP_DecryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(clear.data()), &len, in + kNonce,
                        static_cast<int>(n)) == 1 &&
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTag, tag.data()) == 1 &&
      EVP_DecryptFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(clear.data()) + len, &len) == 1;
  // A value that does not open leaves entries in OpenSSL's per-thread error queue, where later TLS
  // work on this thread could take them for its own.
  ERR_clear_error();
  // The buffer is already filled before the tag is checked, so its content is handed out only when
  // every step succeeded.
  return ok ? clear : std::string();
}

// Takes the row with the lowest ID, the same one get_ifood_config and save_ifood_config use, and
// opens its credentials for use inside the process. A missing row is an error here, since callers
// are about to contact iFood.
std::expected<IfoodConfig, std::string> load_ifood_config(const db::DbPool& pool) {
  if (auto s = ensure_food_schema(pool); !s) return std::unexpected(s.error());
  auto rows = query_rows(pool, "SELECT FIRST 1 * FROM FOOD_IFOOD_CONFIG ORDER BY ID");
  if (!rows) return std::unexpected(rows.error());
  if (rows->empty()) return std::unexpected(std::string(kIfoodNotConfigured));
  const json& r = (*rows)[0];
  IfoodConfig c;
  if (auto it = r.find("ID"); it != r.end() && it->is_number_integer()) c.id = it->get<int32_t>();
  c.client_id = text_of(r, "CLIENT_ID");
  c.client_secret = open_ifood_credential("CLIENT_SECRET", text_of(r, "CLIENT_SECRET"));
  c.merchant_id = text_of(r, "MERCHANT_ID");
  c.access_token = open_ifood_credential("ACCESS_TOKEN", text_of(r, "ACCESS_TOKEN"));
  // Left unset when the column holds no text, which makes valid_ifood_token request a new token.
  if (auto it = r.find("TOKEN_EXPIRA_EM"); it != r.end() && it->is_string()) c.token_expiry = it->get<std::string>();
  c.auto_accept = arg_bool(r, "AUTO_ACEITAR");
  c.auto_print = arg_bool(r, "AUTO_IMPRIMIR");
  return c;
}

// The view for the configuration screen: neither the secret nor the token is in the answer, and a
// missing row gives blank defaults instead of an error.
std::expected<json, std::string> get_ifood_config(const db::DbPool& pool) {
  if (auto s = ensure_food_schema(pool); !s) return std::unexpected(s.error());
  auto rows = query_rows(pool, "SELECT FIRST 1 * FROM FOOD_IFOOD_CONFIG ORDER BY ID");
  if (!rows) return std::unexpected(rows.error());
  if (rows->empty())
    return json{{"CLIENT_ID", ""},    {"CLIENT_SECRET", ""}, {"MERCHANT_ID", ""}, {"AUTO_ACEITAR", 0},
                {"AUTO_IMPRIMIR", 0}, {"ATIVO", 0},          {"HAS_TOKEN", false}};
  json r = std::move((*rows)[0]);
  // Worked out before the token is erased. True means that a stored token opens with this
  // machine's key, not that it is still within its lifetime.
  r["HAS_TOKEN"] = !open_ifood_credential("ACCESS_TOKEN", text_of(r, "ACCESS_TOKEN")).empty();
  r.erase("ACCESS_TOKEN");
  r["CLIENT_SECRET"] = "";
  return r;
}

// Updates the lowest-ID row, or inserts one when the table is empty. The token and its expiry are
// not written here; request_ifood_token does that.
std::expected<json, std::string> save_ifood_config(const db::DbPool& pool, const json& payload) {
  if (auto s = ensure_food_schema(pool); !s) return std::unexpected(s.error());
  const std::string client_id = arg_str(payload, "clientId");
  const std::string secret = arg_str(payload, "clientSecret");
  const std::string merchant = arg_str(payload, "merchantId");
  const int64_t accept = arg_bool(payload, "autoAceitar") ? 1 : 0;
  const int64_t print = arg_bool(payload, "autoImprimir") ? 1 : 0;
  const int64_t active = arg_bool(payload, "ativo") ? 1 : 0;
  auto rows = query_rows(pool, "SELECT FIRST 1 ID, CLIENT_SECRET FROM FOOD_IFOOD_CONFIG ORDER BY ID");
  if (!rows) return std::unexpected(rows.error());
  // An empty secret keeps the stored one; a clear older one is sealed now. A sealed one goes back as it is
  // stored: one this machine can no longer open (its key changed) must not be lost to an empty save.
  std::string clear = secret;
  // Set only when the stored text is already sealed and no new secret was typed.
  std::optional<std::string> kept;
  if (clear.empty() && !rows->empty()) {
    std::string stored = text_of((*rows)[0], "CLIENT_SECRET");
    if (stored.starts_with(kSealedPrefix)) kept = std::move(stored);
    else clear = std::move(stored);
  }
  // Three outcomes: a typed secret is sealed, a stored "enc:v1:" text is written back byte for
  // byte, and a stored clear text is sealed on this save. With nothing typed and nothing stored,
  // the column stays empty.
  auto sealed = kept ? std::expected<std::string, std::string>(*kept) : seal_ifood_credential("CLIENT_SECRET", clear);
  if (!sealed) return std::unexpected(sealed.error());
  if (!rows->empty()) {
    // Bound by position: the order follows the question marks of the statement, with the row's ID
    // last for the WHERE.
    const db::Param p[] = {client_id, *sealed, merchant, accept, print, active, arg_i64_lan((*rows)[0], "ID")};
    if (auto r = exec_one(pool,
                          "UPDATE FOOD_IFOOD_CONFIG SET CLIENT_ID = ?, CLIENT_SECRET = ?, MERCHANT_ID = ?, "
                          "AUTO_ACEITAR = ?, AUTO_IMPRIMIR = ?, ATIVO = ? WHERE ID = ?",
                          p);
        !r)
      return std::unexpected(r.error());
  } else {
    const db::Param p[] = {client_id, *sealed, merchant, accept, print, active};
    if (auto r = exec_one(pool,
                          "INSERT INTO FOOD_IFOOD_CONFIG (CLIENT_ID, CLIENT_SECRET, MERCHANT_ID, AUTO_ACEITAR, "
                          "AUTO_IMPRIMIR, ATIVO) VALUES (?, ?, ?, ?, ?, ?)",
                          p);
        !r)
      return std::unexpected(r.error());
  }
  return json{{"success", true}};
}

// An environment variable that is set but empty counts as unset. The variable is read on each
// call, not kept.
std::expected<std::string, std::string> ifood_base_url() {
  const char* env = std::getenv("QUINTAVELOR_IFOOD_BASE_URL");
  std::string base = env && *env ? std::string(env) : std::string(kBuiltInBase);
  // The secret travels to this address: only TLS, never a plain address.
  if (!base.starts_with("https://")) return std::unexpected("o endereço da API iFood deve usar https: " + base);
  while (base.ends_with('/')) base.pop_back();
  // Request paths begin with a slash, so those at the end of the base are dropped to avoid a
  // double one.
  return base;
}

// The escaped text is libcurl's own allocation: it is copied first and then released with
// curl_free, which accepts null. A failed escape yields an empty string.
std::string ifood_escape(std::string_view text) {
  char* e = curl_easy_escape(nullptr, text.data(), static_cast<int>(text.size()));
  std::string out = e ? e : "";
  curl_free(e);
  return out;
}

// Checks the base address first, so a bad one is reported as a client error before any request is
// built. The handle is shared, and curl_easy_cleanup runs when the last copy of the client goes.
std::expected<IfoodClient, IfoodCallError> new_ifood_client() {
  if (auto base = ifood_base_url(); !base) return std::unexpected(IfoodCallError{true, base.error()});
  CURL* h = curl_easy_init();
  if (!h) return std::unexpected(IfoodCallError{true, "curl_easy_init falhou"});
  return IfoodClient{std::shared_ptr<void>(h, [](void* p) { curl_easy_cleanup(static_cast<CURL*>(p)); })};
}

std::expected<IfoodReply, IfoodCallError> ifood_call(const IfoodRequest& request) {
  auto client = new_ifood_client();
  if (!client) return std::unexpected(client.error());
  return ifood_call(*client, request);
}

// Any HTTP status is a successful return here, so callers check it themselves; an error means that
// no usable reply arrived. The client's handle is reconfigured for each call, so two threads must
// not use the same client at once.
std::expected<IfoodReply, IfoodCallError> ifood_call(IfoodClient& client, const IfoodRequest& request) {
  auto base = ifood_base_url();
  if (!base) return std::unexpected(IfoodCallError{true, base.error()});
  CURL* raw = static_cast<CURL*>(client.handle.get());
  if (!raw) return std::unexpected(IfoodCallError{true, "curl_easy_init falhou"});
  // The options of the previous call go; its connections and store stay.
  curl_easy_reset(raw);
  // A non-owning wrapper: the client keeps the handle alive, and nothing here may free it.
  struct View {
    CURL* p;
    CURL* get() const { return p; }
  } h{raw};
  const std::string url = *base + request.path;
  IfoodReply reply;
  char errbuf[CURL_ERROR_SIZE] = {0};
  curl_slist* headers = nullptr;
  for (const auto& hd : request.headers) headers = curl_slist_append(headers, hd.c_str());
  // A body above 1 KiB would otherwise wait a second for "100 Continue".
  headers = curl_slist_append(headers, "Expect:");
  // libcurl does not copy the header list, so it has to live until the transfer is over; this
  // frees it on every way out.
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> hold(headers, curl_slist_free_all);
  curl_easy_setopt(h.get(), CURLOPT_URL, url.c_str());
  curl_easy_setopt(h.get(), CURLOPT_PROTOCOLS_STR, "https");
  // Bounds the whole call, connecting included, at 20 seconds; the poll's claim times count on
  // this limit.
  curl_easy_setopt(h.get(), CURLOPT_TIMEOUT_MS, 20'000L);
  // Keeps libcurl from using signals for its timeouts, which would be unsafe in a program with
  // several threads.
  curl_easy_setopt(h.get(), CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h.get(), CURLOPT_SSL_VERIFYPEER, 1L);
  // 2 requires the certificate to be issued for the host being called, on top of the chain check
  // above.
  curl_easy_setopt(h.get(), CURLOPT_SSL_VERIFYHOST, 2L);
  // An added trust anchor takes the bundle's place; the system's roots stay
  // trusted through the certificate directory, read only as a chain needs it.
  if (const char* anchor = std::getenv("QUINTAVELOR_IFOOD_CA_FILE"); anchor && *anchor)
    curl_easy_setopt(h.get(), CURLOPT_CAINFO, anchor);
  // Sets just the method's word; whether a body goes along is decided by the POSTFIELDS options
  // below.
  curl_easy_setopt(h.get(), CURLOPT_CUSTOMREQUEST, request.method.c_str());
  curl_easy_setopt(h.get(), CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(h.get(), CURLOPT_WRITEDATA, &reply.body);
  curl_easy_setopt(h.get(), CURLOPT_ERRORBUFFER, errbuf);
  if (headers) curl_easy_setopt(h.get(), CURLOPT_HTTPHEADER, headers);
  if (request.method != "GET") {
    // libcurl keeps this pointer without copying the bytes; the request outlives the transfer. The
    // size is given explicitly, so an empty body is sent as length 0.
    curl_easy_setopt(h.get(), CURLOPT_POSTFIELDS, request.body.c_str());
    curl_easy_setopt(h.get(), CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
  }
  const CURLcode rc = curl_easy_perform(h.get());
  // Marked as not a client error, so that each caller puts its own wording before the text.
  if (rc != CURLE_OK) return std::unexpected(IfoodCallError{false, common::network_failure_text(static_cast<int>(rc))});
  curl_easy_getinfo(h.get(), CURLINFO_RESPONSE_CODE, &reply.status);
  return reply;
}

// Seconds for which a token is treated as usable, ending 120 before iFood's own limit: 3600 gives
// 3480, while 100 would give -20 and is raised to 60. The fallback is returned as it is, without
// the subtraction.
int64_t ifood_token_lifetime(const json& reply) {
  auto it = reply.is_object() ? reply.find("expiresIn") : reply.end();
  if (it == reply.end() || !it->is_number_integer()) return 21480;
  if (it->is_number_unsigned() && it->get<uint64_t>() > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
    return 21480;  // out of the signed range, not a wrapped negative
  const int64_t v = it->get<int64_t>();
  // The comparison comes first because subtracting 120 from a value this close to the minimum
  // would overflow.
  return v < std::numeric_limits<int64_t>::min() + 120 ? 60 : std::max<int64_t>(v - 120, 60);
}

// Requests a token whatever is stored, seals it into the configuration row and returns it in clear
// for immediate use. If sealing or storing fails, the whole request fails, even though iFood has
// already issued the token.
std::expected<IfoodToken, std::string> request_ifood_token(const db::DbPool& pool, const IfoodConfig& config) {
  // A sealed secret that this machine cannot open was loaded as empty, so that case ends here as
  // well, before any request.
  if (config.client_id.empty() || config.client_secret.empty())
    return std::unexpected(std::string("Client ID e Client Secret do iFood são obrigatórios."));
  // Both values are escaped because they sit in a form body: a secret "a&b" goes out as "a%26b"
  // instead of starting a new field.
  IfoodRequest req{.method = "POST",
                   .path = "/authentication/v1.0/oauth/token",
                   .headers = {"Content-Type: application/x-www-form-urlencoded"},
                   .body = "grantType=client_credentials&clientId=" + ifood_escape(config.client_id) +
                           "&clientSecret=" + ifood_escape(config.client_secret)};
  auto reply = ifood_call(req);
  if (!reply) {
    if (reply.error().client) return std::unexpected("Erro ao inicializar cliente HTTP iFood: " + reply.error().text);
    return std::unexpected("Falha ao conectar no OAuth iFood: " + reply.error().text);
  }
  if (reply->status < 200 || reply->status > 299)
    return std::unexpected("iFood OAuth retornou HTTP " + std::to_string(reply->status) + ": " + reply->body);
  json doc;
  try {
    doc = json::parse(reply->body);
  } catch (const json::exception& e) {
    return std::unexpected(std::string("Resposta OAuth iFood inválida: ") + e.what());
  }
  const std::string token = arg_str(doc, "accessToken");
  if (token.empty()) return std::unexpected(std::string("Token de acesso vazio retornado pelo iFood."));
  const std::string expires =
      // A century at most: a lifetime beyond the clock's range would wrap to a date long past.
      local_time_text(std::chrono::system_clock::now() +
                      std::chrono::seconds(std::min<int64_t>(ifood_token_lifetime(doc), 3'155'760'000)));
  auto sealed = seal_ifood_credential("ACCESS_TOKEN", token);
  if (!sealed) return std::unexpected(sealed.error());
  // The statement takes the sealed text; the clear token goes only into the return value.
  const db::Param p[] = {*sealed, expires, int64_t{config.id}};
  // Two polls that found the token expired store theirs into one row: the
  // later one waits for the first and then writes its own (both are valid).
  auto stored = db::with_transaction_retrying(pool, db::READ_COMMITTED_TX_OPTIONS, kLockConflictReruns, [&](db::Tx& tx) {
    return tx.exec("UPDATE FOOD_IFOOD_CONFIG SET ACCESS_TOKEN = ?, TOKEN_EXPIRA_EM = ? WHERE ID = ?", p);
  });
  if (!stored) return std::unexpected(db::db_error_message(stored.error()));
  return IfoodToken{token, expires};
}

// Returns the stored token while its expiry lies ahead. A missing token, a missing or unreadable
// expiry and a past one all lead to a new request. No margin is needed here, as the stored expiry
// already has it taken off.
std::expected<std::string, std::string> valid_ifood_token(const db::DbPool& pool, const IfoodConfig& config) {
  if (!config.access_token.empty() && config.token_expiry) {
    std::string text = *config.token_expiry;
    // Accepts an expiry written with a 'T' between date and time, as in "2030-01-02T03:04:05".
    for (auto& ch : text)
      if (ch == 'T') ch = ' ';
    std::tm tm{};
    // The text says nothing about daylight saving; -1 makes mktime work it out for that date.
    tm.tm_isdst = -1;
    if (const char* end = strptime(text.c_str(), "%Y-%m-%d %H:%M:%S", &tm); end) {
      const std::time_t until = std::mktime(&tm);
      // mktime reports failure as -1, which must not be taken for a moment in time.
      if (until != -1 && std::chrono::system_clock::now() < std::chrono::system_clock::from_time_t(until))
        return config.access_token;
    }
  }
  auto t = request_ifood_token(pool, config);
  if (!t) return std::unexpected(t.error());
  return t->token;
}

// Each branch leaves its result in one variable, turned into an outcome at the end. An unknown
// operation gives not_mine, which is distinct from a failure.
DispatchOutcome food_ifood_dispatch(const db::DbPool& pool, std::string_view operation, const json& payload) {
  std::expected<json, std::string> r;
  if (operation == "food.ifood.config.get") {
    r = get_ifood_config(pool);
  } else if (operation == "food.ifood.config.save") {
    r = save_ifood_config(pool, payload);
  } else if (operation == "food.ifood.auth") {
    // Always requests a new token, even while the stored one is valid, so it tests the credentials
    // as saved. The answer carries the expiry but not the token.
    auto c = load_ifood_config(pool);
    if (!c) return DispatchOutcome::fail(c.error());
    auto t = request_ifood_token(pool, *c);
    if (!t) return DispatchOutcome::fail(t.error());
    r = json{{"success", true},
             {"authenticated", true},
             {"expiresAt", t->expires_at},
             {"message", "Autenticado com sucesso na API iFood Merchant v1.0!"}};
  } else if (operation == "food.ifood.poll") {
    r = poll_ifood(pool);
  } else if (operation == "food.ifood.orders.list") {
    r = list_ifood_orders(pool);
  } else if (operation == "food.ifood.orderAction") {
    r = ifood_order_action(pool, payload);
  } else if (operation == "food.ifood.catalog.list") {
    r = list_ifood_catalog(pool);
  } else if (operation == "food.ifood.catalog.saveMap") {
    r = save_ifood_catalog_map(pool, payload);
  } else if (operation == "food.ifood.catalog.sync") {
    r = sync_ifood_catalog(pool);
  } else {
    return DispatchOutcome::not_mine();
  }
  if (!r) return DispatchOutcome::fail(std::move(r.error()));
  return DispatchOutcome::of(std::move(*r));
}

}  // namespace qv::food
