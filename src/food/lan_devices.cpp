// Devices on the food LAN: pairing codes and terminals, device logins and
// their sessions, the session gate and the permissions a route asks for.
// Tokens leave the server once, in the reply that issues them; only their
// SHA-256 is kept, and no log line or error carries them.
#include "food/lan_devices.hpp"

#include "food/lan_events.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <unordered_map>
#include <cstdlib>

#include "common/text.hpp"
#include "db/db_error.hpp"
#include "db/transaction.hpp"
#include "food/food_readers.hpp"
#include "food/food_schema.hpp"
#include "food/lan_data.hpp"
#include "platform/machine_protect.hpp"
#include "sales/qr_code.hpp"
#include "users/users_dispatch.hpp"

namespace qv::food {

namespace {

// The reply of issue_pairing_code states the same lifetime as 300 seconds in `ttlSeconds`; the two
// must change together.
constexpr std::int64_t kPairingTtlMillis = 300'000;
// Counted from the first failure of a series and not from the latest one, see strike().
constexpr std::int64_t kLockoutMillis = 60'000;
constexpr int kFailuresPerSource = 5;
// A device whose operator mistypes, or a neighbour sending rubbish, must not
// end the code on the screen: only a search through the codes is barred, per
// address, and the code lives until it is used, expires or is replaced.
constexpr int kPairFailuresPerSource = 10;
// device_login removes a terminal's oldest sessions to stay within this number.
constexpr std::size_t kSessionsPerTerminal = 16;
constexpr std::string_view kCodeRefused =
    "Código de pareamento inválido ou expirado. Gere um novo código no Quintavelor Desktop.";

std::string trimmed(std::string_view s) { return std::string(common::trim_unicode_ws(s)); }

// `claimed_by` is empty until a device uses the code; from then on the code serves that device
// alone until it expires.
struct PairingCode {
  std::optional<std::string> claimed_by;
  std::int64_t expires_at_millis = 0;
};

// Failed attempts of one source within the lockout window.
struct Strikes {
  // `since` is the time of the first failure in the window, and `count` the failures from then on.
  int count = 0;
  std::int64_t since = 0;
};

// `codes_lock` guards the codes and the pairing strikes, `login_lock` the login strikes. Both are
// held for map work only, never across a database call.
struct DeviceStores {
  std::mutex codes_lock;
  std::map<std::string, PairingCode> codes;
  std::map<std::string, Strikes> pair_strikes;  // by source address
  std::mutex login_lock;
  std::map<std::string, Strikes> login_strikes;  // by "a:" address or "t:" terminal
};

// A function-local static is built once, on first use, even when several connection threads arrive
// together.
DeviceStores& stores() {
  static DeviceStores s;
  return s;
}

// A read asks the database nothing about its device: the terminal's row is
// looked at again at most this often (a revocation made on this program ends
// its sessions at once; one made by another program on the database is seen
// within this time), and the last-seen time is kept here and written later.
constexpr std::int64_t kTerminalRecheckMillis = 2'000;
constexpr std::int64_t kLastSeenWriteMillis = 60'000;

// Two clocks are in use: `checked_at` is in the units of now_millis(), the seen and written times
// are on the steady clock, so a change of the system time does not disturb the ages computed from
// them.
struct SeenTerminal {
  std::int64_t checked_at = 0;   // LAN clock of the last look at the row that found it active; 0: none
  std::chrono::steady_clock::time_point seen{};     // the newest request
  std::chrono::steady_clock::time_point written{};  // the seen time last written
  bool pending = false;          // seen since last written
};

// Keyed by terminal id and guarded by `lock`, which is released before any query runs.
struct SeenStore {
  std::mutex lock;
  std::unordered_map<std::string, SeenTerminal> by_terminal;
};

SeenStore& seen_store() {
  static SeenStore s;
  return s;
}

// Tells whether the source has used up its attempts. The caller must hold the lock that guards
// `m`, because an entry whose window has passed is erased here.
bool locked_out(std::map<std::string, Strikes>& m, const std::string& key, std::int64_t now,
                int limit = kFailuresPerSource) {
  auto it = m.find(key);
  if (it == m.end()) return false;
  if (now - it->second.since >= kLockoutMillis) {
    m.erase(it);
    return false;
  }
  // With a limit of 5, the fifth failure still gets the ordinary answer and the sixth attempt is
  // the first one barred.
  return it->second.count >= limit;
}

void strike(std::map<std::string, Strikes>& m, const std::string& key, std::int64_t now) {
  auto& s = m[key];
  // A new source or an elapsed window starts again from zero. Later failures leave `since` alone:
  // with failures at 0 s and 50 s, the count starts over at 60 s.
  if (s.count == 0 || now - s.since >= kLockoutMillis) s = Strikes{0, now};
  ++s.count;
}

LanReply reply_of(const std::expected<nlohmann::ordered_json, LanApiError>& r) {
  if (!r) return lan_error_reply(r.error());
  // The `replace` handler turns invalid UTF-8, which a stored name may hold, into the replacement
  // character; the default handler would throw.
  return lan_json_reply(r->dump(-1, ' ', false, json::error_handler_t::replace));
}

// The record's text member: required ones must be there; both must be text.
std::expected<std::string, LanReply> text_member(const json& j, const char* key, bool required) {
  auto it = j.find(key);
  // A null counts as absent only for an optional member. A required null goes on to the type check
  // and is refused there as not being a string.
  if (it == j.end() || (!required && it->is_null())) {
    if (!required) return std::string();
    return std::unexpected(LanReply{422, std::string(kPlainText),
                                    std::string("Failed to deserialize the JSON body into the target type: missing field `") +
                                        key + "`"});
  }
  if (!it->is_string())
    return std::unexpected(LanReply{422, std::string(kPlainText),
                                    std::string("Failed to deserialize the JSON body into the target type: invalid type "
                                                "for `") + key + "`: expected a string"});
  return it->get<std::string>();
}

std::string first_chars(std::string_view s, std::size_t n) { return common::first_chars(s, n); }

}  // namespace

std::string random_hex_token(std::size_t bytes) {
  auto r = platform::os_random_bytes(bytes);
  // Without system randomness the process stops, since a token from a weaker source could be
  // guessed.
  if (!r) {
    std::fputs("OS CSPRNG unavailable\n", stderr);
    std::abort();
  }
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  // Two digits for each byte, high half first: 0xAF gives "af", and 32 bytes give 64 characters.
  for (unsigned char c : *r) out += kDigits[c >> 4], out += kDigits[c & 15];
  return out;
}

// Gives 64 lower-case hex digits. Stored terminal hashes and session keys are compared with this
// exact form, so changing it would end every pairing.
std::string sha256_hex(std::string_view bytes) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(bytes.data(), bytes.size(), md, &len, EVP_sha256(), nullptr);
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < len; ++i) out += kDigits[md[i] >> 4], out += kDigits[md[i] & 15];
  return out;
}

