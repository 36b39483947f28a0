#include "finance/cash_book.hpp"

#include <atomic>
#include <optional>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <unordered_map>
#include <vector>

#include <unistd.h>

#include <fmt/format.h>

#include "common/iso_date.hpp"
#include "common/text.hpp"
#include "db/transaction.hpp"
#include "db/claimed_write.hpp"
#include "finance/finance_ledger.hpp"
#include "platform/data_dirs.hpp"

namespace qv::finance {

namespace fs = std::filesystem;

namespace {

bool is_entrada(std::string_view tipo) { return common::ascii_upper(tipo) == "ENTRADA"; }

// The days of the book are year-month-day texts, as the screen sends them. A
// text that is no such day ("ontem", "31/02/2024") is refused in words here:
// sent as a parameter it would come back as the database's conversion error.
// An empty one is no bound (the list) or today (an entry).
std::optional<std::string> bad_day(std::string_view day, std::string_view whose) {
  if (day.empty() || common::validate_iso_date(day)) return std::nullopt;
  return fmt::format("Data {} inválida (AAAA-MM-DD).", whose);
}

db::Param positive_id_or_null(const std::optional<int64_t>& id) {
  if (id && *id > 0) return *id;
  return std::monostate{};
}

std::string digits_of(std::string_view text) {
  std::string out;
  for (char ch : text)
    if (ch >= '0' && ch <= '9') out.push_back(ch);
  return out;
}

// A column as the list shows it and arg_str reads it back (texts trimmed,
// numbers written, anything else empty), added to the line.
void append_column(std::string& out, db::Column&& col) {
  const json v = column_to_json_date(std::move(col));
  if (v.is_string())
    out += common::trim_unicode_ws(v.get_ref<const std::string&>());
  else if (v.is_number())
    out += common::json_value_as_text(v).value_or(std::string());
}

// The history as one field of one line.
void append_history(std::string& out, db::Column&& col) {
  const size_t from = out.size();
  append_column(out, std::move(col));
  for (size_t i = from; i < out.size(); ++i) {
    char& ch = out[i];
    if (ch == ';') ch = ',';
    if (ch == '\r' || ch == '\n') ch = ' ';
  }
}

// The profile's documents folder, else the temporary one. A folder that
// cannot be made is left to the write, whose failure names it: the file
// must not land quietly somewhere the accountant will not look.
fs::path export_folder() {
  std::error_code ec;
  fs::path folder;
  if (auto documents = platform::profile_documents_dir()) {
    folder = *documents / "Exportacoes";
  } else {
    fs::path tmp = fs::temp_directory_path(ec);
    if (ec) tmp = "/tmp";
    folder = tmp / "Quintavelor";
  }
  fs::create_directories(folder, ec);
  return folder;
}

// Written beside its final name and renamed, so a reader never meets half a file.
std::expected<void, std::string> write_file(const fs::path& path, const std::string& content) {
  // One writer of a name at a time per process; the pid keeps two programs apart.
  static std::atomic<unsigned> counter{0};
  const std::string token = std::to_string(::getpid()) + "-" + std::to_string(counter++);
  const fs::path temp = path.parent_path() / (".part-" + token + "-" + path.filename().string());
  {
    std::ofstream out(temp, std::ios::binary | std::ios::trunc);
    if (!out) return std::unexpected(std::string(std::strerror(errno)));
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
    out.flush();
    if (!out) {
      const std::string why = std::strerror(errno);
      std::error_code ignored;
      fs::remove(temp, ignored);
      return std::unexpected(why);
    }
  }
  std::error_code ec;
  fs::rename(temp, path, ec);
  if (ec) {
    std::error_code ignored;
    fs::remove(temp, ignored);
    return std::unexpected(ec.message());
  }
  return {};
}

constexpr db::TxOptions kSnapshot{.isolation = db::TxOptions::Isolation::Concurrency, .read_only = true};

// The book query's columns in its order, then the two names set on each row.
enum BookColumn : size_t {
  kId, kDate, kType, kHistory, kValue, kOrigin, kPayment, kAccount, kCentre, kDocument, kReconciled,
  kAccountName, kCentreName
};

using NamesById = std::unordered_map<int64_t, std::string>;

// {ID, name} rows as a map; the name is the text the list shows.
db::ClientResult<NamesById> names_by_id(db::Tx& tx, std::string_view sql) {
  auto rows = tx.query(sql);
  if (!rows) return std::unexpected(std::move(rows.error()));
  NamesById out;
  for (auto& r : *rows) {
    const auto* id = std::get_if<int64_t>(&r[0].value);
    auto* name = std::get_if<std::string>(&r[1].value);
    if (id && name) out.emplace(*id, std::move(*name));
  }
  return out;
}

// The name of the entry's account or centre, "" when it has none (as the
// outer join with COALESCE gave it).
std::string name_of(const NamesById& names, const db::Value& id) {
  const auto* key = std::get_if<int64_t>(&id);
  if (!key) return {};
  auto it = names.find(*key);
  return it == names.end() ? std::string() : it->second;
}

// The entries the list's filters take, in date order, each with its
// account's name (PLANO_NOME) and its cost centre's (CENTRO_NOME).
std::expected<std::vector<db::ResultRow>, std::string> book_rows(const db::DbPool& pool, const json& payload) {
  const std::string start = arg_str(payload, "startDate");
  const std::string end = arg_str(payload, "endDate");
  if (auto why = bad_day(start, "inicial")) return std::unexpected(std::move(*why));
  if (auto why = bad_day(end, "final")) return std::unexpected(std::move(*why));
  const std::string conta = arg_str(payload, "conta");
  const std::string tipo = arg_str(payload, "tipo");
  // Only fixed fragments are appended; every value goes in as a parameter.
  std::string sql =
      "SELECT l.ID, l.DATA_LANCAMENTO, l.TIPO, l.HISTORICO, l.VALOR, l.CONTA_ORIGEM, l.FORMA_PAGAMENTO, "
      "l.ID_PLANO_CONTA, l.ID_CENTRO_CUSTO, l.DOCUMENTO_REF, l.CONCILIADO FROM LIVRO_CAIXA_LANCAMENTOS l";
  std::vector<std::string> conditions;
  std::vector<db::Param> params;
  if (!start.empty()) {
    conditions.emplace_back("l.DATA_LANCAMENTO >= ?");
    params.emplace_back(start);
  }
  if (!end.empty()) {
    conditions.emplace_back("l.DATA_LANCAMENTO <= ?");
    params.emplace_back(end);
  }
  if (!conta.empty() && conta != "TODAS") {
    // The account is typed: cast, since a "?" takes the width of the column
    // beside it and a longer name would fail the list instead of finding nothing.
    conditions.emplace_back("UPPER(l.CONTA_ORIGEM) = UPPER(CAST(? AS VARCHAR(8191)))");
    params.emplace_back(conta);
  }
  if (!tipo.empty() && tipo != "TODOS") {
    conditions.emplace_back("l.TIPO = ?");
    params.emplace_back(common::ascii_upper(tipo));
  }
  for (size_t i = 0; i < conditions.size(); ++i) sql += (i == 0 ? " WHERE " : " AND ") + conditions[i];
  sql += " ORDER BY l.DATA_LANCAMENTO ASC, l.ID ASC";

  // The account's and the centre's names are the few rows of two small
  // tables: read once and set on each entry here, they spare the server two
  // key look-ups per entry (most of what a long list cost it) and the wire
  // two wide columns. One snapshot holds the three reads together.
  auto rows = db::with_transaction(pool, kSnapshot, [&](db::Tx& tx) -> db::ClientResult<std::vector<db::ResultRow>> {
    auto book = tx.query(sql, params);
    if (!book || book->empty()) return book;
    auto accounts = names_by_id(tx, "SELECT ID, COALESCE(CODIGO || ' - ' || NOME, '') FROM PLANO_CONTAS");
    if (!accounts) return std::unexpected(std::move(accounts.error()));
    auto centres = names_by_id(tx, "SELECT ID, COALESCE(NOME, '') FROM CENTROS_CUSTO");
    if (!centres) return std::unexpected(std::move(centres.error()));
    for (auto& r : *book) {
      r.push_back(db::Column{.name = "PLANO_NOME", .value = name_of(*accounts, r[kAccount].value)});
      r.push_back(db::Column{.name = "CENTRO_NOME", .value = name_of(*centres, r[kCentre].value)});
    }
    return book;
  });
  if (!rows) return std::unexpected(db::db_error_message(rows.error()));
  return std::move(*rows);
}

}  // namespace

std::expected<json, std::string> cash_book_list(const db::DbPool& pool, const json& payload) {
  auto rows = book_rows(pool, payload);
  if (!rows) return std::unexpected(std::move(rows.error()));
  json items = rows_to_json_date(std::move(*rows));
  int64_t in = 0, out = 0;
  for (const json& item : items) {
    const int64_t cents = amount_cents(arg_f64_finance(item, "VALOR"));
    (is_entrada(arg_str(item, "TIPO")) ? in : out) += cents;
  }
  return json{{"items", std::move(items)},
              {"totalEntradas", cents_json(in)},
              {"totalSaidas", cents_json(out)},
              {"saldo", cents_json(in - out)}};
}

std::expected<json, std::string> cash_book_create(const db::DbPool& pool, const json& payload) {
  std::string date = arg_str(payload, "dataLancamento");
  if (auto why = bad_day(date, "do lançamento")) return std::unexpected(std::move(*why));
  if (date.empty()) date = today_text();
  const std::string tipo = common::ascii_upper(arg_str(payload, "tipo"));
  if (tipo != "ENTRADA" && tipo != "SAIDA") return std::unexpected("Tipo deve ser ENTRADA ou SAIDA.");
  const std::string historico = arg_str(payload, "historico");
  const int64_t cents = amount_cents(arg_f64_finance(payload, "valor"));
  std::string conta = arg_str(payload, "contaOrigem");
  if (conta.empty()) conta = "CAIXA_GERAL";
  const std::string forma = arg_str(payload, "formaPagamento");
  const std::string documento = arg_str(payload, "documentoRef");
  const db::Param plano = positive_id_or_null(arg_opt_i64_finance(payload, "idPlanoConta"));
  const db::Param centro = positive_id_or_null(arg_opt_i64_finance(payload, "idCentroCusto"));
  if (cents <= 0 || historico.empty()) return std::unexpected("Informe histórico e valor maior que zero.");

  return db::run_claimed_write(pool, kActionCashBookEntry, payload, [&](db::Tx& tx) -> db::ClientResult<json> {
    const db::Param p[] = {date, tipo, historico, static_cast<double>(cents) / 100.0, conta, forma, plano, centro,
                           documento};
    auto rows = tx.query(
        "INSERT INTO LIVRO_CAIXA_LANCAMENTOS (DATA_LANCAMENTO, TIPO, HISTORICO, VALOR, CONTA_ORIGEM, FORMA_PAGAMENTO, "
        "ID_PLANO_CONTA, ID_CENTRO_CUSTO, DOCUMENTO_REF) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?) RETURNING ID",
        p);
    if (!rows) return std::unexpected(std::move(rows.error()));
    json id = rows->empty() ? json() : row_to_json_date(std::move(rows->front())).value("ID", json());
    return json{{"success", true}, {"id", std::move(id)}};
  });
}

std::expected<json, std::string> cash_book_transfer(const db::DbPool& pool, const json& payload) {
  std::string date = arg_str(payload, "dataLancamento");
  if (auto why = bad_day(date, "do lançamento")) return std::unexpected(std::move(*why));
  if (date.empty()) date = today_text();
  const std::string from = arg_str(payload, "contaOrigem");
  const std::string to = arg_str(payload, "contaDestino");
  const std::string historico = arg_str(payload, "historico");
  const int64_t cents = amount_cents(arg_f64_finance(payload, "valor"));
  if (from.empty() || to.empty() || common::ascii_upper(from) == common::ascii_upper(to))
    return std::unexpected("Informe contas de origem e destino distintas.");
  if (cents <= 0) return std::unexpected("Valor da transferência deve ser maior que zero.");
  std::string outgoing = "Transferência para " + to;
  if (!historico.empty()) outgoing += " - " + historico;
  const std::string incoming =
      historico.empty() ? "Transferência recebida de " + from : "Transferência de " + from + " - " + historico;
  const double value = static_cast<double>(cents) / 100.0;

  return db::run_claimed_write(pool, kActionCashBookTransfer, payload, [&](db::Tx& tx) -> db::ClientResult<json> {
    const db::Param out[] = {date, outgoing, value, from};
    if (auto r = tx.exec("INSERT INTO LIVRO_CAIXA_LANCAMENTOS (DATA_LANCAMENTO, TIPO, HISTORICO, VALOR, CONTA_ORIGEM, "
                         "FORMA_PAGAMENTO, DOCUMENTO_REF) VALUES (?, 'SAIDA', ?, ?, ?, 'TRANSFERENCIA', 'TRANSF')",
                         out);
        !r)
      return std::unexpected(std::move(r.error()));
    const db::Param in[] = {date, incoming, value, to};
    if (auto r = tx.exec("INSERT INTO LIVRO_CAIXA_LANCAMENTOS (DATA_LANCAMENTO, TIPO, HISTORICO, VALOR, CONTA_ORIGEM, "
                         "FORMA_PAGAMENTO, DOCUMENTO_REF) VALUES (?, 'ENTRADA', ?, ?, ?, 'TRANSFERENCIA', 'TRANSF')",
                         in);
        !r)
      return std::unexpected(std::move(r.error()));
    return json{{"success", true}};
  });
}

namespace {

// The export's text: two header lines and one line per entry, ";" between
// fields, CR LF after every line, a running balance from 0. Each line is
// written from the entry's columns as the list would show them, without
// making the list.
std::string export_text(std::vector<db::ResultRow>& rows, std::string_view period_start, std::string_view period_end) {
  std::string text = "LIVRO CAIXA CONTABIL;PERIODO;" + std::string(period_start) + ";A;" + std::string(period_end) +
                     "\r\nDATA;TIPO;CONTA;PLANO_CONTAS;CENTRO_CUSTO;DOCUMENTO;HISTORICO;ENTRADA;SAIDA;SALDO\r\n";
  // A line of the book is about a hundred bytes: one reservation spares most regrowth.
  text.reserve(text.size() + rows.size() * 128);
  int64_t balance = 0;
  std::string tipo;
  for (auto& r : rows) {
    const int64_t cents = amount_cents(json_f64_finance(column_to_json_date(std::move(r[kValue]))));
    tipo.clear();
    append_column(tipo, std::move(r[kType]));
    const bool in = is_entrada(tipo);
    balance += in ? cents : -cents;
    append_column(text, std::move(r[kDate]));
    text += ';';
    text += tipo;
    for (BookColumn c : {kOrigin, kAccountName, kCentreName, kDocument}) {
      text += ';';
      append_column(text, std::move(r[c]));
    }
    text += ';';
    append_history(text, std::move(r[kHistory]));
    text += ';';
    if (in)
      append_cents_text(text, cents);
    else
      text += "0.00";
    text += ';';
    if (in)
      text += "0.00";
    else
      append_cents_text(text, cents);
    text += ';';
    append_cents_text(text, balance);
    text += "\r\n";
  }
  return text;
}

}  // namespace

std::expected<json, std::string> cash_book_export_txt(const db::DbPool& pool, const json& payload) {
  std::string start = arg_str(payload, "startDate");
  std::string end = arg_str(payload, "endDate");
  if (auto why = bad_day(start, "inicial")) return std::unexpected(std::move(*why));
  if (auto why = bad_day(end, "final")) return std::unexpected(std::move(*why));
  if (start.empty()) start = month_start_text();
  if (end.empty()) end = today_text();
  // The file's period and its entries are one: the list runs on the same dates.
  json list_payload = payload.is_object() ? payload : json::object();
  list_payload["startDate"] = start;
  list_payload["endDate"] = end;
  auto rows = book_rows(pool, list_payload);
  if (!rows) return std::unexpected(std::move(rows.error()));
  std::string content = export_text(*rows, start, end);
  const std::string name = "livro_caixa_" + digits_of(start) + "_" + digits_of(end) + ".txt";
  const fs::path path = export_folder() / name;
  if (auto w = write_file(path, content); !w) return std::unexpected("Falha ao gravar TXT: " + w.error());
  return json{{"success", true},
              {"filePath", path.string()},
              {"fileName", name},
              {"rowsCount", rows->size()},
              {"content", std::move(content)}};
}

}  // namespace qv::finance
