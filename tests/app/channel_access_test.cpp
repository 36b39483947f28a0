/*
 * Checks who may call which channel: the public list, the test for a logged-in user,
 * has_permission, and the table that ties guarded channels to numbered requirement rows. Most
 * tests start from plain_user(), who is logged in but has no grants, and add one grant at a time
 * through JSON merge patches. The table is compared with a fixture file, then probed with many
 * small grants to show that its rows are consistent and distinct, and last compared with the
 * channel map.
 */
#include "app/channel_access.hpp"

#include "app/channel_map.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace qv::app {
namespace {

// A missing or invalid id gives this text, while a logged-in user without the right grant gets
// refusal(), so the tests can tell which check turned the call down.
const std::string kAuthRequired = "Autenticação obrigatória.";

std::string refusal(std::string_view channel) {
  return "Sem permissão para executar '" + std::string(channel) + "'.";
}

// channel -> row, as channel_permissions.tsv lists them
std::map<std::string, int> fixture_permissions() {
  std::ifstream in(std::string(QV_FIXTURES_DIR) + "/channel_permissions.tsv");
  EXPECT_TRUE(in);
  std::map<std::string, int> rows;
  for (std::string line; std::getline(in, line);) {
    // Blank lines and lines starting with # are skipped; any other line must be a row number, a
    // tab and a channel name.
    if (line.empty() || line.front() == '#') continue;
    const auto tab = line.find('\t');
    // A line "12<tab>abc" is stored as abc with row 12. emplace reports false for a name already
    // present, so a channel listed twice fails here instead of being dropped silently.
    EXPECT_TRUE(rows.emplace(line.substr(tab + 1), std::stoi(line.substr(0, tab))).second) << line;
  }
  return rows;
}

// The fixture's rows and the guarded channels the code adds to them: the
// terminal-pairing card sits with the backup settings, and the municipality
// search with the fiscal catalogue's searches, the address save with the
// fiscal settings' save.
std::map<std::string, int> expected_permissions() {
  // emplace leaves an existing entry alone, so if the fixture came to list one of these names, its
  // row would win and the total checked in EveryFixtureChannelCarriesItsRow would no longer add
  // up.
  auto rows = fixture_permissions();
  rows.emplace("create-terminal-pairing", 2);
  rows.emplace("fiscal-municipios-search", 1);
  rows.emplace("fiscal-save-company-address", 3);
  return rows;
}

// Used in both directions: these names must be public, and a mapped channel that is not among them
// must not be.
const std::vector<std::string> kPublic = {
    "login", "logout", "get-login-users", "get-usuario-logado", "splash-ready", "get-startup-status",
    "window-control", "get-app-version", "get-install-config", "save-install-config", "test-and-save-connection",
    "discover-server", "recovery-info", "recovery-forgot", "recovery-verify", "recovery-reset",
    "report-client-error",
    // first access: no administrator exists yet
    "complete-first-access", "get-first-admin-recovery-state", "list-initial-admins", "mark-first-admin-recovery",
};

// A logged-in user with nothing granted.
json plain_user() {
  // The id is valid and the coarse flags are present but false, so a refusal comes from the
  // missing grant and not from the login check.
  return json::parse(R"({
    "id": 7, "nome": "Ana", "privilegio": "operador",
    "permCadastro": false, "permFinanceiro": false, "permRelatorios": false, "permConfig": false,
    "permOsOrders": false, "permOsDashboard": false, "permOsHistory": false, "permOsConfig": false,
    "permissoes": {}
  })");
}

// plain_user() with a JSON merge patch applied (a null in the patch removes a member).
json user_with(const char* patch) {
  json user = plain_user();
  // A merge patch works member by member through nested objects, so a patch that sets one flag or
  // one leaf leaves the rest of the user as it was.
  user.merge_patch(json::parse(patch));
  return user;
}

