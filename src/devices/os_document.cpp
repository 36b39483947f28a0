/*
 * Builds the printable HTML page of a service order as an entry receipt, a payment receipt or a
 * delivery and warranty term. render_os_document takes the order, its items, payments and plan
 * from JSON that may use several spellings of a key, has summarize_os_money work out the amounts,
 * and appends the page from top to bottom into one string. The texts that differ between the three
 * documents come from a Kind. Values are escaped on their way into the markup, either by esc or by
 * html_escape_report, and the small row helpers expect text that is already escaped.
 */
#include "devices/os_document.hpp"

#include <cmath>
#include <ctime>
#include <map>
#include <vector>

#include "common/html_escape.hpp"
#include "common/text.hpp"
#include "devices/os_money.hpp"
#include "devices/print_config.hpp"

namespace qv::devices {

namespace {

using common::html_escape_report;

// The styles travel inside the page, so it needs no separate stylesheet. The body is 190mm wide
// because A4 is 210mm and each side margin takes 10mm. The pre-wrap rule keeps the line breaks
// typed in the terms text while still wrapping long lines. Class names here must match those in
// the markup below.
constexpr std::string_view kStyle =
    "@page{size:A4 portrait;margin:10mm}*,*::before,*::after{box-sizing:border-box}"
    "body{width:190mm;margin:0 auto;padding:0;color:#222;font:12.5px/1.35 Arial,sans-serif;overflow-wrap:anywhere}"
    ".container{width:100%;padding:12px;border:1px solid #bbb;display:flex;flex-direction:column;gap:7px}"
    ".header{text-align:center}"
    "#header-logo{display:block;max-width:170px;max-height:60px;margin:0 auto 6px;object-fit:contain}"
    ".company-info{font-size:.92em}.company-info p{margin:2px 0}"
    ".company-name{font-weight:bold;font-size:1.3em;margin:2px 0}"
    ".os-info{display:flex;justify-content:space-between;align-items:center;flex-wrap:wrap;gap:4px 12px;border:1px "
    "solid #333;padding:6px 10px;font-size:.92em;background:#fafafa}.os-info p{margin:0}"
    ".os-number{font-weight:bold;font-size:1.1em}"
    ".title{text-align:center;font-size:1.2em;margin:4px 0;letter-spacing:.3px}"
    ".section{border-bottom:1px dashed #d4d4d4;padding-bottom:6px}.section p{margin:3px 0}"
    ".os-detail-row{display:grid;grid-template-columns:12.5em minmax(0,1fr);gap:6px}"
    ".os-detail-row label{font-weight:bold}.os-detail-value{min-width:0}"
    ".warranty-totals{display:grid;grid-template-columns:1.45fr 1fr;gap:12px;align-items:start}"
    "pre.warranty-terms{font-family:inherit;max-width:100%;white-space:pre-wrap;overflow-wrap:anywhere;font-size:.88em;"
    "margin:4px 0 0;color:#333}"
    ".totals-table,.items-table{width:100%;border-collapse:collapse;font-size:.9em}"
    ".totals-table td{border:1px solid #ccc;padding:4px 6px;vertical-align:top}"
    ".totals-table td:first-child{font-weight:bold;background:#f8f8f8}"
    ".totals-table td:last-child{text-align:right;white-space:nowrap}"
    ".totals-table tr.grand td{font-weight:bold;background:#f1f5f9;font-size:1.02em}"
    ".items-table{margin-bottom:6px}"
    ".items-table th,.items-table td{border:1px solid #d4d4d4;padding:4px 6px;text-align:left}"
    ".items-table th{background:#f4f4f5;font-weight:bold}"
    ".num{text-align:right !important;white-space:nowrap}"
    ".finance-lines p{margin:2px 0;font-size:.92em}"
    ".signatures{display:grid;grid-template-columns:1fr 1fr;gap:28px;align-items:end;break-inside:avoid;padding-top:10px}"
    ".signature-box{display:flex;flex-direction:column;align-items:center;justify-content:flex-end}"
    ".signature-img{display:block;max-width:190px;max-height:54px;object-fit:contain;margin:0 auto -6px}"
    ".signature-line{width:100%;border-bottom:1px solid #222;margin-top:28px}"
    ".signature-box.has-signature .signature-line{margin-top:4px}"
    ".signature-label{text-align:center;font-size:.9em;margin:4px 0 0}"
    ".footer{text-align:center;font-size:.82em;color:#444}.footer p{margin:3px 0}"
    "tr{break-inside:avoid}"
    ".print-brand-footer{margin:5px 0 0;padding:3px 0 0;text-align:center;font:7pt/1.3 Arial,sans-serif;color:#666;"
    "break-inside:avoid}";

// The texts and settings in which one document differs from another. The views point at string
// literals, so they stay valid for the whole run. An empty signature_switch means the document
// never carries the technician's signature image.
struct Kind {
  std::string_view title, heading, terms_heading, date_label, declaration, signature_switch;
  // An initializer_list does not own its array. The array lives as long as the static Kind it was
  // written into, so Kind objects are handed out by reference and not assembled from temporary
  // lists.
  std::initializer_list<std::string_view> terms_keys;
};

// Each Kind is built once, on the first call, and returned by reference. The title ends in "#"
// because the order number is appended to it.
const Kind& kind_of(std::string_view kind) {
  static const Kind kEntry{"Comprovante de Entrada - OS #",
                           "COMPROVANTE DE ENTRADA - ORDEM DE SERVIÇO",
                           "CONDIÇÕES DE ENTRADA E ORÇAMENTO:",
                           "Data e Hora da Emissão",
                           "Declaro ter entregue o equipamento acima descrito para análise/orçamento e estar ciente das "
                           "condições de recebimento estabelecidas pela empresa.",
                           "OS_ASSINATURA_ENTRADA",
                           {"TERMOS_ENTRADA", "TERMO_ENTRADA_OS", "OS_TERMO_ENTRADA"}};
  static const Kind kPayment{"Comprovante de Pagamento - OS #",
                             "COMPROVANTE DE PAGAMENTO - ORDEM DE SERVIÇO",
                             "OBSERVAÇÕES / GARANTIA:",
                             "Data e Hora do Pagamento",
                             "Recebemos o valor discriminado acima referente à Ordem de Serviço identificada neste "
                             "comprovante.",
                             "",
                             {"TERMOS_GARANTIA", "TERMO_GARANTIA_OS", "OS_TERMO_GARANTIA"}};
  static const Kind kDelivery{"Termo de Entrega e Garantia - OS #",
                              "COMPROVANTE DE SAÍDA - TERMOS DE GARANTIA",
                              "SOBRE A GARANTIA DO EQUIPAMENTO:",
                              "Data e Hora da Entrega",
                              "Declaro ter utilizado o Serviço dessa empresa e que o produto foi devolvido em perfeito "
                              "estado de funcionamento e testado antes da assinatura deste comprovante.",
                              "OS_ASSINATURA_SAIDA",
                              {"TERMOS_GARANTIA", "TERMO_GARANTIA_OS", "OS_TERMO_GARANTIA"}};
  // The match is exact and case-sensitive; any other text, the empty one included, selects the
  // delivery term.
  if (kind == "entrada") return kEntry;
  if (kind == "pagamento") return kPayment;
  return kDelivery;
}

// The result is ready for markup and must not be escaped again. Values that still have to be
// compared, joined or formatted are read with first_text_of and escaped afterwards.
std::string esc(const json& v, std::initializer_list<std::string_view> keys) {
  return html_escape_report(first_text_of(v, keys));
}

// Empty parts are skipped together with their separator: "A", "" and "B" joined by " - " give "A -
// B", and all-empty parts give an empty string, which optional_row then leaves out.
std::string join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (const auto& p : parts) {
    if (p.empty()) continue;
    if (!out.empty()) out += sep;
    out += p;
  }
  return out;
}

// The slash appears only when both parts exist; otherwise the one that is present stands alone.
std::string city_state(const std::string& city, const std::string& state) {
  if (!city.empty() && !state.empty()) return city + "/" + state;
  return city.empty() ? state : city;
}

std::string now_text() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  // localtime_r fills the caller's own struct, whereas localtime returns a buffer shared by the
  // process. The formatted text has 16 characters for a four-digit year, so 32 bytes leave room to
  // spare.
  localtime_r(&now, &local);
  char buf[32];
  std::strftime(buf, sizeof buf, "%d/%m/%Y %H:%M", &local);
  return buf;
}

