/*
 * Reads and writes the rows of CONFIGURACOES, spreading a value too long for one row over rows
 * named key_0, key_1 and so on. A write splits the text at character borders, removes the key's
 * old rows and then stores the new ones; a read gathers rows by prefix, takes the number from
 * their names and joins them in order. The general read and save work on single rows, keep
 * reserved keys apart and reach the stored logo through the chunked functions. Choosing a logo
 * file only copies it; saving the logo_path setting is what stores the image.
 */
#include "users/settings.hpp"

#include "common/documents.hpp"

#include <algorithm>
#include <system_error>

#include "db/row_json.hpp"
#include "common/text.hpp"
#include "db/transaction.hpp"
#include "platform/data_dirs.hpp"
#include "platform/file_dialog.hpp"
#include "users/session_user.hpp"

namespace qv::users {

namespace {

constexpr std::string_view kDataUrlPrefix = "data:image/";
// The second parameter is the key plus "_". STARTING WITH takes the underscore literally, where
// LIKE would read it as a wildcard.
constexpr std::string_view kSelectChunks = "SELECT CHAVE, VALOR FROM CONFIGURACOES WHERE CHAVE = ? OR CHAVE STARTING WITH ?";
constexpr std::string_view kDeleteChunks = "DELETE FROM CONFIGURACOES WHERE CHAVE = ? OR CHAVE STARTING WITH ?";
constexpr std::string_view kUpsert = "UPDATE OR INSERT INTO CONFIGURACOES (CHAVE, VALOR) VALUES (?, ?) MATCHING (CHAVE)";

// Chunk number of a row of `key`: 0 for the key itself, n for key_n.
std::optional<int64_t> chunk_number(std::string_view chave, std::string_view key) {
  // For the key LOGO_DATA_URL, the row LOGO_DATA_URL gives 0, LOGO_DATA_URL_3 gives 3, and
  // LOGO_DATA_URL_X gives none.
  if (chave == key) return 0;
  if (!chave.starts_with(key) || chave.size() <= key.size() || chave[key.size()] != '_') return std::nullopt;
  auto digits = chave.substr(key.size() + 1);
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  // Eighteen digits always fit in 64 bits, so the stoll below cannot overflow and throw.
  if (digits.empty() || digits.size() > 18 ||
      !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  return std::stoll(std::string(digits));
}

template <class Exec>
db::ClientResult<void> write_chunks(Exec&& exec, std::string_view key, std::string_view value) {
  // An empty value gives no chunks, so nothing is written and the result is success. A single
  // chunk goes under the bare key; 1000 ASCII bytes become key_0, key_1 and key_2 with 450, 450
  // and 100 bytes.
  auto chunks = split_utf8_chunks(value, kSettingsChunkBytes);
  if (chunks.size() == 1) {
    db::Param p[] = {std::string(key), chunks[0]};
    return exec(p);
  }
  db::ClientResult<void> first{};
  for (size_t i = 0; i < chunks.size(); ++i) {
    db::Param p[] = {std::string(key) + "_" + std::to_string(i), chunks[i]};
    auto r = exec(p);
    // A failed chunk does not stop the later ones; the caller gets the first error.
    if (!r && first) first = std::unexpected(std::move(r.error()));
  }
  return first;
}

bool iequals_ascii(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           auto l = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
           return l(x) == l(y);
         });
}

}  // namespace

const platform::FileDialog& logo_dialog() {
  // Built on the first call and kept for the life of the process, so the returned reference stays
  // valid.
  static const platform::FileDialog d{
      .title = "Selecionar Logo da Empresa",
      .filter_name = "Imagens (*.png;*.jpg;*.jpeg;*.webp;*.bmp;*.gif;*.ico)",
      .extensions = {".png", ".jpg", ".jpeg", ".webp", ".bmp", ".gif", ".ico"},
  };
  return d;
}

// settings_get_all and settings_save both ask here, so a key or prefix added to the lists in the
// header is hidden and refused at once.
bool is_reserved_setting_key(std::string_view key) {
  for (auto k : kReservedSettingKeys)
    if (key == k) return true;
  for (auto p : kReservedSettingPrefixes)
    if (key.starts_with(p)) return true;
  return false;
}

// With max_bytes 4, "abcé" (5 bytes) would be cut inside the é, so the cut moves back to 3 and
// gives "abc" and "é". max_bytes must be at least 1, or the text never gets shorter.
std::vector<std::string> split_utf8_chunks(std::string_view text, size_t max_bytes) {
  std::vector<std::string> out;
  while (!text.empty()) {
    size_t n = std::min(max_bytes, text.size());
    // Back off while the byte after the cut continues a character.
    if (n < text.size())
      while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) --n;
    // Without this the loop would take zero bytes and never advance; here progress wins over
    // keeping the character whole.
    if (n == 0) n = std::min(max_bytes, text.size());  // a chunk limit below one character
    out.emplace_back(text.substr(0, n));
    text.remove_prefix(n);
  }
  return out;
}