// A fine key's dotted path as a merge patch that sets its leaf.
json grant_patch(std::string_view key, const json& leaf) {
  json patch = leaf;
  // Wraps the leaf from the last segment outwards. For gestao.financeiro.cheques the first round
  // finds the dot at 17 and makes {"cheques": leaf}, the second finds the dot at 6 and wraps that
  // in "financeiro", and the third finds no dot, wraps it in "gestao" and stops.
  for (std::size_t end = key.size();;) {
    const std::size_t dot = key.rfind('.', end - 1);
    const std::size_t start = dot == std::string_view::npos ? 0 : dot + 1;
    patch = json{{std::string(key.substr(start, end - start)), std::move(patch)}};
    if (dot == std::string_view::npos) break;
    end = dot;
  }
  return json{{"permissoes", std::move(patch)}};
}

TEST(PublicChannels, ExactlyTheListedNamesInExactCase) {
  for (const std::string& name : kPublic) EXPECT_TRUE(is_public_channel(name)) << name;
  // A change to the list above has to be made here too, so a name cannot slip in or out unnoticed.
  EXPECT_EQ(kPublic.size(), 21u);
  // Near misses: other case, extra spaces, a shortened or lengthened name, ordinary channels, and
  // an operation name where a channel name is expected.
  for (const char* name : {"Login", "login ", " login", "LOGOUT", "", "recovery", "recovery-info-",
                           "Complete-first-access", "complete-first-access ", "get-first-admin", "finalizar-venda",
                           "cancelar-venda", "users.login"})
    EXPECT_FALSE(is_public_channel(name)) << name;

  // No other mapped channel is public, and the first-access channels are rows of the map.
  const std::set<std::string> public_set(kPublic.begin(), kPublic.end());
  std::set<std::string> mapped;
  for (const ChannelRow& row : channel_rows()) {
    mapped.emplace(row.channel);
    // Comparing the two booleans catches both a public channel that is not listed and a listed one
    // that is not public.
    EXPECT_EQ(is_public_channel(row.channel), public_set.contains(std::string(row.channel))) << row.channel;
  }
  for (const char* name : {"complete-first-access", "get-first-admin-recovery-state", "list-initial-admins",
                           "mark-first-admin-recovery"})
    EXPECT_TRUE(mapped.contains(name)) << name;

  // A public channel never carries a requirement.
  for (const PermissionChannel& guarded : permission_channels())
    EXPECT_FALSE(is_public_channel(guarded.channel)) << guarded.channel;
}

TEST(LoggedUserTest, OnlyAPositive64BitIdCounts) {
  // The same number is given as a signed, an unsigned and a parsed JSON integer, because the
  // library stores these as different types. Text may have one plus sign and leading zeros, and
  // 9223372036854775807 is the largest value accepted.
  const json passing[] = {
      7, std::uint64_t{7}, json::parse("7"), "7", "+7", "007", "+007", std::int64_t{9223372036854775807},
      std::uint64_t{9223372036854775807}, "9223372036854775807", "+00009223372036854775807",
  };
  // 7.0 is refused for being a floating-point value although it is whole. 9223372036854775808 is
  // one past the signed 64-bit limit and must be refused, not wrapped to a negative number. Text
  // with spaces, a minus sign, two signs, other letters or a non-ASCII digit fails too.
  const json failing[] = {
      0, -5, 7.0, 1.0, " 7", "7 ", "-7", "", "+", "++7", "+-7", "0", "000", "+0", "7a", "1e3", "0x7", "٧",
      std::uint64_t{9223372036854775808u}, std::uint64_t{18446744073709551615u}, "9223372036854775808",
      "18446744073709551616", true, nullptr, json::array({7}), json{{"v", 7}},
  };
  // An administrator with every flag, so only the id decides.
  json admin = plain_user();
  admin["privilegio"] = "admin";
  for (const char* flag : {"permCadastro", "permFinanceiro", "permRelatorios", "permConfig", "permOsOrders",
                           "permOsConfig"})
    admin[flag] = true;

  // A guarded channel, unguarded ones and an unknown one have to give the same answer, which shows
  // that the id is checked whether or not the channel has a requirement.
  for (const char* channel : {"finalizar-venda", "cancelar-venda", "abrir-caixa", "canal-desconhecido"}) {
    for (const json& id : passing) {
      json user = admin;
      user["id"] = id;
      EXPECT_TRUE(check_channel_permission(channel, user).has_value()) << channel << " " << id.dump();
    }
    for (const json& id : failing) {
      json user = admin;
      user["id"] = id;
      // The error text is compared too: even an administrator gets the login message here, not the
      // permission one.
      EXPECT_EQ(check_channel_permission(channel, user), std::unexpected(kAuthRequired))
          << channel << " " << id.dump();
    }
    json no_id = admin;
    no_id.erase("id");
    EXPECT_EQ(check_channel_permission(channel, no_id), std::unexpected(kAuthRequired)) << channel;
    // 7 and "7" would pass as ids, but here they stand in place of the whole user, which must be
    // an object.
    for (const json& not_object : {json(nullptr), json(7), json("7"), json::array({admin})})
      EXPECT_EQ(check_channel_permission(channel, not_object), std::unexpected(kAuthRequired)) << channel;
  }
}

