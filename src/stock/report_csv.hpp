#pragma once
// CSV export of the tables the stock screens assemble: UTF-8 with a byte
// order mark, ";" between cells, CR LF after every line, so that spreadsheet
// programs open the file as it is.

#include <expected>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "platform/file_dialog.hpp"

namespace qv::stock {

using json = nlohmann::json;

// The file's bytes.
std::string build_report_csv(const std::vector<std::string>& titles, const std::vector<std::vector<std::string>>& rows);

// Every byte that is not an ASCII letter or digit, ".", "-" or "_" becomes "_".
std::string safe_file_name(std::string_view name);
// "relatorio_estoque_<%Y-%m-%d_%H%M local>.csv"
std::string default_report_file_name();

struct CsvExportServices {
  // The save dialog, offered the proposed file name: the chosen path, or none
  // when the user cancelled (or no dialog can be shown).
  std::function<std::optional<std::string>(const std::string& proposed_name)> choose_destination;
  // The folders a caller-given "filePath" may write under.
  std::function<std::vector<std::filesystem::path>()> allowed_folders;
};
// The save dialog: "Exportar relatório em CSV (Excel)", CSV and every file, ".csv" by default.
platform::FileDialog csv_save_dialog(const std::string& proposed_name);
// The process's file chooser (none in the headless shell: cancelled); the
// export folders: Documents/Quintavelor and the data folders.
CsvExportServices default_csv_export_services();

// reports.exportCsv.
std::expected<json, std::string> export_report_csv(const json& payload, const CsvExportServices& services);

}  // namespace qv::stock
