// Cloud backups through their channels against a loopback cloud service: a
// real archive of a private database sent, listed and brought back, the
// limits on both sides, and which failures are kept as the last cloud error
// in the preferences and the schedule state.
#include <gtest/gtest.h>
#include <unistd.h>

#include "app/router.hpp"
#include "db/owner_test_env.hpp"
#include "platform/child_process.hpp"
#include "support/channel_calls.hpp"
#include "upkeep/backup_engine.hpp"
#include "upkeep/backup_schedule.hpp"
#include "upkeep/backup_test_support.hpp"
#include "upkeep/cloud_backup.hpp"
#include "upkeep/cloud_prefs.hpp"
#include "upkeep/fake_cloud_service.hpp"
#include "upkeep/recovery.hpp"

namespace qv::upkeep {
namespace {

namespace fs = std::filesystem;
namespace fake = qv::upkeep::test;
using namespace std::chrono_literals;

// The ok and fails helpers put this user into each payload they send; a test that calls
// upload_cloud_backup directly has to add it itself.
const json kAdmin = {{"id", 1}, {"privilegio", "admin"}};
// SetUp stores this id with a blank on each side, while the tests expect it bare in the session
// body, the headers and the download query, so they also check the trimming.
constexpr std::string_view kDatabaseId = "6f1c2a3b-4d5e-4f60-8a7b-9c0d1e2f3a4b";

// sha256sum's answer for a file: the oracle for every hash here.
std::string sha256sum(const fs::path& file) {
  // The tool prints 64 hex digits, then the file name, so the first 64 characters are the hash.
  // The minute allows for the files of about 256 MB. If the program can't be run, the check fails
  // and the hash is empty.
  auto r = platform::run_child(platform::ChildCommand{.program = "/usr/bin/sha256sum", .args = {file.string()}, .time_limit = std::chrono::seconds(60)});
  EXPECT_TRUE(r && r->exit_code == 0);
  return r ? r->out.substr(0, 64) : std::string();
}

// Gives each test its own loopback service, data folders, database and pool. Tests act through ok
// and fails, then look at three places: the requests the service saw, the files in folder(), and
// the error kept in the preferences and the schedule state.
class CloudBackupDb : public ::testing::Test {
 protected:
  void SetUp() override {
    // The variables have to be in place before a test's first call, since the code under test
    // finds its temporary folder, crontab program, backup folder and service through them.
    env.dirs.set("TMPDIR", (env.dirs.root() / "tmp").string());
    fs::create_directories(env.dirs.root() / "tmp");
    env.dirs.set("QUINTAVELOR_CRONTAB", qv::test::write_recording_crontab(env.dirs.root() / "cron").string());
    // A value inherited from the shell would move the backups away from the default place, which
    // folder() spells out.
    env.dirs.unset("QUINTAVELOR_BACKUP_DIR");
    env.dirs.set("QUINTAVELOR_API_BASE_URL", cloud.base());
    auto& a = env.db.admin();
    // ASSERT_TRUE needs a function that returns void, which this lambda does. A failure leaves the
    // lambda and not SetUp, so the statements after it still run.
    auto exec = [&](const std::string& sql) {
      auto r = a.exec(sql);
      ASSERT_TRUE(r) << sql << ": " << r.error().text();
    };
    exec("CREATE TABLE SCHEMA_INFO (VERSAO INT NOT NULL)");
    exec("INSERT INTO SCHEMA_INFO (VERSAO) VALUES (35)");
    exec("CREATE TABLE CONFIGURACOES (CHAVE VARCHAR(100) NOT NULL PRIMARY KEY, VALOR VARCHAR(1000))");
    exec("INSERT INTO CONFIGURACOES (CHAVE, VALOR) VALUES ('DATABASE_ID', ' " + std::string(kDatabaseId) + " ')");
    exec("CREATE TABLE CLIENTES (ID INTEGER NOT NULL PRIMARY KEY, TXT VARCHAR(60))");
    exec("INSERT INTO CLIENTES (ID, TXT) VALUES (1, 'cliente ç')");
    // The admin connection creates the tables, so the app's user can't read or write them without
    // these grants.
    for (const char* t : {"SCHEMA_INFO", "CONFIGURACOES", "CLIENTES"})
      exec(std::string("GRANT ALL ON ") + t + " TO USER " + env.app.user);
    pool = env.app_pool();
  }

