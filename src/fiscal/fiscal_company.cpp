/*
 * Loads and saves the shop's single fiscal record, the EMPRESA_FISCAL row with ID 1, as JSON for
 * the settings form. A load joins that row with older key/value settings from CONFIGURACOES, which
 * fill what the row leaves blank, and with the state of this installation. A save normalises the
 * whole form first, stops at the first refusal, then updates the row and mirrors the NFS-e values
 * back to the older settings. The address can also be saved alone. Both saves end by loading the
 * record again, and every entry point makes sure of the schema before it touches the tables.
 */
#include "fiscal/fiscal_company.hpp"

#include <array>
#include <cmath>
#include <iterator>
#include <optional>
#include <string_view>
#include <vector>

#include "common/documents.hpp"
#include "common/money.hpp"
#include "common/text.hpp"
#include "db/install_config.hpp"
#include "db/transaction.hpp"
#include "fiscal/certificates/a3_pin_store.hpp"
#include "fiscal/column_values.hpp"
#include "fiscal/fiscal_args.hpp"
#include "fiscal/certificates/fiscal_cert_a3.hpp"
#include "fiscal/proxy/fiscal_lan_proxy.hpp"
#include "fiscal/proxy/fiscal_lan_proxy_server.hpp"
#include "fiscal/fiscal_schema.hpp"
#include "fiscal/catalogue/ibge_municipalities.hpp"

