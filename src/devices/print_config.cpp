/*
 * Reads the settings table into one flat JSON object and derives from it what a printout needs:
 * the printer and paper of a document kind and the head of a thermal receipt. load_print_config
 * comes first; resolve_print_route and the receipt header take its result as an argument, so one
 * load can serve a whole document and nothing is kept between calls. Loosely typed records go
 * through first_text_of and number_of, which answer a missing or unfit member with an empty string
 * or none, so callers test the result instead of the JSON type. The number formats and the
 * template filler need no configuration.
 */
#include "devices/print_config.hpp"

#include <fmt/format.h>

#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <variant>

#include "common/iso_date.hpp"
#include "common/money.hpp"
#include "common/text.hpp"
#include "db/money_readers.hpp"
#include "db/transaction.hpp"
#include "users/settings.hpp"

namespace qv::devices {

namespace {

constexpr std::string_view kSeparator = "------------------------------------------\n";  // 42 "-"

// One row of the fallback table, consulted when PRINTER_ROUTING_JSON yields no printer for the
// kind.
struct KindFallback {
  std::string_view kind;
  std::string_view first_setting;  // tried before IMPRESSORA_RECIBO; empty: none
  std::string_view paper;
};

// The kinds must stand here in upper case, since the lookup compares them exactly with an
// upper-cased key. A kind without a row is not an error: it gets 80mm and IMPRESSORA_RECIBO.
constexpr std::array<KindFallback, 13> kKinds = {{
    {"RECIBO_VENDA", "", "80mm"},
    {"ORCAMENTO", "", "80mm"},
    {"MOVIMENTACAO_CAIXA", "", "80mm"},
    {"FECHAMENTO_CAIXA", "", "80mm"},
    {"OS_ENTRADA", "IMPRESSORA_COMPROVANTE", "80mm"},
    {"OS_ENTREGA_GARANTIA", "IMPRESSORA_COMPROVANTE", "80mm"},
    {"OS_PAGAMENTO", "IMPRESSORA_COMPROVANTE", "80mm"},
    {"ETIQUETA_PRODUTO", "IMPRESSORA_ETIQUETAS", "80mm"},
    {"ETIQUETA", "IMPRESSORA_ETIQUETAS", "80mm"},
    {"RELATORIO_GERENCIAL", "", "A4"},
    {"DANFCE_NFCE", "IMPRESSORA_CUPOM", "80mm"},
    {"DANFE_NFE", "", "A4"},
    {"DANFSE_NFSE", "", "A4"},
}};

// Folds ASCII letters only, so accented letters must match byte for byte.
bool equal_ascii_nocase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && common::ascii_upper(a) == common::ascii_upper(b);
}

// VALOR as the configuration holds it: text trimmed, numbers as their
// decimal text, everything else empty.
std::string setting_value_text(const db::Value& v) {
  if (auto* s = std::get_if<std::string>(&v)) return std::string(common::trim_unicode_ws(*s));
  if (auto* i = std::get_if<int64_t>(&v)) return std::to_string(*i);
  if (auto* w = std::get_if<db::Int128Text>(&v)) return w->digits;
  // NaN and the infinities become empty text, which the readers then treat like a blank setting.
  if (auto* d = std::get_if<double>(&v)) return std::isfinite(*d) ? fmt::format("{}", *d) : std::string();
  return {};
}

bool is_data_image_url(const std::optional<std::string>& s) { return s && s->starts_with("data:image/"); }

// Reads "12,5" as 12.5. A thousands dot beside a decimal comma is refused: "1.234,50" turns into
// "1.234.50", parsing stops at the second dot and the result is none. Surrounding blanks are
// refused as well, because nothing is trimmed here.
std::optional<double> read_decimal_text(std::string_view s) {
  std::string t(s);
  for (char& c : t)
    if (c == ',') c = '.';
  std::string_view v(t);
  // std::from_chars takes a minus sign but no leading plus, so the plus is dropped first.
  if (v.starts_with('+')) v.remove_prefix(1);
  if (v.empty()) return std::nullopt;
  double d = 0;
  auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), d);
  // Requiring the parse to end at the end of the text keeps "12 kg" from passing as 12.
  if (ec != std::errc() || end != v.data() + v.size() || !std::isfinite(d)) return std::nullopt;
  return d;
}

}  // namespace