TEST(HasPermission, AdministratorTextIsTrimmedAndCaseFolded) {
  // A key that plain_user() does not hold, so only the privilege text can make the result true.
  const std::string_view none[] = {"gestao.financeiro.cheques"};
  const struct {
    json privilegio;
    bool admin;
  } cases[] = {
      {"admin", true},
      {" ADMIN \n", true},
      {"Administrador", true},
      {"ADMINISTRADOR", true},
      {"\t\v\f\r AdMiN", true},
      {"\u00a0\u2003admin\u3000\u2028", true},  // Unicode white space, not only ASCII
      {"admin.", false},
      {"administradorx", false},
      {"adm", false},
      {"admins", false},
      {"admin\u200b", false},       // a zero-width space is not white space
      {"\u0430dmin", false},        // Cyrillic a
      {"ADM\u0130N", false},        // only A to Z fold: a dotted capital I stays itself
      {"ad min", false},
      {"operador", false},
      {"", false},
      {json::array({"admin"}), false},
      {1, false},
      {nullptr, false},
  };
  for (const auto& c : cases) {
    json user = plain_user();
    user["privilegio"] = c.privilegio;
    EXPECT_EQ(has_permission(user, "permConfig", none), c.admin) << c.privilegio.dump();
    // With an empty key list the administrator still passes, so the privilege text does not depend
    // on a fine key being asked for.
    EXPECT_EQ(has_permission(user, "permConfig", {}), c.admin) << c.privilegio.dump();
  }
  json no_privilege = plain_user();
  // A missing privilege counts as not being an administrator, and a user that is no object is
  // refused even if it is the text "admin" itself.
  no_privilege.erase("privilegio");
  EXPECT_FALSE(has_permission(no_privilege, "permConfig", none));
  for (const json& not_object : {json(nullptr), json("admin"), json::array({"admin"})})
    EXPECT_FALSE(has_permission(not_object, "permConfig", none));
}

TEST(HasPermission, CoarseFlagCountsOnlyAsJsonTrue) {
  const struct {
    json value;
    bool grants;
  } cases[] = {{true, true}, {false, false}, {1, false}, {"true", false}, {1.0, false}, {nullptr, false},
               {json::array({true}), false}, {json{{"x", true}}, false}};
  for (const auto& c : cases) {
    json user = plain_user();
    user["permFinanceiro"] = c.value;
    EXPECT_EQ(has_permission(user, "permFinanceiro", {}), c.grants) << c.value.dump();
    // permFinanceiro is the member being varied, so a true value there must not spill over to
    // permConfig.
    EXPECT_FALSE(has_permission(user, "permConfig", {})) << c.value.dump();  // the flag asked for, no other
  }
  EXPECT_FALSE(has_permission(plain_user(), "permfinanceiro", {}));
}

