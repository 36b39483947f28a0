#include "app/channel_access.hpp"

#include "app/channel_map.hpp"
#include "common/text.hpp"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <iterator>
#include <limits>
#include <optional>
#include <vector>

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
static_assert(std::size(kPublicChannels) == 21);
static_assert(std::ranges::adjacent_find(kPublicChannels, std::ranges::greater_equal{}) ==
              std::end(kPublicChannels));

// Channels every logged-in user needs whatever the rights: the shell's
// update check, the schema version, the settings the help drawer reads and
// the user's own drafts.
constexpr std::string_view kSessionChannels[] = {
    "app-update-check",
    "app-update-status",
    "business-draft-delete",
    "business-draft-load",
    "business-draft-save",
    "database.schemaVersion",
    "db-get-schema-version",
    "get-all-settings",
    "read-image-data-url",
};
static_assert(std::ranges::adjacent_find(kSessionChannels, std::ranges::greater_equal{}) ==
              std::end(kSessionChannels));

// One grant term: the coarse flag, or any of the fine keys (comma-separated,
// so that the table stays one line per row).
struct Term {
  std::string_view flag;
  std::string_view fine_keys;
};

// AnyOf: the terms in order, the first that holds admits. Both: the second
// term is only tried when the first holds, and must hold too.
enum class Shape : unsigned char { AnyOf, Both };
constexpr Shape AnyOf = Shape::AnyOf;
constexpr Shape Both = Shape::Both;

struct Requirement {
  Shape shape;
  Term terms[3];  // unused terms have an empty flag
};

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
    // The reads and writes of the screens beyond the table above: each by the
    // leaf or flag of its screen. A term with no flag is its leaves alone.
    /* 48 catalogue reads */ {AnyOf, {{"permCadastro", "~pdv.vendas,pdv.orcamento,pdv.dav,pdv.troca_mercadorias,food.mesas_comandas,food.delivery,food.cadastros,os.gerenciar,os.agendamentos,fiscal.emitir,gestao.estoque.movimentar"}, {"permConfig", ""}}},
    /* 49 checkout */ {AnyOf, {{"", "~pdv.vendas,pdv.orcamento,pdv.dav,pdv.troca_mercadorias"}}},
    /* 50 cash session */ {AnyOf, {{"", "~pdv.abrir_fechar_caixa,pdv.vendas"}, {"permFinanceiro", ""}}},
    /* 51 sales history */ {AnyOf, {{"permRelatorios", "pdv.relatorios,gestao.relatorios.operacoes,gestao.relatorios.mov_caixa"}, {"permFinanceiro", ""}, {"", "pdv.cancelar_desconto,pdv.troca_mercadorias"}}},
    /* 52 finance reads */ {AnyOf, {{"permFinanceiro", ""}}},
    /* 53 income statement */ {AnyOf, {{"permFinanceiro", ""}, {"permRelatorios", "gestao.relatorios.faturamento_lucro"}}},
    /* 54 registers reads */ {AnyOf, {{"permCadastro", ""}, {"permConfig", ""}, {"permFinanceiro", "gestao.financeiro.contas_pagar"}}},
    /* 55 service orders */ {AnyOf, {{"permOsOrders", "os.gerenciar,os.finalizar,os.agendamentos,os.historico,os.dashboard"}, {"permConfig", ""}}},
    /* 56 service orders at checkout */ {AnyOf, {{"permOsOrders", "os.gerenciar,os.finalizar,~pdv.vendas"}}},
    /* 57 food tables */ {AnyOf, {{"", "~food.mesas_comandas,food.fechar_cancelar"}}},
    /* 58 food delivery */ {AnyOf, {{"", "~food.delivery,food.mesas_comandas"}}},
    /* 59 ifood */ {AnyOf, {{"", "food.ifood"}}},
    /* 60 ifood catalogue */ {AnyOf, {{"", "food.ifood,food.cadastros"}, {"permCadastro", ""}}},
    /* 61 food screen reads */ {AnyOf, {{"", "~food.mesas_comandas,~food.delivery,food.cadastros,food.fechar_cancelar,food.ifood"}, {"permConfig", ""}, {"permCadastro", ""}}},
    /* 62 return note effects */ {AnyOf, {{"", "fiscal.emitir"}}},
    /* 63 settings read */ {AnyOf, {{"permConfig", ""}, {"", "~pdv.vendas,food.mesas_comandas"}}},
    /* 64 checkout or finance */ {AnyOf, {{"permFinanceiro", ""}, {"", "~pdv.vendas,pdv.abrir_fechar_caixa,pdv.sangria_suprimento,pdv.cancelar_desconto,pdv.orcamento,pdv.dav,pdv.troca_mercadorias,os.finalizar"}}},
    /* 65 reports or finance */ {AnyOf, {{"permRelatorios", ""}, {"permFinanceiro", ""}}},
    /* 66 users list */ {AnyOf, {{"permConfig", "gestao.configuracoes.usuarios"}, {"permCadastro", "gestao.cadastros.clientes,os.gerenciar"}, {"permRelatorios", ""}}},
    /* 67 stock alerts */ {AnyOf, {{"permCadastro", "gestao.cadastros.alertas_estoque,gestao.cadastros.produtos"}, {"permRelatorios", "gestao.relatorios.posicao_estoque"}}},
    /* 68 peripherals at checkout */ {AnyOf, {{"permConfig", "gestao.configuracoes.perifericos,gestao.configuracoes.impressora"}, {"", "~pdv.vendas,pdv.abrir_fechar_caixa,food.mesas_comandas,os.gerenciar"}}},
};
static_assert(std::size(kRequirements) == 68);

