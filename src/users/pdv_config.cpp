/*
 * Serves pdvConfig.get and pdvConfig.save on the single settings row with ID 1. Both first pass
 * through ensure_pdv_config_schema, which looks for the table and tries to create it, under one
 * SchemaOnce shared by the process. A get without a stored row answers with the defaults, and a
 * save updates the row or inserts it. Saving is lenient: an unreadable discount, price table or F2
 * mode is replaced by a fixed value instead of failing the call.
 */
#include "users/pdv_config.hpp"

#include <atomic>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <mutex>

#include "db/row_json.hpp"
#include "common/json_args.hpp"
#include "common/text.hpp"
#include "db/install_config.hpp"
#include "db/schema_probe.hpp"
#include "db/schema_registry.hpp"
#include "db/transaction.hpp"

namespace qv::users {

namespace {

// The column defaults repeat the values of pdv_config_defaults, so a change to one belongs in the
// other. ATALHOS_JSON has no default here; a save fills it in.
constexpr std::string_view kCreate =
    "CREATE TABLE PDV_CONFIG_TERMINAL ("
    "ID INTEGER PRIMARY KEY, "
    "MODAL_NFCE_POS_VENDA SMALLINT DEFAULT 1 NOT NULL, "
    "F2_OPERACAO_PADRAO VARCHAR(20) DEFAULT 'PERGUNTAR' NOT NULL, "
    "HABILITAR_TROCA_F9 SMALLINT DEFAULT 1 NOT NULL, "
    "BLOQUEAR_ESTOQUE_NEG SMALLINT DEFAULT 0 NOT NULL, "
    "BLOQUEAR_LIMITE_CRED SMALLINT DEFAULT 0 NOT NULL, "
    "APLICAR_PROMO_AUTO SMALLINT DEFAULT 1 NOT NULL, "
    "IMPRIMIR_RECIBO_AUTO SMALLINT DEFAULT 0 NOT NULL, "
    "EXIGIR_VENDEDOR SMALLINT DEFAULT 0 NOT NULL, "
    "DESCONTO_MAX_PCT NUMERIC(6,2) DEFAULT 10.00 NOT NULL, "
    "TABELA_PRECO_PADRAO INTEGER, "
    "ATALHOS_JSON VARCHAR(1000))";

// One static object behind a function, so that the ensure and the reset act on the same state.
db::SchemaOnce& table_once() {
  static db::SchemaOnce once;
  return once;
}

// Takes a number or a text with a decimal comma or point, and returns a percentage from 0 to 100;
// 150 becomes 100 and -3 becomes 0.
double read_discount(const json& p) {
  double v = 10.0;
  if (p.is_object() && p.contains("descontoMaxPct")) {
    const json& d = p["descontoMaxPct"];
    if (d.is_number()) {
      v = d.get<double>();
    } else if (d.is_string()) {
      std::string s = d.get<std::string>();
      for (auto& c : s)
        if (c == ',') c = '.';
      double x = 0;
      auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), x);
      // The whole text must be a number: "12,5" gives 12.5, but "1.234,5" turns into "1.234.5",
      // parsing stops at the second point and the result is 10.
      v = (ec == std::errc() && ptr == s.data() + s.size() && !s.empty()) ? x : 10.0;
    }
  }
  // from_chars also reads "nan" and "inf", and std::clamp would pass a NaN through, so this test
  // has to come before the clamp.
  if (!std::isfinite(v)) v = 10.0;
  return std::clamp(v, 0.0, 100.0);
}

// A missing, zero, negative, out-of-range or unreadable value becomes an empty parameter, stored
// as NULL: no standard price table.
db::Param read_price_table(const json& p) {
  if (!p.is_object() || !p.contains("tabelaPrecoPadrao")) return std::monostate{};
  const json& t = p["tabelaPrecoPadrao"];
  if (t.is_number_integer()) {
    if (t.is_number_unsigned() && t.get<uint64_t>() > static_cast<uint64_t>(INT64_MAX)) return std::monostate{};
    int64_t v = t.get<int64_t>();
    return v > 0 ? db::Param{v} : db::Param{std::monostate{}};
  }
  if (t.is_string()) {
    std::string s(common::trim_unicode_ws(t.get<std::string>()));
    std::string_view sv = s;
    // from_chars does not accept a leading plus, so "+7" is read as "7". In "+-7" the minus
    // survives, and the test for a positive value rejects it.
    if (!sv.empty() && sv.front() == '+') sv.remove_prefix(1);
    int64_t v = 0;
    auto [ptr, ec] = std::from_chars(sv.data(), sv.data() + sv.size(), v);
    if (!sv.empty() && ec == std::errc() && ptr == sv.data() + sv.size() && v > 0) return v;
  }
  return std::monostate{};
}

}  // namespace