bool is_storable_data_url(std::string_view value) {
  // 11 is the length of the prefix itself.
  return value.size() >= 11 && value.size() <= kMaxDataUrlBytes && value.starts_with(kDataUrlPrefix);
}

std::optional<std::string> load_data_url_setting(db::Connection& c, std::string_view key) {
  db::Param p[] = {std::string(key), std::string(key) + "_"};
  auto rows = c.query(kSelectChunks, p);
  // A failed query looks the same to the caller as a setting that is not there.
  if (!rows) return std::nullopt;
  std::vector<std::pair<int64_t, std::string>> chunks;
  for (auto& r : *rows) {
    auto row = db::row_to_json_ms(std::move(r));
    std::string chave(common::trim_unicode_ws(json_value_text(row.value("CHAVE", json()))));
    auto n = chunk_number(chave, key);
    // The prefix search also returns rows whose suffix is not a number; they are no part of the
    // value.
    if (!n) continue;
    chunks.emplace_back(*n, json_value_text(row.value("VALOR", json())));
  }
  if (chunks.empty()) return std::nullopt;
  // The query has no ORDER BY, so join_chunks has to put the pieces in order.
  auto joined = join_chunks(std::move(chunks));
  // Joined text that is not an image data URL counts as no setting at all.
  if (joined.size() < 11 || !joined.starts_with(kDataUrlPrefix)) return std::nullopt;
  return joined;
}

std::optional<std::string> load_data_url_setting(const db::DbPool& pool, std::string_view key) {
  auto r = db::with_connection(pool, [&](db::Connection& c) -> db::ClientResult<std::optional<std::string>> {
    return load_data_url_setting(c, key);
  });
  if (!r) return std::nullopt;
  return *r;
}

db::ClientResult<void> delete_chunked_setting(db::Connection& c, std::string_view key) {
  db::Param p[] = {std::string(key), std::string(key) + "_"};
  return c.exec(kDeleteChunks, p);
}

db::ClientResult<void> delete_chunked_setting_tx(db::Tx& tx, std::string_view key) {
  db::Param p[] = {std::string(key), std::string(key) + "_"};
  return tx.exec(kDeleteChunks, p);
}

// The old rows go first: if three chunks were replaced by two, a leftover key_2 would be joined to
// the end of the new value on the next read. Errors of both steps are dropped.
void save_data_url_setting(db::Connection& c, std::string_view key, std::string_view value) {
  if (!is_storable_data_url(value)) return;
  (void)delete_chunked_setting(c, key);
  (void)write_chunks([&](std::span<const db::Param> p) { return c.exec(kUpsert, p); }, key, value);
}

void save_data_url_setting(const db::DbPool& pool, std::string_view key, std::string_view value) {
  // Checked before the pool is asked, so a refused value takes no connection.
  if (!is_storable_data_url(value)) return;
  (void)db::with_connection(pool, [&](db::Connection& c) -> db::ClientResult<void> {
    save_data_url_setting(c, key, value);
    return {};
  });
}

// Unlike save_data_url_setting, this does not check the form of the value, takes an empty one as
// "clear the setting" and stops at the first error, so the caller can roll back the delete
// together with the writes.
db::ClientResult<void> save_data_url_setting_tx(db::Tx& tx, std::string_view key, std::string_view value) {
  if (auto r = delete_chunked_setting_tx(tx, key); !r) return r;
  if (value.empty()) return {};
  auto chunks = split_utf8_chunks(value, kSettingsChunkBytes);
  for (size_t i = 0; i < chunks.size(); ++i) {
    // The naming must match write_chunks, as chunk_number reads the rows of both.
    db::Param p[] = {chunks.size() == 1 ? std::string(key) : std::string(key) + "_" + std::to_string(i), chunks[i]};
    if (auto r = tx.exec(kUpsert, p); !r) return r;
  }
  return {};
}

SettingsServices default_settings_services() {
  SettingsServices s;
  // Always answers none, so with these services settings_save stores the path but leaves the
  // stored logo image as it is.
  s.read_image_data_url = [](std::string_view) { return std::optional<std::string>(); };
  s.pick_logo_file = [] { return platform::choose_file(logo_dialog()); };
  s.logo_folder = [] { return platform::app_data_dir(); };
  return s;
}

