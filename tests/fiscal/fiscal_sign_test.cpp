// The company certificate's A1 kind (files from the openssl command and built
// by hand), its signer, and the XML signature checked by xmlsec1.
#include "fiscal/certificates/fiscal_certificate.hpp"

#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/param_build.h>
#include <openssl/x509.h>

#include <fstream>

#include "common/base64.hpp"
#include "fiscal/pkcs12_test_support.hpp"
#include "platform/child_process.hpp"

namespace qv::fiscal {
namespace {

using namespace test;

const std::string kPassword = "Senha-A1.2026";

// Packs a key and its certificate with the openssl command and returns the file's bytes. The
// options go after the fixed arguments: {"-keypbe", "NONE"} leaves the key unencrypted,
// {"-certfile", path} adds more certificates.
Bytes export_p12(const fs::path& key, const fs::path& cert, const std::vector<std::string>& options,
                 const std::string& password) {
  const fs::path out = scratch_dir() / "a1.p12";
  std::vector<std::string> args = {"pkcs12", "-export", "-inkey", key.string(), "-in", cert.string(),
                                   "-passout", "pass:" + password, "-out", out.string()};
  args.insert(args.end(), options.begin(), options.end());
  tool("openssl", args);
  return read_file(out);
}

Bytes leaf_p12(const std::vector<std::string>& options = {}, const std::string& password = kPassword) {
  return export_p12(pki().leaf_key, pki().leaf_cert, options, password);
}

// A file without MAC holding one key bag (these key bytes, encrypted) and one certificate.
Bytes hand_built(const Bytes& key_der, const Bytes& cert_der, const std::string& password) {
  // Fixed salt and IV make the file the same on each run for the same input.
  const Bytes salt(16, 7), iv(16, 9);
  // The salt, the 2048 iterations and the IV appear twice, once as the parameters written in the
  // file and once for the encryption itself. They must agree, or the reader derives another key
  // and cannot decrypt. key_der is encrypted as given, with no check of its form, which is what
  // lets the tests pass in a bare PKCS#1 key.
  const Bytes epki = seq({pbes2_algorithm(salt, 2048, iv), octets(pbes2_encrypt(key_der, password, salt, 2048, iv))});
  // Both bags carry the local key id 1, the mark by which a PKCS#12 reader pairs a key with its
  // certificate.
  return pfx({data_info({shrouded_key_bag(epki, {local_key_id({1})}), cert_bag(cert_der, {local_key_id({1})})})});
}

// The key as a PKCS#8 PrivateKeyInfo, or as the bare PKCS#1 RSAPrivateKey.
Bytes pkcs8_der(const fs::path& key) {
  const fs::path out = scratch_dir() / "key.der";
  tool("openssl", {"pkcs8", "-topk8", "-nocrypt", "-in", key.string(), "-outform", "DER", "-out", out.string()});
  return read_file(out);
}
// Needs -traditional, since OpenSSL 3 would otherwise write PKCS#8 here too.
Bytes pkcs1_der(const fs::path& key) {
  const fs::path out = scratch_dir() / "key.der";
  tool("openssl", {"rsa", "-traditional", "-in", key.string(), "-outform", "DER", "-out", out.string()});
  return read_file(out);
}

// A 384-bit RSA key as PKCS#8, from its numbers: OpenSSL's key generator refuses sizes under 512.
Bytes small_rsa_pkcs8() {
  // Returns an empty result if OpenSSL refuses the numbers, so the caller has to check for that.
  BIGNUM *p = BN_new(), *q = BN_new(), *n = BN_new(), *d = BN_new(), *e = BN_new(), *phi = BN_new(),
         *p1 = BN_new(), *q1 = BN_new();
  BN_CTX* ctx = BN_CTX_new();
  BN_set_word(e, 65537);
  // The product of two 192-bit numbers has 383 or 384 bits, and only 384 gives the 48-byte modulus
  // the test counts on. BN_mod_inverse returns null when e shares a factor with phi; new primes
  // are drawn then as well.
  do {
    BN_generate_prime_ex(p, 192, 0, nullptr, nullptr, nullptr);
    BN_generate_prime_ex(q, 192, 0, nullptr, nullptr, nullptr);
    BN_mul(n, p, q, ctx);
    // p-1 and q-1 are kept after the loop, as they are needed again for the CRT exponents.
    BN_sub(p1, p, BN_value_one());
    BN_sub(q1, q, BN_value_one());
    BN_mul(phi, p1, q1, ctx);
  } while (BN_num_bits(n) != 384 || !BN_mod_inverse(d, e, phi, ctx));
  OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
  OSSL_PARAM_BLD_push_BN(bld, "n", n);
  OSSL_PARAM_BLD_push_BN(bld, "e", e);
  OSSL_PARAM_BLD_push_BN(bld, "d", d);
  BIGNUM *dp = BN_new(), *dq = BN_new(), *qinv = BN_new();
  // The CRT values: d mod (p-1), d mod (q-1) and the inverse of q modulo p. They are tied to the
  // order of the factors, so p must be pushed as factor1 and q as factor2; with the two swapped
  // the coefficient would no longer fit.
  BN_mod(dp, d, p1, ctx);
  BN_mod(dq, d, q1, ctx);
  BN_mod_inverse(qinv, q, p, ctx);
  OSSL_PARAM_BLD_push_BN(bld, "rsa-factor1", p);
  OSSL_PARAM_BLD_push_BN(bld, "rsa-factor2", q);
  OSSL_PARAM_BLD_push_BN(bld, "rsa-exponent1", dp);
  OSSL_PARAM_BLD_push_BN(bld, "rsa-exponent2", dq);
  OSSL_PARAM_BLD_push_BN(bld, "rsa-coefficient1", qinv);
  // The builder only refers to the pushed numbers until this call copies them, so no BIGNUM may be
  // freed before it.
  OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(bld);
  EVP_PKEY_CTX* kctx = EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr);
  EVP_PKEY* key = nullptr;
  EVP_PKEY_fromdata_init(kctx);
  EVP_PKEY_fromdata(kctx, &key, EVP_PKEY_KEYPAIR, params);
  Bytes out;
  // key stays null if the import failed; then there is no PKCS#8 structure either and out remains
  // empty.
  if (PKCS8_PRIV_KEY_INFO* p8 = key ? EVP_PKEY2PKCS8(key) : nullptr) {
    // A null pointer makes i2d allocate the buffer itself, which is why it is released with
    // OPENSSL_free. A failed encoding gives a length that is not positive and copies nothing.
    unsigned char* der = nullptr;
    int len = i2d_PKCS8_PRIV_KEY_INFO(p8, &der);
    if (len > 0) out.assign(der, der + len);
    OPENSSL_free(der);
    PKCS8_PRIV_KEY_INFO_free(p8);
  }
  EVP_PKEY_free(key);
  EVP_PKEY_CTX_free(kctx);
  OSSL_PARAM_free(params);
  OSSL_PARAM_BLD_free(bld);
  BN_CTX_free(ctx);
  for (BIGNUM* b : {p, q, n, d, e, phi, p1, q1, dp, dq, qinv}) BN_free(b);
  return out;
}

// Turns success into a word that is no expected error text, so a file that opens by mistake shows
// up as a plain mismatch in the comparison.
std::string failure(const std::expected<A1Certificate, std::string>& r) { return r ? std::string("aberto") : r.error(); }

TEST(A1Certificate, OpeningFailuresHaveTheirTexts) {
  const Bytes good = leaf_p12();
  Bytes not_sequence = good;
  // 0x31 is the DER tag of a SET where 0x30, a SEQUENCE, belongs. The rest of the file is
  // unchanged, so the first byte alone causes the refusal.
  not_sequence[0] = 0x31;
  const fs::path ec_dir = scratch_dir();
  // A valid certificate with an EC key: the file and its password are in order, and opening fails
  // only because the key is not RSA.
  tool("openssl", {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout",
                   (ec_dir / "ec.key").string(), "-out", (ec_dir / "ec.pem").string(), "-days", "30", "-subj",
                   "/CN=Chave EC"});
  // The first two rows break the outer structure and share one text. A wrong password has its own
  // text. With -keypbe NONE the key is stored in a plain key bag, and the file is then reported as
  // having no private key for a certificate.
  struct Case {
    std::string what;
    Bytes file;
    std::string password;
    std::string text;  // the whole text, or its start when it ends in "…"
  } cases[] = {
      {"15 bytes", Bytes(good.begin(), good.begin() + 15), kPassword,
       "Arquivo PKCS#12 (.pfx/.p12) inválido ou corrompido."},
      {"não começa por SEQUENCE", not_sequence, kPassword, "Arquivo PKCS#12 (.pfx/.p12) inválido ou corrompido."},
      {"senha errada", good, "errada",
       "Senha do certificado A1 incorreta. Informe a senha entregue com o arquivo .pfx e tente novamente."},
      {"chave sem cifra", leaf_p12({"-keypbe", "NONE"}), kPassword,
       "O arquivo .pfx não contém uma chave privada associada a um certificado digital."},
      {"chave EC", export_p12(ec_dir / "ec.key", ec_dir / "ec.pem", {}, kPassword), kPassword,
       "Chave privada RSA do certificado A1 incompatível: …"},
  };
  for (const auto& c : cases) {
    std::string got = failure(open_a1_certificate(c.file, c.password));
    if (c.text.ends_with("…")) {
      // The ellipsis takes 3 bytes in UTF-8, so its length is measured and not taken as 1. The
      // check below also wants something after the fixed start, so the underlying reason cannot be
      // empty.
      std::string head = c.text.substr(0, c.text.size() - std::string("…").size());
      EXPECT_TRUE(got.starts_with(head) && got.size() > head.size()) << c.what << ": " << got;
    } else {
      EXPECT_EQ(got, c.text) << c.what;
    }
  }
}

TEST(A1Certificate, OpensTheHolderAndSummarisesItSorted) {
  // The file also holds the certificates of chain_scrambled, so the reader has to find the
  // holder's among several; the comparison with leaf_der shows that it did.
  auto c = open_a1_certificate(leaf_p12({"-certfile", pki().chain_scrambled.string()}), kPassword);
  ASSERT_TRUE(c) << c.error();
  EXPECT_EQ(c->cert_der, std::string(pki().leaf_der.begin(), pki().leaf_der.end()));
  EXPECT_EQ(c->cert_base64, common::base64_encode(c->cert_der));
  EXPECT_EQ(c->subject, "CN=EMPRESA TESTE LTDA:12345678000195,O=EMPRESA TESTE LTDA,C=BR");
  EXPECT_EQ(c->serial_hex, "1235");  // 4661
  EXPECT_EQ(c->cnpj, "12345678000195");
  ASSERT_TRUE(c->valid_from && c->valid_to);
  EXPECT_EQ(c->valid_from->size(), 20u);
  // The password stays with the opened certificate, as the file needs it again whenever its key is
  // used.
  EXPECT_EQ(std::string(c->password.view().begin(), c->password.view().end()), kPassword);
  const std::string summary = a1_certificate_summary(*c).dump();
  // The keys come in alphabetical order. The certificate appears only as its size in bytes, and
  // the password not at all.
  EXPECT_EQ(summary, R"({"cnpj":"12345678000195","derBytes":)" + std::to_string(c->cert_der.size()) +
                         R"(,"serialHex":"1235","subject":"CN=EMPRESA TESTE LTDA:12345678000195,O=EMPRESA TESTE LTDA,C=BR","tipo":"A1","validFrom":")" +
                         *c->valid_from + R"(","validTo":")" + *c->valid_to + R"("})");
}

