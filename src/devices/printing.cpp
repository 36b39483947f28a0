/*
 * Maps operation names to printed documents: it loads the configuration, renders the page and then
 * previews it, saves it as a PDF or sends receipt text to a thermal printer. printing_dispatch
 * works with a database pool, while printing_dispatch_without_db handles the printer list, the
 * test page and, when no pool is held, the bare pages of the counter documents. Both end in
 * not_mine for an operation they do not handle. The counter documents share one table of render
 * functions, so both dispatchers build the same page from the same record.
 */
#include "devices/printing.hpp"

#include "common/html_escape.hpp"
#include "devices/cash_receipts.hpp"
#include "devices/estimate_document.hpp"
#include "devices/financial_document.hpp"
#include "devices/os_document.hpp"
#include "devices/os_print_data.hpp"
#include "common/text.hpp"
#include "devices/pdf_export.hpp"
#include "devices/printers.hpp"
#include "devices/raw_print.hpp"
#include "devices/sale_receipt.hpp"

namespace qv::devices {

namespace {

using common::html_escape_report;

// Opening is the default: only a boolean false turns it off, so a missing member, 0 or the text
// "false" still opens the file.
bool open_after(const json& payload) {
  if (!payload.is_object()) return true;
  auto it = payload.find("openAfter");
  return !(it != payload.end() && it->is_boolean() && !it->get<bool>());
}

// The pointer leads into payload and is valid only as long as payload lives unchanged. Null covers
// a missing member, one of another type and a payload that is no object; an empty string is still
// returned.
const std::string* string_member(const json& payload, std::string_view key) {
  if (!payload.is_object()) return nullptr;
  auto it = payload.find(key);
  if (it == payload.end() || !it->is_string()) return nullptr;
  return &it->get_ref<const std::string&>();
}

std::string pretty_payload(const json& payload) {
  try {
    return payload.dump(2);
  } catch (const json::exception&) {
    return {};
  }
}

// Escaped here because both callers paste the result straight into markup.
std::string report_title(const json& payload) { return html_escape_report(first_text_of(payload, {"title", "titulo"})); }

// The shared ending of the PDF operations that reply with a message. A failed export returns
// before anything is opened, and the path is appended to the message, which therefore has to end
// ready for it.
DispatchOutcome saved(const std::expected<std::string, std::string>& path, const json& payload,
                      const std::string& page, const std::string& message) {
  if (!path) return DispatchOutcome::fail(path.error());
  if (open_after(payload)) open_with_shell(*path);
  return DispatchOutcome::of({{"success", true}, {"path", *path}, {"html", page}, {"message", message + *path}});
}

// The counter documents rendered from the caller's template (or the built-in
// one): the cash register's receipts and the estimate, each from the record
// the operation names, else the whole payload.
struct CounterRender {
  // member is the payload key that may hold the record, and kind is what the printer route is
  // looked up by.
  std::string_view member, kind;
  std::string (*page)(std::string_view, const json&, const json&);
  std::string (*text)(const json&, const json&);
  // A function rather than a fixed text, because an estimate's title depends on its record.
  std::string_view (*title)(const json& record);
};

// The entries are static, so the returned pointer stays valid for the whole run; null means the
// operation is no counter document.
const CounterRender* counter_render(std::string_view op) {
  static const CounterRender kMovement{"movement", "MOVIMENTACAO_CAIXA", render_cash_movement_html,
                                       render_cash_movement_text,
                                       [](const json&) -> std::string_view { return "Comprovante de movimentação"; }};
  static const CounterRender kClosing{"resumo", "FECHAMENTO_CAIXA", render_cash_closing_html, render_cash_closing_text,
                                      [](const json&) -> std::string_view { return "Fechamento de caixa"; }};
  static const CounterRender kEstimate{
      "orcamento", "ORCAMENTO", render_estimate_html,
      [](const json& r, const json& c) { return render_estimate_text(r, c, is_pre_sale_document(r)); },
      [](const json& r) -> std::string_view { return is_pre_sale_document(r) ? "DAV" : "Orçamento"; }};
  if (op == "printing.render.movement") return &kMovement;
  if (op == "printing.render.fechamento") return &kClosing;
  if (op == "printing.render.orcamento") return &kEstimate;
  return nullptr;
}

// A member that is present wins whatever its type, even null. The result refers into payload, so
// payload must outlive it.
const json& render_record(const json& payload, std::string_view member) {
  if (payload.is_object())
    if (auto it = payload.find(member); it != payload.end()) return *it;
  return payload;
}

std::string render_template(const json& payload) {
  const std::string* t = string_member(payload, "template");
  return t ? *t : std::string();
}

}  // namespace

json print_text_or_preview(const PrintRoute& route, const std::string& text, const std::string& page,
                           std::string_view title) {
  // Lower-casing lets "80MM" and "Termica" match the searches below.
  const std::string paper = common::ascii_lower(common::trim_unicode_ws(route.paper));
  // A thermal route needs both a printer name and a paper text containing "80", "58" or "term".
  // "58mm" with a printer prints raw, while "A4", or 80mm without a printer, gives the preview.
  const bool thermal = !route.printer.empty() && (paper.find("80") != std::string::npos ||
                                                  paper.find("58") != std::string::npos ||
                                                  paper.find("term") != std::string::npos);
  if (!thermal)
    return {{"success", true},
            {"printed", false},
            {"mode", "HTML_PREVIEW"},
            {"printerName", route.printer},
            {"html", page},
            {"message", std::string(title) + " pronto para impressão."}};
  // A printer failure is still reported with success true and printed false: the page is in the
  // reply, so the caller can print it another way. Callers must look at printed or mode to know
  // whether paper came out.
  if (auto r = print_raw_bytes(route.printer, text); !r)
    return {{"success", true},
            {"printed", false},
            {"mode", "HTML_FALLBACK"},
            {"printerError", r.error()},
            {"html", page},
            {"message", "Falha na térmica '" + route.printer + "'; HTML gerado para impressão."}};
  return {{"success", true},
          {"printed", true},
          {"mode", "ESC_POS_RAW"},
          {"printerName", route.printer},
          {"bytesSent", text.size()},
          {"html", page},
          {"message", std::string(title) + " enviado para '" + route.printer + "'."}};
}

DispatchOutcome printing_dispatch(const db::DbPool& pool, std::string_view op, const json& payload,
                                  const PrintConfigServices& services) {
  if (op == "printing.receipt.print") {
    // Loaded once and used for both the route and the rendering, so the two agree even if the
    // settings change meanwhile.
    const json config = load_print_config(pool, services);
    const PrintRoute route = resolve_print_route(config, "RECIBO_VENDA");
    return DispatchOutcome::of(print_text_or_preview(route, render_sale_receipt_text(payload, config),
                                                     render_sale_receipt_html(payload, config),
                                                     "Comprovante de venda"));
  }
  if (op == "printing.receipt.pdf") {
    const json config = load_print_config(pool, services);
    const std::string page = render_sale_receipt_html(payload, config);
    std::string id = first_text_of(payload, {"vendaId", "ID", "id"});
    // The point of sale's stored sale keeps its number in its history.
    if (id.empty() && payload.is_object())
      if (auto h = payload.find("historico"); h != payload.end()) id = first_text_of(*h, {"id"});
    // The second argument is the base of the file name: sale 12 gives "venda_12", and a payload
    // without a number gives "comprovante_venda".
    return saved(render_html_to_pdf(page, id.empty() ? std::string("comprovante_venda") : "venda_" + id), payload,
                 page, "Comprovante salvo em: ");
  }
  if (op == "printing.report.print") {
    std::string page;
    if (const std::string* html = string_member(payload, "html")) {
      // The caller's own page goes through unchanged; title and payload are used only when there
      // is none.
      page = *html;
    } else {
      const std::string t = report_title(payload);
      page = "<!DOCTYPE html><html><head><meta charset='UTF-8'><title>" + t + "</title></head><body><h2>" + t +
             "</h2><pre>" + html_escape_report(pretty_payload(payload)) + "</pre></body></html>";
    }
    return DispatchOutcome::of(
        {{"success", true}, {"mode", "HTML_PREVIEW"}, {"html", page}, {"message", "Relatório pronto para impressão."}});
  }
  // Without a ready page the PDF carries just the title, unlike the print operation above, which
  // also shows the payload.
  if (op == "printing.report.pdf") {
    std::string page;
    if (const std::string* html = string_member(payload, "html")) {
      page = *html;
    } else {
      const std::string t = report_title(payload);
      page = "<!DOCTYPE html><html><head><meta charset='UTF-8'><title>" + t + "</title></head><body><h2>" + t +
             "</h2></body></html>";
    }
    // An explicit fileName comes before the titles, which name the file only when fileName and
    // prefix are missing or blank.
    std::string prefix = first_text_of(payload, {"fileName", "prefix", "titulo", "title"});
    if (prefix.empty()) prefix = "relatorio_quintavelor";
    return saved(render_html_to_pdf(page, prefix), payload, page, "Relatório PDF salvo em: ");
  }
  if (op == "printing.os.print" || op == "printing.osEntry.print" || op == "printing.osPayment.print") {
    const json config = load_print_config(pool, services);
    const std::string_view kind = op == "printing.osEntry.print" ? "entrada"
                                  : op == "printing.osPayment.print" ? "pagamento"
                                                                      : "saida";
    // Service order documents are always handed back as a page; this branch looks up no printer
    // route.
    return DispatchOutcome::of({{"success", true},
                                {"mode", "HTML_PREVIEW"},
                                {"html", render_os_document(load_os_print_data(pool, payload), config, kind)},
                                {"message", "Comprovante de OS pronto para impressão."}});
  }
  if (op == "printing.os.pdf") {
    const json config = load_print_config(pool, services);
    // The kind picks the document and also becomes part of the file name. A text kind in the
    // payload wins; a payload with valorPago but no os object becomes "pagamento"; the rest stay
    // "saida".
    std::string kind = "saida";
    if (const std::string* k = string_member(payload, "kind")) kind = *k;
    // A deposit's receipt comes without a kind and without the whole order;
    // saving it as the delivery term would hand the customer the wrong paper.
    else if (payload.is_object() && !(payload.contains("os") && payload["os"].is_object()) &&
             (payload.contains("valorPago") || payload.contains("pagamentos")))
      kind = "pagamento";
    const json record = load_os_print_data(pool, payload);
    const std::string page = render_os_document(record, config, kind);
    // The loaded record is asked for its number first and the payload's own keys come second.
    // Number 15 with kind "saida" gives "os_saida_15"; without a number the name is "os_saida".
    const auto found = os_id_from_payload(record);
    const std::string id = found ? std::to_string(*found) : first_text_of(payload, {"ID", "id", "osId"});
    return saved(render_html_to_pdf(page, id.empty() ? "os_" + kind : "os_" + kind + "_" + id), payload, page,
                 "PDF da OS salvo em: ");
  }
  if (op == "printing.financial.doc") {
    const json config = load_print_config(pool, services);
    const std::string* k = string_member(payload, "kind");
    const std::string kind = k ? *k : std::string("recibo");
    const std::string page = render_financial_document(kind, payload, config);
    // Only a boolean true saves a PDF; the text "true" or a missing member gives the preview. For
    // a payload that is no object the iterator is end() and is never dereferenced.
    auto save = payload.is_object() ? payload.find("savePdf") : payload.end();
    if (payload.is_object() && save != payload.end() && save->is_boolean() && save->get<bool>()) {
      // Written out instead of calling saved because this reply carries no message.
      auto path = render_html_to_pdf(page, "financeiro_" + kind);
      if (!path) return DispatchOutcome::fail(path.error());
      if (open_after(payload)) open_with_shell(*path);
      return DispatchOutcome::of({{"success", true}, {"path", *path}, {"html", page}});
    }
    return DispatchOutcome::of({{"success", true}, {"mode", "HTML_PREVIEW"}, {"html", page}});
  }
  if (const CounterRender* r = counter_render(op)) {
    // Settings sent along as an object replace the stored ones entirely and save the database
    // read. An empty object counts too: it names no printer, so the result is a preview.
    json config;
    if (payload.is_object())
      if (auto it = payload.find("settings"); it != payload.end() && it->is_object()) config = *it;
    if (config.is_null()) config = load_print_config(pool, services);
    const json& record = render_record(payload, r->member);
    // Text and page are both rendered up front, since the page goes into the reply even when the
    // text reaches the printer.
    return DispatchOutcome::of(print_text_or_preview(resolve_print_route(config, r->kind), r->text(record, config),
                                                     r->page(render_template(payload), record, config), r->title(record)));
  }
  return DispatchOutcome::not_mine();
}

DispatchOutcome printing_dispatch_without_db(std::string_view op, const json& payload, bool pool_held) {
  // Only the page, and only while no database can be asked for the
  // configuration and the route: with a pool the printing dispatcher prints.
  if (const CounterRender* r = counter_render(op)) {
    // Declining here leaves the operation to printing_dispatch, which can also print it.
    if (pool_held) return DispatchOutcome::not_mine();
    // Stays null when the payload brings no settings, so the page is then rendered without company
    // data from the configuration.
    json config = nullptr;
    if (payload.is_object())
      if (auto it = payload.find("settings"); it != payload.end()) config = *it;
    return DispatchOutcome::of(
        {{"success", true}, {"html", r->page(render_template(payload), render_record(payload, r->member), config)}});
  }
  // This and the test page ask only the print system, so they are answered whether or not a pool
  // is held.
  if (op == "printing.printers.list") {
    auto r = list_system_printers();
    if (!r) return DispatchOutcome::fail(r.error());
    return DispatchOutcome::of(std::move(*r));
  }
  if (op == "printing.printers.test") {
    const std::string* name = string_member(payload, "printerName");
    const std::string* paper = string_member(payload, "paperFormat");
    const std::string* alias = string_member(payload, "alias");
    // A missing name becomes empty text, which print_test_page refuses with its own message.
    const std::string printer = name ? *name : std::string();
    // Paper defaults to 80mm, and the identification line repeats the printer's name when no alias
    // is given.
    auto r = print_test_page(printer, paper ? *paper : std::string("80mm"), alias ? *alias : printer);
    if (!r) return DispatchOutcome::fail(r.error());
    return DispatchOutcome::of(std::move(*r));
  }
  return DispatchOutcome::not_mine();
}

}  // namespace qv::devices
