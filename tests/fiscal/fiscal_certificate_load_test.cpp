// The company certificate read from EMPRESA_FISCAL row 1 of the test
// database: the A1 file kept there, or an A3 card (SoftHSM2) by thumbprint.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "common/base64.hpp"
#include "db/pool.hpp"
#include "fiscal/a3_test_support.hpp"
#include "fiscal/certificates/fiscal_certificate.hpp"
#include "fiscal/fiscal_schema.hpp"
#include "support/test_db.hpp"

namespace qv::fiscal {
namespace {

// Loads the company certificate from one database row under many column combinations and checks
// which kind comes out, or which failure text. The certificate named "later" serves throughout, as
// a card on SoftHSM2, as a PKCS#12 file and as stored public bytes, so results can be compared
// with one DER file. The first table of cases runs with no install file named by this test. The
// second runs after an install file declares the computer a terminal, which turns the same A3 row
// into a remote certificate. Environment variables carry the card module and the role, so they
// must be set before the loads that depend on them.
TEST(FiscalCertificateLoad, TheRowDecidesTheKind) {
  const auto& cards = test::a3_cards();
  // Set before the first load, since the A3 cases look for their card through this module.
  setenv("QUINTAVELOR_PKCS11_MODULE", test::softhsm_module().c_str(), 1);
  // The A1 file's password starts with blanks, which are part of it.
  auto made = test::sh("openssl pkcs12 -export -inkey '" + (cards.dir / "later.key").string() + "' -in '" +
                       (cards.dir / "later.pem").string() + "' -passout 'pass:  senha' -out '" +
                       (cards.dir / "load.p12").string() + "'");
  ASSERT_EQ(made.code, 0) << made.out;
  const std::string b64 = common::base64_encode(test::read_file(cards.dir / "load.p12"));
  // The separators also hold a blank and a tab, so a reader that drops line ends alone would still
  // fail on this text.
  std::string split;  // 64 per line, CR LF and blanks between
  for (std::size_t i = 0; i < b64.size(); i += 64) split += b64.substr(i, 64) + " \r\n\t";
  const std::string tp = cards.thumbprint.at("later");
  // A thumbprint "AB12" would become "AB 12 " here and "ab 12 " below. The loaded certificate must
  // still carry the plain upper-case form.
  const std::string tp_spaced = tp.substr(0, 2) + " " + tp.substr(2) + " ";  // as copied from a dialog, lower case
  std::string tp_lower = tp_spaced;
  for (auto& ch : tp_lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));

  qv::test::TestDatabase tdb;
  auto pool = db::build_pool(tdb.config(2));
  ASSERT_TRUE(pool);
  ASSERT_TRUE(ensure_fiscal_schema(*pool));

