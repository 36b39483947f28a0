/*
 * Turns a JSON payload of headers and rows into CSV bytes and writes them to disk, answering with
 * JSON that tells a written file from a cancelled dialog. The payload's shape is checked and the
 * whole text is built in memory before a destination is settled, so a payload without its arrays
 * opens no dialog and touches no file. The destination is either the payload's own path, held to
 * the allowed folders, or the dialog's choice. The dialog and the folder list both come in as
 * callables, so the export can run with others in their place.
 */
#include "stock/report_csv.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <expected>

#include "common/csv.hpp"
#include "common/text.hpp"
#include "platform/data_dirs.hpp"
#include "platform/errno_text.hpp"
#include "platform/file_dialog.hpp"

namespace qv::stock {

namespace fs = std::filesystem;

namespace {

// A number gives its JSON text, so a "fileName" of 2024 reads as "2024". A missing key, null,
// boolean, array or object gives an empty string, which the export takes as not given.
std::string member_as_text(const json& payload, const char* key) {
  if (!payload.is_object()) return {};
  auto it = payload.find(key);
  if (it == payload.end()) return {};
  if (it->is_string()) return it->get<std::string>();
  if (it->is_number()) return it->dump();
  return {};
}

// Null, booleans and nested values leave the cell empty instead of dropping it, so the cells after
// it stay under their own titles.
std::string cell_text(const json& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_number()) return v.dump();
  return {};
}

// The separator goes before each cell but the first: {"a", "b"} gives a;b and an empty list gives
// a bare line end.
void append_line(std::string& out, const std::vector<std::string>& cells) {
  for (size_t i = 0; i < cells.size(); ++i) {
    if (i) out += ';';
    out += common::csv_escape_field(cells[i]);
  }
  out += "\r\n";
}

std::string failure(const std::string& dest, std::string_view why) {
  return "Falha ao salvar arquivo CSV '" + dest + "': " + std::string(why);
}

// Under one of the folders once links are resolved (a link inside an export
// folder that points elsewhere does not count).
std::expected<void, std::string> write_file(const std::string& dest, const std::string& bytes) {
  // An existing file is emptied here, before the first byte is written.
  const int fd = ::open(dest.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return std::unexpected(failure(dest, platform::errno_text(errno)));
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      // A signal came before anything was written, so the same bytes are tried again.
      if (errno == EINTR) continue;
      // close may change errno, so the cause of the failed write is kept first.
      const int err = errno;
      ::close(fd);
      return std::unexpected(failure(dest, platform::errno_text(err)));
    }
    // write may take fewer bytes than asked; the next turn goes on from where it stopped.
    done += static_cast<size_t>(n);
  }
  // Some file systems report a failed write only at close, so success is not told before it.
  if (::close(fd) != 0) return std::unexpected(failure(dest, platform::errno_text(errno)));
  return {};
}

}  // namespace

std::string build_report_csv(const std::vector<std::string>& titles,
                             const std::vector<std::vector<std::string>>& rows) {
  std::string out = "\xEF\xBB\xBF";
  append_line(out, titles);
  for (const auto& row : rows) append_line(out, row);
  return out;
}

std::string safe_file_name(std::string_view name) {
  std::string out(name);
  for (char& c : out) {
    const bool ok =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-' || c == '_';
    if (!ok) c = '_';
  }
  // One "_" per character: the continuation bytes of a multi-byte character go.
  std::string collapsed;
  // out still has the length of name here, so one index serves both: "preço.csv" has become
  // "pre__o.csv" (ç is two bytes) and collapses to "pre_o.csv".
  size_t i = 0;
  for (unsigned char b : std::string_view(name)) {
    if ((b & 0xC0) != 0x80) collapsed += out[i];
    ++i;
  }
  return collapsed;
}

// The time stops at the minute, so two exports within the same minute are proposed the same name.
std::string default_report_file_name() {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  ::localtime_r(&now, &local);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d_%H%M", &local);
  return "relatorio_estoque_" + std::string(buf) + ".csv";
}

platform::FileDialog csv_save_dialog(const std::string& proposed_name) {
  return platform::FileDialog{
      .purpose = platform::FileDialog::Purpose::save,
      .title = "Exportar relatório em CSV (Excel)",
      .filter_name = "Planilha CSV (*.csv)",
      .extensions = {".csv"},
      .offer_all_files = true,
      .proposed_name = proposed_name,
      .default_extension = ".csv",
  };
}

CsvExportServices default_csv_export_services() {
  CsvExportServices s;
  s.choose_destination = [](const std::string& proposed_name) -> std::optional<std::string> {
    auto chosen = platform::choose_file(csv_save_dialog(proposed_name));
    if (!chosen) return std::nullopt;
    return chosen->string();
  };
  // Only the documents folder: the data folders hold the program's settings,
  // credentials and database, which a report must never overwrite.
  s.allowed_folders = [] { return std::vector<std::filesystem::path>{platform::documents_dir()}; };
  return s;
}

std::expected<json, std::string> export_report_csv(const json& payload, const CsvExportServices& services) {
  const json* headers = nullptr;
  const json* rows = nullptr;
  if (payload.is_object()) {
    if (auto it = payload.find("headers"); it != payload.end() && it->is_array()) headers = &*it;
    if (auto it = payload.find("rows"); it != payload.end() && it->is_array()) rows = &*it;
  }
  if (!headers) return std::unexpected("Cabeçalhos do relatório ausentes.");
  if (!rows) return std::unexpected("Linhas do relatório ausentes.");

  std::vector<std::string> titles;
  titles.reserve(headers->size());
  for (const auto& h : *headers) titles.push_back(cell_text(h));
  std::vector<std::vector<std::string>> cells;
  cells.reserve(rows->size());
  for (const auto& r : *rows) {
    auto& line = cells.emplace_back();
    // A row that is not an array stays as an empty line, which keeps the file in step with the
    // "rows" count returned below.
    if (!r.is_array()) continue;
    line.reserve(r.size());
    for (const auto& c : r) line.push_back(cell_text(c));
  }
  const std::string bytes = build_report_csv(titles, cells);

  std::string file_name = std::string(common::trim_unicode_ws(member_as_text(payload, "fileName")));
  if (file_name.empty()) file_name = default_report_file_name();
  std::string dest = std::string(common::trim_unicode_ws(member_as_text(payload, "filePath")));
  if (!dest.empty()) {
    // A caller-named destination may only land in the export folders.
    const auto folders = services.allowed_folders ? services.allowed_folders() : std::vector<fs::path>{};
    if (!platform::path_inside_any(dest, folders)) return std::unexpected(failure(dest, "destino não permitido"));
  } else {
    std::optional<std::string> chosen;
    // "fileName" matters only here, as the dialog's proposal. With no chooser set, chosen stays
    // empty and the export ends as cancelled, which is a success and not an error.
    if (services.choose_destination) chosen = services.choose_destination(safe_file_name(file_name));
    if (chosen) dest = std::string(common::trim_unicode_ws(common::sanitize_utf8(*chosen)));
    if (dest.empty()) return json{{"success", true}, {"canceled", true}};
  }
  if (auto w = write_file(dest, bytes); !w) return std::unexpected(std::move(w.error()));
  return json{{"success", true}, {"canceled", false}, {"filePath", dest}, {"rows", rows->size()}};
}

}  // namespace qv::stock
