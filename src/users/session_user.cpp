/*
 * Builds the permission part of an operator's session and reads it back from later payloads. On
 * the way out, resolve_user_permissions picks a tree from the given JSON text, the stored one or
 * the row's flag columns, and build_session_user packs it with the row's identity. On the way in,
 * session_user_from_payload validates the "user" object, and the permission functions test single
 * leaves of its tree. Loading, saving and deleting stored trees share one key format in
 * CONFIGURACOES, so a change to it must reach all three.
 */
#include "users/session_user.hpp"

#include <sys/random.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <vector>

#include "db/row_json.hpp"
#include "common/text.hpp"
#include "users/settings.hpp"

namespace qv::users {

namespace {

// Strips spaces and the control characters from tab to carriage return, without depending on the
// locale. The result points into the caller's buffer, which must outlive it.
std::string_view trim_ascii(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || (s.front() >= '\t' && s.front() <= '\r'))) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || (s.back() >= '\t' && s.back() <= '\r'))) s.remove_suffix(1);
  return s;
}

// Folds only A to Z; bytes of accented letters must match exactly.
bool iequals_ascii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// Optional sign, then decimal digits only.
// `saturate`: digits past the 64-bit range read as INT64_MAX (a value above
// any limit) instead of as no number.
std::optional<int64_t> parse_signed(std::string_view s, bool allow_minus, bool saturate = false) {
  bool neg = false;
  if (!s.empty() && (s.front() == '+' || (allow_minus && s.front() == '-'))) {
    neg = s.front() == '-';
    s.remove_prefix(1);
  }
  // Checked before from_chars, so an empty text, "12a" or a second sign as in "+-5" is no number.
  if (s.empty() || !std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; })) return std::nullopt;
  uint64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // The magnitude is limited to INT64_MAX for both signs, so the negation below cannot overflow.
  // The price is that -9223372036854775808 is refused. Saturation applies to positive values only.
  if (ec != std::errc() || p != s.data() + s.size() || v > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
    if (saturate && !neg) return std::numeric_limits<int64_t>::max();
    return std::nullopt;
  }
  return neg ? -static_cast<int64_t>(v) : static_cast<int64_t>(v);
}

constexpr std::string_view kUserPermsPrefix = "USER_PERMS_";

}  // namespace

// Null, arrays and objects give an empty text, so callers treat a null column like a missing one;
// 5 gives "5" and true gives "true".
std::string json_value_text(const json& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_number() || v.is_boolean()) return v.dump();
  return {};
}

// Outer whitespace and ASCII case do not matter: " Admin " is an administrator.
bool is_admin_privilege(std::string_view privilege) {
  auto t = trim_ascii(privilege);
  return iequals_ascii(t, "admin") || iequals_ascii(t, "administrador");
}

// There are two kinds of refusal: a missing, unreadable or non-positive id asks for a login, while
// an id above the 32-bit range is reported as an invalid user.
std::expected<Caller, std::string> session_user_from_payload(const json& payload) {
  static const std::string kAuth = "Autenticação obrigatória.";
  if (!payload.is_object()) return std::unexpected(kAuth);
  auto it = payload.find("user");
  if (it == payload.end() || !it->is_object()) return std::unexpected(kAuth);
  const json& user = *it;
  auto id_it = user.find("id");
  if (id_it == user.end()) return std::unexpected(kAuth);
  std::optional<int64_t> id;
  if (id_it->is_number_integer()) {
    // Read as int64_t, such a value would turn negative and be reported as a missing login;
    // INT64_MAX leads to the invalid-user answer below.
    if (id_it->is_number_unsigned() && id_it->get<uint64_t>() > static_cast<uint64_t>(INT64_MAX))
      id = INT64_MAX;
    else
      id = id_it->get<int64_t>();
  } else if (id_it->is_string()) {
    // Digits past the 64-bit range are still an id above the limit, not a missing one.
    id = parse_signed(id_it->get_ref<const std::string&>(), true, true);
  }
  if (!id || *id < 1) return std::unexpected(kAuth);
  // Must come before the narrowing cast: 4294967297 cut to 32 bits would become user 1.
  if (*id > std::numeric_limits<int32_t>::max()) return std::unexpected(std::string("Usuário autenticado inválido."));
  Caller c;
  c.user = user;
  c.id = static_cast<int32_t>(*id);
  c.admin = is_admin_privilege(json_value_text(user.value("privilegio", json())));
  return c;
}

// Only true and the integer 1 grant. 2, 1.0, "1" and null all deny.
bool leaf_granted(const json& v) {
  if (v.is_boolean()) return v.get<bool>();
  return v.is_number_integer() && v == 1;
}

