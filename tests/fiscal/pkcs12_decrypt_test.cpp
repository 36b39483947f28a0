// Password-based decryption: PKCS#8 bodies made by openssl pkcs8, and
// AlgorithmIdentifiers written by hand around OpenSSL-made ciphertexts for
// the parameter rules and the cost caps.

#include "fiscal/certificates/pkcs12_decrypt.hpp"

#include <gtest/gtest.h>

#include <chrono>

#include "fiscal/pkcs12_test_support.hpp"

namespace qv::fiscal {
namespace {

using namespace test;

// A success becomes a fixed marker instead of an error text, so a case that wrongly decrypts fails
// its text comparison with a readable message, and no result has to be checked before its text is
// asked for.
std::string text_of(const Pkcs12Result& r) { return r ? "(decifrou)" : r.error().text(); }

// Parses one hand-written AlgorithmIdentifier. EXPECT is used because ASSERT cannot leave a
// function that returns a value; a parse failure is recorded and the caller goes on with a default
// identifier. Callers that pass a temporary do so inside the decryption expression, so those DER
// bytes live until the decryption is over.
der::AlgorithmIdentifier algorithm(const Bytes& der_bytes) {
  der::Reader r(der_bytes);
  auto a = r.algorithm_identifier();
  EXPECT_TRUE(a) << a.error().message();
  return a ? *a : der::AlgorithmIdentifier{};
}

// The unencrypted PKCS#8 DER of the same leaf key that pkcs8() encrypts, so a correct decryption
// must give back exactly these bytes.
Bytes plain_key() {
  const fs::path out = scratch_dir() / "plain.p8";
  tool("openssl", {"pkcs8", "-topk8", "-nocrypt", "-in", pki().leaf_key.string(), "-outform", "DER", "-out",
                   out.string()});
  return read_file(out);
}

// The caller's options go after the fixed arguments, so a case names just its cipher, PRF or KDF
// flags.
Bytes pkcs8(const std::vector<std::string>& options, const std::string& password) {
  const fs::path out = scratch_dir() / "enc.p8";
  std::vector<std::string> args = {"pkcs8", "-topk8", "-in", pki().leaf_key.string(), "-passout",
                                   "pass:" + password, "-outform", "DER", "-out", out.string()};
  args.insert(args.end(), options.begin(), options.end());
  tool("openssl", args);
  return read_file(out);
}

// Takes the path of a real key file: the outer structure is decoded first, then its algorithm and
// ciphertext go to the decryption. A decoding failure is recorded by EXPECT and also turned into a
// Pkcs12Error, so the test fails even if the caller happens to expect that text.
Pkcs12Result open_pkcs8(const Bytes& epki_der, const std::string& password) {
  auto epki = der::decode_encrypted_private_key_info(epki_der);
  EXPECT_TRUE(epki) << epki.error().message();
  if (!epki) return std::unexpected(Pkcs12Error::from_der(epki.error()));
  return decrypt_pbe_content(epki->algorithm, epki->encrypted_data, password);
}

// Copies the secret into plain Bytes so that it can be compared with the expected value.
Bytes as_bytes(const SecretBytes& s) { return Bytes(s.view().begin(), s.view().end()); }

// Used both to encrypt and to write the parameters; a different salt on either side would derive
// another key.
const Bytes kSalt = {9, 8, 7, 6, 5, 4, 3, 2};
// Sixteen bytes, one AES block; braces instead of parentheses would make two bytes, 16 and 0x11.
// It must stay above kAes256, which reads it during initialisation, as constants in one source
// file are initialised in the order they are written.
const Bytes kIv(16, 0x11);

Bytes pbes2(const Bytes& kdf, const Bytes& cipher) {
  return seq({oid("1.2.840.113549.1.5.13"), seq({kdf, cipher})});
}

const Bytes kAes256 = seq({oid("2.16.840.1.101.3.4.1.42"), octets(kIv)});
const Bytes kSha256 = seq({oid("1.2.840.113549.2.9"), null()});

// The fields come as a list because keyLength and prf are optional: a case can leave them out, add
// them or write them wrongly.
Bytes pbkdf2(std::initializer_list<Bytes> fields) { return seq({oid("1.2.840.113549.1.5.12"), seq(fields)}); }

Bytes scrypt(uint64_t n, uint64_t r, uint64_t p) {
  return seq({oid("1.3.6.1.4.1.11591.4.11"),
              seq({octets(kSalt), integer(static_cast<int64_t>(n)), integer(static_cast<int64_t>(r)),
                   integer(static_cast<int64_t>(p))})});
}

TEST(Pkcs12Decrypt, OpensslPkcs8BodiesByPrf) {
  const Bytes expected = plain_key();
  struct Case {
    std::vector<std::string> options;
    std::string text;  // empty: decrypts to the key
  };
  // The first and last rows separate PRF from cipher: AES is refused with a SHA-1 PRF, and triple
  // DES is refused inside PBES2 even with a SHA-256 PRF, while the older PBE-SHA1-3DES scheme
  // still opens.
  const std::vector<Case> cases = {
      {{"-v2", "aes-128-cbc", "-v2prf", "hmacWithSHA1"}, "PKCS#5 algorithm 1.2.840.113549.2.7 is unsupported"},
      {{"-v2", "aes-256-cbc", "-v2prf", "hmacWithSHA256"}, ""},
      {{"-v2", "aes-192-cbc", "-v2prf", "hmacWithSHA512"}, ""},
      {{"-v2", "aes-128-cbc", "-v2prf", "hmacWithSHA224"}, ""},
      {{"-v2", "aes-256-cbc", "-scrypt"}, ""},
      {{"-v1", "PBE-SHA1-3DES"}, ""},
      {{"-v2", "des-ede3-cbc", "-v2prf", "hmacWithSHA256"}, "unknown/unsupported OID: 1.2.840.113549.3.7"},
  };
  for (const auto& c : cases) {
    std::string what;
    for (const auto& o : c.options) what += o + " ";
    auto r = open_pkcs8(pkcs8(c.options, "chave"), "chave");
    if (c.text.empty()) {
      // ASSERT, because reading the value of a failed result on the next line would be undefined
      // behaviour.
      ASSERT_TRUE(r) << what << r.error().text();
      EXPECT_EQ(as_bytes(*r), expected) << what;
    } else {
      EXPECT_EQ(text_of(r), c.text) << what;
    }
  }
}

TEST(Pkcs12Decrypt, Pbes2ParameterRules) {
  const Bytes plain = {1, 2, 3};
  const Bytes ct = pbes2_encrypt(plain, "x", kSalt, 10, kIv);
  // The control: these parameters open ct, so a refusal below comes from what its row changes and
  // not from a bad ciphertext.
  ASSERT_EQ(as_bytes(*decrypt_pbe_content(algorithm(pbes2(pbkdf2({octets(kSalt), integer(10), kSha256}), kAes256)),
                                          ct, "x")),
            plain);
  struct Case {
    const char* what;
    Bytes alg;
    std::string text;
  };
  // Limits worked out: scrypt needs 128 * N * r bytes, so N = 2^20 and r = 8 make 2^30, the 1 GiB
  // row; N = 1000 falls between the powers 512 and 1024. AES-256 takes a 32-byte key, so a
  // keyLength of 16 contradicts the cipher. The row "antes do SHA-1" has two faults, the wrong
  // length and the missing prf that means SHA-1, and fixes which one is reported: the length.
  const std::vector<Case> cases = {
      {"PBES2 com NULL", seq({oid("1.2.840.113549.1.5.13"), null()}),
       "unexpected ASN.1 DER tag: expected SEQUENCE, got NULL at DER byte 0"},
      {"PBES2 sem parâmetros", seq({oid("1.2.840.113549.1.5.13")}), "Invalid parameters"},
      {"PBES2 com sobra", seq({oid("1.2.840.113549.1.5.13"),
                               seq({pbkdf2({octets(kSalt), integer(10), kSha256}), kAes256, null()})}),
       "trailing data at end of DER message: decoded"},
      {"PBKDF2 sem prf: SHA-1", pbes2(pbkdf2({octets(kSalt), integer(10)}), kAes256),
       "PKCS#5 algorithm 1.2.840.113549.2.7 is unsupported"},
      {"hmacWithSHA1 escrito", pbes2(pbkdf2({octets(kSalt), integer(10), seq({oid("1.2.840.113549.2.7"), null()})}),
                                     kAes256),
       "PKCS#5 algorithm 1.2.840.113549.2.7 is unsupported"},
      {"prf sem NULL", pbes2(pbkdf2({octets(kSalt), integer(10), seq({oid("1.2.840.113549.2.9")})}), kAes256),
       "malformed ASN.1 DER value for NULL"},
      {"prf com INTEGER", pbes2(pbkdf2({octets(kSalt), integer(10), seq({oid("1.2.840.113549.2.9"), integer(0)})}),
                                kAes256),
       "malformed ASN.1 DER value for INTEGER"},
      {"prf desconhecido", pbes2(pbkdf2({octets(kSalt), integer(10), seq({oid("1.2.840.113549.2.99"), null()})}),
                                 kAes256),
       "unknown/unsupported OID: 1.2.840.113549.2.99"},
      {"KDF desconhecida", pbes2(seq({oid("1.2.840.113549.1.5.99"), seq({})}), kAes256),
       "unknown/unsupported OID: 1.2.840.113549.1.5.99"},
      {"IV de 8 bytes", pbes2(pbkdf2({octets(kSalt), integer(10), kSha256}),
                              seq({oid("2.16.840.1.101.3.4.1.42"), octets(Bytes(8, 1))})),
       "malformed ASN.1 DER value for OCTET STRING"},
      {"keyLength diferente", pbes2(pbkdf2({octets(kSalt), integer(10), integer(16), kSha256}), kAes256),
       "PKCS#5 parameters for algorithm 1.2.840.113549.1.5.12 are invalid"},
      {"keyLength diferente antes do SHA-1", pbes2(pbkdf2({octets(kSalt), integer(10), integer(16)}), kAes256),
       "PKCS#5 parameters for algorithm 1.2.840.113549.1.5.12 are invalid"},
      {"scrypt N não potência de dois", pbes2(scrypt(1000, 8, 1), kAes256),
       "PKCS#5 parameters for algorithm 1.3.6.1.4.1.11591.4.11 are invalid"},
      {"scrypt r zero", pbes2(scrypt(1024, 0, 1), kAes256),
       "PKCS#5 parameters for algorithm 1.3.6.1.4.1.11591.4.11 are invalid"},
      {"scrypt de 1 GiB", pbes2(scrypt(uint64_t{1} << 20, 8, 1), kAes256),
       "PKCS#5 parameters for algorithm 1.3.6.1.4.1.11591.4.11 are invalid"},
      {"PBKDF2 acima de um milhão", pbes2(pbkdf2({octets(kSalt), integer(1'000'001), kSha256}), kAes256),
       "PKCS#5 parameters for algorithm 1.2.840.113549.1.5.12 are invalid"},
      {"RC2-128", seq({oid("1.2.840.113549.1.12.1.5"), seq({octets(kSalt), integer(1)})}),
       "Unsupported encryption scheme"},
      {"RC4-40", seq({oid("1.2.840.113549.1.12.1.2"), seq({octets(kSalt), integer(1)})}),
       "Unsupported encryption scheme"},
      {"PBES1", seq({oid("1.2.840.113549.1.5.10"), seq({octets(kSalt), integer(1)})}),
       "Unsupported encryption scheme"},
      {"3DES acima de um milhão", pbe_3des_algorithm(kSalt, 1'000'001), "Invalid parameters"},
      {"3DES com NULL", seq({oid("1.2.840.113549.1.12.1.3"), null()}),
       "unexpected ASN.1 DER tag: expected SEQUENCE, got NULL at DER byte 0"},
  };
  for (const auto& c : cases) {
    const std::string text = text_of(decrypt_pbe_content(algorithm(c.alg), ct, "x"));
    // Compares the start of the text, which leaves open what follows, as after "decoded" in the
    // trailing data row. An accepted case gives "(decifrou)" and fails here.
    EXPECT_TRUE(text.starts_with(c.text)) << c.what << ": " << text;
  }
}

TEST(Pkcs12Decrypt, CiphertextLengthsPaddingAndIterations) {
  const Bytes aes_alg = pbes2(pbkdf2({octets(kSalt), integer(10), kSha256}), kAes256);
  // Empty ciphertexts.
  EXPECT_EQ(text_of(decrypt_pbe_content(algorithm(pbe_3des_algorithm(kSalt, 1)), {}, "x")), "Unpad error");
  EXPECT_EQ(text_of(decrypt_pbe_content(algorithm(aes_alg), {}, "x")), "PKCS#5 decryption failed");
  // Lengths that are not whole blocks: 12 is one and a half 3DES blocks, 20 is one AES block and 4
  // bytes. They give the same texts as the empty ciphertexts.
  EXPECT_EQ(text_of(decrypt_pbe_content(algorithm(pbe_3des_algorithm(kSalt, 1)), Bytes(12, 0), "x")), "Unpad error");
  EXPECT_EQ(text_of(decrypt_pbe_content(algorithm(aes_alg), Bytes(20, 0), "x")), "PKCS#5 decryption failed");

  // A last block of padding alone: 8 (3DES) and 16 (AES) bytes shorter than the ciphertext.
  const Bytes eight(8, 0xC3), sixteen(16, 0xA5);
  const Bytes des_ct = pkcs12_3des_encrypt(eight, "x", kSalt, 1);
  // Eight bytes already fill a 3DES block, so padding adds a whole block of eight 0x08 bytes: 8 +
  // 8 = 16. Checked first, so that the decryption below really has a full padding block to remove.
  ASSERT_EQ(des_ct.size(), 16u);
  EXPECT_EQ(as_bytes(*decrypt_pbe_content(algorithm(pbe_3des_algorithm(kSalt, 1)), des_ct, "x")), eight);
  const Bytes aes_ct = pbes2_encrypt(sixteen, "x", kSalt, 10, kIv);
  // The same for AES: 16 bytes of data and 16 of padding.
  ASSERT_EQ(aes_ct.size(), 32u);
  EXPECT_EQ(as_bytes(*decrypt_pbe_content(algorithm(aes_alg), aes_ct, "x")), sixteen);

  // Iteration counts 0 and 1 both make one iteration; 2048 makes 2048.
  for (int count : {0, 1}) {
    // des_ct was made with one iteration, so refusing 0 or deriving a different key for it would
    // fail here.
    auto r = decrypt_pbe_content(algorithm(pbe_3des_algorithm(kSalt, count)), des_ct, "x");
    ASSERT_TRUE(r) << count << ": " << r.error().text();
    EXPECT_EQ(as_bytes(*r), eight);
  }
  const Bytes ct2048 = pkcs12_3des_encrypt(eight, "x", kSalt, 2048);
  EXPECT_EQ(as_bytes(*decrypt_pbe_content(algorithm(pbe_3des_algorithm(kSalt, 2048)), ct2048, "x")), eight);
  auto off_by_one = decrypt_pbe_content(algorithm(pbe_3des_algorithm(kSalt, 2047)), ct2048, "x");
  // One iteration less gives another key. That normally breaks the padding, but random bytes can
  // end in a valid one, such as a single 0x01, so a success with different bytes is accepted too.
  EXPECT_TRUE(!off_by_one || as_bytes(*off_by_one) != eight);

  // A wrong password on 3DES: bad padding (the odd valid padding aside) shows as Unpad error.
  const std::string wrong = text_of(decrypt_pbe_content(algorithm(pbe_3des_algorithm(kSalt, 2048)), ct2048, "y"));
  EXPECT_TRUE(wrong == "Unpad error" || wrong == "(decifrou)") << wrong;
}

TEST(Pkcs12Decrypt, PasswordsEmptyAndBeyondTheBasicPlane) {
  const Bytes plain = {4, 5, 6, 7, 8, 9};
  const Bytes des_ct = pkcs12_3des_encrypt(plain, "", kSalt, 100);
  EXPECT_EQ(as_bytes(*decrypt_pbe_content(algorithm(pbe_3des_algorithm(kSalt, 100)), des_ct, "")), plain);

  const std::string smiley = "\xF0\x9F\x98\x80";
  // des_ct belongs to another password, yet the expected error is about BMPString and not padding:
  // the password is converted before any decryption. Its four-byte UTF-8 character lies above
  // U+FFFF and has no single 16-bit unit. PBES2 below has no such limit and opens with the same
  // password.
  EXPECT_EQ(text_of(decrypt_pbe_content(algorithm(pbe_3des_algorithm(kSalt, 100)), des_ct, smiley)),
            "malformed ASN.1 DER value for BMPString");
  const Bytes aes_ct = pbes2_encrypt(plain, smiley, kSalt, 10, kIv);
  EXPECT_EQ(as_bytes(*decrypt_pbe_content(algorithm(pbes2(pbkdf2({octets(kSalt), integer(10), kSha256}), kAes256)),
                                          aes_ct, smiley)),
            plain);

  // BMPString: code units of the BMP as they are, two zero bytes at the end.
  EXPECT_EQ(as_bytes(*password_bmp("aç€")), (Bytes{0x00, 'a', 0x00, 0xE7, 0x20, 0xAC, 0x00, 0x00}));
  EXPECT_EQ(as_bytes(*password_bmp("")), (Bytes{0x00, 0x00}));
  EXPECT_FALSE(password_bmp("\xC3"));  // cut UTF-8
}

}  // namespace
}  // namespace qv::fiscal