// Sorted by bytes of the channel; row numbers are 1-based into kRequirements.
// The words name what a refused user may not do, as the refusal says it.
constexpr PermissionChannel kGuarded[] = {
    {"abrir-caixa", 50, "abrir o caixa"},
    {"app-update-download", 2, "baixar atualizações"},
    {"app-update-install", 2, "instalar atualizações"},
    {"backup-schedule-run", 2, "alterar os backups"},
    {"backup-schedule-save", 2, "alterar os backups"},
    {"backup-schedule-status", 2, "ver os backups"},
    {"backup-select-directory", 2, "ver os backups"},
    {"backup-unificado", 2, "gerar backups"},
    {"backup-verify", 2, "ver os backups"},
    {"buscar-orcamentos-pendentes", 49, "ver os orçamentos"},
    {"business-operation-status", 49, "ver vendas"},
    {"cancelar-os", 55, "cancelar ordens de serviço"},
    {"cancelar-venda", 44, "cancelar vendas"},
    {"carregar-orcamento-por-id", 49, "ver os orçamentos"},
    {"carrier-vehicles-delete", 24, "excluir as transportadoras"},
    {"carrier-vehicles-list", 54, "ver as transportadoras"},
    {"carrier-vehicles-save", 24, "alterar as transportadoras"},
    {"carriers-delete", 24, "excluir as transportadoras"},
    {"carriers-list", 54, "ver as transportadoras"},
    {"carriers-save", 24, "alterar as transportadoras"},
    {"carriers-search", 54, "ver as transportadoras"},
    {"cash-blind-config-get", 50, "ver o fechamento cego do caixa"},
    {"cash-blind-config-save", 14, "alterar o fechamento cego do caixa"},
    {"catalog-custom-fields-delete", 20, "excluir os campos personalizados"},
    {"catalog-custom-fields-list", 48, "ver os campos personalizados"},
    {"catalog-custom-fields-save", 20, "alterar os campos personalizados"},
    {"catalog-custom-values-get", 48, "ver os campos personalizados"},
    {"catalog-custom-values-save", 20, "alterar os campos personalizados"},
    {"catalog-customer-extras-save", 20, "alterar os clientes"},
    {"catalog-customers-birthdays", 48, "ver os clientes"},
    {"catalog-customers-credit-check", 48, "ver os clientes"},
    {"catalog-groups-delete", 20, "excluir os grupos de produtos"},
    {"catalog-groups-list", 48, "ver os grupos de produtos"},
    {"catalog-groups-save", 20, "alterar os grupos de produtos"},
    {"cloud-backup-download", 2, "alterar o backup em nuvem"},
    {"cloud-backup-enable", 2, "alterar o backup em nuvem"},
    {"cloud-backup-list", 2, "ver o backup em nuvem"},
    {"cloud-backup-run", 2, "alterar o backup em nuvem"},
    {"commissions-config-get", 52, "ver as comissões"},
    {"commissions-config-save", 33, "alterar as comissões"},
    {"commissions-list", 65, "ver as comissões"},
    {"commissions-pay", 33, "pagar comissões"},
    {"commissions-print-receipt", 52, "imprimir as comissões"},
    {"commissions-record", 33, "alterar as comissões"},
    {"create-conta-recorrente", 38, "alterar as contas recorrentes"},
    {"create-ordem-servico", 55, "alterar as ordens de serviço"},
    {"create-terminal-pairing", 2, "parear terminais"},
    {"create-user", 9, "alterar os usuários"},
    {"database.migrate", 2, "alterar o banco de dados"},
    {"dav-cancel", 28, "alterar os DAVs"},
    {"dav-convert", 28, "alterar os DAVs"},
    {"dav-create", 28, "alterar os DAVs"},
    {"dav-get", 49, "ver os DAVs"},
    {"dav-list", 49, "ver os DAVs"},
    {"dav-print", 49, "imprimir DAVs"},
    {"db-check-customer", 48, "ver os clientes"},
    {"db-check-product", 48, "ver os produtos"},
    {"db-create-conta-pagar", 37, "alterar as contas a pagar"},
    {"db-create-conta-receber", 35, "alterar as contas a receber"},
    {"db-create-customer", 29, "alterar os clientes"},
    {"db-create-product", 25, "alterar os produtos"},
    {"db-create-supplier", 26, "alterar os fornecedores"},
    {"db-delete-conta-pagar", 37, "excluir as contas a pagar"},
    {"db-delete-conta-receber", 35, "excluir as contas a receber"},
    {"db-delete-customer", 30, "excluir os clientes"},
    {"db-delete-product", 25, "excluir os produtos"},
    {"db-delete-supplier", 26, "excluir os fornecedores"},
    {"db-get-cashflow-data", 45, "ver o fluxo de caixa"},
    {"db-get-contas-pagar", 52, "ver as contas a pagar"},
    {"db-get-contas-receber", 52, "ver as contas a receber"},
    {"db-get-customers", 48, "ver os clientes"},
    {"db-get-products", 48, "ver os produtos"},
    {"db-get-suppliers", 54, "ver os fornecedores"},
    {"db-get-users", 66, "ver os usuários"},
    {"db-migrate-database", 2, "alterar o banco de dados"},
    {"db-pay-conta", 37, "pagar contas"},
    {"db-search-clients", 48, "ver os clientes"},
    {"db-search-customers", 48, "ver os clientes"},
    {"db-search-entities", 48, "ver os clientes e fornecedores"},
    {"db-search-products", 48, "ver os produtos"},
    {"db-search-suppliers", 54, "ver os fornecedores"},
    {"db-set-product-active", 25, "alterar os produtos"},
    {"db-update-conta-pagar", 37, "alterar as contas a pagar"},
    {"db-update-conta-receber", 35, "alterar as contas a receber"},
    {"db-update-customer", 29, "alterar os clientes"},
    {"db-update-product", 25, "alterar os produtos"},
    {"db-update-supplier", 26, "alterar os fornecedores"},
    {"delete-conta-recorrente", 38, "excluir as contas recorrentes"},
    {"delete-os-technician", 47, "excluir os técnicos"},
    {"delete-user", 9, "excluir os usuários"},
    {"exchanges-create", 32, "registrar trocas de mercadorias"},
    {"exchanges-list", 49, "ver as trocas de mercadorias"},
    {"exchanges-lookup-sale", 49, "alterar as trocas de mercadorias"},
    {"exchanges-print-voucher", 49, "imprimir as trocas de mercadorias"},
    {"export-operations-report-pdf", 45, "exportar relatórios"},
    {"export-report-csv", 45, "exportar relatórios"},
    {"fechar-caixa", 50, "fechar o caixa"},
    {"finalizar-pagamento-os", 56, "receber ordens de serviço"},
    {"finalizar-venda", 49, "finalizar vendas"},
    {"finance-accounts-plan-delete", 34, "excluir o plano de contas"},
    {"finance-accounts-plan-list", 52, "ver o plano de contas"},
    {"finance-accounts-plan-save", 34, "alterar o plano de contas"},
    {"finance-accounts-replicate", 34, "alterar o plano de contas"},
    {"finance-banks-delete", 36, "excluir as contas bancárias e seus extratos"},
    {"finance-banks-import-ofx", 36, "importar extratos bancários"},
    {"finance-banks-list", 52, "ver as contas bancárias e seus extratos"},
    {"finance-banks-reconcile", 36, "alterar as contas bancárias e seus extratos"},
    {"finance-banks-save", 36, "alterar as contas bancárias e seus extratos"},
    {"finance-banks-statements", 52, "ver as contas bancárias e seus extratos"},
    {"finance-banks-transfer", 36, "alterar as contas bancárias e seus extratos"},
    {"finance-cards-acquirers-list", 52, "ver os cartões e seus recebíveis"},
    {"finance-cards-acquirers-save", 39, "alterar os cartões e seus recebíveis"},
    {"finance-cards-receivables-create", 39, "alterar os cartões e seus recebíveis"},
    {"finance-cards-receivables-list", 52, "ver os cartões e seus recebíveis"},
    {"finance-cards-reconcile-csv", 39, "alterar os cartões e seus recebíveis"},
    {"finance-cashbook-create", 43, "alterar o livro caixa"},
    {"finance-cashbook-export-txt", 52, "ver o livro caixa"},
    {"finance-cashbook-list", 52, "ver o livro caixa"},
    {"finance-cashbook-transfer", 43, "alterar o livro caixa"},
    {"finance-checks-list", 52, "ver os cheques"},
    {"finance-checks-save", 42, "alterar os cheques"},
    {"finance-checks-status", 42, "alterar os cheques"},
    {"finance-cost-centers-delete", 34, "excluir os centros de custo"},
    {"finance-cost-centers-list", 52, "ver os centros de custo"},
    {"finance-cost-centers-save", 34, "alterar os centros de custo"},
    {"finance-doc-print", 52, "ver os documentos financeiros"},
    {"finance-dre-report", 53, "ver o DRE"},
    {"finance-receivables-batch-receive", 34, "alterar as contas a receber"},
    {"finance-receivables-renegotiate", 34, "alterar as contas a receber"},
    {"fiscal-anp-search", 1, "ver as tabelas fiscais"},
    {"fiscal-bulk-enrich-apply", 12, "alterar os dados fiscais dos produtos"},
    {"fiscal-bulk-enrich-preview", 12, "ver os dados fiscais dos produtos"},
    {"fiscal-calc-base-unificada", 6, "alterar a calculadora tributária"},
    {"fiscal-calc-list-products", 6, "alterar a calculadora tributária"},
    {"fiscal-calc-mei", 6, "alterar a calculadora tributária"},
    {"fiscal-calc-regime-regular", 6, "alterar a calculadora tributária"},
    {"fiscal-calc-simples", 6, "alterar a calculadora tributária"},
    {"fiscal-cancel-document", 13, "cancelar notas fiscais"},
    {"fiscal-catalog-info", 1, "ver as tabelas fiscais"},
    {"fiscal-cbenef-search", 1, "ver as tabelas fiscais"},
    {"fiscal-cce", 7, "emitir cartas de correção"},
    {"fiscal-cclasstrib-search", 1, "ver as tabelas fiscais"},
    {"fiscal-cest-by-ncm", 1, "ver as tabelas fiscais"},
    {"fiscal-cfop-convert-purchase", 1, "ver as tabelas fiscais"},
    {"fiscal-cfop-list", 1, "ver as tabelas fiscais"},
    {"fiscal-cfop-resolve", 1, "ver as tabelas fiscais"},
    {"fiscal-cfop-validate", 1, "ver as tabelas fiscais"},
    {"fiscal-emit-nfce", 7, "emitir notas fiscais"},
    {"fiscal-emit-nfe", 7, "emitir notas fiscais"},
    {"fiscal-emit-nfse", 7, "emitir notas de serviço"},
    {"fiscal-export-accounting", 19, "alterar a exportação contábil"},
    {"fiscal-get-company", 1, "ver os dados fiscais da empresa"},
    {"fiscal-get-danfe", 5, "ver as notas fiscais e seus XML"},
    {"fiscal-get-product", 1, "ver os dados fiscais dos produtos"},
    {"fiscal-get-xml", 5, "ver as notas fiscais e seus XML"},
    {"fiscal-gtin-lookup", 1, "ver as tabelas fiscais"},
    {"fiscal-gtin-settings-get", 1, "ver as configurações fiscais"},
    {"fiscal-gtin-settings-save", 3, "alterar as configurações fiscais"},
    {"fiscal-gtin-sync-rules", 1, "alterar as tabelas fiscais"},
    {"fiscal-inutilizar", 13, "inutilizar numeração de notas fiscais"},
    {"fiscal-list-documents", 15, "ver as notas fiscais"},
    {"fiscal-list-inutilizacoes", 15, "ver as inutilizações de numeração"},
    {"fiscal-list-windows-certificates", 3, "ver o certificado digital"},
    {"fiscal-mde-list", 10, "ver as notas recebidas (MD-e)"},
    {"fiscal-mde-manifest", 10, "alterar as notas recebidas (MD-e)"},
    {"fiscal-mde-sync", 10, "alterar as notas recebidas (MD-e)"},
    {"fiscal-mde-xml", 10, "ver as notas recebidas (MD-e)"},
    {"fiscal-municipios-search", 1, "ver as tabelas fiscais"},
    {"fiscal-naturezas-delete", 3, "excluir as naturezas de operação"},
    {"fiscal-naturezas-list", 1, "ver as naturezas de operação"},
    {"fiscal-naturezas-save", 3, "alterar as naturezas de operação"},
    {"fiscal-nbs-search", 1, "ver as tabelas fiscais"},
    {"fiscal-ncm-search", 1, "ver as tabelas fiscais"},
    {"fiscal-nfe-devolucao-effects", 62, "aplicar os efeitos de devoluções por NF-e"},
    {"fiscal-nfe-import-source", 7, "alterar as notas fiscais"},
    {"fiscal-nfse-by-os", 5, "ver as notas de serviço"},
    {"fiscal-reemit-document", 7, "alterar as notas fiscais"},
    {"fiscal-reemit-preview", 5, "ver as notas fiscais"},
    {"fiscal-rejection-diagnose", 5, "ver as rejeições das notas"},
    {"fiscal-rejection-prevalidate", 5, "alterar as rejeições das notas"},
    {"fiscal-rejection-search", 5, "ver as rejeições das notas"},
    {"fiscal-rejection-summary", 5, "ver as rejeições das notas"},
    {"fiscal-remove-certificate", 3, "alterar o certificado digital"},
    {"fiscal-render-danfse-preview", 6, "ver a calculadora tributária"},
    {"fiscal-save-company", 3, "alterar os dados fiscais da empresa"},
    {"fiscal-save-company-address", 3, "alterar os dados fiscais da empresa"},
    {"fiscal-save-product", 31, "alterar os dados fiscais dos produtos"},
    {"fiscal-sefaz-status", 5, "ver o status da SEFAZ"},
    {"fiscal-select-certificate-a3", 3, "alterar o certificado digital"},
    {"fiscal-set-a3-pin", 3, "alterar o certificado digital"},
    {"fiscal-suggest-by-description", 1, "ver as tabelas fiscais"},
    {"fiscal-suggest-by-ncm", 1, "ver as tabelas fiscais"},
    {"fiscal-test-certificate", 3, "alterar o certificado digital"},
    {"fiscal-transmit-contingency", 18, "transmitir notas em contingência"},
    {"fiscal-upload-certificate", 3, "alterar o certificado digital"},
    {"fiscal-validate-rfb-api", 3, "alterar as configurações fiscais"},
    {"food-addon-groups-delete", 4, "excluir os adicionais do cardápio"},
    {"food-addon-groups-list", 61, "ver os adicionais do cardápio"},
    {"food-addon-groups-save", 4, "alterar os adicionais do cardápio"},
    {"food-addons-delete", 4, "excluir os adicionais do cardápio"},
    {"food-addons-save", 4, "alterar os adicionais do cardápio"},
    {"food-comanda-add-item", 57, "lançar itens nas comandas"},
    {"food-comanda-cancel-item", 41, "cancelar itens das comandas"},
    {"food-comanda-close", 41, "fechar comandas"},
    {"food-comanda-get", 61, "ver as comandas"},
    {"food-comanda-merge", 57, "juntar comandas"},
    {"food-comanda-open", 57, "abrir comandas"},
    {"food-comanda-split", 57, "dividir comandas"},
    {"food-comanda-transfer", 57, "transferir comandas"},
    {"food-comanda-update-meta", 57, "alterar comandas"},
    {"food-comandas-list", 61, "ver as comandas"},
    {"food-couriers-delete", 4, "excluir os entregadores"},
    {"food-couriers-list", 61, "ver os entregadores"},
    {"food-couriers-save", 4, "alterar os entregadores"},
    {"food-deliveries-list", 61, "ver as entregas"},
    {"food-delivery-assign", 58, "despachar entregas"},
    {"food-delivery-status", 58, "alterar entregas"},
    {"food-ifood-auth", 59, "conectar o iFood"},
    {"food-ifood-catalog-list", 60, "ver o catálogo do iFood"},
    {"food-ifood-catalog-save-map", 60, "alterar o catálogo do iFood"},
    {"food-ifood-catalog-sync", 60, "sincronizar o catálogo do iFood"},
    {"food-ifood-config-get", 17, "ver as configurações do iFood"},
    {"food-ifood-config-save", 17, "alterar as configurações do iFood"},
    {"food-ifood-order-action", 59, "atender pedidos do iFood"},
    {"food-ifood-orders-list", 59, "ver os pedidos do iFood"},
    {"food-ifood-poll", 59, "receber pedidos do iFood"},
    {"food-kitchen-pending", 61, "alterar os pedidos da cozinha"},
    {"food-kitchen-print", 57, "imprimir pedidos da cozinha"},
    {"food-lan-config-save", 11, "alterar o servidor da rede local"},
    {"food-lan-pair-code", 11, "parear terminais"},
    {"food-lan-status", 61, "ver o servidor da rede local"},
    {"food-lan-terminal-delete", 11, "excluir os terminais da rede local"},
    {"food-lan-terminal-revoke", 11, "alterar os terminais da rede local"},
    {"food-lan-terminals-list", 11, "ver os terminais da rede local"},
    {"food-pizza-config-get", 61, "ver as configurações de pizza"},
    {"food-pizza-config-save", 4, "alterar as configurações de pizza"},
    {"food-sectors-delete", 4, "excluir os setores das mesas"},
    {"food-sectors-list", 61, "ver os setores das mesas"},
    {"food-sectors-save", 4, "alterar os setores das mesas"},
    {"food-tables-delete", 4, "excluir as mesas"},
    {"food-tables-list", 61, "ver as mesas"},
    {"food-tables-save", 4, "alterar as mesas"},
    {"food-waiter-report", 45, "ver o relatório de garçons"},
    {"gerar-contas-recorrentes", 38, "alterar as contas recorrentes"},
    {"get-all-users", 9, "ver os usuários"},
    {"get-caixa-summary", 50, "ver o caixa"},
    {"get-cash-movements-report", 45, "ver os relatórios"},
    {"get-contas-recorrentes", 52, "ver as contas recorrentes"},
    {"get-detalhes-fechamento", 50, "ver os fechamentos de caixa"},
    {"get-detalhes-operacao", 45, "ver os relatórios"},
    {"get-detalhes-venda", 51, "ver as vendas"},
    {"get-fechamentos-por-periodo", 51, "ver os fechamentos de caixa"},
    {"get-finance-settings", 64, "ver as configurações financeiras"},
    {"get-inventory-report", 45, "ver os relatórios"},
    {"get-low-stock-products", 67, "ver os alertas de estoque"},
    {"get-movimentacoes-estoque", 45, "ver os relatórios"},
    {"get-nfse-settings", 55, "ver as configurações da nota de serviço"},
    {"get-operacoes-report", 45, "ver os relatórios"},
    {"get-operadores-tecnicos", 66, "ver os usuários"},
    {"get-ordens-servico", 55, "ver as ordens de serviço"},
    {"get-os-by-customer", 55, "ver as ordens de serviço"},
    {"get-os-completa-por-id", 55, "ver as ordens de serviço"},
    {"get-os-dashboard-data", 55, "ver as ordens de serviço"},
    {"get-os-finalizadas", 55, "ver as ordens de serviço"},
    {"get-os-settings", 55, "ver as configurações de ordens de serviço"},
    {"get-os-technicians", 55, "ver os técnicos"},
    {"get-printers", 68, "ver as impressoras"},
    {"get-product-report", 45, "ver os relatórios"},
    {"get-produtos-sem-saida-report", 45, "ver os relatórios"},
    {"get-proximo-numero-os", 55, "ver as ordens de serviço"},
    {"get-ranking-clientes-report", 45, "ver os relatórios"},
    {"get-sales-by-customer", 51, "ver as vendas do cliente"},
    {"get-system-printers", 68, "ver as impressoras"},
    {"get-tecnicos", 55, "ver os técnicos"},
    {"get-total-os-abertas", 55, "ver as ordens de serviço"},
    {"get-ultimas-contas-receber", 52, "ver as contas a receber"},
    {"get-ultimo-caixa", 50, "ver o caixa"},
    {"get-vendas-por-periodo", 51, "ver as vendas"},
    {"get-vendas-produtos-report", 45, "ver os relatórios"},
    {"goals-delete", 33, "excluir as metas"},
    {"goals-list", 65, "ver as metas"},
    {"goals-progress", 65, "ver as metas"},
    {"goals-save", 33, "alterar as metas"},
    {"handle-print-fechamento", 50, "imprimir o fechamento de caixa"},
    {"handle-print-label", 68, "imprimir etiquetas"},
    {"handle-print-movement-receipt", 50, "imprimir as movimentações do caixa"},
    {"handle-print-orcamento", 49, "imprimir os orçamentos"},
    {"handle-print-os-entrada", 55, "imprimir as ordens de serviço"},
    {"handle-print-os-payment-receipt", 56, "imprimir as ordens de serviço"},
    {"handle-print-os-saida", 55, "imprimir as ordens de serviço"},
    {"handle-print-receipt", 49, "imprimir comprovantes de venda"},
    {"handle-print-report", 45, "imprimir relatórios"},
    {"handle-save-os-saida-pdf", 56, "alterar as ordens de serviço"},
    {"handle-save-receipt-pdf", 49, "salvar comprovantes de venda"},
    {"hardware-get-config", 68, "alterar os periféricos"},
    {"hardware-list-serial-ports", 68, "alterar os periféricos"},
    {"hardware-open-drawer", 68, "abrir a gaveta"},
    {"hardware-parse-scale-barcode", 68, "alterar os periféricos"},
    {"hardware-read-scale", 68, "alterar os periféricos"},
    {"hardware-save-config", 14, "alterar os periféricos"},
    {"imprimir-comprovante-pagamento-os", 56, "imprimir as ordens de serviço"},
    {"inventory-lots-consume-fefo", 49, "baixar lotes do estoque"},
    {"inventory-lots-expiring", 48, "ver os lotes"},
    {"inventory-lots-list", 48, "ver os lotes"},
    {"inventory-lots-save", 20, "alterar os lotes"},
    {"inventory-serials-add", 20, "alterar os números de série"},
    {"inventory-serials-list", 48, "ver os números de série"},
    {"inventory-serials-update-status", 20, "alterar os números de série"},
    {"labels-print", 54, "imprimir etiquetas"},
    {"labels-templates-delete", 20, "excluir os modelos de etiqueta"},
    {"labels-templates-list", 48, "ver os modelos de etiqueta"},
    {"labels-templates-save", 20, "alterar os modelos de etiqueta"},
    {"loyalty-config-get", 48, "ver a fidelidade dos clientes"},
    {"loyalty-config-save", 33, "alterar a fidelidade dos clientes"},
    {"loyalty-credit-add", 33, "alterar a fidelidade dos clientes"},
    {"loyalty-credit-use", 33, "alterar a fidelidade dos clientes"},
    {"loyalty-customer-summary", 48, "ver a fidelidade dos clientes"},
    {"loyalty-points-award", 33, "alterar a fidelidade dos clientes"},
    {"loyalty-points-redeem", 33, "alterar a fidelidade dos clientes"},
    {"nutrition-get", 48, "ver as tabelas nutricionais"},
    {"nutrition-save", 20, "alterar as tabelas nutricionais"},
    {"os-agenda-delete", 46, "excluir a agenda de serviços"},
    {"os-agenda-list", 55, "ver a agenda de serviços"},
    {"os-agenda-save", 46, "alterar a agenda de serviços"},
    {"os-agenda-status", 46, "alterar a agenda de serviços"},
    {"os-get-for-pdv", 56, "ver as ordens de serviço"},
    {"os-vehicles-delete", 46, "excluir os veículos"},
    {"os-vehicles-history", 55, "ver os veículos"},
    {"os-vehicles-list", 55, "ver os veículos"},
    {"os-vehicles-save", 46, "alterar os veículos"},
    {"pdv-config-get", 63, "ver as configurações do PDV"},
    {"pdv-config-save", 8, "alterar as configurações do PDV"},
    {"pdv-find-product", 48, "ver os produtos"},
    {"pdv-search-products", 48, "ver os produtos"},
    {"pix-local-config-get", 63, "ver o PIX da loja"},
    {"pix-local-config-save", 8, "alterar o PIX da loja"},
    {"pix-local-generate-qr", 49, "gerar cobranças PIX"},
    {"price-checker-config-get", 8, "ver os terminais de consulta de preço"},
    {"price-checker-config-save", 8, "alterar os terminais de consulta de preço"},
    {"price-checker-lookup", 48, "ver os preços"},
    {"price-checker-start", 8, "alterar os terminais de consulta de preço"},
    {"price-checker-status", 8, "ver os terminais de consulta de preço"},
    {"price-checker-stop", 8, "alterar os terminais de consulta de preço"},
    {"price-table-item-delete", 21, "excluir as tabelas de preço"},
    {"price-table-item-save", 21, "alterar as tabelas de preço"},
    {"price-table-items-list", 48, "ver as tabelas de preço"},
    {"price-table-resolve", 48, "ver as tabelas de preço"},
    {"price-tables-delete", 21, "excluir as tabelas de preço"},
    {"price-tables-list", 48, "ver as tabelas de preço"},
    {"price-tables-save", 21, "alterar as tabelas de preço"},
    {"print-financial-doc", 52, "ver os documentos financeiros"},
    {"print-os-comprovante", 55, "imprimir as ordens de serviço"},
    {"print-report-pdf", 45, "gerar relatórios em PDF"},
    {"product-composition-execute", 20, "alterar a composição dos produtos"},
    {"product-composition-list", 48, "ver a composição dos produtos"},
    {"product-kit-get", 48, "ver os kits de produtos"},
    {"product-kit-save", 21, "alterar os kits de produtos"},
    {"product-variations-delete", 21, "excluir as variações dos produtos"},
    {"product-variations-find", 48, "ver as variações dos produtos"},
    {"product-variations-list", 48, "ver as variações dos produtos"},
    {"product-variations-save", 21, "alterar as variações dos produtos"},
    {"products-bulk-apply", 12, "alterar os produtos"},
    {"products-bulk-preview", 12, "ver os produtos"},
    {"promotions-delete", 20, "excluir as promoções"},
    {"promotions-evaluate", 48, "ver as promoções"},
    {"promotions-list", 48, "ver as promoções"},
    {"promotions-save", 20, "alterar as promoções"},
    {"purchase-attach-cte", 27, "alterar as compras"},
    {"purchase-cancel", 27, "alterar as compras"},
    {"purchase-details", 54, "ver as compras"},
    {"purchase-import", 27, "alterar as compras"},
    {"purchase-list", 54, "ver as compras"},
    {"purchase-orders-compare", 54, "ver os pedidos de compra"},
    {"purchase-orders-list", 54, "ver os pedidos de compra"},
    {"purchase-orders-save", 22, "alterar os pedidos de compra"},
    {"purchase-parse-xml", 54, "ver as compras"},
    {"quotes-convert-po", 22, "alterar as cotações"},
    {"quotes-list", 54, "ver as cotações"},
    {"quotes-save", 22, "alterar as cotações"},
    {"reabrir-os", 55, "reabrir ordens de serviço"},
    {"receber-pagamento-conta", 35, "receber contas"},
    {"registrar-entrada-os", 55, "receber ordens de serviço"},
    {"registrar-pagamento-conta", 35, "receber contas"},
    {"registrar-sangria", 40, "registrar sangrias"},
    {"registrar-suprimento", 40, "registrar suprimentos"},
    {"restore-database", 2, "restaurar backups"},
    {"restore-unificado", 2, "restaurar backups"},
    {"sales-orders-get", 54, "ver os pedidos de venda"},
    {"sales-orders-list", 54, "ver os pedidos de venda"},
    {"sales-orders-save", 22, "alterar os pedidos de venda"},
    {"sales-orders-status", 22, "alterar os pedidos de venda"},
    {"salvar-comprovante-pagamento-os-pdf", 56, "alterar as ordens de serviço"},
    {"salvar-orcamento", 49, "alterar os orçamentos"},
    {"save-finance-settings", 16, "alterar as configurações financeiras"},
    {"save-nfse-settings", 47, "alterar as configurações da nota de serviço"},
    {"save-os-settings", 47, "alterar as configurações de ordens de serviço"},
    {"save-os-technician", 47, "alterar os técnicos"},
    {"save-setting", 2, "alterar as configurações"},
    {"scales-export-files", 20, "alterar os arquivos das balanças"},
    {"select-logo", 3, "alterar o logotipo da empresa"},
    {"sellers-by-user", 48, "alterar os vendedores"},
    {"sellers-delete", 33, "excluir os vendedores"},
    {"sellers-list", 48, "ver os vendedores"},
    {"sellers-save", 33, "alterar os vendedores"},
    {"sellers-sync-user", 33, "alterar os vendedores"},
    {"stock-abc-report", 45, "ver os relatórios"},
    {"stock-create-movement", 23, "movimentar o estoque"},
    {"stock-inventory-cancel", 23, "alterar os inventários de estoque"},
    {"stock-inventory-create", 23, "alterar os inventários de estoque"},
    {"stock-inventory-finalize", 23, "alterar os inventários de estoque"},
    {"stock-inventory-get", 45, "ver os inventários de estoque"},
    {"stock-inventory-list", 45, "ver os inventários de estoque"},
    {"stock-inventory-save-items", 23, "alterar os inventários de estoque"},
    {"stock-kardex-product", 45, "ver os relatórios"},
    {"stock-replenishment-report", 45, "ver os relatórios"},
    {"test-printer", 68, "testar impressoras"},
    {"update-ordem-servico", 55, "alterar as ordens de serviço"},
    {"update-user", 9, "alterar os usuários"},
};
static_assert(std::size(kGuarded) == 418);
static_assert(std::ranges::adjacent_find(kGuarded, std::ranges::greater_equal{}, &PermissionChannel::channel) ==
              std::end(kGuarded));
