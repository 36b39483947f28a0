/*
 * Turns JSON payloads into parameterised SQL on CLIENTES and gives back JSON, or a text for the
 * user when something is refused. Create and update share one path: base_values fills the fixed
 * columns, customer_extra_columns adds the optional ones the payload names, and the checks run on
 * these finished parameters before the statement is sent. Column names and parameters are built
 * side by side, so index i must mean the same column in both. The searches share one condition,
 * whose marks search_params fills in order. Delete tests the customer's history and removes the
 * row within one transaction.
 */
#include "catalog/customers.hpp"

#include "common/documents.hpp"

#include <array>
#include <cmath>
#include <span>
#include <cstdlib>
#include <limits>

#include "catalog/catalog_payload.hpp"
#include "catalog/extras_args.hpp"
#include "catalog/product_queries.hpp"
#include "common/json_args.hpp"
#include "common/list_page.hpp"
#include "common/money.hpp"
#include "common/iso_date.hpp"
#include "common/text.hpp"
#include "db/column_limits.hpp"
#include "db/row_json.hpp"
#include "db/schema_v35.hpp"
#include "db/transaction.hpp"

namespace qv::catalog {

namespace {

constexpr std::string_view kInvalidCustomerId = "Identificador de cliente inválido.";
constexpr std::string_view kCustomerHistoryRefusal =
    "Este cliente possui vendas ou contas registradas e não pode ser excluído. Inative-o.";
// A row in any of these forbids deleting the customer.
constexpr ProductReference kCustomerHistoryTables[] = {
    {"VENDAS", "ID_CLIENTE = ?"},
    {"CONTAS_RECEBER", "ID_CLIENTE = ?"},
};
constexpr std::string_view kNameRequired = "Informe o nome do cliente.";
constexpr std::string_view kNameInvalid = "Nome do cliente inválido.";
// A photo larger than this is no photo of a customer form but a mistake or
// an abuse of the column; the picture is chosen and shrunk on the screen.
constexpr size_t kMaxPhotoBytes = 2 * 1024 * 1024;

// The pointer leads into payload and lives no longer than it. A key that is present with null is
// still found, which is how an update tells "empty this column" from "leave it alone". The first
// key in the list wins when the payload has several spellings, and the empty entries of a shorter
// list are skipped.
const json* first_key(const json& payload, std::span<const std::string_view> keys) {
  for (auto k : keys)
    if (!k.empty())
      if (const auto it = payload.find(k); it != payload.end()) return &*it;
  return nullptr;
}

// Null and blank text become SQL NULL, so a column never gets a text of spaces only. A number is
// taken by its JSON text: 12 is stored as "12". The text is trimmed first and then cut to limit
// characters, so leading spaces do not use up the limit.
db::Param text_param(const json& v, size_t limit, bool upper) {
  if (v.is_null()) return std::monostate{};
  // dump throws on invalid UTF-8 unless told otherwise; the replace handler puts a substitute
  // character there instead.
  const std::string raw = v.is_string() ? v.get<std::string>() : v.dump(-1, ' ', false, json::error_handler_t::replace);
  const std::string_view t = common::trim_unicode_ws(raw);
  if (t.empty()) return std::monostate{};
  std::string cut = args::first_chars(t, limit);
  return upper ? common::to_upper_unicode(cut) : cut;
}

// A whole number of at least 1 from an integer or a text of digits.
std::optional<int64_t> positive_integer(const json& v) {
  // This test must come before is_number_integer, which is also true for unsigned numbers. Read as
  // int64_t, a value above the signed maximum would wrap round to a negative one.
  if (v.is_number_unsigned()) {
    const uint64_t u = v.get<uint64_t>();
    if (u >= 1 && u <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return static_cast<int64_t>(u);
    return std::nullopt;
  }
  if (v.is_number_integer()) {
    const int64_t i = v.get<int64_t>();
    return i >= 1 ? std::optional<int64_t>(i) : std::nullopt;
  }
  if (v.is_string()) {
    // The helper reads a value by its key, so the bare value is wrapped in a small object for it.
    if (auto i = args::arg_opt_i64(json{{"v", v}}, "v"); i && *i >= 1) return i;
  }
  // Everything else ends here, a floating number such as 3.0 included: nothing is rounded to an
  // id.
  return std::nullopt;
}

// There is no NULL result: null, a blank text, a boolean, an array or a text that does not parse
// all give 0.0. A column of this rule that the payload names is therefore written as a number
// every time.
double decimal_value(const json& v) {
  if (v.is_number()) {
    const double d = v.get<double>();
    return std::isfinite(d) ? d : 0.0;
  }
  if (!v.is_string()) return 0.0;
  // A copy, because the commas are changed in place: "12,5" becomes "12.5" before it is parsed.
  std::string t(common::trim_unicode_ws(v.get_ref<const std::string&>()));
  for (char& c : t)
    if (c == ',') c = '.';
  if (t.empty()) return 0.0;
  // Plain decimals only: strtod would also take "0x10" as 16.
  return common::parse_decimal_br(t).value_or(0.0);
}

// Gives 0, 1 or dflt. The default stands for "no usable answer": null, a blank text, an array, an
// object. A text that does say something but is not one of the accepted words means 0, so " Sim "
// gives 1 and "talvez" gives 0 even where dflt is 1.
int64_t flag_value(const json& v, int64_t dflt) {
  if (v.is_boolean()) return v.get<bool>() ? 1 : 0;
  if (v.is_number_unsigned()) {
    const uint64_t u = v.get<uint64_t>();
    if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return dflt;
    return u != 0 ? 1 : 0;
  }
  if (v.is_number_integer()) return v.get<int64_t>() != 0 ? 1 : 0;
  if (v.is_string()) {
    std::string t(common::trim_unicode_ws(v.get_ref<const std::string&>()));
    if (t.empty()) return dflt;
    // Lowering A to Z is enough, since the words it is compared with are plain ASCII.
    for (char& c : t)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return (t == "s" || t == "1" || t == "on" || t == "sim" || t == "true") ? 1 : 0;
  }
  return dflt;
}

// Only 1 and 2 pass, as numbers or as text; null, 0, 3 and unreadable values all give 9. The
// column therefore never receives NULL or another number from here.
int64_t indicator_value(const json& v) {
  std::optional<int64_t> i;
  // is_number_integer also holds for unsigned numbers, hence the exclusion. The unsigned branch
  // compares before it converts, so a huge value cannot wrap round into 1 or 2.
  if (v.is_number_integer() && !v.is_number_unsigned()) i = v.get<int64_t>();
  else if (v.is_number_unsigned()) i = v.get<uint64_t>() <= 2 ? std::optional<int64_t>(v.get<uint64_t>()) : 9;
  else if (v.is_string()) i = args::arg_opt_i64(json{{"v", v}}, "v");
  if (i && (*i == 1 || *i == 2)) return *i;
  return 9;
}

// How a JSON value becomes the parameter of its column; the switch in customer_extra_columns has
// one case for each. Id and Count read the same numbers and differ in what they do with a bad one:
// Id writes NULL, Count writes 0.
enum class Rule { Text, Upper, Id, Count, Decimal, Flag, Date, Image, Indicator };

// The views point at string literals, so copies of them stay valid for the whole run.
// limit_or_default has two meanings by rule and is read only for Text, Upper and Flag.
struct ColumnSpec {
  std::string_view column;
  std::array<std::string_view, 3> keys;  // in lookup order; unused ones empty
  Rule rule;
  size_t limit_or_default = 0;  // characters for texts, the default for flags
};

// Built once, on the first call, and then shared by reference. The order of the rows is the order
// of the columns in the SQL. A new Text or Upper row must state its limit, since the default is 0,
// and needs an entry in column_label if a refusal is to show more than the raw column name.
const std::vector<ColumnSpec>& column_specs() {
  static const std::vector<ColumnSpec> specs = {
      {"CODIGO", {{"codigo", "CODIGO"}}, Rule::Text, 20},
      {"FANTASIA", {{"fantasia", "FANTASIA"}}, Rule::Text, 80},
      {"ATIVO", {{"ativo", "ATIVO"}}, Rule::Flag, 1},
      {"SITUACAO", {{"situacao", "SITUACAO"}}, Rule::Upper, 15},
      {"ID_VENDEDOR", {{"idVendedor", "id_vendedor", "ID_VENDEDOR"}}, Rule::Id},
      {"ID_TABELA_PRECO", {{"idTabelaPreco", "id_tabela_preco", "ID_TABELA_PRECO"}}, Rule::Id},
      {"ID_OPERADOR", {{"idOperador", "id_operador", "ID_OPERADOR"}}, Rule::Id},
      {"DATA_NASCIMENTO", {{"dataNascimento", "data_nascimento", "DATA_NASCIMENTO"}}, Rule::Date},
      {"OBSERVACOES", {{"observacoes", "OBSERVACOES"}}, Rule::Text, 2000},
      {"FOTO_DATA_URL", {{"fotoDataUrl", "FOTO_DATA_URL"}}, Rule::Image},
      {"TELEFONE", {{"telefone", "TELEFONE"}}, Rule::Text, 20},
      {"CELULAR", {{"celular", "CELULAR"}}, Rule::Text, 20},
      {"COMPLEMENTO", {{"complemento", "COMPLEMENTO"}}, Rule::Text, 60},
      {"CODIGO_MUNICIPIO", {{"codigoMunicipio", "codigo_municipio", "CODIGO_MUNICIPIO"}}, Rule::Id},
      {"PAIS_BACEN", {{"paisBacen", "pais_bacen", "PAIS_BACEN"}}, Rule::Text, 4},
      {"PAIS_NOME", {{"paisNome", "pais_nome", "PAIS_NOME"}}, Rule::Text, 40},
      {"REGIAO", {{"regiao", "REGIAO"}}, Rule::Text, 60},
      {"LATITUDE", {{"latitude", "LATITUDE"}}, Rule::Text, 30},
      {"LONGITUDE", {{"longitude", "LONGITUDE"}}, Rule::Text, 30},
      {"COB_ENDERECO", {{"cobEndereco", "cob_endereco", "COB_ENDERECO"}}, Rule::Text, 150},
      {"COB_NUMERO", {{"cobNumero", "cob_numero", "COB_NUMERO"}}, Rule::Text, 10},
      {"COB_COMPLEMENTO", {{"cobComplemento", "cob_complemento", "COB_COMPLEMENTO"}}, Rule::Text, 60},
      {"COB_BAIRRO", {{"cobBairro", "cob_bairro", "COB_BAIRRO"}}, Rule::Text, 50},
      {"COB_CIDADE", {{"cobCidade", "cob_cidade", "COB_CIDADE"}}, Rule::Text, 50},
      {"COB_UF", {{"cobUf", "cob_uf", "COB_UF"}}, Rule::Upper, 2},
      {"COB_CEP", {{"cobCep", "cob_cep", "COB_CEP"}}, Rule::Text, 10},
      {"COB_EMAIL", {{"cobEmail", "cob_email", "COB_EMAIL"}}, Rule::Text, 100},
      {"COBRANCA_LOCAL", {{"cobrancaLocal", "cobranca_local", "COBRANCA_LOCAL"}}, Rule::Text, 20},
      {"INSCRICAO_ESTADUAL", {{"inscricaoEstadual", "inscricao_estadual", "INSCRICAO_ESTADUAL"}}, Rule::Text, 30},
      {"INSCRICAO_MUNICIPAL", {{"inscricaoMunicipal", "inscricao_municipal", "INSCRICAO_MUNICIPAL"}}, Rule::Text, 20},
      {"REGIME_TRIBUTARIO", {{"regimeTributario", "regime_tributario", "REGIME_TRIBUTARIO"}}, Rule::Text, 20},
      {"CONSUMIDOR_FINAL", {{"consumidorFinal", "consumidor_final", "CONSUMIDOR_FINAL"}}, Rule::Flag, 1},
      {"ORGAO_PUBLICO", {{"orgaoPublico", "orgao_publico", "ORGAO_PUBLICO"}}, Rule::Flag, 0},
      {"IND_IE_DEST", {{"indIeDest", "ind_ie_dest", "IND_IE_DEST"}}, Rule::Indicator},
      {"SUFRAMA", {{"suframa", "SUFRAMA"}}, Rule::Text, 9},
      {"PRODUTOR_RURAL", {{"produtorRural", "produtor_rural", "PRODUTOR_RURAL"}}, Rule::Flag, 0},
      {"ID_ESTRANGEIRO", {{"idEstrangeiro", "id_estrangeiro", "ID_ESTRANGEIRO"}}, Rule::Text, 20},
      {"LIMITE_CREDITO", {{"limiteCredito", "limite_credito", "LIMITE_CREDITO"}}, Rule::Decimal},
      {"BLOQUEAR_INADIMPLENTE", {{"bloquearInadimplente", "bloquear_inadimplente", "BLOQUEAR_INADIMPLENTE"}},
       Rule::Flag, 0},
      {"RENDA", {{"renda", "RENDA"}}, Rule::Decimal},
      {"DIA_DE_ACERTO", {{"diaDeAcerto", "dia_de_acerto", "DIA_DE_ACERTO"}}, Rule::Count},
      {"PRAZO_CARENCIA", {{"prazoCarencia", "prazo_carencia", "PRAZO_CARENCIA"}}, Rule::Count},
      {"CONVENIO", {{"convenio", "CONVENIO"}}, Rule::Text, 30},
      {"FIDELIDADE", {{"fidelidade", "FIDELIDADE"}}, Rule::Flag, 1},
      {"ESTADO_CIVIL", {{"estadoCivil", "estado_civil", "ESTADO_CIVIL"}}, Rule::Text, 20},
      {"SEXO", {{"sexo", "SEXO"}}, Rule::Upper, 1},
      {"CONJUGE", {{"conjuge", "CONJUGE"}}, Rule::Text, 60},
      {"PAI", {{"pai", "PAI"}}, Rule::Text, 60},
      {"MAE", {{"mae", "MAE"}}, Rule::Text, 60},
      {"NATURALIDADE", {{"naturalidade", "NATURALIDADE"}}, Rule::Text, 40},
      {"PROFISSAO", {{"profissao", "PROFISSAO"}}, Rule::Text, 40},
      {"LOCAL_TRABALHO", {{"localTrabalho", "local_trabalho", "LOCAL_TRABALHO"}}, Rule::Text, 60},
  };
  return specs;
}

// Written by every create and update, whether or not the payload names them. The index ties each
// column to its key in kBaseKeys, so both arrays must change together.
constexpr std::string_view kBaseColumns[] = {"NOME",     "CPF_CNPJ", "CONTATO", "EMAIL",  "ENDERECO",
                                             "NUMERO",   "BAIRRO",   "CIDADE",  "ESTADO", "CEP"};
// The empty entry belongs to CPF_CNPJ, which base_values reads through payload_cpf_cnpj by its
// index 1. Moving that column means changing the index there too.
constexpr std::string_view kBaseKeys[] = {"nome",   "",       "contato", "email",  "endereco",
                                          "numero", "bairro", "cidade",  "estado", "cep"};

// Only a missing text becomes NULL; an empty one stays an empty text.
db::Param optional_text(const std::optional<std::string>& t) {
  if (!t) return std::monostate{};
  return *t;
}

// Gives one parameter for each base column, in the order of kBaseColumns, and NULL where the key
// is absent. In an update this means that a base column left out of the payload is emptied, while
// an optional column left out is kept.
std::vector<db::Param> base_values(const json& payload) {
  std::vector<db::Param> out;
  for (size_t i = 0; i < std::size(kBaseColumns); ++i) {
    if (i == 1) {
      out.push_back(optional_text(payload_cpf_cnpj(payload)));
      continue;
    }
    const json* v = payload.is_object() ? first_key(payload, std::span(&kBaseKeys[i], 1)) : nullptr;
    out.push_back(v ? optional_text(json_value_text_or_json(*v)) : db::Param{});
  }
  return out;
}

// The form's names of the columns a customer write fills, for the refusal of
// a text longer than its column.
std::string_view column_label(std::string_view column) {
  static constexpr std::pair<std::string_view, std::string_view> kLabels[] = {
      {"NOME", "Nome"},
      {"CPF_CNPJ", "CPF/CNPJ"},
      {"CONTATO", "Contato"},
      {"EMAIL", "E-mail"},
      {"ENDERECO", "Endereço"},
      {"NUMERO", "Número"},
      {"BAIRRO", "Bairro"},
      {"CIDADE", "Cidade"},
      {"ESTADO", "Estado"},
      {"CEP", "CEP"},
      {"CODIGO", "Código"},
      {"FANTASIA", "Nome fantasia"},
      {"SITUACAO", "Situação"},
      {"OBSERVACOES", "Observações"},
      {"TELEFONE", "Telefone"},
      {"CELULAR", "Celular"},
      {"COMPLEMENTO", "Complemento"},
      {"PAIS_BACEN", "Código do país"},
      {"PAIS_NOME", "País"},
      {"REGIAO", "Região"},
      {"LATITUDE", "Latitude"},
      {"LONGITUDE", "Longitude"},
      {"COB_ENDERECO", "Endereço de cobrança"},
      {"COB_NUMERO", "Número de cobrança"},
      {"COB_COMPLEMENTO", "Complemento de cobrança"},
      {"COB_BAIRRO", "Bairro de cobrança"},
      {"COB_CIDADE", "Cidade de cobrança"},
      {"COB_UF", "UF de cobrança"},
      {"COB_CEP", "CEP de cobrança"},
      {"COB_EMAIL", "E-mail de cobrança"},
      {"COBRANCA_LOCAL", "Local de cobrança"},
      {"INSCRICAO_ESTADUAL", "Inscrição estadual"},
      {"INSCRICAO_MUNICIPAL", "Inscrição municipal"},
      {"REGIME_TRIBUTARIO", "Regime tributário"},
      {"SUFRAMA", "SUFRAMA"},
      {"ID_ESTRANGEIRO", "Documento de estrangeiro"},
      {"CONVENIO", "Convênio"},
      {"ESTADO_CIVIL", "Estado civil"},
      {"SEXO", "Sexo"},
      {"CONJUGE", "Cônjuge"},
      {"PAI", "Pai"},
      {"MAE", "Mãe"},
      {"NATURALIDADE", "Naturalidade"},
      {"PROFISSAO", "Profissão"},
      {"LOCAL_TRABALHO", "Local de trabalho"},
  };
  // A column without a label, such as DATA_NASCIMENTO, comes back under its own name. That view is
  // the caller's, so it is valid only as long as the caller's text.
  for (const auto& [c, l] : kLabels)
    if (c == column) return l;
  return column;
}

// The name every customer has: a text (or number) that is not blank. An
// array or an object is no name, even though it has a JSON text.
std::expected<void, std::string> check_name(const json& payload) {
  const json* v = payload.is_object() ? first_key(payload, std::span(&kBaseKeys[0], 1)) : nullptr;
  // The type is tested before the text is taken, because an array or object would otherwise pass
  // with its JSON as the name. These values get "inválido"; a missing key or a blank text gets the
  // request to fill in the name.
  if (v && (v->is_array() || v->is_object() || v->is_boolean())) return std::unexpected(std::string(kNameInvalid));
  const auto text = v ? json_value_text_or_json(*v) : std::nullopt;
  if (!text || common::trim_unicode_ws(*text).empty()) return std::unexpected(std::string(kNameRequired));
  return {};
}

// A CPF or CNPJ typed is checked by its digits; a customer may have none.
std::expected<void, std::string> check_document(const json& payload) {
  // The same reader as in base_values, so the document checked here is the one that is written.
  const auto doc = payload_cpf_cnpj(payload);
  if (!doc) return {};
  if (auto why = common::document_refusal(*doc)) return std::unexpected(std::move(*why));
  return {};
}

// Every text of the write against its CLIENTES column, before the write.
std::expected<void, std::string> check_lengths(const db::DbPool& pool, std::span<const std::string_view> columns,
                                               std::span<const db::Param> params) {
  // The fields keep pointers into params, so params must not grow or move until the check has
  // returned.
  std::vector<db::TextField> fields;
  fields.reserve(columns.size());
  for (size_t i = 0; i < columns.size() && i < params.size(); ++i)
    fields.push_back({columns[i], column_label(columns[i]), &params[i]});
  if (auto r = db::check_text_lengths(pool, "CLIENTES", fields); !r) return std::unexpected(r.error().text());
  return {};
}

// What no column may take from a form: a day that does not exist (the
// server's own refusal is no text for a person), a negative credit limit, and
// control characters (a NUL, an escape), which no keyboard types; line
// breaks and tabs stay where a text may have several lines.
std::expected<void, std::string> check_values(std::span<const std::string_view> columns,
                                              std::span<const db::Param> params) {
  // Works on the finished parameters, not on the payload, and finds the rule by column name. A
  // NULL matches neither branch and passes.
  for (size_t i = 0; i < columns.size() && i < params.size(); ++i) {
    const std::string_view column = columns[i];
    if (const auto* text = std::get_if<std::string>(&params[i])) {
      if (column == "DATA_NASCIMENTO") {
        // Only the ten characters kept by the Date rule arrive here: "1990-02-30" is long enough
        // to be kept and is refused at this point.
        if (!common::validate_iso_date(*text)) return std::unexpected(std::string("Data de nascimento inválida."));
        continue;
      }
      if (column == "FOTO_DATA_URL") continue;
      // The second argument lets line breaks and tabs through, and only for OBSERVACOES.
      if (common::has_control_chars(*text, column == "OBSERVACOES"))
        return std::unexpected(std::string(column_label(column)) + " contém caracteres de controle.");
    } else if (const auto* d = std::get_if<double>(&params[i]); d && column == "LIMITE_CREDITO" && *d < 0) {
      return std::unexpected(std::string("Limite de crédito não pode ser negativo."));
    }
  }
  return {};
}

// Here the payload itself is the typed term, unlike the paged search, which reads it from a "term"
// member. No text gives an empty term, whose pattern "%%" matches any text.
std::string term_of(const json& payload) {
  return std::string(common::trim_unicode_ws(json_value_text_or_json(payload).value_or(std::string())));
}

// Update, delete and the sales list pass through here first, so an id below 1 is refused before
// any statement runs for it.
std::expected<int32_t, std::string> customer_id(const json& payload) {
  const int32_t id = payload_id(payload);
  if (id < 1) return std::unexpected(std::string(kInvalidCustomerId));
  return id;
}

}  // namespace

// Walks the table of columns, not the payload, so unknown keys are ignored and no column name ever
// comes from the input. A payload that is not an object gives no columns.
std::vector<CustomerColumn> customer_extra_columns(const json& payload) {
  std::vector<CustomerColumn> out;
  if (!payload.is_object()) return out;
  for (const auto& spec : column_specs()) {
    const json* v = first_key(payload, spec.keys);
    if (!v) continue;
    // The value starts as NULL. Where the Id or Date rule cannot use what was sent, it stays so,
    // and an update then empties the column.
    CustomerColumn c{spec.column, "?", {}};
    switch (spec.rule) {
      case Rule::Text:
        c.value = text_param(*v, spec.limit_or_default, false);
        break;
      case Rule::Upper:
        c.value = text_param(*v, spec.limit_or_default, true);
        break;
      case Rule::Id:
        // With 0 or -5 an Id column gets NULL, so it refers to no row, while a Count column gets
        // 0.
        if (auto i = positive_integer(*v)) c.value = *i;
        break;
      case Rule::Count:
        c.value = positive_integer(*v).value_or(0);
        break;
      case Rule::Decimal:
        c.value = decimal_value(*v);
        break;
      case Rule::Flag:
        c.value = flag_value(*v, static_cast<int64_t>(spec.limit_or_default));
        break;
      case Rule::Date: {
        // Set even when the value stays NULL, so the mark in the SQL is typed as a date in both
        // cases.
        c.placeholder = "CAST(? AS DATE)";
        if (v->is_string()) {
          const std::string_view t = common::trim_unicode_ws(v->get_ref<const std::string&>());
          // A timestamp is cut to its day: "1990-05-17T12:00:00" becomes "1990-05-17". A shorter
          // text leaves NULL. Whether the day exists is left to check_values.
          if (common::utf8_length(t) >= 10) c.value = args::first_chars(t, 10);
        }
        break;
      }
      case Rule::Image: {
        // continue goes on with the next column of the loop and skips the push_back below. The
        // column is left out of the statement, so an update keeps the picture already stored.
        if (!v->is_string()) continue;
        const std::string& s = v->get_ref<const std::string&>();
        const std::string_view t = common::trim_unicode_ws(s);
        // Only a picture, and one of a sane size, reaches the column.
        if (t.empty() || !t.starts_with("data:image/") || s.size() > kMaxPhotoBytes) continue;
        c.value = s;
        break;
      }
      case Rule::Indicator:
        c.value = indicator_value(*v);
        break;
    }
    out.push_back(std::move(c));
  }
  return out;
}

namespace {

// The customers' register as the screen pages it: "status" "ativos" or
// "inativos" narrows it (as the screen's own filter did over the whole list),
// the name and the id order it, and the page comes with the count of every
// customer the filter finds, read in the same snapshot.
CustomerResult customers_page(const db::DbPool& pool, const json& payload, std::string condition,
                              std::vector<db::Param> params, const common::ListPage& page) {
  // Another status, or none, leaves the condition as it came.
  const std::string status = payload.is_object() ? common::arg_str(payload, "status") : std::string();
  // The brackets are needed because the search condition is a chain of ORs: without them AND would
  // bind to its last part only. A customer with NULL in ATIVO counts as active here, and the
  // inactive filter passes it over because NULL = 0 is not true, so each customer falls under
  // exactly one of the two.
  if (status == "ativos") condition = "(" + condition + ") AND COALESCE(ATIVO, 1) <> 0";
  if (status == "inativos") condition = "(" + condition + ") AND ATIVO = 0";
  // FIRST and SKIP stand before the condition in the SQL, so their values go before its
  // parameters. The count has neither and uses params alone.
  std::vector<db::Param> page_params{db::Param{page.limit}, db::Param{page.offset}};
  page_params.insert(page_params.end(), params.begin(), params.end());
  constexpr db::TxOptions kSnapshot{.isolation = db::TxOptions::Isolation::Concurrency, .read_only = true};
  json rows;
  int64_t total = 0;
  // The outer ORDER BY repeats the inner one because a join promises no order of its own. The ID
  // breaks ties between equal names; without it, a customer could appear on two pages or on none.
  auto r = db::with_transaction(pool, kSnapshot, [&](db::Tx& tx) -> db::ClientResult<void> {
    // The page is chosen on the names and ids alone; only its rows are read whole.
    auto got = tx.query("SELECT c.* FROM (SELECT FIRST ? SKIP ? ID AS K_ID, NOME AS K_NOME FROM CLIENTES WHERE " +
                            condition + " ORDER BY NOME, ID) k JOIN CLIENTES c ON c.ID = k.K_ID ORDER BY k.K_NOME, k.K_ID",
                        page_params);
    if (!got) return std::unexpected(std::move(got.error()));
    rows = db::rows_to_json(std::move(*got), db::DateStyle::Noon);
    auto count = tx.query("SELECT COUNT(*) FROM CLIENTES WHERE " + condition, params);
    if (!count) return std::unexpected(std::move(count.error()));
    if (!count->empty())
      if (auto* n = std::get_if<int64_t>(&count->front().front().value)) total = *n;
    return {};
  });
  if (!r) return std::unexpected(db::db_error_message(r.error()));
  return common::list_page_reply(std::move(rows), total, page);
}

// Names under the accent- and case-blind collation of the UTF8 columns,
// against the folded term: several times cheaper per row than folding the
// column with a chain of REPLACE calls, and blind to every accent, not only
// to a fixed list of letters. Codes, documents and phones as typed. The
// patterns are cast wide: a "?" takes the width of what it is compared with,
// and a term longer than that would fail the search instead of finding nothing.
constexpr std::string_view kSearchCondition =
    "NOME COLLATE UNICODE_CI_AI LIKE CAST(? AS VARCHAR(8191)) OR COALESCE(FANTASIA, '') COLLATE UNICODE_CI_AI LIKE "
    "CAST(? AS VARCHAR(8191)) OR COALESCE(CODIGO, '') LIKE CAST(? AS VARCHAR(8191)) OR COALESCE(CPF_CNPJ, '') "
    "LIKE CAST(? AS VARCHAR(8191)) OR COALESCE(CONTATO, '') LIKE CAST(? AS VARCHAR(8191)) OR COALESCE(TELEFONE, '') "
    "LIKE CAST(? AS VARCHAR(8191)) OR COALESCE(CELULAR, '') LIKE CAST(? AS VARCHAR(8191)) OR "
    "REPLACE(REPLACE(REPLACE(REPLACE(COALESCE(CPF_CNPJ, ''), '.', ''), '-', ''), '/', ''), ' ', '') "
    "LIKE CAST(? AS VARCHAR(8191))";

// The order must follow the marks of kSearchCondition: the folded pattern for NOME and FANTASIA,
// the raw one for CODIGO, CPF_CNPJ, CONTATO, TELEFONE and CELULAR, and last the digits for the
// document stripped of punctuation. A change to the condition needs the same change here.
std::vector<db::Param> search_params(const std::string& term) {
  const std::string folded = "%" + fold_search_term(term) + "%";
  const std::string raw = "%" + term + "%";
  // A term of digits and a document's punctuation ("529.982", "52998224725")
  // finds the document by its digits, however either was punctuated; any
  // other term leaves that condition unknown (a NULL pattern).
  std::string digits;
  // "529.982" gives "%529982%", which matches a stored "529.982.247-25" once its punctuation is
  // removed. One letter in the term is enough to rule the digits out.
  bool document_like = !term.empty();
  for (const char c : term) {
    if (c >= '0' && c <= '9')
      digits += c;
    else if (c != '.' && c != '-' && c != '/' && c != ' ')
      document_like = false;
  }
  db::Param by_digits = std::monostate{};
  // Fewer than three digits would match far too many documents, so "12" leaves the pattern NULL.
  // The comparison is then unknown, and the other parts of the OR decide alone.
  if (document_like && digits.size() >= 3) by_digits = "%" + digits + "%";
  return {folded, folded, raw, raw, raw, raw, raw, std::move(by_digits)};
}

// The select must end in WHERE, since the condition is appended directly to it.
CustomerResult search(const db::DbPool& pool, const json& payload, std::string_view select) {
  (void)db::ensure_schema_v35(pool);
  const auto params = search_params(term_of(payload));
  return query_rows_as_json(pool, std::string(select) + std::string(kSearchCondition) + " ORDER BY NOME", params);
}

}  // namespace

CustomerResult customers_list(const db::DbPool& pool, const json& payload) {
  (void)db::ensure_schema_v35(pool);
  // "1=1" gives customers_page a condition that takes no parameters and to which the status filter
  // can still be added.
  if (const auto page = common::list_page_of(payload)) return customers_page(pool, payload, "1=1", {}, *page);
  return query_rows_as_json(pool, "SELECT * FROM CLIENTES ORDER BY NOME");
}

CustomerResult customers_search(const db::DbPool& pool, const json& payload) {
  // A page asks with an object: the typed text is its "term".
  if (const auto page = common::list_page_of(payload)) {
    (void)db::ensure_schema_v35(pool);
    const std::string term(common::trim_unicode_ws(common::arg_str(payload, "term")));
    return customers_page(pool, payload, std::string(kSearchCondition), search_params(term), *page);
  }
  return search(pool, payload, "SELECT * FROM CLIENTES WHERE ");
}

CustomerResult customers_search_compact(const db::DbPool& pool, const json& payload) {
  // The same matches as the full search, without the wide columns: a photo alone may run to
  // kMaxPhotoBytes in each row.
  return search(pool, payload, "SELECT ID, NOME, CONTATO, CPF_CNPJ, CODIGO, FANTASIA, ATIVO FROM CLIENTES WHERE ");
}

CustomerResult customers_search_entities(const db::DbPool& pool, const json& payload) {
  // The shell merges these rows with the suppliers' rows; names are matched
  // as in the customer search.
  const db::Param p[] = {"%" + fold_search_term(term_of(payload)) + "%"};
  return query_rows_as_json(
      pool,
      "SELECT ID, NOME, 'CLIENTE' AS TIPO FROM CLIENTES WHERE NOME COLLATE UNICODE_CI_AI LIKE CAST(? AS VARCHAR(8191))",
      p);
}

// Compares digits in memory, because the same document may be stored as "529.982.247-25" and typed
// as "52998224725". Every customer is read until the first match.
CustomerResult customers_check(const db::DbPool& pool, const json& payload) {
  auto rows = args::query(pool, "SELECT ID, NOME, CPF_CNPJ, CONTATO FROM CLIENTES");
  if (!rows) return std::unexpected(std::move(rows.error()));
  // Stands in for absent members. It is declared outside the lambda because member returns a
  // reference, which must stay valid after the call.
  const json none;
  const auto member = [&](std::string_view k) -> const json& {
    if (!payload.is_object()) return none;
    const auto it = payload.find(k);
    return it == payload.end() ? none : *it;
  };
  // A cpfCnpj that is absent or null gives way to cpf_cnpj.
  const json& doc = member("cpfCnpj").is_null() ? member("cpf_cnpj") : member("cpfCnpj");
  const std::string doc_digits = json_value_digits(doc);
  const std::string contact_digits = json_value_digits(member("contato"));
  // 0 means that no row is left out, as for a customer not saved yet. When editing, the customer's
  // own row must be skipped, or it would be reported as its own duplicate.
  const int32_t excluded = json_value_as_i32(member("id")).value_or(0);
  const auto digits_of = [](const db::Value& v) {
    std::string out;
    for (char c : args::value_as_text(v))
      if (c >= '0' && c <= '9') out.push_back(c);
    return out;
  };
  for (const auto& r : *rows) {
    if (excluded >= 1 && args::value_as_i64(r[0].value) == excluded) continue;
    // The indexes follow the SELECT: 2 is CPF_CNPJ and 3 is CONTATO. Without the test for empty
    // digits, a form with no contact would match every customer that has none.
    if (!contact_digits.empty() && contact_digits == digits_of(r[3].value)) return json(true);
    if (!doc_digits.empty() && doc_digits == digits_of(r[2].value)) return json(true);
  }
  return json(false);
}

CustomerResult customers_create(const db::DbPool& pool, const json& payload) {
  // The name comes first, so a form without one is refused before the database is used.
  if (auto r = check_name(payload); !r) return std::unexpected(std::move(r.error()));
  (void)db::ensure_schema_v35(pool);
  std::vector<db::Param> params = base_values(payload);
  std::vector<std::string_view> columns(std::begin(kBaseColumns), std::end(kBaseColumns));
  std::string names, marks;
  for (size_t i = 0; i < std::size(kBaseColumns); ++i) {
    names += (i ? ", " : "") + std::string(kBaseColumns[i]);
    marks += i ? ", ?" : "?";
  }
  // Four things grow together here: names, marks, columns and params. With {"nome": "Ana",
  // "ativo": true} the names end in "CEP, ATIVO", and there are eleven marks and eleven
  // parameters. Values travel only through the marks; the text of the SQL comes from the fixed
  // tables.
  for (auto& c : customer_extra_columns(payload)) {
    names += ", " + std::string(c.name);
    marks += ", " + std::string(c.placeholder);
    // The view may outlive c and its temporary vector, because it points at a literal of the
    // column table.
    columns.push_back(c.name);
    params.push_back(std::move(c.value));
  }
  // The check that needs no database goes first. All three must pass before the insert, so a
  // refusal leaves nothing written.
  if (auto r = check_values(columns, params); !r) return std::unexpected(std::move(r.error()));
  if (auto r = check_lengths(pool, columns, params); !r) return std::unexpected(std::move(r.error()));
  if (auto r = check_document(payload); !r) return std::unexpected(std::move(r.error()));
  auto rows = query_rows_as_json(pool, "INSERT INTO CLIENTES (" + names + ") VALUES (" + marks + ") RETURNING ID, NOME",
                                 params);
  if (!rows) return rows;
  json out = json::array();
  if (!rows->empty()) out.push_back(std::move((*rows)[0]));
  return out;
}

CustomerResult customers_update(const db::DbPool& pool, const json& payload) {
  (void)db::ensure_schema_v35(pool);
  auto id = customer_id(payload);
  if (!id) return std::unexpected(std::move(id.error()));
  // The update writes every base column: without a name it would empty it.
  if (auto r = check_name(payload); !r) return std::unexpected(std::move(r.error()));
  std::vector<db::Param> params = base_values(payload);
  std::vector<std::string_view> columns(std::begin(kBaseColumns), std::end(kBaseColumns));
  std::string sets;
  for (size_t i = 0; i < std::size(kBaseColumns); ++i) sets += (i ? ", " : "") + std::string(kBaseColumns[i]) + "=?";
  // Only the optional columns named in the payload join the SET list. A payload with just the id
  // and the name empties EMAIL, a base column, but leaves FANTASIA as it is.
  for (auto& c : customer_extra_columns(payload)) {
    sets += ", " + std::string(c.name) + "=" + std::string(c.placeholder);
    columns.push_back(c.name);
    params.push_back(std::move(c.value));
  }
  if (auto r = check_values(columns, params); !r) return std::unexpected(std::move(r.error()));
  if (auto r = check_lengths(pool, columns, params); !r) return std::unexpected(std::move(r.error()));
  if (auto r = check_document(payload); !r) return std::unexpected(std::move(r.error()));
  // The id belongs to the last mark, in WHERE. It is added after the checks, since columns has no
  // entry to pair with it.
  params.emplace_back(int64_t{*id});
  if (auto r = args::exec(pool, "UPDATE CLIENTES SET " + sets + " WHERE ID=?", params); !r)
    return std::unexpected(std::move(r.error()));
  return json::array();
}

CustomerResult customers_delete(const db::DbPool& pool, const json& payload) {
  auto id = customer_id(payload);
  if (!id) return std::unexpected(std::move(id.error()));
  // Sales and receivables keep the customer's id, not a copy of the name:
  // deleting the row would leave receivables that name nobody. Such a
  // customer is inactivated instead. Without the catalogue the history cannot
  // be tested, so nothing is deleted.
  auto history = present_tables(pool, kCustomerHistoryTables);
  if (!history) return std::unexpected(std::move(history.error()));
  // A refusal is not a database error, so the lambda cannot return it as one. The flag carries it
  // out, and the text is chosen after the transaction has ended.
  bool refused = false;
  auto r = db::with_transaction(pool, db::STANDARD_TX_OPTIONS, [&](db::Tx& tx) -> db::ClientResult<json> {
    const db::Param key[] = {int64_t{*id}};
    // The row lock keeps a second terminal's edit or delete out until the
    // test and the delete are one.
    auto row = tx.query_one("SELECT ID FROM CLIENTES WHERE ID = ? WITH LOCK", key);
    if (!row) return std::unexpected(std::move(row.error()));
    // No such customer, perhaps because another terminal deleted it first: the reply is the same
    // empty array as after a delete.
    if (!*row) return json::array();
    // Each condition has a single mark, which key fills with the customer's id. The first table
    // with a row ends the search, and the DELETE is reached only when none has one.
    for (const auto& h : *history) {
      // Table and condition come from the fixed list, never from input.
      auto hit = tx.query_one("SELECT FIRST 1 1 AS H FROM " + std::string(h.table) + " WHERE " +
                                  std::string(h.condition),
                              key);
      if (!hit) return std::unexpected(std::move(hit.error()));
      if (*hit) {
        refused = true;
        return json::array();
      }
    }
    if (auto del = tx.exec("DELETE FROM CLIENTES WHERE ID = ?", key); !del) return std::unexpected(std::move(del.error()));
    return json::array();
  });
  if (!r) return std::unexpected(db::db_error_message(r.error()));
  if (refused) return std::unexpected(std::string(kCustomerHistoryRefusal));
  return std::move(*r);
}

CustomerResult customers_sales(const db::DbPool& pool, const json& payload) {
  auto id = customer_id(payload);
  if (!id) return std::unexpected(std::move(id.error()));
  // The id is given twice, once for each half of the UNION.
  const db::Param p[] = {int64_t{*id}, int64_t{*id}};
  // The casts bring both halves to the same types, column by column, and the names come from the
  // first half. A receivable is dated by its due date and a sale by its day of sale. ORDER BY 2
  // sorts the joined rows by position, which is DATA.
  return query_rows_as_json(
      pool,
      "SELECT CAST(ID AS INTEGER) AS ID, CAST(DATA_VENDA AS DATE) AS DATA, CAST('Venda PDV' AS VARCHAR(255)) AS TIPO, "
      "CAST(STATUS AS VARCHAR(30)) AS STATUS, CAST(VALOR_TOTAL AS NUMERIC(15,2)) AS VALOR_TOTAL FROM VENDAS WHERE "
      "ID_CLIENTE=? UNION ALL SELECT CAST(ID AS INTEGER), CAST(DATA_VENCIMENTO AS DATE), CAST(DESCRICAO AS "
      "VARCHAR(255)), CAST(STATUS AS VARCHAR(30)), CAST(VALOR_TOTAL AS NUMERIC(15,2)) FROM CONTAS_RECEBER WHERE "
      "ID_CLIENTE=? ORDER BY 2 DESC",
      p);
}

}  // namespace qv::catalog