// Both arguments go into the markup unescaped. This lets callers pass tags such as strong around a
// value, and makes them responsible for escaping the text inside.
std::string row(std::string_view label, const std::string& value) {
  return "<p class=\"os-detail-row\"><label>" + std::string(label) + "</label><span class=\"os-detail-value\">" + value +
         "</span></p>";
}

// The first present member decides; a value of another type counts as none.
const json* first_member(std::initializer_list<std::pair<const json*, std::string_view>> places) {
  // A place that is null or not an object is passed over. A member that is present but null still
  // ends the search, so a later spelling is not tried. The pointer returned leads into the
  // caller's JSON and is valid only while that lives.
  for (const auto& [where, key] : places) {
    if (!where || !where->is_object()) continue;
    if (auto it = where->find(key); it != where->end()) return &*it;
  }
  return nullptr;
}

std::string checklist(const std::string& text) {
  if (text.empty()) return {};
  // With exceptions switched off, invalid text yields a discarded value. That is not an object, so
  // the next test turns it into an empty checklist instead of stopping the page.
  const json parsed = json::parse(text, nullptr, false);
  if (!parsed.is_object()) return {};
  // The map holds pointers into parsed, so parsed must outlive it.
  std::map<std::string, const json*> sorted;  // ascending byte order of the keys
  for (auto it = parsed.begin(); it != parsed.end(); ++it) sorted.emplace(it.key(), &it.value());
  std::vector<std::string> parts;
  for (const auto& [key, v] : sorted) {
    // True prints the key alone and non-blank text prints "key: text"; false, numbers, nulls and
    // blank text are left out. {"Tela":true,"Cabo":"ok","Caixa":false} gives "Cabo: ok • Tela".
    if (v->is_boolean() && v->get<bool>()) {
      parts.push_back(html_escape_report(key));
    } else if (v->is_string()) {
      const std::string_view t = common::trim_unicode_ws(v->get_ref<const std::string&>());
      if (!t.empty()) parts.push_back(html_escape_report(key) + ": " + html_escape_report(t));
    }
  }
  return join(parts, " • ");
}