json load_print_config(const db::DbPool& pool, const PrintConfigServices& services) {
  auto r = db::with_connection(pool, [&](db::Connection& c) -> db::ClientResult<json> {
    // Short values come inline; only the long ones (images in chunks are
    // cut shorter than this) are read as blobs, each of which costs the
    // client a round trip of its own.
    auto rows = c.query(
        "SELECT CHAVE, CASE WHEN CHAR_LENGTH(VALOR) <= 4000 THEN CAST(VALOR AS VARCHAR(4000)) END, "
        "CASE WHEN CHAR_LENGTH(VALOR) > 4000 THEN VALOR END FROM CONFIGURACOES");
    if (!rows) return std::unexpected(std::move(rows.error()));
    json config = json::object();
    for (const auto& row : *rows) {
      if (row.size() < 3) continue;
      const auto* key = std::get_if<std::string>(&row[0].value);
      if (!key) continue;
      const std::string_view k = common::trim_unicode_ws(*key);
      if (k.empty()) continue;
      // The query fills at most one of the two value columns. A null short column means either a
      // long value, found in the third column, or a VALOR that is itself null, which ends up as an
      // empty string.
      const db::Value& v = std::holds_alternative<std::monostate>(row[1].value) ? row[2].value : row[1].value;
      // Keys that become equal after trimming overwrite each other, and the row read last stays.
      config[std::string(k)] = setting_value_text(v);
    }
    auto logo = users::load_data_url_setting(c, "LOGO_DATA_URL");
    // The image file is tried only when the stored setting is no image URL and the caller supplied
    // a reader; with default services LOGO_PATH is ignored.
    if (!is_data_image_url(logo) && services.read_image_data_url) {
      if (auto it = config.find("LOGO_PATH"); it != config.end() && it->is_string()) {
        const std::string_view path = common::trim_unicode_ws(it->get_ref<const std::string&>());
        if (!path.empty()) logo = services.read_image_data_url(path);
      }
    }
    // Replaces what the plain row of the same name gave. Without a valid image that row's text, if
    // there is one, stays in the object.
    if (is_data_image_url(logo)) config["LOGO_DATA_URL"] = *logo;
    if (auto sig = users::load_data_url_setting(c, "OS_ASSINATURA_DATA_URL"); is_data_image_url(sig))
      config["OS_ASSINATURA_DATA_URL"] = *sig;
    return config;
  });
  // with_connection has already marked a lost connection broken.
  return r ? std::move(*r) : json::object();
}

PrintRoute resolve_print_route(const json& config, std::string_view kind) {
  const std::string key = common::ascii_upper(common::trim_unicode_ws(kind));
  if (config.is_object()) {
    if (auto it = config.find("PRINTER_ROUTING_JSON"); it != config.end() && it->is_string()) {
      // With exceptions switched off, malformed text gives a discarded value that is not an array,
      // so a broken routing list falls through to the older settings.
      const json list = json::parse(it->get_ref<const std::string&>(), nullptr, false);
      if (list.is_array()) {
        for (const auto& entry : list) {
          if (!entry.is_object()) continue;
          auto m = entry.find("modules");
          if (m == entry.end() || !m->is_array() || m->empty()) continue;
          bool claims = false;
          for (const auto& item : *m)
            if (item.is_string() &&
                equal_ascii_nocase(common::trim_unicode_ws(item.get_ref<const std::string&>()), key)) {
              claims = true;
              break;
            }
          if (!claims) continue;
          std::string printer = first_text_of(entry, {"name"});
          // An entry that claims the kind but names no printer does not end the search; a later
          // entry claiming the same kind can still win.
          if (printer.empty()) continue;
          std::string paper = first_text_of(entry, {"paper"});
          if (paper.empty()) paper = "80mm";
          return {std::move(printer), std::move(paper)};
        }
      }
    }
  }
  std::string_view first, paper = "80mm";
  for (const auto& k : kKinds)
    if (k.kind == key) {
      first = k.first_setting;
      paper = k.paper;
      break;
    }
  // For OS_ENTRADA a filled IMPRESSORA_COMPROVANTE wins, and a blank one falls back to
  // IMPRESSORA_RECIBO. A kind with no setting of its own asks for IMPRESSORA_RECIBO directly.
  std::string printer = first.empty() ? first_text_of(config, {"IMPRESSORA_RECIBO"})
                                      : first_text_of(config, {first, "IMPRESSORA_RECIBO"});
  return {std::move(printer), std::string(paper)};
}

