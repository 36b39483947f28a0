// The DER rules of the PKCS#12 reader, on encodings changed by hand: each
// case is a whole file given to the reader, or one record given to its decoder.

#include "fiscal/certificates/pkcs12_der.hpp"

#include <gtest/gtest.h>

#include "fiscal/certificates/pkcs12_reader.hpp"
#include "fiscal/pkcs12_test_support.hpp"

namespace qv::fiscal {
namespace {

using namespace test;

// The whole element, tag and length included: 06 09 and nine octets, so 11 bytes. The positions
// expected further down count on that length.
const Bytes kDataOid = oid("1.2.840.113549.1.7.1");

// PFX { 3, ContentInfo { data, [0] { <auth> } } }, <auth> written as given.
Bytes pfx_around(const Bytes& auth_element, const Bytes& version = integer(3), const Bytes& type = kDataOid) {
  // Version and type arrive as finished elements and are joined unchanged, so a case can put a
  // malformed one there while the lengths around it still fit.
  return seq({version, seq({type, tlv(0xA0, auth_element)})});
}

const Bytes kEmptyAuth = octets(seq({}));  // an empty AuthenticatedSafe

// Puts the bytes down as given and adds no tag or length, which is how a case writes an encoding
// the other helpers would not produce. Values must lie in 0 to 255, since the cast cuts off the
// rest.
Bytes raw(std::initializer_list<int> bytes) {
  Bytes out;
  for (int b : bytes) out.push_back(static_cast<uint8_t>(b));
  return out;
}

TEST(Pkcs12Der, MutatedEncodingsFailWithTheirTexts) {
  const Bytes base = pfx_around(kEmptyAuth);
  // The positions in the expected texts rest on this layout: version at byte 2, ContentInfo at 5,
  // OID at 7, [0] at 18, OCTET STRING at 20. The sum is 2 + 3 + 2 + 11 + 2 + 4 = 24 bytes.
  ASSERT_EQ(base.size(), 24u);
  // The unchanged base opens, even without a MAC, so a failure in a case built on it comes from
  // the one change that case makes.
  ASSERT_TRUE(read_pkcs12_keystore(base, ""));

  // The definite header 30 16 gives way to 30 80, and two zero octets close the content:
  // well-formed BER, which DER does not allow.
  Bytes indefinite = raw({0x30, 0x80});
  indefinite.insert(indefinite.end(), base.begin() + 2, base.end());
  indefinite.insert(indefinite.end(), {0, 0});

  Bytes trailing = base;
  trailing.push_back(0x00);

  // 0x2A stands for the arcs 1.2 and each 0x01 is a complete arc, so the content is well formed
  // and only its length of 40 can be refused.
  Bytes forty(40, 0x01);
  forty[0] = 0x2A;

  // Four length octets announce 0x10000000, which is 2^28 content bytes, and none follow. The
  // expected text is the overflow and not the incomplete message, so the size is judged before the
  // missing content.
  Bytes overflow = raw({0x30, 0x84, 0x10, 0x00, 0x00, 0x00});

  // Two identical values in one attribute of a bag.
  const Bytes dup_bag = cert_bag(pki().leaf_der, {attribute("1.2.840.113549.1.9.20", {bmp(u"a"), bmp(u"a")})});

  struct Case {
    const char* what;
    Bytes file;
    std::string text;
  };
  // An authSafe that is a SEQUENCE reports byte 0 although it sits at byte 20 of the file: the
  // content of [0] is decoded as a value of its own and counting starts again. Version 256 fails
  // on its length because it needs two octets, while 00 03 fails as a padded 3.
  const std::vector<Case> cases = {
      {"vazio", {}, "ASN.1 DER message is incomplete: expected 1, actual 0 at DER byte 0"},
      {"só o identificador", raw({0x30}), "ASN.1 DER message is incomplete: expected 2, actual 1 at DER byte 0"},
      {"comprimento indefinido", indefinite, "indefinite length disallowed at DER byte 0"},
      {"OCTET STRING construído", pfx_around(tlv(0x24, octets(seq({})))),
       "unknown/unsupported ASN.1 DER tag: 0x24 at DER byte 20"},
      {"comprimento 0x81 0x05", pfx_around(cat({raw({0x04, 0x81, 0x05}), Bytes(5, 0x30)})),
       "incorrect length for OCTET STRING at DER byte 20"},
      {"comprimento 0x85", pfx_around(cat({raw({0x04, 0x85, 0, 0, 0, 0, 5}), Bytes(5, 0x30)})),
       "incorrect length for OCTET STRING at DER byte 20"},
      {"comprimento acima de 2^28", overflow, "integer overflow at DER byte 0"},
      {"um byte depois do PFX", trailing,
       "trailing data at end of DER message: decoded 24 bytes, 1 bytes remaining at DER byte 24"},
      {"OID de dois octetos", pfx_around(kEmptyAuth, integer(3), raw({0x06, 0x02, 0x2A, 0x03})),
       "malformed OID at DER byte 7"},
      {"OID com arco incompleto", pfx_around(kEmptyAuth, integer(3), raw({0x06, 0x03, 0x2A, 0x86, 0x86})),
       "malformed OID at DER byte 7"},
      {"OID com primeiro octeto 120", pfx_around(kEmptyAuth, integer(3), raw({0x06, 0x03, 0x78, 0x01, 0x01})),
       "malformed OID at DER byte 7"},
      {"OID de 40 octetos", pfx_around(kEmptyAuth, integer(3), tlv(0x06, forty)),
       "incorrect length for OBJECT IDENTIFIER at DER byte 7"},
      {"versão 2", pfx_around(kEmptyAuth, integer(2)), "malformed ASN.1 DER value for INTEGER at DER byte 2"},
      {"versão 4", pfx_around(kEmptyAuth, integer(4)), "malformed ASN.1 DER value for INTEGER at DER byte 2"},
      {"versão negativa", pfx_around(kEmptyAuth, integer(-1)), "malformed ASN.1 DER value for INTEGER at DER byte 2"},
      {"versão com zero a mais", pfx_around(kEmptyAuth, raw({0x02, 0x02, 0x00, 0x03})),
       "ASN.1 INTEGER not canonically encoded as DER at DER byte 2"},
      {"versão 256", pfx_around(kEmptyAuth, raw({0x02, 0x02, 0x01, 0x00})),
       "incorrect length for INTEGER at DER byte 2"},
      {"versão vazia", pfx_around(kEmptyAuth, raw({0x02, 0x00})),
       "ASN.1 INTEGER not canonically encoded as DER at DER byte 2"},
      {"SET no lugar do PFX", cat({raw({0x31}), Bytes(base.begin() + 1, base.end())}),
       "unexpected ASN.1 DER tag: expected SEQUENCE, got SET at DER byte 0"},
      {"conteúdo em [1]", seq({integer(3), seq({kDataOid, tlv(0xA1, kEmptyAuth)})}),
       "unexpected ASN.1 DER tag: expected CONTEXT-SPECIFIC [0] (constructed), got CONTEXT-SPECIFIC [1] "
       "(constructed) at DER byte 18"},
      {"número de tag longo", pfx_around(raw({0x9F, 0x01, 0x00})), "invalid tag number at DER byte 20"},
      {"authSafe que não é OCTET STRING", pfx_around(seq({})),
       "unexpected ASN.1 DER tag: expected OCTET STRING, got SEQUENCE at DER byte 0"},
      {"valores repetidos num SET OF", pfx({data_info({dup_bag})}), "SET OF contains duplicate"},
  };
  for (const auto& c : cases) {
    const std::string text = text_of(read_pkcs12_keystore(c.file, ""));
    // The repeated values sit behind a whole certificate in the bag, so the byte position is left
    // open and only the start of the text is compared.
    if (c.text == "SET OF contains duplicate")
      EXPECT_TRUE(text.starts_with(c.text + " at DER byte ")) << c.what << ": " << text;
    else
      EXPECT_EQ(text, c.text) << c.what;
  }
}

TEST(Pkcs12Der, MacIterationsDefaultToOneAndMustBeMinimal) {
  const Bytes auth = authenticated_safe({});
  struct Case {
    const char* what;
    // Iterations the MAC is really computed with, kept apart from the count the file states in
    // field. With 0xFF or 0 written and 1 used, opening shows that the reader ran one iteration.
    int made_with;
    // nullopt leaves the count out of the file, which is the case for the default.
    std::optional<Bytes> field;
    std::string text;  // empty: opens
  };
  // The five octets 00 80 00 00 00 are 2^31, one more than four octets can hold as a positive
  // value, and they get the same text as the padded 00 01.
  const std::vector<Case> cases = {
      {"ausente vale 1", 1, std::nullopt, ""},
      {"0xFF vale -1, uma iteração", 1, raw({0x02, 0x01, 0xFF}), ""},
      {"0 dá uma iteração", 1, integer(0), ""},
      {"2048", 2048, integer(2048), ""},
      {"0x00 0x01 não canônico", 1, raw({0x02, 0x02, 0x00, 0x01}), "ASN.1 INTEGER not canonically encoded as DER"},
      {"cinco octetos", 1, raw({0x02, 0x05, 0x00, 0x80, 0x00, 0x00, 0x00}),
       "ASN.1 INTEGER not canonically encoded as DER"},
  };
  for (const auto& c : cases) {
    // The MAC proves the count: any other number of iterations would derive another key, and the
    // text would be a mismatch instead of "(abriu)", which text_of gives for a file that opened.
    const std::string text = text_of(read_pkcs12_keystore(pfx_with_mac(auth, "x", c.made_with, c.field), "x"));
    if (c.text.empty())
      EXPECT_EQ(text, "(abriu)") << c.what;
    else
      EXPECT_TRUE(text.starts_with(c.text + " at DER byte ")) << c.what << ": " << text;
  }
}

TEST(Pkcs12Der, RecordsHoldWhatTheRulesSay) {
  // Attribute values in descending order come out sorted; two localKeyIds with different values are both held.
  const Bytes bag = safe_bag("1.2.840.113549.1.12.10.1.1", explicit0(seq({})),
                             {attribute("1.2.840.113549.1.9.21", {octets({2}), octets({1})}),
                              attribute("1.2.840.113549.1.9.21", {octets({3})}),
                              attribute("1.2.840.113549.1.9.20", {})});
  auto bags = der::decode_safe_contents(seq({bag}));
  ASSERT_TRUE(bags) << bags.error().message();
  ASSERT_EQ(bags->size(), 1u);
  const auto& attrs = *bags->at(0).attributes;
  ASSERT_EQ(attrs.size(), 3u);
  size_t local_ids = 0;
  // Attributes are recognised by type and not by index, so their order within the bag is left
  // open.
  for (const auto& a : attrs) {
    if (a.type == der::oid_from_dotted("1.2.840.113549.1.9.21")) {
      ++local_ids;
      // Only one localKeyId was written with two values, 2 before 1; the other holds the single 3
      // and has no order to check.
      if (a.values.size() == 2) {
        EXPECT_EQ(a.values[0].content, Bytes{1});
        EXPECT_EQ(a.values[1].content, Bytes{2});
      }
    } else {
      // The friendlyName was written with an empty set of values: it is kept with none and does
      // not fail the bag.
      EXPECT_TRUE(a.values.empty());
    }
  }
  EXPECT_EQ(local_ids, 2u);
  EXPECT_TRUE(der::decode_safe_contents(seq({}))->empty());
  EXPECT_TRUE(der::decode_authenticated_safe(seq({}))->empty());

  // AlgorithmIdentifier: a NULL is a parameter, nothing is none, two elements are trailing data.
  auto with_null = der::decode_encrypted_private_key_info(seq({seq({oid("1.2.3.4"), null()}), octets({})}));
  ASSERT_TRUE(with_null);
  ASSERT_TRUE(with_null->algorithm.parameters);
  EXPECT_EQ(with_null->algorithm.parameters->tag, 0x05);
  auto without = der::decode_encrypted_private_key_info(seq({seq({oid("1.2.3.4")}), octets({})}));
  ASSERT_TRUE(without);
  EXPECT_FALSE(without->algorithm.parameters);
  auto two = der::decode_encrypted_private_key_info(seq({seq({oid("1.2.3.4"), null(), null()}), octets({})}));
  ASSERT_FALSE(two);
  // Two headers of 2 bytes, the OID of 5 and the first NULL of 2 make the 11 bytes; the 2
  // remaining are the second NULL.
  EXPECT_EQ(two.error().message(), "trailing data at end of DER message: decoded 11 bytes, 2 bytes remaining at DER byte 11");

  // EncryptedContentInfo without its content; with a constructed [0].
  const Bytes alg = seq({oid("1.2.840.113549.1.12.1.3"), seq({octets({}), integer(1)})});
  auto no_content = der::decode_encrypted_data(seq({integer(0), seq({kDataOid, alg})}));
  ASSERT_TRUE(no_content);
  EXPECT_FALSE(no_content->info.encrypted_content);
  // The content is an implicitly tagged OCTET STRING, for which DER wants the primitive 0x80; 0xA0
  // is its constructed form.
  auto constructed = der::decode_encrypted_data(seq({integer(0), seq({kDataOid, alg, tlv(0xA0, octets({1}))})}));
  ASSERT_FALSE(constructed);
  EXPECT_TRUE(constructed.error().message().starts_with(
      "ASN.1 CONTEXT-SPECIFIC [0] (constructed) not canonically encoded as DER"));
  auto version6 = der::decode_encrypted_data(seq({integer(6), seq({kDataOid, alg})}));
  ASSERT_FALSE(version6);
  EXPECT_TRUE(version6.error().message().starts_with("malformed ASN.1 DER value for INTEGER"));
  // The unprotected attributes: a lower-numbered [0] is read over, [1] is taken.
  auto attrs_after = der::decode_encrypted_data(
      seq({integer(0), seq({kDataOid, alg}), tlv(0xA0, {}), tlv(0xA1, attribute("1.2.3.4", {null()}))}));
  ASSERT_TRUE(attrs_after) << attrs_after.error().message();
  ASSERT_TRUE(attrs_after->unprotected_attributes);
  EXPECT_EQ(attrs_after->unprotected_attributes->size(), 1u);

  // PBE parameters: 2^63 iterations decode, a negative count is malformed, an empty salt is fine.
  auto huge = der::decode_pbe_params(seq({octets({}), cat({raw({0x02, 0x09, 0x00, 0x80}), Bytes(7, 0)})}));
  ASSERT_TRUE(huge);
  EXPECT_EQ(huge->iterations, uint64_t{1} << 63);
  EXPECT_TRUE(huge->salt.empty());
  auto negative = der::decode_pbe_params(seq({octets({1}), integer(-5)}));
  ASSERT_FALSE(negative);
  EXPECT_TRUE(negative.error().message().starts_with("malformed ASN.1 DER value for INTEGER"));

  // PrivateKeyInfo of version 1 with a publicKey field is refused.
  const Bytes v0 = seq({integer(0), seq({oid("1.2.3.4")}), octets({7})});
  EXPECT_TRUE(der::decode_private_key_info(v0));
  EXPECT_FALSE(der::decode_private_key_info(seq({integer(1), seq({oid("1.2.3.4")}), octets({7}), tlv(0x81, {1})})));
  // Version 0 does not admit the field either; v0 decodes because it ends at the private key.
  EXPECT_FALSE(der::decode_private_key_info(seq({integer(0), seq({oid("1.2.3.4")}), octets({7}), tlv(0x81, {1})})));

  // A CertBag's certValue may carry another context number.
  auto other_number = der::decode_cert_bag(explicit0(seq({oid("1.2.840.113549.1.9.22.1"), tlv(0xA1, octets({5}))})));
  ASSERT_TRUE(other_number);
  EXPECT_EQ(other_number->cert_value, Bytes{5});
}

TEST(Pkcs12Der, ErrorTextsAndTagNames) {
  // A fresh error has no position and its text ends without one; setting position adds the byte.
  DerError e;
  e.kind = DerError::Kind::MalformedOid;
  EXPECT_EQ(e.message(), "malformed OID");
  e.position = 37;
  EXPECT_EQ(e.message(), "malformed OID at DER byte 37");
  EXPECT_EQ(der_tag_name(0x1E), "BMPString");
  // In bits 0x42 is 01 0 00010: class APPLICATION, primitive, number 2. 0xE3 is 11 1 00011: class
  // PRIVATE, constructed, number 3.
  EXPECT_EQ(der_tag_name(0x42), "APPLICATION [2] (primitive)");
  EXPECT_EQ(der_tag_name(0xE3), "PRIVATE [3] (constructed)");
  DerError unexpected;
  unexpected.kind = DerError::Kind::UnexpectedTag;
  // With no expected tag set, the text names only the tag that was found.
  unexpected.tag = 0xA3;
  EXPECT_EQ(unexpected.message(), "unexpected ASN.1 DER tag: got CONTEXT-SPECIFIC [3] (constructed)");
  EXPECT_EQ(Pkcs12Error::of(Pkcs12Error::Kind::UnsupportedCertificateType).text(), "Unsupported certiticate type");
  // The round trip covers arcs of several octets: 113894 and 746875 each take three groups of
  // seven bits.
  EXPECT_EQ(der::oid_dotted(der::oid_from_dotted("2.16.840.1.113894.746875.1.1")), "2.16.840.1.113894.746875.1.1");
}

}  // namespace
}  // namespace qv::fiscal