// Cuts toward zero, so 30.9 gives 30. NaN and infinities become 0, since they cannot be cast to an
// integer.
long long whole(double x) { return std::isfinite(x) ? static_cast<long long>(std::trunc(x)) : 0; }

}  // namespace

// Turns YYYY-MM-DDTHH:MM:SS into DD/MM/YYYY HH:MM. Text of another shape comes back trimmed but
// otherwise unchanged, so a date already written in the local form is still printed.
std::string format_datetime_br(std::string_view text) {
  const std::string_view t = common::trim_unicode_ws(text);
  if (t.empty()) return {};
  std::string s(t);
  // The replacement is made on a copy. The fallback returns below use t, which still has its
  // letters.
  for (char& c : s)
    if (c == 'T') c = ' ';
  std::vector<std::string> tokens;
  // Splits on runs of whitespace, so several spaces between date and time produce no empty token.
  for (size_t i = 0; i < s.size();) {
    while (i < s.size() && std::isspace(static_cast<unsigned char>(s[i]))) ++i;
    size_t j = i;
    while (j < s.size() && !std::isspace(static_cast<unsigned char>(s[j]))) ++j;
    if (j > i) tokens.push_back(s.substr(i, j - i));
    i = j;
  }
  // Reached when the text held nothing but the letter T and spaces, all of which are blank by now.
  // It also guards the tokens[0] reads that follow.
  if (tokens.empty()) return std::string(t);
  std::vector<std::string> parts;
  size_t start = 0;
  // The loop stores the piece before each dash, and the line after it stores the last piece; two
  // dashes therefore give three parts.
  for (size_t dash; (dash = tokens[0].find('-', start)) != std::string::npos; start = dash + 1)
    parts.push_back(tokens[0].substr(start, dash - start));
  parts.push_back(tokens[0].substr(start));
  // Three parts with a four-character first one are taken as year, month and day. Only the shape
  // is tested, not whether the parts are digits or form a real date.
  if (parts.size() != 3 || parts[0].size() != 4) return std::string(t);
  const std::string date = parts[2] + "/" + parts[1] + "/" + parts[0];
  if (tokens.size() > 1) {
    // Five characters keep hours and minutes and drop seconds and whatever follows: 14:30:59 gives
    // 14:30. A second token without a colon in that stretch is ignored and the date stands alone.
    const std::string hm = tokens[1].substr(0, 5);
    if (hm.find(':') != std::string::npos) return date + " " + hm;
  }
  return date;
}

