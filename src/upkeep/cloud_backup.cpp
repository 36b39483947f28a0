/*
 * Sends backup archives to the cloud service, lists them and brings them back. Each operation
 * first opens a session, which reads the database's identifier, posts it and receives a bearer
 * token; the base address, token and identifier then travel together in CloudBackupSession. Upload
 * and listing are thin wrappers that run their steps and record the outcome, while the download
 * records its own because it also has a partial file to remove. The last error is shared state,
 * kept in both the schedule state and the cloud preferences, and a success clears it.
 */
#include "upkeep/cloud_backup.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <algorithm>
#include <memory>

#include "common/text.hpp"
#include "db/db_error.hpp"
#include "db/transaction.hpp"
#include "fiscal/catalogue/fiscal_cloud.hpp"
#include "platform/data_dirs.hpp"
#include "upkeep/backup_schedule.hpp"
#include "upkeep/cloud_client.hpp"
#include "upkeep/cloud_prefs.hpp"
#include "upkeep/error_report.hpp"
#include "users/session_user.hpp"

namespace qv::upkeep {

namespace fs = std::filesystem;

namespace {

constexpr long kSessionTimeout = 20;
constexpr long kListTimeout = 20;
constexpr long kTransferTimeout = 180;
constexpr std::string_view kAppVersion = "1.0.37";

std::string trimmed(std::string_view s) { return std::string(common::trim_unicode_ws(s)); }

std::string errno_text(int e) { return std::strerror(e); }

// localtime_r fills the caller's struct, so threads do not share a static buffer. The format used
// for archive names gives text such as 20250131T180500.
std::string local_time_text(const char* format) {
  const time_t now = std::time(nullptr);
  std::tm lt{};
  localtime_r(&now, &lt);
  char b[64];
  std::strftime(b, sizeof b, format, &lt);
  return b;
}

bool is_hex64(std::string_view s) {
  if (s.size() != 64) return false;
  // The cast matters: isxdigit is undefined for a negative char, which a byte above 127 can be.
  for (char c : s)
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
  return true;
}

// Lower case is the common form, because hex_of writes lower case and the digests are compared as
// plain text. Nothing is returned for text that is not 64 hexadecimal digits after trimming.
std::optional<std::string> hash_from(std::string_view text) {
  std::string t = trimmed(text);
  if (!is_hex64(t)) return std::nullopt;
  return common::ascii_lower(t);
}

// The id becomes part of a file name and of a URL path, so a slash, a dot or a space has to be
// refused here. The length limit keeps the file name short.
bool is_remote_id(std::string_view s) {
  if (s.empty() || s.size() > 64) return false;
  for (char c : s)
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '_') return false;
  return true;
}

// The service's value when it is a non-negative integer, else the default.
json count_or(const json& reply, const char* key, int64_t fallback) {
  if (!reply.is_object()) return fallback;
  auto it = reply.find(key);
  if (it == reply.end()) return fallback;
  // The parser stores non-negative integers as unsigned, so this is the usual path; the signed
  // test below covers values built in code. A reply of 14 passes through, while -3, 14.0 and "14"
  // give the fallback.
  if (it->is_number_unsigned()) return *it;
  if (it->is_number_integer() && it->get<int64_t>() >= 0) return *it;
  return fallback;
}

// The parser reports bad input by throwing; the exception ends here and becomes the error text,
// prefixed with the operation that failed.
std::expected<json, std::string> parse_reply(const std::string& body, std::string_view failure) {
  try {
    return json::parse(body);
  } catch (const json::exception& e) {
    return std::unexpected(std::string(failure) + e.what());
  }
}

std::string bearer(const CloudBackupSession& s) { return "Authorization: Bearer " + s.token; }

// The result of fclose is dropped here, which suits files that are read and error paths. The
// download closes its file by hand, since buffered data may fail to reach the disk only at that
// point.
struct FileCloser {
  void operator()(std::FILE* f) const {
    if (f) std::fclose(f);
  }
};
using FileHandle = std::unique_ptr<std::FILE, FileCloser>;

struct DigestFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

// Writes the high half of each byte first: 0xAF becomes "af".
std::string hex_of(const unsigned char* d, unsigned n) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  out.reserve(n * 2);
  for (unsigned i = 0; i < n; ++i) {
    out.push_back(digits[d[i] >> 4]);
    out.push_back(digits[d[i] & 15]);
  }
  return out;
}