TEST(A1Certificate, ABarePkcs1KeyOpensAndSigns) {
  const Bytes pkcs1 = pkcs1_der(pki().leaf_key);
  // Makes sure that the two encodings really differ; if openssl wrote PKCS#8 for both, the test
  // would not reach the PKCS#1 path.
  ASSERT_NE(pkcs1, pkcs8_der(pki().leaf_key));
  auto c = open_a1_certificate(hand_built(pkcs1, pki().leaf_der, kPassword), kPassword);
  ASSERT_TRUE(c) << c.error();
  EXPECT_EQ(c->cnpj, "12345678000195");
  auto sig = certificate_sign(FiscalCertificate{*c}, SignatureAlgorithm::RsaSha256, "dados");
  ASSERT_TRUE(sig) << sig.error();
  // d2i_X509 moves the pointer past what it has read, so it gets a copy of it.
  const unsigned char* p = pki().leaf_der.data();
  X509* x = d2i_X509(nullptr, &p, static_cast<long>(pki().leaf_der.size()));
  ASSERT_TRUE(x);
  // Borrowed from x: it is not freed on its own and must not be used after X509_free.
  EVP_PKEY* pub = X509_get0_pubkey(x);
  // The signature holds for exactly this digest and text: the same bytes fail under SHA-1 and with
  // one letter in another case.
  EXPECT_TRUE(verify_xml_signature(pub, SignatureAlgorithm::RsaSha256, "dados", *sig));
  EXPECT_FALSE(verify_xml_signature(pub, SignatureAlgorithm::RsaSha1, "dados", *sig));
  EXPECT_FALSE(verify_xml_signature(pub, SignatureAlgorithm::RsaSha256, "dadoS", *sig));
  X509_free(x);
}