// Case and surrounding blanks do not matter. Everything outside the five words, the empty text
// included, counts as off.
bool is_truthy_text(std::string_view text) {
  const std::string t = common::ascii_lower(common::trim_unicode_ws(text));
  return t == "1" || t == "on" || t == "sim" || t == "yes" || t == "true";
}

// Page pieces are appended in print order, so moving a statement that adds to page moves its block
// in the document.
std::string render_os_document(const json& record, const json& config, std::string_view kind_text) {
  const Kind& kind = kind_of(kind_text);
  // The order may sit under "os" or be the record itself. The contains test must come first,
  // because operator[] on a const JSON object requires the key to exist.
  const json* os_member = record.is_object() && record.contains("os") && record["os"].is_object() ? &record["os"] : nullptr;
  const json& os = os_member ? *os_member : record;
  // Stands in for missing items, payments or plan, so that summarize_os_money receives a valid
  // reference each time.
  static const json kNull;
  // The outer record is searched before the order itself, so a list beside "os" wins over one
  // inside it. Without a wrapper both names refer to the same object.
  const json* items = first_member({{&record, "itens"}, {&record, "ITENS"}, {&os, "itens"}, {&os, "ITENS"}});
  const json* payments = first_member(
      {{&record, "pagamentos"}, {&record, "payments"}, {&record, "PAGAMENTOS"}, {&os, "pagamentos"}, {&os, "payments"}});
  const json* plan = first_member({{&record, "finance"}, {&os, "finance"}});
  const OsMoney money = summarize_os_money(os, items ? *items : kNull, payments ? *payments : kNull, plan ? *plan : kNull);

  // Already escaped, so it can be used as it stands in both the title and the order line.
  const std::string number = esc(os, {"ID", "id", "osId", "numeroOS", "NUMERO_OS"});
  std::string page = "<!DOCTYPE html><html lang=\"pt-BR\"><head><meta charset=\"UTF-8\"><title>" +
                     std::string(kind.title) + number + "</title><style>" + std::string(kStyle) +
                     "</style></head><body><div class=\"container\"><div class=\"header\">";
  const std::string logo = first_text_of(config, {"LOGO_DATA_URL", "logoUrl"});
  // Only an embedded image is printed; an ordinary address in logoUrl is left out, so the logo
  // makes the page fetch nothing. The value is still escaped because it lands inside a quoted
  // attribute.
  if (logo.starts_with("data:image/"))
    page += "<img id=\"header-logo\" src=\"" + html_escape_report(logo) + "\" alt=\"Logotipo da Empresa\">";
  page += "<div class=\"company-info\"><p class=\"company-name\">" +
          esc(config, {"NOME_EMPRESA", "RAZAO_SOCIAL", "nomeEmpresa"}) + "</p>";
  if (const std::string cnpj = esc(config, {"CNPJ", "cnpjCpf", "CPF_CNPJ"}); !cnpj.empty())
    page += "<p>CNPJ/CPF: " + cnpj + "</p>";
  // The address is joined from raw parts and escaped once as a whole. Unlike the CNPJ line, these
  // two paragraphs are printed even when they are empty.
  page += "<p>" +
          html_escape_report(join({first_text_of(config, {"ENDERECO", "enderecoEmpresa"}),
                                   city_state(first_text_of(config, {"CIDADE"}), first_text_of(config, {"ESTADO", "UF"}))},
                                  " - ")) +
          "</p><p>" + esc(config, {"TELEFONE", "telefoneEmpresa", "CONTATO"}) + "</p></div></div>";

  std::string entry = format_datetime_br(first_text_of(os, {"DATA_ENTRADA", "dataEntrada", "data"}));
  // An order without an entry date shows the time of printing.
  if (entry.empty()) entry = now_text();
  page += "<div class=\"os-info\"><p><span class=\"os-number\">ORDEM DE SERVIÇO Nº " + number + "</span>";
  if (const std::string status = esc(os, {"STATUS", "status"}); !status.empty())
    page += " &bull; Status: <strong>" + status + "</strong>";
  page += "</p><p>Data de Entrada: <strong>" + html_escape_report(entry) + "</strong></p></div>";
  page += "<h2 class=\"title\">" + std::string(kind.heading) + "</h2>";

  // A ready-made customer address wins; the separate fields are used only when it is empty.
  std::string address = first_text_of(os, {"clienteEndereco", "CLIENTE_ENDERECO"});
  if (address.empty()) {
    const std::string street = first_text_of(os, {"ENDERECO", "endereco"}), num = first_text_of(os, {"NUMERO", "numero"});
    // Street S, number 10, district B, city C and state E give "S, 10 - B - C/E". A number without
    // a street is dropped, because the empty street is what gets used. The text stays raw here and
    // is escaped when its row is added.
    address = join({street.empty() || num.empty() ? street : street + ", " + num, first_text_of(os, {"BAIRRO", "bairro"}),
                    city_state(first_text_of(os, {"CIDADE", "cidade"}), first_text_of(os, {"ESTADO", "estado", "UF", "uf"}))},
                   " - ");
  }
  // These rows appear even with empty values, whereas those added through optional_row disappear
  // when there is nothing to show.
  page += "<div class=\"section\">" + row("Cliente:", esc(os, {"CLIENTE_NOME", "clienteNome", "NOME_CLIENTE", "NOME", "nome"})) +
          row("CPF/CNPJ:", esc(os, {"CPF_CNPJ", "CLIENTE_CPF_CNPJ", "clienteCpfCnpj", "cpfCnpj"})) +
          row("Contato:", esc(os, {"CLIENTE_CONTATO", "clienteTelefone", "CONTATO", "TELEFONE", "contato"})) +
          row("Endereço:", html_escape_report(address)) + "</div>";

  const std::string plate = esc(os, {"PLACA", "placa"}), year = esc(os, {"ANO_VEICULO", "anoVeiculo"});
  const std::string type = common::ascii_upper(first_text_of(os, {"TIPO_OBJETO", "tipoObjeto"}));
  // A plate or one of the four types makes the object a vehicle. This changes only the label of
  // the first row; the other vehicle rows depend on their own fields.
  const bool vehicle = !plate.empty() || type == "MOTO" || type == "CARRO" || type == "CAMINHAO" || type == "UTILITARIO";
  page += "<div class=\"section\">" +
          row(vehicle ? "Veículo:" : "Equipamento:", esc(os, {"EQUIPAMENTO", "TIPO_EQUIPAMENTO", "equipamento"})) +
          row("Marca / Modelo:", join({esc(os, {"MARCA", "marca"}), esc(os, {"MODELO", "modelo"})}, " / ")) +
          row("Nº Série:", esc(os, {"NUMERO_SERIE", "numeroSerie", "SERIE"}));
  // Plate and year share one row when there is a plate; a year without a plate gets its own. Both
  // were escaped when read, so the tags around them can be added directly.
  if (!plate.empty())
    page += row("Placa:", "<strong>" + plate + "</strong>" +
                              (year.empty() ? std::string() : " &nbsp;|&nbsp; <strong>Ano:</strong> " + year));
  else if (!year.empty())
    page += row("Ano:", year);
  // A reading of exactly "0" is treated like a missing one. When both readings are left out, join
  // returns an empty string and the whole row goes.
  auto km = [&](std::initializer_list<std::string_view> keys, std::string_view label) {
    const std::string v = esc(os, keys);
    return v.empty() || v == "0" ? std::string() : std::string(label) + v + " km";
  };
  // Returns nothing for an empty field, so its label does not remain alone between separators.
  auto labelled = [&](std::string_view label, std::initializer_list<std::string_view> keys) {
    const std::string v = esc(os, keys);
    return v.empty() ? std::string() : std::string(label) + v;
  };
  // Appends straight to page, unlike row, which only returns text. The value must already be
  // escaped.
  auto optional_row = [&](std::string_view label, const std::string& value) {
    if (!value.empty()) page += row(label, value);
  };
  optional_row("Hodômetro (KM):",
               join({km({"KM_ENTRADA", "kmEntrada"}, "Entrada: "), km({"KM_SAIDA", "kmSaida"}, "Saída: ")}, " | "));
  optional_row("Motorização:", join({labelled("Motor/CC: ", {"MOTOR_CILINDRADA", "motorCilindrada"}),
                                     labelled("Combustível: ", {"COMBUSTIVEL", "combustivel"}),
                                     labelled("Nível: ", {"NIVEL_COMBUSTIVEL", "nivelCombustivel"})},
                                    " | "));
  optional_row("Identificação:", join({labelled("Chassi: ", {"CHASSI", "chassi"}), labelled("RENAVAM: ", {"RENAVAM", "renavam"})},
                                      " | "));
  optional_row("Cor:", esc(os, {"COR", "cor"}));
  optional_row("Acessórios:", esc(os, {"ACESSORIOS", "acessorios"}));
  optional_row("Previsão Entrega:", html_escape_report(format_date_br(first_text_of(os, {"PREVISAO_ENTREGA", "previsaoEntrega"}))));
  // A limit below 1 after the cut counts as no limit: 0.5 days becomes 0 and is not printed.
  const long long days = whole(first_number_of(os, {"GARANTIA_DIAS", "garantiaDias"}));
  const long long kms = whole(first_number_of(os, {"GARANTIA_KM", "garantiaKm"}));
  std::string warranty;
  // With 90 days and 5000 km the row reads "90 dias ou 5000 km (o que ocorrer primeiro)". With
  // neither limit, warranty stays empty and no row is added.
  if (days >= 1 && kms >= 1)
    warranty = std::to_string(days) + " dias ou " + std::to_string(kms) + " km (o que ocorrer primeiro)";
  else if (days >= 1)
    warranty = std::to_string(days) + " dias";
  else if (kms >= 1)
    warranty = std::to_string(kms) + " km";
  if (!warranty.empty()) page += row("Garantia:", "<strong>" + warranty + "</strong>");
  // checklist escapes its keys and texts itself, so its result goes in directly.
  optional_row("Checklist Entrada:", checklist(first_text_of(os, {"CHECKLIST_JSON", "checklistJson"})));
  page += "</div>";

  page += "<div class=\"section\">" +
          row("Problema Informado:",
              esc(os, {"DEFEITO_RELATADO", "defeitoRelatado", "problemaInformado", "PROBLEMA_INFORMADO"})) +
          row("Problema Constatado:",
              esc(os, {"LAUDO_TECNICO", "laudoTecnico", "problemaConstatado", "PROBLEMA_CONSTATADO"})) +
          row("Serviço Executado:", esc(os, {"SERVICO_EXECUTADO", "servicoExecutado"}));
  optional_row("Observações:", esc(os, {"OBSERVACOES_GERAIS", "observacoesGerais"}));
  page += "</div>";

  // The grand flag only adds the class that makes the total row stand out. Labels are fixed texts
  // from the calls below and need no escaping.
  auto money_row = [](std::string_view label, double v, bool grand = false) {
    return std::string(grand ? "<tr class=\"grand\">" : "<tr>") + "<td>" + std::string(label) + "</td><td>R$ " +
           format_decimal_comma(v) + "</td></tr>";
  };
  // The terms come from the first of the kind's configuration keys that yields text. They are
  // escaped inside a pre element, so line breaks survive but typed tags show as plain text.
  page += "<div class=\"section warranty-totals\"><div><p><strong>" + std::string(kind.terms_heading) +
          "</strong></p><pre class=\"warranty-terms\">" + html_escape_report(first_text_of(config, kind.terms_keys)) +
          "</pre></div><div><table class=\"totals-table\">" + money_row("VALOR PRODUTOS", money.products) +
          money_row("VALOR SERVIÇOS", money.services) + money_row("DESCONTO", money.discount) +
          money_row("VALOR TOTAL", money.total, true) + "</table></div></div>";
  // This block arrives as finished markup and is inserted as it is; escaping it here would print
  // its tags.
  page += money.finance_html;
  page += "<div class=\"section\"><p>" + std::string(kind.declaration) + "</p></div>";

  const std::string signature = first_text_of(config, {"OS_ASSINATURA_DATA_URL"});
  bool sign = false;
  // The image needs three things: a document that allows it, an embedded image in the
  // configuration, and a switch whose text is_truthy_text accepts. The switch is read only when it
  // is stored as text.
  if (!kind.signature_switch.empty() && signature.starts_with("data:image/"))
    if (const std::string* on = config.is_object() && config.contains(kind.signature_switch) &&
                                        config[std::string(kind.signature_switch)].is_string()
                                    ? &config[std::string(kind.signature_switch)].get_ref<const std::string&>()
                                    : nullptr)
      sign = is_truthy_text(*on);
  // The customer's box is always an empty line to be signed by hand.
  page += "<div class=\"signatures\"><div class=\"signature-box\"><div class=\"signature-line\"></div><p "
          "class=\"signature-label\">Assinatura Cliente</p></div>";
  // Both branches open the same box and leave it open; the line, the label with the technician's
  // name and the closing tags follow for either case. Without an image the line remains for a
  // handwritten signature.
  page += sign ? "<div class=\"signature-box has-signature\"><img class=\"signature-img\" src=\"" +
                     html_escape_report(signature) + "\" alt=\"Assinatura do técnico responsável\">"
               : std::string("<div class=\"signature-box\">");
  page += "<div class=\"signature-line\"></div><p class=\"signature-label\">Técnico Responsável: " +
          esc(os, {"NOME_TECNICO", "TECNICO", "tecnico", "tecnicoResponsavel"}) + "</p></div></div>";

  std::string closing = format_datetime_br(first_text_of(os, {"DATA_SAIDA", "dataFinalizacao", "dataSaida", "dataHora"}));
  // Printing before the order has a closing date shows the current time, under the label chosen by
  // the kind.
  if (closing.empty()) closing = now_text();
  page += "<div class=\"footer\"><p>" + std::string(kind.date_label) + ": <strong>" + html_escape_report(closing) +
          "</strong></p>";
  if (const std::string foot = esc(config, {"RODAPE_COMPROVANTE", "RECIBO_RODAPE", "reciboRodape"}); !foot.empty())
    page += "<p>" + foot + "</p>";
  // The first two closing tags end the footer and the bordered container, so the last line stands
  // below the frame.
  page += "</div></div><div class=\"print-brand-footer\">quintavelor.com.br</div></body></html>";
  return page;
}

}  // namespace qv::devices
