/*
 * Checks, stores and reads back the company's finance rules, and reads the instalment plan kept
 * for a sale or service order. A save checks the user first, then normalises the input and writes
 * the resulting JSON text in one transaction. A read puts the stored text through the same
 * normaliser, so both directions obey one set of limits. The dispatcher maps operation names to
 * these functions and turns their failure text into the failed outcome. Nothing is remembered
 * between calls.
 */
#include "finance/finance_terms_dispatch.hpp"

#include <cmath>
#include <limits>

#include "db/row_json.hpp"
#include "common/money.hpp"
#include "common/text.hpp"
#include "db/transaction.hpp"
#include "sales/finance_terms.hpp"

namespace qv::finance {

namespace {

// The normaliser walks this order, so the first bad rate decides the error text. The names serve
// both as input and output keys.
constexpr const char* kRateMembers[] = {"debit", "credit", "creditInstallment", "purchaseRate", "lateRate"};

// Yields a shared null for an absent key or a parent that is not an object, which lets look-ups be
// nested without checks between them. The reference points into obj, so a temporary argument must
// be used up within the same statement.
const json& member(const json& obj, const char* key) {
  static const json kNull;
  if (!obj.is_object()) return kNull;
  auto it = obj.find(key);
  return it == obj.end() ? kNull : *it;
}


// Whole values go out as integers, so the stored text reads "30", not "30.0".
json number_json(double x) {
  // Below 9.0e15 a double holds whole numbers exactly, so the cast loses nothing; 8.8 stays a
  // double, and infinities and NaN skip the cast.
  if (std::isfinite(x) && x == std::trunc(x) && std::fabs(x) < 9.0e15) return static_cast<int64_t>(x);
  return x;
}

// Text as it is, a number as its JSON text, empty for anything else.
std::string json_value_or_empty(const json& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_number()) return v.dump();
  return {};
}

const char* kAuthRequired = "Autenticação obrigatória para configurar taxas e juros.";

// Who may change the rules: administrators, users with the settings right,
// and users granted this one screen in the back office's tree.
std::expected<void, std::string> check_settings_user(const json& user) {
  if (!user.is_object()) return std::unexpected(kAuthRequired);
  const json& id = member(user, "id");
  bool too_large = false;
  int64_t value = 0;
  // nlohmann::json counts unsigned numbers as integers too, so this branch must come first: a huge
  // id is caught here before a signed read could wrap it. The 1 is a filler that passes the lower
  // bound below, so the id ends at the invalid-user text.
  if (id.is_number_unsigned()) {
    const auto u = id.get<uint64_t>();
    too_large = u > static_cast<uint64_t>(std::numeric_limits<int32_t>::max());
    value = too_large ? 1 : static_cast<int64_t>(u);
  } else if (id.is_number_integer()) {
    value = id.get<int64_t>();
  } else if (id.is_string()) {
    std::string_view t = id.get_ref<const std::string&>();
    bool negative = false;
    if (!t.empty() && (t.front() == '+' || t.front() == '-')) {
      negative = t.front() == '-';
      t.remove_prefix(1);
    }
    if (t.empty()) return std::unexpected(kAuthRequired);
    for (char c : t)
      if (c < '0' || c > '9') return std::unexpected(kAuthRequired);
    // Leading zeros go first so that length bounds the value: "0007" is read as 7, "000" leaves
    // nothing and is refused. Ten digits at most reach stoll, well inside 64 bits.
    const size_t first = t.find_first_not_of('0');
    const std::string_view digits = first == std::string_view::npos ? std::string_view{} : t.substr(first);
    if (negative || digits.empty()) return std::unexpected(kAuthRequired);
    // Digits past what any id can hold still name a user: an invalid one.
    if (digits.size() > 10) {
      too_large = true;
      value = 1;
    } else {
      value = std::stoll(std::string(digits));
    }
  } else {
    return std::unexpected(kAuthRequired);
  }
  if (value < 1) return std::unexpected(kAuthRequired);
  if (too_large || value > std::numeric_limits<int32_t>::max())
    return std::unexpected("Usuário autenticado inválido.");

  const std::string privilege =
      common::ascii_lower(common::trim_unicode_ws(json_value_or_empty(member(user, "privilegio"))));
  if (privilege == "admin" || privilege == "administrador") return {};
  if (member(user, "permConfig") == json(true)) return {};
  const json& granted = member(member(member(member(user, "permissoes"), "gestao"), "financeiro"), "taxas_juros");
  if (granted == json(true)) return {};
  return std::unexpected("Sem permissão para configurar taxas e juros.");
}

// The rules may come under "input" or be the payload itself; in the second form the normaliser
// passes over other members such as the user.
const json& rules_input(const json& payload) {
  const json& input = member(payload, "input");
  return input.is_object() ? input : payload;
}

}  // namespace