  // The type is read without regard to case or outer blanks. Type A1 with a file gives A1 even
  // when a thumbprint is stored, while type A1 with no file falls through to the thumbprint and
  // gives the card. An A3 row with no thumbprint fails although a good file is stored, so the file
  // is no fallback for a card. Blanks after the password are dropped and those before it count: "
  // senha \t " opens the file, "senha" does not.
  struct Case {
    std::string what, type, base64, password, thumbprint;
    std::string expect;  // "A1", "A3Local" or the failure text
  } cases[] = {
      {"a3 em minúsculas com brancos", "a3 ", b64, "  senha", tp_lower, "A3Local"},
      {"A1 com arquivo e impressão digital", "A1", b64, "  senha", tp, "A1"},
      {"A1 sem arquivo, com impressão digital", "A1", "", "", tp, "A3Local"},
      {"tipo vazio sem nada", "", "", "", "",
       "Nenhum Certificado Digital (A1 ou A3) está configurado nas Configurações Fiscais."},
      {"A3 sem impressão digital", "A3", b64, "  senha", "",
       "Certificado Digital A3 não está vinculado. Selecione o certificado nas Configurações Fiscais."},
      {"Base64 em várias linhas, senha com brancos ao fim", "A1", split, "  senha \t ", "", "A1"},
      {"senha sem os brancos do início", "A1", b64, "senha", "",
       "Senha do certificado A1 incorreta. Informe a senha entregue com o arquivo .pfx e tente novamente."},
      {"Base64 corrompido", "A1", b64.substr(1), "  senha", "",
       "Conteúdo Base64 do Certificado Digital A1 armazenado está corrompido."},
  };
  for (const auto& c : cases) {
    // The cases reuse ID 1, so the previous row has to go before the insert.
    tdb.exec("DELETE FROM EMPRESA_FISCAL");
    const db::Param params[] = {c.type, c.base64, c.password, c.thumbprint};
    auto w = tdb.connect()->exec(
        "INSERT INTO EMPRESA_FISCAL (ID, CERTIFICADO_TIPO, CERTIFICADO_BASE64, CERTIFICADO_SENHA, "
        "CERTIFICADO_THUMBPRINT) VALUES (1, ?, ?, ?, ?)",
        params);
    ASSERT_TRUE(w) << w.error().text();
    auto r = load_fiscal_certificate(*pool);
    // A success that is not A1 is provisionally called A3Local. The assertion below rules out the
    // remote kind, which would otherwise pass under that name.
    std::string got = !r ? r.error() : std::holds_alternative<A1Certificate>(*r) ? "A1" : "A3Local";
    ASSERT_FALSE(r && std::holds_alternative<A3RemoteCertificate>(*r)) << c.what;
    EXPECT_EQ(got, c.expect) << c.what;
    if (r && c.expect == "A3Local") {
      const auto& a3 = std::get<A3LocalCertificate>(*r);
      EXPECT_EQ(a3.thumbprint, tp) << c.what;
      // The row holds just the thumbprint for the card, so these bytes must have come from the
      // card's own store.
      EXPECT_EQ(a3.cert_der, test::read_file(cards.dir / "later.der")) << c.what;
      // The screens' summary of a card of this computer: its store record and its kind.
      const auto summary = fiscal_certificate_summary(*r);
      // Comparing the full key list makes an added field fail as surely as a lost one. The JSON
      // object iterates in alphabetical order, which is why the expected names are sorted.
      std::vector<std::string> keys;
      for (const auto& [k, v] : summary.items()) keys.push_back(k);
      EXPECT_EQ(keys, (std::vector<std::string>{"cnpj", "derBytes", "issuer", "mode", "providerName", "serialHex",
                                                "subject", "thumbprint", "tipo", "validFrom", "validTo"}));
      EXPECT_EQ(summary["tipo"], "A3");
      EXPECT_EQ(summary["mode"], "local");
      EXPECT_EQ(summary["thumbprint"], tp);
      EXPECT_EQ(summary["subject"], a3.record.info.subject);
      EXPECT_EQ(summary["derBytes"], a3.cert_der.size());
      EXPECT_EQ(certificate_kind_label(*r), "A3");
    }
    if (r && c.expect == "A1") {
      // The certificate taken out of the PKCS#12 file must be byte for byte the one that was
      // packed into it.
      EXPECT_EQ(std::get<A1Certificate>(*r).cert_der, test::read_file(cards.dir / "later.der")) << c.what;
      EXPECT_EQ(fiscal_certificate_summary(*r), a1_certificate_summary(std::get<A1Certificate>(*r))) << c.what;
      EXPECT_EQ(certificate_kind_label(*r), "A1");
    }
  }

