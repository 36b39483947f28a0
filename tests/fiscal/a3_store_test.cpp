// The A3 store on SoftHSM2 tokens: thumbprints, the X.509 summary checked
// against python3-cryptography's RFC 4514 rendering, the CNPJ rule, the list
// order and the refusals.

#include <gtest/gtest.h>

#include "fiscal/a3_test_support.hpp"
#include "fiscal/certificates/fiscal_cert_a3.hpp"

namespace qv::fiscal {
namespace {

using test::a3_cards;

// The certificate's raw DER bytes, carried in a std::string that may contain zero bytes.
std::string der_of(const std::string& name) { return test::read_file(a3_cards().dir / (name + ".der")); }

// The which argument is pasted into the script as an attribute name, subject or issuer.
// sys.stdout.write adds no newline, so the output can be compared as it is.
std::string python_name(const std::string& name, const char* which) {
  auto r = test::sh("/usr/bin/python3 -c \"import sys; from cryptography import x509; c = x509.load_der_x509_certificate(open('" +
                    (a3_cards().dir / (name + ".der")).string() + "','rb').read()); sys.stdout.write(c." + which +
                    ".rfc4514_string())\"");
  return r.out;
}

// RFC 4514 text as its names, each multi-valued name's attributes sorted.
std::vector<std::vector<std::string>> rdn_sets(const std::string& text) {
  // Starts with one name holding one empty attribute, so back().back() is valid from the first
  // character. For example, UID=a+OU=b,C=BR becomes two names: OU=b with UID=a, then C=BR.
  std::vector<std::vector<std::string>> out(1, std::vector<std::string>(1));
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    // An escape is copied as a pair, so an escaped comma or plus sign stays in the value instead
    // of splitting it.
    if (c == '\\' && i + 1 < text.size()) {
      out.back().back() += text.substr(i, 2);
      ++i;
    } else if (c == ',') {
      out.emplace_back(1);
    } else if (c == '+') {
      out.back().emplace_back();
    } else {
      out.back().back() += c;
    }
  }
  // Sorting happens inside each name only; the order of the names themselves still counts in the
  // comparison.
  for (auto& r : out) std::sort(r.begin(), r.end());
  return out;
}

TEST(A3Thumbprint, NormalisesAndChecksTheLength) {
  // Characters that are not hexadecimal are dropped, including colons, spaces and the zero-width
  // space, and letters become capitals. In the last row G, 39 ones and Z make 41 characters, of
  // which 39 remain, so the error reports 39.
  struct Case {
    std::string in, normalized;
    std::optional<std::string> error;
  } cases[] = {
      {"0b:e5:64:65:5a:40:04:17:b8:9b:4d:20:d6:47:44:74:d9:77:63:f0", "0BE564655A400417B89B4D20D6474474D97763F0", {}},
      {" 0BE5 6465\u200b5A40 0417B89B4D20D6474474D97763F0 ", "0BE564655A400417B89B4D20D6474474D97763F0", {}},
      {std::string(39, 'a'), std::string(39, 'A'),
       "Thumbprint SHA-1 do certificado A3 inválido (esperado 40 caracteres hexadecimais, recebido 39)."},
      {"G" + std::string(39, '1') + "Z", std::string(39, '1'),
       "Thumbprint SHA-1 do certificado A3 inválido (esperado 40 caracteres hexadecimais, recebido 39)."},
  };
  for (const auto& c : cases) {
    // Normalising does not judge the length: it returns the 39 characters, and thumbprint_bytes is
    // the one that refuses them.
    EXPECT_EQ(normalize_thumbprint(c.in), c.normalized) << c.in;
    auto b = thumbprint_bytes(c.in);
    if (c.error) {
      ASSERT_FALSE(b) << c.in;
      EXPECT_EQ(b.error(), *c.error);
    } else {
      ASSERT_TRUE(b) << b.error();
      // Both accepted rows spell the same thumbprint, so the first of the 20 bytes is 0x0B and the
      // last, at index 19, is 0xF0.
      EXPECT_EQ((*b)[0], 0x0B);
      EXPECT_EQ((*b)[19], 0xF0);
    }
  }
}

TEST(A3CertificateInfo, NamesSerialValidityAndCnpj) {
  struct Case {
    std::string name;
    std::optional<std::string> cnpj;
    bool valid;
    std::string serial_prefix;
  } cases[] = {
      {"expired", "11111111000191", false, "00FF"},
      {"nocnpj", std::nullopt, true, "00"},
      {"sooner", "12345678000195", true, "00"},  // the alternative name wins over the subject's digits
      {"later", "22222222000122", true, "00"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto info = certificate_info(der_of(c.name));
    // The oracle orders a multi-valued name's attributes as it likes (not
    // stably); ours keep the certificate's encoded order.
    EXPECT_EQ(rdn_sets(info.subject), rdn_sets(python_name(c.name, "subject")));
    // The sorted comparison above cannot see attribute order, so this card's text is fixed
    // exactly: UID before OU, and the escapes for quotes, a trailing space, a leading number sign,
    // a semicolon and angle brackets.
    if (c.name == "later") {
      EXPECT_EQ(info.subject,
                "CN=OUTRA \\\"EMPRESA\\\" :22222222000122\\ ,UID=u1+OU=\\#Setor\\; \\<a\\>,O=ICP-Brasil,"
                "L=S\u00e3o Paulo,ST=SP,C=BR");
    }
    // Each part of the issuer has a single attribute, so its text can be compared directly,
    // without rdn_sets.
    EXPECT_EQ(info.issuer, python_name(c.name, "issuer"));
    EXPECT_EQ(info.issuer, "CN=AC TESTE,O=Teste,C=BR");
    EXPECT_EQ(info.cnpj, c.cnpj);
    EXPECT_EQ(certificate_cnpj(der_of(c.name)), c.cnpj);
    EXPECT_EQ(info.isValidNow, c.valid);
    EXPECT_TRUE(info.serialHex.starts_with(c.serial_prefix)) << info.serialHex;
    auto expect_time = [&](const char* opt, const std::optional<std::string>& got) {
      auto r = test::sh("openssl x509 -inform DER -in '" + (a3_cards().dir / (c.name + ".der")).string() + "' -noout " +
                        opt + " -dateopt iso_8601");
      // openssl prints a label, an equals sign and YYYY-MM-DD hh:mm:ssZ. The first 19 characters
      // after the equals sign are the date and time; the space at index 10 becomes T and the Z is
      // put back.
      std::string t = r.out.substr(r.out.find('=') + 1);
      t = t.substr(0, 19);
      t[10] = 'T';
      EXPECT_EQ(got, t + "Z");
    };
    expect_time("-startdate", info.validFrom);
    expect_time("-enddate", info.validTo);
  }
  EXPECT_EQ(certificate_info(der_of("sooner")).subject, "CN=EMPRESA TESTE\\, LTDA:99999999000191,O=ICP-Brasil,C=BR");
  auto serial = test::sh("openssl x509 -inform DER -in '" + (a3_cards().dir / "expired.der").string() + "' -noout -serial");
  // The serial keeps the leading zero byte of its DER integer: 255 has its top bit set, so it is
  // encoded as 00 FF to stay positive. The openssl text is only printed when the check fails.
  EXPECT_EQ(certificate_info(der_of("expired")).serialHex, "00FF") << serial.out;
}

TEST(A3CertificateInfo, UndecodableDerAndDigitRuns) {
  // Bytes that do not decode are no error to the caller: the texts come back empty, the dates
  // unset and the certificate not valid.
  auto info = certificate_info("not a certificate");
  EXPECT_EQ(info.subject, "");
  EXPECT_EQ(info.serialHex, "");
  EXPECT_FALSE(info.validTo);
  EXPECT_FALSE(info.isValidNow);
  EXPECT_FALSE(certificate_cnpj("x"));
  // Only a run of exactly 14 digits counts. Runs of 11 or 15 are passed over, not cut to fit, and
  // the search goes on: the third text skips 15 digits in CN and takes the 14 in OU.
  struct Case {
    std::string text;
    std::optional<std::string> cnpj;
  } cases[] = {
      {"CN=EMPRESA:12345678000195", "12345678000195"},
      {"CN=FULANO 12345678901 REF 123456789012345", std::nullopt},
      {"CN=A 123456789012345,OU=12345678000195", "12345678000195"},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(find_cnpj_digits(c.text), c.cnpj) << c.text;
}

TEST(A3Store, ListsKeyedCertificatesInOrderAndFindsByThumbprint) {
  const auto& cards = a3_cards();
  auto list = list_store_certificates();
  ASSERT_TRUE(list) << list.error();
  std::vector<std::string> got;
  for (const auto& r : *list) got.push_back(r.thumbprint);
  std::vector<std::string> want = {cards.thumbprint.at("holder"), cards.thumbprint.at("later"),
                                   cards.thumbprint.at("sooner"), cards.thumbprint.at("nocnpj"),
                                   cards.thumbprint.at("expired")};
  // The holder (valid to +300 days, CNPJ) sorts between later (+400) and sooner (+30).
  want = {cards.thumbprint.at("later"), cards.thumbprint.at("holder"), cards.thumbprint.at("sooner"),
          cards.thumbprint.at("nocnpj"), cards.thumbprint.at("expired")};
  // Valid certificates with a CNPJ come first, the latest expiry leading, then the valid one
  // without a CNPJ. The expired one is last although it has a CNPJ. The nokey card is absent,
  // since the list holds only certificates with a private key.
  EXPECT_EQ(got, want);

  auto json = a3_certificate_json(list->front());
  std::vector<std::string> keys;
  for (auto it = json.begin(); it != json.end(); ++it) keys.push_back(it.key());
  // Member order is part of the check. It is not alphabetical, so the JSON type has to keep
  // insertion order, which plain nlohmann::json does not.
  EXPECT_EQ(keys, (std::vector<std::string>{"thumbprint", "subject", "issuer", "cnpj", "serialHex", "validFrom",
                                             "validTo", "isValidNow", "hasPrivateKey", "certDerB64", "providerName"}));
  EXPECT_EQ(json["providerName"], "SoftHSM project SoftHSM v2");
  EXPECT_EQ(json["hasPrivateKey"], true);
  // Index 3 is the nocnpj card in the order checked above.
  EXPECT_EQ(a3_certificate_json((*list)[3])["cnpj"], nullptr);

  std::string lower_pairs;
  // Builds the form with colons and small letters: 20 pairs and 19 colons, 59 characters. The
  // lookup must reduce it to the plain 40 before comparing.
  for (std::size_t i = 0; i < 40; i += 2) {
    if (i) lower_pairs += ':';
    lower_pairs += static_cast<char>(std::tolower(cards.thumbprint.at("sooner")[i]));
    lower_pairs += static_cast<char>(std::tolower(cards.thumbprint.at("sooner")[i + 1]));
  }
  auto found = a3_certificate_by_thumbprint(lower_pairs);
  ASSERT_TRUE(found) << found.error();
  EXPECT_EQ(found->thumbprint, cards.thumbprint.at("sooner"));
  EXPECT_EQ(found->certDerB64, a3_certificate_json(*found)["certDerB64"]);
}

TEST(A3Store, Refusals) {
  const auto& cards = a3_cards();
  // A certificate without a key is missing from the list, but asking for it by thumbprint names
  // the missing key instead of saying it was not found. Forty A characters pass the length check
  // and fail in the lookup; 123 is refused for its length.
  struct Case {
    std::string thumbprint, error;
  } cases[] = {
      {cards.thumbprint.at("nokey"), "O certificado selecionado não possui chave privada associada no token."},
      {std::string(40, 'A'), "Certificado Digital A3 (" + std::string(40, 'A') +
                                 ") não encontrado no repositório do Windows (CurrentUser\\MY). Verifique se o "
                                 "token/cartão está conectado e instalado."},
      {"123", "Thumbprint SHA-1 do certificado A3 inválido (esperado 40 caracteres hexadecimais, recebido 3)."},
  };
  for (const auto& c : cases) {
    auto r = a3_certificate_by_thumbprint(c.thumbprint);
    ASSERT_FALSE(r) << c.thumbprint;
    EXPECT_EQ(r.error(), c.error);
  }
}

TEST(A3Store, AMissingModuleFailsToOpen) {
  // Called for its effect alone, so that the shared cards are set up before the module variable is
  // changed.
  a3_cards();
  setenv("QUINTAVELOR_PKCS11_MODULE", "/nonexistent/module.so", 1);
  auto r = list_store_certificates();
  // Restored before the assertions, because a failing ASSERT leaves the test at once and later
  // tests would keep the broken path.
  setenv("QUINTAVELOR_PKCS11_MODULE", test::softhsm_module().c_str(), 1);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("Não foi possível abrir o Repositório de Certificados do Windows (CurrentUser\\MY, "))
      << r.error();
}

}  // namespace
}  // namespace qv::fiscal