TEST(A1Certificate, AKeyTooSmallForTheDigestIsRefused) {
  // 48 bytes of modulus hold SHA-1's DigestInfo with its framing (46) but not SHA-256's (62).
  const Bytes small = small_rsa_pkcs8();
  // Empty means that OpenSSL would not build the key, which would make the failures below
  // misleading.
  ASSERT_FALSE(small.empty());
  // The certificate belongs to another, larger key. Opening pairs them by their local key id and
  // succeeds, so the size shows up only when signing.
  auto c = open_a1_certificate(hand_built(small, pki().leaf_der, kPassword), kPassword);
  ASSERT_TRUE(c) << c.error();
  EXPECT_TRUE(certificate_sign(FiscalCertificate{*c}, SignatureAlgorithm::RsaSha1, "x"));
  // The DigestInfo is 35 bytes for SHA-1 and 51 for SHA-256, and PKCS#1 v1.5 adds at least 11.
  // That gives 46 and 62 against 48 available, so the same key signs with one digest and is
  // refused with the other.
  auto r = certificate_sign(FiscalCertificate{*c}, SignatureAlgorithm::RsaSha256, "x");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Chave RSA do certificado A1 é pequena demais para assinar com RsaSha256.");
}

// ---------------------------------------------------------------- the XML signature

