/*
 * Stores label templates in the ETIQUETA_MODELOS table and fills them with item data to make
 * printer commands, an HTML sheet or a PDF. labels_dispatch picks the handler by operation name,
 * and each handler first runs the schema step, which creates the table if it is missing and seeds
 * it if it is empty. That step goes through one SchemaOnce shared by the whole process. Printing
 * chooses a template, settles language and printer, and then either sends raw bytes or returns
 * HTML. The render functions work only on their arguments and never touch the database.
 */
#include "devices/labels.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <utility>
#include <vector>

#include "common/html_escape.hpp"
#include "common/text.hpp"
#include "db/db_error.hpp"
#include "db/row_json.hpp"
#include "db/schema_probe.hpp"
#include "db/transaction.hpp"
#include "devices/pdf_export.hpp"
#include "devices/print_config.hpp"
#include "devices/raw_print.hpp"

namespace qv::devices {

namespace {

// Answer for a payload that is not an object; kEmptyItems below answers an items array with
// nothing in it.
constexpr std::string_view kNoItems = "Nenhum item informado para impressão de etiqueta.";
constexpr std::string_view kEmptyItems = "Selecione ao menos um item para imprimir etiqueta.";

// Shared by the seeding and by save_template, which appends RETURNING ID. Both bind eight values
// in exactly this column order; ATIVO is fixed at 1, so a new row is visible at once.
constexpr std::string_view kInsertTemplate =
    "INSERT INTO ETIQUETA_MODELOS (NOME, TIPO_ENTIDADE, LINGUAGEM, LARGURA_MM, ALTURA_MM, COLUNAS, "
    "TEMPLATE_TEXTO, PADRAO, ATIVO) VALUES (?, ?, ?, ?, ?, ?, ?, ?, 1)";

// TIPO_ENTIDADE's width.
constexpr size_t kEntityTypeWidth = 20;

// What print_labels reads, looked up by column name afterwards. PADRAO and ATIVO serve only in the
// ORDER BY and WHERE of its queries.
constexpr std::string_view kTemplateColumns =
    "ID, NOME, TIPO_ENTIDADE, LINGUAGEM, LARGURA_MM, ALTURA_MM, COLUNAS, TEMPLATE_TEXTO";

// One starting row, its fields in the order of kInsertTemplate's parameters. The views point at
// constants, and the seeding copies them into strings when it binds them.
struct Seed {
  std::string_view name, entity, language;
  int64_t width, height, columns;
  std::string_view text;
  int64_t is_default;
};

// Item values land between ^FD and ^FS, which is why raw_value blanks the characters that could
// start another ZPL command there.
constexpr std::string_view kSeedProductZpl =
    "^XA\n^PW320\n^LL200\n^FO12,10^A0N,22,22^FD{{NOME}}^FS\n^FO12,38^BY2,2,50^BCN,50,Y,N,N^FD{{CODIGO_BARRAS}}^FS\n"
    "^FO12,125^A0N,30,30^FDR$ {{PRECO}}^FS\n^FO180,132^A0N,18,18^FD{{VALIDADE}}^FS\n^XZ";
// The escape \x02 ends before the L because L is not a hexadecimal digit. A digit or a letter from
// A to F in that place would be swallowed into the escape.
constexpr std::string_view kSeedProductPpla =
    "\x02L\nD11\n121100001400010{{NOME}}\n1E2204000750010{{CODIGO_BARRAS}}\n141100000150010R$ {{PRECO}}\nQ0001\nE";
// {{OS_ID}} occurs twice and both are filled: order 57 prints "OS #57" in the heading and "OS57"
// as barcode data.
constexpr std::string_view kSeedOsZpl =
    "^XA\n^PW480\n^LL320\n^FO15,15^A0N,28,28^FDOS #{{OS_ID}} - {{CLIENTE}}^FS\n^FO15,52^A0N,22,22^FD{{EQUIPAMENTO}}^FS\n"
    "^FO15,82^A0N,18,18^FDSerie: {{NUMERO_SERIE}}^FS\n^FO15,112^A0N,18,18^FD{{DEFEITO}}^FS\n"
    "^FO15,165^BY2,2,65^BCN,65,Y,N,N^FDOS{{OS_ID}}^FS\n^XZ";
// Markup for one card only. The lbl- classes get their look from the style block that
// render_label_sheet writes around the cards.
constexpr std::string_view kSeedAddressCard =
    "<div class=\"lbl-card\"><div class=\"lbl-title\">{{NOME}}</div><div class=\"lbl-meta\">Doc: {{DOCUMENTO}} | "
    "Tel: {{TELEFONE}}</div><div class=\"lbl-meta\">{{ENDERECO}}</div></div>";

// Each type seeded here has exactly one default row, which is the one a print without a template
// id picks first. FORNECEDOR has no seed, so until a template is saved for it, its prints use the
// built-in product card.
constexpr Seed kSeeds[] = {
    {"Produto Gôndola 40x25mm (Zebra ZPL)", "PRODUTO", "ZPL", 40, 25, 1, kSeedProductZpl, 1},
    {"Produto Gôndola 40x25mm (Argox PPLA)", "PRODUTO", "PPLA", 40, 25, 1, kSeedProductPpla, 0},
    {"Produto Folha A4 (Pimaco 3 Colunas)", "PRODUTO", "A4_HTML", 63, 38, 3, kBuiltinProductCardWithMeta, 0},
    {"Etiqueta Ordem de Serviço 60x40mm (ZPL)", "OS", "ZPL", 60, 40, 1, kSeedOsZpl, 1},
    {"Etiqueta Endereçamento Cliente/Fornecedor (A4)", "CLIENTE", "A4_HTML", 99, 38, 2, kSeedAddressCard, 1},
};

// Made on first use, which the language guarantees to happen once even with several threads. The
// short overload of ensure_label_templates_schema and the reset function must share this same
// object.
db::SchemaOnce& process_once() {
  static db::SchemaOnce once;
  return once;
}

std::string fail_text(const db::DbError& e) { return db::db_error_message(e); }

// A number written without decimal point or exponent that fits int64.
std::optional<int64_t> json_integer(const json& v) {
  // is_number_integer is also true for unsigned values, so those are told apart here and
  // range-checked below.
  if (v.is_number_integer() && !v.is_number_unsigned()) return v.get<int64_t>();
  if (v.is_number_unsigned()) {
    const uint64_t u = v.get<uint64_t>();
    // 9223372036854775807 still passes; one more would turn negative in the cast, so it yields
    // nothing.
    if (u <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return static_cast<int64_t>(u);
  }
  // Floats and numeric strings end here: neither 40.0 nor "40" counts as an integer.
  return std::nullopt;
}

// The member of the first key present, whatever it holds; null when none is.
const json& first_present(const json& obj, std::initializer_list<std::string_view> keys) {
  // Static so that a reference to it stays valid after the return. Otherwise the reference points
  // into `obj`, which must outlive its use. A key that is present with null still wins: {"id":
  // null, "ID": 5} gives null, and 5 is not looked at.
  static const json kNull;
  if (!obj.is_object()) return kNull;
  for (std::string_view k : keys)
    if (auto it = obj.find(k); it != obj.end()) return *it;
  return kNull;
}

// Tells an absent key from one that is present but null, which first_present alone cannot do.
bool has_any(const json& obj, std::initializer_list<std::string_view> keys) {
  if (!obj.is_object()) return false;
  for (std::string_view k : keys)
    if (obj.contains(k)) return true;
  return false;
}

// Out-of-range integers are pulled to the nearest limit, while missing or non-integer values take
// the fallback. With the limits 15 to 210 and fallback 40 for the width, 500 becomes 210, 5
// becomes 15, and 62.5 becomes 40.
int64_t clamped_integer(const json& obj, std::initializer_list<std::string_view> keys, int64_t fallback, int64_t lo,
                        int64_t hi) {
  if (!has_any(obj, keys)) return fallback;
  auto v = json_integer(first_present(obj, keys));
  return v ? std::clamp(*v, lo, hi) : fallback;
}

// Compares in ASCII upper case and returns that form, so only spellings from `allowed` or the
// fallback reach the table. For the language, "ppla" is kept as "PPLA" and an unknown "EPL"
// becomes "ZPL".
std::string upper_kept(const json& obj, std::initializer_list<std::string_view> keys,
                       std::initializer_list<std::string_view> allowed, std::string_view fallback) {
  const std::string t = common::ascii_upper(first_text_of(obj, keys));
  for (std::string_view a : allowed)
    if (t == a) return t;
  return std::string(fallback);
}

// ---- list, save, delete ----

DispatchOutcome list_templates(const db::DbPool& pool, const json& payload) {
  if (auto s = ensure_label_templates_schema(pool); !s) return DispatchOutcome::fail(s.error());
  std::string filter;
  // A filter that is not a string is ignored and leaves the list unfiltered.
  if (const json& f = first_present(payload, {"tipoEntidade", "entityType", "tipo"}); f.is_string())
    filter = std::string(common::trim_unicode_ws(f.get_ref<const std::string&>()));
  const std::string select = "SELECT ID, NOME, TIPO_ENTIDADE, LINGUAGEM, LARGURA_MM, ALTURA_MM, COLUNAS, "
                             "TEMPLATE_TEXTO, PADRAO, ATIVO FROM ETIQUETA_MODELOS WHERE ATIVO = 1";
  // No stored type is longer than its column; a longer filter would only
  // make the database refuse the parameter.
  if (common::utf8_length(filter) > kEntityTypeWidth) return DispatchOutcome::of(json::array());
  auto rows = db::with_connection(pool, [&](db::Connection& c) {
    // Without a filter the rows are grouped by type, and within each type the default comes first.
    if (filter.empty()) return c.query(select + " ORDER BY TIPO_ENTIDADE, PADRAO DESC, ID");
    db::Param p[] = {filter};
    return c.query(select + " AND UPPER(TIPO_ENTIDADE) = UPPER(CAST(? AS VARCHAR(20))) ORDER BY PADRAO DESC, ID", p);
  });
  if (!rows) return DispatchOutcome::fail(fail_text(rows.error()));
  json out = json::array();
  for (auto& r : *rows) out.push_back(db::row_to_json(std::move(r)));
  return DispatchOutcome::of(std::move(out));
}

// Inserts or updates one template and answers with its id. Only the name is mandatory; the other
// fields fall back to a default or are clamped. An empty template text is accepted, and
// print_labels then uses the built-in card in its place.
DispatchOutcome save_template(const db::DbPool& pool, const json& payload) {
  if (auto s = ensure_label_templates_schema(pool); !s) return DispatchOutcome::fail(s.error());
  // Stays 0 when the id is missing, null or not an integer, and 0 or less means a new row.
  int64_t id = 0;
  if (has_any(payload, {"id", "ID"}))
    if (auto v = json_integer(first_present(payload, {"id", "ID"}))) id = *v;
  const std::string name = first_text_of(payload, {"nome", "NOME"});
  if (name.empty()) return DispatchOutcome::fail("Informe o nome do modelo de etiqueta.");
  const std::string entity =
      upper_kept(payload, {"tipoEntidade", "TIPO_ENTIDADE", "tipo"}, {"OS", "PRODUTO", "CLIENTE", "FORNECEDOR"}, "PRODUTO");
  const std::string language = upper_kept(payload, {"linguagem", "LINGUAGEM"}, {"A4_HTML", "PPLA", "ZPL"}, "ZPL");
  const int64_t width = clamped_integer(payload, {"larguraMm", "LARGURA_MM"}, 40, 15, 210);
  const int64_t height = clamped_integer(payload, {"alturaMm", "ALTURA_MM"}, 25, 10, 297);
  const int64_t columns = clamped_integer(payload, {"colunas", "COLUNAS"}, 1, 1, 6);
  const std::string text = first_text_of(payload, {"templateTexto", "TEMPLATE_TEXTO", "template"});
  bool is_default = false;
  if (has_any(payload, {"padrao", "PADRAO"})) {
    const json& d = first_present(payload, {"padrao", "PADRAO"});
    auto n = json_integer(d);
    // Accepts JSON true or any non-zero integer; a string such as "1" does not make the template
    // the default.
    is_default = (d.is_boolean() && d.get<bool>()) || (n && *n != 0);
  }

  // The reset of the type's other defaults and the write go together: a
  // failed write leaves the type with the default it had.
  auto r = db::with_transaction(pool, db::READ_COMMITTED_TX_OPTIONS, [&](db::Tx& tx) -> db::ClientResult<int64_t> {
    // Has to run before the write. The UPDATE covers every row of the type, so run afterwards it
    // would also clear the flag just set on this template.
    if (is_default) {
      db::Param p[] = {entity};
      if (auto e = tx.exec("UPDATE ETIQUETA_MODELOS SET PADRAO = 0 WHERE TIPO_ENTIDADE = ?", p); !e)
        return std::unexpected(std::move(e.error()));
    }
    if (id > 0) {
      // The values bind by position: eight in the order of the SET list, then the id for the
      // WHERE.
      db::Param p[] = {name, entity, language, width, height, columns, text, int64_t{is_default ? 1 : 0}, id};
      auto e = tx.exec(
          "UPDATE ETIQUETA_MODELOS SET NOME = ?, TIPO_ENTIDADE = ?, LINGUAGEM = ?, LARGURA_MM = ?, ALTURA_MM = ?, "
          "COLUNAS = ?, TEMPLATE_TEXTO = ?, PADRAO = ? WHERE ID = ?",
          p);
      if (!e) return std::unexpected(std::move(e.error()));
      return id;
    }
    db::Param p[] = {name, entity, language, width, height, columns, text, int64_t{is_default ? 1 : 0}};
    auto row = tx.query_one(std::string(kInsertTemplate) + " RETURNING ID", p);
    if (!row) return std::unexpected(std::move(row.error()));
    json j = *row ? db::row_to_json(std::move(**row)) : json::object();
    // The id the database gave the new row, or 0 if no row came back.
    return j.value("ID", int64_t{0});
  });
  if (!r) return DispatchOutcome::fail(fail_text(r.error()));
  return DispatchOutcome::of({{"success", true}, {"id", *r}});
}

// Hides the template instead of removing its row: listing and printing both ask for ATIVO = 1. The
// payload may be the bare id or an object with an "id" member.
DispatchOutcome delete_template(const db::DbPool& pool, const json& payload) {
  if (auto s = ensure_label_templates_schema(pool); !s) return DispatchOutcome::fail(s.error());
  const json& v = payload.is_number() ? payload : first_present(payload, {"id"});
  const int64_t id = json_integer(v).value_or(0);
  db::Param p[] = {id};
  auto r = db::with_connection(pool, [&](db::Connection& c) {
    return c.exec("UPDATE ETIQUETA_MODELOS SET ATIVO = 0 WHERE ID = ?", p);
  });
  if (!r) return DispatchOutcome::fail(fail_text(r.error()));
  return DispatchOutcome::of({{"success", true}});
}

// ---- rendering ----

struct Placeholder {
  // Written with its braces, so that {{CODIGO}} cannot match the start of {{CODIGO_BARRAS}}.
  std::string_view name;
  // Item members that can supply the value, in order of preference. Empty for {{PRECO}}, which
  // label_price works out.
  std::initializer_list<std::string_view> keys;
};

// In the order they are replaced.
const Placeholder kPlaceholders[] = {
    {"{{NOME}}", {"DESCRICAO", "descricao", "NOME", "nome", "title"}},
    {"{{CODIGO}}", {"ID", "id", "CODIGO", "codigo"}},
    {"{{CODIGO_BARRAS}}", {"CODIGO_BARRAS", "codigo_barras", "codigoBarras", "barcode", "SKU"}},
    {"{{PRECO}}", {}},
    {"{{VALIDADE}}", {"VALIDADE", "validade"}},
    {"{{LOTE}}", {"LOTE", "lote"}},
    {"{{NUTRICIONAL}}", {"NUTRICIONAL", "nutricional"}},
    {"{{OS_ID}}", {"OS_ID", "osId", "ID", "id"}},
    {"{{CLIENTE}}", {"CLIENTE_NOME", "clienteNome", "CLIENTE", "NOME", "nome"}},
    {"{{EQUIPAMENTO}}", {"EQUIPAMENTO", "equipamento", "MODELO", "modelo"}},
    {"{{NUMERO_SERIE}}", {"NUMERO_SERIE", "numeroSerie", "serie"}},
    {"{{DEFEITO}}", {"DEFEITO_RELATADO", "defeitoRelatado", "defeito"}},
    {"{{DOCUMENTO}}", {"CPF_CNPJ", "cpf_cnpj", "documento"}},
    {"{{TELEFONE}}", {"TELEFONE", "CONTATO", "telefone", "contato"}},
    {"{{ENDERECO}}", {"ENDERECO", "endereco"}},
};

// Takes the price from the first key present, with precoVenda tried last, and gives 0 for anything
// it cannot read. A key that is present but null also gives 0, since the later keys are then not
// tried.
double label_price(const json& item) {
  const json* v = nullptr;
  if (item.is_object()) {
    for (std::string_view k : {"PRECO_VENDA", "preco_venda", "preco", "VALOR"})
      if (auto it = item.find(k); it != item.end()) {
        v = &*it;
        break;
      }
    if (!v)
      if (auto it = item.find("precoVenda"); it != item.end()) v = &*it;
  }
  if (!v) return 0;
  double x = 0;
  if (v->is_number()) {
    x = v->get<double>();
  } else if (v->is_string()) {
    std::string t = v->get<std::string>();
    // from_chars knows only the decimal point, whatever the locale, so "12,50" becomes "12.50" and
    // reads as 12.5.
    std::replace(t.begin(), t.end(), ',', '.');
    auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), x);
    // The whole string must be a number. "12,50 kg" stops at the space and gives 0, not 12.5.
    if (ec != std::errc() || end != t.data() + t.size()) x = 0;
  }
  // from_chars also accepts words such as "inf" and "nan"; they must not reach a label as a price.
  return std::isfinite(x) ? x : 0;
}

// A value for the printer's language: only text, never a command of it.
std::string raw_value(std::string_view v, LabelOutput output) {
  std::string s = escpos_text(v);
  if (output == LabelOutput::Zpl)
    for (char& c : s)
      if (c == '^' || c == '~') c = ' ';
  return s;
}

// `what` must not be empty, or the search would match at every position.
void replace_all(std::string& s, std::string_view what, std::string_view with) {
  size_t pos = 0;
  while ((pos = s.find(what, pos)) != std::string::npos) {
    s.replace(pos, what.size(), with);
    // Continues behind the inserted text. A value that contains its own placeholder would
    // otherwise be replaced again without end.
    pos += with.size();
  }
}

}  // namespace

