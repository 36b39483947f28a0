// The module dispatchers in the fixed order in which the router offers them a
// call. A slot stays empty (not mine) until its module is built; each module
// fills its own slot here.

#include "app/router.hpp"

#include <stdexcept>
#include <string>

#include "finance/finance_banking.hpp"
#include "finance/finance_cards.hpp"
#include "finance/finance_ledger.hpp"
#include "finance/financial_accounts.hpp"
#include "finance/payables_table.hpp"
#include "finance/finance_terms_dispatch.hpp"
#include "finance/ledger_schema.hpp"
#include "finance/recurring_accounts.hpp"
#include "catalog/customers_products_dispatch.hpp"
#include "catalog/product_operations.hpp"
#include "catalog/bulk_edit.hpp"
#include "catalog/product_kits.hpp"
#include "catalog/catalog_extras_dispatch.hpp"
#include "catalog/catalog_extras_schema.hpp"
#include "catalog/customers_table.hpp"
#include "catalog/product_kits_schema.hpp"
#include "catalog/price_checker.hpp"
#include "catalog/pricing.hpp"
#include "db/business_operations.hpp"
#include "devices/hardware.hpp"
#include "devices/labels.hpp"
#include "devices/nutrition_scales.hpp"
#include "devices/printing.hpp"
#include "fiscal/fiscal_operations.hpp"
#include "food/food_dispatch.hpp"
#include "food/food_schema.hpp"
#include "food/lan_events.hpp"
#include "food/lan_server.hpp"
#include "food/ifood_catalog.hpp"
#include "food/ifood_config.hpp"
#include "food/kitchen_dispatch.hpp"
#include "fiscal/catalogue/fiscal_cfop.hpp"
#include "fiscal/catalogue/fiscal_catalog_dispatch.hpp"
#include "fiscal/catalogue/fiscal_gtin_dispatch.hpp"
#include "fiscal/catalogue/gtin_recording.hpp"
#include "fiscal/rejections/fiscal_rejections.hpp"
#include "fiscal/fiscal_schema.hpp"
#include "fiscal/catalogue/fiscal_cfop_rules.hpp"
#include "fiscal/product_fiscal.hpp"
#include "fiscal/product_icms.hpp"
#include "db/migrations.hpp"
#include "db/schema_registry.hpp"
#include "sales/cash_movement.hpp"
#include "sales/cash_session.hpp"
#include "sales/dav.hpp"
#include "sales/estimates.hpp"
#include "sales/exchanges.hpp"
#include "sales/loyalty_credit.hpp"
#include "sales/pdv_pix_local.hpp"
#include "sales/promotions.hpp"
#include "sales/receivables_table.hpp"
#include "sales/sale_rules_schema.hpp"
#include "sales/sales_schema.hpp"
#include "sales/sales_dispatch.hpp"
#include "sales/sales_tables.hpp"
#include "sales/sellers_commission.hpp"
#include "service_orders/os_dispatch.hpp"
#include "service_orders/os_operations.hpp"
#include "service_orders/os_schema.hpp"
#include "service_orders/os_tables.hpp"
#include "stock/stock_dispatch.hpp"
#include "stock/stock_schema.hpp"
#include "stock/stock_tables.hpp"
#include "stock/carriers.hpp"
#include "stock/commercial_orders.hpp"
#include "stock/inventory_tracking.hpp"
#include "stock/purchases.hpp"
#include "stock/suppliers.hpp"
#include "db/day_totals.hpp"
#include "reports/reports_dispatch.hpp"
#include "upkeep/error_capture.hpp"
#include "upkeep/backup_dispatch.hpp"
#include "upkeep/recovery.hpp"
#include "upkeep/server_api.hpp"
#include "users/drafts.hpp"
#include "users/pdv_config.hpp"
#include "users/settings.hpp"
#include "users/users_schema.hpp"
#include "users/users_dispatch.hpp"