const A1Certificate& leaf_a1() {
  // Opened once and shared by the signature tests. ASSERT cannot be used in a lambda that returns
  // a value, so a failure is recorded and an empty certificate returned.
  static const A1Certificate c = [] {
    auto r = open_a1_certificate(leaf_p12(), kPassword);
    if (!r) ADD_FAILURE() << r.error();
    return r.value_or(A1Certificate{});
  }();
  return c;
}

const std::string kNfeNs = "http://www.portalfiscal.inf.br/nfe";

// The argument goes between </infNFe> and </NFe>, outside the signed element. The entity and the
// accented letter make canonicalization matter. The placement test searches for Id=" and for the
// quote before ><ide>, so a change to the start tag must keep both.
std::string nfe(std::string_view after_infnfe = "") {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?><NFe xmlns=\"" + kNfeNs +
         "\"><infNFe versao=\"4.00\" Id=\"NFe35261212345678000195650010000000011000000019\"><ide><cUF>35</cUF>"
         "<natOp>Venda &amp; troca</natOp></ide><det nItem=\"1\"><prod><xProd>Café coado</xProd><vProd>10.00</vProd>"
         "</prod></det></infNFe>" +
         std::string(after_infnfe) + "</NFe>";
}

// Returns the text between the first from and the next to after it; between("<a>x</a>", "<a>",
// "</a>") is "x". A missing marker gives an empty string, the same as nothing between them.
std::string between(std::string_view s, std::string_view from, std::string_view to) {
  auto a = s.find(from);
  if (a == std::string_view::npos) return {};
  a += from.size();
  auto b = s.find(to, a);
  return b == std::string_view::npos ? std::string() : std::string(s.substr(a, b - a));
}

