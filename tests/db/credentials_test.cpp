/*
 * Tests how database credentials are sealed, stored and found again. A JSON value is written
 * compactly, encrypted with a key file of the machine, encoded as Base64 and put into a small
 * wrapper with a format tag; reading goes the same way back and reports which stage failed. On top
 * of that, load_db_credentials chooses between environment variables, an override file, the data
 * folder's copy and the per-user copy, then validates the result, while save_db_credentials writes
 * both copies. The tests build a TempDataDirs before sealing anything, so that keys and files land
 * in temporary folders.
 */
#include "db/credentials.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <set>

#include "db/temp_data_dirs.hpp"

namespace qv::db {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using test::TempDataDirs;

// The three bytes that UTF-8 text may begin with as a byte-order mark; a JSON parser does not have
// to accept them.
constexpr std::string_view kBom = "\xEF\xBB\xBF";

// Lists the names directly inside the folder, without descending. A leftover temporary file would
// appear in the set and break the comparison.
std::set<std::string> names_in(const fs::path& folder) {
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(folder)) names.insert(e.path().filename().string());
  return names;
}

// Builds a wrapper by hand, so that a test can pair any data text with any format tag, including
// combinations the writer would not produce.
std::string wrapper_text(const std::string& data, std::string_view format = kProtectedFormat) {
  return json{{"data", data}, {"format", format}}.dump(2);
}

// Files already on disk must stay readable, so the exact bytes are checked as well as the value
// that comes back.
TEST(ProtectedFiles, RoundTripKeepsTheStoredFormExactly) {
  TempDataDirs dirs;
  const fs::path file = dirs.machine_dir() / "firebird-app.json";
  // Outer blanks, accented letters and a symbol in the password would expose trimming or a wrong
  // encoding; the array shows that nested values survive too.
  const json value = {{"user", "QVLAPP_0123456789abcdef"}, {"password", "  senha com espaços ✓  "}, {"n", {1, 2}}};
  ASSERT_TRUE(write_protected_json_file(file, value));

  const std::string text = TempDataDirs::read(file);
  const json wrapper = json::parse(text);
  EXPECT_EQ(text, wrapper.dump(2));  // two-space indentation, "data" before "format", no final line end
  EXPECT_TRUE(text.starts_with("{\n  \"data\": \""));
  EXPECT_TRUE(text.ends_with("\",\n  \"format\": \"quintavelor-dpapi-v1\"\n}"));
  EXPECT_EQ(text.find(value["password"].get<std::string>()), std::string::npos);  // never in the clear
  // The wrapper holds the compact JSON of the value, sealed.
  auto inner = dpapi_unprotect(wrapper["data"].get<std::string>());
  ASSERT_TRUE(inner) << inner.error();
  // Equality with dump() pins the sealed text to the compact form with sorted members, whereas the
  // wrapper around it is indented.
  EXPECT_EQ(*inner, value.dump());

  EXPECT_EQ(read_protected_json_file(file), value);
  // Written through a temporary file that is gone afterwards; the key beside it, created once.
  EXPECT_EQ(names_in(dirs.machine_dir()), (std::set<std::string>{"firebird-app.json", "machine.key"}));
  struct stat key {};
  ASSERT_EQ(::stat((dirs.machine_dir() / "machine.key").c_str(), &key), 0);
  // The mask keeps all permission and special bits, so 0640 means read and write for the owner,
  // read for the group, and nothing else.
  EXPECT_EQ(key.st_mode & 07777, 0640u);
  EXPECT_EQ(key.st_size, 32);
  struct stat credentials {};
  ASSERT_EQ(::stat(file.c_str(), &credentials), 0);
  // Only the last octal digit is tested: other accounts have no access, while owner and group
  // rights are left open.
  EXPECT_EQ(credentials.st_mode & 0007, 0u);

  // Byte-order marks, any number of them, and blanks around "data" are read past.
  for (int marks : {1, 3}) {
    std::string prefixed;
    for (int i = 0; i < marks; ++i) prefixed += kBom;
    TempDataDirs::write(file, prefixed + text);
    EXPECT_EQ(read_protected_json_file(file), value) << marks;
  }
  // Blanks and a line end around the Base64 text are tolerated here, although the decoder itself
  // refuses a blank inside the text.
  TempDataDirs::write(file, wrapper_text("  " + wrapper["data"].get<std::string>() + "\n"));
  EXPECT_EQ(read_protected_json_file(file), value);
}