  // The payload is taken by value, so adding the user leaves the caller's object as it was. It
  // must be a JSON object: setting a key on a string or a number throws.
  json ok(std::string_view channel, json payload = json::object()) {
    payload["user"] = kAdmin;
    return qv::test::channel_ok(pool, channel, payload);
  }
  // Returns the error text, which the tests compare with the message shown to the user and with
  // the recorded one.
  std::string fails(std::string_view channel, json payload = json::object()) {
    payload["user"] = kAdmin;
    return qv::test::channel_fails(pool, channel, payload);
  }
  fs::path folder() const { return env.dirs.root() / "db" / "Backups"; }
  // The last cloud error as both files hold it (null when cleared).
  std::pair<json, json> recorded() {
    // An absent optional becomes JSON null, so a cleared error looks the same from both sources
    // and one expected value serves for both.
    const CloudBackupPrefs prefs = cloud_backup_prefs();
    return {prefs.cloud_last_error ? json(*prefs.cloud_last_error) : json(), load_schedule_state()["cloudError"]};
  }
  // Pass nullptr to demand that no error is kept. The two copies are compared separately, so a
  // failure shows which of them is out of step.
  void expect_recorded(const json& text) {
    const auto [prefs, state] = recorded();
    EXPECT_EQ(prefs, text);
    EXPECT_EQ(state, text);
  }
  // A file of the backup folder.
  fs::path file_of(const std::string& name, uint64_t size) {
    const fs::path p = folder() / name;
    fs::create_directories(p.parent_path());
    // The temporary stream closes at the end of this statement, so the byte is on disk before the
    // resize. Size 10 gives Q and nine zero bytes; size 0 cuts the Q off again and leaves an empty
    // file.
    std::ofstream(p, std::ios::binary).put('Q');
    fs::resize_file(p, size);  // sparse: no disk for the zeros
    return p;
  }
  // The search for the shorter path has to match the session path too: one upload makes two posts,
  // the session and the archive, and 2 - 1 = 1. Refused uploads count as well, since requests are
  // counted and not stored copies.
  size_t uploads() { return cloud.seen("POST", "/api/v1/desktop/backups").size() - sessions(); }
  size_t sessions() { return cloud.seen("POST", "/api/v1/desktop/backups/session").size(); }