// Only archives of the backup folders go out: the path comes from a screen,
// and any other file of the computer would otherwise be one call away from
// the internet. Links are followed before the comparison.
bool inside_backup_folders(const fs::path& file, const fs::path& transfer) {
  std::error_code ec;
  // canonical needs an existing file, so a missing one is refused. Resolving links first means
  // that a link inside a backup folder pointing elsewhere is judged by its target.
  const fs::path real = fs::canonical(file, ec);
  if (ec) return false;
  for (const fs::path& folder : {transfer, backup_dir()}) {
    fs::path base = fs::weakly_canonical(folder, ec);
    if (ec || base.empty()) continue;
    // Such a path ends in an empty component, which would match no component of the file and make
    // the comparison fail.
    if (!base.has_filename()) base = base.parent_path();  // a folder written with a final "/"
    // The comparison goes by whole components, not characters. With base /data/Backups,
    // /data/Backups/a.zip is accepted and /data/Backups2/a.zip is not. The second condition
    // refuses the folder itself, which has nothing left after the base.
    auto [b, r] = std::mismatch(base.begin(), base.end(), real.begin(), real.end());
    if (b == base.end() && r != real.end()) return true;
  }
  return false;
}

std::expected<json, std::string> upload_steps(const db::DbPool& pool, const json& payload, const BackupTools& tools) {
  // The session comes first so that an offline or refused installation fails before the work of
  // making an archive.
  auto session = open_cloud_backup_session(pool);
  if (!session) return std::unexpected(session.error());
  const fs::path folder = cloud_backup_dir();

  fs::path file;
  std::string given;
  if (payload.is_object())
    if (auto it = payload.find("filePath"); it != payload.end() && it->is_string()) given = trimmed(it->get<std::string>());
  // A missing, non-string or blank filePath leaves this empty and selects making a new archive.
  if (!given.empty()) {
    std::error_code ec;
    const auto st = fs::status(given, ec);
    if (!is_clean_absolute_path(given) || ec || !fs::exists(st) || fs::is_directory(st) ||
        !inside_backup_folders(given, folder))
      return std::unexpected(std::string("Caminho de arquivo de backup inválido."));
    file = given;
  } else {
    // Only the archive made now is sent: an older file of the folder would
    // leave the shop believing today's data is in the cloud.
    auto made = create_backup_file(folder, "quintavelor-cloud-" + local_time_text("%Y%m%dT%H%M%S") + ".zip", tools);
    if (!made)
      return std::unexpected("Não foi possível gerar ou localizar um backup local para envio (" + made.error() + ").");
    // Recorded before the transfer because the local archive is already a good backup: if sending
    // fails, only the cloud error is set. It counts as manual and takes no slot, so it does not
    // stand in for a scheduled run.
    record_backup_run(*made, true, std::nullopt);
    file = *made;
  }

  std::error_code ec;
  // The size is needed before sending, since it goes into a header and bounds the body; an empty
  // or oversized file is refused before it is hashed.
  const uintmax_t size = fs::file_size(file, ec);
  if (ec) return std::unexpected("Falha ao ler metadados do backup: " + ec.message());
  if (size == 0) return std::unexpected(std::string("Arquivo de backup vazio."));
  if (size > kCloudUploadLimit)
    return std::unexpected(std::string("O backup excede o limite de 256 MB para envio à nuvem. Contate o suporte."));
  auto digest = file_sha256_hex(file);
  if (!digest) return std::unexpected(digest.error());
  // A new id is made on every call, so sending the same archive twice gives two different ids.
  const std::string backup_id = users::new_uuid_v4();
  FileHandle in(std::fopen(file.c_str(), "rb"));
  if (!in) return std::unexpected("Falha ao abrir arquivo de backup para envio: " + errno_text(errno));

  CloudRequest request{.method = "POST",
                       .url = session->base + "/api/v1/desktop/backups",
                       .headers = {"Accept: application/json", bearer(*session),
                                   "Content-Type: application/octet-stream", "X-Database-Id: " + session->database_id,
                                   "X-Backup-Id: " + backup_id, "X-Backup-SHA256: " + *digest,
                                   "X-Backup-Bytes: " + std::to_string(size)},
                       .timeout_seconds = kTransferTimeout};
  auto answer = send_file_body(std::move(request), in.get(), static_cast<uint64_t>(size));
  if (!answer) return std::unexpected(std::move(answer.error().message));
  auto reply = parse_reply(answer->body, "Resposta inválida ao enviar backup em nuvem: ");
  if (!reply) return std::unexpected(reply.error());
  // A reply without "backup" still counts as a success and yields null here.
  json backup = reply->is_object() && reply->contains("backup") ? (*reply)["backup"] : json();
  return json{{"success", true},
              {"localPath", file.string()},
              {"backup", std::move(backup)},
              {"keep", count_or(*reply, "keep", kCloudDefaultKeep)}};
}

