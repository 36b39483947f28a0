/*
 * Keeps the settings for locally generated Pix charges in a single table row and turns them into a
 * payment code and its QR image. pix_local_generate_qr reads the row, lets the request override
 * its fields, and passes the result to build_pix_brcode and then to the SVG renderer. Reading and
 * saving both run the schema check first. The code is plain text made of nested fields that each
 * state their own length, closed by a checksum over everything before it.
 */
#include "sales/pdv_pix_local.hpp"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <ctime>
#include <limits>

#include "catalog/extras_args.hpp"
#include "common/text.hpp"
#include "db/db_error.hpp"
#include "db/row_json.hpp"
#include "db/schema_probe.hpp"
#include "db/schema_registry.hpp"
#include "db/transaction.hpp"
#include "sales/qr_code.hpp"

namespace qv::sales {
namespace {

namespace args = catalog::args;

constexpr std::string_view kCreate =
    "CREATE TABLE PIX_LOCAL_CONFIG ( ID INTEGER PRIMARY KEY, ATIVO SMALLINT DEFAULT 0 NOT NULL, TIPO_CHAVE "
    "VARCHAR(20) DEFAULT 'CNPJ', CHAVE_PIX VARCHAR(120), NOME_RECEBEDOR VARCHAR(60), CIDADE_RECEBEDOR VARCHAR(40), "
    "TXID_PREFIXO VARCHAR(15) DEFAULT 'QUINTV' )";

constexpr std::string_view kDefaultPrefix = "QUINTV";
constexpr unsigned kModuleSize = 4;

// The function-local static gives the process one shared check, which is what lets the reset
// function act on the same object that ensure_pix_local_schema runs.
db::SchemaOnce& table_once() {
  static db::SchemaOnce once;
  return once;
}

// true, a non-zero integer within the signed range, or the texts "1", "sim"
// and "true" (trimmed, any case).
bool active_flag(const json& payload) {
  auto it = payload.is_object() ? payload.find("ativo") : payload.end();
  if (!payload.is_object() || it == payload.end()) return false;
  const json& v = *it;
  if (v.is_boolean()) return v.get<bool>();
  // This test must come before is_number_integer, which is also true for unsigned values;
  // otherwise the upper limit would never be applied.
  if (v.is_number_unsigned()) {
    const auto u = v.get<std::uint64_t>();
    return u != 0 && u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  }
  if (v.is_number_integer()) return v.get<std::int64_t>() != 0;
  if (v.is_string()) {
    const std::string s = common::to_lower_unicode(common::trim_unicode_ws(v.get_ref<const std::string&>()));
    return s == "1" || s == "sim" || s == "true";
  }
  // Floating-point numbers end up here too, so 1.0 does not count as active.
  return false;
}

// A number as itself; a text with "," read as "." and taken whole; 0 for
// anything else or a value that is not finite.
double amount_of(const json& payload) {
  if (!payload.is_object()) return 0;
  auto it = payload.find("valor");
  if (it == payload.end()) return 0;
  double v = 0;
  if (it->is_number()) {
    v = it->get<double>();
  } else if (it->is_string()) {
    std::string t = it->get<std::string>();
    for (char& c : t)
      if (c == ',') c = '.';
    const char* end = t.data() + t.size();
    auto [ptr, ec] = std::from_chars(t.data(), end, v);
    // The whole text must be consumed: "12,50" becomes 12.50 and is accepted, but "1.234,56"
    // becomes "1.234.56", stops at the second point and counts as 0.
    if (ec != std::errc() || ptr != end || t.empty()) v = 0;
  }
  // from_chars also accepts texts such as "inf" and "nan", so the finite check is needed for texts
  // as well.
  return std::isfinite(v) ? v : 0;
}

std::string text_member(const json& obj, std::string_view key) {
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_string()) return {};
  return std::string(common::trim_unicode_ws(it->get_ref<const std::string&>()));
}

std::string local_hhmmss() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  // Six digits and the terminator need seven bytes.
  char buf[8];
  std::strftime(buf, sizeof buf, "%H%M%S", &local);
  return buf;
}

