/*
 * Keeps one nutrition record per product in the database and writes the fixed-width text files
 * that shop scales load. The dispatch function picks one of three operations by name, and each
 * ensures the schema before it queries the tables. The export reads products and nutrition rows as
 * JSON, hands them to the writer for the requested brand, holds the finished texts in memory and
 * only then creates the folder and files. Failures travel as text, in std::expected between
 * helpers and in DispatchOutcome at the edge. Calls share a process-wide SchemaOnce.
 */
#include "devices/nutrition_scales.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <optional>
#include <system_error>

#include "common/json_args.hpp"
#include "common/money.hpp"
#include "common/text.hpp"
#include "db/db_error.hpp"
#include "db/row_json.hpp"
#include "db/schema_probe.hpp"
#include "db/schema_v33.hpp"
#include "db/transaction.hpp"
#include "platform/data_dirs.hpp"
#include "platform/machine_protect.hpp"

namespace qv::devices {

namespace fs = std::filesystem;

namespace {

// Bounds the ids that get_table and save_table accept. The export does not use it, because code_of
// applies the narrower limit of the file layouts.
constexpr int64_t kMaxProductId = std::numeric_limits<int32_t>::max();

// A function-local static is built on first use, so no other static's start-up order matters. The
// short ensure_nutrition_schema overload and reset_nutrition_schema_check must reach the same
// object, which is why both go through here.
db::SchemaOnce& process_once() {
  static db::SchemaOnce once;
  return once;
}

using common::arg_str;

// A JSON boolean is taken as it is; any other value goes through arg_i64 and counts as set when
// the result is not zero, so true and 1 both give true.
bool arg_flag(const json& payload, std::string_view key) {
  const json& v = common::json_member(payload, key);
  if (v.is_boolean()) return v.get<bool>();
  return common::arg_i64(payload, key) != 0;
}

// ---- nutrition tables ----

DispatchOutcome get_table(const db::DbPool& pool, const json& payload) {
  // The query below names the table directly, so a schema failure has to end the call here.
  if (auto s = ensure_nutrition_schema(pool); !s) return DispatchOutcome::fail(s.error());
  int64_t id = 0;
  // The payload may be the bare id or an object with productId; any other type leaves id at 0,
  // which the range check refuses. The JSON library reports unsigned numbers as integers too, so
  // they are split off here. They are compared while still unsigned, since a huge value cast first
  // could turn negative.
  if (payload.is_number_integer() && !payload.is_number_unsigned())
    id = payload.get<int64_t>();
  else if (payload.is_number_unsigned())
    id = payload.get<uint64_t>() <= static_cast<uint64_t>(kMaxProductId) ? static_cast<int64_t>(payload.get<uint64_t>())
                                                                          : 0;
  else if (payload.is_object())
    id = common::arg_i64(payload, "productId");
  // Above the column's range the id would be cut to another product's.
  if (id < 1 || id > kMaxProductId) return DispatchOutcome::fail("Produto inválido.");
  db::Param p[] = {id};
  auto rows = db::with_connection(
      pool, [&](db::Connection& c) { return c.query("SELECT * FROM NUTRICIONAL_TABELAS WHERE ID_PRODUTO = ?", p); });
  if (!rows) return DispatchOutcome::fail(db::db_error_message(rows.error()));
  // A product with no nutrition record is a successful answer holding null, not a failure.
  if (rows->empty()) return DispatchOutcome::of(nullptr);
  return DispatchOutcome::of(db::row_to_json(std::move(rows->front())));
}

// Writes the whole record: the statement sets every listed column, so a caller must send all the
// values it wants to keep, not just the changed ones.
DispatchOutcome save_table(const db::DbPool& pool, const json& payload) {
  if (auto s = ensure_nutrition_schema(pool); !s) return DispatchOutcome::fail(s.error());
  const int64_t id = common::arg_i64(payload, "productId");
  if (id < 1 || id > kMaxProductId) return DispatchOutcome::fail("Produto inválido para tabela nutricional.");
  std::string padrao = common::ascii_upper(arg_str(payload, "padrao"));
  // Any text other than RDC359_360, the empty one included, is stored as RDC429, so the column
  // receives one of two values from here.
  if (padrao != "RDC359_360") padrao = "RDC429";
  // Negative days become 0. There is no upper limit at this point; days_of cuts to 999 when a file
  // is written.
  const int64_t days = std::max<int64_t>(0, common::arg_i64(payload, "diasValidade"));

  // The parameters are positional: their order must match the column list in the statement. The 19
  // are two texts, eleven numbers, three flags, the extra text, the days and, last, the product id
  // that MATCHING compares.
  std::vector<db::Param> p;
  p.reserve(19);
  p.emplace_back(padrao);
  p.emplace_back(common::first_chars(arg_str(payload, "porcaoDesc"), 80));
  for (std::string_view k : {"porcaoGramas", "valorEnergetico", "carboidratos", "acucaresTotais", "acucaresAdic",
                             "proteinas", "gordurasTotais", "gordurasSat", "gordurasTrans", "fibraAlimentar", "sodio"})
    p.emplace_back(common::arg_f64(payload, k));
  // The flags are stored as the integers 1 and 0, which write_infnutri later tests against zero.
  for (std::string_view k : {"altoAcucar", "altoGorduraSat", "altoSodio"})
    p.emplace_back(int64_t{arg_flag(payload, k) ? 1 : 0});
  p.emplace_back(common::first_chars(arg_str(payload, "informacaoExtra"), 400));
  p.emplace_back(days);
  p.emplace_back(id);
  // One statement on the unique product column: two first saves of a
  // product at once leave one row, the later values.
  auto r = db::with_connection(pool, [&](db::Connection& c) {
    return c.exec(
        "UPDATE OR INSERT INTO NUTRICIONAL_TABELAS (PADRAO, PORCAO_DESC, PORCAO_GRAMAS, VALOR_ENERGETICO, "
        "CARBOIDRATOS, ACUCARES_TOTAIS, ACUCARES_ADIC, PROTEINAS, GORDURAS_TOTAIS, GORDURAS_SAT, GORDURAS_TRANS, "
        "FIBRA_ALIMENTAR, SODIO, ALTO_ACUCAR, ALTO_GORDURA_SAT, ALTO_SODIO, INFORMACAO_EXTRA, DIAS_VALIDADE, "
        "ID_PRODUTO) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?) MATCHING (ID_PRODUTO)",
        p);
  });
  if (!r) return DispatchOutcome::fail(db::db_error_message(r.error()));
  return DispatchOutcome::of({{"success", true}});
}

// ---- load files ----

int64_t clamp_i64(int64_t v, int64_t lo, int64_t hi) { return std::clamp(v, lo, hi); }

// Reads a column that may arrive as an integer, a float or something else. Floats lose their
// fraction, so 12.9 gives 12.
int64_t row_i64(const json& row, std::string_view key) {
  const json& v = common::json_member(row, key);
  if (v.is_number_integer()) return common::arg_i64(row, key);
  if (v.is_number_float()) {
    const double d = v.get<double>();
    // Casting a double outside the int64_t range is undefined, so such values are settled before
    // the cast. 9.2e18 lies just under the type's limit of about 9.22e18; NaN and infinities give
    // 0.
    if (!std::isfinite(d)) return 0;
    if (d >= 9.2e18) return std::numeric_limits<int64_t>::max();
    if (d <= -9.2e18) return std::numeric_limits<int64_t>::min();
    return static_cast<int64_t>(d);
  }
  return common::arg_i64(row, key);
}

// The width in a format such as {:06} is a minimum, not a cut. Holding the code to 1..999999 keeps
// the field at six characters, so the fields after it stay at their offsets.
int64_t code_of(const json& row, std::string_view key) { return clamp_i64(row_i64(row, key), 1, 999999); }
// The 0..999 range keeps {:03} at exactly three characters.
int64_t days_of(const json& row) { return clamp_i64(row_i64(row, "DIAS_VALIDADE"), 0, 999); }
bool weighable(const json& row) { return row_i64(row, "EH_PESAVEL") != 0; }

// A value scaled (cents, tenths) and rounded half away from zero; none when
// it is negative or needs more digits than `width`.
std::optional<int64_t> fitted(double value, double scale, int width) {
  // The tests run on the rounded value. At scale 100 and width 6, 12.90 becomes 1290 and fits
  // under 999999, while 10000.00 becomes 1000000 and gives none. The finite test also keeps NaN
  // and infinities away from the integer cast.
  const double x = common::round_half_away(value * scale);
  if (!std::isfinite(x) || x < 0 || x > std::pow(10.0, width) - 1) return std::nullopt;
  return static_cast<int64_t>(x);
}

// The id column is a parameter because product rows carry ID and nutrition rows carry ID_PRODUTO.
std::string out_of_range(const json& row, std::string_view id_key, std::string_view field) {
  return fmt::format("Produto #{}: valor fora do limite do arquivo da balança ({}).", row_i64(row, id_key), field);
}

// scale_text has already cut the name to width, so the resize can only add spaces. The result is
// always width bytes long, which the fixed columns rely on.
std::string padded_text(const json& row, size_t width) {
  std::string s = scale_text(arg_str(row, "DESCRICAO"), width);
  s.resize(width, ' ');
  return s;
}

// The width counts the digits of the amount in cents: 6 allows up to 9999.99, 7 up to 99999.99 and
// 8 up to 999999.99.
std::expected<int64_t, std::string> price_cents(const json& row, int width) {
  auto c = fitted(common::arg_f64(row, "PRECO_VENDA"), 100, width);
  if (!c) return std::unexpected(out_of_range(row, "ID", "PRECO_VENDA"));
  return *c;
}

}  // namespace

// Accents are removed before the cut because length counts bytes. Line breaks and the two
// separators become one space each, so a name cannot end a record early or add a field to it.
std::string scale_text(std::string_view text, size_t length) {
  std::string s = common::strip_accents(text);
  for (char& c : s)
    if (c == '\r' || c == '\n' || c == ';' || c == '|') c = ' ';
  if (s.size() > length) s.resize(length);
  return s;
}

// A record is 68 characters plus CR LF, hence the 70 bytes reserved for each. A weighable product
// with id 12, price 12.90 and 5 days starts with 010000012001290005, followed by the name in 50
// columns. One price that does not fit refuses the whole text.
std::expected<std::string, std::string> write_itensmgv(const std::vector<json>& products) {
  std::string out;
  out.reserve(products.size() * 70);
  for (const json& p : products) {
    auto cents = price_cents(p, 6);
    if (!cents) return std::unexpected(cents.error());
    out += fmt::format("01{}{:06}{:06}{:03}", weighable(p) ? '0' : '1', code_of(p, "ID"), *cents, days_of(p));
    out += padded_text(p, 50);
    out += "\r\n";
  }
  return out;
}

// A record takes 41 bytes: code 6, marker 1, name 22, price in cents 7, days 3 and CR LF. Here the
// name stands before the price.
std::expected<std::string, std::string> write_cadtxt(const std::vector<json>& products) {
  std::string out;
  out.reserve(products.size() * 41);
  for (const json& p : products) {
    auto cents = price_cents(p, 7);
    if (!cents) return std::unexpected(cents.error());
    out += fmt::format("{:06}{}", code_of(p, "ID"), weighable(p) ? 'P' : 'U');
    out += padded_text(p, 22);
    out += fmt::format("{:07}{:03}\r\n", *cents, days_of(p));
  }
  return out;
}

std::expected<std::string, std::string> write_urano_prod(const std::vector<json>& products) {
  std::string out;
  out.reserve(products.size() * 55);
  for (const json& p : products) {
    // "000012,90": nine characters hold at most 999999,99.
    auto cents = price_cents(p, 8);
    if (!cents) return std::unexpected(cents.error());
    out += fmt::format("{:06}*{}*", code_of(p, "ID"), weighable(p) ? '0' : '1');
    // "*" separates this file's fields: one in a name would split the record.
    std::string name = padded_text(p, 30);
    // The swap is one character for one, so the 30-column width from padded_text holds.
    std::replace(name.begin(), name.end(), '*', ' ');
    out += name;
    // Integer division and remainder split the cents without floating point: 1290 gives 000012 and
    // 90.
    out += fmt::format("*{:06},{:02}*{:03}\r\n", *cents / 100, *cents % 100, days_of(p));
  }
  return out;
}

std::expected<std::string, std::string> write_infnutri(const std::vector<json>& tables) {
  std::string out;
  out.reserve(tables.size() * 51);
  for (const json& t : tables) {
    // Drops the fraction and saturates instead of refusing: 250.7 gives 0250 and 12000 gives 9999.
    // The first clamp works on the double, so that a large value is brought into range before the
    // cast.
    auto whole = [&](std::string_view key) {
      const double v = common::arg_f64(t, key);
      return clamp_i64(static_cast<int64_t>(std::clamp(v, -1.0, 1e6)), 0, 9999);
    };
    out += fmt::format("N{:06}0{:04}{:04}", code_of(t, "ID_PRODUTO"), whole("PORCAO_GRAMAS"), whole("VALOR_ENERGETICO"));
    for (std::string_view key :
         {"CARBOIDRATOS", "PROTEINAS", "GORDURAS_TOTAIS", "GORDURAS_SAT", "GORDURAS_TRANS", "FIBRA_ALIMENTAR"}) {
      // One decimal is kept without a point: 12.34 becomes 123 and prints as 0123. Four digits
      // allow up to 999.9, and a larger value refuses the text.
      auto tenths = fitted(common::arg_f64(t, key), 10, 4);
      if (!tenths) return std::unexpected(out_of_range(t, "ID_PRODUTO", key));
      out += fmt::format("{:04}", *tenths);
    }
    // Sodium has five digits, so it may reach 9999.9.
    auto sodium = fitted(common::arg_f64(t, "SODIO"), 10, 5);
    if (!sodium) return std::unexpected(out_of_range(t, "ID_PRODUTO", "SODIO"));
    out += fmt::format("{:05}|{}{}{}\r\n", *sodium, row_i64(t, "ALTO_ACUCAR") != 0 ? '1' : '0',
                       row_i64(t, "ALTO_GORDURA_SAT") != 0 ? '1' : '0', row_i64(t, "ALTO_SODIO") != 0 ? '1' : '0');
  }
  return out;
}

namespace {

DispatchOutcome export_files(const db::DbPool& pool, const json& payload) {
  if (auto s = ensure_nutrition_schema(pool); !s) return DispatchOutcome::fail(s.error());
  std::string brand = common::ascii_upper(arg_str(payload, "marca"));
  if (brand.empty()) brand = "TOLEDO";
  const json& only = common::json_member(payload, "apenasPesaveis");
  // Only a JSON boolean can lift the filter; a missing member or another type keeps the export to
  // weighable products.
  const bool only_weighable = only.is_boolean() ? only.get<bool>() : true;

  // The folder is read before anything else: a refused folder reads nothing.
  fs::path folder;
  if (const std::string given = arg_str(payload, "diretorio"); !given.empty()) {
    folder = fs::path(given);
    // A relative path would depend on the working directory of the process, so it is refused.
    if (!folder.is_absolute())
      return DispatchOutcome::fail("Pasta de exportação inválida: " + given + " (informe o caminho completo).");
  } else {
    folder = platform::documents_dir() / "Balancas";
  }

  // The LEFT JOIN keeps products that have no nutrition record, with 0 days. A null ATIVO counts
  // as active.
  std::string products_sql =
      "SELECT p.ID, p.DESCRICAO, p.PRECO_VENDA, COALESCE(p.EH_PESAVEL, 0) AS EH_PESAVEL, "
      "COALESCE(n.DIAS_VALIDADE, 0) AS DIAS_VALIDADE FROM ESTOQUE p LEFT JOIN NUTRICIONAL_TABELAS n "
      "ON n.ID_PRODUTO = p.ID WHERE COALESCE(p.ATIVO, 1) = 1";
  // The sale unit also lets a product through, so this filter is wider than weighable(), which
  // reads EH_PESAVEL alone.
  if (only_weighable)
    products_sql +=
        " AND (COALESCE(p.EH_PESAVEL, 0) = 1 OR UPPER(COALESCE(p.UNIDADE_SAIDA, '')) IN ('KG','G','GR'))";
  products_sql += " ORDER BY p.ID";
  // The product table's later columns (EH_PESAVEL, UNIDADE_SAIDA); a
  // failure shows in the query below.
  (void)db::ensure_estoque_v33(pool);
  struct Rows {
    std::vector<json> products, tables;
  };
  auto read = db::with_connection(pool, [&](db::Connection& c) -> db::ClientResult<Rows> {
    Rows out;
    auto p = c.query(products_sql);
    if (!p) return std::unexpected(std::move(p.error()));
    // get_ref reaches the array inside the temporary JSON value, so the rows are moved out rather
    // than copied.
    out.products = std::move(db::rows_to_json(std::move(*p), db::DateStyle::Midnight).get_ref<json::array_t&>());
    auto n = c.query("SELECT * FROM NUTRICIONAL_TABELAS ORDER BY ID_PRODUTO");
    if (!n) return std::unexpected(std::move(n.error()));
    out.tables = std::move(db::rows_to_json(std::move(*n), db::DateStyle::Midnight).get_ref<json::array_t&>());
    return out;
  });
  if (!read) return DispatchOutcome::fail(db::db_error_message(read.error()));

  // Every file is built before the first is written: a value that does not
  // fit stops the export with the folder as it was.
  std::vector<std::pair<std::string, std::string>> files;
  std::optional<std::string> refused;
  // Collects a finished text or records the refusal; the result tells the caller whether to go on
  // to a further file.
  auto build = [&](const char* name, std::expected<std::string, std::string> text) {
    if (!text) {
      refused = std::move(text.error());
      return false;
    }
    files.emplace_back(name, std::move(*text));
    return true;
  };
  if (brand == "URANO") {
    build("URANO_PROD.TXT", write_urano_prod(read->products));
  } else if (brand == "FILIZOLA") {
    build("CADTXT.TXT", write_cadtxt(read->products));
  } else if (build("ITENSMGV.TXT", write_itensmgv(read->products)) && !read->tables.empty()) {
    build("INFNUTRI.TXT", write_infnutri(read->tables));
  }
  if (refused) return DispatchOutcome::fail(*refused);

  std::error_code ec;
  fs::create_directories(folder, ec);
  // A folder that already exists is no error for create_directories. The second test covers a path
  // that is not a directory although ec is clear, and then the message is made from
  // not_a_directory.
  if (ec || !fs::is_directory(folder))
    return DispatchOutcome::fail("Falha ao criar pasta de exportação: " +
                                 (ec ? ec.message() : std::make_error_code(std::errc::not_a_directory).message()));
  json paths = json::array();
  for (const auto& [name, text] : files) {
    const fs::path path = folder / name;
    // A new file renamed over the old one: a link in its place is replaced,
    // never followed.
    if (auto w = platform::write_file_atomic(path, text, 0644); !w) return DispatchOutcome::fail(w.error());
    paths.push_back(path.string());
  }
  return DispatchOutcome::of({{"success", true},
                              {"marca", brand},
                              {"totalProdutos", read->products.size()},
                              {"totalNutricionais", read->tables.size()},
                              {"pasta", folder.string()},
                              {"arquivos", std::move(paths)}});
}

}  // namespace

// The caller supplies the once-guard and the tools, so the check can run apart from the
// process-wide state.
std::expected<void, std::string> ensure_nutrition_schema(const db::DbPool& pool, db::SchemaOnce& once,
                                                         const db::ToolEnv& tools) {
  return once.run(pool, [&]() -> std::expected<void, std::string> {
    std::vector<std::string> missing;
    // The table is listed before its index, because the index statement needs the table to exist
    // when the list runs in order.
    if (auto r = db::add_table_if_missing(pool, missing, "NUTRICIONAL_TABELAS", kCreateNutricionalTabelas); !r)
      return std::unexpected(r.error());
    if (auto r = db::add_index_if_missing(pool, missing, "UX_NUTRI_PRODUTO", kCreateNutriProdutoIndex); !r)
      return std::unexpected(r.error());
    // With nothing missing, the schema run is not started at all.
    if (missing.empty()) return {};
    auto r = db::run_schema_owner_first(pool, missing, tools);
    if (r) return {};
    // A terminal waits for the server to upgrade: its refusal stands alone.
    return std::unexpected(r.error().text_after(kNutritionMigrationHead));
  });
}

std::expected<void, std::string> ensure_nutrition_schema(const db::DbPool& pool) {
  return ensure_nutrition_schema(pool, process_once(), db::system_tools());
}

void reset_nutrition_schema_check() { process_once().reset(); }

DispatchOutcome nutrition_scales_dispatch(const db::DbPool& pool, std::string_view operation, const json& payload) {
  if (operation == "nutrition.get") return get_table(pool, payload);
  if (operation == "nutrition.save") return save_table(pool, payload);
  if (operation == "scales.exportFiles") return export_files(pool, payload);
  // Tells the caller that the name belongs to another handler, which is different from a failure.
  return DispatchOutcome::not_mine();
}

void register_nutrition_schema_functions() {
  // The lambda selects the one-argument overload; the bare function name would be ambiguous.
  db::process_schema_registry().add("ensure_nutrition_schema",
                                    [](const db::DbPool& pool) { return ensure_nutrition_schema(pool); });
}

}  // namespace qv::devices