// ---------------------------------------------------------------- pairing

std::expected<json, std::string> issue_pairing_code(const db::DbPool& pool, const json& payload) {
  if (auto r = ensure_food_schema(pool); !r) return std::unexpected(r.error());
  FoodLanState& state = food_lan_state();
  // The pool is handed to the shared state before the server starts, because the request handlers
  // fetch it from there.
  set_lan_db_pool(state, pool);
  FoodLanSettings s = read_food_lan_settings(pool);
  if (!s.enabled)
    return std::unexpected(
        "O servidor LAN do App Garçom está desativado. Ative-o antes de gerar o código de pareamento.");
  // A code is worth showing only while a server can take it, so a failed start ends the call
  // before one is drawn.
  if (auto r = start_food_lan_server(pool); !r) return std::unexpected(r.error());
  std::string host = arg_str_lan(payload, "host");
  if (host.empty()) host = local_ipv4();
  const std::string name = establishment_name(pool);
  auto raw = platform::os_random_bytes(4);
  if (!raw) {
    std::fputs("OS CSPRNG unavailable\n", stderr);
    std::abort();
  }
  std::uint32_t n = 0;
  for (unsigned char c : *raw) n = (n << 8) | c;
  char digits[8];
  // Padded with zeros to six digits: a remainder of 42 becomes "000042". The text must keep its
  // zeros, as codes are compared as strings.
  std::snprintf(digits, sizeof digits, "%06u", n % 1'000'000u);
  const std::string code = digits;
  const std::int64_t expires = now_millis() + kPairingTtlMillis;
  {
    DeviceStores& st = stores();
    std::lock_guard l(st.codes_lock);
    const std::int64_t now = now_millis();
    // Only expired codes go, so several codes may be live at once.
    std::erase_if(st.codes, [now](const auto& kv) { return kv.second.expires_at_millis <= now; });
    st.codes[code] = PairingCode{std::nullopt, expires};
  }
  const std::string qr = pairing_qr_payload(host, s.port, code, name, s.server_id);
  // A drawing that fails leaves `qrSvg` null; the code itself still works when typed.
  json svg = nullptr;
  if (auto drawn = sales::render_qr_svg(qr, 5)) svg = *drawn;
  return json{{"code", code},         {"host", host},
              {"port", s.port},       {"serverId", s.server_id},
              {"serverName", name},   {"protocolVersion", kLanProtocolVersion},
              {"expiresAtMillis", expires}, {"ttlSeconds", 300},
              {"qrPayload", qr},      {"qrSvg", svg}};
}

