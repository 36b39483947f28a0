#pragma once
// The print operations of the screens: the sale receipt to the thermal
// printer or as a page to print, receipts and reports saved as PDF, report
// pages; and, needing no database, the printer list and the test page.

#include <nlohmann/json.hpp>

#include <string>
#include <string_view>

#include "common/dispatch.hpp"
#include "db/pool.hpp"
#include "devices/print_config.hpp"

namespace qv::devices {

using json = nlohmann::json;

// The reply of a document that may go to a thermal printer: "ESC_POS_RAW"
// when the route names a printer and a thermal paper ("80", "58" or "term" in
// it) and the job was taken, "HTML_FALLBACK" when that printer failed,
// "HTML_PREVIEW" otherwise; the page is in "html" every time.
json print_text_or_preview(const PrintRoute& route, const std::string& text, const std::string& page,
                           std::string_view title);

// printing.receipt.print, printing.receipt.pdf, printing.report.print,
// printing.report.pdf, printing.render.movement, printing.render.fechamento,
// printing.render.orcamento, printing.financial.doc, printing.os.print,
// printing.osEntry.print, printing.osPayment.print, printing.os.pdf.
DispatchOutcome printing_dispatch(const db::DbPool& pool, std::string_view operation, const json& payload,
                                  const PrintConfigServices& services);

// printing.printers.list and printing.printers.test; the pages of
// printing.render.movement, printing.render.fechamento and
// printing.render.orcamento only while the
// application holds no database pool (`pool_held` false).
DispatchOutcome printing_dispatch_without_db(std::string_view operation, const json& payload, bool pool_held);

}  // namespace qv::devices