std::expected<json, std::string> list_steps(const db::DbPool& pool) {
  auto session = open_cloud_backup_session(pool);
  if (!session) return std::unexpected(session.error());
  auto answer = send_cloud_request(CloudRequest{.method = "GET",
                                                .url = session->base + "/api/v1/desktop/backups",
                                                .headers = {"Accept: application/json", bearer(*session)},
                                                .timeout_seconds = kListTimeout});
  if (!answer) return std::unexpected(std::move(answer.error().message));
  auto reply = parse_reply(answer->body, "Resposta inválida ao listar backups em nuvem: ");
  if (!reply) return std::unexpected(reply.error());
  // A reply whose "backups" is missing or not an array gives an empty list, so the caller can
  // iterate without checking.
  json backups = json::array();
  if (reply->is_object())
    if (auto it = reply->find("backups"); it != reply->end() && it->is_array()) backups = *it;
  return json{{"success", true},
              {"backups", std::move(backups)},
              {"keep", count_or(*reply, "keep", kCloudDefaultKeep)},
              {"maxBytes", count_or(*reply, "maxBytes", static_cast<int64_t>(kCloudUploadLimit))}};
}

}  // namespace

std::expected<std::string, std::string> read_database_id(const db::DbPool& pool) {
  db::Param p[] = {std::string("DATABASE_ID")};
  auto rows = db::with_connection(pool, [&](db::Connection& c) {
    return c.query("SELECT FIRST 1 VALOR FROM CONFIGURACOES WHERE CHAVE = ?", p);
  });
  if (!rows) return std::unexpected(db::db_error_message(rows.error()));
  std::string id;
  // The variant check covers a value that is not text, such as a database null: it leaves the id
  // empty and ends in the same error as a missing row.
  if (!rows->empty() && std::holds_alternative<std::string>(rows->front().at(0).value))
    id = trimmed(std::get<std::string>(rows->front().at(0).value));
  if (id.empty()) return std::unexpected(std::string("Identificador do banco de dados (DATABASE_ID) não encontrado."));
  return id;
}

// The order is fixed by what each step needs: the identifier goes into the request body, the base
// address into its URL, and the token comes from the answer. Each failure returns at once with its
// own message, and nothing is recorded here; that is left to the callers.
std::expected<CloudBackupSession, std::string> open_cloud_backup_session(const db::DbPool& pool) {
  auto id = read_database_id(pool);
  if (!id) return std::unexpected(id.error());
  auto base = api_base_url();
  if (!base) return std::unexpected(base.error());
  // The installation names itself by its host; the service decides what it
  // trusts (no secret of the installation exists to send).
  const json body = {{"databaseId", *id},
                     {"installationKey", "desktop-" + report_terminal_name()},
                     {"appVersion", kAppVersion}};
  auto answer = send_json_body(CloudRequest{.method = "POST",
                                            .url = *base + "/api/v1/desktop/backups/session",
                                            .headers = {"Accept: application/json"},
                                            .timeout_seconds = kSessionTimeout},
                               body);
  if (!answer) return std::unexpected(std::move(answer.error().message));
  auto reply = parse_reply(answer->body, "Resposta inválida ao iniciar sessão de backup em nuvem: ");
  if (!reply) return std::unexpected(reply.error());
  std::string token;
  // A token of the wrong type or made of blanks is treated like a missing one, so a returned
  // session has a non-empty token.
  if (reply->is_object())
    if (auto it = reply->find("token"); it != reply->end() && it->is_string()) token = trimmed(it->get<std::string>());
  if (token.empty()) return std::unexpected(std::string("Servidor não retornou token de sessão de backup."));
  return CloudBackupSession{std::move(*base), std::move(token), std::move(*id)};
}