LanReply pair_terminal(const LanRequest& req) {
  auto body = read_json_body(req.body);
  if (!body) return body.error();
  const char* keys[] = {"pairingCode", "deviceId", "deviceName", "platform", "osVersion", "clientProtocolVersion"};
  std::string v[6];
  // The order of `keys` matters: the first three are required, and the code below reads the values
  // by their index.
  for (int i = 0; i < 6; ++i) {
    auto t = text_member(*body, keys[i], i < 3);
    if (!t) return t.error();
    v[i] = std::move(*t);
  }
  const auto refuse = [](LanApiError e) { return lan_error_reply(e); };
  if (auto p = check_protocol_header(req.headers); !p) return refuse(p.error());
  if (auto client = trimmed(v[5]); !client.empty())
    if (auto major = parse_protocol_major(client); !major || *major != 1)
      return refuse(lan_validation_error("Protocolo do cliente (" + v[5] + ") incompatível com servidor v" +
                                         std::string(kLanProtocolVersion) + "."));
  std::string code = trimmed(v[0]);
  // Lets the operator type separators: "123 456" and "123-456" both become "123456". Text without
  // exactly six digits is compared as it stands.
  std::string only_digits;
  for (char c : code)
    if (c >= '0' && c <= '9') only_digits += c;
  if (only_digits.size() == 6) code = only_digits;
  const std::string device_id = trimmed(v[1]);
  std::string device_name = first_chars(trimmed(v[2]), 120);
  if (device_name.empty()) device_name = "Terminal " + first_chars(device_id, 12);
  std::string platform = first_chars(trimmed(v[3]), 32);
  if (platform.empty()) platform = "Mobile";
  if (code.empty() || device_id.empty())
    return refuse(lan_validation_error("Informe o código de pareamento e o identificador do dispositivo."));
  {
    DeviceStores& st = stores();
    std::lock_guard l(st.codes_lock);
    const std::int64_t now = now_millis();
    // Done before the search, so an expired code can never match even if no new one has been
    // issued since.
    std::erase_if(st.codes, [now](const auto& kv) { return kv.second.expires_at_millis <= now; });
    // A source that keeps guessing is told the same as a wrong guess, without a look.
    const bool barred = locked_out(st.pair_strikes, req.peer, now, kPairFailuresPerSource);
    PairingCode* found = nullptr;
    if (!barred)
      for (auto& [live, entry] : st.codes)  // every live code compared, in constant time each
        if (live.size() == code.size() && CRYPTO_memcmp(live.data(), code.data(), code.size()) == 0) found = &entry;
    if (!found) {
      std::fprintf(stderr,
                   "[Quintavelor Food LAN] /pair rejeitado: código '%s' não encontrado ou expirado (device_id='%s', "
                   "códigos ativos=%zu)\n",
                   code.c_str(), device_id.c_str(), st.codes.size());
      // A barred attempt adds no strike, so knocking on during the lockout does not lengthen it.
      if (!barred) strike(st.pair_strikes, req.peer, now);
      return refuse(lan_validation_error(std::string(kCodeRefused)));
    }
    // The claim is made under the lock, so of two devices sending the same code at once only one
    // wins. The winner may call again with it, for instance after a lost reply or a failed write
    // below, and receives a fresh token.
    if (!found->claimed_by) found->claimed_by = device_id;
    else if (*found->claimed_by != device_id)
      return refuse(lan_validation_error("Este código de pareamento já foi utilizado por outro dispositivo. Gere um "
                                         "novo código no Quintavelor Desktop."));
  }
  FoodLanState& state = food_lan_state();
  auto pool = lan_db_pool(state);
  if (!pool) return refuse(pool.error());
  // The device gets the token and the database its hash, so a lost token cannot be read back; the
  // device has to pair again.
  const std::string token = random_hex_token(32);
  const std::string hash = sha256_hex(token);
  std::string server_id;
  {
    std::shared_lock l(state.settings_lock);
    server_id = state.settings.server_id;
  }
  const std::string name = establishment_name(*pool);
  if (auto r = ensure_food_schema(*pool); !r) return refuse(lan_internal_error(r.error()));
  auto w = store_paired_terminal(*pool, device_id, device_name, platform, hash);
  if (!w) return refuse(lan_internal_error("Falha ao gravar terminal pareado: " + db::db_error_message(w.error())));
  notify_desktop("terminal_paired");
  // The ordered type keeps the members in the order written here.
  nlohmann::ordered_json out;
  out["paired"] = true;
  out["message"] = "Terminal pareado com sucesso.";
  out["serverId"] = server_id;
  out["establishmentName"] = name;
  out["protocolVersion"] = kLanProtocolVersion;
  out["terminalToken"] = token;
  return reply_of(out);
}