// Writes the id, the length in two digits and the value, so id "53" with "986" gives "5303986".
// The length counts bytes, and a value over 99 bytes would produce a third digit and shift
// everything a reader parses after it, so callers have to limit their values.
void field(std::string& out, std::string_view id, std::string_view value) {
  fmt::format_to(std::back_inserter(out), "{}{:02}{}", id, value.size(), value);
}

}  // namespace

std::expected<void, std::string> ensure_pix_local_schema(const db::DbPool& pool) {
  return table_once().run(pool, [&]() -> std::expected<void, std::string> {
    // Trying a connection first makes an unreachable database an error here, whereas a failed
    // table creation further down is deliberately ignored.
    if (auto c = db::get_connection(pool); !c) return std::unexpected(db::db_error_message(c.error()));
    auto present = db::table_exists(pool, "PIX_LOCAL_CONFIG");
    if (present && *present) return {};
    // The owner makes it where the application may not; on a terminal the
    // server owns the schema and the read that follows reports the gap.
    const std::string create(kCreate);
    (void)db::apply_schema_statements(pool, std::span(&create, 1));
    return {};
  });
}

void reset_pix_local_schema_check() { table_once().reset(); }

void register_pix_local_schema_functions() {
  db::process_schema_registry().add("ensure_pix_local_schema",
                                    [](const db::DbPool& pool) { return ensure_pix_local_schema(pool); });
}

json pix_local_defaults() {
  return {{"ID", 1},           {"ATIVO", 0},          {"TIPO_CHAVE", "CNPJ"},         {"CHAVE_PIX", ""},
          {"NOME_RECEBEDOR", ""}, {"CIDADE_RECEBEDOR", ""}, {"TXID_PREFIXO", kDefaultPrefix}};
}

std::expected<json, std::string> read_pix_local_config(const db::DbPool& pool) {
  if (auto r = ensure_pix_local_schema(pool); !r) return std::unexpected(r.error());
  auto rows = args::query(pool, "SELECT * FROM PIX_LOCAL_CONFIG WHERE ID = 1");
  if (!rows) return std::unexpected(rows.error());
  // Before the first save there is no row, and the defaults use the same upper-case names, so
  // callers can read either result alike.
  if (rows->empty()) return pix_local_defaults();
  json out = json::object();
  const json row = db::row_to_json(std::move((*rows)[0]), db::DateStyle::Seconds);
  // Column names are brought to upper case because text_member looks them up by exact key.
  for (auto it = row.begin(); it != row.end(); ++it) out[common::to_upper_unicode(it.key())] = it.value();
  return out;
}

