/*
 * Keeps the register of customers' vehicles and finds the past orders of a plate or vehicle. Each
 * public operation on the database first makes sure that the vehicle schema exists, then reads its
 * payload and runs parameterised SQL. Plates from the payload go through normalize_plate before
 * they are stored or compared, so punctuation and letter case don't matter in the input. Removal
 * only clears ATIVO: the list leaves such rows out, while the history reads the orders themselves
 * and does not depend on the flag.
 */
#include "service_orders/os_vehicles.hpp"

#include <algorithm>
#include <array>
#include <vector>

#include "common/text.hpp"
#include "db/row_json.hpp"
#include "db/transaction.hpp"
#include "service_orders/os_readers.hpp"
#include "service_orders/os_schema.hpp"

namespace qv::service_orders {

namespace {

constexpr std::string_view kOwnerRequired = "Selecione o cliente proprietário do veículo.";
constexpr std::string_view kBadPlate = "Informe uma placa válida para o veículo.";
constexpr std::string_view kBadVehicle = "Veículo inválido.";

// The owner may come under either key, and the larger number wins: clienteId 7 beside an
// ID_CLIENTE of 0 gives 7. Callers treat a result below 1 as no owner.
int64_t owner_of(const json& payload) {
  return std::max(json_i64_or_zero(member(payload, "clienteId")), json_i64_or_zero(member(payload, "ID_CLIENTE")));
}

// Upper-cases with the Unicode mapping, so accented letters change too, which an ASCII conversion
// would leave in lower case.
std::string upper_member(const json& payload, std::string_view key) {
  return common::to_upper_unicode(trimmed_member(payload, key));
}

}  // namespace

// Works byte by byte and drops whatever is not an ASCII letter or digit, including each byte of an
// accented letter: "abc-1d23" gives "ABC1D23". The result can be empty.
std::string normalize_plate(std::string_view text) {
  std::string out;
  for (char ch : text) {
    // The limit counts kept characters, so separators don't use it up.
    if (out.size() == 10) break;
    if (ch >= 'a' && ch <= 'z') out.push_back(static_cast<char>(ch - 'a' + 'A'));
    else if ((ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9')) out.push_back(ch);
  }
  return out;
}

// The patterns are cast to a long text, so that a query longer than the
// plate column is searched instead of refused with a truncation error.
std::expected<json, std::string> list_os_vehicles(const db::DbPool& pool, const json& payload) {
  if (auto r = ensure_os_vehicle_schema(pool); !r) return std::unexpected(std::move(r.error()));
  const int64_t owner = owner_of(payload);
  const std::string plate = normalize_plate(trimmed_member(payload, "placa"));
  const std::string query = trimmed_member(payload, "query");
  std::string sql =
      "SELECT FIRST 100 v.ID, v.ID_CLIENTE, v.TIPO_VEICULO, v.PLACA, v.MARCA, v.MODELO, v.ANO_FAB, v.ANO_MOD, v.COR, "
      "v.CHASSI, v.RENAVAM, v.MOTOR_CILINDRADA, v.COMBUSTIVEL, v.KM_ULTIMO, v.OBSERVACOES, v.ATIVO, v.CRIADO_EM, "
      "COALESCE(c.NOME, '') AS NOME_CLIENTE, COALESCE(c.CPF_CNPJ, '') AS CPF_CNPJ, COALESCE(c.CONTATO, '') AS "
      "CONTATO, COALESCE(c.ENDERECO, '') AS ENDERECO, COALESCE(c.BAIRRO, '') AS BAIRRO, COALESCE(c.CIDADE, '') AS "
      "CIDADE, COALESCE(c.ESTADO, '') AS ESTADO FROM CLIENTES_VEICULOS v LEFT JOIN CLIENTES c ON c.ID = v.ID_CLIENTE "
      "WHERE COALESCE(v.ATIVO, 1) = 1";
  // Each filter adds its SQL and its parameters together; the order of the pushes must follow the
  // order of the placeholders.
  std::vector<db::Param> params;
  // Without an owner the list spans all customers, still cut at 100 rows.
  if (owner > 0) {
    sql += " AND v.ID_CLIENTE = ?";
    params.emplace_back(owner);
  }
  if (!plate.empty()) {
    sql += " AND UPPER(COALESCE(v.PLACA, '')) LIKE CAST(? AS VARCHAR(8191))";
    params.emplace_back("%" + plate + "%");
  }
  if (!query.empty()) {
    const std::string upper = common::to_upper_unicode(query);
    // The free text is searched in two forms: "abc-1234" looks for ABC1234 in the plate and for
    // ABC-1234 in the model, make and customer name.
    std::string plate_form = normalize_plate(query);
    // A query without ASCII letters or digits would leave the plate pattern as "%%", which matches
    // every row and would cancel the filter; the upper-cased text takes its place.
    if (plate_form.empty()) plate_form = upper;
    sql +=
        " AND (UPPER(COALESCE(v.PLACA,'')) LIKE CAST(? AS VARCHAR(8191)) OR UPPER(COALESCE(v.MODELO,'')) LIKE CAST(? AS VARCHAR(8191)) OR "
        "UPPER(COALESCE(v.MARCA,'')) LIKE CAST(? AS VARCHAR(8191)) OR UPPER(COALESCE(c.NOME,'')) LIKE CAST(? AS VARCHAR(8191)))";
    // The first placeholder is the plate, the other three share the upper-cased text.
    params.emplace_back("%" + plate_form + "%");
    for (int i = 0; i < 3; ++i) params.emplace_back("%" + upper + "%");
  }
  sql += " ORDER BY v.ID DESC";
  return query_json_rows(pool, sql, params);
}

// A positive id updates that vehicle. Without one, an active vehicle of the same owner and plate
// is looked up and updated if found, and only otherwise is a row inserted. The returned id is that
// of the row written in either case.
std::expected<json, std::string> save_os_vehicle(const db::DbPool& pool, const json& payload) {
  if (auto r = ensure_os_vehicle_schema(pool); !r) return std::unexpected(std::move(r.error()));
  const int64_t id = json_i64_or_zero(member(payload, "id"));
  const int64_t owner = owner_of(payload);
  if (owner < 1) return std::unexpected(std::string(kOwnerRequired));
  const std::string plate = normalize_plate(json_text_or_empty(member(payload, "placa")));
  // The length is judged after normalizing: "AB-12" becomes AB12, has four characters and is
  // refused.
  if (plate.size() < 5) return std::unexpected(std::string(kBadPlate));
  std::string type = upper_member(payload, "tipoVeiculo");
  // Any type outside the four known ones, a blank one included, is stored as CARRO.
  if (type != "MOTO" && type != "CARRO" && type != "CAMINHAO" && type != "UTILITARIO") type = "CARRO";
  int64_t km = json_i64_or_zero(member(payload, "kmUltimo"));
  // Zero stands for no usable reading; the update below then keeps the mileage already stored.
  if (km < 1) km = 0;
  // Owner, type, plate, make, model, years, colour, chassis, RENAVAM, engine, fuel.
  std::vector<db::Param> fields = {
      owner,
      type,
      plate,
      upper_member(payload, "marca"),
      upper_member(payload, "modelo"),
      common::first_chars(trimmed_member(payload, "anoFab"), 4),
      common::first_chars(trimmed_member(payload, "anoMod"), 4),
      upper_member(payload, "cor"),
      upper_member(payload, "chassi"),
      upper_member(payload, "renavam"),
      upper_member(payload, "motorCilindrada"),
      upper_member(payload, "combustivel"),
  };
  const std::string notes = trimmed_member(payload, "observacoes");
  // The duplicate lookup and the write share one transaction, so a vehicle
  // saved twice at once is not registered twice.
  auto r = db::with_transaction(pool, db::STANDARD_TX_OPTIONS, [&](db::Tx& tx) -> db::ClientResult<int64_t> {
    int64_t target = id > 0 ? id : 0;
    // Only active rows are searched, so a plate whose vehicle was removed is registered as a new
    // row.
    if (target == 0) {
      db::Param find[] = {owner, plate};
      auto rows = tx.query(
          "SELECT FIRST 1 ID FROM CLIENTES_VEICULOS WHERE ID_CLIENTE = ? AND UPPER(TRIM(PLACA)) = ? AND "
          "COALESCE(ATIVO, 1) = 1",
          find);
      if (!rows) return std::unexpected(std::move(rows.error()));
      if (!rows->empty()) target = json_i64_or_zero(db::row_to_json_ms(std::move(rows->front())).value("ID", json()));
    }
    if (target > 0) {
      std::vector<db::Param> p = fields;
      // The mileage is bound twice, once for the comparison and once for the value. It can only
      // rise: with 50000 stored, 48000 leaves 50000 and 52000 replaces it.
      p.emplace_back(km);
      p.emplace_back(km);
      p.emplace_back(notes);
      p.emplace_back(target);
      // ATIVO=1 brings a removed vehicle back when it is saved by its id.
      auto e = tx.exec(
          "UPDATE CLIENTES_VEICULOS SET ID_CLIENTE=?, TIPO_VEICULO=?, PLACA=?, MARCA=?, MODELO=?, ANO_FAB=?, "
          "ANO_MOD=?, COR=?, CHASSI=?, RENAVAM=?, MOTOR_CILINDRADA=?, COMBUSTIVEL=?, KM_ULTIMO=CASE WHEN ? > "
          "COALESCE(KM_ULTIMO, 0) THEN ? ELSE COALESCE(KM_ULTIMO, 0) END, OBSERVACOES=?, ATIVO=1 WHERE ID=?",
          p);
      if (!e) return std::unexpected(std::move(e.error()));
      return target;
    }
    std::vector<db::Param> p = fields;
    // The insert has no stored mileage to compare with and takes the value once.
    p.emplace_back(km);
    p.emplace_back(notes);
    auto row = db::query_row_json(
        tx,
        "INSERT INTO CLIENTES_VEICULOS (ID_CLIENTE, TIPO_VEICULO, PLACA, MARCA, MODELO, ANO_FAB, ANO_MOD, COR, "
        "CHASSI, RENAVAM, MOTOR_CILINDRADA, COMBUSTIVEL, KM_ULTIMO, OBSERVACOES, ATIVO) VALUES (?, ?, ?, ?, ?, ?, ?, "
        "?, ?, ?, ?, ?, ?, ?, 1) RETURNING ID",
        p);
    if (!row) return std::unexpected(std::move(row.error()));
    return json_i64_or_zero(row->value("ID", json()));
  });
  if (!r) return std::unexpected(db::db_error_message(r.error()));
  return json{{"success", true}, {"id", *r}};
}

std::expected<json, std::string> delete_os_vehicle(const db::DbPool& pool, const json& payload) {
  if (auto r = ensure_os_vehicle_schema(pool); !r) return std::unexpected(std::move(r.error()));
  const int64_t id = json_i64_or_zero(member(payload, "id"));
  if (id < 1) return std::unexpected(std::string(kBadVehicle));
  db::Param p[] = {id};
  auto r = db::with_connection(pool, [&](db::Connection& c) {
    // The row stays, so orders that carry its ID_VEICULO still point to an existing vehicle.
    return c.exec("UPDATE CLIENTES_VEICULOS SET ATIVO = 0 WHERE ID = ?", p);
  });
  if (!r) return std::unexpected(db::db_error_message(r.error()));
  return json{{"success", true}};
}

std::expected<json, std::string> os_vehicle_history(const db::DbPool& pool, const json& payload) {
  if (auto r = ensure_os_vehicle_schema(pool); !r) return std::unexpected(std::move(r.error()));
  const std::string plate = normalize_plate(json_text_or_empty(member(payload, "placa")));
  const int64_t vehicle = json_i64_or_zero(member(payload, "veiculoId"));
  // With neither key there is nothing to search by; the answer is an empty list and the WHERE
  // clause below always gets a condition.
  if (plate.empty() && vehicle <= 0) return json::array();
  std::string sql =
      "SELECT FIRST 50 os.ID, os.DATA_ENTRADA, os.DATA_SAIDA, os.STATUS, os.TIPO_OBJETO, os.PLACA, os.MARCA, "
      "os.MODELO, os.KM_ENTRADA, os.KM_SAIDA, os.DEFEITO_RELATADO, os.SERVICO_EXECUTADO, os.VALOR_TOTAL, "
      "os.GARANTIA_DIAS, os.GARANTIA_KM, COALESCE(c.NOME, '') AS CLIENTE, COALESCE(u.NOME, '') AS TECNICO FROM "
      "ORDENS_SERVICO os LEFT JOIN CLIENTES c ON c.ID = os.ID_CLIENTE LEFT JOIN USUARIOS u ON u.ID = os.ID_TECNICO "
      "WHERE ";
  std::vector<db::Param> params;
  // Either match is enough, so orders that carry only the plate or only the vehicle id are both
  // found.
  if (!plate.empty() && vehicle > 0) {
    sql += "(UPPER(TRIM(COALESCE(os.PLACA, ''))) = ? OR os.ID_VEICULO = ?)";
    params = {plate, vehicle};
  } else if (!plate.empty()) {
    sql += "UPPER(TRIM(COALESCE(os.PLACA, ''))) = ?";
    params = {plate};
  } else {
    sql += "os.ID_VEICULO = ?";
    params = {vehicle};
  }
  // Together with FIRST 50 this keeps the 50 orders with the highest ids.
  sql += " ORDER BY os.ID DESC";
  return query_json_rows(pool, sql, params);
}

}  // namespace qv::service_orders
