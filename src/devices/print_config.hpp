#pragma once
// The ground every printed document stands on: the print configuration read
// from the settings table, the route (printer and paper) of each kind of
// document, the readers of loosely typed JSON records, the number formats of
// the printed pages and the head and foot of the 42-column ESC/POS receipts.

#include <nlohmann/json.hpp>

#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/iso_date.hpp"
#include "db/pool.hpp"

namespace qv::devices {

using json = nlohmann::json;

// What the configuration needs of the shell.
struct PrintConfigServices {
  // The shell's image reader: the data URL of the image file at a path, or
  // none (missing, unreadable, not an image, outside what it serves).
  std::function<std::optional<std::string>(std::string_view path)> read_image_data_url;
};

// Every CONFIGURACOES row as a member (key trimmed, value a JSON string), with
// LOGO_DATA_URL and OS_ASSINATURA_DATA_URL from their chunked rows (the logo
// else from the LOGO_PATH file). Never fails: no connection or a failed query
// gives an empty object.
json load_print_config(const db::DbPool& pool, const PrintConfigServices& services = {});

struct PrintRoute {
  std::string printer;  // may be empty: nothing configured
  std::string paper;    // as configured: "80mm", "58mm", "a4", ...
};

// The first entry of PRINTER_ROUTING_JSON that claims the kind and names a
// printer, else the kind's older single-printer settings.
PrintRoute resolve_print_route(const json& config, std::string_view kind);

// The kind a screen's document alias stands for ("dav", "etiqueta", ...);
// RECIBO_VENDA for every other text.
std::string_view document_kind_for_alias(std::string_view alias);
// The routed printer of a document alias, or none when the route has none.
std::optional<std::string> printer_for_document(const db::DbPool& pool, std::string_view alias,
                                                const PrintConfigServices& services = {});

// The first key whose member is a non-blank string (trimmed) or a number (its
// JSON text); empty when none is.
std::string first_text_of(const json& value, std::initializer_list<std::string_view> keys);
// The first key whose member is a number, or a string that reads whole as
// one (a decimal comma allowed); none when no key gives one.
std::optional<double> number_of(const json& value, std::initializer_list<std::string_view> keys);
// As number_of, 0 when no key gives a number.
double first_number_of(const json& value, std::initializer_list<std::string_view> keys);

// The one money form of the printouts: two decimals, a decimal comma and a
// dot between thousands: 1234.5 -> "1.234,50".
std::string format_decimal_comma(double x);

// The dates of the printouts, in the one form of common/iso_date.hpp.
using common::format_day_br;
using common::format_moment_br;

// Two decimals and a decimal comma without thousands dots (1234.5 ->
// "1234,50"): the form a label printer's price field takes.
std::string format_decimal_plain(double x);
// Whole numbers without decimals, others with three: 2.0004 -> "2", 1.5 -> "1,500".
std::string format_quantity(double x);
// A line as the checkout charges it (db::document_line_cents): the unit price
// in whole cents times the quantity, halves away from zero. In binary floating
// point 0,500 x 12,35 is a hair under 6,175 and would print 6,17 against a
// stored 6,18.
double charged_line_total(double quantity, double unit_price);

// A data field for a thermal printer: accents folded to ASCII and every
// control character a blank, so that a name cannot carry printer commands.
std::string escpos_text(std::string_view text);

// A page from the caller's template, or `fallback` when the template is only
// white space: each placeholder, in the order given, replaced wherever it
// occurs in the text so far; other text between braces stays.
std::string fill_template(std::string_view templ, std::string_view fallback,
                          const std::vector<std::pair<std::string_view, std::string>>& values);

// The ESC/POS head: initialise, centred bold company name, CNPJ, address,
// telephone, separator, the title in bold, left alignment, separator.
void write_text_receipt_header(std::string& out, const json& config, std::string_view title);
// Separator, centred closing text, the product line, feed and cut.
void write_text_receipt_footer(std::string& out, std::string_view text);

}  // namespace qv::devices