std::expected<json, std::string> pix_local_config_save(const db::DbPool& pool, const json& payload) {
  if (auto r = ensure_pix_local_schema(pool); !r) return std::unexpected(r.error());
  const std::int64_t active = active_flag(payload) ? 1 : 0;
  std::string kind = common::to_upper_unicode(args::arg_str(payload, "tipoChave"));
  // Blank settings are replaced here because the statements below name every column, so the column
  // defaults of the table do not apply.
  if (kind.empty()) kind = "CNPJ";
  std::string key = args::arg_str(payload, "chavePix");
  // A key the payload cannot carry would give codes no bank app reads.
  if (key.size() > kPixMaxKeyBytes) return std::unexpected(std::string(kPixKeyTooLong));
  std::string prefix = args::arg_str(payload, "txidPrefixo");
  if (prefix.empty()) prefix = kDefaultPrefix;
  // One parameter list serves both the UPDATE and the INSERT, so the two statements must keep
  // their placeholders in this same order.
  db::Param p[] = {active, kind, key, args::arg_str(payload, "nomeRecebedor"), args::arg_str(payload, "cidadeRecebedor"),
                   prefix};
  auto r = db::with_connection(pool, [&](db::Connection& c) -> db::ClientResult<void> {
    auto count = c.query("SELECT COUNT(*) FROM PIX_LOCAL_CONFIG WHERE ID = 1");
    if (!count) return std::unexpected(std::move(count.error()));
    // The count decides between update and insert, so saving again changes row 1 instead of
    // violating its primary key.
    const bool exists = !count->empty() && args::value_as_i64((*count)[0][0].value).value_or(0) > 0;
    if (exists)
      return c.exec(
          "UPDATE PIX_LOCAL_CONFIG SET ATIVO=?, TIPO_CHAVE=?, CHAVE_PIX=?, NOME_RECEBEDOR=?, CIDADE_RECEBEDOR=?, "
          "TXID_PREFIXO=? WHERE ID = 1",
          p);
    return c.exec(
        "INSERT INTO PIX_LOCAL_CONFIG (ID, ATIVO, TIPO_CHAVE, CHAVE_PIX, NOME_RECEBEDOR, CIDADE_RECEBEDOR, "
        "TXID_PREFIXO) VALUES (1, ?, ?, ?, ?, ?, ?)",
        p);
  });
  if (!r) return std::unexpected(db::db_error_message(r.error()));
  return json{{"success", true}};
}

std::string sanitize_pix_text(std::string_view text, size_t max_chars) {
  // Accents are folded before the filter, which would otherwise drop the accented letters
  // altogether.
  const std::string folded = common::strip_accents(text);
  std::string kept;
  for (char c : folded) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == ' ' ||
                    c == '-' || c == '.';
    // Dropped characters leave no replacement, and inner spaces are not merged: "Loja & Cia." ends
    // as "LOJA  CIA." with two spaces.
    if (ok) kept.push_back(c);
  }
  const size_t first = kept.find_first_not_of(' ');
  if (first == std::string::npos) return {};
  kept = kept.substr(first, kept.find_last_not_of(' ') - first + 1);
  kept = common::ascii_upper(kept);
  // Only ASCII is left at this point, so cutting by bytes cannot split a character.
  if (kept.size() > max_chars) kept.resize(max_chars);
  return kept;
}

// CRC-16 with initial value 0xFFFF and polynomial 0x1021, highest bit first and no final
// inversion. The text "123456789" gives 0x29B1, a handy check after any change.
std::uint16_t pix_crc16(std::string_view bytes) {
  std::uint16_t crc = 0xFFFF;
  for (unsigned char b : bytes) {
    crc ^= static_cast<std::uint16_t>(b << 8);
    for (int i = 0; i < 8; ++i)
      crc = (crc & 0x8000) ? static_cast<std::uint16_t>((crc << 1) ^ 0x1021) : static_cast<std::uint16_t>(crc << 1);
  }
  return crc;
}