  // Members are destroyed in reverse order: the pool goes before the environment that holds its
  // database, and the service goes last.
  fake::FakeCloudService cloud;
  qv::test::OwnerSetup env;
  db::DbPool pool;
};

TEST_F(CloudBackupDb, ALocalBackupMadeNowIsSentWithItsHashAndSize) {
  // Without an earlier error, the null expected after the upload would prove nothing; this way it
  // shows that a success clears the record.
  record_cloud_backup_error(std::string("Falha anterior."));
  const json reply = ok("cloud-backup-run", {{"filePath", "   "}});  // blank: a new local backup
  ASSERT_EQ(reply["success"], true) << reply.dump();
  const fs::path local = reply["localPath"].get<std::string>();
  EXPECT_EQ(local.parent_path(), folder());
  EXPECT_TRUE(local.filename().string().starts_with("quintavelor-cloud-")) << local;
  // The time in the name differs on each run, so the sample serves for its length: 18 characters
  // of prefix, 15 of time and 4 of extension make 37.
  EXPECT_EQ(local.filename().string().size(), std::string("quintavelor-cloud-20250310T180000.zip").size());
  EXPECT_EQ(reply["keep"], 2);

  const auto session = cloud.seen("POST", "/api/v1/desktop/backups/session").at(0);
  const json body = json::parse(session.body);
  EXPECT_EQ(body["databaseId"], kDatabaseId);
  EXPECT_TRUE(body["installationKey"].get<std::string>().starts_with("desktop-"));
  EXPECT_EQ(body["appVersion"], "1.0.37");
  // The archive post is the last request, after the session that supplied its token.
  const auto seen = cloud.seen().back();
  EXPECT_EQ(seen.path, "/api/v1/desktop/backups");
  EXPECT_EQ(seen.header("authorization"), "Bearer " + cloud.token);  // the service's token, trimmed
  EXPECT_EQ(seen.header("content-type"), "application/octet-stream");
  EXPECT_EQ(seen.header("x-database-id"), kDatabaseId);
  EXPECT_EQ(seen.header("x-backup-sha256"), sha256sum(local));
  EXPECT_EQ(seen.header("x-backup-bytes"), std::to_string(fs::file_size(local)));
  // A UUID has 36 characters. Index 14 follows 8 digits, a dash, 4 digits and a dash, and holds
  // the version; 4 marks a random one.
  EXPECT_EQ(seen.header("x-backup-id").size(), 36u);
  EXPECT_EQ(seen.header("x-backup-id")[14], '4');
  EXPECT_EQ(reply["backup"]["id"], seen.header("x-backup-id"));
  // The service hashes what it received, so this checks the bytes sent and not just the header
  // that describes them.
  EXPECT_EQ(cloud.copies().at(0).sha256, sha256sum(local));
  expect_recorded(nullptr);
  // The archive made for the cloud is a manual run of the history.
  const json last = load_schedule_state()["history"][0];
  EXPECT_EQ(last["filePath"], local.string());
  EXPECT_EQ(last["manual"], true);

  // The copy comes back byte for byte.
  const json entry = ok("cloud-backup-list")["backups"].at(0);
  // The list entry goes in unchanged as the payload, so whatever the list returns has to be
  // accepted by the download.
  const json got = ok("cloud-backup-download", entry);
  EXPECT_EQ(got["path"], (folder() / ("cloud-backup-" + entry["id"].get<std::string>() + ".zip")).string());
  // The download has a file name of its own, so this compares two files and not the local archive
  // with itself.
  EXPECT_EQ(sha256sum(got["path"].get<std::string>()), sha256sum(local));
  EXPECT_EQ(got["sha256"], sha256sum(local));
  EXPECT_EQ(got["bytes"], fs::file_size(local));
}

TEST_F(CloudBackupDb, UploadSizeAndPathRules) {
  // 256 * 1024 * 1024 bytes, the largest size accepted; the table below has a file one byte
  // larger. The file must also exist before the symlink is made, because file_of creates the
  // folder.
  const fs::path largest = file_of("maior.zip", 268'435'456);
  const json sent = ok("cloud-backup-run", {{"filePath", " " + largest.string() + " "}});
  EXPECT_EQ(sent["localPath"], largest.string());
  const auto up = cloud.seen().back();
  EXPECT_EQ(up.body_bytes, 268'435'456u);
  EXPECT_EQ(up.header("x-backup-sha256"), sha256sum(largest));
  EXPECT_EQ(up.body_sha256, sha256sum(largest));
  EXPECT_EQ(uploads(), 1u);

  const std::string invalid = "Caminho de arquivo de backup inválido.";
  const fs::path outside = env.dirs.root() / "fora.zip";
  // The file exists and has content, so its refusal below comes from where it lies and not from a
  // missing or empty file.
  qv::test::TempDataDirs::write(outside, "PK segredo");
  fs::create_symlink(outside, folder() / "atalho.zip");
  struct Case {
    std::string path;
    std::string message;
  };
  // The two file_of calls create their files while the table is built. The relative path is
  // refused for its form, and the one with two dots is refused although it leads back to a file
  // that would be accepted. The folder itself and a missing file get the same message.
  const Case cases[] = {
      {file_of("grande.zip", 268'435'457).string(), "O backup excede o limite de 256 MB para envio à nuvem. Contate o suporte."},
      {file_of("vazio.zip", 0).string(), "Arquivo de backup vazio."},
      {"db/Backups/maior.zip", invalid},
      {(folder() / ".." / "Backups" / "maior.zip").string(), invalid},
      {folder().string(), invalid},
      {(folder() / "nenhum.zip").string(), invalid},
      // Outside the backup folders, directly or through a link.
      {outside.string(), invalid},
      {(folder() / "atalho.zip").string(), invalid},
  };
  for (const auto& c : cases) {
    // Even a refused path costs a session, so the count is taken anew for each case. The upload
    // count stays at 1, from the accepted file above.
    const size_t before = sessions();
    EXPECT_EQ(fails("cloud-backup-run", {{"filePath", c.path}}), c.message) << c.path;
    EXPECT_EQ(sessions(), before + 1) << "the session comes first";
    EXPECT_EQ(uploads(), 1u) << c.path << ": nothing sent";
    expect_recorded(c.message);
  }
}

TEST_F(CloudBackupDb, AFailingLocalBackupSendsNoOlderFile) {
  // An older archive in the folder is not what the shop asked to send.
  fs::create_directories(folder());
  // Two archives with known extensions lie ready, one in capitals, so a fallback to an existing
  // file would show up as an upload.
  qv::test::TempDataDirs::write(folder() / "antigo.ZIP", "PK antigo");
  qv::test::TempDataDirs::write(folder() / "antigo.fbk", "fbk antigo");
  BackupTools broken;
  const fs::path gbak = env.dirs.root() / "bin" / "gbak";
  // Stands in for the real tool: it writes its reason to stderr and fails. That text has to reach
  // the user inside the parentheses of the final message.
  qv::test::TempDataDirs::write(gbak, "#!/bin/sh\necho 'sem acesso ao banco' >&2\nexit 3\n");
  fs::permissions(gbak, fs::perms::owner_all);
  // Replaces one tool and leaves the others to the system's lookup. The path is captured by value,
  // so the function object doesn't depend on this local variable.
  broken.tools.find_tool = [gbak](std::string_view n) -> std::optional<fs::path> {
    if (n == "gbak") return gbak;
    return db::system_tools().find_tool(n);
  };
  // Called directly, because the channel helpers have no way to pass in a set of tools.
  auto r = upload_cloud_backup(pool, json{{"user", kAdmin}}, broken);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("Não foi possível gerar ou localizar um backup local para envio (")) << r.error();
  EXPECT_TRUE(r.error().ends_with(").")) << r.error();
  EXPECT_NE(r.error().find("sem acesso ao banco"), std::string::npos) << r.error();
  EXPECT_EQ(uploads(), 0u);
  expect_recorded(r.error());