bool gestao_section_granted(const json& tree, std::string_view section) {
  if (!tree.is_object()) return false;
  auto g = tree.find("gestao");
  if (g == tree.end() || !g->is_object()) return false;
  auto s = g->find(std::string(section));
  if (s == g->end() || !s->is_object()) return false;
  // One granted leaf opens the section. Only direct members are looked at, so an object nested in
  // the section grants nothing.
  return std::any_of(s->begin(), s->end(), [](const json& leaf) { return leaf_granted(leaf); });
}

// Walks one object level per dotted part: "os.gerenciar" goes to "os", then to its "gerenciar". A
// missing part or a step into something that is no object denies.
bool permission_path_granted(const json& tree, std::string_view path) {
  const json* node = &tree;
  while (true) {
    auto dot = path.find('.');
    auto part = path.substr(0, dot);
    if (!node->is_object()) return false;
    auto it = node->find(std::string(part));
    if (it == node->end()) return false;
    node = &*it;
    // A path that ends on a group denies as well, because an object is no granted leaf.
    if (dot == std::string_view::npos) return leaf_granted(*node);
    path.remove_prefix(dot + 1);
  }
}

// An administrator passes at once. Otherwise a missing tree, group or leaf gives when_absent, as
// does a null group or leaf, while a "pdv" that is present but no object denies. A user that is no
// object is denied even when when_absent is true.
bool checkout_permission(const json& user, std::string_view leaf, bool when_absent) {
  if (!user.is_object()) return false;
  const auto priv = user.find("privilegio");
  if (priv != user.end() && priv->is_string() && is_admin_privilege(priv->get_ref<const std::string&>())) return true;
  const auto tree = user.find("permissoes");
  if (tree == user.end() || !tree->is_object()) return when_absent;
  const auto group = tree->find("pdv");
  if (group == tree->end() || group->is_null()) return when_absent;
  if (!group->is_object()) return false;
  const auto it = group->find(std::string(leaf));
  if (it == group->end() || it->is_null()) return when_absent;
  return leaf_granted(*it);
}

PermissionTree default_permission_tree(bool a, bool cad, bool fin, bool rel, bool cfg, bool os_config) {
  // An administrator gets true for whatever is passed, so v(false) marks a leaf that the flags
  // alone never grant.
  auto v = [a](bool x) { return a || x; };
  json t;
  t["pdv"] = {{"vendas", true},
              {"abrir_fechar_caixa", true},
              {"sangria_suprimento", v(false)},
              {"cancelar_desconto", v(false)},
              {"orcamento", true},
              {"dav", true},
              {"troca_mercadorias", v(false)},
              {"relatorios", v(false)}};
  t["os"] = {{"gerenciar", true}, {"agendamentos", true}, {"dashboard", true},
             {"finalizar", true}, {"historico", true},    {"configuracoes", v(os_config)}};
  t["food"] = {{"mesas_comandas", true},
               {"fechar_cancelar", v(false)},
               {"delivery", true},
               {"ifood", v(false)},
               {"cadastros", v(cad)}};
  t["fiscal"] = {{"emitir", true},
                 {"mde", v(false)},
                 {"contingencia", v(false)},
                 {"inutilizar", v(false)},
                 {"calculadora_rtc", true},
                 {"exportacao_contabil", v(rel || cfg)},
                 {"configuracoes", v(cfg)}};
  json g;
  for (auto k : {"clientes", "produtos", "alertas_estoque", "fornecedores", "transportadoras", "compras_xml",
                 "tabelas_preco", "cadastros_avancados", "mov_comercial"})
    g["cadastros"][k] = v(cad);
  for (auto k : {"contas_pagar", "contas_receber", "fluxo_caixa", "livro_caixa", "bancos_ofx", "cheques",
                 "cartoes_taxas", "plano_contas", "taxas_juros"})
    g["financeiro"][k] = v(fin);
  for (auto k : {"operacoes", "faturamento_lucro", "mov_caixa", "posicao_estoque", "produtos", "mov_estoque",
                 "analise_vendas"})
    g["relatorios"][k] = v(rel);
  for (auto k : {"dados_empresa", "impressora", "perifericos", "config_pdv", "backup", "atualizacoes"})
    g["configuracoes"][k] = v(cfg);
  // Only an administrator or a stored tree grants user management.
  g["configuracoes"]["usuarios"] = v(false);
  t["gestao"] = std::move(g);
  return t;
}

