#include "finance/cash_book.hpp"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <vector>

#include <unistd.h>

#include "common/text.hpp"
#include "db/transaction.hpp"
#include "finance/claimed_write.hpp"
#include "finance/finance_ledger.hpp"
#include "platform/data_dirs.hpp"

namespace qv::finance {

namespace fs = std::filesystem;

namespace {

bool is_entrada(std::string_view tipo) { return common::ascii_upper(tipo) == "ENTRADA"; }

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

// The history as one field of one line.
std::string clean_history(std::string text) {
  for (char& ch : text) {
    if (ch == ';') ch = ',';
    if (ch == '\r' || ch == '\n') ch = ' ';
  }
  return text;
}

fs::path export_folder() {
  std::error_code ec;
  fs::path documents = platform::documents_dir() / "Exportacoes";
  if (fs::create_directories(documents, ec); !ec && fs::is_directory(documents, ec)) return documents;
  fs::path tmp = fs::temp_directory_path(ec);
  if (ec) tmp = "/tmp";
  fs::path fallback = tmp / "Quintavelor";
  fs::create_directories(fallback, ec);
  return fallback;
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

}  // namespace

std::expected<json, std::string> cash_book_list(const db::DbPool& pool, const json& payload) {
  const std::string start = arg_str(payload, "startDate");
  const std::string end = arg_str(payload, "endDate");
  const std::string conta = arg_str(payload, "conta");
  const std::string tipo = arg_str(payload, "tipo");
  // Only fixed fragments are appended; every value goes in as a parameter.
  std::string sql =
      "SELECT l.ID, l.DATA_LANCAMENTO, l.TIPO, l.HISTORICO, l.VALOR, l.CONTA_ORIGEM, l.FORMA_PAGAMENTO, "
      "l.ID_PLANO_CONTA, l.ID_CENTRO_CUSTO, l.DOCUMENTO_REF, l.CONCILIADO, "
      "COALESCE(p.CODIGO || ' - ' || p.NOME, '') AS PLANO_NOME, COALESCE(c.NOME, '') AS CENTRO_NOME "
      "FROM LIVRO_CAIXA_LANCAMENTOS l LEFT JOIN PLANO_CONTAS p ON p.ID = l.ID_PLANO_CONTA "
      "LEFT JOIN CENTROS_CUSTO c ON c.ID = l.ID_CENTRO_CUSTO";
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
    conditions.emplace_back("UPPER(l.CONTA_ORIGEM) = UPPER(?)");
    params.emplace_back(conta);
  }
  if (!tipo.empty() && tipo != "TODOS") {
    conditions.emplace_back("l.TIPO = ?");
    params.emplace_back(common::ascii_upper(tipo));
  }
  for (size_t i = 0; i < conditions.size(); ++i) sql += (i == 0 ? " WHERE " : " AND ") + conditions[i];
  sql += " ORDER BY l.DATA_LANCAMENTO ASC, l.ID ASC";

  auto rows = db::with_connection(pool, [&](db::Connection& c) { return c.query(sql, params); });
  if (!rows) return std::unexpected(db::db_error_message(rows.error()));
  json items = json::array();
  int64_t in = 0, out = 0;
  for (auto& r : *rows) {
    json item = row_to_json_date(std::move(r));
    const int64_t cents = amount_cents(arg_f64_finance(item, "VALOR"));
    (is_entrada(arg_str(item, "TIPO")) ? in : out) += cents;
    items.push_back(std::move(item));
  }
  return json{{"items", std::move(items)},
              {"totalEntradas", cents_json(in)},
              {"totalSaidas", cents_json(out)},
              {"saldo", cents_json(in - out)}};
}

std::expected<json, std::string> cash_book_create(const db::DbPool& pool, const json& payload) {
  std::string date = arg_str(payload, "dataLancamento");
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

  return run_claimed_write(pool, kActionCashBookEntry, payload, [&](db::Tx& tx) -> db::ClientResult<json> {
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

  return run_claimed_write(pool, kActionCashBookTransfer, payload, [&](db::Tx& tx) -> db::ClientResult<json> {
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

std::string cash_book_export_text(const json& entries, std::string_view period_start, std::string_view period_end) {
  std::string text = "LIVRO CAIXA CONTABIL;PERIODO;" + std::string(period_start) + ";A;" + std::string(period_end) +
                     "\r\nDATA;TIPO;CONTA;PLANO_CONTAS;CENTRO_CUSTO;DOCUMENTO;HISTORICO;ENTRADA;SAIDA;SALDO\r\n";
  if (!entries.is_array()) return text;
  int64_t balance = 0;
  for (const json& e : entries) {
    const int64_t cents = amount_cents(arg_f64_finance(e, "VALOR"));
    const std::string tipo = arg_str(e, "TIPO");
    const bool in = is_entrada(tipo);
    balance += in ? cents : -cents;
    text += arg_str(e, "DATA_LANCAMENTO") + ";" + tipo + ";" + arg_str(e, "CONTA_ORIGEM") + ";" +
            arg_str(e, "PLANO_NOME") + ";" + arg_str(e, "CENTRO_NOME") + ";" + arg_str(e, "DOCUMENTO_REF") + ";" +
            clean_history(arg_str(e, "HISTORICO")) + ";" + (in ? cents_text(cents) : "0.00") + ";" +
            (in ? "0.00" : cents_text(cents)) + ";" + cents_text(balance) + "\r\n";
  }
  return text;
}

std::expected<json, std::string> cash_book_export_txt(const db::DbPool& pool, const json& payload) {
  std::string start = arg_str(payload, "startDate");
  std::string end = arg_str(payload, "endDate");
  if (start.empty()) start = month_start_text();
  if (end.empty()) end = today_text();
  // The file's period and its entries are one: the list runs on the same dates.
  json list_payload = payload.is_object() ? payload : json::object();
  list_payload["startDate"] = start;
  list_payload["endDate"] = end;
  auto list = cash_book_list(pool, list_payload);
  if (!list) return std::unexpected(std::move(list.error()));
  const json& items = (*list)["items"];
  const std::string content = cash_book_export_text(items, start, end);
  const std::string name = "livro_caixa_" + digits_of(start) + "_" + digits_of(end) + ".txt";
  const fs::path path = export_folder() / name;
  if (auto w = write_file(path, content); !w) return std::unexpected("Falha ao gravar TXT: " + w.error());
  return json{{"success", true},
              {"filePath", path.string()},
              {"fileName", name},
              {"rowsCount", items.is_array() ? items.size() : 0},
              {"content", content}};
}

}  // namespace qv::finance