// Makes one pass over the text per known placeholder. A value missing from the item leaves an
// empty spot, and a placeholder not in the table stays in the output as written.
std::string render_label(std::string_view templ, const json& item, LabelOutput output) {
  const bool raw = output != LabelOutput::Html;
  std::string code;
  std::string out(templ);
  for (const auto& ph : kPlaceholders) {
    std::string value;
    if (ph.name == "{{PRECO}}") {
      value = format_decimal_plain(label_price(item));
    } else {
      value = first_text_of(item, ph.keys);
      // Kept before any escaping, so that as a barcode fallback it is converted only once. This
      // relies on {{CODIGO}} standing before {{CODIGO_BARRAS}} in the table. An item with ID "57"
      // and no barcode gets 57 in both places.
      if (ph.name == "{{CODIGO}}") code = value;
      if (ph.name == "{{CODIGO_BARRAS}}" && value.empty()) value = code;
      // The two length limits apply to printer commands only; on the HTML card the text can wrap
      // and stays whole.
      if (raw && ph.name == "{{NOME}}") value = common::first_chars(value, 36);
      if (raw && ph.name == "{{DEFEITO}}") value = common::first_chars(value, 42);
      value = raw ? raw_value(value, output) : common::html_escape_report(value);
    }
    replace_all(out, ph.name, value);
  }
  return out;
}

