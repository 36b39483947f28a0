#pragma once
// The printable A4 page of a report the screen already shows: its title,
// filters line, cards and tables come as a snapshot of text cells, are
// checked strictly and rendered with every text escaped, no script and
// nothing loaded from outside.

#include <expected>
#include <string>

#include <nlohmann/json.hpp>

#include "db/pool.hpp"

namespace qv::reports {

using json = nlohmann::json;

inline constexpr std::string_view kInvalidReportSnapshot =
    "Resultado do relatório inválido. Aplique os filtros novamente.";

std::string render_summary_card(const json& item);
std::string render_report_cell(const json& value);
std::string render_report_row(const json& row);
std::string render_report_section(const json& section);

// The whole document, or kInvalidReportSnapshot; an empty brand reads "Quintavelor".
std::expected<std::string, std::string> render_report_html(const json& snapshot, const std::string& brand);

// reports.renderPdfHtml: the snapshot is the payload's "report" (else the
// payload), the brand its "company"; answers {"html"}.
std::expected<json, std::string> render_pdf_html(const db::DbPool& pool, const json& payload);

}  // namespace qv::reports
