#include "food/kitchen_tickets.hpp"

#include <cmath>
#include <cstdio>
#include <ctime>

#include "common/html_escape.hpp"
#include "food/food_readers.hpp"

namespace qv::food {

namespace {

char fold_code_point(char32_t c) {
  if (c < 0x20 || c == 0x7F) return ' ';
  if (c < 0x80) return static_cast<char>(c);
  switch (c) {
    case U'À': case U'Á': case U'Â': case U'Ã': case U'Ä': return 'A';
    case U'Ç': return 'C';
    case U'È': case U'É': case U'Ê': case U'Ë': return 'E';
    case U'Ì': case U'Í': case U'Î': case U'Ï': return 'I';
    case U'Ò': case U'Ó': case U'Ô': case U'Õ': case U'Ö': return 'O';
    case U'Ù': case U'Ú': case U'Û': case U'Ü': return 'U';
    case U'à': case U'á': case U'â': case U'ã': case U'ä': return 'a';
    case U'ç': return 'c';
    case U'è': case U'é': case U'ê': case U'ë': return 'e';
    case U'ì': case U'í': case U'î': case U'ï': return 'i';
    case U'ò': case U'ó': case U'ô': case U'õ': case U'ö': return 'o';
    case U'ù': case U'ú': case U'û': case U'ü': return 'u';
    default: return ' ';
  }
}

std::string local_time_text(std::chrono::system_clock::time_point t) {
  const std::time_t tt = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  localtime_r(&tt, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%d/%m/%Y %H:%M:%S", &tm);
  return buf;
}

std::string name_of(const json& element) { return element.is_object() ? arg_str(element, "nome") : std::string(); }

double quantity_of(const json& item) {
  auto it = item.is_object() ? item.find("QUANTIDADE") : item.end();
  return it != item.end() && it->is_number() ? it->get<double>() : 0.0;
}

std::string lower_ascii(std::string s) {
  for (auto& ch : s)
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
  return s;
}

// The parts of an item both forms print, under the same conditions.
struct ItemLines {
  std::string head;
  bool has_flavours = false;
  std::string flavours;  // joined with " / ", unfolded
  std::string border;
  std::vector<std::string> addons;
  std::string notes;
};

ItemLines item_lines(const json& item) {
  ItemLines l;
  l.head = kitchen_quantity_text(quantity_of(item)) + " " + arg_str(item, "DESCRICAO");
  if (auto it = item.find("PIZZA_SABORES"); it != item.end() && it->is_array() && !it->empty()) {
    l.has_flavours = true;
    bool first = true;
    for (const auto& f : *it) {
      if (!first) l.flavours += " / ";
      first = false;
      l.flavours += name_of(f);
    }
  }
  const std::string border = arg_str(item, "BORDA_NOME");
  if (!border.empty() && lower_ascii(border) != "sem borda") l.border = border;
  if (auto it = item.find("ADICIONAIS"); it != item.end() && it->is_array())
    for (const auto& a : *it)
      if (auto n = name_of(a); !fold_for_printer(n).empty()) l.addons.push_back(std::move(n));
  l.notes = arg_str(item, "OBSERVACOES");
  return l;
}

constexpr std::string_view kLf = "\n";

}  // namespace

std::string fold_for_printer(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    const auto b = static_cast<unsigned char>(text[i]);
    char32_t cp = 0;
    size_t len = 1;
    if (b < 0x80) {
      cp = b;
    } else if ((b & 0xE0) == 0xC0) {
      cp = b & 0x1F, len = 2;
    } else if ((b & 0xF0) == 0xE0) {
      cp = b & 0x0F, len = 3;
    } else if ((b & 0xF8) == 0xF0) {
      cp = b & 0x07, len = 4;
    } else {
      cp = 0xFFFD;  // a stray byte: one character that is not in the table
    }
    if (len > 1) {
      if (i + len > text.size()) {
        len = 1, cp = 0xFFFD;
      } else {
        for (size_t k = 1; k < len; ++k) {
          const auto c = static_cast<unsigned char>(text[i + k]);
          if ((c & 0xC0) != 0x80) {
            len = k, cp = 0xFFFD;
            break;
          }
          cp = (cp << 6) | (c & 0x3F);
        }
      }
    }
    out.push_back(fold_code_point(cp));
    i += len;
  }
  return out;
}

std::string kitchen_quantity_text(double q) {
  char buf[64];
  if (!std::isfinite(q)) q = 0;
  const double whole = std::round(q);
  if (std::fabs(q - whole) < 0.001)
    std::snprintf(buf, sizeof buf, "%.0fx", whole == 0 ? 0.0 : whole);
  else
    std::snprintf(buf, sizeof buf, "%.3fkg", q);
  return buf;
}

std::string build_escpos_ticket(std::string_view sector_name, const json& comanda, const json& items, bool cancellation,
                                bool reprint, std::chrono::system_clock::time_point built_at) {
  const auto F = [](std::string_view s) { return fold_for_printer(s); };
  const std::string sector = F(sector_name);
  std::string o;
  o.reserve(512 + 96 * (items.is_array() ? items.size() : 0));
  o += "\x1b\x40";
  o += "\x1b\x61\x01\x1b\x45\x01\x1d\x21\x11";
  if (cancellation)
    o += "*** CANCELAMENTO - " + sector + " ***";
  else if (reprint)
    o += "REIMPRESSAO - " + sector;
  else
    o += "PEDIDO - " + sector;
  o += kLf;
  o += std::string_view("\x1d\x21\x00\x1b\x45\x00\x1b\x61\x00", 9);
  o += std::string(42, '=');
  o += kLf;
  o += "COMANDA: " + F(arg_str(comanda, "CODIGO")) + " (" + F(arg_str(comanda, "TIPO")) + ")";
  o += kLf;
  if (auto v = arg_str(comanda, "MESA_NOME"); !v.empty()) o += "MESA: " + F(v) + "\n";
  if (auto v = arg_str(comanda, "CLIENTE_NOME"); !v.empty()) o += "CLIENTE: " + F(v) + "\n";
  if (auto v = arg_str(comanda, "GARCOM_NOME"); !v.empty()) o += "GARCOM: " + F(v) + "\n";
  o += "HORA: " + local_time_text(built_at) + "\n";
  o += std::string(42, '-');
  o += kLf;
  if (items.is_array())
    for (const auto& item : items) {
      const ItemLines l = item_lines(item);
      o += "\x1b\x45\x01" + F(l.head) + "\n";
      o += std::string_view("\x1b\x45\x00", 3);
      if (l.has_flavours) o += "   Sabores: " + F(l.flavours) + "\n";
      if (!l.border.empty()) o += "   Borda: " + F(l.border) + "\n";
      for (const auto& a : l.addons) o += "   + " + F(a) + "\n";
      if (!l.notes.empty()) o += "   OBS: " + F(l.notes) + "\n";
    }
  o += std::string(42, '=');
  o += "\n\n\n\n";
  o += std::string_view("\x1d\x56\x42\x00", 4);
  return o;
}

std::string build_html_ticket(std::string_view sector_name, const json& comanda, const json& items, bool cancellation,
                              bool reprint, std::chrono::system_clock::time_point built_at) {
  const auto E = [](std::string_view s) { return common::html_escape_text(s); };
  const std::string title =
      std::string(cancellation ? "CANCELAMENTO — " : reprint ? "REIMPRESSÃO — " : "PRODUÇÃO — ") + E(sector_name);
  std::string o;
  o += "<!DOCTYPE html>\n<html lang=\"pt-BR\">\n<head>\n<meta charset=\"utf-8\">\n<title>" + title + "</title>\n";
  o += "<style>\n"
       "body { font-family: 'Courier New', monospace; width: 76mm; margin: 0 auto; padding: 6px; font-size: 13px; "
       "color: #000; }\n"
       "h2 { text-align: center; margin: 0 0 6px; font-size: 16px; border-bottom: 2px dashed #000; padding-bottom: "
       "4px; }\n"
       ".meta { font-size: 12px; margin-bottom: 8px; border-bottom: 1px dashed #000; padding-bottom: 6px; }\n"
       ".item { margin: 8px 0; padding-bottom: 6px; border-bottom: 1px dotted #999; }\n"
       ".sub { margin-left: 10px; font-size: 12px; }\n"
       ".obs { margin-left: 10px; font-weight: bold; font-size: 12px; }\n"
       "@media print { .no-print { display: none; } }\n"
       "</style>\n</head>\n<body>\n";
  o += "<h2>" + title + "</h2>\n<div class=\"meta\">\n";
  o += "<div><strong>Comanda:</strong> " + E(arg_str(comanda, "CODIGO")) + " (" + E(arg_str(comanda, "TIPO")) +
       ")</div>\n";
  if (auto v = arg_str(comanda, "MESA_NOME"); !v.empty()) o += "<div><strong>Mesa:</strong> " + E(v) + "</div>\n";
  if (auto v = arg_str(comanda, "CLIENTE_NOME"); !v.empty())
    o += "<div><strong>Cliente:</strong> " + E(v) + "</div>\n";
  if (auto v = arg_str(comanda, "GARCOM_NOME"); !v.empty()) o += "<div><strong>Garçom:</strong> " + E(v) + "</div>\n";
  o += "<div><strong>Hora:</strong> " + local_time_text(built_at) + "</div>\n</div>\n";
  if (items.is_array())
    for (const auto& item : items) {
      const ItemLines l = item_lines(item);
      o += "<div class=\"item\"><strong>" + E(l.head) + "</strong>\n";
      if (l.has_flavours) o += "<div class=\"sub\">Sabores: " + E(l.flavours) + "</div>\n";
      if (!l.border.empty()) o += "<div class=\"sub\">Borda: " + E(l.border) + "</div>\n";
      for (const auto& a : l.addons) o += "<div class=\"sub\">+ " + E(a) + "</div>\n";
      if (!l.notes.empty()) o += "<div class=\"obs\">OBS: " + E(l.notes) + "</div>\n";
      o += "</div>\n";
    }
  o += "<div class=\"no-print\" style=\"margin-top:12px;text-align:center;\"><button type=\"button\" "
       "onclick=\"window.print()\">Imprimir Via</button></div>\n</body>\n</html>\n";
  return o;
}

}  // namespace qv::food