std::expected<std::string, std::string> build_pix_brcode(std::string_view key, std::string_view name,
                                                         std::string_view city, std::optional<double> amount,
                                                         std::string_view txid) {
  const std::string_view k = common::trim_unicode_ws(key);
  if (k.empty()) return std::unexpected(std::string(kPixNoKey));
  if (k.size() > kPixMaxKeyBytes) return std::unexpected(std::string(kPixKeyTooLong));
  std::string amount_text;
  // A missing, zero or negative amount leaves amount_text empty, and field 54 is then omitted from
  // the code.
  if (amount && *amount > 0) {
    amount_text = fmt::format("{:.2f}", *amount);
    // Thirteen characters allow up to 9999999999.99.
    if (amount_text.size() > 13) return std::unexpected(std::string(kPixBadAmount));
  }
  std::string receiver = sanitize_pix_text(name, 25);
  // Fields 59 and 60 are written unconditionally, so a name or city that is empty after cleaning
  // gets a fixed text.
  if (receiver.empty()) receiver = "QUINTA VELOR";
  std::string place = sanitize_pix_text(city, 15);
  if (place.empty()) place = "BRASIL";
  std::string id;
  for (char c : txid) {
    const bool alnum = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
    // Other characters are skipped and do not end the id, so "QV-12/3" becomes "QV123"; anything
    // past 25 kept characters is dropped.
    if (alnum && id.size() < 25) id.push_back(c);
  }
  if (id.empty()) id = "***";

  std::string account;
  // The account is built on its own first because field 26 needs its full length. It is 22 bytes
  // longer than the key, so its length fits in two digits only for keys of up to 77 bytes.
  field(account, "00", "br.gov.bcb.pix");
  field(account, "01", k);
  std::string additional;
  field(additional, "05", id);

  std::string out;
  field(out, "00", "01");
  field(out, "26", account);
  field(out, "52", "0000");
  field(out, "53", "986");
  if (!amount_text.empty()) field(out, "54", amount_text);
  field(out, "58", "BR");
  field(out, "59", receiver);
  field(out, "60", place);
  field(out, "62", additional);
  // The checksum covers its own id and length, so "6304" has to be appended before pix_crc16 runs.
  // The four-digit padding keeps the stated length true: 0x2B is written as "002B".
  out += "6304";
  fmt::format_to(std::back_inserter(out), "{:04X}", pix_crc16(out));
  return out;
}

std::expected<json, std::string> pix_local_generate_qr(const db::DbPool& pool, const json& payload) {
  auto cfg = read_pix_local_config(pool);
  if (!cfg) return std::unexpected(cfg.error());
  std::string key = args::arg_str(payload, "chavePix");
  // Each field falls back to the stored setting only when the request leaves it empty; the key,
  // name and city can therefore come from different sources.
  if (key.empty()) key = text_member(*cfg, "CHAVE_PIX");
  std::string name = args::arg_str(payload, "nomeRecebedor");
  if (name.empty()) name = text_member(*cfg, "NOME_RECEBEDOR");
  std::string city = args::arg_str(payload, "cidadeRecebedor");
  if (city.empty()) city = text_member(*cfg, "CIDADE_RECEBEDOR");
  const double amount = amount_of(payload);
  std::string txid = args::arg_str(payload, "txid");
  if (txid.empty()) {
    std::string prefix = text_member(*cfg, "TXID_PREFIXO");
    if (prefix.empty()) prefix = kDefaultPrefix;
    // The generated id is the prefix plus the local time, so 14:05:09 gives the prefix followed by
    // "140509"; two charges within the same second share it.
    txid = prefix + local_hhmmss();
  }
  // An amount of 0 is passed on as no amount, while the answer below still reports it as 0 in
  // "valor".
  auto code = build_pix_brcode(key, name, city, amount > 0 ? std::optional(amount) : std::nullopt, txid);
  if (!code) return std::unexpected(code.error());
  auto svg = render_qr_svg(*code, kModuleSize);
  if (!svg) return std::unexpected(svg.error());
  return json{{"success", true}, {"brcode", *code}, {"svg", *svg}, {"txid", txid}, {"valor", amount}};
}

DispatchOutcome pdv_pix_local_dispatch(const db::DbPool& pool, std::string_view op, const json& payload) {
  // r starts out as a successful null, but it is never returned that way: each known operation
  // assigns it, and an unknown one leaves before it is read.
  std::expected<json, std::string> r;
  if (op == "pixLocal.configGet")
    r = read_pix_local_config(pool);
  else if (op == "pixLocal.configSave")
    r = pix_local_config_save(pool, payload);
  else if (op == "pixLocal.generateQr")
    r = pix_local_generate_qr(pool, payload);
  else
    return DispatchOutcome::not_mine();
  return r ? DispatchOutcome::of(std::move(*r)) : DispatchOutcome::fail(std::move(r.error()));
}

}  // namespace qv::sales