std::optional<double> read_rate_percent(const json& value) {
  if (value.is_number()) return value.get<double>();
  if (!value.is_string()) return 0.0;
  std::string_view text = common::trim_unicode_ws(value.get_ref<const std::string&>());
  // Trimmed again after the sign is cut, so "2,5 %" reads as 2.5 and a lone "%" as blank, hence 0.
  if (!text.empty() && text.back() == '%') text = common::trim_unicode_ws(text.substr(0, text.size() - 1));
  if (text.empty()) return 0.0;
  const auto typed = common::parse_typed_number(text);
  if (!typed) return std::nullopt;
  return typed->value;
}

// An empty object is valid and gives the defaults: rates and dueDays 0, lateType "simples".
std::expected<json, std::string> normalize_finance_rules(const json& input) {
  json out = json::object();
  for (const char* key : kRateMembers) {
    const auto read = read_rate_percent(member(input, key));
    if (!read) return std::unexpected("Taxa inválida. Use o formato 8,8.");
    const double rate = *read;
    if (!std::isfinite(rate) || rate < 0.0 || rate > 100.0)
      return std::unexpected("As taxas devem estar entre 0 e 100%.");
    // Four decimals at most: 1.2345 scales to 12345, while 1.23456 scales to 12345.6 and is
    // refused. The tolerance absorbs binary noise in the product.
    const double scaled = rate * 10000.0;
    if (std::fabs(std::round(scaled) - scaled) > 0.00001)
      return std::unexpected("Use até quatro casas decimais nas taxas.");
    out[key] = number_json(rate);
  }
  // An unreadable text becomes -1 and so falls under the same range message.
  const double days = read_rate_percent(member(input, "dueDays")).value_or(-1.0);
  if (!std::isfinite(days) || days != std::trunc(days) || days < 0.0 || days > 3650.0)
    return std::unexpected("Informe de 0 a 3650 dias para o vencimento.");
  out["dueDays"] = static_cast<int64_t>(days);

  std::string late = common::to_lower_unicode(common::trim_unicode_ws(json_value_or_empty(member(input, "lateType"))));
  if (late.empty()) late = "simples";
  if (late != "simples" && late != "compostos") return std::unexpected("Tipo de juros inválido.");
  out["lateType"] = std::move(late);
  return out;
}

std::expected<json, std::string> finance_settings_get(const db::DbPool& pool) {
  auto rows = db::with_connection(pool, [](db::Connection& c) {
    return c.query("SELECT VALOR FROM CONFIGURACOES WHERE CHAVE = 'FIN_RULES'");
  });
  if (!rows) return std::unexpected(db::db_error_message(rows.error()));
  std::string text;
  if (!rows->empty()) text = json_value_or_empty(member(db::row_to_json_ms(std::move(rows->front())), "VALOR"));
  // Parsing without exceptions: broken text gives a discarded value, replaced by an empty object
  // and hence the defaults. Text that parses but breaks a limit fails the read instead.
  json stored = text.empty() ? json::object() : json::parse(text, nullptr, false);
  if (stored.is_discarded()) stored = json::object();
  auto rules = normalize_finance_rules(stored);
  if (!rules) return std::unexpected("erro Firebird: " + rules.error());
  return rules;
}