void notify_desktop(std::string_view reason) { notify_desktop(food_lan_state(), reason); }

// ---------------------------------------------------------------- login and sessions

std::optional<std::string> bearer_token(const LanHeaders& headers) {
  // Header names are compared in lower case, so they must arrive that way. The first match
  // decides, even when its value turns out to be unusable.
  const std::string* v = nullptr;
  for (const auto& [k, val] : headers)
    if (k == "authorization") {
      v = &val;
      break;
    }
  if (!v) return std::nullopt;
  // A value with anything but tabs and printable ASCII counts as no token at all.
  for (unsigned char c : *v)
    if (c != '\t' && (c < 32 || c > 126)) return std::nullopt;
  std::string t = trimmed(*v);
  // The scheme is taken in two spellings, "Bearer" and "bearer"; any other gives none. The prefix
  // is seven characters long, which the substr below relies on.
  if (t.size() <= 6 || !(t.starts_with("Bearer ") || t.starts_with("bearer "))) return std::nullopt;
  std::string rest = trimmed(std::string_view(t).substr(7));
  if (rest.empty()) return std::nullopt;
  return rest;
}

// Gives the terminal's stored id and name. With a hash, the token is proved; without one, as
// require_lan_session calls it, the row is merely checked for being present and active, the
// session token having done the proving.
std::expected<std::pair<std::string, std::string>, LanApiError> authenticate_terminal(
    const db::DbPool& pool, std::string_view terminal_id, const std::optional<std::string>& token_hash, bool stamp) {
  const std::string id = trimmed(terminal_id);
  // The device's id is cast: a "?" takes the width of the column beside it,
  // and a longer id would answer the server's error instead of "not paired".
  auto rows = db::with_connection(pool, [&](db::Connection& c) {
    if (token_hash && !id.empty()) {
      const db::Param p[] = {id, *token_hash};
      return c.query(
          "SELECT FIRST 1 ID, NOME, ATIVO FROM FOOD_TERMINAIS WHERE ID = CAST(? AS VARCHAR(8191)) AND TOKEN_HASH = ?",
          p);
    }
    // A device that sends no id is found by its token alone; callers then go on with the id from
    // the row.
    if (token_hash) {
      const db::Param p[] = {*token_hash};
      return c.query("SELECT FIRST 1 ID, NOME, ATIVO FROM FOOD_TERMINAIS WHERE TOKEN_HASH = ?", p);
    }
    const db::Param p[] = {id};
    return c.query("SELECT FIRST 1 ID, NOME, ATIVO FROM FOOD_TERMINAIS WHERE ID = CAST(? AS VARCHAR(8191))", p);
  });
  if (!rows) return std::unexpected(lan_internal_error(db::db_error_message(rows.error())));
  if (rows->empty()) return std::unexpected(lan_unauthorized("Terminal não pareado ou token inválido."));
  json row = row_to_json_object(std::move(rows->front()));
  if (arg_i64_lan(row, "ATIVO") == 0)
    return std::unexpected(lan_unauthorized("Terminal revogado pelo operador no Quintavelor Desktop."));
  const std::string found = arg_str_lan(row, "ID");
  // The result is dropped on purpose: a failed time stamp must not refuse a valid terminal.
  if (stamp)
    (void)db::with_connection(pool, [&](db::Connection& c) {
    const db::Param p[] = {found};
    return c.exec("UPDATE FOOD_TERMINAIS SET ULTIMO_ACESSO = CURRENT_TIMESTAMP WHERE ID = ?", p);
  });
  return std::pair{found, arg_str_lan(row, "NOME")};
}

