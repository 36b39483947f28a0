// The iFood configuration and access token through the channels, against
// one private database and a loopback TLS server standing in for the
// marketplace's API (its certificate from a test CA made with openssl here).
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>

#include "app/router.hpp"
#include "db/catalogue_snapshot.hpp"
#include "fiscal/tls_test_server.hpp"
#include "food/food_schema.hpp"
#include "food/ifood_catalog.hpp"
#include "food/ifood_config.hpp"
#include "food/ifood_fake.hpp"
#include "support/channel_calls.hpp"
#include "support/test_db.hpp"

namespace qv::food {
namespace {

// Drives the configuration, authentication and catalogue channels, then checks what they leave in
// the database and what they send over the network. The fixture shares one database between its
// tests and clears only the configuration row, so tests that use other tables prepare those
// themselves. Stored credentials are opened by a separate Python script, which ties the sealed
// format to something other than the code under test. A FakeIfood, while it lives, redirects
// outgoing calls to itself through environment variables, so it has to be created before the
// channel call it should answer.
const std::string kSecret = "segredo+muito/secreto&=ç";

class IfoodConfigTest : public ::testing::Test {
 protected:
  // A failed assertion inside make() returns only from make(), so the pool is checked again here
  // before a test can dereference it. Deleting the row lets a test begin as an unconfigured
  // installation.
  void SetUp() override {
    shared->make();
    ASSERT_TRUE(shared->pool);
    shared->tdb->exec("DELETE FROM FOOD_IFOOD_CONFIG");
  }
  // Looks the pool up at each call, so it follows renew_pool(). A reference kept from before a
  // renewal would dangle, because the old pool object is destroyed.
  const db::DbPool& pool() { return *shared->pool; }
  // The payload is taken by value, so adding the user does not touch the caller's object.
  json ok(std::string_view channel, json payload = json::object()) {
    payload["user"] = kUser;
    return test::channel_ok(pool(), channel, payload);
  }
  std::string fails(std::string_view channel, json payload = json::object()) {
    payload["user"] = kUser;
    return test::channel_fails(pool(), channel, payload);
  }
  // Reads the row through the test's own connection and not through a channel, so sealed columns
  // appear exactly as stored. Without a row it gives a null JSON value.
  json stored() {
    auto r = test::query_json(shared->tdb->admin(), "SELECT FIRST 1 * FROM FOOD_IFOOD_CONFIG ORDER BY ID");
    return r.empty() ? json() : r[0];
  }
  // The sealed text opened by an independent implementation.
  std::string python_open(const std::string& column, const std::string& sealed) {
    // The script derives the key from the application password with HKDF-SHA256, takes the first
    // 12 bytes after the prefix as the nonce and passes the column name as associated data. A
    // value sealed for one column therefore does not open under another's name.
    const fs::path script = certs() / "open.py";
    std::ofstream(script) << "import base64,sys\n"
                             "from cryptography.hazmat.primitives.kdf.hkdf import HKDF\n"
                             "from cryptography.hazmat.primitives import hashes\n"
                             "from cryptography.hazmat.primitives.ciphers.aead import AESGCM\n"
                             "key=HKDF(algorithm=hashes.SHA256(),length=32,salt=None,"
                             "info=b'quintavelor ifood credentials v1').derive(sys.argv[1].encode())\n"
                             "b=base64.b64decode(sys.argv[3][len('enc:v1:'):])\n"
                             "sys.stdout.write(AESGCM(key).decrypt(b[:12],b[12:],sys.argv[2].encode()).decode())\n";
    const fs::path out = certs() / "open.out";
    const std::string cmd = fmt::format("python3 '{}' '{}' '{}' '{}' > '{}'", script.string(), kAppPassword, column,
                                        sealed, out.string());
    // A value that fails authentication makes Python exit with an error, so a wrong key or column
    // shows up here and not only as an empty result.
    EXPECT_EQ(std::system(cmd.c_str()), 0);
    std::ifstream in(out);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  // The three switches deliberately arrive in different forms, true, "sim" and 0, and are expected
  // back as 1, 1 and 0.
  void save(const std::string& secret) {
    EXPECT_EQ(ok("food-ifood-config-save", {{"clientId", "cli-1"}, {"clientSecret", secret}, {"merchantId", "m-9"},
                                            {"autoAceitar", true}, {"autoImprimir", "sim"}, {"ativo", 0}}),
              (json{{"success", true}}));
  }
};

TEST_F(IfoodConfigTest, TheScreenNeverSeesTheSecretNorTheTokenAndAnEmptySecretKeepsTheStoredOne) {
  // No row exists yet, and the channel still answers with a full set of empty defaults.
  EXPECT_EQ(ok("food-ifood-config-get"),
            (json{{"CLIENT_ID", ""}, {"CLIENT_SECRET", ""}, {"MERCHANT_ID", ""}, {"AUTO_ACEITAR", 0},
                  {"AUTO_IMPRIMIR", 0}, {"ATIVO", 0}, {"HAS_TOKEN", false}}));
  EXPECT_EQ(fails("food-ifood-auth"), std::string(kIfoodNotConfigured));
  save(kSecret);
  const std::string sealed = stored()["CLIENT_SECRET"];
  EXPECT_TRUE(sealed.starts_with("enc:v1:")) << sealed;
  EXPECT_EQ(python_open("CLIENT_SECRET", sealed), kSecret);
  // An empty secret means "unchanged": the screen never receives the stored one, so it could not
  // send it back.
  save("");
  EXPECT_EQ(python_open("CLIENT_SECRET", stored()["CLIENT_SECRET"]), kSecret);
  const json got = ok("food-ifood-config-get");
  EXPECT_EQ(got["CLIENT_SECRET"], "");
  EXPECT_FALSE(got.contains("ACCESS_TOKEN"));
  EXPECT_EQ(got["CLIENT_ID"], "cli-1");
  EXPECT_EQ(got["AUTO_ACEITAR"], 1);
  EXPECT_EQ(got["AUTO_IMPRIMIR"], 1);
  EXPECT_EQ(got["ATIVO"], 0);
  EXPECT_EQ(got["HAS_TOKEN"], false);
  // Searches the whole reply, so the secret would be found under any key.
  EXPECT_EQ(got.dump().find(kSecret), std::string::npos);

  // A clear older secret is used as it is and sealed at the next save.
  shared->tdb->exec("UPDATE FOOD_IFOOD_CONFIG SET CLIENT_SECRET = 'antigo-claro'");
  auto c = load_ifood_config(pool());
  ASSERT_TRUE(c) << c.error();
  EXPECT_EQ(c->client_secret, "antigo-claro");
  // The save carries no secret, yet it rewrites the clear one it found in sealed form.
  save("");
  const std::string resealed = stored()["CLIENT_SECRET"];
  EXPECT_TRUE(resealed.starts_with("enc:v1:"));
  EXPECT_EQ(python_open("CLIENT_SECRET", resealed), "antigo-claro");
  // A value that does not open (another column's, or damaged) reads as empty.
  EXPECT_EQ(open_ifood_credential("ACCESS_TOKEN", resealed), "");
  // Four base64 characters hold three bytes, fewer than the 12 the nonce alone needs, so there is
  // nothing to open.
  EXPECT_EQ(open_ifood_credential("CLIENT_SECRET", "enc:v1:AAAA"), "");
  // A sealed secret this machine cannot open (its key changed) is kept as it is by a save without one.
  shared->tdb->exec("UPDATE FOOD_IFOOD_CONFIG SET CLIENT_SECRET = 'enc:v1:AAAA'");
  save("");
  // Reading gives empty for this value, but the save must not store that emptiness over it; the
  // sealed text would be lost for good.
  EXPECT_EQ(stored()["CLIENT_SECRET"], "enc:v1:AAAA");
}

TEST_F(IfoodConfigTest, AnOlderNarrowSecretColumnIsWidenedForTheSealedSecret) {
  auto& t = *shared->tdb;
  // The attachments that used the table keep it in use: ended (the pool's)
  // or replaced (the test's own), they let it be dropped.
  for (int64_t a : t.user_attachments()) t.kill_attachment(a);
  // The loop above may not have spared sessions that used the table, so the test's own connection
  // is replaced before the DROP.
  t.reattach_admin();
  t.exec("DROP TABLE FOOD_IFOOD_CONFIG");
  t.exec("CREATE TABLE FOOD_IFOOD_CONFIG (ID INTEGER GENERATED BY DEFAULT AS IDENTITY PRIMARY KEY, CLIENT_ID "
         "VARCHAR(120), CLIENT_SECRET VARCHAR(200), MERCHANT_ID VARCHAR(120), ACCESS_TOKEN BLOB SUB_TYPE TEXT, "
         "TOKEN_EXPIRA_EM TIMESTAMP, AUTO_ACEITAR SMALLINT DEFAULT 0 NOT NULL, AUTO_IMPRIMIR SMALLINT DEFAULT 0 NOT "
         "NULL, ATIVO SMALLINT DEFAULT 0 NOT NULL)");
  // A new pool: the ended attachments would each fail once.
  shared->renew_pool();
  // Once marked done, the schema step runs nothing more in this process; the reset makes it look
  // at the rebuilt table.
  food_schema_once().reset();
  auto widened = ensure_food_schema(pool());
  ASSERT_TRUE(widened) << widened.error();
  // Asks the system tables for the length in characters, which does not depend on how many bytes
  // the character set uses.
  const auto width = [&] {
    return test::query_json(t.admin(),
                            "SELECT f.RDB$CHARACTER_LENGTH AS N FROM RDB$RELATION_FIELDS rf JOIN RDB$FIELDS f ON "
                            "f.RDB$FIELD_NAME = rf.RDB$FIELD_SOURCE WHERE rf.RDB$RELATION_NAME = 'FOOD_IFOOD_CONFIG' "
                            "AND rf.RDB$FIELD_NAME = 'CLIENT_SECRET'")[0]["N"];
  };
  EXPECT_EQ(width(), 400);
  // A secret of 150 characters is about 250 once sealed.
  const std::string longest(150, 'k');
  test::channel_ok(pool(), "food-ifood-config-save", {{"clientId", "cli-1"}, {"clientSecret", longest}, {"user", kUser}});
  // Worked out: 12 bytes of nonce, 150 of text and a 16-byte tag make 178, which is 240 in base64
  // and 247 with the prefix. That would not fit the former 200.
  EXPECT_EQ(python_open("CLIENT_SECRET", stored()["CLIENT_SECRET"]), longest);
  // A second full run over the widened column must succeed and leave its width alone.
  food_schema_once().reset();
  ASSERT_TRUE(ensure_food_schema(pool()));
  EXPECT_EQ(width(), 400);
}

TEST_F(IfoodConfigTest, TokenLifetimes) {
  // Two minutes are taken off the announced lifetime, with a floor of 60 seconds: 21600 gives
  // 21480, 181 gives 61, and 150 would give 30 but is raised to 60. A missing, fractional, textual
  // or too large value falls back to 21480; the last case is one above the int64 maximum.
  struct Case {
    json reply;
    int64_t seconds;
  } cases[] = {{{{"expiresIn", 21600}}, 21480}, {{{"expiresIn", 150}}, 60},  {{{"expiresIn", 180}}, 60},
               {{{"expiresIn", 181}}, 61},      {json::object(), 21480},     {{{"expiresIn", 3600.5}}, 21480},
               {{{"expiresIn", "3600"}}, 21480},        {{{"expiresIn", 9223372036854775808ULL}}, 21480}};
  for (const auto& c : cases) EXPECT_EQ(ifood_token_lifetime(c.reply), c.seconds) << c.reply.dump();
}

TEST_F(IfoodConfigTest, TheTokenIsAskedWithTheFormAndStoredSealed) {
  save(kSecret);
  FakeIfood fake({{200, R"({"accessToken":"tok-abc","type":"bearer","expiresIn":21600})"}});
  ::testing::internal::CaptureStderr();
  // Taken before the call, so that it can serve as the lower bound for the expiry.
  const auto before = std::chrono::system_clock::now();
  const json r = ok("food-ifood-auth");
  // The log output is kept because it is searched for the secret and the token further down.
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(r["success"], true);
  EXPECT_EQ(r["authenticated"], true);
  EXPECT_EQ(r["message"], "Autenticado com sucesso na API iFood Merchant v1.0!");
  auto requests = fake.requests(1);
  ASSERT_EQ(requests.size(), 1u);
  const std::string& req = requests[0];
  EXPECT_TRUE(req.starts_with("POST /authentication/v1.0/oauth/token HTTP/1.1\r\n")) << req;
  EXPECT_NE(req.find("Content-Type: application/x-www-form-urlencoded\r\n"), std::string::npos);
  // The secret holds characters that would break a form body: a bare & would end the field and a +
  // would read as a space. The ç goes out as its two UTF-8 bytes.
  EXPECT_TRUE(req.ends_with("\r\n\r\ngrantType=client_credentials&clientId=cli-1&clientSecret=segredo%2Bmuito%2Fsecreto%26%3D%C3%A7"))
      << req;
  const json row = stored();
  const std::string token = row["ACCESS_TOKEN"];
  EXPECT_TRUE(token.starts_with("enc:v1:"));
  EXPECT_EQ(python_open("ACCESS_TOKEN", token), "tok-abc");
  // The expiry: now + 21480 s (the second of the call, or the next).
  std::tm tm{};
  // The expiry is local time without a zone; -1 lets mktime work out whether daylight saving
  // applies.
  tm.tm_isdst = -1;
  const std::string exp = r["expiresAt"];
  ASSERT_TRUE(strptime(exp.c_str(), "%Y-%m-%d %H:%M:%S", &tm)) << exp;
  const auto at = std::chrono::system_clock::from_time_t(std::mktime(&tm));
  // The text has whole seconds only, so the start is rounded down. A call at 10:00:00.9 may count
  // from 10:00:00, which an unrounded bound would reject.
  EXPECT_GE(at - std::chrono::floor<std::chrono::seconds>(before), std::chrono::seconds(21480));
  EXPECT_LE(at - std::chrono::system_clock::now(), std::chrono::seconds(21481));
  EXPECT_TRUE(ok("food-ifood-config-get")["HAS_TOKEN"]);
  for (const std::string& s : {r.dump(), err, ok("food-ifood-config-get").dump()}) {
    EXPECT_EQ(s.find(kSecret), std::string::npos);
    EXPECT_EQ(s.find("tok-abc"), std::string::npos);
  }

  // While valid the stored token is used; at its expiry second it is not.
  auto c = load_ifood_config(pool());
  ASSERT_TRUE(c);
  auto v = valid_ifood_token(pool(), *c);
  ASSERT_TRUE(v);
  EXPECT_EQ(*v, "tok-abc");
  // The count is still one, so the token came from the stored configuration without another
  // request.
  EXPECT_EQ(fake.requests(1).size(), 1u);
  const std::time_t now = std::time(nullptr);
  std::tm lt{};
  localtime_r(&now, &lt);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &lt);
  // Changes only the loaded copy, not the row. The expiry is set to the present second, written
  // with a T between date and time.
  c->token_expiry = buf;
  ASSERT_TRUE(valid_ifood_token(pool(), *c));
  // A second request shows that a token at its expiry second is already treated as used up.
  EXPECT_EQ(fake.requests(2).size(), 2u);
}

TEST_F(IfoodConfigTest, OAuthFailuresKeepTheStoredTokenAndNameNoSecret) {
  save(kSecret);
  {
    FakeIfood fake({{401, "unauthorized"}});
    const std::string e = fails("food-ifood-auth");
    // The server's status and body are passed on in the message, but nothing from the request is.
    EXPECT_EQ(e, "iFood OAuth retornou HTTP 401: unauthorized");
  }
  {
    FakeIfood fake({{200, "<html>"}});
    EXPECT_TRUE(fails("food-ifood-auth").starts_with("Resposta OAuth iFood inválida: "));
  }
  {
    // The token is two spaces: present in the reply, but blank once trimmed.
    FakeIfood fake({{200, R"({"accessToken":"  "})"}});
    EXPECT_EQ(fails("food-ifood-auth"), "Token de acesso vazio retornado pelo iFood.");
  }
  // None of the three failed replies may leave anything in the token column.
  EXPECT_TRUE(stored()["ACCESS_TOKEN"].is_null());
  ::setenv("QUINTAVELOR_IFOOD_BASE_URL", "http://127.0.0.1:1", 1);
  // An address with plain http is refused with the client initialisation error. The variable is
  // unset by hand afterwards because no FakeIfood is alive to do it.
  const std::string plain = fails("food-ifood-auth");
  ::unsetenv("QUINTAVELOR_IFOOD_BASE_URL");
  EXPECT_TRUE(plain.starts_with("Erro ao inicializar cliente HTTP iFood: ")) << plain;
  EXPECT_EQ(plain.find(kSecret), std::string::npos);

  shared->tdb->exec("UPDATE FOOD_IFOOD_CONFIG SET CLIENT_SECRET = ''");
  // A row without a secret gets its own message, unlike the case where no row exists at all.
  EXPECT_EQ(fails("food-ifood-auth"), "Client ID e Client Secret do iFood são obrigatórios.");
}


TEST_F(IfoodConfigTest, TheCatalogueSyncMapsProductsAndAddOnsAndPushesThePrices) {
  auto& t = *shared->tdb;
  // The map has a schema step of its own, which must run before the DELETE below can find the
  // table.
  ASSERT_TRUE(ensure_ifood_catalog_schema(pool()));
  t.exec("DELETE FROM FOOD_IFOOD_CATALOGO_MAP");
  // Products left by other tests are switched off, so exactly the two activated below are mapped.
  t.exec("UPDATE ESTOQUE SET ATIVO = 0");
  t.exec("DELETE FROM FOOD_ADICIONAIS");
  t.exec("UPDATE OR INSERT INTO ESTOQUE (ID, DESCRICAO, PRECO_VENDA, ATIVO) VALUES (7, 'Burger', 25.5, 1) MATCHING (ID)");
  // A product without a price is still mapped; its NULL is sent as 0.0 later on.
  t.exec("UPDATE OR INSERT INTO ESTOQUE (ID, DESCRICAO, PRECO_VENDA, ATIVO) VALUES (3, 'Açaí', NULL, 1) MATCHING (ID)");
  t.exec("INSERT INTO FOOD_ADICIONAIS (ID, ID_GRUPO, NOME, PRECO, ATIVO) VALUES (5, 1, 'Bacon', 4, 1)");
  save(kSecret);
  // The saved configuration is inactive, so the sync stops after the local map and still reports
  // success.
  json r = ok("food-ifood-catalog-sync");
  EXPECT_EQ(r, (json{{"success", true}, {"produtosMapeados", 2}, {"adicionaisMapeados", 1}, {"remoteSynced", false},
                     {"message", "Mapa local atualizado. Configure credenciais iFood ativas para envio remoto."}}));
  json list = ok("food-ifood-catalog-list");
  ASSERT_EQ(list.size(), 3u);
  std::set<std::string> codes;
  for (const auto& e : list) {
    codes.insert(e["EXTERNAL_CODE"].get<std::string>());
    EXPECT_EQ(e["STATUS"], "LOCAL_PRONTO");
  }
  EXPECT_EQ(codes, (std::set<std::string>{"PROD-7", "PROD-3", "ADDON-5"}));

  // A second sync after a price change updates the entry, makes none.
  t.exec("UPDATE ESTOQUE SET PRECO_VENDA = 27 WHERE ID = 7");
  ok("food-ifood-catalog-sync");
  // Three entries as before: the sync recognises items it has already mapped.
  EXPECT_EQ(test::query_json(t.admin(), "SELECT COUNT(*) AS N FROM FOOD_IFOOD_CATALOGO_MAP")[0]["N"], 3);

  // Active with a merchant: one PATCH with the price list; a 404 leaves the map local.
  ok("food-ifood-config-save", {{"clientId", "cli-1"}, {"merchantId", "loja 1/a"}, {"ativo", true}});
  {
    // Two replies are scripted because no token is stored yet: the first answers the token
    // request, the second the price list.
    FakeIfood fake({{200, R"({"accessToken":"tok-cat","expiresIn":21600})"}, {204, ""}});
    r = ok("food-ifood-catalog-sync");
    EXPECT_EQ(r["remoteSynced"], true);
    EXPECT_EQ(r["message"], "Catálogo e preços enviados à API iFood com sucesso.");
    auto reqs = fake.requests(2);
    ASSERT_EQ(reqs.size(), 2u);
    const std::string& patch = reqs[1];
    // The merchant is a single path segment, so its space and slash are escaped; a bare slash
    // would address another path.
    EXPECT_TRUE(patch.starts_with("PATCH /catalog/v2.0/merchants/loja%201%2Fa/items/price HTTP/1.1\r\n")) << patch;
    EXPECT_NE(patch.find("Authorization: Bearer tok-cat\r\n"), std::string::npos);
    // Products come first in ascending order of ID, then the add-on. The 27.0 shows that the
    // changed price is sent.
    EXPECT_TRUE(patch.ends_with(
        "\r\n\r\n[{\"itemId\":\"PROD-3\",\"price\":{\"value\":0.0}},{\"itemId\":\"PROD-7\",\"price\":{\"value\":27.0}},"
        "{\"itemId\":\"ADDON-5\",\"price\":{\"value\":4.0}}]"))
        << patch;
    for (const auto& e : ok("food-ifood-catalog-list")) EXPECT_EQ(e["STATUS"], "SINCRONIZADO");
  }
  {
    // One reply is enough here, since the token stored by the previous sync is still valid and
    // only the price list goes out.
    FakeIfood fake({{404, "not found"}});
    r = ok("food-ifood-catalog-sync");
    EXPECT_EQ(r["remoteSynced"], false);
    EXPECT_EQ(r["message"],
              "Mapa local atualizado; API iFood retornou HTTP 404 (verifique se os códigos externos já existem no "
              "portal iFood).");
    // A refused push takes entries back from SINCRONIZADO, so the status reflects the latest
    // attempt.
    for (const auto& e : ok("food-ifood-catalog-list")) EXPECT_EQ(e["STATUS"], "LOCAL_PRONTO");
  }
}

TEST_F(IfoodConfigTest, SaveMapWritesOneEntryPerLocalItem) {
  ASSERT_TRUE(ensure_ifood_catalog_schema(pool()));
  shared->tdb->exec("DELETE FROM FOOD_IFOOD_CATALOGO_MAP");
  // No external code is given, so one is built from the upper-cased type and the ID: "adicional"
  // and 5 make ADICIONAL-5. The sync uses the prefix ADDON for add-ons instead.
  EXPECT_EQ(ok("food-ifood-catalog-save-map", {{"tipoItem", "adicional"}, {"idLocal", 5}, {"nomeLocal", "Bacon"}}),
            (json{{"success", true}}));
  // The same type and ID address the existing entry, so this call updates it; its reply also
  // carries the entry's ID.
  const json again = ok("food-ifood-catalog-save-map", {{"tipoItem", "adicional"}, {"idLocal", 5}, {"disponivel", false}});
  EXPECT_EQ(again["success"], true);
  EXPECT_TRUE(again["id"].is_number_integer());
  const json list = ok("food-ifood-catalog-list");
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["TIPO_ITEM"], "ADICIONAL");
  EXPECT_EQ(list[0]["EXTERNAL_CODE"], "ADICIONAL-5");
  EXPECT_EQ(list[0]["DISPONIVEL"], 0);
  EXPECT_EQ(list[0]["STATUS"], "PENDENTE");
  // Only a positive JSON integer is accepted. Even the text "12" is refused, although
  // bare_or_member_id takes that form.
  for (const json& bad : {json(0), json("12"), json(1.5), json(-3), json(nullptr)})
    EXPECT_EQ(fails("food-ifood-catalog-save-map", {{"idLocal", bad}}),
              "Informe o item local para vincular ao catálogo iFood.")
        << bad.dump();
  // The refused calls wrote nothing: the single entry from before is still the only one.
  EXPECT_EQ(ok("food-ifood-catalog-list").size(), 1u);
}

}  // namespace
}  // namespace qv::food