PermissionTree permission_tree_from_flags(bool is_admin, const UserFlags& f) {
  auto t = default_permission_tree(is_admin, f.cadastro, f.financeiro, f.relatorios, f.config, f.os_config);
  // The default tree grants nearly the whole "os" group to everyone, so for other users it is
  // replaced by their own flags. With only os_history set, "historico" is true and the other five
  // leaves are false.
  if (!is_admin)
    t["os"] = {{"gerenciar", f.os_orders},   {"agendamentos", f.os_orders}, {"dashboard", f.os_dashboard},
               {"finalizar", f.os_orders},   {"historico", f.os_history},   {"configuracoes", f.os_config}};
  return t;
}

UserFlags flags_of_row(const json& row) {
  // A missing column, a null or a text reads as off; only the integer 1 switches a flag on.
  auto set = [&](const char* col) {
    auto it = row.find(col);
    return it != row.end() && it->is_number_integer() && *it == 1;
  };
  // Filled by position, so this order has to follow the members of UserFlags.
  return {set("PERM_CADASTRO"),  set("PERM_FINANCEIRO"),   set("PERM_RELATORIOS"), set("PERM_CONFIG"),
          set("PERM_OS_ORDERS"), set("PERM_OS_DASHBOARD"), set("PERM_OS_HISTORY"), set("PERM_OS_CONFIG")};
}

// Splits a key into user id and chunk number: USER_PERMS_12 gives (12, 0) and USER_PERMS_12_3
// gives (12, 3). USER_PERMS_12_ and USER_PERMS_12_3_1 are refused, since what follows the id's
// underscore must be digits only.
std::optional<std::pair<int64_t, int64_t>> parse_user_perms_key(std::string_view key) {
  if (!key.starts_with(kUserPermsPrefix)) return std::nullopt;
  key.remove_prefix(kUserPermsPrefix.size());
  auto us = key.find('_');
  auto id = parse_signed(key.substr(0, us), false);
  if (!id) return std::nullopt;
  if (us == std::string_view::npos) return std::pair{*id, int64_t{0}};
  auto rest = key.substr(us + 1);
  // parse_signed would accept the plus, but a chunk number may not carry one.
  if (rest.empty() || rest.front() == '+') return std::nullopt;
  auto n = parse_signed(rest, false);
  if (!n) return std::nullopt;
  return std::pair{*id, *n};
}

std::string user_perms_key(int64_t id) { return std::string(kUserPermsPrefix) + std::to_string(id); }