TEST(ProtectedFiles, RefusalsNameWhatIsWrong) {
  TempDataDirs dirs;
  // Dereferences without a check, so it relies on dirs above having set up a place where the key
  // can be made.
  auto data_of = [](std::string_view bytes) { return *dpapi_protect(bytes); };
  // The payload's length decides whether its Base64 text ends in "=". The case that cuts the
  // padding off needs one that does, which the next assertion makes sure of.
  const std::string good = data_of(R"({"password":"xy"})");
  ASSERT_TRUE(good.ends_with("=")) << "pick a payload whose Base64 text has padding";
  std::string tampered = *base64_decode_padded(good);
  // Flips a single bit in the middle of the sealed bytes. The blob still decodes as Base64, so the
  // refusal has to come from the unsealing step.
  tampered[tampered.size() / 2] ^= 0x01;

  // The rows follow the reading order: file, UTF-8, JSON, format tag, data field, Base64,
  // unsealing, then the checks on the content. Each has one defect at its stage and is sound up to
  // there, so its message identifies the stage.
  const struct {
    const char* name;
    std::string bytes;  // file content; empty: no file at all
    std::string expected;
    // Set where a parser or decoder adds its own detail after the fixed text. That detail is
    // required to be present but not compared, since its wording belongs to the library.
    bool prefix_only;
  } cases[] = {
      {"plain credentials", R"({"user": "QVLAPP_X", "password": "0123456789abcdef"})",
       "Formato DPAPI obrigatório ausente no arquivo de credenciais.", false},
      {"array", "[]", "Formato DPAPI obrigatório ausente no arquivo de credenciais.", false},
      {"format not text", R"({"format": 1, "data": "AAAA"})",
       "Formato DPAPI obrigatório ausente no arquivo de credenciais.", false},
      {"upper-case tag", wrapper_text(good, "QUINTAVELOR-DPAPI-V1"),
       "Formato de credenciais desconhecido: QUINTAVELOR-DPAPI-V1", false},
      {"no data", R"({"format": "quintavelor-dpapi-v1"})", "Campo data ausente no formato DPAPI.", false},
      {"data not text", R"({"format": "quintavelor-dpapi-v1", "data": 7})", "Campo data ausente no formato DPAPI.",
       false},
      {"padding cut off", wrapper_text(good.substr(0, good.find('='))), "Base64 inválido nas credenciais: ", true},
      {"tampered blob", wrapper_text(base64_encode_padded(tampered)),
       "Falha ao desproteger credenciais DPAPI da máquina local.", false},
      {"sealed bytes not UTF-8", wrapper_text(data_of("\xff\xfe")),
       "Credenciais decifradas não são UTF-8 válido: ", true},
      {"sealed bytes not JSON", wrapper_text(data_of("usuario=QVLAPP")),
       "JSON inválido após decifrar credenciais: ", true},
      {"sealed JSON after a mark", wrapper_text(data_of(std::string(kBom) + "{}")),
       "JSON inválido após decifrar credenciais: ", true},
      {"file not JSON", "{\"format\": ", "JSON de credenciais inválido: ", true},
      {"file not UTF-8", "{\"format\": \"\xC3\x28\"}", "Não foi possível ler o arquivo de credenciais: ", true},
      // The system's cause in the shop's words, its code kept.
      {"no file", "", "Não foi possível ler o arquivo de credenciais: arquivo ou pasta não encontrado (ENOENT)", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path file = dirs.root() / "case.json";
    // The rows share one path, so the file of the row before must go; otherwise the row without a
    // file would read its predecessor's.
    fs::remove(file);
    if (!c.bytes.empty()) TempDataDirs::write(file, c.bytes);
    auto r = read_protected_json_file(file);
    ASSERT_FALSE(r) << r->dump();
    if (c.prefix_only) {
      EXPECT_TRUE(r.error().starts_with(c.expected)) << r.error();
      EXPECT_GT(r.error().size(), c.expected.size()) << "the detail after the fixed text is missing";
    } else {
      EXPECT_EQ(r.error(), c.expected);
    }
  }
}

TEST(ProtectedFiles, OnlyThisMachinesKeyOpensThem) {
  TempDataDirs dirs;
  const fs::path file = dirs.machine_dir() / "firebird-app.json";
  ASSERT_TRUE(write_protected_json_file(file, json{{"password", "p"}}));

  // Another computer's key: missing at first (opening does not make one), then its own.
  const fs::path other = dirs.root() / "other-computer" / "machine.key";
  // Changing the variable is enough to act as another computer: the key's place is looked up again
  // on the next call and not remembered from the first.
  dirs.set("QUINTAVELOR_MACHINE_KEY_FILE", other.string());
  EXPECT_EQ(read_protected_json_file(file).error(), "Falha ao desproteger credenciais DPAPI da máquina local.");
  // Reading must not create a key. A new one could not open the file anyway and would only hide
  // that the right one is absent.
  EXPECT_FALSE(fs::exists(other));
  // Sealing, in contrast to opening, makes the key on demand, together with the folder it lies in.
  ASSERT_TRUE(dpapi_protect("x"));
  ASSERT_TRUE(fs::exists(other));
  // Now a valid key exists but is a different one, and the answer is the same as without a key.
  EXPECT_EQ(read_protected_json_file(file).error(), "Falha ao desproteger credenciais DPAPI da máquina local.");

  // A key that every account may read protects nothing: it is not used.
  const fs::path open_key = dirs.root() / "open.key";
  // Has the right length of 32 bytes, so the mode 0644 set next is the only reason for the
  // refusal.
  TempDataDirs::write(open_key, std::string(32, 'k'));
  ::chmod(open_key.c_str(), 0644);
  dirs.set("QUINTAVELOR_MACHINE_KEY_FILE", open_key.string());
  EXPECT_EQ(dpapi_protect("x").error(), "Falha ao proteger credenciais com DPAPI da máquina local.");
  // Nor is a key of the wrong size.
  ::chmod(open_key.c_str(), 0640);
  // With the mode back at 0640, the length of 31 bytes is what remains to be refused.
  TempDataDirs::write(open_key, std::string(31, 'k'));
  EXPECT_EQ(dpapi_protect("x").error(), "Falha ao proteger credenciais com DPAPI da máquina local.");
}

TEST(Base64, DecodingRequiresTheCanonicalPaddedForm) {
  // "Zg==" and "Zh==" would both give "f" in a lax decoder: g is 32 (100000) and h is 33 (100001),
  // and their last four bits are not used. The strict form requires those bits to be zero, so each
  // byte sequence has one text. The same holds for "Zm8=" and "Zm9=".
  const struct {
    const char* text;
    std::optional<std::string> bytes;
  } cases[] = {
      {"", ""},     {"Zg==", "f"},    {"Zm8=", "fo"}, {"Zm9v", "foo"}, {"Zm9vYg==", "foob"},
      {"Zg", {}},   {"Zg=", {}},      {"Zh==", {}},   {"Zm9=", {}},    {"Z===", {}},
      {"Zg=a", {}}, {"Zm9v=A==", {}}, {"Zm 9", {}},   {"Zm-_", {}},    {"====", {}},
  };
  for (const auto& c : cases) {
    auto r = base64_decode_padded(c.text);
    if (c.bytes)
      EXPECT_EQ(r, *c.bytes) << c.text;
    else
      EXPECT_FALSE(r) << c.text;
  }
  std::string all;
  for (int i = 0; i < 256; ++i) all.push_back(static_cast<char>(i));
  // The lengths cover the three remainders of a division by 3, which decide the padding: 0 and 3
  // need none, 1 and 256 need two signs, 2 and 254 need one. The 256 bytes include zero and values
  // above 127.
  for (std::size_t n : {0u, 1u, 2u, 3u, 254u, 256u})
    EXPECT_EQ(base64_decode_padded(base64_encode_padded(all.substr(0, n))), all.substr(0, n));
}

// One row: the environment, the files, and what load_db_credentials answers.
struct LoadCase {
  const char* name;
  CredentialKind kind;
  // The value "override" is a placeholder that the loop replaces by the path of the override file,
  // which is not known until the folders exist.
  std::map<std::string, std::string> env;
  // Filled through the real writer, so a row can hold content that is sealed correctly but invalid
  // as credentials.
  std::map<std::string, json> files;  // "machine", "user" or "override" -> protected content
  std::optional<DbCredentials> expected;
  std::string error;  // when nothing is expected: the text, or its beginning when it ends in ": "
};

// Sixteen bytes is the shortest password accepted, so this constant and the next stand on either
// side of the limit.
constexpr const char* kLong = "0123456789abcdef";  // 16 bytes
constexpr const char* kShort = "0123456789abcde";  // 15 bytes

TEST(LoadDbCredentials, EnvironmentFilesAndValidation) {
  // Ends in ": ", which tells the loop to compare the beginning only; the system's reason follows
  // it.
  const std::string read_failure = "Não foi possível ler o arquivo de credenciais: ";
  // One text serves the different validation failures: administrator name, short password, user
  // that is not text, value that is not an object.
  const std::string refusal(kSysdbaRefusal);
  // Precedence is tested by giving the sources different users, so the result names the one that
  // won. Length counts bytes after trimming: eight "ç" of two bytes make 16 and pass, while 15
  // characters with four blanks around them are refused. A password long enough is returned with
  // its blanks, but user and role are trimmed.
  const LoadCase cases[] = {
      {"file of the data folder",
       CredentialKind::App,
       {},
       {{"machine", {{"user", " QVLAPP_A "}, {"password", kLong}}}},
       DbCredentials{"QVLAPP_A", kLong, {}},
       ""},
      {"override of spaces is ignored",
       CredentialKind::App,
       {{"QUINTAVELOR_DB_CREDENTIALS_FILE", "   "}},
       {{"machine", {{"user", "QVLAPP_A"}, {"password", kLong}}}},
       DbCredentials{"QVLAPP_A", kLong, {}},
       ""},
      {"override names the only file",
       CredentialKind::App,
       {{"QUINTAVELOR_DB_CREDENTIALS_FILE", "override"}},
       {{"override", {{"user", "QVLAPP_O"}, {"password", kLong}}},
        {"machine", {{"user", "QVLAPP_A"}, {"password", kLong}}}},
       DbCredentials{"QVLAPP_O", kLong, {}},
       ""},
      {"data folder before the per-user copy",
       CredentialKind::App,
       {},
       {{"machine", {{"user", "QVLAPP_A"}, {"password", kLong}}},
        {"user", {{"user", "QVLAPP_U"}, {"password", kLong}}}},
       DbCredentials{"QVLAPP_A", kLong, {}},
       ""},
      {"per-user copy when the data folder has none",
       CredentialKind::App,
       {},
       {{"user", {{"user", "QVLAPP_U"}, {"password", kLong}}}},
       DbCredentials{"QVLAPP_U", kLong, {}},
       ""},
      {"both variables: no file is read",
       CredentialKind::App,
       {{"QUINTAVELOR_DB_USER", " QVLAPP_E "}, {"QUINTAVELOR_DB_PASSWORD", kLong}},
       {},
       DbCredentials{"QVLAPP_E", kLong, {}},
       ""},
      {"only the user variable and no file: the read failure",
       CredentialKind::App,
       {{"QUINTAVELOR_DB_USER", "QVLAPP_E"}},
       {},
       {},
       read_failure},
      {"user variable, password from the file",
       CredentialKind::App,
       {{"QUINTAVELOR_DB_USER", "QVLAPP_E"}},
       {{"machine", {{"user", "QVLAPP_A"}, {"password", kLong}}}},
       DbCredentials{"QVLAPP_E", kLong, {}},
       ""},
      {"an empty password variable counts as unset",
       CredentialKind::App,
       {{"QUINTAVELOR_DB_USER", "QVLAPP_E"}, {"QUINTAVELOR_DB_PASSWORD", ""}},
       {{"machine", {{"user", "QVLAPP_A"}, {"password", kLong}}}},
       DbCredentials{"QVLAPP_E", kLong, {}},
       ""},
      {"a blank user variable counts as unset",
       CredentialKind::App,
       {{"QUINTAVELOR_DB_USER", "  "}},
       {{"machine", {{"user", "QVLAPP_A"}, {"password", kLong}}}},
       DbCredentials{"QVLAPP_A", kLong, {}},
       ""},
      {"15-byte password",
       CredentialKind::App,
       {},
       {{"machine", {{"user", "QVLAPP_A"}, {"password", kShort}}}},
       {},
       refusal},
      {"blanks do not lengthen a password",
       CredentialKind::App,
       {},
       {{"machine", {{"user", "QVLAPP_A"}, {"password", std::string("  ") + kShort + "  "}}}},
       {},
       refusal},
      {"blanks are kept on a long password",
       CredentialKind::App,
       {},
       {{"machine", {{"user", "QVLAPP_A"}, {"password", std::string(" ") + kLong + "\t"}}}},
       DbCredentials{"QVLAPP_A", std::string(" ") + kLong + "\t", {}},
       ""},
      {"16 bytes of UTF-8 in fewer characters",
       CredentialKind::App,
       {},
       {{"machine", {{"user", "QVLAPP_A"}, {"password", "çççççççç"}}}},
       DbCredentials{"QVLAPP_A", "çççççççç", {}},
       ""},
      {"SYSDBA in any case",
       CredentialKind::App,
       {},
       {{"machine", {{"user", "SysDba"}, {"password", kLong}}}},
       {},
       refusal},
      {"SYSDBA through the variables",
       CredentialKind::Backup,
       {{"QUINTAVELOR_BACKUP_USER", "sysdba"}, {"QUINTAVELOR_BACKUP_PASSWORD", kLong}},
       {},
       {},
       refusal},
      {"user that is not text",
       CredentialKind::App,
       {},
       {{"machine", {{"user", 5}, {"password", kLong}}}},
       {},
       refusal},
      {"stored value that is not an object",
       CredentialKind::App,
       {},
       {{"machine", json::array({"QVLAPP_A", kLong})}},
       {},
       refusal},
      {"the app user never has a role",
       CredentialKind::App,
       {{"QUINTAVELOR_BACKUP_ROLE", "OWNER"}},
       {{"machine", {{"user", "QVLAPP_A"}, {"password", kLong}, {"role", "OWNER"}}}},
       DbCredentials{"QVLAPP_A", kLong, {}},
       ""},
      {"backup role from the file, trimmed",
       CredentialKind::Backup,
       {},
       {{"machine", {{"user", "QVLBKP_A"}, {"password", kLong}, {"role", " RDB$ADMIN "}}}},
       DbCredentials{"QVLBKP_A", kLong, "RDB$ADMIN"},
       ""},
      {"a blank backup role is none",
       CredentialKind::Backup,
       {},
       {{"machine", {{"user", "QVLBKP_A"}, {"password", kLong}, {"role", "  "}}}},
       DbCredentials{"QVLBKP_A", kLong, {}},
       ""},
      {"role variable before the file's",
       CredentialKind::Backup,
       {{"QUINTAVELOR_BACKUP_ROLE", " DONO "}},
       {{"machine", {{"user", "QVLBKP_A"}, {"password", kLong}, {"role", "RDB$ADMIN"}}}},
       DbCredentials{"QVLBKP_A", kLong, "DONO"},
       ""},
      {"backup file is its own", CredentialKind::Backup, {}, {}, {}, read_failure},
  };
  for (const LoadCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Created anew for each row, so files, key and variables of one row do not influence the next.
    TempDataDirs dirs;
    const std::string file = c.kind == CredentialKind::App ? "firebird-app.json" : "firebird-backup.json";
    for (const auto& [where, value] : c.files) {
      // An unknown place name falls through to the override file, so a misspelt key in the table
      // would not be reported here.
      const fs::path path = where == "machine" ? dirs.machine_dir() / file
                            : where == "user"  ? dirs.user_dir() / file
                                               : dirs.root() / "override.json";
      // Goes before the variables are set below, so the files are prepared under the default
      // environment.
      ASSERT_TRUE(write_protected_json_file(path, value));
    }
    for (const auto& [name, value] : c.env)
      dirs.set(name, value == "override" ? (dirs.root() / "override.json").string() : value);
    // When both variables are set, a file that cannot be parsed is put in the credentials' place;
    // reading it would turn the expected success into an error. An empty password is excluded
    // because it counts as unset, and that row needs its real file.
    if (c.env.contains("QUINTAVELOR_DB_PASSWORD") && c.env.contains("QUINTAVELOR_DB_USER") &&
        !c.env.at("QUINTAVELOR_DB_PASSWORD").empty())
      TempDataDirs::write(dirs.machine_dir() / file, "não é JSON");  // must not be looked at

    auto r = load_db_credentials(c.kind);
    if (c.expected) {
      ASSERT_TRUE(r) << r.error();
      EXPECT_EQ(*r, *c.expected);
    } else {
      ASSERT_FALSE(r);
      // The trailing ": " selects the comparison of the beginning; other texts must match in full.
      if (c.error.ends_with(": "))
        EXPECT_TRUE(r.error().starts_with(c.error)) << r.error();
      else
        EXPECT_EQ(r.error(), c.error);
    }
  }
}

TEST(SaveDbCredentials, WritesBothCopiesAndSucceedsWhenOneIsWritten) {
  TempDataDirs dirs;
  const fs::path machine = dirs.machine_dir() / "firebird-backup.json";
  const fs::path user = dirs.user_dir() / "firebird-backup.json";
  // The override variable is meant for reading. Saving must ignore it, which the check that this
  // file does not exist confirms.
  dirs.set("QUINTAVELOR_BACKUP_CREDENTIALS_FILE", (dirs.root() / "never-written.json").string());

  // Blanks around user and role disappear, those of the password stay, as on loading.
  ASSERT_TRUE(save_db_credentials(CredentialKind::Backup, {" QVLBKP_A ", " p " + std::string(kLong), " DONO "}));
  const json stored = {{"password", " p " + std::string(kLong)}, {"role", "DONO"}, {"user", "QVLBKP_A"}};
  EXPECT_EQ(read_protected_json_file(machine), stored);
  EXPECT_EQ(read_protected_json_file(user), stored);
  EXPECT_FALSE(fs::exists(dirs.root() / "never-written.json"));
  // Looks below the reader at the sealed text, to show that it is the compact JSON with sorted
  // members.
  EXPECT_EQ(*dpapi_unprotect(json::parse(TempDataDirs::read(machine))["data"].get<std::string>()), stored.dump());

  // A role of spaces writes no role; no validation happens on save.
  ASSERT_TRUE(save_db_credentials(CredentialKind::Backup, {"SYSDBA", "x", "   "}));
  EXPECT_EQ(read_protected_json_file(user), (json{{"password", "x"}, {"user", "SYSDBA"}}));

  // The data folder's copy cannot be written (a folder stands in its place):
  // the per-user copy is, and the save succeeds.
  fs::create_directories(dirs.machine_dir() / "firebird-app.json");
  // Success therefore means that at least one copy was written, not that both were.
  ASSERT_TRUE(save_db_credentials(CredentialKind::App, {"QVLAPP_B", kLong, {}}));
  EXPECT_EQ(read_protected_json_file(dirs.user_dir() / "firebird-app.json"),
            (json{{"password", kLong}, {"user", "QVLAPP_B"}}));

  // Neither can be written: the failure of the last one.
  fs::remove_all(dirs.user_dir());
  // A plain file where the folder should be makes creating the folder fail. The data folder's copy
  // is still blocked by the folder made earlier, so both attempts fail now.
  TempDataDirs::write(dirs.user_dir(), "um arquivo onde deveria haver uma pasta");
  auto r = save_db_credentials(CredentialKind::App, {"QVLAPP_C", kLong, {}});
  ASSERT_FALSE(r);
  // Names the user folder, which shows that the data folder is tried first and the last error is
  // the one returned.
  EXPECT_TRUE(r.error().starts_with("Falha ao criar diretório '" + dirs.user_dir().string() + "': ")) << r.error();
  fs::remove(dirs.user_dir());
  // The folder can be used again, but a folder bearing the file's own name stands in it, so the
  // failure moves from creating the directory to writing the file.
  fs::create_directories(dirs.user_dir() / "firebird-app.json");
  r = save_db_credentials(CredentialKind::App, {"QVLAPP_C", kLong, {}});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("Falha ao gravar arquivo de credenciais '" +
                                    (dirs.user_dir() / "firebird-app.json").string() + "': "))
      << r.error();
}

