/*
 * Turns the loosely typed JSON of the product form into cents, quantities, ids, dates, flags and
 * texts. Readers that return a ClientResult refuse bad input with a message, while the flag and
 * the plain number readers fall back to the caller's default or to no value. The price readers
 * share one numeric parser, and the optional price reader only filters blanks before it hands over
 * to the strict one. The two checks at the end read a user object and grant nothing when it is not
 * an object. No state is kept between calls, so the readers can run in any order.
 */
#include "catalog/product_fields.hpp"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "common/json_args.hpp"
#include "common/money.hpp"
#include "db/money_readers.hpp"
#include "common/text.hpp"

namespace qv::catalog {

namespace {

using db::sale_validation_error;

// Only A to Z change; the bytes of accented UTF-8 letters pass through untouched, which is enough
// for the ASCII words it is compared with.
std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// The whole text as a plain floating-point number ("1e3", "-2.5"); no comma.
std::optional<double> plain_number(std::string_view t) {
  // strtod would also read hexadecimal and "inf"; the form sends decimals.
  if (t.empty() || t.find_first_of("xXnN") != std::string_view::npos) return std::nullopt;
  // strtod needs a terminated string, which a view does not promise, hence the copy.
  const std::string s(t);
  char* end = nullptr;
  const double d = std::strtod(s.c_str(), &end);
  // The parse must end exactly at the end of the text, so "12abc" gives nothing instead of 12. A
  // text such as "1e999" still passes as infinity, which is why callers test isfinite.
  if (end != s.c_str() + s.size()) return std::nullopt;
  return d;
}

// A value with no text form reads as empty, so callers have one test for blank.
std::string trimmed_text(const json& v) {
  return std::string(common::trim_unicode_ws(common::json_value_as_text(v).value_or(std::string())));
}

// Null, arrays, objects and blank text all mean "no reference" and succeed with an empty optional;
// anything else must parse as an id or is refused with the caller's message.
db::ClientResult<std::optional<int32_t>> read_ref(const json& v, std::string_view message) {
  if (v.is_null() || v.is_array() || v.is_object() || trimmed_text(v).empty()) return std::optional<int32_t>{};
  auto id = db::parse_id(v);
  if (!id) return std::unexpected(sale_validation_error(message));
  return std::optional<int32_t>{*id};
}

}  // namespace

// Booleans, arrays and objects are refused before the number is parsed. The limit applies to the
// magnitude, so negative quantities pass here; read_stock_count is the one that rejects them.
db::ClientResult<double> read_stock_quantity(const json& v) {
  const auto invalid = [] { return std::unexpected(sale_validation_error("Tipo ou estoque inválido.")); };
  if (!v.is_null() && !v.is_number() && !v.is_string()) return invalid();
  const auto x = common::quantity_value(v);
  // A fourth decimal is refused in the screens' words; anything else unreadable keeps the form's own.
  if (!x) return x.error() == common::kQuantityPlaces ? std::unexpected(sale_validation_error(x.error())) : invalid();
  if (std::fabs(*x) > 1'000'000'000.0) return invalid();
  // Adding positive zero turns -0 into 0 and leaves every other value as it is.
  return *x + 0.0;  // no -0
}

db::ClientResult<double> read_stock_count(const json& v) {
  auto r = read_stock_quantity(v);
  if (r && *r < 0) return std::unexpected(sale_validation_error("Tipo ou estoque inválido."));
  return r;
}

// Text is tried in three steps. "12.5" reads directly; "12,5" has a comma and no point, so the
// comma becomes a point; "1.234,5" holds both and is left to parse_typed_number. The order
// matters: a lone point is taken as the decimal mark before the typed form is tried, so "1.234" is
// 1.234 reais, or 123 cents.
db::ClientResult<int64_t> read_price_cents(const json& v) {
  const auto invalid = [] { return std::unexpected(sale_validation_error("Valor monetário inválido.")); };
  double x = 0;
  if (v.is_number()) {
    x = v.get<double>();
  } else if (v.is_string()) {
    const std::string_view t = common::trim_unicode_ws(v.get_ref<const std::string&>());
    auto d = plain_number(t);
    if (!d && t.find('.') == std::string_view::npos && t.find(',') != std::string_view::npos) {
      std::string dotted(t);
      for (char& c : dotted)
        if (c == ',') c = '.';
      d = plain_number(dotted);
    }
    if (!d)
      if (const auto typed = common::parse_typed_number(t)) d = typed->value;
    if (!d) return invalid();
    x = *d;
  } else {
    return invalid();
  }
  // Finiteness is tested first because NaN would slip through both comparisons. The upper limit
  // gives at most 10^12 cents, well inside int64_t.
  if (!std::isfinite(x) || x < 0 || x > 10'000'000'000.0) return invalid();
  // Rounds instead of truncating: 19.99 x 100 comes out just under 1999 in binary, and a bare cast
  // would lose a cent.
  return static_cast<int64_t>(std::round(x * 100.0));
}

db::ClientResult<int64_t> read_optional_price_cents(const json& v) {
  if (v.is_null()) return 0;
  // Only blank text counts as 0; text that is present but unreadable is still refused by the
  // strict reader.
  if (v.is_string() && common::trim_unicode_ws(v.get_ref<const std::string&>()).empty()) return 0;
  return read_price_cents(v);
}

db::ClientResult<std::optional<int32_t>> read_group_id(const json& v) { return read_ref(v, "Grupo de produtos inválido."); }

db::ClientResult<std::optional<int32_t>> read_supplier_id(const json& v) { return read_ref(v, "Fornecedor inválido."); }

// Checks the shape first, then the calendar: "2023-02-29" has ten characters and its dashes in
// place, yet ymd.ok() rejects it. The accepted text is returned as typed, without reformatting.
db::ClientResult<std::optional<std::string>> read_validity_date(const json& v) {
  const std::string t = trimmed_text(v);
  if (t.empty()) return std::optional<std::string>{};
  const auto invalid = [] { return std::unexpected(sale_validation_error("Validade inválida.")); };
  if (t.size() != 10 || t[4] != '-' || t[7] != '-') return invalid();
  int y = 0;
  unsigned m = 0, d = 0;
  // Each character is tested because from_chars accepts a minus sign for the signed year, so
  // "-123" would otherwise read as one. The output is generic since the year is an int and the
  // month and day are unsigned.
  const auto digits = [&](size_t from, size_t len, auto& out) {
    for (size_t i = from; i < from + len; ++i)
      if (t[i] < '0' || t[i] > '9') return false;
    return std::from_chars(t.data() + from, t.data() + from + len, out).ec == std::errc();
  };
  if (!digits(0, 4, y) || !digits(5, 2, m) || !digits(8, 2, d)) return invalid();
  const std::chrono::year_month_day ymd{std::chrono::year{y}, std::chrono::month{m}, std::chrono::day{d}};
  if (!ymd.ok()) return invalid();
  return std::optional<std::string>{t};
}

// The default covers null, fractional numbers, containers, blank text and unsigned values beyond
// int64_t. Other text is decided here: an unknown word such as "yes" gives false, not the default.
bool read_flag(const json& v, bool dflt) {
  if (v.is_boolean()) return v.get<bool>();
  // The unsigned test comes first because is_number_integer is also true for unsigned values, and
  // reading a huge one as int64_t would change it.
  if (v.is_number_unsigned()) {
    const uint64_t u = v.get<uint64_t>();
    return u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) ? dflt : u != 0;
  }
  if (v.is_number_integer()) return v.get<int64_t>() != 0;
  if (v.is_string()) {
    const std::string t = ascii_lower(common::trim_unicode_ws(v.get_ref<const std::string&>()));
    if (t.empty()) return dflt;
    return t == "true" || t == "sim" || t == "1";
  }
  return dflt;
}

db::ClientResult<std::optional<std::string>> read_limited_text(const json& v, size_t max_bytes, std::string_view label) {
  const std::string t = trimmed_text(v);
  if (t.empty()) return std::optional<std::string>{};
  // The limit counts bytes, not characters: "ã" uses two of them in UTF-8. Longer text is refused,
  // not cut.
  if (t.size() > max_bytes) return std::unexpected(sale_validation_error(std::string(label) + " inválido."));
  return std::optional<std::string>{t};
}

// Never refuses: unreadable, negative or non-finite input gives the default. "3,5" reads as 3.5,
// while "1.234,5" becomes "1.234.5" and so falls to the default.
double read_non_negative_number(const json& v, double dflt) {
  double x = 0;
  if (v.is_number()) {
    x = v.get<double>();
  } else if (v.is_string()) {
    std::string t(common::trim_unicode_ws(v.get_ref<const std::string&>()));
    for (char& c : t)
      if (c == ',') c = '.';
    const auto d = plain_number(t);
    if (!d) return dflt;
    x = *d;
  } else {
    return dflt;
  }
  return std::isfinite(x) && x >= 0 ? x : dflt;
}

db::ClientResult<std::optional<std::string>> read_image_data_url(const json& v) {
  if (v.is_null()) return std::optional<std::string>{};
  if (!v.is_string()) return std::unexpected(sale_validation_error("Formato de imagem do produto inválido."));
  const std::string_view t = common::trim_unicode_ws(v.get_ref<const std::string&>());
  if (t.empty()) return std::optional<std::string>{};
  // 350 x 1024 = 358,400, measured on the whole trimmed URL with its prefix, so the picture itself
  // is about a quarter smaller than that.
  if (t.size() > 358'400)
    return std::unexpected(sale_validation_error("Imagem do produto muito grande (máximo 350 KB após otimização)."));
  size_t prefix = 0;
  // The match is case-sensitive, and prefix stays 0 when none of the three types fits. Its length
  // then marks where the base64 text begins.
  for (std::string_view p : {"data:image/png;base64,", "data:image/jpeg;base64,", "data:image/webp;base64,"})
    if (t.starts_with(p)) prefix = p.size();
  if (prefix == 0 || t.size() <= 21)
    return std::unexpected(sale_validation_error("Formato de imagem inválido. Use apenas PNG, JPG ou WebP."));
  const std::string_view data = t.substr(prefix);
  bool ok = !data.empty();
  for (unsigned char c : data)
    ok = ok && ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/' ||
                c == '=');
  // The text is not decoded: a picture saved under another type still shows,
  // and a product whose stored picture is such stays editable.
  if (!ok) return std::unexpected(sale_validation_error("Dados de imagem corrompidos ou inválidos."));
  return std::optional<std::string>{std::string(t)};
}

// Accepts integers sent as numbers or as text, but no fractions: 5.0 as a JSON number and "5.0" as
// text both give nothing.
std::optional<int64_t> read_non_negative_integer(const json& v) {
  if (v.is_number_unsigned()) {
    const uint64_t u = v.get<uint64_t>();
    if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return std::nullopt;
    return static_cast<int64_t>(u);
  }
  if (v.is_number_integer()) {
    const int64_t i = v.get<int64_t>();
    return i >= 0 ? std::optional<int64_t>(i) : std::nullopt;
  }
  if (!v.is_string()) return std::nullopt;
  std::string_view t = common::trim_unicode_ws(v.get_ref<const std::string&>());
  bool negative = false;
  if (!t.empty() && (t.front() == '+' || t.front() == '-')) {
    negative = t.front() == '-';
    t.remove_prefix(1);
  }
  // One sign only: from_chars would take a second "-" for its own.
  if (t.empty() || t.front() < '0' || t.front() > '9') return std::nullopt;
  int64_t x = 0;
  const auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), x);
  if (ec != std::errc() || p != t.data() + t.size()) return std::nullopt;
  // "-0" is accepted as 0, while "-3" gives nothing. Overflow has already been caught through ec.
  if (negative && x != 0) return std::nullopt;
  return x;
}

bool is_admin_privilege(const json& user) {
  if (!user.is_object()) return false;
  const auto it = user.find("privilegio");
  if (it == user.end()) return false;
  const std::string p = ascii_lower(common::trim_unicode_ws(common::json_value_as_text(*it).value_or(std::string())));
  return p == "admin" || p == "administrador";
}

// Any one of the three grants is enough. The permission values must be real booleans, so the text
// "true" grants nothing.
bool can_edit_products(const json& user) {
  if (!user.is_object()) return false;
  if (is_admin_privilege(user)) return true;
  if (const auto it = user.find("permCadastro"); it != user.end() && it->is_boolean() && it->get<bool>()) return true;
  const json::json_pointer leaf("/permissoes/gestao/cadastros/produtos");
  // contains is asked first because at throws when a step of the path is absent.
  return user.contains(leaf) && user.at(leaf).is_boolean() && user.at(leaf).get<bool>();
}

}  // namespace qv::catalog