// xmlsec1 checks the signature and the certificate up to the test root.
bool xmlsec_verifies(const std::string& xml, const std::string& element_ns, const std::string& element,
                     const std::vector<std::string>& trust = {}) {
  const fs::path file = scratch_dir() / "signed.xml";
  write_file(file, from_text(xml));
  platform::ChildCommand c;
  c.program = "/usr/bin/xmlsec1";
  c.args = {"--verify", "--id-attr:Id", element_ns + ":" + element};
  // The intermediate is passed as untrusted: it may help to build the chain, but the chain must
  // still end at the root. A list given by the caller replaces both and is not added to them.
  if (trust.empty())
    c.args.insert(c.args.end(),
                  {"--trusted-pem", pki().root_cert.string(), "--untrusted-pem", pki().inter_cert.string()});
  c.args.insert(c.args.end(), trust.begin(), trust.end());
  c.args.push_back(file.string());
  c.time_limit = std::chrono::seconds(30);
  auto r = platform::run_child(c);
  // False stands for a child that could not run or exceeded its time as well as for a refused
  // signature, so a check for false says something only beside a check for true on the same
  // document.
  return r && r->succeeded();
}

TEST(XmlSignature, SignedDocumentsPassXmlsec1AndAChangedByteFails) {
  struct Case {
    std::string element;
    std::string ns;
    std::string document;
    SignatureAlgorithm algorithm;
  } cases[] = {
      {"infNFe", kNfeNs, nfe(), SignatureAlgorithm::RsaSha1},
      {"infNFe", kNfeNs, nfe("\n  <infNFeSupl><qrCode>https://exemplo/qr?p=1&amp;v=2</qrCode></infNFeSupl>"),
       SignatureAlgorithm::RsaSha1},
      {"infEvento", kNfeNs,
       "<evento xmlns=\"" + kNfeNs + "\" versao=\"1.00\"><infEvento Id=\"ID1101113526121234567800019565001000000001"
       "100000001901\"><cOrgao>35</cOrgao><tpEvento>110111</tpEvento><detEvento versao=\"1.00\"><descEvento>Cancelamento"
       "</descEvento><xJust>Erro de digitação no pedido</xJust></detEvento></infEvento></evento>",
       SignatureAlgorithm::RsaSha1},
      {"infInut", kNfeNs,
       "<inutNFe xmlns=\"" + kNfeNs + "\" versao=\"4.00\"><infInut Id=\"ID35261234567800019565001000000010000000020\">"
       "<tpAmb>2</tpAmb><xServ>INUTILIZAR</xServ><xJust>Numeração pulada por falha</xJust></infInut></inutNFe>",
       SignatureAlgorithm::RsaSha1},
      {"infDPS", "http://www.sped.fazenda.gov.br/nfse",
       "<DPS xmlns=\"http://www.sped.fazenda.gov.br/nfse\" versao=\"1.00\"><infDPS Id=\"DPS355030811234567800019500001"
       "000000000000001\"><tpAmb>2</tpAmb><xDescServ>Manutenção &lt;preventiva&gt;</xDescServ></infDPS></DPS>",
       SignatureAlgorithm::RsaSha256},
  };
  for (const auto& c : cases) {
    auto r = sign_xml(c.document, c.element, "Id", c.algorithm, FiscalCertificate{leaf_a1()});
    ASSERT_TRUE(r) << c.element << ": " << r.error();
    EXPECT_TRUE(xmlsec_verifies(r->xml, c.ns, c.element)) << c.element << "\n" << r->xml;
    std::string changed = r->xml;
    // Documents with a tpAmb have its 2 changed to 1. The others hold the state code 35, in cUF or
    // cOrgao, and it becomes 45. Either way the byte lies inside the signed element and the XML
    // stays well formed.
    auto at = changed.find("</tpAmb>") != std::string::npos ? changed.find("</tpAmb>") - 1 : changed.find("35</");
    changed[at] = changed[at] == '2' ? '1' : '4';
    EXPECT_FALSE(xmlsec_verifies(changed, c.ns, c.element)) << c.element << " com um byte trocado";
    // The digest handed to the caller is the very text written in the XML, and the certificate is
    // its base64 without line breaks.
    EXPECT_EQ(r->digest_value, between(r->xml, "<DigestValue>", "</DigestValue>")) << c.element;
    EXPECT_EQ(between(r->xml, "<X509Certificate>", "</X509Certificate>"), leaf_a1().cert_base64);
  }
}