static_assert(std::ranges::all_of(kGuarded, [](const PermissionChannel& g) {
  return g.row >= 1 && g.row <= static_cast<int>(std::size(kRequirements));
}));

const std::string kAuthRequired = "Autenticação obrigatória.";

bool ascii_iequals(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](char x, char y) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    return lower(x) == lower(y);
  });
}

bool is_administrator(const json& user) {
  const auto it = user.find("privilegio");
  if (it == user.end() || !it->is_string()) return false;
  const std::string_view p = qv::common::trim_unicode_ws(it->get_ref<const std::string&>());
  return ascii_iequals(p, "admin") || ascii_iequals(p, "administrador");
}

bool flag_set(const json& user, std::string_view flag) {
  if (flag.empty()) return false;
  const auto it = user.find(flag);
  return it != user.end() && it->is_boolean() && it->get<bool>();
}

// Only JSON true and the integer 1 grant; any other leaf, 1.0 and the text
// "true" included, is malformed and grants nothing rather than failing.
// A key written "~group.leaf" also grants when the user's tree does not hold
// that leaf at all: a tree saved before the leaf existed keeps what the
// checkout and the food page let it do then, as their own checks do.
bool fine_key_granted(const json& user, std::string_view key) {
  const bool when_absent = key.starts_with('~');
  if (when_absent) key.remove_prefix(1);
  const auto root = user.find("permissoes");
  if (root == user.end()) return false;
  const json* node = &*root;
  if (!node->is_object()) return false;
  for (std::size_t start = 0;;) {
    const std::size_t dot = key.find('.', start);
    const std::string_view segment = key.substr(start, dot == std::string_view::npos ? dot : dot - start);
    if (!node->is_object()) return false;
    const auto child = node->find(segment);
    if (child == node->end()) return when_absent;
    node = &*child;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  if (node->is_boolean()) return node->get<bool>();
  return node->is_number_integer() && node->get<std::int64_t>() == 1;
}

// The term without the administrator test, which the caller has done once.
bool term_holds(const json& user, const Term& term) {
  if (flag_set(user, term.flag)) return true;
  for (std::string_view keys = term.fine_keys; !keys.empty();) {
    const std::size_t comma = keys.find(',');
    if (fine_key_granted(user, keys.substr(0, comma))) return true;
    keys = comma == std::string_view::npos ? std::string_view{} : keys.substr(comma + 1);
  }
  return false;
}

bool requirement_met(const json& user, const Requirement& req) {
  if (req.shape == Both) return term_holds(user, req.terms[0]) && term_holds(user, req.terms[1]);
  return std::ranges::any_of(req.terms, [&](const Term& t) {
    return (!t.flag.empty() || !t.fine_keys.empty()) && term_holds(user, t);
  });
}

// The login answers the id as a JSON integer; its plain decimal text (an
// optional "+", leading zeros allowed) is taken as the same id. Anything that
// is not a positive signed 64-bit value means nobody is really logged in.
bool has_session_id(const json& user) {
  if (!user.is_object()) return false;
  const auto it = user.find("id");
  if (it == user.end()) return false;
  const json& id = *it;
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  if (id.is_number_unsigned()) {
    const auto value = id.get<std::uint64_t>();
    return value >= 1 && value <= kMax;
  }
  if (id.is_number_integer()) return id.get<std::int64_t>() >= 1;
  if (!id.is_string()) return false;
  std::string_view digits = id.get_ref<const std::string&>();
  if (digits.starts_with('+')) digits.remove_prefix(1);
  if (digits.empty() || !std::ranges::all_of(digits, [](char c) { return c >= '0' && c <= '9'; })) return false;
  std::int64_t value = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  return ec == std::errc{} && end == digits.data() + digits.size() && value >= 1;
}

}  // namespace