namespace {

// `absent` is the answer when the object, the group or the leaf is missing. A leaf that is there
// decides by itself: true or the integer 1 grants, and anything else, the text "1" included,
// denies.
bool leaf_granted(const json& user, const char* group, const char* leaf, bool absent) {
  auto p = user.find("permissoes");
  if (p == user.end() || !p->is_object()) return absent;
  auto g = p->find(group);
  if (g == p->end() || !g->is_object()) return absent;
  auto l = g->find(leaf);
  if (l == g->end()) return absent;
  return (l->is_boolean() && l->get<bool>()) || (l->is_number_integer() && l->get<std::int64_t>() == 1);
}

}  // namespace

// Turns the desktop user's privilege and permission leaves into the role and codes that
// require_lan_permission checks later. The codes are fixed at login: a change to the user shows at
// the next one.
std::pair<std::string, std::vector<std::string>> lan_role_and_permissions(const json& user) {
  const std::string privilege = common::ascii_lower(arg_str_lan(user, "privilegio"));
  if (privilege == "admin" || privilege == "gerente" || privilege == "supervisor" || privilege == "administrador")
    return {"SUPERVISOR",
            {"VIEW_TABLES", "OPEN_TABLE", "VIEW_MENU", "LAUNCH_ORDER", "CANCEL_UNSENT_ITEM", "CANCEL_SENT_ITEM",
             "VIEW_COMMANDS", "TRANSFER_TABLE_OR_COMMAND", "MERGE_COMMANDS", "SPLIT_BILL_PREVIEW", "COUNTER_SERVICE",
             "DELIVERY_SERVICE", "VIEW_PRODUCTION", "UPDATE_KITCHEN_STATUS", "VIEW_OPERATIONAL_METRICS",
             "MANAGE_SERVER_SETTINGS"}};
  // Tables and delivery are granted unless denied, the supervising and settings rights are denied
  // unless granted. A user with neither `permissoes` nor `permConfig` thus becomes GARCOM with
  // eleven codes: the six basic ones, three for tables and two for service.
  const bool tables = leaf_granted(user, "food", "mesas_comandas", true);
  const bool delivery = leaf_granted(user, "food", "delivery", true);
  const bool supervise =
      leaf_granted(user, "food", "fechar_cancelar", false) || leaf_granted(user, "pdv", "cancelar_desconto", false);
  auto pc = user.is_object() ? user.find("permConfig") : user.end();
  const bool config = leaf_granted(user, "food", "cadastros", false) ||
                      (user.is_object() && pc != user.end() && pc->is_boolean() && pc->get<bool>());
  // A set, so the reply lists the codes sorted.
  std::set<std::string> codes = {"VIEW_MENU", "LAUNCH_ORDER", "CANCEL_UNSENT_ITEM", "VIEW_COMMANDS",
                                 "VIEW_PRODUCTION", "SPLIT_BILL_PREVIEW"};
  if (tables) codes.insert({"VIEW_TABLES", "OPEN_TABLE", "TRANSFER_TABLE_OR_COMMAND"});
  if (delivery) codes.insert({"COUNTER_SERVICE", "DELIVERY_SERVICE"});
  if (supervise) codes.insert({"CANCEL_SENT_ITEM", "MERGE_COMMANDS", "VIEW_OPERATIONAL_METRICS"});
  if (supervise || config) codes.insert("UPDATE_KITCHEN_STATUS");
  if (config) codes.insert("MANAGE_SERVER_SETTINGS");
  // Supervising outranks the rest. ATENDENTE needs delivery and an explicit denial of tables, as a
  // missing leaf grants them.
  const std::string role = supervise ? "SUPERVISOR" : (delivery && !tables) ? "ATENDENTE" : "GARCOM";
  return {role, std::vector<std::string>(codes.begin(), codes.end())};
}