std::expected<json, std::string> finance_settings_save(const db::DbPool& pool, const json& payload) {
  if (auto ok = check_settings_user(member(payload, "user")); !ok) return std::unexpected(std::move(ok.error()));
  auto rules = normalize_finance_rules(rules_input(payload));
  if (!rules) return std::unexpected(std::move(rules.error()));
  const std::string text = rules->dump();
  auto r = db::with_transaction(pool, db::STANDARD_TX_OPTIONS, [&](db::Tx& tx) -> db::ClientResult<void> {
    // The text is bound twice, once for each branch of the MERGE, which updates or inserts in a
    // single statement.
    db::Param p[] = {text, text};
    return tx.exec(
        "MERGE INTO CONFIGURACOES c USING (SELECT 1 AS DUMMY_COL FROM RDB$DATABASE) ON (c.CHAVE = 'FIN_RULES') "
        "WHEN MATCHED THEN UPDATE SET c.VALOR = ? WHEN NOT MATCHED THEN INSERT (CHAVE, VALOR) VALUES ('FIN_RULES', ?)",
        p);
  });
  if (!r) return std::unexpected(db::db_error_message(r.error()));
  return json{{"success", true}};
}

std::expected<json, std::string> finance_terms_load(const db::DbPool& pool, const json& payload) {
  const std::string kind = json_value_or_empty(member(payload, "kind"));
  const json& id_value = member(payload, "id");
  int64_t id = 0;
  // Parsed JSON keeps non-negative integers as unsigned, so both forms are read, the unsigned one
  // bounded before its cast. An id of another kind, text included, leaves 0.
  if (id_value.is_number_integer() && !id_value.is_number_unsigned())
    id = id_value.get<int64_t>();
  else if (id_value.is_number_unsigned() && id_value.get<uint64_t>() <= uint64_t{std::numeric_limits<int64_t>::max()})
    id = static_cast<int64_t>(id_value.get<uint64_t>());
  auto rows = db::with_connection(pool, [&](db::Connection& c) {
    db::Param p[] = {id};
    return kind == "os" ? c.query("SELECT DADOS FROM FINANCE_TERMS WHERE ID_OS = ?", p)
                        : c.query("SELECT DADOS FROM FINANCE_TERMS WHERE ID_VENDA = ?", p);
  });
  if (!rows) return std::unexpected(db::db_error_message(rows.error()));
  if (rows->empty()) return json(nullptr);
  const std::string text = json_value_or_empty(member(db::row_to_json_ms(std::move(rows->front())), "DADOS"));
  if (text.empty()) return json(nullptr);
  json plan = json::parse(text, nullptr, false);
  return plan.is_discarded() ? json(nullptr) : plan;
}

DispatchOutcome finance_terms_dispatch(const db::DbPool& pool, std::string_view op, const json& payload) {
  std::expected<json, std::string> r;
  if (op == "settings.finance.get" || op == "finance.terms.settings.get")
    r = finance_settings_get(pool);
  else if (op == "settings.finance.save" || op == "finance.terms.settings.save")
    r = finance_settings_save(pool, payload);
  else if (op == "finance.terms.load")
    r = finance_terms_load(pool, payload);
  else if (op == "finance.terms.migrate") {
    if (auto m = sales::migrate_finance_terms(pool); !m)
      r = std::unexpected(std::move(m.error()));
    else
      r = json{{"success", true}};
  } else
    return DispatchOutcome::not_mine();
  return r ? DispatchOutcome::of(std::move(*r)) : DispatchOutcome::fail(std::move(r.error()));
}

}  // namespace qv::finance
