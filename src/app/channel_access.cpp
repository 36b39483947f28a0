/*
 * Decides from a channel name and the logged-in user's JSON object whether a call may go ahead.
 * Two name tables sorted by bytes are searched by bisection: one lists the channels open before
 * login, the other maps a channel to a row of requirements. A check runs in a fixed order: session
 * id, table lookup, administrator test, then the row's terms, each met by a coarse flag or by a
 * fine key under "permissoes". A logged-in user passes on a channel without a row. The tables are
 * constants and the functions keep no state between calls; missing or wrongly typed user fields
 * grant nothing instead of throwing.
 */
#include "app/channel_access.hpp"

#include "common/text.hpp"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <iterator>
#include <limits>

namespace qv::app {
namespace {

// Sorted by bytes. Besides the login, session, start-up and connection-setup
// channels, the first-access screens run before any administrator exists.
constexpr std::string_view kPublicChannels[] = {
    "complete-first-access",
    "discover-server",
    "get-app-version",
    "get-first-admin-recovery-state",
    "get-install-config",
    "get-login-users",
    "get-startup-status",
    "get-usuario-logado",
    "list-initial-admins",
    "login",
    "logout",
    "mark-first-admin-recovery",
    "recovery-forgot",
    "recovery-info",
    "recovery-reset",
    "recovery-verify",
    "report-client-error",
    "save-install-config",
    "splash-ready",
    "test-and-save-connection",
    "window-control",
};
// Pins the length, so adding or dropping an open channel fails to compile until this number is
// changed on purpose too.
static_assert(std::size(kPublicChannels) == 21);
// Looks for a neighbour pair where the left name is greater than or equal to the right one.
// Finding none proves strict ascending order, so this catches duplicates as well as misplaced
// names. is_public_channel bisects the table and could miss a listed name if the order were
// broken.
static_assert(std::ranges::adjacent_find(kPublicChannels, std::ranges::greater_equal{}) ==
              std::end(kPublicChannels));

// One grant term: the coarse flag, or any of the fine keys (comma-separated,
// so that the table stays one line per row).
struct Term {
  // Name of a boolean member at the top level of the user object, not a path under "permissoes".
  // It also marks the term as used: requirement_met skips an AnyOf term whose flag is empty, even
  // if it has fine keys.
  std::string_view flag;
  // Dotted paths below "permissoes", with no blanks around the commas because term_holds cuts at
  // the comma and does not trim. Empty means that the flag alone can satisfy the term.
  std::string_view fine_keys;
};

// AnyOf: the terms in order, the first that holds admits. Both: the second
// term is only tried when the first holds, and must hold too.
enum class Shape : unsigned char { AnyOf, Both };
// Unqualified aliases for the two shapes, so that the rows below stay short.
constexpr Shape AnyOf = Shape::AnyOf;
constexpr Shape Both = Shape::Both;

struct Requirement {
  Shape shape;
  // Rows with fewer than three terms leave the rest value-initialised, which gives the empty
  // flags. A fourth term in a row would not compile until this size grows.
  Term terms[3];  // unused terms have an empty flag
};

// Row n sits at index n - 1, and kGuarded refers to rows by number, so inserting or removing one
// in the middle silently gives later channels another requirement; a new row belongs at the end.
// Adjacent string literals are joined by the compiler: a piece that continues on the next line
// must end with a comma, or two keys melt into one that matches nothing intended.
constexpr Requirement kRequirements[] = {
    /*  1 */ {AnyOf,
     {{"permConfig", "fiscal.emitir,fiscal.mde,fiscal.contingencia,fiscal.inutilizar,"
       "fiscal.calculadora_rtc,fiscal.exportacao_contabil,fiscal.configuracoes,"
       "gestao.cadastros.produtos,gestao.cadastros.compras_xml,os.gerenciar,"
       "pdv.vendas"},
      {"permCadastro", ""}}},
    /*  2 */ {AnyOf,
     {{"permConfig", "gestao.configuracoes.dados_empresa,gestao.configuracoes.impressora,"
       "gestao.configuracoes.backup,gestao.configuracoes.atualizacoes"}}},
    /*  3 */ {AnyOf, {{"permConfig", "fiscal.configuracoes,gestao.configuracoes.dados_empresa"}}},
    /*  4 */ {AnyOf,
     {{"permConfig", "food.cadastros,gestao.configuracoes.dados_empresa,"
       "gestao.cadastros.produtos,pdv.vendas"},
      {"permCadastro", ""}}},
    /*  5 */ {AnyOf,
     {{"permConfig", "fiscal.emitir,fiscal.mde,fiscal.contingencia,fiscal.inutilizar,"
       "fiscal.exportacao_contabil,fiscal.configuracoes,pdv.vendas,os.gerenciar"}}},
    /*  6 */ {AnyOf,
     {{"permConfig", "fiscal.calculadora_rtc,fiscal.emitir,fiscal.contingencia,"
       "fiscal.inutilizar,fiscal.configuracoes"}}},
    /*  7 */ {AnyOf, {{"permConfig", "fiscal.emitir,fiscal.configuracoes,pdv.vendas,os.gerenciar"}}},
    /*  8 */ {AnyOf,
     {{"permConfig", "gestao.configuracoes.config_pdv,gestao.configuracoes.dados_empresa,"
       "gestao.configuracoes.impressora"}}},
    /*  9 */ {AnyOf, {{"permConfig", "gestao.configuracoes.usuarios"}}},
    /* 10 */ {AnyOf,
     {{"permConfig", "fiscal.mde,fiscal.emitir,fiscal.configuracoes,gestao.cadastros.produtos,"
       "gestao.cadastros.compras_xml"}}},
    /* 11 */ {AnyOf,
     {{"permConfig", "food.cadastros,gestao.configuracoes.dados_empresa,"
       "gestao.configuracoes.config_pdv"},
      {"permCadastro", ""}}},
    /* 12 */ {Both, {{"permConfig", ""}, {"permCadastro", "gestao.cadastros.produtos"}}},
    /* 13 */ {AnyOf, {{"permConfig", "fiscal.inutilizar,fiscal.configuracoes"}}},
    /* 14 */ {AnyOf,
     {{"permConfig", "gestao.configuracoes.perifericos,gestao.configuracoes.dados_empresa,"
       "gestao.configuracoes.impressora"}}},
    /* 15 */ {AnyOf,
     {{"permConfig", "fiscal.emitir,fiscal.contingencia,fiscal.inutilizar,"
       "fiscal.exportacao_contabil,fiscal.configuracoes"}}},
    /* 16 */ {AnyOf, {{"permConfig", "gestao.financeiro.taxas_juros"}}},
    /* 17 */ {AnyOf, {{"permConfig", "food.ifood,food.cadastros,gestao.configuracoes.dados_empresa"}}},
    /* 18 */ {AnyOf, {{"permConfig", "fiscal.contingencia,fiscal.configuracoes"}}},
    /* 19 */ {AnyOf,
     {{"permConfig", "fiscal.exportacao_contabil,fiscal.configuracoes"},
      {"permRelatorios", "gestao.relatorios.operacoes"}}},
    /* 20 */ {AnyOf,
     {{"permCadastro", "gestao.cadastros.cadastros_avancados,gestao.cadastros.produtos,"
       "gestao.cadastros.clientes"},
      {"permConfig", ""}}},
    /* 21 */ {AnyOf,
     {{"permCadastro", "gestao.cadastros.tabelas_preco,gestao.cadastros.cadastros_avancados,"
       "gestao.cadastros.produtos"}}},
    /* 22 */ {AnyOf,
     {{"permCadastro", "gestao.cadastros.mov_comercial,gestao.cadastros.produtos,"
       "gestao.cadastros.fornecedores,pdv.vendas"},
      {"permConfig", ""}}},
    /* 23 */ {AnyOf,
     {{"permCadastro", "gestao.cadastros.produtos,gestao.estoque.movimentar"},
      {"permConfig", ""}}},
    /* 24 */ {AnyOf,
     {{"permCadastro", "gestao.cadastros.transportadoras,gestao.cadastros.fornecedores,"
       "gestao.cadastros.produtos"}}},
    /* 25 */ {AnyOf, {{"permCadastro", "gestao.cadastros.produtos"}}},
    /* 26 */ {AnyOf, {{"permCadastro", "gestao.cadastros.fornecedores"}}},
    /* 27 */ {AnyOf,
     {{"permCadastro", "gestao.cadastros.compras_xml,gestao.cadastros.produtos,"
       "gestao.cadastros.fornecedores,gestao.estoque.movimentar"},
      {"permFinanceiro", "gestao.financeiro.contas_pagar"}}},
    /* 28 */ {AnyOf,
     {{"permCadastro", "pdv.dav,pdv.orcamento,pdv.vendas,gestao.cadastros.mov_comercial"},
      {"permFinanceiro", ""},
      {"permConfig", ""}}},
    /* 29 */ {AnyOf, {{"permCadastro", "gestao.cadastros.clientes,pdv.vendas,os.gerenciar,os.agendamentos"}}},
    /* 30 */ {AnyOf, {{"permCadastro", "gestao.cadastros.clientes"}}},
    /* 31 */ {AnyOf,
     {{"permCadastro", "gestao.cadastros.produtos,fiscal.configuracoes"},
      {"permConfig", ""}}},
    /* 32 */ {AnyOf,
     {{"permCadastro", "pdv.troca_mercadorias,pdv.cancelar_desconto,"
       "gestao.cadastros.mov_comercial"},
      {"permFinanceiro", ""},
      {"permConfig", ""}}},
    /* 33 */ {AnyOf,
     {{"permFinanceiro", "gestao.cadastros.cadastros_avancados,gestao.financeiro.contas_pagar,"
       "gestao.financeiro.contas_receber,gestao.configuracoes.usuarios"},
      {"permConfig", "gestao.configuracoes.usuarios"}}},
    /* 34 */ {AnyOf,
     {{"permFinanceiro", "gestao.financeiro.plano_contas,gestao.financeiro.contas_pagar,"
       "gestao.financeiro.contas_receber"},
      {"permConfig", ""}}},
    /* 35 */ {AnyOf, {{"permFinanceiro", "gestao.financeiro.contas_receber"}}},
    /* 36 */ {AnyOf,
     {{"permFinanceiro", "gestao.financeiro.bancos_ofx,gestao.financeiro.fluxo_caixa"},
      {"permConfig", ""}}},
    /* 37 */ {AnyOf, {{"permFinanceiro", "gestao.financeiro.contas_pagar"}}},
    /* 38 */ {AnyOf, {{"permFinanceiro", "gestao.financeiro.contas_pagar,gestao.financeiro.contas_receber"}}},
    /* 39 */ {AnyOf,
     {{"permFinanceiro", "gestao.financeiro.cartoes_taxas,gestao.financeiro.taxas_juros,"
       "gestao.financeiro.contas_receber"},
      {"permConfig", ""}}},
    /* 40 */ {AnyOf, {{"permFinanceiro", "pdv.sangria_suprimento"}}},
    /* 41 */ {AnyOf,
     {{"permFinanceiro", "food.fechar_cancelar,pdv.vendas,pdv.cancelar_desconto"},
      {"permConfig", ""}}},
    /* 42 */ {AnyOf,
     {{"permFinanceiro", "gestao.financeiro.cheques,gestao.financeiro.contas_receber,"
       "gestao.financeiro.contas_pagar"},
      {"permConfig", ""}}},
    /* 43 */ {AnyOf,
     {{"permFinanceiro", "gestao.financeiro.livro_caixa,gestao.financeiro.fluxo_caixa"},
      {"permConfig", ""}}},
    /* 44 */ {AnyOf, {{"permFinanceiro", "pdv.cancelar_desconto"}}},
    /* 45 */ {AnyOf,
     {{"permRelatorios", "pdv.relatorios,gestao.relatorios.operacoes,"
       "gestao.relatorios.faturamento_lucro,gestao.relatorios.mov_caixa,"
       "gestao.relatorios.posicao_estoque,gestao.relatorios.produtos,"
       "gestao.relatorios.mov_estoque,gestao.relatorios.analise_vendas,"
       "gestao.financeiro.fluxo_caixa"}}},
    /* 46 */ {AnyOf, {{"permOsOrders", "os.agendamentos,os.gerenciar"}, {"permConfig", ""}}},
    /* 47 */ {AnyOf, {{"permOsConfig", "os.configuracoes"}, {"permConfig", ""}}},
};
// The length has to agree with the last number in the row comments. It says nothing about the
// order of the rows, which the compiler cannot check.
static_assert(std::size(kRequirements) == 47);

// Sorted by bytes of the channel; row numbers are 1-based into kRequirements.
constexpr PermissionChannel kGuarded[] = {
    {"app-update-download", 2},
    {"app-update-install", 2},
    {"backup-schedule-run", 2},
    {"backup-schedule-save", 2},
    {"backup-schedule-status", 2},
    {"backup-select-directory", 2},
    {"backup-unificado", 2},
    {"backup-verify", 2},
    {"cancelar-venda", 44},
    {"carrier-vehicles-delete", 24},
    {"carrier-vehicles-save", 24},
    {"carriers-delete", 24},
    {"carriers-save", 24},
    {"cash-blind-config-save", 14},
    {"catalog-custom-fields-delete", 20},
    {"catalog-custom-fields-save", 20},
    {"catalog-custom-values-save", 20},
    {"catalog-customer-extras-save", 20},
    {"catalog-groups-delete", 20},
    {"catalog-groups-save", 20},
    {"cloud-backup-download", 2},
    {"cloud-backup-enable", 2},
    {"cloud-backup-list", 2},
    {"cloud-backup-run", 2},
    {"commissions-config-save", 33},
    {"commissions-pay", 33},
    {"commissions-record", 33},
    {"create-conta-recorrente", 38},
    {"create-terminal-pairing", 2},
    {"create-user", 9},
    {"database.migrate", 2},
    {"dav-cancel", 28},
    {"dav-convert", 28},
    {"dav-create", 28},
    {"db-create-conta-pagar", 37},
    {"db-create-conta-receber", 35},
    {"db-create-customer", 29},
    {"db-create-product", 25},
    {"db-create-supplier", 26},
    {"db-delete-conta-pagar", 37},
    {"db-delete-conta-receber", 35},
    {"db-delete-customer", 30},
    {"db-delete-product", 25},
    {"db-delete-supplier", 26},
    {"db-get-cashflow-data", 45},
    {"db-migrate-database", 2},
    {"db-pay-conta", 37},
    {"db-set-product-active", 25},
    {"db-update-conta-pagar", 37},
    {"db-update-conta-receber", 35},
    {"db-update-customer", 29},
    {"db-update-product", 25},
    {"db-update-supplier", 26},
    {"delete-conta-recorrente", 38},
    {"delete-os-technician", 47},
    {"delete-user", 9},
    {"exchanges-create", 32},
    {"export-operations-report-pdf", 45},
    {"export-report-csv", 45},
    {"finance-accounts-plan-delete", 34},
    {"finance-accounts-plan-save", 34},
    {"finance-accounts-replicate", 34},
    {"finance-banks-delete", 36},
    {"finance-banks-import-ofx", 36},
    {"finance-banks-reconcile", 36},
    {"finance-banks-save", 36},
    {"finance-banks-transfer", 36},
    {"finance-cards-acquirers-save", 39},
    {"finance-cards-receivables-create", 39},
    {"finance-cards-reconcile-csv", 39},
    {"finance-cashbook-create", 43},
    {"finance-cashbook-transfer", 43},
    {"finance-checks-save", 42},
    {"finance-checks-status", 42},
    {"finance-cost-centers-delete", 34},
    {"finance-cost-centers-save", 34},
    {"finance-receivables-batch-receive", 34},
    {"finance-receivables-renegotiate", 34},
    {"fiscal-anp-search", 1},
    {"fiscal-bulk-enrich-apply", 12},
    {"fiscal-bulk-enrich-preview", 12},
    {"fiscal-calc-base-unificada", 6},
    {"fiscal-calc-list-products", 6},
    {"fiscal-calc-mei", 6},
    {"fiscal-calc-regime-regular", 6},
    {"fiscal-calc-simples", 6},
    {"fiscal-cancel-document", 13},
    {"fiscal-catalog-info", 1},
    {"fiscal-cbenef-search", 1},
    {"fiscal-cce", 7},
    {"fiscal-cclasstrib-search", 1},
    {"fiscal-cest-by-ncm", 1},
    {"fiscal-cfop-convert-purchase", 1},
    {"fiscal-cfop-list", 1},
    {"fiscal-cfop-resolve", 1},
    {"fiscal-cfop-validate", 1},
    {"fiscal-emit-nfce", 7},
    {"fiscal-emit-nfe", 7},
    {"fiscal-emit-nfse", 7},
    {"fiscal-export-accounting", 19},
    {"fiscal-get-company", 1},
    {"fiscal-get-danfe", 5},
    {"fiscal-get-product", 1},
    {"fiscal-get-xml", 5},
    {"fiscal-gtin-lookup", 1},
    {"fiscal-gtin-settings-get", 1},
    {"fiscal-gtin-settings-save", 3},
    {"fiscal-gtin-sync-rules", 1},
    {"fiscal-inutilizar", 13},
    {"fiscal-list-documents", 15},
    {"fiscal-list-inutilizacoes", 15},
    {"fiscal-list-windows-certificates", 3},
    {"fiscal-mde-list", 10},
    {"fiscal-mde-manifest", 10},
    {"fiscal-mde-sync", 10},
    {"fiscal-mde-xml", 10},
    {"fiscal-municipios-search", 1},
    {"fiscal-naturezas-delete", 3},
    {"fiscal-naturezas-list", 1},
    {"fiscal-naturezas-save", 3},
    {"fiscal-nbs-search", 1},
    {"fiscal-ncm-search", 1},
    {"fiscal-nfse-by-os", 5},
    {"fiscal-reemit-document", 7},
    {"fiscal-reemit-preview", 5},
    {"fiscal-rejection-diagnose", 5},
    {"fiscal-rejection-prevalidate", 5},
    {"fiscal-rejection-search", 5},
    {"fiscal-rejection-summary", 5},
    {"fiscal-remove-certificate", 3},
    {"fiscal-render-danfse-preview", 6},
    {"fiscal-save-company", 3},
    {"fiscal-save-company-address", 3},
    {"fiscal-save-product", 31},
    {"fiscal-sefaz-status", 5},
    {"fiscal-select-certificate-a3", 3},
    {"fiscal-set-a3-pin", 3},
    {"fiscal-suggest-by-description", 1},
    {"fiscal-suggest-by-ncm", 1},
    {"fiscal-test-certificate", 3},
    {"fiscal-transmit-contingency", 18},
    {"fiscal-upload-certificate", 3},
    {"fiscal-validate-rfb-api", 3},
    {"food-addon-groups-delete", 4},
    {"food-addon-groups-save", 4},
    {"food-addons-delete", 4},
    {"food-addons-save", 4},
    {"food-comanda-cancel-item", 41},
    {"food-comanda-close", 41},
    {"food-couriers-delete", 4},
    {"food-couriers-save", 4},
    {"food-ifood-config-save", 17},
    {"food-lan-config-save", 11},
    {"food-lan-pair-code", 11},
    {"food-lan-terminal-delete", 11},
    {"food-lan-terminal-revoke", 11},
    {"food-pizza-config-save", 4},
    {"food-sectors-delete", 4},
    {"food-sectors-save", 4},
    {"food-tables-delete", 4},
    {"food-tables-save", 4},
    {"gerar-contas-recorrentes", 38},
    {"get-all-users", 9},
    {"get-cash-movements-report", 45},
    {"get-detalhes-operacao", 45},
    {"get-inventory-report", 45},
    {"get-movimentacoes-estoque", 45},
    {"get-operacoes-report", 45},
    {"get-product-report", 45},
    {"get-produtos-sem-saida-report", 45},
    {"get-ranking-clientes-report", 45},
    {"get-vendas-produtos-report", 45},
    {"goals-delete", 33},
    {"goals-save", 33},
    {"hardware-save-config", 14},
    {"inventory-lots-save", 20},
    {"inventory-serials-add", 20},
    {"inventory-serials-update-status", 20},
    {"labels-templates-delete", 20},
    {"labels-templates-save", 20},
    {"loyalty-config-save", 33},
    {"loyalty-credit-add", 33},
    {"loyalty-credit-use", 33},
    {"loyalty-points-award", 33},
    {"loyalty-points-redeem", 33},
    {"nutrition-save", 20},
    {"os-agenda-delete", 46},
    {"os-agenda-save", 46},
    {"os-agenda-status", 46},
    {"os-vehicles-delete", 46},
    {"os-vehicles-save", 46},
    {"pdv-config-save", 8},
    {"pix-local-config-save", 8},
    {"price-checker-config-save", 8},
    {"price-checker-start", 8},
    {"price-checker-stop", 8},
    {"price-table-item-delete", 21},
    {"price-table-item-save", 21},
    {"price-tables-delete", 21},
    {"price-tables-save", 21},
    {"product-composition-execute", 20},
    {"product-kit-save", 21},
    {"product-variations-delete", 21},
    {"product-variations-save", 21},
    {"products-bulk-apply", 12},
    {"products-bulk-preview", 12},
    {"promotions-delete", 20},
    {"promotions-save", 20},
    {"purchase-attach-cte", 27},
    {"purchase-cancel", 27},
    {"purchase-import", 27},
    {"purchase-orders-save", 22},
    {"quotes-convert-po", 22},
    {"quotes-save", 22},
    {"receber-pagamento-conta", 35},
    {"registrar-pagamento-conta", 35},
    {"registrar-sangria", 40},
    {"registrar-suprimento", 40},
    {"restore-database", 2},
    {"restore-unificado", 2},
    {"sales-orders-save", 22},
    {"sales-orders-status", 22},
    {"save-finance-settings", 16},
    {"save-nfse-settings", 47},
    {"save-os-settings", 47},
    {"save-os-technician", 47},
    {"save-setting", 2},
    {"scales-export-files", 20},
    {"sellers-delete", 33},
    {"sellers-save", 33},
    {"sellers-sync-user", 33},
    {"stock-abc-report", 45},
    {"stock-create-movement", 23},
    {"stock-inventory-cancel", 23},
    {"stock-inventory-create", 23},
    {"stock-inventory-finalize", 23},
    {"stock-inventory-get", 45},
    {"stock-inventory-list", 45},
    {"stock-inventory-save-items", 23},
    {"stock-kardex-product", 45},
    {"stock-replenishment-report", 45},
    {"update-user", 9},
};
static_assert(std::size(kGuarded) == 242);
// The projection compares the channel names only, so two entries with the same channel are
// rejected even when their rows differ. Strict order is what lets check_channel_permission use
// lower_bound and look at a single candidate.
static_assert(std::ranges::adjacent_find(kGuarded, std::ranges::greater_equal{}, &PermissionChannel::channel) ==
              std::end(kGuarded));
// Checks both ends of the range at compile time, because the lookup indexes kRequirements with row
// - 1 and has no test of its own: row 0 would read before the array and row 48 past its 47
// elements.
static_assert(std::ranges::all_of(kGuarded, [](const PermissionChannel& g) {
  return g.row >= 1 && g.row <= static_cast<int>(std::size(kRequirements));
}));

// One text for every failed session test, whether the id is absent, zero, negative or of the wrong
// type; the caller is not told which. Each refusal carries its own copy.
const std::string kAuthRequired = "Autenticação obrigatória.";

// Folds only the letters A to Z, independent of the locale; any other byte, those of accented
// UTF-8 letters included, must match exactly. Texts of different length are unequal.
bool ascii_iequals(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](char x, char y) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    return lower(x) == lower(y);
  });
}