bool is_public_channel(std::string_view channel) {
  return std::ranges::binary_search(kPublicChannels, channel);
}

std::expected<void, std::string> check_channel_permission(std::string_view channel, const json& user) {
  if (!has_session_id(user)) return std::unexpected(kAuthRequired);
  const auto* guarded = std::ranges::lower_bound(kGuarded, channel, {}, &PermissionChannel::channel);
  if (guarded == std::end(kGuarded) || guarded->channel != channel) {
    if (is_public_channel(channel) || std::ranges::binary_search(kSessionChannels, channel)) return {};
    // A mapped channel with no rule is nobody's: the start-up check keeps
    // the map from shipping one, and should one slip through it stays shut.
    // An unmapped name goes on to the router, which names it as unmapped.
    const auto rows = channel_rows();
    const auto row = std::ranges::lower_bound(rows, channel, {}, &ChannelRow::channel);
    if (row != rows.end() && row->channel == channel) return std::unexpected(std::string(kNoRuleRefusal));
    return {};
  }
  // An administrator holds every term, so every shape is met.
  if (is_administrator(user) || requirement_met(user, kRequirements[guarded->row - 1])) return {};
  return std::unexpected(permission_refusal(*guarded));
}

std::string permission_refusal(const PermissionChannel& guarded) {
  std::string refusal = "Você não tem permissão para ";
  refusal.append(guarded.action).append(".");
  return refusal;
}

bool is_session_channel(std::string_view channel) { return std::ranges::binary_search(kSessionChannels, channel); }

std::optional<PermissionChannel> channel_rule(std::string_view channel) {
  const auto* guarded = std::ranges::lower_bound(kGuarded, channel, {}, &PermissionChannel::channel);
  if (guarded == std::end(kGuarded) || guarded->channel != channel) return std::nullopt;
  return *guarded;
}

std::vector<std::string_view> channels_without_rule(std::span<const std::string_view> channels) {
  std::vector<std::string_view> out;
  for (auto c : channels)
    if (!is_public_channel(c) && !is_session_channel(c) && !channel_rule(c)) out.push_back(c);
  return out;
}

bool has_permission(const json& user, std::string_view flag, std::span<const std::string_view> fine_keys) {
  if (!user.is_object()) return false;
  if (is_administrator(user) || flag_set(user, flag)) return true;
  return std::ranges::any_of(fine_keys, [&](std::string_view key) { return fine_key_granted(user, key); });
}

std::span<const PermissionChannel> permission_channels() { return kGuarded; }

bool is_admin_user(const json& user) { return user.is_object() && is_administrator(user); }

}  // namespace qv::app