// The result is between 1 and 500. Missing, zero, negative and non-integer counts give 1, and 800
// gives 500. If "copias" is present, "quantidade" is not consulted, even when "copias" is
// unusable.
int label_copies(const json& item) {
  const json& v = first_present(item, {"copias", "quantidade"});
  auto n = json_integer(v);
  if (!n || *n < 0) return 1;
  if (*n == 0) return 1;
  return static_cast<int>(std::min<int64_t>(*n, 500));
}

namespace {

// The items of a request as an array (a lone object is one item).
const json& as_items(const json& items, json& holder) {
  // The result refers either to `items` or to `holder`, so the caller must keep both alive while
  // it loops.
  if (items.is_array()) return items;
  holder = json::array({items});
  return holder;
}

}  // namespace

// Renders each item once and repeats the text for its copies, ending every label with a newline.
// Two items with 2 and 1 copies give three labels in one batch, in the order of the items.
std::string render_label_commands(std::string_view templ, const json& items, LabelOutput output) {
  json holder;
  std::string out;
  for (const json& item : as_items(items, holder)) {
    std::string label = render_label(templ, item, output);
    label += '\n';
    const int copies = label_copies(item);
    out.reserve(out.size() + label.size() * copies);
    for (int i = 0; i < copies; ++i) out += label;
  }
  return out;
}