bool is_administrator(const json& user) {
  const auto it = user.find("privilegio");
  // Tested before get_ref below, which throws when the value is not a string. A null or numeric
  // "privilegio" therefore just means an ordinary user.
  if (it == user.end() || !it->is_string()) return false;
  const std::string_view p = qv::common::trim_unicode_ws(it->get_ref<const std::string&>());
  // The whole trimmed word must match: " Admin " and "ADMINISTRADOR" pass, "admin2" does not.
  return ascii_iequals(p, "admin") || ascii_iequals(p, "administrador");
}

// Stricter than the fine keys: only JSON true counts here, and the integer 1 that fine_key_granted
// accepts is refused.
bool flag_set(const json& user, std::string_view flag) {
  const auto it = user.find(flag);
  return it != user.end() && it->is_boolean() && it->get<bool>();
}

// Only JSON true and the integer 1 grant; any other leaf, 1.0 and the text
// "true" included, is malformed and grants nothing rather than failing.
bool fine_key_granted(const json& user, std::string_view key) {
  const auto root = user.find("permissoes");
  if (root == user.end()) return false;
  const json* node = &*root;
  // Walks one object level per dotted segment. For "gestao.cadastros.produtos" the first dot is at
  // 6, giving "gestao"; start becomes 7 and the next dot, at 16, gives "cadastros"; from 17 no dot
  // is left, so the rest, "produtos", is the leaf.
  for (std::size_t start = 0;;) {
    const std::size_t dot = key.find('.', start);
    const std::string_view segment = key.substr(start, dot == std::string_view::npos ? dot : dot - start);
    // A grant on a parent does not reach its children: with "gestao": true there is no object to
    // descend into, so "gestao.cadastros.produtos" is refused. A null or array "permissoes" ends
    // here too.
    if (!node->is_object()) return false;
    const auto child = node->find(segment);
    if (child == node->end()) return false;
    node = &*child;
    // Leaves with node on the value of the last segment, which the tests below judge. If the path
    // stops at an object instead of a leaf, both tests fail and nothing is granted.
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  if (node->is_boolean()) return node->get<bool>();
  // The library counts unsigned values as integers too, so a parsed 1 is accepted in either
  // storage. An unsigned value too large for int64 turns negative in the conversion and cannot
  // come out as 1.
  return node->is_number_integer() && node->get<std::int64_t>() == 1;
}

// The term without the administrator test, which the caller has done once.
bool term_holds(const json& user, const Term& term) {
  // The coarse flag wins over the fine keys: with "permFinanceiro" true, a "pdv.cancelar_desconto"
  // set to false takes nothing away. Fine keys can only add rights for a user without the flag.
  if (flag_set(user, term.flag)) return true;
  // Cuts one key off the front per pass. With "fiscal.inutilizar,fiscal.configuracoes" the comma
  // is at 17, so the first 17 characters are tried and the list continues from 18; then no comma
  // is found, substr takes all that remains and the list becomes empty, ending the loop.
  for (std::string_view keys = term.fine_keys; !keys.empty();) {
    const std::size_t comma = keys.find(',');
    if (fine_key_granted(user, keys.substr(0, comma))) return true;
    keys = comma == std::string_view::npos ? std::string_view{} : keys.substr(comma + 1);
  }
  return false;
}

// Expects a user already found not to be an administrator. Administrators may lack the flags
// altogether, so calling this alone would refuse them.
bool requirement_met(const json& user, const Requirement& req) {
  // Reads exactly the first two terms, so a Both row must fill both and a third would be ignored.
  // Row 12 is the one such row: "permConfig" must be true, and with it either "permCadastro" or
  // the key "gestao.cadastros.produtos". "permCadastro" alone is not enough.
  if (req.shape == Both) return term_holds(user, req.terms[0]) && term_holds(user, req.terms[1]);
  // Skipping empty flags keeps unused slots out of the decision; otherwise a user object with a
  // member named "" set to true would satisfy them.
  return std::ranges::any_of(req.terms, [&](const Term& t) { return !t.flag.empty() && term_holds(user, t); });
}

// The login answers the id as a JSON integer; its plain decimal text (an
// optional "+", leading zeros allowed) is taken as the same id. Anything that
// is not a positive signed 64-bit value means nobody is really logged in.
bool has_session_id(const json& user) {
  // Also covers a null user, the usual shape of nobody logged in.
  if (!user.is_object()) return false;
  const auto it = user.find("id");
  if (it == user.end()) return false;
  const json& id = *it;
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  // Handled apart from signed numbers because the parser stores non-negative integers as unsigned.
  // The upper bound is checked before any conversion: a value above the int64 maximum would turn
  // negative if read as signed.
  if (id.is_number_unsigned()) {
    const auto value = id.get<std::uint64_t>();
    return value >= 1 && value <= kMax;
  }
  // Reached by integers stored as signed: negative ones from parsed text, or those put in from a
  // signed C++ integer. A floating-point id such as 7.0 matches neither number test and is refused
  // below.
  if (id.is_number_integer()) return id.get<std::int64_t>() >= 1;
  if (!id.is_string()) return false;
  // get_ref, not get: the view must point into the string held by the user object, since a copy
  // returned by get would be gone at the end of this statement.
  std::string_view digits = id.get_ref<const std::string&>();
  // from_chars does not accept a leading plus sign, so a single one is removed first. In "++7" the
  // second plus remains and fails the digit test.
  if (digits.starts_with('+')) digits.remove_prefix(1);
  // The empty test is needed because all_of holds for an empty range. The digit test rejects a
  // minus sign, which from_chars would take, as well as blanks and decimal points.
  if (digits.empty() || !std::ranges::all_of(digits, [](char c) { return c >= '0' && c <= '9'; })) return false;
  std::int64_t value = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  // An out-of-range text sets ec and is refused, for example "9223372036854775808", one above the
  // maximum. "007" gives 7 and passes; "0" parses but fails the lower bound.
  return ec == std::errc{} && end == digits.data() + digits.size() && value >= 1;
}

}  // namespace

