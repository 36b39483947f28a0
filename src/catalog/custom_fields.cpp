#include "catalog/custom_fields.hpp"

#include "catalog/catalog_extras_schema.hpp"
#include "catalog/extras_args.hpp"
#include "common/json_args.hpp"
#include "db/row_json.hpp"
#include "common/text.hpp"
#include "db/transaction.hpp"

namespace qv::catalog {

namespace {

constexpr std::string_view kNameRequired = "Informe o nome do campo personalizado.";
constexpr std::string_view kBadFieldId = "ID de campo personalizado inválido.";
constexpr std::string_view kBadRecordId = "ID do registro inválido.";
constexpr std::string_view kBadCustomer = "Cliente inválido.";
constexpr std::string_view kBadBirthDate = "Data de nascimento inválida.";

db::Param text_or_null(const json& payload, std::string_view key, size_t max_chars) {
  if (!payload.is_object()) return std::monostate{};
  auto it = payload.find(key);
  if (it == payload.end() || it->is_null()) return std::monostate{};
  return args::first_chars(args::arg_str(payload, key), max_chars);
}

}  // namespace

std::expected<json, std::string> list_custom_fields(const db::DbPool& pool, const json& payload) {
  if (auto s = ensure_catalog_extras_schema(pool); !s) return std::unexpected(s.error());
  const std::string entity = common::to_upper_unicode(args::arg_str(payload, "entidade"));
  std::expected<std::vector<db::ResultRow>, std::string> rows;
  if (!entity.empty()) {
    db::Param p[] = {entity};
    rows = args::query(pool,
                       "SELECT * FROM CAMPOS_PERSONALIZADOS WHERE ENTIDADE = ? AND COALESCE(ATIVO, 1) = 1 ORDER BY NOME",
                       p);
  } else {
    rows = args::query(pool, "SELECT * FROM CAMPOS_PERSONALIZADOS WHERE COALESCE(ATIVO, 1) = 1 ORDER BY ENTIDADE, NOME");
  }
  if (!rows) return std::unexpected(rows.error());
  return args::rows_json(std::move(*rows));
}

std::expected<json, std::string> save_custom_field(const db::DbPool& pool, const json& payload) {
  if (auto s = ensure_catalog_extras_schema(pool); !s) return std::unexpected(s.error());
  const int64_t id = common::arg_i64(payload, "id");
  std::string entity = common::to_upper_unicode(args::arg_str(payload, "entidade"));
  if (entity != "CLIENTE" && entity != "PRODUTO") entity = "PRODUTO";
  const std::string name = args::arg_str(payload, "nome");
  if (name.empty()) return std::unexpected(std::string(kNameRequired));
  std::string kind = common::to_upper_unicode(args::arg_str(payload, "tipo"));
  if (kind.empty()) kind = "TEXTO";
  const int64_t required = args::arg_bool(payload, "obrigatorio") ? 1 : 0;
  const std::string options = args::arg_str(payload, "opcoesJson");
  if (id < 1) {
    db::Param p[] = {entity, name, kind, required, options};
    auto rows = args::query(pool,
                            "INSERT INTO CAMPOS_PERSONALIZADOS (ENTIDADE, NOME, TIPO, OBRIGATORIO, OPCOES_JSON, ATIVO) "
                            "VALUES (?,?,?,?,?,1) RETURNING ID",
                            p);
    if (!rows) return std::unexpected(rows.error());
    const int64_t new_id = rows->empty() ? 0 : args::value_as_i64((*rows)[0][0].value).value_or(0);
    return json{{"success", true}, {"id", new_id}};
  }
  db::Param p[] = {entity, name, kind, required, options, id};
  if (auto r = args::exec(pool,
                          "UPDATE CAMPOS_PERSONALIZADOS SET ENTIDADE=?, NOME=?, TIPO=?, OBRIGATORIO=?, OPCOES_JSON=? "
                          "WHERE ID=?",
                          p);
      !r)
    return std::unexpected(r.error());
  return json{{"success", true}, {"id", id}};
}

std::expected<json, std::string> delete_custom_field(const db::DbPool& pool, const json& payload) {
  if (auto s = ensure_catalog_extras_schema(pool); !s) return std::unexpected(s.error());
  const int64_t id = args::bare_or_member_id(payload, "id");
  if (id < 1) return std::unexpected(std::string(kBadFieldId));
  db::Param p[] = {id};
  if (auto r = args::exec(pool, "UPDATE CAMPOS_PERSONALIZADOS SET ATIVO = 0 WHERE ID = ?", p); !r)
    return std::unexpected(r.error());
  return json{{"success", true}};
}

std::expected<json, std::string> get_custom_values(const db::DbPool& pool, const json& payload) {
  if (auto s = ensure_catalog_extras_schema(pool); !s) return std::unexpected(s.error());
  const std::string entity = common::to_upper_unicode(args::arg_str(payload, "entidade"));
  const int64_t record = common::arg_i64(payload, "idRegistro");
  if (record < 1) return json::array();
  db::Param p[] = {record, entity};
  auto rows = args::query(pool,
                          "SELECT c.ID AS ID_CAMPO, c.NOME, c.TIPO, c.OBRIGATORIO, c.OPCOES_JSON, "
                          "COALESCE(v.VALOR, '') AS VALOR FROM CAMPOS_PERSONALIZADOS c "
                          "LEFT JOIN CAMPOS_PERS_VALORES v ON v.ID_CAMPO = c.ID AND v.ID_REGISTRO = ? "
                          "WHERE c.ENTIDADE = ? AND COALESCE(c.ATIVO, 1) = 1 ORDER BY c.NOME",
                          p);
  if (!rows) return std::unexpected(rows.error());
  return args::rows_json(std::move(*rows));
}

std::expected<json, std::string> save_custom_values(const db::DbPool& pool, const json& payload) {
  if (auto s = ensure_catalog_extras_schema(pool); !s) return std::unexpected(s.error());
  const int64_t record = common::arg_i64(payload, "idRegistro");
  if (record < 1) return std::unexpected(std::string(kBadRecordId));
  static const json kNoValues = json::array();
  const json& values =
      payload.is_object() && payload.contains("valores") && payload["valores"].is_array() ? payload["valores"] : kNoValues;
  // One connection for the whole list; each value commits on its own, so a
  // failure keeps the values written before it.
  auto r = db::with_connection(pool, [&](db::Connection& c) -> db::ClientResult<void> {
    for (const json& item : values) {
      if (!item.is_object()) continue;
      const int64_t field = common::arg_i64(item, "idCampo");
      if (field < 1) continue;
      const std::string value = args::first_chars(args::arg_str(item, "valor"), 500);
      db::Param key[] = {field, record};
      auto found = c.query("SELECT FIRST 1 ID FROM CAMPOS_PERS_VALORES WHERE ID_CAMPO = ? AND ID_REGISTRO = ?", key);
      if (!found) return std::unexpected(std::move(found.error()));
      db::ClientResult<void> w;
      if (!found->empty()) {
        db::Param p[] = {value, args::value_as_i64((*found)[0][0].value).value_or(0)};
        w = c.exec("UPDATE CAMPOS_PERS_VALORES SET VALOR = ? WHERE ID = ?", p);
      } else {
        db::Param p[] = {field, record, value};
        w = c.exec("INSERT INTO CAMPOS_PERS_VALORES (ID_CAMPO, ID_REGISTRO, VALOR) VALUES (?, ?, ?)", p);
      }
      if (!w) return w;
    }
    return {};
  });
  if (!r) return std::unexpected(db::db_error_message(r.error()));
  return json{{"success", true}};
}

std::optional<std::string> photo_to_store(const json& payload) {
  if (!payload.is_object()) return std::nullopt;
  auto it = payload.find("fotoDataUrl");
  if (it == payload.end() || !it->is_string()) return std::nullopt;
  const std::string& s = it->get_ref<const std::string&>();
  if (s.empty()) return s;
  // Screens put the photo into their pages: only an image, and not a huge one.
  if (!s.starts_with(kPhotoPrefix) || s.size() > kMaxPhotoBytes) return std::nullopt;
  return s;
}

std::expected<json, std::string> save_customer_extras(const db::DbPool& pool, const json& payload) {
  if (auto s = ensure_catalog_extras_schema(pool); !s) return std::unexpected(s.error());
  const int64_t id = common::arg_i64(payload, "id");
  if (id < 1) return std::unexpected(std::string(kBadCustomer));
  const db::Param registration = text_or_null(payload, "inscricaoEstadual", SIZE_MAX);
  double limit = common::arg_f64(payload, "limiteCredito");
  if (!(limit > 0)) limit = 0;
  const int64_t block = args::arg_bool(payload, "bloquearInadimplente") ? 1 : 0;
  db::Param birth = std::monostate{};
  if (std::string date = args::arg_str(payload, "dataNascimento"); date.size() >= 10) {
    // The year-month-day part of a date or date-time text; a cut inside a
    // character is no date.
    if (date.size() > 10 && (static_cast<unsigned char>(date[10]) & 0xC0) == 0x80)
      return std::unexpected(std::string(kBadBirthDate));
    birth = date.substr(0, 10);
  }
  const db::Param notes = text_or_null(payload, "observacoes", 2000);
  const std::optional<std::string> photo = photo_to_store(payload);
  db::Param p[] = {registration, limit, block, birth, notes,
                   photo ? db::Param{*photo} : db::Param{std::monostate{}}, id};
  if (auto r = args::exec(pool,
                          "UPDATE CLIENTES SET INSCRICAO_ESTADUAL = COALESCE(?, INSCRICAO_ESTADUAL), "
                          "LIMITE_CREDITO = ?, BLOQUEAR_INADIMPLENTE = ?, DATA_NASCIMENTO = CAST(? AS DATE), "
                          "OBSERVACOES = COALESCE(?, OBSERVACOES), FOTO_DATA_URL = COALESCE(?, FOTO_DATA_URL) "
                          "WHERE ID = ?",
                          p);
      !r)
    return std::unexpected(r.error());
  return json{{"success", true}};
}

}  // namespace qv::catalog