// Builds a complete A4 page with the cards in a grid. Item values were already escaped by
// render_label, while the template text goes in as markup. The width sets both the grid column and
// the card; the height is only a minimum, so long text makes a card taller.
std::string render_label_sheet(std::string_view templ, const json& items, long long width_mm, long long height_mm,
                               long long columns) {
  json holder;
  std::string body;
  for (const json& item : as_items(items, holder)) {
    const std::string label = render_label(templ, item, LabelOutput::Html);
    const int copies = label_copies(item);
    for (int i = 0; i < copies; ++i) body += label;
  }
  // save_template already keeps this range, but a stored row or another caller may bring a
  // different count, and a repeat of 0 is not valid CSS.
  const std::string cols = std::to_string(std::clamp<long long>(columns, 1, 6));
  const std::string w = std::to_string(width_mm), h = std::to_string(height_mm);
  std::string page;
  // The extra room is for the fixed markup and styles. It is only a hint, as the string grows when
  // needed.
  page.reserve(body.size() + 1400);
  page += "<!DOCTYPE html>\n<html lang=\"pt-BR\">\n<head>\n<meta charset=\"UTF-8\">\n"
          "<title>Etiquetas Quintavelor</title>\n<style>\n"
          "  @page { size: A4; margin: 8mm; }\n"
          "  body { font-family: Arial, sans-serif; margin: 0; color: #111; }\n"
          "  .lbl-grid {\n    display: grid;\n    grid-template-columns: repeat(";
  page += cols + ", " + w + "mm);\n    gap: 3mm;\n    justify-content: start;\n  }\n  .lbl-card {\n    width: " + w +
          "mm;\n    min-height: " + h + "mm;\n";
  page += "    box-sizing: border-box;\n    border: 1px dashed #bbb;\n    border-radius: 2mm;\n    padding: 2.5mm;\n"
          "    display: flex;\n    flex-direction: column;\n    justify-content: space-between;\n"
          "    page-break-inside: avoid;\n  }\n"
          "  .lbl-title { font-size: 9pt; font-weight: 700; line-height: 1.2; }\n"
          "  .lbl-code { font-family: monospace; font-size: 8.5pt; letter-spacing: 1px; margin-top: 1.5mm; }\n"
          "  .lbl-price { font-size: 13pt; font-weight: 800; text-align: right; margin-top: 1mm; }\n"
          "  .lbl-meta { font-size: 7.5pt; color: #444; }\n"
          "</style>\n</head>\n<body><div class=\"lbl-grid\">";
  page += body;
  page += "</div></body>\n</html>";
  return page;
}