// Compares exact bytes, so "Login" is not public though "login" is.
bool is_public_channel(std::string_view channel) {
  return std::ranges::binary_search(kPublicChannels, channel);
}

// Does not consult the public list: "login" checked here without a session is refused, so callers
// have to ask is_public_channel first for channels that must work before login.
std::expected<void, std::string> check_channel_permission(std::string_view channel, const json& user) {
  // Comes first so that a channel without a row still needs a session, and an administrator
  // without a valid id is refused as well. Past this line user is known to be an object.
  if (!has_session_id(user)) return std::unexpected(kAuthRequired);
  // Finds the first entry not less than the channel, which may be the end of the table or a
  // different name. "create-product", for instance, lands on "create-terminal-pairing", hence the
  // equality test that follows.
  const auto* guarded = std::ranges::lower_bound(kGuarded, channel, {}, &PermissionChannel::channel);
  if (guarded == std::end(kGuarded) || guarded->channel != channel) return {};
  // An administrator holds every term, so every shape is met.
  if (is_administrator(user) || requirement_met(user, kRequirements[guarded->row - 1])) return {};
  std::string refusal = "Sem permissão para executar '";
  refusal.append(channel).append("'.");
  return std::unexpected(std::move(refusal));
}

// Applies the same rule as one table term, for rights that the caller names itself; the fine keys
// come as separate items rather than comma-joined text. No session id is required here, so a user
// object without "id" can still hold a permission. With an empty fine_keys only the administrator
// test and the flag can admit.
bool has_permission(const json& user, std::string_view flag, std::span<const std::string_view> fine_keys) {
  if (!user.is_object()) return false;
  if (is_administrator(user) || flag_set(user, flag)) return true;
  return std::ranges::any_of(fine_keys, [&](std::string_view key) { return fine_key_granted(user, key); });
}

// The span refers to the constant table itself, so it stays valid for the whole run and keeps the
// byte order of the channels.
std::span<const PermissionChannel> permission_channels() { return kGuarded; }

// Looks at "privilegio" alone and not at the id, so true does not prove that a session exists.
bool is_admin_user(const json& user) { return user.is_object() && is_administrator(user); }

}  // namespace qv::app