// Case is ignored but blanks are not: " dav" matches nothing and gives RECIBO_VENDA. The returned
// views point at string literals, so they stay valid after the call.
std::string_view document_kind_for_alias(std::string_view alias) {
  const std::string a = common::ascii_lower(alias);
  if (a == "dav" || a == "orcamento") return "ORCAMENTO";
  if (a == "nfce") return "DANFCE_NFCE";
  if (a == "label" || a == "etiqueta") return "ETIQUETA_PRODUTO";
  if (a == "report" || a == "relatorio") return "RELATORIO_GERENCIAL";
  if (a == "movement" || a == "movimento") return "MOVIMENTACAO_CAIXA";
  if (a == "os_saida") return "OS_ENTREGA_GARANTIA";
  if (a == "fechamento") return "FECHAMENTO_CAIXA";
  if (a == "os_entrada") return "OS_ENTRADA";
  if (a == "os_pagamento") return "OS_PAGAMENTO";
  return "RECIBO_VENDA";
}

std::optional<std::string> printer_for_document(const db::DbPool& pool, std::string_view alias,
                                                const PrintConfigServices& services) {
  // Loads the whole configuration on each call; code that already holds one can call
  // resolve_print_route itself.
  PrintRoute route = resolve_print_route(load_print_config(pool, services), document_kind_for_alias(alias));
  if (route.printer.empty()) return std::nullopt;
  return std::move(route.printer);
}

std::string first_text_of(const json& value, std::initializer_list<std::string_view> keys) {
  if (!value.is_object()) return {};
  for (std::string_view k : keys) {
    auto it = value.find(k);
    if (it == value.end()) continue;
    if (it->is_string()) {
      const std::string_view t = common::trim_unicode_ws(it->get_ref<const std::string&>());
      if (!t.empty()) return std::string(t);
      // A blank string does not stop the search, so a later key can still supply the text.
      continue;
    }
    if (it->is_number()) return it->dump();
  }
  return {};
}

std::optional<double> number_of(const json& value, std::initializer_list<std::string_view> keys) {
  if (!value.is_object()) return std::nullopt;
  for (std::string_view k : keys) {
    auto it = value.find(k);
    if (it == value.end()) continue;
    if (it->is_number()) {
      const double d = it->get<double>();
      if (std::isfinite(d)) return d;
      continue;
    }
    if (it->is_string())
      if (auto d = read_decimal_text(it->get_ref<const std::string&>())) return d;
  }
  return std::nullopt;
}

double first_number_of(const json& value, std::initializer_list<std::string_view> keys) {
  return number_of(value, keys).value_or(0.0);
}

std::string format_decimal_plain(double x) {
  std::string s = format_decimal_comma(x);
  // Dropping the dots is enough because the decimal mark is already a comma: "1.234,50" becomes
  // "1234,50".
  std::erase(s, '.');
  return s;
}

std::string format_decimal_comma(double x) { return common::format_amount_br(x); }