fs::path cloud_backup_dir() {
  fs::path folder;
  // The environment variable outranks the schedule's folder, and a blank value counts as unset.
  // Since upload also accepts files under this folder, changing the choice here changes which
  // paths may be sent.
  if (auto v = platform::env_text("QUINTAVELOR_BACKUP_DIR"); v && !trimmed(*v).empty())
    folder = trimmed(*v);
  else
    folder = backup_dir();
  std::error_code ec;
  // A failure to create the folder is not reported here; it shows up when a file is written into
  // it.
  fs::create_directories(folder, ec);
  return folder;
}

// An empty message clears the error in both places. The preferences are read first so that their
// other fields survive the save, and a failed save is ignored so that it cannot change the result
// of the operation being recorded.
void record_cloud_backup_error(const std::optional<std::string>& message) {
  set_backup_cloud_error(message);
  CloudBackupPrefs prefs = cloud_backup_prefs();
  prefs.cloud_last_error = message;
  (void)save_cloud_backup_prefs(prefs);
}

std::expected<json, std::string> upload_cloud_backup(const db::DbPool& pool, const json& payload,
                                                     const BackupTools& tools) {
  auto r = upload_steps(pool, payload, tools);
  record_cloud_backup_error(r ? std::nullopt : std::optional<std::string>(r.error()));
  return r;
}

std::expected<json, std::string> list_cloud_backups(const db::DbPool& pool) {
  auto r = list_steps(pool);
  record_cloud_backup_error(r ? std::nullopt : std::optional<std::string>(r.error()));
  return r;
}