  // Through the channel, with the folder blocked by a file.
  qv::test::TempDataDirs::write(env.dirs.root() / "bloqueio", "x");
  // A folder can't be created below a regular file, so the local backup fails here without any
  // replaced tool.
  env.dirs.set("QUINTAVELOR_BACKUP_DIR", (env.dirs.root() / "bloqueio" / "Backups").string());
  const std::string message = fails("cloud-backup-run");
  EXPECT_TRUE(message.starts_with("Não foi possível gerar ou localizar um backup local para envio (")) << message;
  EXPECT_EQ(uploads(), 0u);
}

TEST_F(CloudBackupDb, SessionFailuresAreRecorded) {
  const fs::path file = file_of("b.zip", 10);
  struct Case {
    fake::HttpReply reply;
    std::string message;
  };
  // A blank token, a numeric one and a missing one count alike as no token. For an HTTP error, the
  // service's own text wins when the body is JSON that has one; otherwise the message gives the
  // status, as with the HTML page of status 500.
  const Case cases[] = {
      {{.body = R"({"token": "   "})"}, "Servidor não retornou token de sessão de backup."},
      {{.body = R"({"token": 42})"}, "Servidor não retornou token de sessão de backup."},
      {{.body = R"({})"}, "Servidor não retornou token de sessão de backup."},
      {{.status = 403, .body = R"({"error": "Instalação não autorizada."})"}, "Instalação não autorizada."},
      {{.status = 500, .body = "<h1>erro</h1>", .content_type = "text/html"}, "O servidor retornou erro HTTP 500."},
  };
  for (const auto& c : cases) {
    // Returning nullopt leaves a request to the service's normal behaviour, so the session alone
    // is disturbed.
    cloud.set_script([&](const fake::HttpSeen& s) -> std::optional<fake::HttpReply> {
      if (s.path == "/api/v1/desktop/backups/session") return c.reply;
      return std::nullopt;
    });
    EXPECT_EQ(fails("cloud-backup-run", {{"filePath", file.string()}}), c.message);
    expect_recorded(c.message);
    // Listing opens a session too and has to report the same failure.
    EXPECT_EQ(fails("cloud-backup-list"), c.message);
  }
  cloud.set_script([](const fake::HttpSeen& s) -> std::optional<fake::HttpReply> {
    if (s.path == "/api/v1/desktop/backups/session") return fake::HttpReply{.body = "não é json"};
    return std::nullopt;
  });
  // The text after the prefix describes the parse error, so its wording isn't fixed here.
  EXPECT_TRUE(fails("cloud-backup-list").starts_with("Resposta inválida ao iniciar sessão de backup em nuvem: "));
  EXPECT_EQ(uploads(), 0u);

  // The service gone, then back: a success clears the record.
  cloud.set_script({});
  // The address is neither localhost nor loopback and uses plain HTTP, so it is refused by rule,
  // and that refusal is recorded like a failure of the service.
  env.dirs.set("QUINTAVELOR_API_BASE_URL", "http://192.168.0.2:8080");
  EXPECT_EQ(fails("cloud-backup-list"), "Conexão HTTP insegura é permitida apenas para localhost/127.0.0.1. Use HTTPS.");
  expect_recorded("Conexão HTTP insegura é permitida apenas para localhost/127.0.0.1. Use HTTPS.");
  env.dirs.set("QUINTAVELOR_API_BASE_URL", cloud.base());
  ok("cloud-backup-run", {{"filePath", file.string()}});
  expect_recorded(nullptr);
}

TEST_F(CloudBackupDb, ListAndUploadRepliesTakeTheServiceCountsOnlyWhenUsable) {
  const fs::path file = file_of("c.zip", 10);
  struct Case {
    std::string reply;
    json keep;
    json max_bytes;
    json backups;
  };
  const json entry = {{"id", "abc-1"}, {"sha256", std::string(64, 'a')}, {"createdAt", "2025-03-10T21:00:00Z"}, {"bytes", 12939428}, {"extra", true}};
  // A count is taken if it is a whole number and not negative: -1, 1.5 and the strings "5" and "3"
  // fall back to 2 and 268435456, while 0 is kept. A backups value that isn't an array becomes an
  // empty list. Entries pass through whole, including keys such as extra.
  const Case cases[] = {
      {R"({})", 2, 268435456, json::array()},
      {R"({"keep": -1, "maxBytes": "5", "backups": {"id": "x"}})", 2, 268435456, json::array()},
      {R"({"keep": "3", "maxBytes": 1.5})", 2, 268435456, json::array()},
      {R"({"keep": 0, "maxBytes": 100, "backups": [)" + entry.dump() + "]}", 0, 100, json::array({entry})},
  };
  for (const auto& c : cases) {
    cloud.set_script([&](const fake::HttpSeen& s) -> std::optional<fake::HttpReply> {
      // The method isn't checked, so the same body answers both the listing and the upload. The
      // session has a longer path and works as usual.
      if (s.path == "/api/v1/desktop/backups") return fake::HttpReply{.body = c.reply};
      return std::nullopt;
    });
    EXPECT_EQ(ok("cloud-backup-list"),
              (json{{"success", true}, {"backups", c.backups}, {"keep", c.keep}, {"maxBytes", c.max_bytes}}))
        << c.reply;
    const json sent = ok("cloud-backup-run", {{"filePath", file.string()}});
    EXPECT_EQ(sent["keep"], c.keep) << c.reply;
    // None of these replies describes the stored backup, and the upload still succeeds with null
    // in its place.
    EXPECT_EQ(sent["backup"], nullptr);
  }
  cloud.set_script([](const fake::HttpSeen& s) -> std::optional<fake::HttpReply> {
    if (s.path == "/api/v1/desktop/backups") return fake::HttpReply{.body = "[quebrado"};
    return std::nullopt;
  });
  const std::string list_error = fails("cloud-backup-list");
  EXPECT_TRUE(list_error.starts_with("Resposta inválida ao listar backups em nuvem: ")) << list_error;
  expect_recorded(list_error);
  EXPECT_TRUE(fails("cloud-backup-run", {{"filePath", file.string()}}).starts_with("Resposta inválida ao enviar backup em nuvem: "));
}

TEST_F(CloudBackupDb, DownloadIdsAndHashes) {
  const std::string content = "PK\x03\x04 conteúdo do backup";
  const std::string right = sha256_hex(content);
  // The script captures this by reference, so changing it in the loop below changes the next
  // answer without a new script.
  std::string header = right;
  cloud.set_script([&](const fake::HttpSeen& s) -> std::optional<fake::HttpReply> {
    if (s.method == "GET" && s.path.starts_with("/api/v1/desktop/backups/"))
      return fake::HttpReply{.body = content, .content_type = "application/zip", .headers = {{"X-Backup-SHA256", header}}};
    return std::nullopt;
  });
  record_cloud_backup_error(std::string("anterior"));
  // In turn: a lone dot, a slash, 65 characters, blanks, a number and no id at all. Because the id
  // becomes part of a URL and of a file name, it is checked before a session is opened, unlike the
  // path of an upload.
  for (const json& bad : {json{{"id", "."}}, json{{"id", "a/b"}}, json{{"id", std::string(65, 'a')}}, json{{"id", "  "}},
                          json{{"id", 7}}, json{{"sha256", right}}}) {
    EXPECT_EQ(fails("cloud-backup-download", bad), "Identificador de backup em nuvem inválido.") << bad.dump();
  }
  EXPECT_TRUE(cloud.seen().empty()) << "refused before any request";
  // A refused id is a mistake in the request and no cloud failure, so the older error stays.
  expect_recorded("anterior");

  const json got = ok("cloud-backup-download", {{"id", " abc-1 "}});
  EXPECT_EQ(cloud.seen().back().path, "/api/v1/desktop/backups/abc-1?databaseId=" + std::string(kDatabaseId));
  EXPECT_EQ(cloud.seen().back().header("authorization"), "Bearer " + cloud.token);
  EXPECT_EQ(got["path"], (folder() / "cloud-backup-abc-1.zip").string());
  EXPECT_EQ(got["sha256"], right);
  expect_recorded(nullptr);

  const std::string mismatch = "Integridade do backup baixado falhou (SHA-256 divergente).";
  std::string upper = right;
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  const std::string wrong(64, 'b');
  struct Case {
    json payload_hash;  // null: none sent
    std::string header;
    bool ok;
  };
  // The payload's hash is used when it has 64 hex digits, otherwise the header's after trimming.
  // In the second row, 64 times b is well formed and wrong, so the download fails although the
  // header is right.
  const Case cases[] = {
      {upper, wrong, true},                        // the payload's hash beats the header's, case ignored
      {wrong, right, false},
      {right.substr(0, 63), wrong, false},         // 63 digits: ignored, the header decides
      {right.substr(0, 63), " " + right + "\t", true},
      {42, right, true},
      {nullptr, "não-hex", true},                  // no usable hash anywhere: kept unchecked
      {nullptr, std::string(64, 'g'), true},
  };
  for (const auto& c : cases) {
    header = c.header;
    json payload = {{"id", "abc-1"}};
    if (!c.payload_hash.is_null()) payload["sha256"] = c.payload_hash;
    if (c.ok) {
      EXPECT_EQ(ok("cloud-backup-download", payload)["sha256"], right) << payload.dump() << " " << c.header;
    } else {
      EXPECT_EQ(fails("cloud-backup-download", payload), mismatch) << payload.dump() << " " << c.header;
      expect_recorded(mismatch);
      // The earlier copy stays; no part file is left.
      EXPECT_EQ(qv::test::read_text(folder() / "cloud-backup-abc-1.zip"), content);
    }
  }
  // The comparison with a single name would fail if a part file or a second copy were left by any
  // of the cases above.
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(folder())) names.push_back(e.path().filename().string());
  EXPECT_EQ(names, std::vector<std::string>{"cloud-backup-abc-1.zip"});

