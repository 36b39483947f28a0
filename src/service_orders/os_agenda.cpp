/*
 * Lists, saves and deletes the appointments in OS_AGENDA, each of which may be linked to a service
 * order. Every entry point first makes sure of the schema and returns its error if that fails.
 * Fields are read from the JSON payload, bound as SQL parameters, and database errors come back as
 * message texts. A save with an id below 1 inserts, any other updates. Both statements use the
 * same positional parameter list, so its order must fit the two of them.
 */
#include "service_orders/os_agenda.hpp"

#include <vector>

#include "common/text.hpp"
#include "db/row_json.hpp"
#include "db/transaction.hpp"
#include "service_orders/os_readers.hpp"
#include "service_orders/os_schema.hpp"

namespace qv::service_orders {

namespace {

constexpr std::string_view kTitleRequired = "Informe o título do agendamento.";
constexpr std::string_view kStartRequired = "Informe a data/hora de início do agendamento.";
constexpr std::string_view kBadAgendaId = "ID de agendamento inválido.";

// A date alone gets the given time, a date with minutes gets ":00"; any other
// length is left to the database to read.
std::string timestamp_text(std::string text, std::string_view day_time) {
  // For example, "2024-05-10T14:30" becomes "2024-05-10 14:30", which has 16 characters and so
  // ends as "2024-05-10 14:30:00". The day_time argument must bring its own leading space.
  for (char& ch : text)
    if (ch == 'T') ch = ' ';
  if (text.size() == 10) return text + std::string(day_time);
  if (text.size() == 16) return text + ":00";
  return text;
}

// Ids below 1 mean no link and are stored as NULL, which is also what the list's unlinked filter
// tests for.
db::Param id_or_null(int64_t v) { return v >= 1 ? db::Param{v} : db::Param{std::monostate{}}; }

}  // namespace

std::expected<json, std::string> list_os_agenda(const db::DbPool& pool, const json& payload) {
  if (auto r = ensure_os_agenda_schema(pool); !r) return std::unexpected(std::move(r.error()));
  std::string from = trimmed_member(payload, "dataInicio");
  std::string to = trimmed_member(payload, "dataFim");
  const int64_t technician = json_i64_or_zero(member(payload, "tecnicoId"));
  const std::string status = common::to_upper_unicode(trimmed_member(payload, "status"));
  // Only the JSON value true turns this on; the number 1 or the text "true" does not.
  const bool only_unlinked = member(payload, "onlyUnlinked") == json(true);
  // The left joins keep appointments that have no client, technician or order, and COALESCE gives
  // their columns as empty text. WHERE 1=1 lets each filter below be added with a plain AND.
  std::string sql =
      "SELECT a.ID, a.ID_OS, a.ID_CLIENTE, a.ID_TECNICO, a.TITULO, COALESCE(a.EQUIPAMENTO, '') AS EQUIPAMENTO, "
      "COALESCE(a.MARCA, '') AS MARCA, COALESCE(a.MODELO, '') AS MODELO, a.DATA_INICIO, a.DATA_FIM, a.STATUS, "
      "a.OBSERVACAO, a.CRIADO_EM, COALESCE(c.NOME, '') AS NOME_CLIENTE, COALESCE(c.CONTATO, '') AS CONTATO_CLIENTE, "
      "COALESCE(c.CPF_CNPJ, '') AS CPF_CNPJ_CLIENTE, COALESCE(c.EMAIL, '') AS EMAIL_CLIENTE, COALESCE(c.ENDERECO, "
      "'') AS ENDERECO_CLIENTE, COALESCE(c.BAIRRO, '') AS BAIRRO_CLIENTE, COALESCE(c.CIDADE, '') AS CIDADE_CLIENTE, "
      "COALESCE(c.ESTADO, '') AS ESTADO_CLIENTE, COALESCE(u.NOME, '') AS NOME_TECNICO, COALESCE(os.EQUIPAMENTO, '') "
      "AS OS_EQUIPAMENTO, COALESCE(os.STATUS, '') AS OS_STATUS FROM OS_AGENDA a LEFT JOIN CLIENTES c ON c.ID = "
      "a.ID_CLIENTE LEFT JOIN USUARIOS u ON u.ID = a.ID_TECNICO LEFT JOIN ORDENS_SERVICO os ON os.ID = a.ID_OS "
      "WHERE 1=1";
  // Each filter adds its marker and its parameter together, which keeps the two in the same order.
  std::vector<db::Param> params;
  // This adds to the status filter below rather than replacing it: a status outside these three
  // combined with onlyUnlinked gives no rows.
  if (only_unlinked)
    sql += " AND a.ID_OS IS NULL AND UPPER(TRIM(a.STATUS)) IN ('AGENDADO', 'CONFIRMADO', 'EM_ATENDIMENTO')";
  if (!from.empty()) {
    sql += " AND a.DATA_INICIO >= CAST(? AS TIMESTAMP)";
    params.emplace_back(from.size() == 10 ? from + " 00:00:00" : from);
  }
  if (!to.empty()) {
    sql += " AND a.DATA_INICIO <= CAST(? AS TIMESTAMP)";
    // A bare end date covers its whole day: "2024-05-10" also finds an appointment at 18:00 on the
    // 10th.
    params.emplace_back(to.size() == 10 ? to + " 23:59:59" : to);
  }
  if (technician > 0) {
    sql += " AND a.ID_TECNICO = ?";
    params.emplace_back(technician);
  }
  if (!status.empty() && status != "TODOS") {
    sql += " AND UPPER(TRIM(a.STATUS)) = ?";
    params.emplace_back(status);
  }
  sql += " ORDER BY a.DATA_INICIO ASC, a.ID ASC";
  return query_json_rows(pool, sql, params);
}

std::expected<json, std::string> save_os_agenda(const db::DbPool& pool, const json& payload) {
  if (auto r = ensure_os_agenda_schema(pool); !r) return std::unexpected(std::move(r.error()));
  const int64_t id = json_i64_or_zero(member(payload, "id"));
  const std::string title = trimmed_member(payload, "titulo");
  if (title.empty()) return std::unexpected(std::string(kTitleRequired));
  // With bare dates the defaults make a one-hour appointment, from 09:00 to 10:00 when both name
  // the same day. An empty text passes through unchanged, so the length test below refuses a
  // missing start as well as one too short for a date.
  const std::string start = timestamp_text(trimmed_member(payload, "dataInicio"), " 09:00:00");
  if (start.size() < 10) return std::unexpected(std::string(kStartRequired));
  const std::string end = timestamp_text(trimmed_member(payload, "dataFim"), " 10:00:00");
  std::string status = common::to_upper_unicode(trimmed_member(payload, "status"));
  if (status.empty()) status = "AGENDADO";
  // Eleven values in the column order of the INSERT. An end shorter than a date is stored as NULL
  // instead of failing the save.
  std::vector<db::Param> p = {
      id_or_null(json_i64_or_zero(member(payload, "osId"))),
      id_or_null(json_i64_or_zero(member(payload, "clienteId"))),
      id_or_null(json_i64_or_zero(member(payload, "tecnicoId"))),
      title,
      common::first_chars(trimmed_member(payload, "equipamento"), 120),
      common::first_chars(trimmed_member(payload, "marca"), 100),
      common::first_chars(trimmed_member(payload, "modelo"), 100),
      start,
      end.size() < 10 ? db::Param{std::monostate{}} : db::Param{end},
      status,
      common::first_chars(trimmed_member(payload, "observacao"), 500),
  };
  if (id < 1) {
    auto r = db::with_transaction(pool, db::STANDARD_TX_OPTIONS, [&](db::Tx& tx) -> db::ClientResult<int64_t> {
      auto row = db::query_row_json(
          tx,
          "INSERT INTO OS_AGENDA (ID_OS, ID_CLIENTE, ID_TECNICO, TITULO, EQUIPAMENTO, MARCA, MODELO, DATA_INICIO, "
          "DATA_FIM, STATUS, OBSERVACAO) VALUES (?, ?, ?, ?, ?, ?, ?, CAST(? AS TIMESTAMP), CAST(? AS TIMESTAMP), ?, "
          "?) RETURNING ID",
          p);
      if (!row) return std::unexpected(std::move(row.error()));
      return json_i64_or_zero(row->value("ID", json()));
    });
    if (!r) return std::unexpected(db::db_error_message(r.error()));
    return json{{"success", true}, {"id", *r}};
  }
  // A save that names no order keeps the one the appointment was turned into:
  // a quick status change from a list read before the conversion would
  // otherwise unlink it, and the appointment could become a second order. An
  // "osId" given, even empty, is the user's: an empty one clears the link.
  const bool link_given = payload.is_object() && payload.contains("osId");
  // The flag goes first, just before the order id, to match the two markers of ID_OS in the
  // UPDATE. When it is 0, IIF writes back the column's own value and the bound id is ignored.
  p.insert(p.begin(), db::Param{int64_t{link_given ? 1 : 0}});
  // Likewise the status: turning the appointment into an order sets it to
  // EM_ATENDIMENTO, which an edit form read before must not set back.
  const bool status_given = payload.is_object() && payload.contains("status");
  // Status and observation are the last two values here, so the flag lands just before the status.
  // This must come before the id is appended, or the flag would land one place too late. The list
  // then holds 14 values for the 14 markers. Without a "status" key the default AGENDADO is still
  // bound but not used; an empty one does set AGENDADO.
  p.insert(p.end() - 2, db::Param{int64_t{status_given ? 1 : 0}});
  p.emplace_back(id);
  auto r = db::with_connection(pool, [&](db::Connection& c) {
    // Only the order link and the status have such a flag. The other columns are written from the
    // payload on each save, so one that leaves out "clienteId" sets ID_CLIENTE to NULL.
    return c.exec(
        "UPDATE OS_AGENDA SET ID_OS=IIF(CAST(? AS INTEGER) = 1, CAST(? AS INTEGER), ID_OS), ID_CLIENTE=?, "
        "ID_TECNICO=?, TITULO=?, EQUIPAMENTO=?, "
        "MARCA=?, MODELO=?, "
        "DATA_INICIO=CAST(? AS TIMESTAMP), DATA_FIM=CAST(? AS TIMESTAMP), "
        "STATUS=IIF(CAST(? AS INTEGER) = 1, CAST(? AS VARCHAR(30)), STATUS), OBSERVACAO=? WHERE ID=?",
        p);
  });
  if (!r) return std::unexpected(db::db_error_message(r.error()));
  return json{{"success", true}, {"id", id}};
}

std::expected<json, std::string> delete_os_agenda(const db::DbPool& pool, const json& payload) {
  if (auto r = ensure_os_agenda_schema(pool); !r) return std::unexpected(std::move(r.error()));
  // The payload may be an object with "id" or the bare id itself, so 12 and {"id": 12} delete the
  // same row.
  const int64_t id = json_i64_or_zero(payload.is_object() ? member(payload, "id") : payload);
  if (id <= 0) return std::unexpected(std::string(kBadAgendaId));
  db::Param p[] = {id};
  auto r = db::with_connection(pool, [&](db::Connection& c) { return c.exec("DELETE FROM OS_AGENDA WHERE ID = ?", p); });
  if (!r) return std::unexpected(db::db_error_message(r.error()));
  return json{{"success", true}};
}

}  // namespace qv::service_orders