TEST(HasPermission, FineLeafGrantsOnlyAsTrueOrIntegerOne) {
  // One key with two segments, looked up as the member cancelar_desconto inside the member pdv of
  // permissoes.
  const std::string_view key[] = {"pdv.cancelar_desconto"};
  const struct {
    const char* permissoes;
    // The rows vary the leaf first and then the path. 18446744073709551617 is 2 to the 64th plus
    // 1, which would turn into 1 if it were cut to 64 bits, so it must not grant. A parent set to
    // true, a parent that is an array and a single member with a dot in its name do not stand for
    // the path.
    bool grants;
  } cases[] = {
      {R"({"pdv": {"cancelar_desconto": true}})", true},
      {R"({"pdv": {"cancelar_desconto": 1}})", true},
      {R"({"pdv": {"cancelar_desconto": "true"}})", false},
      {R"({"pdv": {"cancelar_desconto": 1.0}})", false},
      {R"({"pdv": {"cancelar_desconto": false}})", false},
      {R"({"pdv": {"cancelar_desconto": 0}})", false},
      {R"({"pdv": {"cancelar_desconto": 2}})", false},
      {R"({"pdv": {"cancelar_desconto": -1}})", false},
      {R"({"pdv": {"cancelar_desconto": 18446744073709551617}})", false},
      {R"({"pdv": {"cancelar_desconto": null}})", false},
      {R"({"pdv": {"cancelar_desconto": [true]}})", false},
      {R"({"pdv": {"cancelar_desconto": {"ok": true}}})", false},
      {R"({"pdv": true})", false},
      {R"({"pdv": [{"cancelar_desconto": true}]})", false},
      {R"({"pdv": {"Cancelar_desconto": true}})", false},
      {R"({"pdv.cancelar_desconto": true})", false},
      {R"({"gestao": {"cancelar_desconto": true}})", false},
      {R"({})", false},
      {R"(true)", false},
      {R"(null)", false},
  };
  for (const auto& c : cases) {
    json user = plain_user();
    user["permissoes"] = json::parse(c.permissoes);
    EXPECT_EQ(has_permission(user, "permFinanceiro", key), c.grants) << c.permissoes;
  }
  // json::parse stores a plain 1 as an unsigned integer, so the signed form needs a case of its
  // own.
  json signed_one = plain_user();
  signed_one["permissoes"]["pdv"]["cancelar_desconto"] = std::int64_t{1};
  EXPECT_TRUE(has_permission(signed_one, "permFinanceiro", key));

  json missing = plain_user();
  missing.erase("permissoes");
  EXPECT_FALSE(has_permission(missing, "permFinanceiro", key));

  // Any key of the list grants; an empty list grants nothing; one-segment and deep keys walk alike.
  const json user = user_with(R"({"permissoes": {"os": true, "gestao": {"financeiro": {"cheques": 1}}}})");
  // In deep_second the first key is absent and the second holds 1, so the search must go on after
  // a miss.
  const std::string_view deep_second[] = {"gestao.financeiro.contas_pagar", "gestao.financeiro.cheques"};
  const std::string_view one_segment[] = {"os"};
  // The first two keys end on objects, which are not grants. The third has to go below os, which
  // is true and not an object, so a grant on a parent does not reach its children.
  const std::string_view prefix_only[] = {"gestao.financeiro", "gestao", "os.gerenciar"};
  EXPECT_TRUE(has_permission(user, "permFinanceiro", deep_second));
  EXPECT_TRUE(has_permission(user, "permFinanceiro", one_segment));
  EXPECT_FALSE(has_permission(user, "permFinanceiro", prefix_only));
  EXPECT_FALSE(has_permission(user, "permFinanceiro", {}));
}

TEST(PermissionTable, EveryFixtureChannelCarriesItsRow) {
  // The fixture's own 239 rows are counted before the three added ones bring the total to 242, so
  // a file that was cut short is noticed before the maps are compared.
  ASSERT_EQ(fixture_permissions().size(), 239u);
  const auto from_fixture = expected_permissions();
  ASSERT_EQ(from_fixture.size(), 242u);
  std::map<std::string, int> coded;
  for (const PermissionChannel& guarded : permission_channels())
    EXPECT_TRUE(coded.emplace(guarded.channel, guarded.row).second) << guarded.channel;
  // Comparing whole maps catches a missing channel, an extra one and a wrong row number; the loop
  // above catches a channel coded twice, which the map alone would hide.
  EXPECT_EQ(coded, from_fixture);
}