  // A refusal of the service is not kept as the last error.
  record_cloud_backup_error(std::nullopt);
  cloud.set_script({});
  EXPECT_EQ(fails("cloud-backup-download", {{"id", "nao-existe"}}), "Backup não encontrado.");
  expect_recorded(nullptr);
  // The payload may be the id itself.
  EXPECT_FALSE(download_cloud_backup(pool, json("nao-existe")));
}

TEST_F(CloudBackupDb, DownloadSizeLimit) {
  // Captured by reference in the script, so each assignment sets the length of the next generated
  // body.
  uint64_t size = 0;
  // The answer gives no length, so the limit can't be checked from the headers and has to hold
  // while the bytes arrive.
  cloud.set_script([&](const fake::HttpSeen& s) -> std::optional<fake::HttpReply> {
    if (s.method == "GET" && s.path.starts_with("/api/v1/desktop/backups/"))
      return fake::HttpReply{.generated = size, .send_length = false, .content_type = "application/zip"};
    return std::nullopt;
  });
  // 257 * 1024 * 1024, which is 1 MiB above the largest upload and the last size accepted.
  size = 269'484'032;
  const json kept = ok("cloud-backup-download", {{"id", "grande"}});
  EXPECT_EQ(kept["bytes"], 269'484'032u);
  EXPECT_EQ(fs::file_size(folder() / "cloud-backup-grande.zip"), 269'484'032u);
  EXPECT_EQ(kept["sha256"], sha256sum(folder() / "cloud-backup-grande.zip"));

  // One byte more: refused, and the copy kept before stays as it was.
  size = 269'484'033;
  EXPECT_EQ(fails("cloud-backup-download", {{"id", "grande"}}), "Backup baixado excede o limite de segurança de 256 MB.");
  expect_recorded("Backup baixado excede o limite de segurança de 256 MB.");
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(folder())) names.push_back(e.path().filename().string());
  EXPECT_EQ(names, std::vector<std::string>{"cloud-backup-grande.zip"});
  EXPECT_EQ(fs::file_size(folder() / "cloud-backup-grande.zip"), 269'484'032u);

  // Headers of an accepted answer, then the connection closes: a cut download, recorded, nothing kept.
  cloud.set_script([&](const fake::HttpSeen& s) -> std::optional<fake::HttpReply> {
    if (s.method == "GET" && s.path.starts_with("/api/v1/desktop/backups/"))
      return fake::HttpReply{.announced = 1000, .content_type = "application/zip"};
    return std::nullopt;
  });
  const std::string cut = fails("cloud-backup-download", {{"id", "grande"}});
  EXPECT_TRUE(cut.starts_with("Falha ao baixar backup em nuvem: ")) << cut;
  expect_recorded(cut);
  names.clear();
  for (const auto& e : fs::directory_iterator(folder())) names.push_back(e.path().filename().string());
  EXPECT_EQ(names, std::vector<std::string>{"cloud-backup-grande.zip"});
  EXPECT_EQ(fs::file_size(folder() / "cloud-backup-grande.zip"), 269'484'032u);
  cloud.set_script([&](const fake::HttpSeen& s) -> std::optional<fake::HttpReply> {
    if (s.method == "GET" && s.path.starts_with("/api/v1/desktop/backups/"))
      return fake::HttpReply{.generated = size, .send_length = false, .content_type = "application/zip"};
    return std::nullopt;
  });

  // A new download of the same id replaces it.
  size = 1000;
  EXPECT_EQ(ok("cloud-backup-download", {{"id", "grande"}})["bytes"], 1000);
  EXPECT_EQ(qv::test::read_text(folder() / "cloud-backup-grande.zip"), fake::pattern_bytes(1000));
  expect_recorded(nullptr);
}