// Chooses template, language and printer, then takes one of four ways out: a PDF, raw bytes to a
// printer, an HTML preview when no printer is known, or the HTML sheet. Nothing is rendered before
// the template and the printer have been settled.
DispatchOutcome print_labels(const db::DbPool& pool, const json& payload) {
  if (auto s = ensure_label_templates_schema(pool); !s) return DispatchOutcome::fail(s.error());
  if (!payload.is_object()) return DispatchOutcome::fail(std::string(kNoItems));
  // Without an items array the payload itself is the one item, so its top-level members fill the
  // placeholders and give the number of copies.
  const json* items = &payload;
  if (has_any(payload, {"items", "itens"})) {
    const json& v = first_present(payload, {"items", "itens"});
    if (v.is_array()) {
      if (v.empty()) return DispatchOutcome::fail(std::string(kEmptyItems));
      items = &v;
    }
  }
  int64_t template_id = 0;
  if (has_any(payload, {"templateId", "modeloId"}))
    template_id = json_integer(first_present(payload, {"templateId", "modeloId"})).value_or(0);
  std::string entity = common::ascii_upper(first_text_of(payload, {"tipoEntidade", "entityType", "tipo"}));
  if (entity.empty()) entity = "PRODUTO";
  const std::string override_language = common::ascii_upper(first_text_of(payload, {"linguagem", "format"}));
  const std::string override_printer = first_text_of(payload, {"printerName", "impressora"});
  const json& pdf_flag = first_present(payload, {"savePdf"});
  const bool save_pdf = pdf_flag.is_boolean() && pdf_flag.get<bool>();

  auto found = db::with_connection(pool, [&](db::Connection& c) -> db::ClientResult<json> {
    // A type longer than the column cannot match a row, so the query is skipped and the result is
    // the same as when no template is found.
    if (template_id <= 0 && common::utf8_length(entity) > kEntityTypeWidth) return json(nullptr);
    db::ClientResult<std::vector<db::ResultRow>> rows;
    if (template_id > 0) {
      db::Param p[] = {template_id};
      rows = c.query(std::string("SELECT FIRST 1 ") + std::string(kTemplateColumns) +
                         " FROM ETIQUETA_MODELOS WHERE ID = ? AND ATIVO = 1",
                     p);
    } else {
      // The default comes first and then the lowest ID, so a type whose templates have no default
      // still gets one.
      db::Param p[] = {entity};
      rows = c.query(std::string("SELECT FIRST 1 ") + std::string(kTemplateColumns) +
                         " FROM ETIQUETA_MODELOS WHERE UPPER(TIPO_ENTIDADE) = UPPER(CAST(? AS VARCHAR(20))) "
                         "AND ATIVO = 1 ORDER BY PADRAO DESC, ID",
                     p);
    }
    if (!rows) return std::unexpected(std::move(rows.error()));
    // Null stands for "no template" and is not an error. The lookups below then find nothing and
    // fall back to the built-in card, 63 by 38 mm, 3 columns and A4_HTML.
    if (rows->empty()) return json(nullptr);
    return db::row_to_json(std::move(rows->front()));
  });
  if (!found) return DispatchOutcome::fail(fail_text(found.error()));
  const json& tpl = *found;

  std::string stored_language;
  if (const json& l = first_present(tpl, {"LINGUAGEM"}); l.is_string())
    stored_language = std::string(common::trim_unicode_ws(l.get_ref<const std::string&>()));
  // The request's language wins over the template's own, and A4_HTML applies when neither names
  // one.
  const std::string language =
      !override_language.empty() ? override_language : !stored_language.empty() ? stored_language : "A4_HTML";
  std::string text;
  if (const json& t = first_present(tpl, {"TEMPLATE_TEXTO"}); t.is_string())
    text = std::string(common::trim_unicode_ws(t.get_ref<const std::string&>()));
  if (text.empty()) text = std::string(kBuiltinProductCard);
  auto size_of = [&](std::string_view key, int64_t fallback) {
    return json_integer(first_present(tpl, {key})).value_or(fallback);
  };
  int64_t width = size_of("LARGURA_MM", 63), height = size_of("ALTURA_MM", 38), columns = size_of("COLUNAS", 3);

  // A template written in printer commands has no card to lay out on a
  // sheet: its labels go on the product card with its meta line instead.
  const std::string template_language = common::ascii_upper(stored_language);
  if (template_language == "ZPL" || template_language == "PPLA") {
    // For example, a ZPL template of 40 by 25 mm requested as A4_HTML, or with savePdf, is laid
    // out as 63 by 38 mm cards in 3 columns. Requested as ZPL without savePdf, it keeps its own
    // text.
    if (save_pdf || (language != "ZPL" && language != "PPLA")) {
      text = std::string(kBuiltinProductCardWithMeta);
      width = 63, height = 38, columns = 3;
    }
  }

  std::string printer = override_printer;
  // The configured printer is looked up only if the request names none. A failed lookup leaves the
  // name empty, which leads to the preview below.
  if (printer.empty()) printer = printer_for_document(pool, "etiqueta").value_or("");

  // Tested before the language, so savePdf gives a PDF and sends nothing to a printer even when
  // the language is ZPL or PPLA.
  if (save_pdf) {
    const std::string sheet = render_label_sheet(text, *items, width, height, columns);
    auto path = render_html_to_pdf(sheet, "etiquetas");
    if (!path) return DispatchOutcome::fail(path.error());
    return DispatchOutcome::of({{"success", true},
                                {"mode", "PDF"},
                                {"path", *path},
                                {"html", sheet},
                                {"message", "PDF de etiquetas salvo em: " + *path}});
  }
  if (language == "ZPL" || language == "PPLA") {
    const std::string batch =
        render_label_commands(text, *items, language == "ZPL" ? LabelOutput::Zpl : LabelOutput::Ppla);
    if (!common::trim_unicode_ws(printer).empty()) {
      if (auto sent = print_raw_bytes(printer, batch); !sent) return DispatchOutcome::fail(sent.error());
      return DispatchOutcome::of({{"success", true},
                                  {"mode", language},
                                  {"printerName", printer},
                                  {"bytesSent", batch.size()},
                                  {"message", "Etiqueta(s) enviada(s) em " + language + " para '" + printer + "'."}});
    }
    // No printer is not a failure: the answer is a success whose mode tells the caller that
    // nothing was printed. The preview uses the product card because commands cannot be shown as
    // HTML. The batch may hold bytes that are not UTF-8, which the JSON library refuses to
    // serialize, hence sanitize_utf8.
    return DispatchOutcome::of(
        {{"success", true},
         {"mode", "A4_HTML_FALLBACK"},
         {"html", render_label_sheet(kBuiltinProductCardWithMeta, *items, 63, 38, 3)},
         {"rawPreview", common::sanitize_utf8(batch)},
         {"message", "Nenhuma etiquetadora configurada. Pré-visualização A4 gerada."}});
  }
  // Reached by every language other than ZPL and PPLA, so an unknown one in the request also ends
  // as an HTML sheet.
  return DispatchOutcome::of({{"success", true},
                              {"mode", "A4_HTML"},
                              {"html", render_label_sheet(text, *items, width, height, columns)},
                              {"message", "Etiquetas prontas para impressão."}});
}