std::expected<json, std::string> download_cloud_backup(const db::DbPool& pool, const json& payload) {
  // The payload may be the bare id or an object with "id"; only the object form can also carry
  // "sha256".
  const json* id_value = payload.is_string() ? &payload : nullptr;
  if (payload.is_object())
    if (auto it = payload.find("id"); it != payload.end()) id_value = &*it;
  const std::string id = id_value && id_value->is_string() ? trimmed(id_value->get<std::string>()) : std::string();
  if (!is_remote_id(id)) return std::unexpected(std::string("Identificador de backup em nuvem inválido."));
  std::optional<std::string> expected;
  if (payload.is_object())
    if (auto it = payload.find("sha256"); it != payload.end() && it->is_string()) expected = hash_from(it->get<std::string>());
  // Fixed before the transfer starts, so that a hash given by the caller is not replaced by the
  // one in the response headers.
  const bool from_payload = expected.has_value();

  auto session = open_cloud_backup_session(pool);
  if (!session) return std::unexpected(session.error());
  const fs::path folder = cloud_backup_dir();
  // The part file sits in the final folder, so the closing rename stays within one filesystem and
  // the ".zip" name appears only once the content is complete. The process id keeps two processes
  // that fetch the same backup from writing into one file.
  const fs::path part = folder / ("cloud-backup-" + id + ".part." + std::to_string(::getpid()));
  const fs::path final_path = folder / ("cloud-backup-" + id + ".zip");

  std::unique_ptr<EVP_MD_CTX, DigestFree> md(EVP_MD_CTX_new());
  if (!md || EVP_DigestInit_ex(md.get(), EVP_sha256(), nullptr) != 1)
    return std::unexpected(std::string("Falha ao baixar backup em nuvem: SHA-256 indisponível"));
  FileHandle out;
  bool file_stage = false;  // from here on a failure is recorded and the part file removed
  uint64_t total = 0;

  CloudStream stream;
  stream.cut_prefix = "Falha ao baixar backup em nuvem: ";
  // The hash is taken from the headers only when the caller gave none. A value with control or
  // non-ASCII bytes is passed over; tabs are allowed because trimming follows.
  stream.on_headers = [&](const CloudHeaders& headers) {
    if (from_payload) return;
    for (const auto& [name, value] : headers) {
      if (name != "x-backup-sha256") continue;
      bool visible = true;
      for (unsigned char c : value)
        if (c != '\t' && (c < 0x20 || c > 0x7e)) visible = false;
      if (visible) expected = hash_from(value);
    }
  };
  stream.on_answer = [&](const std::optional<std::string>&) -> std::expected<void, std::string> {
    // Set before the file is opened, so a failed open is also recorded as a cloud error.
    file_stage = true;
    // Mode 0600 lets only the owner read the archive, and truncation discards what an earlier
    // attempt under the same name left behind.
    const int fd = ::open(part.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return std::unexpected("Falha ao criar arquivo de download do backup: " + errno_text(errno));
    // On success the stream owns the descriptor, and closing the stream closes both. On failure
    // the descriptor is still ours to close, and errno is saved first because close may change it.
    out.reset(::fdopen(fd, "wb"));
    if (!out) {
      const int e = errno;
      ::close(fd);
      return std::unexpected("Falha ao criar arquivo de download do backup: " + errno_text(e));
    }
    return {};
  };
  stream.on_piece = [&](std::string_view piece) -> std::expected<void, std::string> {
    // The sum saturates instead of wrapping: with a total 5 below the maximum, a piece of 10 bytes
    // gives the maximum and fails the limit, where wrapping would give 4 and pass.
    total = piece.size() > UINT64_MAX - total ? UINT64_MAX : total + piece.size();
    if (total > kCloudDownloadLimit)
      return std::unexpected(std::string("Backup baixado excede o limite de segurança de 256 MB."));
    // The limit was tested before this write, so the part file does not grow beyond it.
    if (std::fwrite(piece.data(), 1, piece.size(), out.get()) != piece.size())
      return std::unexpected("Falha ao salvar backup baixado: " + errno_text(errno));
    EVP_DigestUpdate(md.get(), piece.data(), piece.size());
    return {};
  };

  // The stream is closed before its file is removed. Callers build the message first, so errno is
  // read before this cleanup can change it.
  auto fail = [&](std::string message) -> std::expected<json, std::string> {
    out.reset();
    std::error_code ec;
    fs::remove(part, ec);
    record_cloud_backup_error(message);
    return std::unexpected(std::move(message));
  };

  // The id needs no escaping because is_remote_id limited its characters; the database identifier
  // is free text and does.
  std::string url = session->base + "/api/v1/desktop/backups/" + id +
                    "?databaseId=" + fiscal::url_query_value(session->database_id);
  auto got = stream_cloud_get(CloudRequest{.method = "GET",
                                           .url = std::move(url),
                                           .headers = {bearer(*session)},
                                           .timeout_seconds = kTransferTimeout},
                              stream);
  if (!got) {
    // No part file exists at this stage, so there is nothing to clean up and the error is simply
    // returned.
    if (!file_stage) return std::unexpected(std::move(got.error().message));
    return fail(std::move(got.error().message));
  }
  // The order matters: fflush hands the buffered bytes to the kernel, fsync asks for them to reach
  // the disk, and the rename comes after both, so the final name is not given to data still in the
  // buffer.
  if (std::fflush(out.get()) != 0) return fail("Falha ao salvar backup baixado: " + errno_text(errno));
  (void)::fsync(::fileno(out.get()));
  // release gives up ownership before closing, because fclose ends the stream even when it fails
  // and a second close by the handle would be undefined.
  if (std::fclose(out.release()) != 0) return fail("Falha ao salvar backup baixado: " + errno_text(errno));
  unsigned char d[EVP_MAX_MD_SIZE];
  unsigned n = 0;
  EVP_DigestFinal_ex(md.get(), d, &n);
  const std::string digest = hex_of(d, n);
  // Compared before the rename, so on a mismatch the part file is deleted and an archive already
  // stored under the final name stays as it was.
  if (expected && *expected != digest) return fail("Integridade do backup baixado falhou (SHA-256 divergente).");
  std::error_code ec;
  // Rename replaces an existing file of that name in one step, so downloading the same id again
  // overwrites the earlier copy.
  fs::rename(part, final_path, ec);
  if (ec) return fail("Falha ao mover backup baixado: " + ec.message());
  record_cloud_backup_error(std::nullopt);
  return json{{"success", true}, {"path", final_path.string()}, {"sha256", digest}, {"bytes", total}};
}

}  // namespace qv::upkeep