// Each byte becomes two digits, so the text is twice as long as the number asked for, and zero
// bytes give an empty text instead of an error.
TEST(RandomHex, LowerCaseDigitsOfFreshBytes) {
  auto a = random_hex(8);
  auto b = random_hex(8);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->size(), 16u);
  EXPECT_EQ(a->find_first_not_of("0123456789abcdef"), std::string::npos) << *a;
  // Two independent draws of 8 bytes agree by chance once in 2 to the power of 64, so equality
  // would mean that the bytes are not fresh.
  EXPECT_NE(*a, *b);
  EXPECT_EQ(random_hex(24)->size(), 48u);
  EXPECT_EQ(random_hex(0), "");
}

TEST(AdminPassword, ProtectedFileThenDebiansFileThenNothing) {
  // The parser has to cope with comments, Windows line ends, either kind of quote, an export
  // prefix and blanks around the equals sign. Quotes of the other kind inside the value are kept,
  // ISC_PASSWD is not taken for ISC_PASSWORD, and a blank value counts as no password.
  const struct {
    const char* text;
    std::optional<std::string> password;
  } debian_files[] = {
      {"# Firebird generated password for user SYSDBA is:\n\nISC_USER=sysdba\nISC_PASSWORD=\"s3nh@ Gerada\"\n",
       "s3nh@ Gerada"},
      {"ISC_USER=sysdba\r\nISC_PASSWORD='abc\"def'\r\n", "abc\"def"},
      {"export ISC_PASSWORD=semAspas\n", "semAspas"},
      {"ISC_PASSWD=antigo\nISC_PASSWORD = \"depois\"", "depois"},
      {"ISC_USER=sysdba\n", {}},
      {"ISC_PASSWORD=\"  \"\n", {}},
      {"ISC_PASSWORD=\n", {}},
  };
  for (const auto& c : debian_files) EXPECT_EQ(sysdba_password_from_debian_file(c.text), c.password) << c.text;

  TempDataDirs dirs;
  // Passed in as a parameter, so the test reads a file of its own instead of the one a Firebird
  // installation may have left on the machine.
  const fs::path debian = dirs.root() / "SYSDBA.password";
  EXPECT_EQ(read_admin_password(debian), std::nullopt);  // there is no built-in password
  TempDataDirs::write(debian, "ISC_USER=sysdba\nISC_PASSWORD=\"do-pacote\"\n");
  EXPECT_EQ(read_admin_password(debian), "do-pacote");

  ASSERT_TRUE(write_admin_password_file(" protegida "));
  EXPECT_EQ(read_protected_json_file(dirs.machine_dir() / "firebird-admin.json"), (json{{"password", " protegida "}}));
  // Both files exist at this point, so the answer shows that the protected one comes first. Its
  // blanks are kept.
  EXPECT_EQ(read_admin_password(debian), " protegida ");
  // A damaged or unusable administrator file counts as missing.
  ASSERT_TRUE(write_admin_password_file("   "));
  EXPECT_EQ(read_admin_password(debian), "do-pacote");
  // Plain JSON without the wrapper. The password in it must not be used, even though it could be
  // read.
  TempDataDirs::write(dirs.machine_dir() / "firebird-admin.json", R"({"password": "em claro"})");
  EXPECT_EQ(read_admin_password(debian), "do-pacote");
}

}  // namespace
}  // namespace qv::db