namespace qv::fiscal {

namespace {

using json = nlohmann::json;

// A key has to be listed here as well as handled in read_legacy; one missing from either is
// ignored.
constexpr std::string_view kLegacySelect =
    "SELECT CHAVE, VALOR FROM CONFIGURACOES WHERE CHAVE IN ('PROXIMA_NFSE', 'NFSE_CODIGO_MUNICIPIO', "
    "'NFSE_CODIGO_SERVICO', 'NFSE_REGIME', 'NFSE_ALIQUOTA_ISS', 'NFSE_ALIQUOTA_IBS', 'NFSE_ALIQUOTA_CBS', "
    "'NFSE_CINDOP', 'ENDERECO', 'TELEFONE')";

// company_json_on reads these columns by position, counting from 0 (ID is 0, TELEFONE is 50). A
// column put in the middle shifts every index after it, so a new one belongs at the end.
constexpr std::string_view kCompanySelect =
    "SELECT ID, CNPJ, RAZAO_SOCIAL, NOME_FANTASIA, INSCRICAO_ESTADUAL, INSCRICAO_MUNICIPAL, CNAE, "
    "REGIME_TRIBUTARIO, COD_MUNICIPIO_IBGE, UF, AMBIENTE, SERIE_NFE, NUMERO_NFE, SERIE_NFCE, NUMERO_NFCE, "
    "SERIE_NFSE, NUMERO_NFSE, CSC_ID, CSC_TOKEN, CERTIFICADO_VALIDADE, CERTIFICADO_NOME, EMISSAO_AUTOMATICA_PDV, "
    "NFSE_CODIGO_MUNICIPIO, NFSE_CTRIB_NAC, NFSE_NBS, NFSE_CST_IBSCBS, NFSE_CCLASS_TRIB, NFSE_CINDOP, "
    "NFSE_REGIME_ESPECIAL, NFSE_LOCAL_INCIDENCIA, NFSE_REDUCAO_ALIQUOTA, NFSE_ALIQUOTA_ISS, NFSE_ALIQUOTA_CBS, "
    "NFSE_ALIQUOTA_IBS_UF, NFSE_ALIQUOTA_IBS_MUN, NFSE_ISS_RETIDO, MEI_ATIVIDADE, MEI_FATURAMENTO_ANUAL, "
    "RFB_API_REGULAR_URL, RFB_API_SIMPLES_URL, RFB_API_DANFSE_URL, CERTIFICADO_TIPO, CERTIFICADO_THUMBPRINT, "
    "CERTIFICADO_SERIAL, ENDERECO_LOGRADOURO, ENDERECO_NUMERO, ENDERECO_COMPLEMENTO, ENDERECO_BAIRRO, "
    "ENDERECO_MUNICIPIO, ENDERECO_CEP, TELEFONE FROM EMPRESA_FISCAL WHERE ID = 1";

// The columns the form writes, in the order of the UPDATE's parameters. The
// stored CSC stays when the form sends none (the screens never receive it),
// and so does a document counter the form left as it read it (a null here).
constexpr std::string_view kCompanyUpdate =
    "UPDATE EMPRESA_FISCAL SET CNPJ = ?, RAZAO_SOCIAL = ?, NOME_FANTASIA = ?, INSCRICAO_ESTADUAL = ?, "
    "INSCRICAO_MUNICIPAL = ?, CNAE = ?, REGIME_TRIBUTARIO = ?, COD_MUNICIPIO_IBGE = ?, UF = ?, AMBIENTE = ?, "
    "SERIE_NFE = ?, NUMERO_NFE = COALESCE(?, NUMERO_NFE), SERIE_NFCE = ?, NUMERO_NFCE = COALESCE(?, NUMERO_NFCE), "
    "SERIE_NFSE = ?, NUMERO_NFSE = COALESCE(?, NUMERO_NFSE), CSC_ID = ?, "
    "CSC_TOKEN = COALESCE(?, CSC_TOKEN), EMISSAO_AUTOMATICA_PDV = ?, NFSE_CODIGO_MUNICIPIO = ?, "
    "NFSE_CTRIB_NAC = ?, NFSE_NBS = ?, NFSE_CST_IBSCBS = ?, NFSE_CCLASS_TRIB = ?, NFSE_CINDOP = ?, "
    "NFSE_REGIME_ESPECIAL = ?, NFSE_LOCAL_INCIDENCIA = ?, NFSE_REDUCAO_ALIQUOTA = ?, NFSE_ALIQUOTA_ISS = ?, "
    "NFSE_ALIQUOTA_CBS = ?, NFSE_ALIQUOTA_IBS_UF = ?, NFSE_ALIQUOTA_IBS_MUN = ?, NFSE_ISS_RETIDO = ?, "
    "MEI_ATIVIDADE = ?, MEI_FATURAMENTO_ANUAL = ?, RFB_API_REGULAR_URL = ?, RFB_API_SIMPLES_URL = ?, "
    "RFB_API_DANFSE_URL = ?, ENDERECO_LOGRADOURO = ?, ENDERECO_NUMERO = ?, ENDERECO_COMPLEMENTO = ?, "
    "ENDERECO_BAIRRO = ?, ENDERECO_MUNICIPIO = ?, ENDERECO_CEP = ?, TELEFONE = ? WHERE ID = 1";

// MATCHING (CHAVE) makes the key decide between update and insert, so saving again replaces the
// value instead of adding a second row.
constexpr std::string_view kLegacyUpsert =
    "UPDATE OR INSERT INTO CONFIGURACOES (CHAVE, VALOR) VALUES (?, ?) MATCHING (CHAVE)";

// The largest value NUMERIC(15,2) holds.
constexpr double kMaxAnnualRevenue = 9999999999999.99;

// Drops binary noise from sums and halves of rates: 0.1 + 0.2 is 0.30000000000000004 as a double
// and becomes 0.3.
double round4(double x) { return common::round_half_away(x * 10000) / 10000; }

// Unreadable text gives nothing, so the caller's default applies. "inf" and "nan" do pass here and
// are turned into null later by number_json.
std::optional<double> legacy_rate(const std::string& text) {
  std::string t = text;
  for (char& c : t)
    if (c == ',') c = '.';
  return parse_decimal_text(t);
}

// CONFIGURACOES' NFS-e settings as the record reads them.
struct LegacyNfse {
  int64_t next_number = 1;
  std::string municipality;
  std::string service_code;
  std::string special_regime = "NENHUM";
  // Absent means not set or unreadable, which is kept apart from a rate of 0. The older settings
  // hold one IBS rate where the record has a state and a municipal one, so half of it stands for
  // each.
  std::optional<double> iss, cbs, ibs_half;
  std::string operation;
  // The shop's data of the settings: the one-line address the owner splits
  // into the fiscal record's parts, and the telephone.
  std::string address_line, phone;
};

// Rows may come in any order. Columns are read by position: 0 is the key, 1 the value.
LegacyNfse read_legacy(const std::vector<db::ResultRow>& rows) {
  LegacyNfse out;
  for (const auto& row : rows) {
    const std::string key(common::trim_unicode_ws(column_text(row, 0)));
    const std::string value(common::trim_unicode_ws(column_text(row, 1)));
    // A blank value counts as not set, so the member keeps its initial value; the save does write
    // blanks, for instance when no service code is given.
    if (key.empty() || value.empty()) continue;
    if (key == "PROXIMA_NFSE") {
      // The text is wrapped in a small object to reuse the integer reader: "57" gives 57, "abc"
      // gives 1, and "-5" is raised to 1 on the next line.
      const int64_t n = arg_i64_or(json{{"v", value}}, "v", 1);
      out.next_number = n < 1 ? 1 : n;
    } else if (key == "NFSE_CODIGO_MUNICIPIO") {
      out.municipality = value;
    } else if (key == "NFSE_CODIGO_SERVICO") {
      out.service_code = value;
    } else if (key == "ENDERECO") {
      out.address_line = value;
    } else if (key == "TELEFONE") {
      out.phone = value;
    } else if (key == "NFSE_CINDOP") {
      out.operation = value;
    } else if (key == "NFSE_REGIME") {
      // The reverse of regime_code, though not an exact one: SOCIEDADE_PROFISSIONAIS is also
      // written as "3" and comes back as REGIME_REGULAR.
      out.special_regime = value == "1"   ? "SIMPLES_NACIONAL"
                           : value == "2" ? "MEI"
                           : value == "3" ? "REGIME_REGULAR"
                                          : "NENHUM";
    } else if (key == "NFSE_ALIQUOTA_ISS") {
      out.iss = legacy_rate(value);
    } else if (key == "NFSE_ALIQUOTA_CBS") {
      out.cbs = legacy_rate(value);
    } else if (key == "NFSE_ALIQUOTA_IBS") {
      // "0,1" gives 0.05 for the state and 0.05 for the town. Unequal shares are not recoverable
      // from here: 0.1 and 0.3 were stored as 0.4 and read as 0.2 each.
      if (auto v = legacy_rate(value)) out.ibs_half = round4(*v / 2);
    }
  }
  return out;
}

// JSON has no infinity or NaN, so such a value is sent as null.
json number_json(double x) { return std::isfinite(x) ? json(x) : json(nullptr); }

}  // namespace

namespace {

// The record read in one transaction; a failed CONFIGURACOES read counts as
// no older settings, a failed EMPRESA_FISCAL read is the error.
db::ClientResult<json> company_json_on(db::Tx& conn) {
  // Its failure must not stop the load, so the error is dropped and an empty list gives
  // LegacyNfse's initial values.
  auto legacy_rows = conn.query(kLegacySelect);
  const LegacyNfse legacy = read_legacy(legacy_rows ? *legacy_rows : std::vector<db::ResultRow>{});
  auto rows = conn.query(kCompanySelect);
  if (!rows) return std::unexpected(std::move(rows.error()));

  const db::InstallConfig install = db::get_install_config();
  const A3PinStatus pin = a3_pin_status();
  json r = json::object();
  // These members describe this installation rather than the row. They are set before the empty
  // check so that both shapes of the reply carry them.
  r["id"] = 1;
  r["installRole"] = install.install_role;
  r["serverHost"] = install.server_host;
  r["a3HasSessionPin"] = pin.session;
  r["a3HasDpapiPin"] = pin.file;
  r["fiscalLanProxyRunning"] = fiscal_lan_proxy_running();
  r["fiscalLanProxyPort"] = FISCAL_LAN_PROXY_PORT;

  // Without a row the reply is made of defaults and the older settings, and nothing is inserted;
  // the row is created by a save. This shape has no "cnpj", "cscToken" or "emissaoAutomaticaPdv",
  // among others, so a reader must cope with their absence.
  if (rows->empty()) {
    r["regimeTributario"] = "SIMPLES_NACIONAL";
    r["ambiente"] = "HOMOLOGACAO";
    for (auto k : {"serieNfe", "numeroNfe", "serieNfce", "numeroNfce", "serieNfse"}) r[k] = 1;
    r["numeroNfse"] = legacy.next_number;
    r["hasCertificado"] = false;
    r["nfseCodigoMunicipio"] = legacy.municipality;
    r["nfseCtribNac"] = legacy.service_code;
    r["nfseNbs"] = "";
    r["nfseCstIbscbs"] = "000";
    r["nfseCclassTrib"] = "000001";
    r["nfseCindop"] = legacy.operation;
    r["nfseRegimeEspecial"] = legacy.special_regime;
    r["nfseLocalIncidencia"] = "ESTABELECIMENTO_PRESTADOR";
    r["nfseReducaoAliquota"] = 0.0;
    r["nfseAliquotaIss"] = number_json(legacy.iss.value_or(2.0));
    r["nfseAliquotaCbs"] = number_json(legacy.cbs.value_or(0.9));
    r["nfseAliquotaIbsUf"] = number_json(legacy.ibs_half.value_or(0.05));
    r["nfseAliquotaIbsMun"] = number_json(legacy.ibs_half.value_or(0.05));
    r["nfseIssRetido"] = false;
    r["meiAtividade"] = "COMERCIO_SERVICOS";
    r["meiFaturamentoAnual"] = 0.0;
    r["rfbApiRegularUrl"] = "";
    r["rfbApiSimplesUrl"] = "";
    r["rfbApiDanfseUrl"] = "";
    r["certificadoTipo"] = "A1";
    r["certificadoThumbprint"] = "";
    r["certificadoSerial"] = "";
    for (auto k : {"logradouro", "numero", "complemento", "bairro", "municipio", "cep"}) r[k] = "";
    r["telefone"] = legacy.phone;
    r["enderecoConfiguracoes"] = legacy.address_line;
    return r;
  }

  const db::ResultRow& row = rows->front();
  const auto text = [&](size_t i) { return column_text(row, i); };
  const auto text_or = [&](size_t i, std::string_view dflt) {
    std::string t = text(i);
    return t.empty() ? std::string(dflt) : t;
  };
  // The column comes first, then the older setting, then the default. With no ISS rate in the row,
  // an older "3,5" gives 3.5, and without that the result is 2.
  const auto number_or = [&](size_t i, std::optional<double> fallback, double dflt) {
    return number_json(column_f64(row, i).value_or(fallback.value_or(dflt)));
  };

  // Members copied as they are, each with its position in kCompanySelect. The CSC token is among
  // them, so the record needs fiscal_company_reply before it goes to a screen.
  static constexpr std::pair<const char*, size_t> kTexts[] = {
      {"cnpj", 1},         {"razaoSocial", 2},      {"nomeFantasia", 3}, {"inscricaoEstadual", 4},
      {"inscricaoMunicipal", 5}, {"cnae", 6},       {"regimeTributario", 7}, {"codMunicipioIbge", 8},
      {"uf", 9},           {"ambiente", 10},        {"cscId", 17},       {"cscToken", 18},
      {"certificadoValidade", 19}, {"certificadoNome", 20}, {"nfseNbs", 24}, {"rfbApiRegularUrl", 38},
      {"rfbApiSimplesUrl", 39}, {"rfbApiDanfseUrl", 40}, {"certificadoSerial", 43},
  };
  for (const auto& [key, i] : kTexts) r[key] = text(i);
  static constexpr std::pair<const char*, size_t> kIntegers[] = {
      {"serieNfe", 11}, {"numeroNfe", 12}, {"serieNfce", 13}, {"numeroNfce", 14}, {"serieNfse", 15},
  };
  for (const auto& [key, i] : kIntegers) r[key] = column_i64(row, i);
  // Numbers kept in the older settings win over a row never advanced past 1.
  const int64_t stored_next = column_i64(row, 16);
  // A stored 1 with an older 57 gives 57; a stored 80 with an older 57 stays 80, because the row
  // has moved on by itself.
  r["numeroNfse"] = stored_next < 2 && legacy.next_number >= 2 ? legacy.next_number : stored_next;
  r["emissaoAutomaticaPdv"] = column_i64(row, 21) == 1;
  r["nfseIssRetido"] = column_i64(row, 35) == 1;

  const std::string name = text(20);
  const std::string thumbprint = normalize_thumbprint(text(42));
  const std::string kind = common::ascii_upper(common::trim_unicode_ws(text(41)));
  // Either trace is enough: a certificate is known by its stored name or by its thumbprint.
  r["hasCertificado"] = !name.empty() || !thumbprint.empty();
  // A thumbprint without a name means A3 even where the type column says otherwise; everything
  // else that is not marked A3 is A1.
  r["certificadoTipo"] = kind == "A3" || (name.empty() && !thumbprint.empty()) ? "A3" : "A1";
  r["certificadoThumbprint"] = thumbprint;

  std::string municipality = text(22);
  // The NFS-e town falls back to the older setting and then to the company's own town code.
  if (municipality.empty()) municipality = legacy.municipality.empty() ? text(8) : legacy.municipality;
  r["nfseCodigoMunicipio"] = municipality;
  std::string service = text(23);
  // The older value is used only when the NBS is blank too. A save with an NBS and no service code
  // stores the NBS under that older key, and taking it here would show it as the service code.
  if (service.empty() && text(24).empty()) service = legacy.service_code;
  r["nfseCtribNac"] = service;
  r["nfseCstIbscbs"] = text_or(25, "000");
  r["nfseCclassTrib"] = text_or(26, "000001");
  r["nfseCindop"] = text_or(27, legacy.operation);
  const std::string special = text(28);
  r["nfseRegimeEspecial"] = special.empty() || special == "NENHUM" ? legacy.special_regime : special;
  r["nfseLocalIncidencia"] = text_or(29, "ESTABELECIMENTO_PRESTADOR");
  r["nfseReducaoAliquota"] = number_or(30, std::nullopt, 0);
  r["nfseAliquotaIss"] = number_or(31, legacy.iss, 2);
  r["nfseAliquotaCbs"] = number_or(32, legacy.cbs, 0.9);
  r["nfseAliquotaIbsUf"] = number_or(33, legacy.ibs_half, 0.05);
  r["nfseAliquotaIbsMun"] = number_or(34, legacy.ibs_half, 0.05);
  r["meiAtividade"] = text_or(36, "COMERCIO_SERVICOS");
  r["meiFaturamentoAnual"] = number_or(37, std::nullopt, 0);
  static constexpr std::pair<const char*, size_t> kAddress[] = {
      {"logradouro", 44}, {"numero", 45}, {"complemento", 46}, {"bairro", 47}, {"municipio", 48}, {"cep", 49},
  };
  for (const auto& [key, i] : kAddress) r[key] = text(i);
  r["telefone"] = text_or(50, legacy.phone);
  // Shown for the owner to split while the record has no street of its own.
  r["enderecoConfiguracoes"] = text(44).empty() ? legacy.address_line : std::string();
  return r;
}

// The transaction is read-only, so whatever the schema needs has to be done before it starts, as
// load_fiscal_company does.
constexpr db::TxOptions kLastCommitted{.isolation = db::TxOptions::Isolation::ReadCommitted,
                                       .rec_version = db::TxOptions::RecVersion::RecVersion,
                                       .read_only = true};

}  // namespace

// The returned record still holds the CSC token in clear for callers inside the program.
std::expected<json, std::string> load_fiscal_company(const db::DbPool& pool) {
  if (auto s = ensure_fiscal_schema(pool); !s) return std::unexpected(std::move(s.error()));
  // The last committed record: an emission holds the row locked while the
  // authority answers, and a plain read would wait for it (a reprint, the
  // settings screen, another terminal's dialog) as long as that takes.
  auto r = db::with_transaction(pool, kLastCommitted, [](db::Tx& tx) { return company_json_on(tx); });
  if (!r) return std::unexpected(db::db_error_message(r.error()));
  return std::move(*r);
}

// Replaces the token with an empty text and tells only whether one is stored. The flag is worked
// out before the token is blanked; a record without the member, as when there is no row yet, gives
// false.
json fiscal_company_reply(json record) {
  const auto it = record.find("cscToken");
  const bool stored = it != record.end() && it->is_string() && !it->get_ref<const std::string&>().empty();
  if (it != record.end()) *it = "";
  record["cscTokenConfigurado"] = stored;
  return record;
}

namespace {

// What the form sends, normalised as the columns take it.
struct CompanyForm {
  // Matched to the placeholders of kCompanyUpdate by position alone, so a column added there needs
  // its value added at the same place in read_company_form.
  std::vector<db::Param> params;  // the UPDATE's, in order
  std::vector<std::pair<std::string, std::string>> legacy;  // CONFIGURACOES, in order
  std::string refusal;  // bad input: nothing is written
};

// Nothing for a member that is missing or no string, an empty text for one that is blank. The
// helpers below differ only in how they treat these two cases.
std::optional<std::string> text_member(const json& payload, std::string_view key) {
  if (!payload.is_object()) return std::nullopt;
  const auto it = payload.find(key);
  if (it == payload.end() || !it->is_string()) return std::nullopt;
  return std::string(common::trim_unicode_ws(it->get_ref<const std::string&>()));
}

std::string text_or_empty(const json& p, std::string_view key) { return text_member(p, key).value_or(""); }
// An empty text is kept; only a member left out takes the default.
std::string text_if_absent(const json& p, std::string_view key, std::string_view dflt) {
  return text_member(p, key).value_or(std::string(dflt));
}
// Here a blank counts like a missing member, for columns that need a value.
std::string text_if_blank(const json& p, std::string_view key, std::string_view dflt) {
  std::string t = text_member(p, key).value_or("");
  return t.empty() ? std::string(dflt) : t;
}

// Gives at least 1, for series and counters: 12 stays 12, 0 and -4 become 1. Missing members, text
// and floats are 1 as well, and unsigned values above the signed range are held to its maximum.
int64_t whole_number(const json& p, std::string_view key) {
  if (!p.is_object()) return 1;
  const auto it = p.find(key);
  if (it == p.end()) return 1;
  if (it->is_number_unsigned()) {
    const uint64_t u = it->get<uint64_t>();
    return u > static_cast<uint64_t>(INT64_MAX) ? INT64_MAX : std::max<int64_t>(1, static_cast<int64_t>(u));
  }
  if (it->is_number_integer()) return std::max<int64_t>(1, it->get<int64_t>());
  return 1;
}

// Stricter than arg_bool: only a JSON true counts, not 1 or "sim".
bool json_true(const json& p, std::string_view key) {
  if (!p.is_object()) return false;
  const auto it = p.find(key);
  return it != p.end() && it->is_boolean() && it->get<bool>();
}

// A rate of the form: its default when left out, unreadable or not finite,
// then held to 0..100.
double rate(const json& p, std::string_view key, double dflt) {
  double x = arg_f64_or(p, key, dflt);
  // The text "nan" is a valid number to arg_f64_or. It fails both comparisons below, so without
  // this step it would pass the 0..100 limit and reach the column.
  if (!std::isfinite(x)) x = dflt;
  return x < 0 ? 0 : x > 100 ? 100 : x;
}

// Trailing slashes are dropped, however many, so a path can be appended with its own slash. A text
// of slashes alone becomes empty.
std::string address(const json& p, std::string_view key) {
  std::string t = text_or_empty(p, key);
  while (!t.empty() && t.back() == '/') t.pop_back();
  return t;
}

// The special regime decides when it names one of these; otherwise the general tax regime does.
// "NENHUM" with "MEI" gives "2", and "NENHUM" with SIMPLES_RTC_POR_FORA falls through to "1".
std::string regime_code(const std::string& special, const std::string& regime) {
  if (special == "MEI") return "2";
  if (special == "SIMPLES_NACIONAL") return "1";
  if (special == "REGIME_REGULAR" || special == "SOCIEDADE_PROFISSIONAIS") return "3";
  if (regime == "REGIME_REGULAR") return "3";
  if (regime == "MEI") return "2";
  return "1";
}

// The emitter's address as its columns take it (street, number,
// complement, district, the town's name from the IBGE list for its code,
// CEP, telephone), and the first refusal of bad input.
struct AddressParts {
  std::vector<db::Param> params;
  std::string refusal;
  std::optional<Municipality> town;
};

// Shared by both saves, whose UPDATE statements list these seven columns in the order they are
// added here. The list is filled even after a refusal, so the caller must check refusal before
// using it.
AddressParts read_address_parts(const json& p, const std::string& ibge) {
  AddressParts a;
  // Keeps the first reason only; later ones are dropped so that the user sees the topmost problem.
  auto refuse = [&](std::string text) {
    if (a.refusal.empty()) a.refusal = std::move(text);
  };
  static constexpr std::pair<const char*, const char*> kParts[] = {
      {"logradouro", "O logradouro"}, {"numero", "O número"}, {"complemento", "O complemento"}, {"bairro", "O bairro"}};
  for (const auto& [key, label] : kParts) {
    std::string t = text_or_empty(p, key);
    if (common::utf8_length(t) > 60) refuse(std::string(label) + " do endereço tem no máximo 60 caracteres.");
    a.params.emplace_back(std::move(t));
  }
  if (!ibge.empty()) {
    const std::string digits = common::digits_only(ibge);
    // The code must be seven digits and nothing else: comparing with the original text refuses one
    // with punctuation, even when its digits would match a town.
    a.town = digits.size() == 7 && digits == ibge ? municipality_by_code(digits) : std::nullopt;
    if (!a.town) refuse("Município não encontrado na lista do IBGE (código " + ibge + "): escolha-o pelo nome.");
  }
  // The name comes from the list, not from the form's "municipio", so code and name cannot
  // disagree. Without a code it is empty and nothing is refused.
  a.params.emplace_back(a.town ? a.town->nome : std::string());
  const std::string cep = common::digits_only(text_or_empty(p, "cep"));
  // Punctuation is ignored and only digits are stored: "01001-000" becomes "01001000". An empty
  // CEP is allowed.
  if (!cep.empty() && cep.size() != 8) refuse("O CEP do emitente deve ter 8 dígitos.");
  a.params.emplace_back(cep);
  std::string phone = text_or_empty(p, "telefone");
  if (common::utf8_length(phone) > 20) refuse("O telefone tem no máximo 20 caracteres.");
  a.params.emplace_back(std::move(phone));
  return a;
}

// Builds the whole save without touching the database. Values are added strictly in the order of
// kCompanyUpdate, and several are also kept in locals because the older settings repeat them at
// the end.
CompanyForm read_company_form(const json& p) {
  CompanyForm f;
  auto& v = f.params;
  for (auto k : {"cnpj", "razaoSocial", "nomeFantasia", "inscricaoEstadual", "inscricaoMunicipal", "cnae"})
    v.emplace_back(text_or_empty(p, k));
  // Every document the shop issues carries it: a mistyped one is refused
  // here rather than by the authoriser.
  if (auto why = common::document_refusal(text_or_empty(p, "cnpj"))) f.refusal = std::move(*why);
  const std::string regime = text_if_absent(p, "regimeTributario", "SIMPLES_NACIONAL");
  // A missing code takes this default and goes through the same town lookup as one that was sent;
  // an empty text stays empty and skips the lookup.
  const std::string ibge = text_if_absent(p, "codMunicipioIbge", "3550308");
  v.emplace_back(regime);
  v.emplace_back(ibge);
  v.emplace_back(text_if_absent(p, "uf", "SP"));
  v.emplace_back(text_if_absent(p, "ambiente", "HOMOLOGACAO"));
  // The counters move on with every document issued while the form is open:
  // one sent back as the form read it ("numeroNfeLido" and its twins) is not
  // the user's, and writing it would hand out numbers already used.
  std::optional<int64_t> numero_nfse;
  for (auto [serie, numero, lido] : {std::array<const char*, 3>{"serieNfe", "numeroNfe", "numeroNfeLido"},
                                     std::array<const char*, 3>{"serieNfce", "numeroNfce", "numeroNfceLido"},
                                     std::array<const char*, 3>{"serieNfse", "numeroNfse", "numeroNfseLido"}}) {
    v.emplace_back(whole_number(p, serie));
    const int64_t n = whole_number(p, numero);
    // Read as 57 and sent back as 57, the counter is untouched and goes as null, which COALESCE
    // turns into the stored value. Sent as 60 it is written. Without the "Lido" member the number
    // always counts as the user's.
    const bool untouched = p.is_object() && p.contains(lido) && whole_number(p, lido) == n;
    v.emplace_back(untouched ? db::Param{} : db::Param{n});
    // Only a number the user changed reaches PROXIMA_NFSE. Writing an untouched one would set the
    // older counter back as well.
    if (std::string_view(numero) == "numeroNfse" && !untouched) numero_nfse = n;
  }
  v.emplace_back(text_or_empty(p, "cscId"));
  const std::string csc = text_or_empty(p, "cscToken");
  // Null makes COALESCE keep the stored token; an empty text would overwrite it.
  v.emplace_back(csc.empty() ? db::Param{} : db::Param{csc});
  v.emplace_back(int64_t{json_true(p, "emissaoAutomaticaPdv") ? 1 : 0});
  const std::string municipality = text_if_blank(p, "nfseCodigoMunicipio", ibge);
  const std::string ctrib = text_or_empty(p, "nfseCtribNac");
  const std::string nbs = text_or_empty(p, "nfseNbs");
  const std::string cindop = text_or_empty(p, "nfseCindop");
  const std::string special = text_if_blank(p, "nfseRegimeEspecial", "NENHUM");
  v.emplace_back(municipality);
  v.emplace_back(ctrib);
  v.emplace_back(nbs);
  v.emplace_back(text_if_blank(p, "nfseCstIbscbs", "000"));
  v.emplace_back(text_if_blank(p, "nfseCclassTrib", "000001"));
  v.emplace_back(cindop);
  v.emplace_back(special);
  v.emplace_back(text_if_blank(p, "nfseLocalIncidencia", "ESTABELECIMENTO_PRESTADOR"));
  const double reduction = rate(p, "nfseReducaoAliquota", 0);
  const double iss = rate(p, "nfseAliquotaIss", 2);
  const double cbs = rate(p, "nfseAliquotaCbs", 0.9);
  const double ibs_uf = rate(p, "nfseAliquotaIbsUf", 0.05);
  const double ibs_mun = rate(p, "nfseAliquotaIbsMun", 0.05);
  // The order is that of the columns: reduction, ISS, CBS, then the two IBS shares.
  for (double x : {reduction, iss, cbs, ibs_uf, ibs_mun}) v.emplace_back(x);
  v.emplace_back(int64_t{json_true(p, "nfseIssRetido") ? 1 : 0});
  v.emplace_back(common::to_upper_unicode(text_if_blank(p, "meiAtividade", "COMERCIO_SERVICOS")));
  double revenue = arg_f64_or(p, "meiFaturamentoAnual", 0);
  // A negative or non-finite revenue becomes 0, and the next line caps it, because a larger value
  // would overflow the column and fail the whole save.
  if (!std::isfinite(revenue) || revenue < 0) revenue = 0;
  v.emplace_back(revenue > kMaxAnnualRevenue ? kMaxAnnualRevenue : revenue);
  for (auto k : {"rfbApiRegularUrl", "rfbApiSimplesUrl", "rfbApiDanfseUrl"}) v.emplace_back(address(p, k));

  AddressParts address = read_address_parts(p, ibge);
  // A refusal of the CNPJ was set earlier and takes precedence over one of the address.
  if (f.refusal.empty()) f.refusal = address.refusal;
  for (auto& x : address.params) v.push_back(std::move(x));

  // Both codes share one older key: "A" and "B" give "A / NBS B", a single one stands alone, and
  // neither gives an empty text, which read_legacy skips.
  std::string service = !ctrib.empty() && !nbs.empty() ? ctrib + " / NBS " + nbs : !ctrib.empty() ? ctrib : nbs;
  if (numero_nfse) f.legacy.emplace_back("PROXIMA_NFSE", std::to_string(*numero_nfse));
  // The IBS setting is the sum of the two shares, rounded so that 0.1 and 0.2 are stored as 0.3;
  // read_legacy halves it again.
  f.legacy.insert(f.legacy.end(), {
      {"NFSE_CODIGO_MUNICIPIO", municipality},
      {"NFSE_CODIGO_SERVICO", std::move(service)},
      {"NFSE_REGIME", regime_code(special, regime)},
      {"NFSE_ALIQUOTA_ISS", plain_decimal_text(iss)},
      {"NFSE_ALIQUOTA_IBS", plain_decimal_text(round4(ibs_uf + ibs_mun))},
      {"NFSE_ALIQUOTA_CBS", plain_decimal_text(cbs)},
      {"NFSE_CINDOP", cindop},
  });
  return f;
}

}  // namespace

// Writes the full form: a member left out is replaced by its default or an empty text, except for
// the counters and the token, where null keeps the stored value. The result is the freshly loaded
// record, token included.
std::expected<json, std::string> save_fiscal_company(const db::DbPool& pool, const json& payload) {
  if (auto s = ensure_fiscal_schema(pool); !s) return std::unexpected(std::move(s.error()));
  const CompanyForm form = read_company_form(payload);
  // Checked before the row is read or written, so a refused form leaves the stored record
  // unchanged.
  if (!form.refusal.empty()) return std::unexpected(form.refusal);
  auto saved = db::with_connection(pool, [&](db::Connection& c) -> db::ClientResult<void> {
    auto found = c.query("SELECT ID FROM EMPRESA_FISCAL WHERE ID = 1");
    if (!found) return std::unexpected(std::move(found.error()));
    // An UPDATE on a missing row changes nothing and reports no error, so the row has to exist
    // first.
    if (found->empty()) {
      auto made = c.exec(
          "INSERT INTO EMPRESA_FISCAL (ID, REGIME_TRIBUTARIO, AMBIENTE) VALUES (1, 'SIMPLES_NACIONAL', 'HOMOLOGACAO')");
      if (!made) return std::unexpected(std::move(made.error()));
    }
    if (auto u = c.exec(kCompanyUpdate, form.params); !u) return std::unexpected(std::move(u.error()));
    // The older settings are a mirror: one that cannot be written leaves the
    // saved configuration as it is.
    for (const auto& [key, value] : form.legacy) {
      const db::Param kv[] = {key, value};
      // An error here does not end the loop or fail the save. If the connection itself failed, it
      // is marked broken.
      if (auto w = c.exec(kLegacyUpsert, kv); !w && db::is_connection_error(w.error())) c.mark_broken();
    }
    return {};
  });
  if (!saved) return std::unexpected(db::db_error_message(saved.error()));
  return load_fiscal_company(pool);
}

// Saves the address, town code, telephone and state without touching the rest of the record.
// Address parts left out are written as empty text, so the caller has to send the whole address,
// not just what changed.
std::expected<json, std::string> save_fiscal_company_address(const db::DbPool& pool, const json& payload) {
  if (auto s = ensure_fiscal_schema(pool); !s) return std::unexpected(std::move(s.error()));
  // Unlike in the full form, a missing code takes no default here; it counts as empty and no town
  // is looked up.
  const std::string ibge = text_or_empty(payload, "codMunicipioIbge");
  AddressParts a = read_address_parts(payload, ibge);
  if (!a.refusal.empty()) return std::unexpected(a.refusal);
  // The state is the chosen town's; without a town the stored one stays.
  a.params.emplace_back(ibge);
  a.params.emplace_back(a.town ? db::Param{a.town->uf} : db::Param{});
  auto saved = db::with_connection(pool, [&](db::Connection& c) -> db::ClientResult<void> {
    auto found = c.query("SELECT ID FROM EMPRESA_FISCAL WHERE ID = 1");
    if (!found) return std::unexpected(std::move(found.error()));
    if (found->empty()) {
      auto made = c.exec(std::string(kSeedEmpresaFiscal));
      if (!made) return std::unexpected(std::move(made.error()));
    }
    // The seven values of read_address_parts come first, then the town code and the state added
    // above. The order has to stay the same in both places.
    auto u = c.exec("UPDATE EMPRESA_FISCAL SET ENDERECO_LOGRADOURO = ?, ENDERECO_NUMERO = ?, ENDERECO_COMPLEMENTO = ?, "
                    "ENDERECO_BAIRRO = ?, ENDERECO_MUNICIPIO = ?, ENDERECO_CEP = ?, TELEFONE = ?, "
                    "COD_MUNICIPIO_IBGE = ?, UF = COALESCE(?, UF) WHERE ID = 1",
                    a.params);
    if (!u) return std::unexpected(std::move(u.error()));
    return {};
  });
  if (!saved) return std::unexpected(db::db_error_message(saved.error()));
  return load_fiscal_company(pool);
}

}  // namespace qv::fiscal