// Takes the once-state and the tools from the caller; the shorter overload supplies those of the
// process. An error is returned as text, which the handlers pass on as their own failure.
std::expected<void, std::string> ensure_label_templates_schema(const db::DbPool& pool, db::SchemaOnce& once,
                                                               const db::ToolEnv& tools) {
  return once.run(pool, [&]() -> std::expected<void, std::string> {
    auto exists = db::table_exists(pool, "ETIQUETA_MODELOS");
    if (!exists) return std::unexpected(exists.error());
    if (!*exists) {
      const std::string create[] = {std::string(kCreateEtiquetaModelos)};
      // A server whose own connection cannot make it either goes on: the
      // seeding below then tells why the table is not there.
      if (auto r = db::run_schema_owner_first_skipping(pool, create, tools); !r) return r;
    }
    // Counted and seeded in one transaction, under the step's mutex: the
    // rows are written once, and a failed seed leaves the table empty for
    // the next try. Deleted templates count, so the seeds never come back.
    auto seeded = db::with_transaction(pool, db::STANDARD_TX_OPTIONS, [&](db::Tx& tx) -> db::ClientResult<void> {
      auto count = tx.query_one("SELECT COUNT(*) FROM ETIQUETA_MODELOS");
      if (!count) return std::unexpected(std::move(count.error()));
      if (*count) {
        json row = db::row_to_json(std::move(**count));
        // The count is read by position because the query gives its column no name of its own.
        if (!row.empty() && row.begin()->is_number() && row.begin()->get<int64_t>() > 0) return {};
      }
      for (const Seed& s : kSeeds) {
        db::Param p[] = {std::string(s.name), std::string(s.entity), std::string(s.language), s.width,
                         s.height,           s.columns,          std::string(s.text),     s.is_default};
        if (auto e = tx.exec(kInsertTemplate, p); !e) return std::unexpected(std::move(e.error()));
      }
      return {};
    });
    if (!seeded) return std::unexpected(fail_text(seeded.error()));
    return {};
  });
}

std::expected<void, std::string> ensure_label_templates_schema(const db::DbPool& pool) {
  return ensure_label_templates_schema(pool, process_once(), db::system_tools());
}

// Acts on the process-wide state only; a SchemaOnce that a caller passed in itself is not
// affected.
void reset_label_templates_schema_check() { process_once().reset(); }

// Printing answers to two operation names. For any other name not_mine reports that the operation
// does not belong to labels, which is distinct from a failure.
DispatchOutcome labels_dispatch(const db::DbPool& pool, std::string_view operation, const json& payload) {
  if (operation == "labels.print" || operation == "printing.label.print") return print_labels(pool, payload);
  if (operation == "labels.templates.list") return list_templates(pool, payload);
  if (operation == "labels.templates.save") return save_template(pool, payload);
  if (operation == "labels.templates.delete") return delete_template(pool, payload);
  return DispatchOutcome::not_mine();
}

// The lambda selects the overload that takes only the pool; the bare function name would be
// ambiguous between the two.
void register_labels_schema_functions() {
  db::process_schema_registry().add("ensure_label_templates_schema",
                                    [](const db::DbPool& pool) { return ensure_label_templates_schema(pool); });
}

}  // namespace qv::devices