// Checks the terminal before the user, so a password is tried only for a paired device and the
// strikes can be kept under an id that the database confirmed.
LanReply device_login(const LanRequest& req) {
  auto body = read_json_body(req.body);
  if (!body) return body.error();
  auto username = text_member(*body, "username", true);
  if (!username) return username.error();
  auto password = text_member(*body, "password", true);
  if (!password) return password.error();
  const auto refuse = [](LanApiError e) { return lan_error_reply(e); };
  if (auto p = check_protocol_header(req.headers); !p) return refuse(p.error());
  FoodLanState& state = food_lan_state();
  auto pool = lan_db_pool(state);
  if (!pool) return refuse(pool.error());
  if (auto r = ensure_food_schema(*pool); !r) return refuse(lan_internal_error(r.error()));
  auto token = bearer_token(req.headers);
  if (!token) return refuse(lan_unauthorized("Token do terminal ausente. Pareie o dispositivo primeiro."));
  const std::string terminal_header = header_text(req.headers, "x-terminal-id");
  const std::string name_header = header_text(req.headers, "x-terminal-name");
  auto terminal = authenticate_terminal(*pool, terminal_header, sha256_hex(*token));
  if (!terminal) return refuse(terminal.error());
  const std::string user = trimmed(*username);
  if (user.empty() || password->empty()) return refuse(lan_validation_error("Informe usuário e senha."));

  DeviceStores& st = stores();
  // The prefixes keep the two kinds of key apart in one map. Counting both slows one address using
  // many terminals as well as one terminal changing addresses.
  const std::string by_address = "a:" + req.peer, by_terminal = "t:" + terminal->first;
  {
    std::lock_guard l(st.login_lock);
    const std::int64_t now = now_millis();
    // The answer is the one a wrong password gets, and the password is not tried at all.
    if (locked_out(st.login_strikes, by_address, now) || locked_out(st.login_strikes, by_terminal, now))
      return refuse(lan_invalid_credentials());
  }
  std::string login_name = user;
  // The login goes on with the name as stored, so "maria" finds "MARIA". If the look-up fails or
  // finds nobody, the typed name is used and the login itself decides.
  if (auto stored = find_user_login_name(*pool, user); stored && *stored && !(*stored)->empty()) login_name = **stored;
  auto outcome = users::users_settings_dispatch(*pool, "users.login", json{{"nome", login_name}, {"senha", *password}});
  if (outcome.is_not_mine()) return refuse(lan_internal_error("Módulo de autenticação indisponível."));
  if (outcome.is_error()) return refuse(lan_internal_error(outcome.error));
  const json& reply = outcome.value;
  auto ok = reply.is_object() ? reply.find("success") : reply.end();
  // Only a boolean true is a success. Every other reply counts as wrong credentials and strikes
  // both keys, whereas the module errors above leave the counts alone.
  if (!reply.is_object() || ok == reply.end() || !ok->is_boolean() || !ok->get<bool>()) {
    std::lock_guard l(st.login_lock);
    const std::int64_t now = now_millis();
    strike(st.login_strikes, by_address, now);
    strike(st.login_strikes, by_terminal, now);
    return refuse(lan_invalid_credentials());
  }
  auto u = reply.find("user");
  if (u == reply.end()) return refuse(lan_internal_error("Resposta de login incompleta."));
  {
    // A success wipes both counts, so earlier slips do not add up with later ones.
    std::lock_guard l(st.login_lock);
    st.login_strikes.erase(by_address);
    st.login_strikes.erase(by_terminal);
  }
  const std::string user_id = std::to_string(arg_i64_lan(*u, "id"));
  const std::string name = arg_str_lan(*u, "nome");
  auto [role, permissions] = lan_role_and_permissions(*u);
  const std::string session_token = random_hex_token(32);
  const std::int64_t expires = now_millis() + kLanSessionTtlMillis;
  LanSession session{user_id, name, name, role, terminal->first,
                     name_header.empty() ? terminal->second : name_header,
                     std::set<std::string>(permissions.begin(), permissions.end()), expires};
  {
    std::lock_guard l(state.sessions_lock);
    evict_expired_lan_sessions(state.sessions, now_millis());
    // A device that logs in again and again keeps its newest sessions only.
    std::vector<std::pair<std::int64_t, std::string>> mine;
    for (const auto& [k, s] : state.sessions)
      if (s.terminal_id == session.terminal_id) mine.emplace_back(s.expires_at_millis, k);
    // Room is made for the session about to be added. Every session gets the same lifetime, so
    // sorting by expiry puts the oldest first: with 18 held, the loop erases three and keeps 15,
    // and the new one makes 16.
    if (mine.size() >= kSessionsPerTerminal) {
      std::sort(mine.begin(), mine.end());
      for (std::size_t i = 0; i + kSessionsPerTerminal - 1 < mine.size(); ++i) state.sessions.erase(mine[i].second);
    }
    // Kept under the hash of the token; the token itself goes only into the reply.
    state.sessions[sha256_hex(session_token)] = session;
  }
  nlohmann::ordered_json out;
  out["userId"] = user_id;
  out["username"] = name;
  out["displayName"] = name;
  out["role"] = role;
  out["permissions"] = permissions;
  out["sessionToken"] = session_token;
  out["expiresAtMillis"] = expires;
  return reply_of(out);
}