TEST(PermissionTable, GuardedChannelsRefuseAPlainUserAndAdmitAdministrators) {
  for (const auto& [channel, row] : expected_permissions()) {
    SCOPED_TRACE(channel);
    // The exact refusal is compared, so the channel name must come back in the message and the
    // login check must have passed.
    EXPECT_EQ(check_channel_permission(channel, plain_user()), std::unexpected(refusal(channel)));
    for (const char* privilegio : {" ADMIN \n", "Administrador", "ADMINISTRADOR"}) {
      json admin = plain_user();
      admin["privilegio"] = privilegio;
      EXPECT_TRUE(check_channel_permission(channel, admin).has_value()) << privilegio;
    }
    for (const char* privilegio : {"admin.", "administradorx"}) {
      json user = plain_user();
      user["privilegio"] = privilegio;
      EXPECT_FALSE(check_channel_permission(channel, user).has_value()) << privilegio;
    }
    // A name that differs in case or by a trailing space is not in the table.
    std::string upper = channel;
    // Plain ASCII arithmetic that needs a lower-case first letter: c is 99, and 99 - 97 + 65 gives
    // 67, which is C.
    upper.front() = static_cast<char>(upper.front() - 'a' + 'A');
    // Both altered names fall outside the table, where being logged in is enough, so even
    // plain_user() is admitted.
    EXPECT_TRUE(check_channel_permission(upper, plain_user()).has_value());
    EXPECT_TRUE(check_channel_permission(channel + " ", plain_user()).has_value());
  }
}

TEST(PermissionTable, ChannelsOutsideTheTableNeedOnlyALoggedUser) {
  const auto from_fixture = expected_permissions();
  // Being logged in is the only condition, so a user with nothing but an id and one whose
  // permissoes is null must pass as well.
  const json users[] = {plain_user(), json{{"id", "007"}}, json{{"id", 1}, {"permissoes", nullptr}}};
  std::vector<std::string> outside = {"finalizar-venda", "abrir-caixa", "canal-desconhecido", ""};
  // The unguarded part of the channel map is added to the fixed names, so a new channel without a
  // row is covered with no change here.
  for (const ChannelRow& row : channel_rows())
    if (!from_fixture.contains(std::string(row.channel))) outside.emplace_back(row.channel);
  for (const std::string& channel : outside)
    for (const json& user : users) EXPECT_TRUE(check_channel_permission(channel, user).has_value()) << channel;
}