std::string join_chunks(std::vector<std::pair<int64_t, std::string>> chunks) {
  // Sorted by number because key text would put chunk 10 before chunk 2, and the joined JSON would
  // be scrambled.
  std::stable_sort(chunks.begin(), chunks.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::string out;
  for (auto& p : chunks) out += p.second;
  return out;
}

// A failed query, no rows and text that is no JSON object all give nothing, and
// resolve_user_permissions then falls back to the flags.
std::optional<PermissionTree> load_user_permissions(db::Connection& c, int64_t id) {
  if (id < 1) return std::nullopt;
  const auto key = user_perms_key(id);
  // The prefix ends in an underscore because USER_PERMS_1 alone would also match the keys of user
  // 12. STARTING WITH takes the underscore literally, unlike LIKE.
  db::Param p[] = {key, key + "_"};
  auto rows = c.query("SELECT CHAVE, VALOR FROM CONFIGURACOES WHERE CHAVE = ? OR CHAVE STARTING WITH ?", p);
  if (!rows) return std::nullopt;
  std::vector<std::pair<int64_t, std::string>> chunks;
  for (auto& r : *rows) {
    auto row = db::row_to_json_ms(std::move(r));
    std::string chave(common::trim_unicode_ws(json_value_text(row.value("CHAVE", json()))));
    auto parsed = parse_user_perms_key(chave);
    // The prefix also matches keys such as USER_PERMS_12_abc, which are no chunks and would spoil
    // the joined text.
    if (!parsed || parsed->first != id) continue;
    chunks.emplace_back(parsed->second, json_value_text(row.value("VALOR", json())));
  }
  if (chunks.empty()) return std::nullopt;
  // With exceptions off, a syntax error yields a discarded value, which the object test below
  // turns away.
  auto tree = json::parse(join_chunks(std::move(chunks)), nullptr, false);
  if (!tree.is_object()) return std::nullopt;
  return tree;
}

void delete_user_permissions(db::Connection& c, int64_t id) {
  const auto key = user_perms_key(id);
  db::Param p[] = {key, key + "_"};
  (void)c.exec("DELETE FROM CONFIGURACOES WHERE CHAVE = ? OR CHAVE STARTING WITH ?", p);
}

void save_user_permissions(db::Connection& c, int64_t id, const PermissionTree& tree) {
  if (id < 1 || !tree.is_object()) return;
  std::string text;
  try {
    // dump throws on text that is not valid UTF-8. Since this happens before the delete, such a
    // tree leaves the stored one in place.
    text = tree.dump();
  } catch (const json::exception&) {
    return;
  }
  // Old keys go first: when a tree shrinks from three chunks to one, the leftovers would otherwise
  // be joined to the new text at the next load.
  delete_user_permissions(c, id);
  const auto key = user_perms_key(id);
  auto chunks = split_utf8_chunks(text, kSettingsChunkBytes);
  static constexpr std::string_view kUpsert =
      "UPDATE OR INSERT INTO CONFIGURACOES (CHAVE, VALOR) VALUES (?, ?) MATCHING (CHAVE)";
  // A single chunk goes under the bare key, which reads back as chunk 0. Several are numbered from
  // 0 and no bare key is written, so the numbers stay distinct.
  if (chunks.size() == 1) {
    db::Param p[] = {key, chunks[0]};
    (void)c.exec(kUpsert, p);
    return;
  }
  for (size_t i = 0; i < chunks.size(); ++i) {
    db::Param p[] = {key + "_" + std::to_string(i), chunks[i]};
    (void)c.exec(kUpsert, p);
  }
}

// The order of precedence is the given JSON text, then the stored tree, then the flags; a text
// that does not parse falls through to the next source.
PermissionTree resolve_user_permissions(const json& permissoes_json, const std::optional<PermissionTree>& stored,
                                        const UserFlags& flags, bool is_admin) {
  if (permissoes_json.is_string()) {
    auto parsed = json::parse(permissoes_json.get<std::string>(), nullptr, false);
    if (!parsed.is_discarded()) return parsed;
  }
  if (stored && stored->is_object()) return *stored;
  return permission_tree_from_flags(is_admin, flags);
}

SessionUser build_session_user(const json& row, const PermissionTree& tree) {
  const auto f = flags_of_row(row);
  const std::string priv(trim_ascii(json_value_text(row.value("PRIVILEGIO", json()))));
  const bool a = is_admin_privilege(priv);
  json id = row.value("ID", json());
  SessionUser u;
  // An id that is no integer becomes 0, which session_user_from_payload refuses.
  u["id"] = id.is_number_integer() ? id.get<int64_t>() : 0;
  u["nome"] = json_value_text(row.value("NOME", json()));
  u["privilegio"] = priv;
  u["permissoes"] = tree;
  // The four management flags are true for an administrator, a set column or any granted leaf in
  // the section: with PERM_CADASTRO at 0, a granted "clientes" leaf still sets permCadastro.
  u["permCadastro"] = a || f.cadastro || gestao_section_granted(tree, "cadastros");
  u["permFinanceiro"] = a || f.financeiro || gestao_section_granted(tree, "financeiro");
  u["permRelatorios"] = a || f.relatorios || gestao_section_granted(tree, "relatorios");
  u["permConfig"] = a || f.config || gestao_section_granted(tree, "configuracoes");
  // Orders, dashboard and history follow the tree alone, so a stored tree overrides their columns;
  // permOsConfig also accepts its column.
  u["permOsOrders"] = a || permission_path_granted(tree, "os.gerenciar");
  u["permOsDashboard"] = a || permission_path_granted(tree, "os.dashboard");
  u["permOsHistory"] = a || permission_path_granted(tree, "os.historico");
  u["permOsConfig"] = a || f.os_config || permission_path_granted(tree, "os.configuracoes");
  return u;
}

std::string new_uuid_v4() {
  unsigned char b[16];
  size_t got = 0;
  // getrandom may deliver fewer bytes than asked or be interrupted by a signal, so the loop goes
  // on until all 16 are there. Any other error ends the process, as the buffer would hold no
  // random data.
  while (got < sizeof b) {
    ssize_t n = getrandom(b + got, sizeof b - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      std::fputs("OS CSPRNG unavailable\n", stderr);
      std::abort();
    }
    got += static_cast<size_t>(n);
  }
  // Marks the value as a version 4 UUID: the high half of byte 6 becomes 4 (0xAB turns into 0x4B)
  // and the top two bits of byte 8 become 10 (0xFF turns into 0xBF).
  b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (int i = 0; i < 16; ++i) {
    // Dashes before these bytes give the usual groups of 8, 4, 4, 4 and 12 digits.
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += kHex[b[i] >> 4];
    out += kHex[b[i] & 15];
  }
  return out;
}

}  // namespace qv::users