  // On a terminal the server's card is used through its fiscal proxy: the
  // token first, then the stored public certificate; the terminal's own
  // store is never looked at.
  tdb.exec("CREATE TABLE CONFIGURACOES (CHAVE VARCHAR(130) NOT NULL PRIMARY KEY, VALOR BLOB SUB_TYPE TEXT)");
  // The role and the server's address come from this file. The host must reappear unchanged in the
  // loaded certificate and its summary.
  const auto config = cards.dir / "terminal-install.json";
  std::ofstream(config) << R"({"installRole":"terminal","serverHost":"192.168.0.10","version":2})";
  const std::string der = test::read_file(cards.dir / "later.der");
  const std::string pub = common::base64_encode(der);
  const std::string token(64, 'a');
  // The first case has a good public certificate and still reports the proxy, which shows the
  // token is checked first. A token of 31 characters is refused like an absent one, and 64 are
  // accepted. A public certificate of blanks counts as absent, and line breaks inside a good one
  // are dropped.
  struct TerminalCase {
    std::string what, token, pub, expect;
  } terminal_cases[] = {
      {"sem token, certificado gravado", "", pub,
       "O Proxy Fiscal LAN do Servidor ainda não foi inicializado. Abra o Quintavelor no computador Servidor antes "
       "de emitir pelo Terminal PDV."},
      {"token de 31 caracteres", std::string(31, 'b'), pub,
       "O Proxy Fiscal LAN do Servidor ainda não foi inicializado. Abra o Quintavelor no computador Servidor antes "
       "de emitir pelo Terminal PDV."},
      {"sem certificado público", token, " \n ",
       "Os dados públicos do Certificado A3 não estão gravados no banco. Selecione e salve o Certificado A3 novamente "
       "no computador Servidor."},
      {"certificado público corrompido", token, pub.substr(2),
       "Conteúdo Base64 público do Certificado A3 armazenado está corrompido."},
      {"A3Remote", token, pub.substr(0, 30) + "\r\n " + pub.substr(30), "A3Remote"},
  };
  // Set after the first table has run, so that those rows were not loaded in the terminal role.
  setenv("QUINTAVELOR_INSTALL_CONFIG_FILE", config.c_str(), 1);
  for (const auto& c : terminal_cases) {
    tdb.exec("DELETE FROM EMPRESA_FISCAL");
    tdb.exec("DELETE FROM CONFIGURACOES");
    // The thumbprint belongs to a card this computer can open, as the first table proved. A remote
    // result therefore comes from the role and not from a failed local search.
    const db::Param row[] = {tp, c.pub};
    ASSERT_TRUE(tdb.connect()->exec("INSERT INTO EMPRESA_FISCAL (ID, CERTIFICADO_TIPO, CERTIFICADO_THUMBPRINT, "
                                    "CERTIFICADO_PUB_BASE64) VALUES (1, 'A3', ?, ?)",
                                    row));
    // An empty token writes no row at all, so that case covers an absent setting rather than a
    // blank value.
    if (!c.token.empty()) {
      const db::Param t[] = {c.token};
      ASSERT_TRUE(tdb.connect()->exec(
          "INSERT INTO CONFIGURACOES (CHAVE, VALOR) VALUES ('FISCAL_LAN_PROXY_TOKEN', ?)", t));
    }
    auto r = load_fiscal_certificate(*pool);
    if (c.expect != "A3Remote") {
      ASSERT_FALSE(r) << c.what;
      EXPECT_EQ(r.error(), c.expect) << c.what;
      continue;
    }
    ASSERT_TRUE(r) << c.what << ": " << r.error();
    const auto* remote = std::get_if<A3RemoteCertificate>(&*r);
    ASSERT_TRUE(remote);
    EXPECT_EQ(remote->server_host, "192.168.0.10");
    EXPECT_EQ(remote->token, token);
    EXPECT_EQ(remote->thumbprint, tp);
    EXPECT_EQ(remote->cert_der, der);
    // Equal to the unbroken text, although the column held a CR LF and a blank after character 30.
    EXPECT_EQ(remote->cert_base64, pub);
    EXPECT_EQ(remote->serial, remote->info.serialHex);
    const auto summary = fiscal_certificate_summary(*r);
    EXPECT_EQ(summary["mode"], "remote");
    EXPECT_EQ(summary["serverHost"], "192.168.0.10");
    EXPECT_EQ(summary["issuer"], remote->info.issuer);
    EXPECT_FALSE(summary.contains("providerName"));
    EXPECT_FALSE(summary.dump().contains(token)) << "the proxy token is no part of what the screens see";
  }
  // The environment outlives this test, and the last load below should run outside the terminal
  // role.
  unsetenv("QUINTAVELOR_INSTALL_CONFIG_FILE");

  // No row at all reads as empty columns.
  tdb.exec("DELETE FROM EMPRESA_FISCAL");
  auto none = load_fiscal_certificate(*pool);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), "Nenhum Certificado Digital (A1 ou A3) está configurado nas Configurações Fiscais.");
}

// Checks how one column becomes text. With the last argument true both ends are trimmed, and with
// false just the end is, which is what keeps a password's leading blanks.
TEST(FiscalCertificateLoad, RowColumnTextTrimsAsAsked) {
  // The columns share one type code, so the different results come from the values they hold.
  db::ResultRow row = {{"a", db::SqlTypeCode::Other, std::string("  senha \t")},
                       {"b", db::SqlTypeCode::Other, db::Bytes{"\xc3\xa7 \xff "}},
                       {"c", db::SqlTypeCode::Other, std::int64_t{7}},
                       {"d", db::SqlTypeCode::Other, std::monostate{}},
                       {"e", db::SqlTypeCode::Other, std::string(" \n ")}};
  EXPECT_EQ(row_col_text(row, 0, true), "senha");
  EXPECT_EQ(row_col_text(row, 0, false), "  senha");
  // The two bytes of the valid character stay, the lone 0xFF becomes the replacement character EF
  // BF BD, and the blank after it is trimmed.
  EXPECT_EQ(row_col_text(row, 1, true), "\xc3\xa7 \xef\xbf\xbd");
  // A number is not turned into text: 7 gives an empty string, as a null does.
  EXPECT_EQ(row_col_text(row, 2, true), "");
  EXPECT_EQ(row_col_text(row, 3, false), "");
  EXPECT_EQ(row_col_text(row, 4, false), "");
  // The row has five columns, so index 9 is past its end and reads as empty instead of failing.
  EXPECT_EQ(row_col_text(row, 9, true), "");
}

}  // namespace
}  // namespace qv::fiscal