std::expected<json, std::string> settings_get_all(const db::DbPool& pool) {
  auto rows = db::with_connection(pool, [](db::Connection& c) {
    return c.query(
        "SELECT CHAVE, VALOR FROM CONFIGURACOES WHERE CHAVE NOT STARTING WITH 'USER_PERMS_' AND CHAVE NOT "
        "STARTING WITH 'LOGO_DATA_URL_'");
  });
  if (!rows) return std::unexpected(db::db_error_message(rows.error()));
  json out = json::object();
  for (auto& r : *rows) {
    auto row = db::row_to_json_ms(std::move(r));
    auto chave = json_value_text(row.value("CHAVE", json()));
    // Reserved keys carry secrets and identities; the logo comes back joined below.
    if (chave.empty() || is_reserved_setting_key(chave)) continue;
    // The value stays as the row's JSON gives it, null included.
    out[chave] = row.value("VALOR", json());
  }
  // When no logo can be read the member is simply absent.
  if (auto logo = load_data_url_setting(pool, "LOGO_DATA_URL")) out["LOGO_DATA_URL"] = *logo;
  return out;
}

std::expected<json, std::string> settings_save(const db::DbPool& pool, const json& payload,
                                               const SettingsServices& services) {
  auto caller = session_user_from_payload(payload);
  if (!caller) return std::unexpected(caller.error());
  const json& u = caller->user;
  // permConfig must be the JSON boolean true; the number 1 does not compare equal to it. The
  // contains test comes first because operator[] on a const object needs the key to exist.
  const bool may = caller->admin || (u.contains("permConfig") && u["permConfig"] == true) ||
                   gestao_section_granted(u.value("permissoes", json()), "configuracoes");
  if (!may) return std::unexpected(std::string("Sem permissão para alterar configurações."));
  const std::string key(common::trim_unicode_ws(json_value_text(payload.value("key", json()))));
  if (key.empty() || key.size() > kMaxSettingKeyBytes || is_reserved_setting_key(key))
    return std::unexpected(std::string("Chave de configuração inválida."));
  const std::string value = json_value_text(payload.value("value", json()));
  // The company's CNPJ (or an MEI's CPF) goes on every document it issues.
  if (iequals_ascii(key, "cnpj"))
    if (auto why = common::document_refusal(value)) return std::unexpected(std::move(*why));
  // The parameters are positional: key for the match, value for the update, then key and value for
  // the insert.
  db::Param p[] = {key, value, key, value};
  auto r = db::with_connection(pool, [&](db::Connection& c) {
    return c.exec(
        "MERGE INTO CONFIGURACOES c USING (SELECT 1 AS DUMMY_COL FROM RDB$DATABASE) ON (c.CHAVE = ?) WHEN MATCHED "
        "THEN UPDATE SET c.VALOR = ? WHEN NOT MATCHED THEN INSERT (CHAVE, VALOR) VALUES (?, ?)",
        p);
  });
  if (!r) return std::unexpected(db::db_error_message(r.error()));
  // The path is already stored here, so a failure with the image does not fail the save. An empty
  // path clears the stored image; a path the reader gives nothing for keeps the previous one.
  if (iequals_ascii(key, "logo_path")) {
    const std::string path(common::trim_unicode_ws(value));
    if (path.empty()) {
      (void)db::with_connection(pool, [](db::Connection& c) { return delete_chunked_setting(c, "LOGO_DATA_URL"); });
    } else if (services.read_image_data_url) {
      if (auto url = services.read_image_data_url(path)) save_data_url_setting(pool, "LOGO_DATA_URL", *url);
    }
  }
  return json::array();
}

std::expected<json, std::string> select_company_logo(const SettingsServices& services) {
  auto chosen = services.pick_logo_file ? services.pick_logo_file() : std::nullopt;
  std::error_code ec;
  // Cancelling, an empty path and anything but a regular file all answer null.
  if (!chosen || chosen->empty() || !std::filesystem::is_regular_file(*chosen, ec)) return json(nullptr);
  std::string name = chosen->filename().string();
  std::string ext;
  // "logo.PNG" gives "png" after the lowering below; ".png" and "logo." give no extension and fall
  // back to "png".
  if (auto dot = name.rfind('.'); dot != std::string::npos && dot != 0) ext = name.substr(dot + 1);
  for (auto& c : ext)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  if (ext.empty() || common::sanitize_utf8(ext) != ext) ext = "png";
  auto folder = services.logo_folder ? services.logo_folder() : platform::app_data_dir();
  // An error here is not looked at: the copy then fails too, and the chosen path is answered
  // instead.
  std::filesystem::create_directories(folder, ec);
  auto target = folder / ("company_logo." + ext);
  if (std::filesystem::copy_file(*chosen, target, std::filesystem::copy_options::overwrite_existing, ec) && !ec)
    return json(target.string());
  return json(chosen->string());
}

}  // namespace qv::users
