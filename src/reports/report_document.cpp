/*
 * Renders a report snapshot as one HTML page with its style inline. render_pdf_html picks the
 * snapshot and the brand out of the payload, and render_report_html checks the snapshot's shape
 * before it builds the cards, the tables and the page around them. That order matters, because
 * render_report_section relies on the checks for its headers and rows. Texts from the payload pass
 * through html_escape_report before they enter the markup.
 */
#include "reports/report_document.hpp"

#include <ctime>

#include "common/html_escape.hpp"

namespace qv::reports {

namespace {

using common::html_escape_report;

constexpr size_t kMaxSections = 10;
// Counted per section, so a document may reach ten times this many rows.
constexpr size_t kMaxRows = 20000;
// The one line at the foot of every printed report.
constexpr std::string_view kFooter = "Relatório gerado pelo Quintavelor";

// Only strings count: a missing key, a number or an obj that is no object gives "". A card's value
// must therefore arrive already formatted, as "12,50" and not 12.5.
std::string text_member(const json& obj, const char* key) {
  if (!obj.is_object()) return {};
  auto it = obj.find(key);
  return it != obj.end() && it->is_string() ? it->get<std::string>() : std::string();
}

bool valid_section(const json& s) {
  if (!s.is_object() || s.empty()) return false;
  auto h = s.find("headers");
  if (h == s.end() || !h->is_array() || h->empty()) return false;
  auto r = s.find("rows");
  if (r == s.end() || !r->is_array() || r->size() > kMaxRows) return false;
  // A row of another width would shift its cells under the wrong headers. No rows at all is valid;
  // render_report_section then prints a notice.
  for (const auto& row : *r)
    if (!row.is_array() || row.size() != h->size()) return false;
  return true;
}

std::string local_time_text() {
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  // localtime_r fills the caller's own tm, where localtime would share one buffer between threads.
  // The text takes 20 characters, as in "31/12/2024, 23:59:59", so buf has room to spare.
  localtime_r(&now, &tm);
  char buf[32];
  return std::strftime(buf, sizeof buf, "%d/%m/%Y, %H:%M:%S", &tm) ? std::string(buf) : std::string();
}

// Made for A4 print: the header group repeats the column titles on each page a table spans, and
// break-inside keeps rows and cards whole. The fixed table layout with breakable words makes long
// texts wrap instead of widening the page.
constexpr std::string_view kStyle =
    "*{box-sizing:border-box}img,svg{max-width:100%}pre{white-space:pre-wrap}"
    "body{font:8pt Arial,sans-serif;color:#18384b;width:100%;word-break:break-all;overflow-wrap:anywhere}"
    "h1{font-size:12pt}h2{font-size:10pt}h1,h2,h3{margin:8px 0}"
    ".filters{padding:6px;background:#f2f7f6;word-break:break-all;overflow-wrap:anywhere}"
    ".summary{display:grid;grid-template-columns:repeat(3,1fr);gap:6px;margin:10px 0}"
    ".card{border:1px solid #cededb;padding:6px;break-inside:avoid;page-break-inside:avoid;flex:1 1 140px}"
    ".card h3{font-size:7pt}.card h3,.card p{margin:4px 0}"
    "table{width:100%;border-collapse:collapse;table-layout:fixed}"
    "th,td{padding:4px;border:1px solid #cededb;text-align:left;vertical-align:top;word-break:break-all;"
    "overflow-wrap:anywhere}"
    "th{background:#e6f5eb}thead{display:table-header-group}tr{break-inside:avoid;page-break-inside:avoid}"
    "@page{size:A4 portrait;margin:12mm}.report-section{margin-top:12px}"
    ".print-brand-footer{text-align:center;font:6.5pt/1.4 Arial,sans-serif;color:#555;margin:12px 0 0;"
    "padding:6px 0 0;break-inside:avoid;page-break-inside:avoid}";

}  // namespace

std::string render_summary_card(const json& item) {
  return "<div class=\"card\"><h3>" + html_escape_report(text_member(item, "label")) + "</h3><p>" +
         html_escape_report(text_member(item, "value")) + "</p></div>";
}

// Numbers and booleans appear as their JSON text, so true prints "true". Null, arrays and objects
// leave the cell empty but still present, which keeps the columns aligned.
std::string render_report_cell(const json& value) {
  std::string text;
  if (value.is_string()) text = value.get<std::string>();
  else if (value.is_number() || value.is_boolean()) text = value.dump();
  return "<td>" + html_escape_report(text) + "</td>";
}

std::string render_report_row(const json& row) {
  std::string out = "<tr>";
  if (row.is_array())
    for (const auto& cell : row) out += render_report_cell(cell);
  return out + "</tr>";
}

std::string render_report_section(const json& section) {
  std::string out = "<section class=\"report-section\">";
  if (const std::string title = text_member(section, "title"); !title.empty())
    out += "<h3>" + html_escape_report(title) + "</h3>";
  out += "<table><thead><tr>";
  // at() throws when the key is missing, so a caller must have checked the section first, as
  // render_report_html does with valid_section.
  const json& headers = section.at("headers");
  for (const auto& h : headers) out += "<th>" + html_escape_report(h.is_string() ? h.get<std::string>() : "") + "</th>";
  out += "</tr></thead><tbody>";
  const json& rows = section.at("rows");
  if (rows.empty()) {
    // The notice spans as many columns as there are headers, so it fills the table's width.
    out += "<tr><td colspan=\"" + std::to_string(headers.size()) +
           "\">Nenhuma operação encontrada para os filtros aplicados.</td></tr>";
  } else {
    for (const auto& row : rows) out += render_report_row(row);
  }
  return out + "</tbody></table></section>";
}

std::expected<std::string, std::string> render_report_html(const json& snapshot, const std::string& brand) {
  const auto invalid = [] { return std::unexpected(std::string(kInvalidReportSnapshot)); };
  if (!snapshot.is_object() || snapshot.empty()) return invalid();
  auto summary = snapshot.find("summary");
  if (summary == snapshot.end() || !summary->is_array()) return invalid();
  std::string title = "Relatório de Operações";
  // Looked up directly because text_member can't tell a missing title from an empty one: the
  // default stands in only when there is no string, and "" is kept.
  if (auto t = snapshot.find("title"); t != snapshot.end() && t->is_string()) title = t->get<std::string>();
  const std::string filters = text_member(snapshot, "filters");

  std::vector<const json*> sections;
  // An array of "sections" wins. Otherwise a flat snapshot with its own headers and rows serves as
  // the single section, and its title then shows both in the page heading and above the table. The
  // pointers avoid copying the rows and need the snapshot to outlive them.
  if (auto s = snapshot.find("sections"); s != snapshot.end() && s->is_array()) {
    for (const auto& one : *s) sections.push_back(&one);
  } else if (snapshot.contains("headers") && snapshot.contains("rows")) {
    sections.push_back(&snapshot);
  } else {
    return invalid();
  }
  if (sections.empty() || sections.size() > kMaxSections) return invalid();
  // All sections are checked before the first is rendered, so one bad row refuses the whole
  // report.
  for (const json* s : sections)
    if (!valid_section(*s)) return invalid();

  std::string cards;
  for (const auto& item : *summary) cards += render_summary_card(item);
  std::string body;
  for (const json* s : sections) body += render_report_section(*s);

  const std::string t = html_escape_report(title);
  std::string h;
  h.reserve(1500 + cards.size() + body.size());
  h += "<!doctype html><html lang=\"pt-BR\"><head><meta charset=\"UTF-8\">";
  // The policy blocks loads and scripts and allows inline style, which the style block below
  // needs. An image or a web font added to the page would not load without its own directive here.
  h += "<meta http-equiv=\"Content-Security-Policy\" content=\"default-src 'none'; style-src 'unsafe-inline'\">";
  h += "<title>" + t + "</title><style>";
  h += kStyle;
  h += "</style></head><body><h1>" + html_escape_report(brand.empty() ? std::string("Quintavelor") : brand) +
       "</h1><h2>" + t + "</h2><p>Gerado em " + html_escape_report(local_time_text()) + "</p><p class=\"filters\">" +
       html_escape_report(filters) + "</p><div class=\"summary\">" + cards + "</div>" + body +
       "<div class=\"print-brand-footer\">" + std::string(kFooter) + "</div></body></html>";
  return h;
}

std::expected<json, std::string> render_pdf_html(const db::DbPool&, const json& payload) {
  // Without a "report" member the payload itself is the snapshot. A "report" of the wrong type is
  // still chosen, and render_report_html then refuses it.
  const json* snapshot = &payload;
  std::string brand;
  if (payload.is_object()) {
    if (auto r = payload.find("report"); r != payload.end()) snapshot = &*r;
    if (auto c = payload.find("company"); c != payload.end() && c->is_string()) brand = c->get<std::string>();
  }
  auto html = render_report_html(*snapshot, brand);
  if (!html) return std::unexpected(std::move(html.error()));
  return json{{"html", std::move(*html)}};
}

}  // namespace qv::reports