TEST_F(CloudBackupDb, TheScheduledRunHandsItsArchiveOverWhenSwitchedOn) {
  // The schedule itself is off. The run below is asked for directly and still uploads, because
  // sending to the cloud hangs on a switch of its own, which is on until cloud-backup-enable turns
  // it off.
  ok("backup-schedule-save", {{"enabled", false}, {"days", {1, 2, 3, 4, 5}}, {"time", "18:00"}});
  const json state = ok("backup-schedule-run")["state"];
  const std::string archive = state["history"][0]["filePath"].get<std::string>();
  // Fatal if it fails, since the next line reads the last request as the upload.
  ASSERT_EQ(uploads(), 1u);
  EXPECT_EQ(cloud.seen().back().header("x-backup-sha256"), sha256sum(archive));
  expect_recorded(nullptr);

  // Refused by the service: recorded, and the run still succeeds.
  cloud.set_script([](const fake::HttpSeen& s) -> std::optional<fake::HttpReply> {
    // The session still works, so the refusal meets the archive itself. Its text comes from the
    // message key here, where the refused session earlier used error.
    if (s.method == "POST" && s.path == "/api/v1/desktop/backups")
      return fake::HttpReply{.status = 413, .body = R"({"message": "Cota excedida."})"};
    return std::nullopt;
  });
  EXPECT_EQ(ok("backup-schedule-run")["state"]["history"][0]["success"], true);
  expect_recorded("Cota excedida.");
  EXPECT_EQ(ok("backup-schedule-status")["state"]["cloudError"], "Cota excedida.");

  cloud.set_script({});
  ok("cloud-backup-enable", {{"enabled", false}});
  // Counts requests of all kinds, so not even a session may be opened while the switch is off.
  const size_t before = cloud.seen().size();
  ok("backup-schedule-run");
  EXPECT_EQ(cloud.seen().size(), before) << "switched off: nothing sent";
  // The screen's own button sends whatever the switch says.
  ok("cloud-backup-run");
  // The first run, the run that was refused and the button make 3; the run with the switch off
  // adds none.
  EXPECT_EQ(uploads(), 3u);
  expect_recorded(nullptr);
}

TEST_F(CloudBackupDb, DispatcherNames) {
  // The dispatcher takes dotted names, where the channels above use hyphens, and these calls carry
  // no user.
  EXPECT_EQ(cloud_recovery_dispatch(pool, "cloud.backup.enable", {{"enabled", true}}).value,
            (json{{"success", true}, {"enabled", true}}));
  EXPECT_TRUE(cloud_recovery_dispatch(pool, "updates.status", json::object()).is_value());
  // Names must match exactly, including case, and a bare prefix isn't enough. Such a name is
  // reported as not belonging here, which differs from a command that failed.
  for (const char* name : {"cloud.backup.List", "Cloud.backup.run", "recovery.Info", "cloud.backup"})
    EXPECT_TRUE(cloud_recovery_dispatch(pool, name, json::object()).is_not_mine()) << name;
  EXPECT_TRUE(cloud_recovery_dispatch(pool, "cloud.backup.list", json::object()).is_value());
}

}  // namespace
}  // namespace qv::upkeep