TEST(XmlSignature, PlacementAndTheFailuresBeforeSigning) {
  const FiscalCertificate cert{leaf_a1()};
  auto sig_at = [](const std::string& xml) { return xml.find("<Signature xmlns="); };

  auto plain = sign_xml(nfe(), "infNFe", "Id", SignatureAlgorithm::RsaSha1, cert);
  ASSERT_TRUE(plain) << plain.error();
  // "</infNFe>" has 9 characters, so the signature starts right after the element with nothing in
  // between.
  EXPECT_EQ(sig_at(plain->xml), plain->xml.find("</infNFe>") + 9);
  EXPECT_TRUE(plain->xml.ends_with("</Signature></NFe>"));

  // The whitespace before infNFeSupl is there on purpose: the signer has to look past it to see
  // that the supplement follows and that the signature goes after it.
  const std::string supl = " \n\t<infNFeSupl><qrCode>q</qrCode></infNFeSupl>";
  auto nfce = sign_xml(nfe(supl), "infNFe", "Id", SignatureAlgorithm::RsaSha1, cert);
  ASSERT_TRUE(nfce) << nfce.error();
  EXPECT_EQ(sig_at(nfce->xml), nfce->xml.find("</infNFeSupl>") + 13);
  EXPECT_EQ(nfce->digest_value, plain->digest_value);  // infNFeSupl is outside what is signed
  // Removing the Signature gives the caller's document back.
  std::string back = nfce->xml;
  // Erases from the start of the signature through its end tag of 12 characters. The '>' in the
  // search text keeps it from matching </SignatureValue>.
  back.erase(sig_at(back), back.find("</Signature>") + 12 - sig_at(back));
  EXPECT_EQ(back, nfe(supl));

  // Apostrophes around the Id.
  std::string apos = nfe();
  apos.replace(apos.find("Id=\""), 4, "Id='");
  // Only the quote that closes the Id is replaced, 1 character, to match the apostrophe put in
  // front of the value.
  apos.replace(apos.find("\"><ide>"), 1, "'");
  auto a = sign_xml(apos, "infNFe", "Id", SignatureAlgorithm::RsaSha1, cert);
  ASSERT_TRUE(a) << a.error();
  EXPECT_NE(a->xml.find("<Reference URI=\"#NFe35261212345678000195650010000000011000000019\">"), std::string::npos);

  // In the second row the search for <infNFe meets infNFeSupl first, a longer name with the same
  // beginning, and this counts as a malformed tag; the search does not go on to the real element
  // behind it. In the third the text ends before the name is delimited.
  struct Case {
    std::string what, document, element, id, text;
  } cases[] = {
      {"sem o elemento", nfe(), "infEvento", "Id", "Elemento <infEvento> não encontrado no XML para assinatura."},
      {"infNFeSupl antes", "<NFe><infNFeSupl/>" + nfe() + "</NFe>", "infNFe", "Id", "Tag <infNFe> malformada no XML."},
      {"nome no fim do texto", "<a><infNFe", "infNFe", "Id", "Tag <infNFe> malformada no XML."},
      {"sem fechamento", "<NFe><infNFe Id=\"x\"><a/></NFe>", "infNFe", "Id",
       "Tag de fechamento </infNFe> não encontrada no XML."},
      // The element's text ends in ">" of its end tag, so the start tag always has one: the reader refuses it.
      {"abertura sem >", "<NFe><infNFe Id=\"x\"</infNFe>", "infNFe", "Id",
       "Erro ao ler XML para canonicalização C14N: …"},
      {"sem Id", "<NFe><infNFe versao=\"4.00\"></infNFe></NFe>", "infNFe", "Id",
       "Atributo Id não encontrado no elemento a assinar."},
      {"atributo repetido", "<NFe><infNFe Id=\"a\" Id=\"b\"></infNFe></NFe>", "infNFe", "Id", "Atributo XML inválido: …"},
  };
  for (const auto& c : cases) {
    auto r = sign_xml(c.document, c.element, c.id, SignatureAlgorithm::RsaSha1, cert);
    ASSERT_FALSE(r) << c.what;
    // The 3 removed here are the UTF-8 bytes of the ellipsis.
    if (c.text.ends_with("…"))
      EXPECT_TRUE(r.error().starts_with(c.text.substr(0, c.text.size() - 3))) << c.what << ": " << r.error();
    else
      EXPECT_EQ(r.error(), c.text) << c.what;
  }
}