namespace qv::app {

namespace {

// Builds the router in two steps. The list first gives each dispatcher its name, its place and its
// Given value with an empty function; the fill_slot calls then put the functions in by name. The
// order of the fills has no effect on the order of the chain, and a name misspelt or filled twice
// throws when the router is first built, not when a screen makes the call.
Router make_default_router() {
  Router r;
  // A new module needs two edits: an entry here, at the place where it is to be asked, and a
  // fill_slot call below with the same name. Moving an entry changes who is offered a call first:
  // os_operations_dispatch stands ahead of os_dispatch, and product_operations_dispatch ahead of
  // customers_products_dispatch.
  r.chain = {{
      {"sales_dispatch", Given::ArgsForWrites, {}},
      {"os_operations_dispatch", Given::Args, {}},
      {"product_operations_dispatch", Given::Args, {}},
      {"bulk_edit_channels", Given::Payload, {}},
      {"customers_products_dispatch", Given::Payload, {}},
      {"account_operations_dispatch", Given::Args, {}},
      {"financial_accounts_dispatch", Given::Payload, {}},
      {"cash_movement_dispatch", Given::Args, {}},
      {"cash_session_dispatch", Given::Payload, {}},
      {"os_dispatch", Given::Payload, {}},
      {"suppliers_dispatch", Given::Payload, {}},
      {"users_settings_dispatch", Given::Payload, {}},
      {"estimates_dispatch", Given::Payload, {}},
      {"recurring_dispatch", Given::Payload, {}},
      {"reports_analytics_dispatch", Given::Payload, {}},
      {"stock_operations_dispatch", Given::Payload, {}},
      {"finance_terms_dispatch", Given::Payload, {}},
      {"drafts_dispatch", Given::Payload, {}},
      {"migrations_dispatch", Given::OperationOnly, {}},
      {"backup_dispatch", Given::Payload, {}},
      {"printing_dispatch", Given::Payload, {}},
      {"labels_dispatch", Given::Payload, {}},
      {"printing_dispatch_without_db", Given::NoPool, {}},
      {"cloud_recovery_dispatch", Given::Payload, {}},
      {"fiscal_operations_dispatch", Given::Payload, {}},
      {"fiscal_gtin_dispatch", Given::Payload, {}},
      {"fiscal_cfop_dispatch", Given::Payload, {}},
      {"fiscal_catalog_dispatch", Given::Payload, {}},
      {"fiscal_rejections_dispatch", Given::Payload, {}},
      {"carriers_dispatch", Given::Payload, {}},
      {"purchases_dispatch", Given::Payload, {}},
      {"hardware_dispatch", Given::Payload, {}},
      {"product_kits_dispatch", Given::Payload, {}},
      {"pricing_dispatch", Given::Payload, {}},
      {"food_dispatch", Given::Payload, {}},
      {"food_kitchen_dispatch", Given::Payload, {}},
      {"food_ifood_dispatch", Given::Payload, {}},
      {"food_lan_server_dispatch", Given::Payload, {}},
      {"catalog_extras_dispatch", Given::Payload, {}},
      {"inventory_tracking_dispatch", Given::Payload, {}},
      {"sellers_goals_dispatch", Given::Payload, {}},
      {"loyalty_credit_dispatch", Given::Payload, {}},
      {"promotions_dispatch", Given::Payload, {}},
      {"nutrition_scales_dispatch", Given::Payload, {}},
      {"dav_dispatch", Given::Payload, {}},
      {"exchanges_dispatch", Given::Payload, {}},
      {"commercial_orders_dispatch", Given::Payload, {}},
      {"finance_ledger_dispatch", Given::Payload, {}},
      {"finance_banking_dispatch", Given::Payload, {}},
      {"finance_cards_dispatch", Given::Payload, {}},
      {"pdv_config_dispatch", Given::Payload, {}},
      {"pdv_pix_local_dispatch", Given::Payload, {}},
      {"price_checker_dispatch", Given::Payload, {}},
  }};
  // The sale's dispatcher also answers the status of the business
  // operations, which every idempotent write's screen asks.
  fill_slot(r, "sales_dispatch", sales::sales_dispatch);
  // A dispatcher that already takes the pool, the operation and the payload goes in as it is.
  // Where arguments have to be dropped or services added, a lambda of that shape stands in
  // between.
  fill_slot(r, "bulk_edit_channels", catalog::bulk_edit_channels);
  fill_slot(r, "reports_analytics_dispatch", reports::reports_analytics_dispatch);
  fill_slot(r, "backup_dispatch", [](const db::DbPool& pool, std::string_view op, const json& payload) {
    return upkeep::backup_dispatch(pool, op, payload);
  });
  fill_slot(r, "cloud_recovery_dispatch", upkeep::cloud_recovery_dispatch);
  fill_slot(r, "product_kits_dispatch", catalog::product_kits_dispatch);
  // A saved product teaches the GTIN cache its barcode's fiscal data; a form
  // with its fiscal tab needs the fiscal tables first.
  fill_slot(r, "product_operations_dispatch", [](const db::DbPool& pool, std::string_view op, const json& payload) {
    // Built on the first product call and shared by the later ones; concurrent first calls wait
    // for the one construction. It is const, so a call cannot change the hooks for the next.
    static const catalog::ProductOperationServices services = [] {
      auto s = catalog::default_product_operation_services();
      s.record_product_gtin = fiscal::record_product_gtin;
      s.save_product_fiscal = fiscal::save_product_fiscal_form;
      // The capture copies the default hook before the assignment replaces it. Calling
      // s.ensure_schema inside the lambda would not do: s is a local that is gone by the time a
      // product is saved. The default runs first and its error ends the work, so the fiscal tables
      // are prepared only after the base step has succeeded.
      s.ensure_schema = [base = s.ensure_schema](const db::DbPool& pool, const json& input) -> std::expected<void, std::string> {
        if (auto r = base(pool, input); !r) return r;
        // Only an object under "fiscal" asks for the fiscal tables: {"fiscal": {}} prepares them,
        // while {"fiscal": null}, a payload without the key or one that is no object ends in
        // success after the base step. The second is_object test keeps the iterator from being
        // read when there was no object to search.
        const auto fiscal = input.is_object() ? input.find("fiscal") : input.end();
        if (input.is_object() && fiscal != input.end() && fiscal->is_object()) return fiscal::ensure_fiscal_schema(pool);
        return {};
      };
      return s;
    }();
    return catalog::product_operations_dispatch(pool, op, payload, services);
  });
  // A product switched on or off is news for the devices' menus.
  fill_slot(r, "customers_products_dispatch", [](const db::DbPool& pool, std::string_view op, const json& payload) {
    static const catalog::ProductAvailabilityBroadcast broadcast = [](int32_t id, bool active) {
      food::broadcast_product_availability(id, active);
    };
    return catalog::customers_products_dispatch(pool, op, payload, broadcast);
  });
  // db::migrations_dispatch is called without a payload, which fits the OperationOnly mark of its
  // entry in the list. An operation that came to need arguments would have to change both places.
  fill_slot(r, "migrations_dispatch", [](const db::DbPool& pool, std::string_view op, const json&) {
    return db::migrations_dispatch(pool, op);
  });
  fill_slot(r, "users_settings_dispatch", [](const db::DbPool& pool, std::string_view op, const json& payload) {
    // settings.save refreshes the logo copy through the shell's image reader,
    // which also serves the configured logo: the path just saved.
    static const users::SettingsServices services = [] {
      // Starts from the defaults and replaces the image reader alone. The path goes in twice, as
      // the request and as the logo: the second argument is what lets read_image_data_url serve a
      // picture kept outside the data folders, say /srv/pictures/logo.png. The tests of extension,
      // regular file and size apply all the same.
      auto s = users::default_settings_services();
      s.read_image_data_url = [](std::string_view path) { return read_image_data_url(path, path); };
      return s;
    }();
    return users::users_settings_dispatch(pool, op, payload, services);
  });
  fill_slot(r, "suppliers_dispatch", stock::suppliers_dispatch);
  fill_slot(r, "carriers_dispatch", stock::carriers_dispatch);
  fill_slot(r, "purchases_dispatch", [](const db::DbPool& pool, std::string_view op, const json& payload) {
    // Designated initializers must follow the order in which PurchaseServices declares its fields,
    // so a new hook goes in at its declared place, not simply at the end.
    static const stock::PurchaseServices services{
        .convert_purchase_cfop = fiscal::convert_purchase_cfop,
        .save_product_fiscal = fiscal::save_product_fiscal,
        .ensure_fiscal_schema = [](const db::DbPool& p) { return fiscal::ensure_fiscal_schema(p); },
        .record_purchase_gtins = fiscal::record_purchase_gtins,
    };
    return stock::purchases_dispatch(pool, op, payload, services);
  });
  fill_slot(r, "inventory_tracking_dispatch", stock::inventory_tracking_dispatch);
  fill_slot(r, "commercial_orders_dispatch", stock::commercial_orders_dispatch);
  fill_slot(r, "stock_operations_dispatch", [](const db::DbPool& pool, std::string_view op, const json& payload) {
    return stock::stock_operations_dispatch(pool, op, payload);
  });
  fill_slot(r, "account_operations_dispatch", finance::account_operations_dispatch);
  fill_slot(r, "financial_accounts_dispatch", finance::financial_accounts_dispatch);
  fill_slot(r, "cash_movement_dispatch", sales::cash_movement_dispatch);
  fill_slot(r, "cash_session_dispatch", sales::cash_session_dispatch);
  fill_slot(r, "os_operations_dispatch", service_orders::os_operations_dispatch);
  fill_slot(r, "os_dispatch", service_orders::os_dispatch);
  fill_slot(r, "food_dispatch", food::food_dispatch);
  // Filled second among the food slots although its entry stands last of the four, after
  // food_ifood_dispatch. The slot is found by name, so these lines may be reordered freely.
  fill_slot(r, "food_lan_server_dispatch", food::food_lan_server_dispatch);
  fill_slot(r, "food_kitchen_dispatch", food::food_kitchen_dispatch);
  fill_slot(r, "food_ifood_dispatch", food::food_ifood_dispatch);
  fill_slot(r, "drafts_dispatch", users::drafts_dispatch);
  fill_slot(r, "pricing_dispatch", catalog::pricing_dispatch);
  fill_slot(r, "catalog_extras_dispatch", catalog::catalog_extras_dispatch);
  fill_slot(r, "sellers_goals_dispatch", sales::sellers_goals_dispatch);
  fill_slot(r, "loyalty_credit_dispatch", sales::loyalty_credit_dispatch);
  fill_slot(r, "promotions_dispatch", sales::promotions_dispatch);
  fill_slot(r, "exchanges_dispatch", sales::exchanges_dispatch);
  fill_slot(r, "price_checker_dispatch", catalog::price_checker_dispatch);
  fill_slot(r, "pdv_config_dispatch", users::pdv_config_dispatch);
  fill_slot(r, "pdv_pix_local_dispatch", sales::pdv_pix_local_dispatch);
  fill_slot(r, "dav_dispatch", sales::dav_dispatch);
  fill_slot(r, "estimates_dispatch", sales::estimates_dispatch);
  fill_slot(r, "finance_terms_dispatch", finance::finance_terms_dispatch);
  fill_slot(r, "fiscal_operations_dispatch", fiscal::fiscal_operations_dispatch);
  fill_slot(r, "finance_ledger_dispatch", finance::finance_ledger_dispatch);
  fill_slot(r, "finance_banking_dispatch", finance::finance_banking_dispatch);
  fill_slot(r, "finance_cards_dispatch", finance::finance_cards_dispatch);
  fill_slot(r, "recurring_dispatch", finance::recurring_dispatch);
  // The logo of the printed pages comes through the shell's image reader,
  // which also serves the configured logo: the path asked for.
  static const devices::PrintConfigServices print_services{
      .read_image_data_url = [](std::string_view path) { return read_image_data_url(path, path); }};
  // The lambda uses print_services without capturing it, which works because the object is static.
  // It must stay so: the router keeps this function long after make_default_router has returned,
  // when an ordinary local would be gone.
  fill_slot(r, "printing_dispatch", [](const db::DbPool& pool, std::string_view op, const json& payload) {
    return devices::printing_dispatch(pool, op, payload, print_services);
  });
  // printing_dispatch_without_db is the one name in the list that gets no fill_slot call. Its
  // entry is marked NoPool and its function is kept in this separate member, whereas the lambdas
  // written out for the slots take a pool as their first argument.
  r.printing_without_db = devices::printing_dispatch_without_db;
  fill_slot(r, "hardware_dispatch", devices::hardware_dispatch);
  fill_slot(r, "fiscal_cfop_dispatch", fiscal::fiscal_cfop_dispatch);
  fill_slot(r, "labels_dispatch", devices::labels_dispatch);
  fill_slot(r, "nutrition_scales_dispatch", devices::nutrition_scales_dispatch);
  fill_slot(r, "fiscal_catalog_dispatch", fiscal::fiscal_catalog_dispatch);
  fill_slot(r, "fiscal_gtin_dispatch", fiscal::fiscal_gtin_dispatch);
  fill_slot(r, "fiscal_rejections_dispatch", fiscal::fiscal_rejections_dispatch);
  // Neither this hook nor the next is handed a pool, so the router needs none to call them. The
  // next one wraps its own result in a DispatchOutcome.
  r.server_api = [](std::string_view op, const json& payload) { return upkeep::server_api_dispatch(op, payload); };
  r.record_client_error = [](const json& payload) { return DispatchOutcome::of(upkeep::record_client_error(payload)); };
  // The stored logo copy comes with the settings table's chunked storage.
  r.logo.logo_path = query_logo_path;
  // Loading and saving must use the same key. read_image_channel saves only when the load finds
  // nothing, so with two different keys the load would stay empty and each successful read of a
  // logo small enough to store would write the copy again.
  r.logo.load_logo_data_url = [](const db::DbPool& pool) { return users::load_data_url_setting(pool, "LOGO_DATA_URL"); };
  r.logo.save_logo_data_url = [](const db::DbPool& pool, const std::string& url) {
    users::save_data_url_setting(pool, "LOGO_DATA_URL", url);
  };
  return r;
}

}  // namespace

// Walks the chain for an entry of exactly this name and moves the function in. Both failures are
// mistakes in the wiring, hence logic_error: filling "dav_dispatch" a second time throws inside
// the loop instead of replacing the first function, and a name such as "dav", which matches no
// entry, falls through to the throw at the end.
void fill_slot(Router& r, std::string_view name, ChainFn fn) {
  for (auto& slot : r.chain) {
    if (slot.name != name) continue;
    if (slot.fn) throw std::logic_error("dispatcher slot filled twice: " + std::string(name));
    slot.fn = std::move(fn);
    return;
  }
  throw std::logic_error("dispatcher slot not in the router's list: " + std::string(name));
}

// Takes the registry as a parameter, so one other than the process-wide registry can be given the
// same tables. The array is static and constexpr: its rows outlive the call, and the kCreate texts
// have to be compile-time constants.
void register_module_base_tables(db::SchemaRegistry& registry) {
  // In creation order: customers, suppliers and stock, sales and cash,
  // payables, service orders. The instalment inserts of sales and service
  // orders leave STATUS and VALOR_RECEBIDO of CONTAS_RECEBER to its defaults.
  static constexpr db::BaseTable kTables[] = {
      {"CLIENTES", catalog::kCreateClientes},
      {"FORNECEDORES", stock::kCreateFornecedores},
      {"MOVIMENTACOES_ESTOQUE", stock::kCreateMovimentacoesEstoque},
      {"CAIXA_SESSOES", sales::kCreateCaixaSessoes},
      {"CAIXA_MOVIMENTACOES", sales::kCreateCaixaMovimentacoes},
      {"VENDAS", sales::kCreateVendas},
      {"VENDA_ITENS", sales::kCreateVendaItens},
      {"VENDAS_PAGAMENTOS", sales::kCreateVendasPagamentos},
      {"CONTAS_RECEBER", sales::kCreateContasReceber},
      {"CONTAS_PAGAR", finance::kCreateContasPagar},
      {"ORDENS_SERVICO", service_orders::kCreateOrdensServico},
      {"ORDENS_SERVICO_ITENS", service_orders::kCreateOrdensServicoItens},
      {"ORDENS_SERVICO_PAGAMENTOS", service_orders::kCreateOrdensServicoPagamentos},
  };
  // The array's order is the order of registration, so a detail table is listed after its parent:
  // VENDA_ITENS and VENDAS_PAGAMENTOS come after VENDAS.
  for (const auto& t : kTables) registry.add_base_table(t);
}

// Gives the base tables to the process-wide registry first, then calls the registration of each
// module in turn. Nothing here remembers an earlier run, so a second call would make all these
// calls again. A new module with schema functions needs its own line here.
void register_module_schema_functions() {
  register_module_base_tables(db::process_schema_registry());
  users::register_users_schema_functions();
  catalog::register_catalog_extras_schema_functions();
  catalog::register_product_kits_schema_functions();
  sales::register_sales_schema_functions();
  db::register_day_totals_schema_function();
  sales::register_sale_rules_schema_functions();
  sales::register_pix_local_schema_functions();
  sales::register_dav_schema_functions();
  sales::register_exchanges_schema_functions();
  stock::register_stock_schema_functions();
  stock::register_carriers_schema_functions();
  stock::register_purchases_schema_functions();
  stock::register_lots_serials_schema_functions();
  stock::register_commercial_orders_schema_functions();
  fiscal::register_fiscal_schema_functions();
  devices::register_labels_schema_functions();
  devices::register_nutrition_schema_functions();
  finance::register_ledger_schema_functions();
  finance::register_banking_schema_functions();
  finance::register_card_schema_functions();
  service_orders::register_service_orders_schema_functions();
  food::register_food_schema_functions();
  food::register_ifood_catalog_schema_functions();
}

// The router is built on the first call, once even when several threads arrive together, and
// callers share a reference to that same object. It is const, so slots cannot be filled through it
// afterwards: a module has to be wired in make_default_router. If building throws, the exception
// reaches the caller and the next call starts again.
const Router& default_router() {
  static const Router r = make_default_router();
  return r;
}

}  // namespace qv::app
