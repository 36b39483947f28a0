// Static PIX through the screens' channels on a real database: the settings
// row, the payment code field by field (read back with a TLV parser of our
// own, its CRC checked by python3-crcmod) and the refusals.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <regex>

#include "platform/child_process.hpp"
#include "sales/pdv_pix_local.hpp"
#include "sales/qr_code.hpp"
#include "support/channel_calls.hpp"
#include "support/test_db.hpp"

namespace qv::sales {
namespace {

// Saves settings through the PIX channels, generates payment codes from them and takes the codes
// apart again. Most tests call save() to put the single settings row into a known state, then
// generate(), which sends the request and returns the code's top-level fields. get() picks one
// field and a second tlv() call opens a nested one. The settings row outlives each test, so a test
// that depends on it saves it first.
const json kUser = {{"id", 1}, {"nome", "gerente"}, {"privilegio", "Administrador"}};

// One database for the file: the table's schema flag is process-wide.
class SharedDatabase : public ::testing::Environment {
 public:
  void make() {
    if (tdb) return;
    tdb = std::make_unique<test::TestDatabase>();
    auto p = db::build_pool(tdb->config(3));
    ASSERT_TRUE(p) << db::db_error_message(p.error());
    pool = std::make_unique<db::DbPool>(*p);
    // The process may already have noted the table as checked in another database; clearing that
    // flag makes the check run again for this one.
    reset_pix_local_schema_check();
  }
  void TearDown() override {
    // Connections close before the database they point at goes away.
    pool.reset();
    tdb.reset();
  }
  std::unique_ptr<test::TestDatabase> tdb;
  std::unique_ptr<db::DbPool> pool;
};

SharedDatabase* const shared = static_cast<SharedDatabase*>(::testing::AddGlobalTestEnvironment(new SharedDatabase));

// Fields of an EMV payload in their order; nested ones parsed on demand.
using Fields = std::vector<std::pair<std::string, std::string>>;

// An element is two characters of id, two digits of length and then the value: "0502A1" gives id
// 05 with the value A1. Lengths count bytes. Broken input is reported through EXPECT, so parsing
// goes on where it can.
Fields tlv(std::string_view s) {
  Fields out;
  while (!s.empty()) {
    EXPECT_GE(s.size(), 4u) << s;
    // EXPECT does not leave the function; without this break the length would be read from
    // characters that are not there.
    if (s.size() < 4) break;
    const std::string id(s.substr(0, 2));
    const size_t len = std::stoul(std::string(s.substr(2, 2)));
    EXPECT_LE(4 + len, s.size()) << id;
    out.emplace_back(id, std::string(s.substr(4, len)));
    // A length that runs past the end has already been reported above. The minimum keeps
    // remove_prefix within the view, since going beyond it is undefined behaviour, and lets the
    // loop end.
    s.remove_prefix(std::min(s.size(), 4 + len));
  }
  return out;
}

std::string get(const Fields& f, std::string_view id) {
  for (const auto& [k, v] : f)
    if (k == id) return v;
  // A marker rather than an empty string, so that a field left out of the code differs from one
  // that is present but empty.
  return "<none>";
}

class PixLocalDb : public ::testing::Test {
 protected:
  void SetUp() override {
    shared->make();
    ASSERT_TRUE(shared->pool) << "sem banco de teste";
  }
  const db::DbPool& pool() { return *shared->pool; }
  static json with_user(json payload) {
    payload["user"] = kUser;
    return payload;
  }
  json ok(std::string_view channel, const json& payload = json::object()) {
    return test::channel_ok(pool(), channel, with_user(payload));
  }
  std::string fails(std::string_view channel, const json& payload = json::object()) {
    return test::channel_fails(pool(), channel, with_user(payload));
  }
  // Reads the row directly over the admin connection, so defaults that a channel might fill in
  // cannot hide what is really stored.
  std::vector<json> stored() {
    return test::query_json(shared->tdb->admin(), "SELECT * FROM PIX_LOCAL_CONFIG WHERE ID = 1");
  }
  // Sends a complete set of valid settings with the given fields laid over it. Each call therefore
  // resets the fields not named: after save({{"ativo", 0}}) the key is the default CNPJ again.
  void save(const json& fields) {
    json p = {{"ativo", 1},
              {"tipoChave", "CNPJ"},
              {"chavePix", "11222333000181"},
              {"nomeRecebedor", "Minha Loja Ltda"},
              {"cidadeRecebedor", "São Paulo"},
              {"txidPrefixo", "LOJA"}};
    p.update(fields);
    EXPECT_EQ(ok("pix-local-config-save", p), (json{{"success", true}})) << p.dump();
  }
  Fields generate(const json& payload, json* reply = nullptr) {
    json r = ok("pix-local-generate-qr", payload);
    if (reply) *reply = r;
    // A reply without a code yields an empty string and so no fields, which then fails in the
    // caller's comparison.
    return tlv(r.value("brcode", ""));
  }
};

TEST_F(PixLocalDb, SettingsRowAndItsReaders) {
  // Called for its effect on the table: on a new database it must exist before the DELETE below
  // can run.
  ok("pix-local-config-get");
  shared->tdb->exec("DELETE FROM PIX_LOCAL_CONFIG");
  EXPECT_EQ(ok("pix-local-config-get"), (json{{"ID", 1},
                                              {"ATIVO", 0},
                                              {"TIPO_CHAVE", "CNPJ"},
                                              {"CHAVE_PIX", ""},
                                              {"NOME_RECEBEDOR", ""},
                                              {"CIDADE_RECEBEDOR", ""},
                                              {"TXID_PREFIXO", "QUINTV"}}));

  // Integers other than zero switch it on, negative ones included, as do true and the words "Sim"
  // and "TRUE" with blanks around them. The floating-point 1.0, "yes" and the largest unsigned
  // 64-bit number count as off.
  const std::pair<json, int> flags[] = {{"Sim ", 1}, {2, 1},      {1.0, 0},   {"yes", 0},    {true, 1},
                                        {false, 0},  {" TRUE", 1}, {"0", 0},   {nullptr, 0},  {0, 0},
                                        {-1, 1},     {std::numeric_limits<std::uint64_t>::max(), 0}};
  for (const auto& [ativo, want] : flags) {
    save({{"ativo", ativo}});
    EXPECT_EQ(ok("pix-local-config-get")["ATIVO"], want) << ativo.dump();
  }
  save({{"tipoChave", "email"}, {"txidPrefixo", ""}, {"chavePix", "  loja@exemplo.com.br "}});
  auto cfg = ok("pix-local-config-get");
  EXPECT_EQ(cfg["TIPO_CHAVE"], "EMAIL");
  EXPECT_EQ(cfg["TXID_PREFIXO"], "QUINTV");
  EXPECT_EQ(cfg["CHAVE_PIX"], "loja@exemplo.com.br");
  EXPECT_EQ(cfg["CIDADE_RECEBEDOR"], "São Paulo");  // stored as typed, cleaned only in the code
  save({{"tipoChave", ""}});
  EXPECT_EQ(ok("pix-local-config-get")["TIPO_CHAVE"], "CNPJ");
}

TEST_F(PixLocalDb, RefusedSavesKeepTheStoredRow) {
  save({{"nomeRecebedor", "Loja Guardada"}});
  const auto before = stored();
  ASSERT_EQ(before.size(), 1u);
  // Longer than NOME_RECEBEDOR: the database's refusal, in words.
  const std::string db_text = fails("pix-local-config-save", {{"chavePix", "123"}, {"nomeRecebedor", std::string(61, 'N')}});
  EXPECT_EQ(db_text, "Um valor informado é grande demais para o campo (código Firebird 335544914).");
  // The refused request also carried a new key, so comparing the whole row shows that no part of
  // it was kept.
  EXPECT_EQ(stored(), before);
  EXPECT_EQ(fails("pix-local-config-save", {{"chavePix", std::string(78, '9')}, {"nomeRecebedor", "X"}}),
            "Chave PIX muito longa (máximo de 77 caracteres).");
  EXPECT_EQ(stored(), before);
  // 77 characters is the last accepted length, one below the refusal above.
  save({{"chavePix", std::string(77, '9')}});
  EXPECT_EQ(ok("pix-local-config-get")["CHAVE_PIX"], std::string(77, '9'));
}

TEST_F(PixLocalDb, TheExampleCodeFieldByField) {
  EXPECT_EQ(pix_crc16("123456789"), 0x29B1);
  save(json::object());
  json reply;
  // The request brings its own key, name, city and txid, so the expected fields do not depend on
  // the saved settings.
  const Fields f = generate({{"valor", 10},
                             {"chavePix", "11222333000181"},
                             {"nomeRecebedor", "MINHA LOJA LTDA"},
                             {"cidadeRecebedor", "SAO PAULO"},
                             {"txid", "A1"}},
                            &reply);
  const std::string code = reply["brcode"];
  // The ten elements, each with its four characters of id and length: 6 + 40 + 8 + 7 + 9 + 6 + 19
  // + 13 + 10 + 8 = 126.
  EXPECT_EQ(code.size(), 126u) << code;
  const Fields want_top = {{"00", "01"},
                           {"26", "0014br.gov.bcb.pix011411222333000181"},
                           {"52", "0000"},
                           {"53", "986"},
                           {"54", "10.00"},
                           {"58", "BR"},
                           {"59", "MINHA LOJA LTDA"},
                           {"60", "SAO PAULO"},
                           {"62", "0502A1"}};
  // The extra element is the checksum, which is compared separately below because its value is not
  // written out here.
  ASSERT_EQ(f.size(), want_top.size() + 1);
  for (size_t i = 0; i < want_top.size(); ++i) EXPECT_EQ(f[i], want_top[i]) << i;
  EXPECT_EQ(tlv(get(f, "26")), (Fields{{"00", "br.gov.bcb.pix"}, {"01", "11222333000181"}}));
  EXPECT_EQ(f.back().first, "63");
  ASSERT_TRUE(std::regex_match(f.back().second, std::regex("[0-9A-F]{4}"))) << f.back().second;
  EXPECT_TRUE(code.ends_with("6304" + f.back().second));
  EXPECT_EQ(reply["txid"], "A1");
  EXPECT_EQ(reply["valor"], 10.0);
  EXPECT_EQ(reply["success"], true);
  // The SVG is the code as render_qr_svg draws it: version 6, 196 units.
  EXPECT_EQ(reply["svg"], *render_qr_svg(code, 4));
  // Version 6 has 41 modules a side; with a margin of 4 on both sides that is 49, and 49 × 4 =
  // 196.
  EXPECT_NE(reply["svg"].get<std::string>().find("viewBox='0 0 196 196'"), std::string::npos);

  // Placed after the other checks, so a machine without the module still runs them and skips only
  // the outside comparison.
  if (!std::filesystem::exists("/usr/lib/python3/dist-packages/crcmod"))
    GTEST_SKIP() << "python3-crcmod não instalado (scripts/setup)";
  // The last four characters are cut off because the checksum covers everything before them,
  // including its own "6304".
  auto crc = platform::run_child(
      {.program = "/usr/bin/python3",
       .args = {"-c",
                "import sys, crcmod.predefined as p; "
                "print('%04X' % p.mkCrcFun('crc-ccitt-false')(sys.argv[1].encode()))",
                code.substr(0, code.size() - 4)}});
  ASSERT_TRUE(crc && crc->succeeded()) << (crc ? crc->err : crc.error().text);
  EXPECT_EQ(crc->out, f.back().second + "\n");
}

TEST_F(PixLocalDb, AmountsNamesAndTxids) {
  save({{"chavePix", "11222333000181"}, {"nomeRecebedor", "Minha Loja Ltda"}, {"cidadeRecebedor", "São Paulo"},
        {"txidPrefixo", "LOJA"}});
  struct Amount {
    json valor;
    std::string field54;
    json reply_valor;
  };
  // Amounts that are zero, negative or unreadable still give a code, only without field 54. 0.125
  // and 0.375 are exact in binary and their ties go to the even digit, 0.12 and 0.38, while 1.005
  // is stored slightly below its written value and gives 1.00. The reply returns the amount
  // unrounded.
  const Amount amounts[] = {
      {"10,5", "10.50", 10.5},     {39.97, "39.97", 39.97},      {0, "<none>", 0.0},
      {-5, "<none>", -5.0},        {nullptr, "<none>", 0.0},     {"1.234,56", "<none>", 0.0},
      {"abc", "<none>", 0.0},      {" 10", "<none>", 0.0},       {0.125, "0.12", 0.125},
      {0.375, "0.38", 0.375},      {1.005, "1.00", 1.005},       {9999999999.99, "9999999999.99", 9999999999.99},
      {"inf", "<none>", 0.0},      {true, "<none>", 0.0},
  };
  for (const auto& a : amounts) {
    json payload = {{"txid", "T1"}};
    // For the null case the key is left out altogether, which tests a missing amount.
    if (!a.valor.is_null()) payload["valor"] = a.valor;
    json reply;
    const Fields f = generate(payload, &reply);
    EXPECT_EQ(get(f, "54"), a.field54) << a.valor.dump();
    EXPECT_EQ(reply["valor"], a.reply_valor) << a.valor.dump();
  }
  // 9999999999.99 in the table above takes 13 characters and passes; this amount would need 14.
  EXPECT_EQ(fails("pix-local-generate-qr", {{"valor", 10000000000.0}}), "Valor monetário inválido.");

  // The configuration stands in for what the payload leaves empty.
  const Fields from_cfg = generate({{"valor", 1}, {"txid", "T1"}});
  EXPECT_EQ(get(from_cfg, "59"), "MINHA LOJA LTDA");
  EXPECT_EQ(get(from_cfg, "60"), "SAO PAULO");

  // Removing the ampersand leaves the blanks on both sides of it, hence the double space. Names
  // are cut at 25 characters, and one with nothing left gets the fallback, which the generator
  // adds: sanitize_pix_text alone returns an empty string.
  const std::pair<std::string, std::string> names[] = {
      {"José & Cia", "JOSE  CIA"},
      {std::string(30, 'a'), std::string(25, 'A')},
      {"  Açougue Pão-de-Mel 2.0 ", "ACOUGUE PAO-DE-MEL 2.0"},
      {"&&&", "QUINTA VELOR"},
  };
  for (const auto& [in, want] : names)
    EXPECT_EQ(get(generate({{"nomeRecebedor", in}, {"txid", "T1"}}), "59"), want) << in;
  EXPECT_EQ(sanitize_pix_text("", 25), "");
  EXPECT_EQ(sanitize_pix_text("Ab Cd", 3), "AB ");  // a cut may leave a trailing space

  // The second city is cut at 15 characters, right after the D.
  const std::pair<std::string, std::string> cities[] = {
      {"São Paulo", "SAO PAULO"}, {"Santa Bárbara d'Oeste", "SANTA BARBARA D"}, {"!!", "BRASIL"}};
  for (const auto& [in, want] : cities)
    EXPECT_EQ(get(generate({{"cidadeRecebedor", in}, {"txid", "T1"}}), "60"), want) << in;

  json reply;
  EXPECT_EQ(tlv(get(generate({{"txid", "ABC-123/45"}}, &reply), "62")), (Fields{{"05", "ABC12345"}}));
  // The reply keeps the txid as it was sent, while the code carries only its letters and digits.
  EXPECT_EQ(reply["txid"], "ABC-123/45");
  // With no letter or digit left, the field holds three asterisks instead of being empty.
  EXPECT_EQ(get(generate({{"txid", "-/-"}}), "62"), "0503***");
  EXPECT_EQ(tlv(get(generate({{"txid", std::string(30, 'z')}}), "62")), (Fields{{"05", std::string(25, 'z')}}));
  // No txid: the prefix and the local time of day.
  const Fields stamped = generate({{"valor", 1}}, &reply);
  EXPECT_TRUE(std::regex_match(reply["txid"].get<std::string>(), std::regex("LOJA[0-9]{6}"))) << reply["txid"];
  EXPECT_EQ(tlv(get(stamped, "62")), (Fields{{"05", reply["txid"].get<std::string>()}}));
  save({{"txidPrefixo", ""}});
  // The braces make a null JSON value, which becomes an object when with_user() adds the user to
  // it.
  generate({}, &reply);
  EXPECT_TRUE(std::regex_match(reply["txid"].get<std::string>(), std::regex("QUINTV[0-9]{6}"))) << reply["txid"];
}

TEST_F(PixLocalDb, KeysThatMakeNoCode) {
  save({{"chavePix", ""}});
  EXPECT_EQ(fails("pix-local-generate-qr", {{"valor", 10}}), "Chave PIX não configurada.");
  // A key of blanks counts as not given, and the settings have none to take its place.
  EXPECT_EQ(fails("pix-local-generate-qr", {{"valor", 10}, {"chavePix", "   "}}), "Chave PIX não configurada.");
  EXPECT_EQ(fails("pix-local-generate-qr", {{"valor", 10}, {"chavePix", std::string(78, 'k')}}),
            "Chave PIX muito longa (máximo de 77 caracteres).");
  // The longest key still fits: field 26 has 99 bytes.
  json reply;
  const Fields f = generate({{"valor", 10}, {"chavePix", std::string(77, 'k')}}, &reply);
  // The fixed identifier takes 4 + 14 = 18 bytes and the key 4 + 77 = 81, together 99. That is the
  // most a two-digit length can express, which is where the limit of 77 comes from.
  EXPECT_EQ(get(f, "26").size(), 99u);
  // A payload beyond the QR code's reach: the key and all fields at their
  // longest stay under 272 bytes, so the encoder's own refusal cannot be met here.
  EXPECT_LT(reply["brcode"].get<std::string>().size(), 272u);
  // Also brings back the default key, replacing the empty one saved at the start; without a key
  // the request below would be refused whatever ATIVO holds.
  save({{"ativo", 0}});
  EXPECT_TRUE(ok("pix-local-generate-qr", {{"valor", 1}})["success"].get<bool>());  // ATIVO is not consulted
}

}  // namespace
}  // namespace qv::sales