// The gate for a device's request: protocol version, token, session, terminal name and then, at
// intervals, the terminal's row. It returns a copy, so the caller needs no lock and is unaffected
// if the session is erased meanwhile.
std::expected<LanSession, LanApiError> require_lan_session(const LanHeaders& headers) {
  if (auto p = check_protocol_header(headers); !p) return std::unexpected(p.error());
  auto token = bearer_token(headers);
  if (!token) return std::unexpected(lan_unauthorized("Cabeçalho Authorization Bearer ausente."));
  FoodLanState& state = food_lan_state();
  LanSession copy;
  {
    std::lock_guard l(state.sessions_lock);
    auto it = state.sessions.find(sha256_hex(*token));
    if (it == state.sessions.end())
      return std::unexpected(lan_unauthorized("Sessão expirada ou inválida. Faça login novamente."));
    if (now_millis() >= it->second.expires_at_millis) {
      state.sessions.erase(it);
      return std::unexpected(lan_unauthorized("Sessão expirada. Faça login novamente."));
    }
    copy = it->second;
  }
  // A session token is the device's that logged in: another terminal naming
  // itself with it is refused, the session left to its owner.
  if (const std::string named = header_text(headers, "x-terminal-id"); !named.empty() && named != copy.terminal_id)
    return std::unexpected(lan_unauthorized("Sessão não pertence a este terminal. Faça login novamente."));
  SeenStore& seen = seen_store();
  const std::int64_t now = now_millis();
  bool recheck = true;
  {
    std::lock_guard l(seen.lock);
    SeenTerminal& t = seen.by_terminal[copy.terminal_id];
    t.seen = std::chrono::steady_clock::now();
    t.pending = true;
    // A terminal looked at when the clock stood at 10,000 is trusted at 11,500 and looked at again
    // from 12,000. A clock set back also forces a look, or the old check would count for too long.
    recheck = t.checked_at == 0 || now - t.checked_at >= kTerminalRecheckMillis || now < t.checked_at;
  }
  if (!recheck) return copy;
  if (auto pool = lan_db_pool(state)) {
    // No lock is held during the query, and `stamp` is false because the last-seen time is written
    // later by write_lan_last_seen.
    auto t = authenticate_terminal(*pool, copy.terminal_id, std::nullopt, false);
    std::lock_guard l(seen.lock);
    // The entry is looked up anew, as the map may have been cleared during the query. The time
    // stored is the one from before it, and 0 after a refusal makes the next request ask again.
    seen.by_terminal[copy.terminal_id].checked_at = t ? now : 0;
    if (!t) return std::unexpected(t.error());
  }
  return copy;
}