json pdv_config_defaults() {
  // The keys are the upper-case column names, as pdv_config_get returns them for a stored row, so
  // a caller reads both answers alike.
  return {{"ID", 1},
          {"MODAL_NFCE_POS_VENDA", 1},
          {"F2_OPERACAO_PADRAO", "PERGUNTAR"},
          {"HABILITAR_TROCA_F9", 1},
          {"BLOQUEAR_ESTOQUE_NEG", 0},
          {"BLOQUEAR_LIMITE_CRED", 0},
          {"APLICAR_PROMO_AUTO", 1},
          {"IMPRIMIR_RECIBO_AUTO", 0},
          {"EXIGIR_VENDEDOR", 0},
          {"DESCONTO_MAX_PCT", 10.0},
          {"TABELA_PRECO_PADRAO", nullptr},
          {"ATALHOS_JSON", std::string(kDefaultShortcuts)}};
}

// The fallback covers only a missing key, a null, an array, an object or a payload that is no
// object. A text that is present but not recognised is false even when the fallback is true, and
// so is an empty one.
bool arg_flag_or(const json& payload, std::string_view key, bool fallback) {
  if (!payload.is_object()) return fallback;
  auto it = payload.find(std::string(key));
  if (it == payload.end()) return fallback;
  if (it->is_boolean()) return it->get<bool>();
  if (it->is_number_integer()) return *it != 0;
  // Only JSON integers count as numbers here: 1 is true, while 1.0 is a float and reads as false.
  if (it->is_number_float()) return false;
  if (it->is_string()) {
    auto s = common::to_lower_unicode(common::trim_unicode_ws(it->get<std::string>()));
    return s == "1" || s == "sim" || s == "true";
  }
  return fallback;
}

std::expected<void, std::string> ensure_pdv_config_schema(const db::DbPool& pool) {
  return table_once().run(pool, [&]() -> std::expected<void, std::string> {
    // A connection is tried first so that an unreachable database is returned as an error. After
    // this point the result is success whether or not the table exists.
    if (auto c = db::get_connection(pool); !c) return std::unexpected(db::db_error_message(c.error()));
    auto present = db::table_exists(pool, "PDV_CONFIG_TERMINAL");
    if (present && *present) return {};
    // The server owns the schema: on a terminal the read that follows
    // reports the gap, even where its database user could create the table.
    if (db::get_install_config().install_role == "terminal") return {};
    // The owner makes it where the application may not.
    const std::string create(kCreate);
    (void)db::apply_schema_statements(pool, std::span(&create, 1));
    return {};
  });
}

void reset_pdv_config_check() { table_once().reset(); }

std::expected<json, std::string> pdv_config_get(const db::DbPool& pool) {
  if (auto r = ensure_pdv_config_schema(pool); !r) return std::unexpected(r.error());
  auto rows = db::with_connection(pool, [](db::Connection& c) {
    return c.query("SELECT * FROM PDV_CONFIG_TERMINAL WHERE ID = 1");
  });
  if (!rows) return std::unexpected(db::db_error_message(rows.error()));
  if (rows->empty()) return pdv_config_defaults();
  json out = json::object();
  const json row = db::row_to_json(std::move((*rows)[0]), db::DateStyle::Seconds);
  // Upper-casing keeps the keys equal to those of pdv_config_defaults, whatever case row_to_json
  // delivers.
  for (auto it = row.begin(); it != row.end(); ++it) out[common::to_upper_unicode(it.key())] = it.value();
  return out;
}

