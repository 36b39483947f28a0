// The pure rules of the users module: trees, keys, chunks, readers.
#include <gtest/gtest.h>

#include <set>

#include "users/login.hpp"
#include "users/pdv_config.hpp"
#include "users/session_user.hpp"
#include "users/settings.hpp"

namespace qv::users {
namespace {

// Checks the rules of the users module that need no database: permission trees, the session user
// built from them, setting keys, text chunks, password hashes and the lenient flag reader. The
// tree tests flatten a tree with granted_leaves and compare sets of dotted paths instead of nested
// JSON. It recurses into objects and asks leaf_granted about anything else, so {"os":
// {"gerenciar": true}} gives "os.gerenciar" and a false leaf gives nothing. The tests share no
// state and build their own input, so they can run in any order.
std::set<std::string> granted_leaves(const json& tree, const std::string& prefix = "") {
  std::set<std::string> out;
  for (auto it = tree.begin(); it != tree.end(); ++it) {
    const std::string path = prefix.empty() ? it.key() : prefix + "." + it.key();
    if (it->is_object())
      out.merge(granted_leaves(*it, path));
    else if (leaf_granted(*it))
      out.insert(path);
  }
  return out;
}

// The sets are compared for equality, so a leaf that becomes granted by default fails here just as
// a missing one does.
TEST(PermissionTree, AllZeroFlagsGrantOnlyTheFixedLeaves) {
  auto t = permission_tree_from_flags(false, {});
  EXPECT_EQ(granted_leaves(t), (std::set<std::string>{"pdv.vendas", "pdv.abrir_fechar_caixa", "pdv.orcamento",
                                                      "pdv.dav", "food.mesas_comandas", "food.delivery",
                                                      "fiscal.emitir", "fiscal.calculadora_rtc"}));
  auto u = build_session_user({{"ID", 3}, {"NOME", "ana"}, {"PRIVILEGIO", " Vendedor "}}, t);
  // The eight fixed leaves must not raise a coarse session flag: none of them lies in a group
  // these flags stand for.
  for (auto k : {"permCadastro", "permFinanceiro", "permRelatorios", "permConfig", "permOsOrders", "permOsDashboard",
                 "permOsHistory", "permOsConfig"})
    EXPECT_EQ(u[k], false) << k;
  EXPECT_EQ(u["privilegio"], "Vendedor");
}

TEST(PermissionTree, ConfigAloneGrantsConfigLeavesButNeverUserManagement) {
  UserFlags f;
  f.config = true;
  auto leaves = granted_leaves(permission_tree_from_flags(false, f));
  for (auto l : {"fiscal.exportacao_contabil", "fiscal.configuracoes", "gestao.configuracoes.dados_empresa",
                 "gestao.configuracoes.backup", "gestao.configuracoes.atualizacoes"})
    EXPECT_TRUE(leaves.contains(l)) << l;
  EXPECT_FALSE(leaves.contains("gestao.configuracoes.usuarios"));
  UserFlags r;
  r.relatorios = true;
  // This leaf has two sources: the settings flag, checked above, or the reports flag alone.
  EXPECT_TRUE(granted_leaves(permission_tree_from_flags(false, r)).contains("fiscal.exportacao_contabil"));
  UserFlags o;
  o.os_orders = true;
  auto os = granted_leaves(permission_tree_from_flags(false, o));
  // One order flag opens three order leaves together, while the dashboard leaf stays closed.
  EXPECT_TRUE(os.contains("os.gerenciar") && os.contains("os.agendamentos") && os.contains("os.finalizar"));
  EXPECT_FALSE(os.contains("os.dashboard"));
}

TEST(PermissionTree, StoredTreeWinsAndOnlyTrueOrIntegerOneGrant) {
  UserFlags flags;
  flags.os_orders = true;
  // Tree and flags disagree on purpose. The flag and the PERM_OS_ORDERS column say yes to orders,
  // the stored tree says no, and the session below must follow the tree.
  const json stored = {{"gestao", {{"cadastros", {{"produtos", true}}}}}, {"os", {{"gerenciar", false}}}};
  auto tree = resolve_user_permissions(nullptr, stored, flags, false);
  auto u = build_session_user({{"ID", 4}, {"PERM_OS_ORDERS", 1}, {"PRIVILEGIO", "Vendedor"}}, tree);
  // A single granted leaf, gestao.cadastros.produtos, is enough to raise the coarse flag of its
  // group.
  EXPECT_EQ(u["permCadastro"], true);
  EXPECT_EQ(u["permOsOrders"], false);
  // "[]" is a tree as it is; invalid JSON falls through to the settings rows, then the flags.
  EXPECT_EQ(resolve_user_permissions("[]", stored, flags, false), json::array());
  EXPECT_EQ(resolve_user_permissions("{nope", stored, flags, false), stored);
  EXPECT_EQ(resolve_user_permissions("{nope", std::nullopt, flags, false), permission_tree_from_flags(false, flags));
  // The JSON type counts as well as the value: the integer 1 grants, while the floating-point 1.0
  // and the texts "1" and "true" do not.
  struct Case { json leaf; bool granted; } cases[] = {{1, true}, {true, true}, {1.0, false}, {"1", false},
                                                       {"true", false}, {0, false}, {nullptr, false}};
  for (const auto& c : cases) EXPECT_EQ(leaf_granted(c.leaf), c.granted) << c.leaf.dump();
  // An array is accepted as a stored tree, so a path lookup in one has to answer no instead of
  // throwing.
  EXPECT_FALSE(permission_path_granted(json::array(), "os.gerenciar"));
}

TEST(SessionUser, AdministratorTestAndCallerFromPayload) {
  // The role is compared trimmed and without regard to case, but as a whole word, so
  // "Administradora" does not pass for its prefix.
  for (auto s : {"Administrador", "ADMIN", " admin ", " ADMINISTRADOR\t"}) EXPECT_TRUE(is_admin_privilege(s)) << s;
  for (auto s : {"Administradora", "adm", ""}) EXPECT_FALSE(is_admin_privilege(s)) << s;
  auto c = session_user_from_payload({{"user", {{"id", "7"}, {"privilegio", "admin"}}}});
  ASSERT_TRUE(c);
  EXPECT_EQ(c->id, 7);
  EXPECT_TRUE(c->admin);
  // An id that is zero, fractional or led by a blank gets the same answer as a payload without a
  // user.
  for (const json& p : {json{{"user", {{"id", 0}}}}, json{{"user", {{"id", 2.5}}}}, json{{"user", {{"id", " 7"}}}},
                        json{{"x", 1}}, json(nullptr)})
    EXPECT_EQ(session_user_from_payload(p).error(), "Autenticação obrigatória.") << p.dump();
  // 3000000000 fits 64 bits but lies above the signed 32-bit maximum of 2147483647; the two texts
  // overflow 64 bits as well. An id too large has its own message.
  for (const json& id : {json(3000000000LL), json("99999999999999999999"), json("+99999999999999999999")})
    EXPECT_EQ(session_user_from_payload({{"user", {{"id", id}}}}).error(), "Usuário autenticado inválido.") << id.dump();
  // A number below the 64-bit range counts as a non-positive id, so it gets the message for a
  // missing login, not the one for an id too large.
  EXPECT_EQ(session_user_from_payload({{"user", {{"id", "-99999999999999999999"}}}}).error(), "Autenticação obrigatória.");
}

TEST(SessionUser, UuidAndTextReader) {
  // Repeated because the digits are random and one draw could pass by luck. Index 14 is the
  // version digit (8+1+4+1) and index 19 the variant digit (14+4+1).
  for (int i = 0; i < 50; ++i) {
    auto u = new_uuid_v4();
    ASSERT_EQ(u.size(), 36u);
    EXPECT_EQ(u[14], '4');
    EXPECT_NE(std::string("89ab").find(u[19]), std::string::npos);
  }
  EXPECT_EQ(json_value_text(true), "true");
  EXPECT_EQ(json_value_text(12), "12");
  EXPECT_EQ(json_value_text(nullptr), "");
  EXPECT_EQ(json_value_text(json::array()), "");
}

TEST(SettingsKeys, UserPermsKeysAndNumberedChunks) {
  // The pair is user id and chunk number; a key without a chunk number reads as chunk 0.
  EXPECT_EQ(parse_user_perms_key("USER_PERMS_12"), (std::pair<int64_t, int64_t>{12, 0}));
  EXPECT_EQ(parse_user_perms_key("USER_PERMS_+12"), (std::pair<int64_t, int64_t>{12, 0}));
  EXPECT_EQ(parse_user_perms_key("USER_PERMS_1_2"), (std::pair<int64_t, int64_t>{1, 2}));
  // A second underscore promises a chunk number, so "USER_PERMS_1_" is refused rather than read as
  // chunk 0.
  for (auto k : {"USER_PERMS_", "USER_PERMS_x", "USER_PERMS_1_", "USER_PERMS_1_-1", "USER_PERMSX_1"})
    EXPECT_FALSE(parse_user_perms_key(k)) << k;
  EXPECT_EQ(join_chunks({{2, "c"}, {0, "a"}, {1, "b"}}), "abc");
  for (auto k : {"DATABASE_ID", "FISCAL_LAN_PROXY_TOKEN", "LOGO_DATA_URL", "LOGO_DATA_URL_3", "USER_PERMS_5"})
    EXPECT_TRUE(is_reserved_setting_key(k)) << k;
  EXPECT_FALSE(is_reserved_setting_key("NOME_EMPRESA"));
}

TEST(SettingsChunks, NeverCutACharacter) {
  EXPECT_TRUE(split_utf8_chunks("", 450).empty());
  const std::string head = "data:image/png;base64,";
  // The limit covers the whole URL, prefix included: exactly kMaxDataUrlBytes passes and one byte
  // more fails.
  EXPECT_TRUE(is_storable_data_url(head + std::string(kMaxDataUrlBytes - head.size(), 'A')));
  EXPECT_FALSE(is_storable_data_url(head + std::string(kMaxDataUrlBytes - head.size() + 1, 'A')));
  EXPECT_FALSE(is_storable_data_url("data:image"));
  // 1253 bytes split as 450 + 450 + 353.
  auto p = split_utf8_chunks(std::string(1253, 'a'), 450);
  ASSERT_EQ(p.size(), 3u);
  EXPECT_EQ(p[0].size(), 450u);
  EXPECT_EQ(p[2].size(), 353u);
  // 449 ASCII bytes, then a two-byte "ç": the character moves whole to the next chunk.
  auto q = split_utf8_chunks(std::string(449, 'a') + "çb", 450);
  ASSERT_EQ(q.size(), 2u);
  EXPECT_EQ(q[0].size(), 449u);
  EXPECT_EQ(q[1], "çb");
}

TEST(Passwords, HashFormAndPrefixRule) {
  auto h = hash_password("segredo");
  ASSERT_TRUE(h);
  // 7 bytes of "$2b$10$", 22 of salt and 31 of digest make 60.
  EXPECT_EQ(h->size(), 60u);
  EXPECT_TRUE(h->starts_with("$2b$10$"));
  EXPECT_TRUE(verify_password("segredo", *h));
  EXPECT_FALSE(verify_password(" segredo", *h));
  // is_bcrypt_hash looks at length and prefix, not at whether the digest could be real: 4 + 54 is
  // too short, 4 + 56 fits.
  EXPECT_FALSE(is_bcrypt_hash("$2b$" + std::string(54, 'x')));  // 58 bytes
  EXPECT_FALSE(is_bcrypt_hash("$3b$" + std::string(56, 'x')));
  EXPECT_TRUE(is_bcrypt_hash("$2y$" + std::string(56, 'x')));
}

TEST(PdvConfig, LenientFlagReader) {
  // Unknown text such as "yes" is false even when the default is true; null and an array fall back
  // to the default. The integers 2 and -1 read as true, 0.5 as false.
  struct Case { json v; bool d; bool expected; } cases[] = {
      {"Sim", false, true}, {"TRUE", false, true}, {"yes", true, false}, {nullptr, true, true},
      {2, false, true},     {-1, false, true},     {0.5, true, false},   {json::array(), true, true}};
  for (const auto& c : cases) EXPECT_EQ(arg_flag_or({{"f", c.v}}, "f", c.d), c.expected) << c.v.dump();
  EXPECT_EQ(kDefaultShortcuts.size(), 153u);
}

}  // namespace
}  // namespace qv::users