// Single grants and pairs of a coarse flag with another grant, as probe users:
// channels of one row must answer every probe alike, channels of different
// rows must differ on some probe.
TEST(PermissionTable, ChannelsOfOneRowShareTheirRequirement) {
  // These come first in grants, so grants[f] is the grant of flags[f] for f below 6. The pair loop
  // relies on that order.
  const std::vector<std::string> flags = {"permCadastro", "permFinanceiro", "permRelatorios",
                                          "permConfig",   "permOsOrders",   "permOsConfig"};
  const std::vector<std::string> fine_keys = {
      "fiscal.emitir", "fiscal.mde", "fiscal.contingencia", "fiscal.inutilizar", "fiscal.calculadora_rtc",
      "fiscal.exportacao_contabil", "fiscal.configuracoes", "food.cadastros", "food.ifood", "food.fechar_cancelar",
      "os.gerenciar", "os.agendamentos", "os.configuracoes", "pdv.vendas", "pdv.dav", "pdv.orcamento",
      "pdv.troca_mercadorias", "pdv.cancelar_desconto", "pdv.sangria_suprimento", "pdv.relatorios",
      "gestao.estoque.movimentar", "gestao.cadastros.produtos", "gestao.cadastros.compras_xml",
      "gestao.cadastros.cadastros_avancados", "gestao.cadastros.clientes", "gestao.cadastros.tabelas_preco",
      "gestao.cadastros.mov_comercial", "gestao.cadastros.fornecedores", "gestao.cadastros.transportadoras",
      "gestao.configuracoes.dados_empresa", "gestao.configuracoes.impressora", "gestao.configuracoes.backup",
      "gestao.configuracoes.atualizacoes", "gestao.configuracoes.config_pdv", "gestao.configuracoes.usuarios",
      "gestao.configuracoes.perifericos", "gestao.financeiro.taxas_juros", "gestao.financeiro.contas_pagar",
      "gestao.financeiro.contas_receber", "gestao.financeiro.cheques", "gestao.financeiro.livro_caixa",
      "gestao.financeiro.fluxo_caixa", "gestao.financeiro.cartoes_taxas", "gestao.financeiro.bancos_ofx",
      "gestao.financeiro.plano_contas",
      "gestao.relatorios.operacoes", "gestao.relatorios.faturamento_lucro", "gestao.relatorios.mov_caixa",
      "gestao.relatorios.posicao_estoque", "gestao.relatorios.produtos", "gestao.relatorios.mov_estoque",
      "gestao.relatorios.analise_vendas",
  };
  std::vector<json> grants;
  for (const std::string& flag : flags) grants.push_back(json{{flag, true}});
  for (const std::string& key : fine_keys) grants.push_back(grant_patch(key, true));
  // Single grants come first: 6 flags and 52 fine keys make 58 probes. Pairs are needed because a
  // requirement with "and also" refuses every single grant, so rows of that kind would otherwise
  // look the same.
  std::vector<json> probes = grants;
  for (std::size_t f = 0; f < flags.size(); ++f)
    for (std::size_t g = 0; g < grants.size(); ++g)
      if (g != f) {
        json pair = grants[f];
        pair.merge_patch(grants[g]);
        probes.push_back(std::move(pair));
      }
  // Replaces each patch in place with a full user, since the check needs a valid id as well as the
  // grants.
  for (json& probe : probes) {
    json user = plain_user();
    user.merge_patch(probe);
    probe = std::move(user);
  }

  std::map<int, std::vector<bool>> answers_by_row;
  for (const auto& [channel, row] : expected_permissions()) {
    std::vector<bool> answers;
    for (const json& probe : probes) answers.push_back(check_channel_permission(channel, probe).has_value());
    // The first channel of a row stores its answers. For later ones emplace keeps the stored list
    // and returns it, so they are compared with that first channel.
    const auto [it, first] = answers_by_row.emplace(row, answers);
    EXPECT_TRUE(first || it->second == answers) << channel << " answers unlike the other channels of row " << row;
  }
  // An ASSERT, so the pairwise comparison runs only on a complete set of 47 rows.
  ASSERT_EQ(answers_by_row.size(), 47u);
  // Starting b after a compares each pair of rows once, 47 * 46 / 2 = 1081 comparisons. Two equal
  // lists mean that the rows are duplicates or that no probe separates them.
  for (auto a = answers_by_row.begin(); a != answers_by_row.end(); ++a)
    for (auto b = std::next(a); b != answers_by_row.end(); ++b)
      EXPECT_NE(a->second, b->second) << "rows " << a->first << " and " << b->first << " answer alike";
}