TEST(XmlSignature, SignerVariantsReversedUncheckedAndRefused) {
  const A1Certificate& c = leaf_a1();
  const FiscalCertificate cert{c};
  auto normal = [&](SignatureAlgorithm a, std::string_view d) { return certificate_sign(cert, a, d); };
  // Returns the right signature with its bytes back to front, and passes an error on unchanged.
  auto reversed = [&](SignatureAlgorithm a, std::string_view d) -> std::expected<std::string, std::string> {
    auto s = certificate_sign(cert, a, d);
    if (!s) return s;
    return std::string(s->rbegin(), s->rend());
  };
  // The DER is what the result is checked against, while the base64 is what gets written into the
  // XML. The calls below vary the DER or the signer and keep the base64.
  auto expected = sign_xml_with(nfe(), "infNFe", "Id", SignatureAlgorithm::RsaSha1, c.cert_der, c.cert_base64, normal);
  ASSERT_TRUE(expected) << expected.error();
  auto rev = sign_xml_with(nfe(), "infNFe", "Id", SignatureAlgorithm::RsaSha1, c.cert_der, c.cert_base64, reversed);
  ASSERT_TRUE(rev) << rev.error();
  // An RSA PKCS#1 v1.5 signature has no random part, so two signings of one document can be
  // compared as whole texts.
  EXPECT_EQ(rev->xml, expected->xml);  // written in the usual order
  EXPECT_TRUE(xmlsec_verifies(rev->xml, kNfeNs, "infNFe"));

  // Without a readable public key the signer's bytes are used unchecked.
  auto unchecked = sign_xml_with(nfe(), "infNFe", "Id", SignatureAlgorithm::RsaSha1, "não é DER", c.cert_base64,
                                 [](SignatureAlgorithm, std::string_view) -> std::expected<std::string, std::string> {
                                   return std::string("\x01\x02\x03", 3);
                                 });
  ASSERT_TRUE(unchecked) << unchecked.error();
  // The bytes 01 02 03 are AQID in base64: the signer's answer is written as it came.
  EXPECT_EQ(between(unchecked->xml, "<SignatureValue>", "</SignatureValue>"), "AQID");

  // The certificate of another key: neither order verifies.
  auto other = sign_xml_with(nfe(), "infNFe", "Id", SignatureAlgorithm::RsaSha1,
                             std::string(pki().other_der.begin(), pki().other_der.end()), c.cert_base64, normal);
  // The leaf key signs but the DER holds another public key, so the check fails both as given and
  // reversed. The 256 bytes in the text are the length of a 2048-bit signature.
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error(),
            "Assinatura digital (RsaSha1) retornada pelo certificado não conferiu com a chave pública X.509 (256 bytes).");

  auto failing = sign_xml_with(nfe(), "infNFe", "Id", SignatureAlgorithm::RsaSha256, c.cert_der, c.cert_base64,
                               [](SignatureAlgorithm, std::string_view) -> std::expected<std::string, std::string> {
                                 return std::unexpected("Cartão removido.");
                               });
  ASSERT_FALSE(failing);
  // The signer's own error reaches the caller word for word, with nothing added in front.
  EXPECT_EQ(failing.error(), "Cartão removido.");
}

}  // namespace
}  // namespace qv::fiscal