std::string format_quantity(double x) {
  const double r = std::round(x);
  // 0.0005 is half of the last printed decimal. Without this test 2.0004 would print as "2,000"
  // instead of "2". NaN and the infinities fail the comparison and go on to snprintf.
  if (std::fabs(x - r) < 0.0005) {
    constexpr double lo = static_cast<double>(std::numeric_limits<int64_t>::min());
    constexpr double hi = static_cast<double>(std::numeric_limits<int64_t>::max());
    // The largest int64_t rounds up to 2^63 as a double, which no longer fits the type. Clamping
    // at equality too keeps the cast below within range, where it would otherwise be undefined.
    if (r >= hi) return std::to_string(std::numeric_limits<int64_t>::max());
    if (r <= lo) return std::to_string(std::numeric_limits<int64_t>::min());
    return std::to_string(static_cast<int64_t>(r));
  }
  char buf[64];
  // Finite values that get here have a fraction, so they lie below 2^52 and fit the buffer easily.
  std::snprintf(buf, sizeof buf, "%.3f", x);
  std::string s(buf);
  for (char& c : s)
    if (c == '.') c = ',';
  return s;
}

double charged_line_total(double quantity, double unit_price) {
  // The called function takes the price before the quantity, the reverse of this function's order.
  const double cents = db::document_line_cents(unit_price, quantity);
  return std::isfinite(cents) ? cents / 100.0 : quantity * unit_price;
}

std::string fill_template(std::string_view templ, std::string_view fallback,
                          const std::vector<std::pair<std::string_view, std::string>>& values) {
  std::string out(common::trim_unicode_ws(templ).empty() ? fallback : templ);
  for (const auto& [placeholder, value] : values) {
    size_t at = 0;
    while ((at = out.find(placeholder, at)) != std::string::npos) {
      out.replace(at, placeholder.size(), value);
      // Stepping over the inserted value keeps a value that contains its own placeholder from
      // being replaced forever. Placeholders later in the list are still replaced inside it, so
      // their order matters. A placeholder must not be empty, as it would match at every position
      // and the loop would not end.
      at += value.size();
    }
  }
  return out;
}

std::string escpos_text(std::string_view text) {
  std::string s = common::strip_accents(text);
  for (char& c : s) {
    // Where char is signed, bytes from 0x80 up are negative and would count as control characters
    // without this cast.
    const auto b = static_cast<unsigned char>(c);
    if (b < 0x20 || b == 0x7F) c = ' ';
  }
  return s;
}

void write_text_receipt_header(std::string& out, const json& config, std::string_view title) {
  // Initialising first clears the alignment and bold an earlier job may have left, such as the
  // centring the footer ends with.
  out += "\x1B\x40";
  out += "\x1B\x61\x01\x1B\x45\x01";
  if (auto name = first_text_of(config, {"NOME_EMPRESA", "RAZAO_SOCIAL"}); !name.empty())
    out += common::ascii_upper(escpos_text(name)) + "\n";
  out += "\x1B\x45";
  // The zero that switches bold off is appended as a char, because appending a C string stops at
  // its first NUL and would lose it. The alignment and cut commands below do the same.
  out += '\0';
  if (auto cnpj = first_text_of(config, {"CNPJ"}); !cnpj.empty()) out += "CNPJ: " + escpos_text(cnpj) + "\n";
  if (auto addr = first_text_of(config, {"ENDERECO"}); !addr.empty()) out += escpos_text(addr) + "\n";
  if (auto tel = first_text_of(config, {"TELEFONE"}); !tel.empty()) out += "Tel: " + escpos_text(tel) + "\n";
  out += kSeparator;
  out += "\x1B\x45\x01";
  out += common::ascii_upper(escpos_text(title)) + "\n";
  out += "\x1B\x45";
  out += '\0';
  out += "\x1B\x61";
  out += '\0';
  out += kSeparator;
}

void write_text_receipt_footer(std::string& out, std::string_view text) {
  out += kSeparator;
  out += "\x1B\x61\x01";
  out += escpos_text(text) + "\n";
  out += "Quintavelor\n\n\n\n";
  out += "\x1D\x56\x42";
  // Completes the cut command, which expects one more byte after its mode.
  out += '\0';
}

}  // namespace qv::devices