TEST(PermissionTable, RequirementShapes) {
  // Each row changes plain_user() only by its patch. For products-bulk-apply, permCadastro alone
  // and permConfig alone are refused and the two together are admitted. For
  // fiscal-bulk-enrich-preview, two grants that both concern products are still refused, so the
  // number of grants does not matter, only which terms they meet.
  const struct {
    const char* channel;
    const char* patch;  // merged into plain_user()
    bool admitted;
  } cases[] = {
      // One term: the coarse flag or a fine key of the term.
      {"cancelar-venda", R"({"permissoes": {"pdv": {"cancelar_desconto": true}}})", true},
      {"cancelar-venda", R"({"permissoes": {"pdv": {"cancelar_desconto": 1}}})", true},
      {"cancelar-venda", R"({"permissoes": {"pdv": {"cancelar_desconto": "true"}}})", false},
      {"cancelar-venda", R"({"permissoes": {"pdv": {"cancelar_desconto": 1.0}}})", false},
      {"cancelar-venda", R"({"permissoes": {"pdv": true}})", false},
      {"cancelar-venda", R"({"permFinanceiro": true})", true},
      {"cancelar-venda", R"({"permFinanceiro": 1})", false},
      {"cancelar-venda", R"({"permFinanceiro": "true"})", false},
      {"cancelar-venda", R"({"permConfig": true})", false},
      {"save-finance-settings", R"({"permConfig": true})", true},
      {"save-finance-settings", R"({"permissoes": {"gestao": {"financeiro": {"taxas_juros": true}}}})", true},
      {"save-finance-settings", R"({"permFinanceiro": true})", false},
      // "and also": the second term only counts once the first holds.
      {"products-bulk-apply", R"({"permCadastro": true})", false},
      {"products-bulk-apply", R"({"permissoes": {"gestao": {"cadastros": {"produtos": true}}}})", false},
      {"products-bulk-apply", R"({"permConfig": true})", false},
      {"products-bulk-apply", R"({"permConfig": true, "permCadastro": true})", true},
      {"products-bulk-apply", R"({"permConfig": true, "permissoes": {"gestao": {"cadastros": {"produtos": 1}}}})",
       true},
      {"fiscal-bulk-enrich-preview", R"({"permCadastro": true, "permissoes": {"gestao": {"cadastros":
       {"produtos": true}}}})", false},
      // "or": any alternative admits.
      {"fiscal-export-accounting", R"({"permRelatorios": true})", true},
      {"fiscal-export-accounting", R"({"permissoes": {"gestao": {"relatorios": {"operacoes": true}}}})", true},
      {"fiscal-export-accounting", R"({"permissoes": {"fiscal": {"configuracoes": true}}})", true},
      {"fiscal-export-accounting", R"({"permFinanceiro": true})", false},
      {"dav-create", R"({"permFinanceiro": true})", true},
      {"dav-create", R"({"permConfig": true})", true},
      {"dav-create", R"({"permissoes": {"pdv": {"orcamento": true}}})", true},
      {"dav-create", R"({"permRelatorios": true})", false},
      {"os-agenda-status", R"({"permOsOrders": true})", true},
      {"os-agenda-status", R"({"permOsDashboard": true, "permOsHistory": true})", false},
      {"save-os-settings", R"({"permissoes": {"os": {"configuracoes": true}}})", true},
  };
  for (const auto& c : cases) {
    const auto outcome = check_channel_permission(c.channel, user_with(c.patch));
    if (c.admitted)
      EXPECT_TRUE(outcome.has_value()) << c.channel << " " << c.patch;
    else
      EXPECT_EQ(outcome, std::unexpected(refusal(c.channel))) << c.channel << " " << c.patch;
  }
}

TEST(PermissionTable, AgreesWithTheChannelMap) {
  std::map<std::string, int> row_of;
  // Turns the table into a lookup from channel to row for the two comparisons that follow.
  for (const PermissionChannel& guarded : permission_channels()) row_of.emplace(guarded.channel, guarded.row);

  std::set<std::string> mapped;
  std::map<std::string, std::set<int>> rows_by_operation;  // 0: unguarded
  for (const ChannelRow& row : channel_rows()) {
    mapped.emplace(row.channel);
    const auto it = row_of.find(std::string(row.channel));
    // A channel with no row is recorded as 0, so an operation reached by one guarded and one
    // unguarded name collects two values, such as 0 and 2.
    rows_by_operation[std::string(row.operation)].insert(it == row_of.end() ? 0 : it->second);
  }
  std::set<std::string> unmapped;
  for (const auto& [channel, row] : row_of)
    if (!mapped.contains(channel)) unmapped.insert(channel);
  // The one guarded channel without an entry in the channel map. Comparing the whole set makes the
  // test fail both when another one appears and when this one gets mapped.
  EXPECT_EQ(unmapped, std::set<std::string>{"os-agenda-status"});

  // Several channels may lead to one operation, but they must share a row. Otherwise a caller
  // refused under one name could reach the same operation under another with a lighter
  // requirement.
  for (const auto& [operation, rows] : rows_by_operation)
    EXPECT_EQ(rows.size(), 1u) << operation << " is reachable under names of different rows";
}

}  // namespace
}  // namespace qv::app