std::expected<json, std::string> pdv_config_save(const db::DbPool& pool, const json& p) {
  if (auto r = ensure_pdv_config_schema(pool); !r) return std::unexpected(r.error());
  auto flag = [&](const char* k, bool d) { return db::Param{int64_t{arg_flag_or(p, k, d) ? 1 : 0}}; };
  std::string f2 = common::to_upper_unicode(common::arg_str(p, "f2OperacaoPadrao"));
  // Compared after upper-casing, so "dav" is accepted; a missing or unknown mode is stored as
  // PERGUNTAR.
  if (f2 != "PERGUNTAR" && f2 != "DAV" && f2 != "ORCAMENTO") f2 = "PERGUNTAR";
  std::string shortcuts = common::arg_str(p, "atalhosJson");
  // The limit is the width of the ATALHOS_JSON column; an empty text stores the default labels.
  shortcuts = shortcuts.empty() ? std::string(kDefaultShortcuts) : common::first_chars(shortcuts, 1000);
  // The parameters are bound by position. Both statements below name their columns in this same
  // order, with the ID written as a literal, so a new setting must go into the array, the UPDATE
  // and the INSERT at the same place.
  db::Param params[] = {flag("modalNfcePosVenda", true), f2,
                        flag("habilitarTrocaF9", true),  flag("bloquearEstoqueNeg", false),
                        flag("bloquearLimiteCred", false), flag("aplicarPromoAuto", true),
                        flag("imprimirReciboAuto", false), flag("exigirVendedor", false),
                        read_discount(p),                read_price_table(p),
                        shortcuts};
  auto r = db::with_connection(pool, [&](db::Connection& c) -> db::ClientResult<void> {
    // The row is counted first because an UPDATE that matches no row is not an error: without the
    // count, the first save would report success and store nothing.
    auto count = c.query("SELECT COUNT(*) FROM PDV_CONFIG_TERMINAL WHERE ID = 1");
    if (!count) return std::unexpected(std::move(count.error()));
    bool exists = false;
    if (!count->empty() && !(*count)[0].empty())
      if (auto* n = std::get_if<int64_t>(&(*count)[0][0].value)) exists = *n > 0;
    if (exists)
      return c.exec(
          "UPDATE PDV_CONFIG_TERMINAL SET MODAL_NFCE_POS_VENDA=?, F2_OPERACAO_PADRAO=?, HABILITAR_TROCA_F9=?, "
          "BLOQUEAR_ESTOQUE_NEG=?, BLOQUEAR_LIMITE_CRED=?, APLICAR_PROMO_AUTO=?, IMPRIMIR_RECIBO_AUTO=?, "
          "EXIGIR_VENDEDOR=?, DESCONTO_MAX_PCT=?, TABELA_PRECO_PADRAO=?, ATALHOS_JSON=? WHERE ID = 1",
          params);
    return c.exec(
        "INSERT INTO PDV_CONFIG_TERMINAL (ID, MODAL_NFCE_POS_VENDA, F2_OPERACAO_PADRAO, HABILITAR_TROCA_F9, "
        "BLOQUEAR_ESTOQUE_NEG, BLOQUEAR_LIMITE_CRED, APLICAR_PROMO_AUTO, IMPRIMIR_RECIBO_AUTO, EXIGIR_VENDEDOR, "
        "DESCONTO_MAX_PCT, TABELA_PRECO_PADRAO, ATALHOS_JSON) VALUES (1, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
        params);
  });
  if (!r) return std::unexpected(db::db_error_message(r.error()));
  return json{{"success", true}};
}

// An operation with another name gives not_mine without touching the database, which keeps "not
// handled here" apart from a failed get or save.
DispatchOutcome pdv_config_dispatch(const db::DbPool& pool, std::string_view op, const json& payload) {
  std::expected<json, std::string> r;
  if (op == "pdvConfig.get")
    r = pdv_config_get(pool);
  else if (op == "pdvConfig.save")
    r = pdv_config_save(pool, payload);
  else
    return DispatchOutcome::not_mine();
  return r ? DispatchOutcome::of(std::move(*r)) : DispatchOutcome::fail(std::move(r.error()));
}

}  // namespace qv::users