// Zeroing the check time sends the terminal's next request to the database, so a revocation or a
// new pairing is noticed without waiting for the interval.
void forget_lan_terminal_check(std::string_view terminal_id) {
  SeenStore& seen = seen_store();
  std::lock_guard l(seen.lock);
  if (auto it = seen.by_terminal.find(std::string(terminal_id)); it != seen.by_terminal.end()) it->second.checked_at = 0;
}

// Collects the due terminals under the lock, then writes them without it. `all` ignores the
// interval, but a terminal with nothing new since its last write is still skipped.
void write_lan_last_seen(const db::DbPool& pool, bool all) {
  struct Due {
    std::string id;
    std::int64_t age_ms;
  };
  std::vector<Due> due;
  const auto now = std::chrono::steady_clock::now();
  SeenStore& seen = seen_store();
  {
    std::lock_guard l(seen.lock);
    for (auto& [id, t] : seen.by_terminal) {
      if (!t.pending || (!all && t.written != std::chrono::steady_clock::time_point{} &&
                         now - t.written < std::chrono::milliseconds(kLastSeenWriteMillis)))
        continue;
      const auto age = std::chrono::duration_cast<std::chrono::milliseconds>(now - t.seen).count();
      // The age may be slightly negative, because a request can stamp `seen` after `now` was taken
      // and before the lock was had; it is raised to 0. The upper limit of one day keeps the value
      // within the INTEGER of the statement.
      due.push_back({id, std::clamp<std::int64_t>(age, 0, 86'400'000)});
      // Cleared before the write, so that a request arriving during it sets the mark again and is
      // not lost.
      t.pending = false;
      t.written = now;
    }
  }
  if (due.empty()) return;
  // One short transaction for every device due; the time written is when the
  // device was last seen, not when this runs.
  auto w = db::with_connection(pool, [&](db::Connection& c) -> db::ClientResult<void> {
    for (const Due& d : due) {
      // The age is negated, so DATEADD goes back from the database's own clock: a device seen
      // 1,500 ms ago is bound as -1500.
      const db::Param p[] = {-d.age_ms, d.id};
      if (auto r = c.exec("UPDATE FOOD_TERMINAIS SET ULTIMO_ACESSO = DATEADD(MILLISECOND, CAST(? AS INTEGER), "
                          "CURRENT_TIMESTAMP) WHERE ID = ?",
                          p);
          !r)
        return std::unexpected(std::move(r.error()));
    }
    return {};
  });
  if (!w) {
    // Kept for the next turn: a device seen is not forgotten for a failed write.
    std::lock_guard l(seen.lock);
    // Every terminal of the batch is marked again, including those already updated, since writing
    // one twice does no harm. The look-up does not insert, so entries cleared meanwhile stay gone.
    for (const Due& d : due)
      if (auto it = seen.by_terminal.find(d.id); it != seen.by_terminal.end()) {
        it->second.pending = true;
        // An empty time makes the terminal due at the next call, without waiting out the interval.
        it->second.written = {};
      }
  }
}

// Works on the session's own set of codes, with an exact match and no database access.
std::expected<void, LanApiError> require_lan_permission(const LanSession& session, std::string_view code) {
  if (session.permissions.contains(std::string(code))) return {};
  return std::unexpected(lan_forbidden("Usuário " + session.display_name + " sem permissão (" + std::string(code) +
                                       ") para executar esta operação."));
}

// Clears the strikes and what is remembered about terminals; pairing codes and sessions stay. The
// locks are taken one after another and never nested, so their order cannot deadlock with other
// callers.
void forget_lan_device_limits() {
  DeviceStores& st = stores();
  {
    std::lock_guard l(st.codes_lock);
    st.pair_strikes.clear();
  }
  {
    std::lock_guard l(st.login_lock);
    st.login_strikes.clear();
  }
  std::lock_guard l(seen_store().lock);
  // Last-seen marks not yet written go too, so a caller that wants them stored runs
  // write_lan_last_seen with `all` first. Each terminal's next request looks at its row again.
  seen_store().by_terminal.clear();
}

}  // namespace qv::food
