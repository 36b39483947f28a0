/*
 * Packs one month of issued documents and purchases into a ZIP file for accounting. The month is
 * read from the payload, the rows come from the database, accounting_entries turns them into XML
 * files plus a CSV summary, and the archive is written to a temporary name and then renamed. Row
 * contents are moved along this path rather than copied, so the counts for the reply are taken
 * before the containers are emptied.
 */
#include "fiscal/fiscal_accounting_export.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <ctime>
#include <filesystem>

#include <fmt/format.h>

#include "common/text.hpp"
#include "db/db_error.hpp"
#include "db/transaction.hpp"
#include "fiscal/column_values.hpp"
#include "fiscal/fiscal_schema.hpp"
#include "platform/data_dirs.hpp"
#include "platform/errno_text.hpp"

namespace qv::fiscal {

namespace {

using json = nlohmann::json;
namespace fs = std::filesystem;

// Whole months as a range on the indexed emission column rather than
// EXTRACT, which no index serves; the same rows.
constexpr std::string_view kDocumentsSql =
    "SELECT ID, MODELO, SERIE, NUMERO, STATUS, CHAVE_ACESSO, DATA_EMISSAO, VALOR_TOTAL, XML_ENVIO "
    "FROM DOCUMENTOS_FISCAIS "
    "WHERE DATA_EMISSAO >= CAST(? AS TIMESTAMP) AND DATA_EMISSAO < CAST(? AS TIMESTAMP) ORDER BY ID";

// The supplier's emission date is the text read from its XML
// ("2025-03-10T..."); a purchase without one counts by its import date.
constexpr std::string_view kPurchasesSql =
    "SELECT ID, NUMERO, SERIE, CHAVE_ACESSO, STATUS, DATA_EMISSAO, VALOR_TOTAL, XML_ORIGINAL "
    "FROM COMPRAS_NOTAS "
    "WHERE DATA_EMISSAO STARTING WITH ? "
    "OR ((DATA_EMISSAO IS NULL OR TRIM(DATA_EMISSAO) = '') "
    "AND DATA_ENTRADA >= CAST(? AS TIMESTAMP) AND DATA_ENTRADA < CAST(? AS TIMESTAMP)) ORDER BY ID";

// Out-of-range numbers are pulled to the nearest limit instead of refused: for a month, 13 gives
// 12 and 0 gives 1. A missing member, a string or a float such as 3.0 gives dflt, which is
// returned without clamping.
int member_or(const json& payload, const char* key, int lo, int hi, int dflt) {
  if (!payload.is_object()) return dflt;
  auto it = payload.find(key);
  if (it == payload.end()) return dflt;
  // Unsigned values are handled first and compared at 64 bits; read as int64, a huge one could
  // turn negative and land on the lower limit instead of the upper.
  if (it->is_number_unsigned()) {
    const auto v = it->get<std::uint64_t>();
    return v > static_cast<std::uint64_t>(hi) ? hi : std::max(lo, static_cast<int>(v));
  }
  // Clamped before narrowing, so the cast to int cannot lose bits.
  if (it->is_number_integer()) return static_cast<int>(std::clamp<std::int64_t>(it->get<std::int64_t>(), lo, hi));
  return dflt;
}

// Changes ASCII letters only; the bytes of accented UTF-8 letters stay as they are.
std::string upper_ascii(std::string s) {
  for (auto& c : s)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return s;
}

// An access key comes from the authority's reply or a supplier's file: only
// its letters and digits become part of a name inside the archive.
std::string key_part(std::string_view key) {
  // Slashes and dots are dropped as well, so a key cannot add a folder level. A key with nothing
  // left gives "", and the callers then build a name from the row's id.
  std::string out;
  for (char c : key)
    if ((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z')) out.push_back(c);
  return out;
}

// Moves the text or bytes out of the cell, so each cell can be taken only once. Bytes skip the
// UTF-8 repair that column_text would apply, and the XML enters the archive exactly as stored.
std::string take_text(db::ResultRow& row, std::size_t index) {
  if (index >= row.size()) return {};
  if (auto* s = std::get_if<std::string>(&row[index].value)) return std::move(*s);
  if (auto* b = std::get_if<db::Bytes>(&row[index].value)) return std::move(b->data);
  return column_text(row, index);
}

// Expects the status already in upper case, because the search is case-sensitive. A model other
// than 55 and 65 goes to the NFS-e folder.
std::string document_folder(const std::string& model, const std::string& status_upper) {
  const bool canceled = status_upper.find("CANCEL") != std::string::npos;
  if (model == "55") return canceled ? "NF-e/Canceladas" : "NF-e/Autorizadas";
  if (model == "65") return canceled ? "NFC-e/Canceladas" : "NFC-e/Autorizadas";
  return "NFS-e";
}

// A missing or unreadable amount shows as "0.00"; 12.5 shows as "12.50", with a point.
std::string money2(const db::ResultRow& row, std::size_t index) {
  return fmt::format("{:.2f}", column_f64(row, index).value_or(0.0));
}

std::string month_start(int ano, int mes) { return fmt::format("{:04}-{:02}-01 00:00:00", ano, mes); }
std::string next_month_start(int ano, int mes) {
  // December rolls into the next year: 2025 and 12 give "2026-01-01 00:00:00". The queries use
  // this as an exclusive end, so no month length is needed.
  return mes == 12 ? month_start(ano + 1, 1) : month_start(ano, mes + 1);
}

std::expected<void, std::string> write_package(const fs::path& file, const std::string& bytes) {
  // Written beside the package and renamed over it, so a failed write never
  // leaves a cut archive under the package's name.
  const fs::path temp = file.string() + ".tmp";
  auto fail = [](int err) {
    return std::unexpected("Falha ao gravar pacote ZIP contábil: " + platform::errno_text(err));
  };
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return fail(errno);
  std::size_t done = 0;
  while (done < bytes.size()) {
    // write may accept fewer bytes than asked, so the loop goes on from the count done so far; a
    // call interrupted by a signal is simply repeated.
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved at once, because close and unlink can overwrite errno before the message is built.
      const int err = errno;
      ::close(fd);
      ::unlink(temp.c_str());
      return fail(err);
    }
    done += static_cast<std::size_t>(n);
  }
  if (::fsync(fd) != 0 || ::close(fd) != 0) {
    const int err = errno;
    ::unlink(temp.c_str());
    return fail(err);
  }
  // Comes after fsync, so the final name is not given to data still waiting to be flushed. Both
  // names are in one folder, which keeps the rename within one file system, where it replaces an
  // older package in a single step.
  if (::rename(temp.c_str(), file.c_str()) != 0) {
    const int err = errno;
    ::unlink(temp.c_str());
    return fail(err);
  }
  return {};
}

}  // namespace

AccountingMonth read_accounting_month(const json& payload) {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  // tm_mon counts from 0 and tm_year from 1900, hence the additions. Each member falls back by
  // itself: a payload with only "mes" means that month of the current year. Both values are ints,
  // so swapping them here would still compile.
  return {member_or(payload, "mes", 1, 12, local.tm_mon + 1), member_or(payload, "ano", 2000, 2100, local.tm_year + 1900)};
}

// Column numbers follow the order of the two SELECT lists, so a change there must be repeated
// here. The XML is moved out of the rows, which must not be read for it again afterwards.
std::vector<ZipEntry> accounting_entries(std::vector<db::ResultRow>& documents, std::vector<db::ResultRow>& purchases) {
  std::vector<ZipEntry> entries;
  entries.reserve(documents.size() + purchases.size() + 1);
  // The first three bytes are the UTF-8 byte order mark, by which spreadsheet programs recognise
  // the encoding.
  std::string sheet = "\xEF\xBB\xBF" "ORIGEM;MODELO;SERIE;NUMERO;STATUS;CHAVE_ACESSO;DATA_EMISSAO;VALOR_TOTAL";
  sheet.reserve(sheet.size() + 120 * (documents.size() + purchases.size()));
  for (auto& row : documents) {
    const auto id = column_i64(row, 0);
    // Trimmed because document_folder compares the model exactly with "55" and "65".
    const std::string model(common::trim_unicode_ws(column_text(row, 1)));
    const auto serie = column_i64(row, 2);
    const auto numero = column_i64(row, 3);
    const std::string status = upper_ascii(column_text(row, 4));
    const std::string key = column_text(row, 5);
    const std::string folder = document_folder(model, status);
    std::string xml = take_text(row, 8);
    // A row without XML adds no file to the archive but still gets its line in the summary.
    if (!common::trim_unicode_ws(xml).empty()) {
      const std::string part = key_part(common::trim_unicode_ws(key));
      // Without a usable key, model 55, series 1, number 42 and id 7 give
      // "NF-e/Autorizadas/mod55_s1_n42_id7.xml"; the id keeps two such rows apart.
      std::string name = part.empty() ? fmt::format("{}/mod{}_s{}_n{}_id{}.xml", folder, model, serie, numero, id)
                                      : folder + "/" + part + ".xml";
      entries.push_back({std::move(name), std::move(xml)});
    }
    sheet += fmt::format("\r\nEMITIDO;{};{};{};{};{};{};{}", model, serie, numero, status, key, column_text(row, 6),
                         money2(row, 7));
  }
  for (auto& row : purchases) {
    const auto id = column_i64(row, 0);
    const std::string key = column_text(row, 3);
    std::string xml = take_text(row, 7);
    if (!common::trim_unicode_ws(xml).empty()) {
      const std::string part = key_part(common::trim_unicode_ws(key));
      std::string name = part.empty() ? fmt::format("Compras_Entrada/compra_{}.xml", id) : "Compras_Entrada/" + part + ".xml";
      entries.push_back({std::move(name), std::move(xml)});
    }
    // The purchases query returns NUMERO before SERIE, while the sheet wants the series first,
    // hence column 2 before column 1.
    sheet += fmt::format("\r\nCOMPRA;55;{};{};{};{};{};{}", column_text(row, 2), column_text(row, 1), column_text(row, 4),
                         key, column_text(row, 5), money2(row, 6));
  }
  // Added even for a month without rows, so the archive always has at least this entry.
  entries.push_back({"resumo_mensal.csv", std::move(sheet)});
  return entries;
}

std::expected<json, std::string> export_accounting_zip(const db::DbPool& pool, const json& payload) {
  // Must precede the queries, which rely on the fiscal tables being there.
  if (auto s = ensure_fiscal_schema(pool); !s) return std::unexpected(std::move(s.error()));
  const AccountingMonth m = read_accounting_month(payload);
  const std::string from = month_start(m.ano, m.mes);
  const std::string to = next_month_start(m.ano, m.mes);

  struct Reads {
    std::vector<db::ResultRow> documents;
    std::vector<db::ResultRow> purchases;
  };
  auto reads = db::with_connection(pool, [&](db::Connection& c) -> db::ClientResult<Reads> {
    const db::Param doc_params[] = {from, to};
    auto docs = c.query(kDocumentsSql, doc_params);
    if (!docs) return std::unexpected(std::move(docs.error()));
    Reads r{std::move(*docs), {}};
    // The purchases are the stock module's table: when it cannot be read the
    // package simply goes without them.
    const db::Param purchase_params[] = {fmt::format("{:04}-{:02}", m.ano, m.mes), from, to};
    // The parameters fill the placeholders in order: a prefix such as "2025-03" for the emission
    // date text, then the month's limits for purchases dated by import. On failure the list stays
    // empty and the reply counts 0 purchases.
    if (auto p = c.query(kPurchasesSql, purchase_params)) r.purchases = std::move(*p);
    return r;
  });
  if (!reads) return std::unexpected(db::db_error_message(reads.error()));
  const std::size_t documents = reads->documents.size();
  const std::size_t purchases = reads->purchases.size();

  auto entries = accounting_entries(reads->documents, reads->purchases);
  // The XML now belongs to the entries, so the rest of the rows is released before the archive is
  // built.
  reads->documents.clear();
  reads->purchases.clear();
  auto zip = build_zip(entries);
  if (!zip) return std::unexpected(std::move(zip.error()));
  // Counted before the entries are dropped; their memory is given back since the archive holds its
  // own bytes.
  const std::size_t entry_count = entries.size();
  entries.clear();
  entries.shrink_to_fit();

  // An absent, non-string or blank targetDir ends up empty and selects the default folder.
  // contains must come before the lookup, because operator[] on a const JSON object requires the
  // key to exist.
  const std::string wanted(common::trim_unicode_ws(payload.is_object() && payload.contains("targetDir") &&
                                                           payload["targetDir"].is_string()
                                                       ? payload["targetDir"].get_ref<const std::string&>()
                                                       : std::string()));
  const std::string file_name = fmt::format("pacote_fiscal_{:04}_{:02}.zip", m.ano, m.mes);
  fs::path folder = platform::documents_dir() / "Contabilidade";
  if (!wanted.empty()) {
    // A caller-named folder may only be one of this system's own.
    if (!platform::path_inside_any(fs::path(wanted) / file_name, platform::export_folders()))
      return std::unexpected(std::string("Falha ao criar pasta de exportação contábil: pasta não permitida."));
    // Reached only after the path check, which runs before any directory is created, so a refused
    // folder leaves nothing on disk.
    folder = wanted;
  }
  std::error_code ec;
  fs::create_directories(folder, ec);
  // Makes sure the path really is a directory. An error raised by is_directory itself is kept; a
  // plain "no" is turned into not_a_directory.
  if (!ec && !fs::is_directory(folder, ec) && !ec) ec = std::make_error_code(std::errc::not_a_directory);
  if (ec) return std::unexpected("Falha ao criar pasta de exportação contábil: " + platform::error_code_text(ec));
  const fs::path file = folder / file_name;
  if (auto w = write_package(file, *zip); !w) return std::unexpected(std::move(w.error()));

  const std::string path = file.string();
  // totalArquivosZip counts archive entries, not rows: 3 documents, one of them without XML, and 2
  // purchases with XML give 2 + 2 + 1 summary = 5.
  return json{{"success", true},
              {"mes", m.mes},
              {"ano", m.ano},
              {"totalDocumentos", documents},
              {"totalCompras", purchases},
              {"totalArquivosZip", entry_count},
              {"sizeBytes", zip->size()},
              {"path", path},
              {"message", fmt::format("Pacote fiscal {:02}/{} ({} emitidos, {} compras) salvo em: {}", m.mes, m.ano,
                                      documents, purchases, path)}};
}

}  // namespace qv::fiscal
