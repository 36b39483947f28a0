/*
 * Opens whole PKCS#12 files with the reader and checks the keystore or the error text that comes
 * back. The Pkcs12Reader tests mostly take files that openssl, python3-cryptography and certtool
 * write at run time; some are parsed into a tree, changed in one node and encoded again. The
 * Pkcs12Pairing tests mostly build files bag by bag without a MAC, to fix how a key finds its
 * leaf, how the chain is walked and which alias an entry gets. Keys and certificates come from the
 * shared pki().
 */
#include "fiscal/certificates/pkcs12_reader.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <functional>

#include "fiscal/pkcs12_test_support.hpp"

namespace qv::fiscal {
namespace {

using namespace test;

const std::string kPassword = "Senha-A1.2026";

// Runs openssl pkcs12 -export on the leaf's key and certificate and returns the file's bytes. The
// caller's options go behind the fixed arguments, so a test names only the ciphers, MAC or
// iterations it cares about; with none, openssl's own defaults apply.
Bytes openssl_export(const std::vector<std::string>& options, const std::string& password,
                     bool with_chain = true) {
  const Pki& p = pki();
  const fs::path out = scratch_dir() / "a1.p12";
  // openssl reads what follows "pass:" as the password itself, so an empty password is passed as
  // "pass:" alone.
  std::vector<std::string> args = {"pkcs12", "-export", "-inkey", p.leaf_key.string(), "-in", p.leaf_cert.string(),
                                   "-passout", "pass:" + password, "-out", out.string()};
  if (with_chain) args.insert(args.end(), {"-certfile", p.chain_scrambled.string()});
  args.insert(args.end(), options.begin(), options.end());
  tool("openssl", args);
  return read_file(out);
}

// python3-cryptography writes PKCS#12 with its own encoder: a second producer.
Bytes python_export(const std::string& scheme, const std::string& password) {
  const Pki& p = pki();
  const fs::path out = scratch_dir() / "py.p12";
  // Paths, scheme and password reach the script as arguments, so nothing has to be quoted into its
  // source. The root is handed over before the intermediate, which leaves the ordering of the
  // chain to the reader.
  const std::string script = R"(
import sys
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.serialization import pkcs12
from cryptography import x509
key_file, leaf_file, inter_file, root_file, scheme, password, out = sys.argv[1:8]
key = serialization.load_pem_private_key(open(key_file, 'rb').read(), None)
leaf = x509.load_pem_x509_certificate(open(leaf_file, 'rb').read())
cas = [x509.load_pem_x509_certificate(open(f, 'rb').read()) for f in (root_file, inter_file)]
b = serialization.PrivateFormat.PKCS12.encryption_builder().kdf_rounds(2048)
if scheme == 'aes':
    b = b.key_cert_algorithm(pkcs12.PBES.PBESv2SHA256AndAES256CBC).hmac_hash(hashes.SHA256())
else:
    b = b.key_cert_algorithm(pkcs12.PBES.PBESv1SHA1And3KeyTripleDESCBC).hmac_hash(hashes.SHA1())
data = pkcs12.serialize_key_and_certificates(b'empresa', key, leaf, cas, b.build(password.encode()))
open(out, 'wb').write(data)
)";
  // The order must match the unpacking of sys.argv[1:8]: key, leaf, intermediate, root, scheme,
  // password, output. With -c, argv[0] is "-c" itself, so the seven values start at index 1.
  tool("python3", {"-c", script, p.leaf_key.string(), p.leaf_cert.string(), p.inter_cert.string(),
                   p.root_cert.string(), scheme, password, out.string()});
  return read_file(out);
}

// GnuTLS's certtool: a third producer, with its own ciphers.
Bytes certtool_export(const std::string& cipher, const std::string& password) {
  const Pki& p = pki();
  const fs::path dir = scratch_dir();
  const fs::path chain = dir / "chain.pem";
  {
    // PEM blocks may follow one another, so the three certificates joined, leaf first, make the
    // single file that --load-certificate is given.
    Bytes all;
    for (const auto& f : {p.leaf_cert, p.inter_cert, p.root_cert}) {
      Bytes b = read_file(f);
      all.insert(all.end(), b.begin(), b.end());
    }
    write_file(chain, all);
  }
  const fs::path out = dir / "gnutls.p12";
  // --outder asks for binary DER, the form the reader takes; certtool's usual output is PEM text.
  tool("certtool", {"--to-p12", "--load-privkey", p.leaf_key.string(), "--load-certificate", chain.string(),
                    "--p12-name", "empresa", "--pkcs-cipher", cipher, "--password", password, "--outder",
                    "--outfile", out.string()});
  return read_file(out);
}

TEST(Pkcs12Reader, FilesOfIndependentProducersOpenWithKeyAndChain) {
  struct Case {
    std::string what;
    // A function and not the bytes, so each tool runs when its case is reached and not while the
    // table is being built.
    std::function<Bytes()> make;
    std::string password;
  };
  const std::vector<Case> cases = {
      {"openssl por padrão (PBES2, PBKDF2-SHA256, AES-256, MAC SHA-256)", [] { return openssl_export({}, kPassword); },
       kPassword},
      {"openssl -legacy (RC2-40, 3DES, MAC SHA-1)", [] { return openssl_export({"-legacy"}, kPassword); }, kPassword},
      {"openssl AES-128 na chave, 3DES nos certificados",
       [] { return openssl_export({"-keypbe", "aes-128-cbc", "-certpbe", "PBE-SHA1-3DES"}, kPassword); }, kPassword},
      {"openssl -nomac", [] { return openssl_export({"-nomac"}, kPassword); }, kPassword},
      {"openssl -iter 1", [] { return openssl_export({"-iter", "1"}, kPassword); }, kPassword},
      {"openssl -legacy -noiter -nomaciter", [] { return openssl_export({"-legacy", "-noiter", "-nomaciter"}, kPassword); },
       kPassword},
      {"openssl com senha vazia", [] { return openssl_export({}, ""); }, ""},
      {"openssl -legacy com senha vazia", [] { return openssl_export({"-legacy"}, ""); }, ""},
      {"openssl sem cifrar os certificados", [] { return openssl_export({"-certpbe", "NONE"}, kPassword); },
       kPassword},
      {"python3-cryptography AES-256 e MAC SHA-256", [] { return python_export("aes", kPassword); }, kPassword},
      {"python3-cryptography 3DES e MAC SHA-1", [] { return python_export("3des", kPassword); }, kPassword},
      {"certtool 3DES", [] { return certtool_export("3des-pkcs12", kPassword); }, kPassword},
      {"certtool RC2-40", [] { return certtool_export("rc2-40", kPassword); }, kPassword},
  };
  for (const auto& c : cases) {
    const Bytes file = c.make();
    // An empty file would fail in the reader with a DER text; stopping here shows that the
    // producer gave nothing.
    ASSERT_FALSE(file.empty()) << c.what;
    expect_opens_with_chain(file, c.password, c.what);
  }
  // certtool writes PBKDF2's HMAC-SHA-256 without the NULL parameters its
  // identifier carries; the reader holds to the NULL and refuses the file.
  EXPECT_EQ(text_of(read_pkcs12_keystore(certtool_export("aes-256", kPassword), kPassword)),
            "malformed ASN.1 DER value for NULL");
}

TEST(Pkcs12Reader, AliasIsTheFriendlyNameOrTheLeafSubject) {
  // The dash lies outside ASCII, so the name has to survive the way from UTF-8 to the file's
  // BMPString and back.
  auto named = read_pkcs12_keystore(openssl_export({"-name", "Empresa Teste — A1"}, kPassword), kPassword);
  ASSERT_TRUE(named) << named.error().text();
  // The entry is dereferenced on the next line, so a keystore without a key entry must end the
  // test here.
  ASSERT_TRUE(keystore_first_entry(*named));
  EXPECT_EQ(keystore_first_entry(*named)->alias, "Empresa Teste — A1");

  auto unnamed = read_pkcs12_keystore(openssl_export({}, kPassword), kPassword);
  ASSERT_TRUE(unnamed);
  ASSERT_TRUE(keystore_first_entry(*unnamed));
  // Without -name the key bag has no friendlyName, and the leaf's subject takes its place as
  // alias.
  EXPECT_EQ(keystore_first_entry(*unnamed)->alias, pki().leaf_subject);
  EXPECT_EQ(unnamed->size(), 1u);  // the chain's certificates make no entries of their own
}

TEST(Pkcs12Reader, FlowErrorsHaveTheirExactTexts) {
  // Without a MAC, so that a changed byte reaches the step under test.
  const Bytes nomac = openssl_export({"-nomac", "-certpbe", "AES-256-CBC"}, kPassword);

  // A MAC'd file whose only content cannot be decrypted: the right password
  // reaches the decryption, a wrong one stops at the MAC.
  const Bytes rc4_key = shrouded_key_bag(
      seq({seq({oid("1.2.840.113549.1.12.1.1"), seq({octets(Bytes(8, 1)), integer(1)})}), octets(Bytes(16, 0))}),
      {local_key_id({1})});
  const Bytes auth = authenticated_safe({data_info({rc4_key})});
  // The MAC is computed with the same 2048 iterations that the field states, so the password
  // "certa" passes it and reading goes on to the key bag.
  const Bytes macd = pfx_with_mac(auth, "certa", 2048, integer(2048));

  Node short_mac = parse_tree(openssl_export({"-legacy"}, kPassword));
  // The path runs from the PFX to its third element, the MAC data, then to the digest info and its
  // digest. Encoding the tree again fits the lengths to 19 bytes, so the file stays valid DER and
  // the refusal is the mismatch.
  short_mac.kids.at(2).kids.at(0).kids.at(1).content.pop_back();  // SHA-1 digest of 19 bytes

  Node version2 = parse_tree(nomac);
  // The expected position is byte 4 here and not 2 as in a tiny file: the outer SEQUENCE is longer
  // than 255 bytes, so its header is 30 82 and two length octets.
  version2.kids.at(0).content = {2};

  // The certificates' encryptedData, as version 1.
  Node ed_version1 = parse_tree(nomac);
  {
    // From the PFX to the ContentInfo, its [0] and the OCTET STRING inside. That string's content
    // is DER again but only bytes to the outer tree, so it is parsed into a second tree.
    Node& auth_octets = ed_version1.kids.at(1).kids.at(1).kids.at(0);
    Node safe = parse_tree(auth_octets.content);
    // Guards the case itself: if no encryptedData were found, the file would go unchanged into the
    // table and test nothing.
    bool changed = false;
    for (Node& ci : safe.kids) {
      if (ci.kids.at(0).content == der::oid_from_dotted("1.2.840.113549.1.7.6")) {
        // Inside [0] lies the EncryptedData, whose first element is the version. A 1 gets through
        // the decoder, which refuses 6, and is stopped by the reader's own check; hence a text
        // without a byte position.
        ci.kids.at(1).kids.at(0).kids.at(0).content = {1};
        changed = true;
      }
    }
    ASSERT_TRUE(changed);
    // The inner tree is a copy, so without writing it back the change would be lost.
    auth_octets.content = safe.encode();
  }

  Node enveloped = parse_tree(nomac);
  {
    Node& auth_octets = enveloped.kids.at(1).kids.at(1).kids.at(0);
    Node safe = parse_tree(auth_octets.content);
    // Added behind the contents openssl wrote: an unsupported type fails the whole read and is not
    // skipped, even when the others are readable.
    safe.kids.push_back(parse_tree(seq({oid("1.2.840.113549.1.7.3"), explicit0(seq({integer(0)}))})));
    auth_octets.content = safe.encode();
  }

  // A cert bag with the OID ending in 22.2 in place of the X.509 one ending in 22.1. The content
  // is never parsed as a certificate; the type alone decides.
  const Bytes sdsi = pfx({data_info({safe_bag("1.2.840.113549.1.12.10.1.3",
                                               explicit0(seq({oid("1.2.840.113549.1.9.22.2"),
                                                              explicit0(octets(from_text("sdsi")))})),
                                               {})})});
  const Bytes empty_cert = pfx({data_info({cert_bag({}, {})})});

  struct Case {
    std::string what;
    Bytes file;
    std::string password;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"senha errada num arquivo com MAC", openssl_export({}, kPassword), "errada", "MAC tag mismatch"},
      {"senha errada: o MAC antes de qualquer decifração", macd, "errada", "MAC tag mismatch"},
      {"senha certa chega à decifração", macd, "certa", "Unsupported encryption scheme"},
      {"MAC SHA-512", openssl_export({"-macalg", "sha512"}, kPassword), kPassword, "Unsupported MAC algorithm"},
      {"MAC SHA-1 de 19 bytes", short_mac.encode(), kPassword, "MAC tag mismatch"},
      {"PFX versão 2", version2.encode(), kPassword, "malformed ASN.1 DER value for INTEGER at DER byte 4"},
      {"encryptedData versão 1", ed_version1.encode(), kPassword, "Invalid PFX version"},
      {"envelopedData", enveloped.encode(), kPassword, "Unsupported ContentType"},
      {"certificado SDSI", sdsi, kPassword, "Unsupported certiticate type"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(text_of(read_pkcs12_keystore(c.file, c.password)), c.text) << c.what;
  }
  const std::string empty = text_of(read_pkcs12_keystore(empty_cert, kPassword));
  // Only the common beginning is fixed, which fits both "Parsing requires more data" and "Parsing
  // Error: ".
  EXPECT_TRUE(empty.starts_with("Parsing")) << empty;

  // The certificate parser's refusals in the X509 forms.
  Bytes cut = pki().leaf_der;
  // The certificate's outer length now promises one byte more than the bag holds, so the parser
  // asks for more data and does not report a malformed value.
  cut.pop_back();
  Bytes wrong_tag = pki().leaf_der;
  // The outer header takes bytes 0 to 3 (30 82 and two length octets), so index 4 is the tag of
  // the first inner element.
  wrong_tag.at(4) = 0x31;  // the TBSCertificate as a SET
  Bytes longer = pki().leaf_der;
  longer.push_back(0);
  EXPECT_EQ(text_of(read_pkcs12_keystore(pfx({data_info({cert_bag(cut, {})})}), "")), "Parsing requires more data");
  for (const Bytes& bad : {wrong_tag, longer}) {
    const std::string text = text_of(read_pkcs12_keystore(pfx({data_info({cert_bag(bad, {})})}), ""));
    EXPECT_TRUE(text.starts_with("Parsing Error: ")) << text;
  }
}

TEST(Pkcs12Reader, AWrongPasswordWithoutMacShowsAsTheItemsDecryptionError) {
  // Without a MAC only the padding of the decrypted bytes can tell a wrong
  // password, and about one file in a few hundred (random salts) decrypts
  // to a padding that looks right: three fresh files all doing so would be
  // a fault, not chance.
  std::vector<std::string> wrong;
  for (int i = 0; i < 3; ++i) {
    wrong.push_back(text_of(read_pkcs12_keystore(openssl_export({"-nomac"}, kPassword), "errada")));
    // The loop ends at the first file that shows the padding error, so the last text in the list
    // decides. If all three miss, the check below prints every text seen.
    if (wrong.back() == "PKCS#5 decryption failed") break;
  }
  EXPECT_EQ(wrong.back(), "PKCS#5 decryption failed") << testing::PrintToString(wrong);
  const std::string legacy = text_of(read_pkcs12_keystore(openssl_export({"-legacy", "-nomac"}, kPassword), "x"));
  // Usually the padding is wrong and the text is "Unpad error"; when it looks right by chance, the
  // garbage goes on to the decoder and a DER text comes back.
  EXPECT_TRUE(legacy == "Unpad error" || legacy.find("DER") != std::string::npos) << legacy;
}

TEST(Pkcs12Reader, PasswordsEmptyAndBeyondTheBasicPlane) {
  // 3DES everywhere, empty password: the derivation uses the two terminator bytes alone.
  expect_opens_with_chain(
      openssl_export({"-keypbe", "PBE-SHA1-3DES", "-certpbe", "PBE-SHA1-3DES"}, ""), "", "3DES, senha vazia");

  // U+1F600 lies beyond U+FFFF, so a BMPString, with its single 16-bit units, cannot hold it.
  const std::string smiley = "senha\xF0\x9F\x98\x80";  // U+1F600
  // The file's password is a different one, yet the text is not the MAC mismatch: turning the
  // password into a BMPString fails before any MAC can be compared.
  EXPECT_EQ(text_of(read_pkcs12_keystore(openssl_export({}, "outra"), smiley)),
            "malformed ASN.1 DER value for BMPString");
  // Without a MAC and with PBES2 only, the UTF-8 bytes serve as they are.
  expect_opens_with_chain(openssl_export({"-nomac"}, smiley), smiley, "PBES2 sem MAC, senha fora do BMP");
}

TEST(Pkcs12Reader, HostileInputFailsPromptly) {
  const Bytes file = openssl_export({}, kPassword);
  // Each proper prefix is tried, from 0 bytes to one short of the whole. The outer length covers
  // the full file, so none may open, and the error must be of the DER kind wherever the cut falls,
  // before any password matters.
  for (size_t n = 0; n < file.size(); ++n) {
    auto r = read_pkcs12_keystore(std::span(file).first(n), kPassword);
    ASSERT_FALSE(r) << "prefixo de " << n << " bytes abriu";
    EXPECT_EQ(r.error().kind, Pkcs12Error::Kind::Der) << n << ": " << r.error().text();
  }

  // A MAC iteration count of 2^31 - 1 would take hours, past the test's own
  // time limit: refused before deriving.
  const Bytes auth = authenticated_safe({});
  // The MAC is made with one iteration and the field claims 2^31 - 1. The expected text is the
  // refused parameter and not a mismatch, since the check comes before the MAC is computed.
  const Bytes costly = pfx_with_mac(auth, kPassword, 1, integer(0x7FFFFFFF));
  EXPECT_EQ(text_of(read_pkcs12_keystore(costly, kPassword)), "Invalid parameters");
  // The cap itself still opens.
  EXPECT_TRUE(read_pkcs12_keystore(pfx_with_mac(auth, kPassword, 1'000'000, integer(1'000'000)), kPassword));
}

TEST(Pkcs12Reader, CallsAtTheSameTimeEachOpenTheirFile) {
  // The first calls of a process race to set up the reader's library context.
  const Bytes legacy = openssl_export({"-legacy"}, kPassword);
  const Bytes modern = openssl_export({}, kPassword);
  // The threads only count their successes; the comparison is made on the main thread once they
  // are done.
  std::atomic<int> opened{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    // t is captured by value because the loop changes it while the threads run; the rest is
    // captured by reference and outlives them through the join below.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 4; ++i) {
        // Odd threads read the legacy file and even ones the modern file, so both families of
        // ciphers are in use at once.
        auto ks = read_pkcs12_keystore(t % 2 ? legacy : modern, kPassword);
        if (ks && keystore_first_entry(*ks) && keystore_first_entry(*ks)->entry.chain.size() == 3) ++opened;
      }
    });
  }
  for (auto& th : threads) th.join();
  // 8 threads times 4 rounds; a read that fails, or a chain shorter than leaf, intermediate and
  // root, is missing from the sum.
  EXPECT_EQ(opened.load(), 32);
}

// Bags and pairing, on files written by hand from openssl's certificates and keys.
class Pkcs12Pairing : public ::testing::Test {
 protected:
  // The two keys are encrypted once for the whole suite. The tests share them through const
  // references, so no test can change what the next one reads.
  static void SetUpTestSuite() {
    leaf_key_ = new Bytes(encrypted_key(pki().leaf_key, "senha"));
    other_key_ = new Bytes(encrypted_key(pki().other_key, "senha"));
  }
  static void TearDownTestSuite() {
    delete leaf_key_;
    delete other_key_;
  }
  // Wraps the bags in one unencrypted content without a MAC, so the password serves only the
  // encrypted keys inside. A failed read is recorded here and an empty keystore returned, so a
  // test expecting an empty result still fails when the file did not open.
  static Keystore open(const std::vector<Bytes>& bags) {
    auto ks = read_pkcs12_keystore(pfx({data_info(bags)}), "senha");
    EXPECT_TRUE(ks) << ks.error().text();
    return ks ? std::move(*ks) : Keystore{};
  }
  static std::vector<std::string> aliases(const Keystore& ks) {
    std::vector<std::string> out;
    // Follows the keystore's own iteration order, which is what the alias test below compares.
    for (const auto& [alias, entry] : ks) out.push_back(alias);
    return out;
  }
  static const Bytes& leaf_key() { return *leaf_key_; }
  static const Bytes& other_key() { return *other_key_; }

 private:
  static inline Bytes* leaf_key_ = nullptr;
  static inline Bytes* other_key_ = nullptr;
};

TEST_F(Pkcs12Pairing, KeyBagsOnlyGiveAnEmptyKeystore) {
  // With -keypbe NONE the key is written as a plain key bag. It makes no entry, and the
  // certificates, left without a key, make none either; the read still succeeds.
  auto ks = read_pkcs12_keystore(openssl_export({"-keypbe", "NONE", "-certpbe", "NONE", "-nomac"}, ""), "");
  ASSERT_TRUE(ks) << ks.error().text();
  EXPECT_TRUE(ks->empty());
  EXPECT_FALSE(keystore_first_entry(*ks));
  // Two ways to be empty: one content without bags here, and a PFX without any content on the next
  // line.
  EXPECT_TRUE(open({}).empty());
  EXPECT_TRUE(read_pkcs12_keystore(pfx({}), "senha")->empty());
}

TEST_F(Pkcs12Pairing, ChainIsLeafThenIssuersWhateverTheOrderAndAnyUsageRootStandsAlone) {
  const Pki& p = pki();
  const Bytes id = {0x42};
  // Only the key and the leaf carry the id. The intermediate and the root have none and are found
  // by following issuer names, so their place in the file does not matter.
  auto ks = open({cert_bag(p.root_der, {}), shrouded_key_bag(leaf_key(), {local_key_id(id)}),
                  cert_bag(p.inter_der, {}), cert_bag(p.leaf_der, {local_key_id(id)})});
  auto first = keystore_first_entry(ks);
  ASSERT_TRUE(first);
  ASSERT_EQ(first->entry.chain.size(), 3u);
  EXPECT_EQ(first->entry.chain[1].der, p.inter_der);
  EXPECT_EQ(first->entry.chain[2].der, p.root_der);
  EXPECT_EQ(first->entry.local_key_id, id);

  auto with_any = open({cert_bag(p.root_der, {any_usage()}), shrouded_key_bag(leaf_key(), {local_key_id(id)}),
                        cert_bag(p.inter_der, {}), cert_bag(p.leaf_der, {local_key_id(id)})});
  ASSERT_EQ(with_any.size(), 2u);
  // The root has no friendlyName, so its entry stands under its subject.
  auto root = with_any.find(p.root_subject);
  ASSERT_NE(root, with_any.end());
  ASSERT_TRUE(std::holds_alternative<AnyUsageCertificate>(root->second));
  EXPECT_EQ(std::get<AnyUsageCertificate>(root->second).certificate.der, p.root_der);
  auto chain = keystore_first_entry(with_any);
  ASSERT_TRUE(chain);
  ASSERT_EQ(chain->entry.chain.size(), 2u);  // the any-usage root stays out
  EXPECT_EQ(chain->entry.chain[1].der, p.inter_der);
}

TEST_F(Pkcs12Pairing, TheFirstCertificateWithTheKeysIdIsTheLeafAndASelfIssuedLeafStandsAlone) {
  const Pki& p = pki();
  auto two_leaves = open({shrouded_key_bag(leaf_key(), {local_key_id({5})}), cert_bag(p.other_der, {local_key_id({5})}),
                          cert_bag(p.leaf_der, {local_key_id({5})}), cert_bag(p.inter_der, {})});
  auto first = keystore_first_entry(two_leaves);
  ASSERT_TRUE(first);
  // The certificate of the other key carries the same id and comes first, so it becomes the leaf:
  // pairing goes by id and file order, and the alias follows the certificate chosen.
  EXPECT_EQ(first->entry.chain.at(0).der, p.other_der);
  EXPECT_EQ(first->alias, p.other_subject);

  // The root as its own leaf: self-issued, so the walk stops at once.
  auto self = open({shrouded_key_bag(encrypted_key(p.root_key, "senha"), {local_key_id({6})}),
                    cert_bag(p.root_der, {local_key_id({6})}), cert_bag(p.inter_der, {})});
  auto root = keystore_first_entry(self);
  ASSERT_TRUE(root);
  // The intermediate is in the file but stays out, because the walk goes from a certificate up to
  // its issuer and not down to those it issued.
  ASSERT_EQ(root->entry.chain.size(), 1u);
  EXPECT_EQ(root->entry.chain[0].der, p.root_der);
}

TEST_F(Pkcs12Pairing, AttributesThatDoNotDecodeLoseOnlyThemselves) {
  const Pki& p = pki();
  // localKeyId whose first value (in DER order an INTEGER sorts first) is not an
  // OCTET STRING: the key has no id and is dropped; the later attribute is not read.
  auto no_id = open({shrouded_key_bag(leaf_key(), {attribute("1.2.840.113549.1.9.21", {octets({7}), integer(7)})}),
                     cert_bag(p.leaf_der, {local_key_id({7})})});
  // The leaf has id 7 and the key's second value is also 7, but only the first value counts.
  EXPECT_FALSE(keystore_first_entry(no_id));

  // A friendlyName with a lone surrogate: the key keeps its place under the leaf's subject.
  auto no_name = open({shrouded_key_bag(leaf_key(), {local_key_id({7}), friendly_name(u"A1 \xD83D")}),
                       cert_bag(p.leaf_der, {local_key_id({7})}), cert_bag(p.inter_der, {}),
                       cert_bag(p.root_der, {})});
  auto first = keystore_first_entry(no_name);
  ASSERT_TRUE(first);
  // Losing the name does not cost the key its id, so the pairing and the full chain of three stay
  // as they were.
  EXPECT_EQ(first->alias, p.leaf_subject);
  EXPECT_EQ(first->entry.chain.size(), 3u);

  // A key whose id matches no certificate is left out.
  EXPECT_TRUE(open({shrouded_key_bag(leaf_key(), {local_key_id({1})}), cert_bag(p.leaf_der, {local_key_id({2})})})
                  .empty());
}

TEST_F(Pkcs12Pairing, SameAliasKeepsTheLaterAndTheCertificatePass) {
  const Pki& p = pki();
  auto two_keys = open({shrouded_key_bag(leaf_key(), {local_key_id({1}), friendly_name(u"A1")}),
                        shrouded_key_bag(other_key(), {local_key_id({2}), friendly_name(u"A1")}),
                        cert_bag(p.leaf_der, {local_key_id({1})}), cert_bag(p.other_der, {local_key_id({2})})});
  ASSERT_EQ(two_keys.size(), 1u);
  // Both keys were read and paired; the second, from the later bag, replaced the first under "A1".
  EXPECT_EQ(std::get<PrivateKeyChain>(two_keys.at("A1")).chain.at(0).der, p.other_der);

  auto key_and_cert = open({shrouded_key_bag(leaf_key(), {local_key_id({1}), friendly_name(u"A1")}),
                            cert_bag(p.leaf_der, {local_key_id({1})}),
                            cert_bag(p.root_der, {any_usage(), friendly_name(u"A1")})});
  ASSERT_EQ(key_and_cert.size(), 1u);
  // Keys and any-usage certificates share one set of aliases, so the certificate takes the place
  // of the key's entry and no private key is left to find.
  EXPECT_TRUE(std::holds_alternative<AnyUsageCertificate>(key_and_cert.at("A1")));
  EXPECT_FALSE(keystore_first_entry(key_and_cert));
}

TEST_F(Pkcs12Pairing, AliasesInByteOrderAndSecretKeys) {
  const Pki& p = pki();
  // A secret key: PrivateKeyInfo naming AES-256-CBC, encrypted with PBES2.
  const Bytes secret_plain = seq({integer(0), seq({oid("2.16.840.1.101.3.4.1.42")}), octets(Bytes(32, 0x5A))});
  const Bytes salt(16, 3), iv(16, 9);
  // Salt, iteration count and IV go in twice, once into the algorithm that the file states and
  // once into the encryption. They must agree, or the reader derives another key or starts from
  // another IV.
  const Bytes epki = seq({pbes2_algorithm(salt, 1000, iv), octets(pbes2_encrypt(secret_plain, "senha", salt, 1000, iv))});
  // No friendlyName here, so the alias is made from the id in lowercase hex: 01 AB gives "01ab".
  const Bytes plain_secret = safe_bag("1.2.840.113549.1.12.10.1.5",
                                      explicit0(seq({oid("1.2.840.113549.1.12.10.1.1"), explicit0(octets(epki))})),
                                      {local_key_id({0x01, 0xAB})});
  const Bytes named_secret = safe_bag("1.2.840.113549.1.12.10.1.5",
                                      explicit0(seq({oid("1.2.840.113549.1.12.10.1.1"), explicit0(octets(epki))})),
                                      {local_key_id({0x02}), friendly_name(u"ab")});
  auto ks = open({shrouded_key_bag(leaf_key(), {local_key_id({1}), friendly_name(u"a")}),
                  shrouded_key_bag(other_key(), {local_key_id({2}), friendly_name(u"B")}),
                  cert_bag(p.leaf_der, {local_key_id({1})}), cert_bag(p.other_der, {local_key_id({2})}),
                  named_secret, plain_secret});
  // Bytes decide, not letters: '0' is 0x30, 'B' 0x42 and 'a' 0x61, and "a" precedes "ab" as its
  // prefix. The bags were given in another order.
  EXPECT_EQ(aliases(ks), (std::vector<std::string>{"01ab", "B", "a", "ab"}));
  auto first = keystore_first_entry(ks);
  ASSERT_TRUE(first);
  // "01ab" comes earlier but is a secret key; the first entry is the first one with a private key
  // and chain.
  EXPECT_EQ(first->alias, "B");
  EXPECT_EQ(first->entry.chain.at(0).der, p.other_der);
  const auto& secret = std::get<SecretKey>(ks.at("01ab"));
  EXPECT_EQ(secret.algorithm.kind, SecretKeyAlgorithm::Kind::Aes256Cbc);
  EXPECT_EQ(secret.key, SecretBytes(Bytes(32, 0x5A)));
  EXPECT_EQ(secret.local_key_id, (Bytes{0x01, 0xAB}));

  // A secret bag that cannot be opened is passed over; the same scheme on a key fails the read.
  const Bytes rc4 = seq({seq({oid("1.2.840.113549.1.12.1.1"), seq({octets(Bytes(8, 1)), integer(1)})}),
                         octets(Bytes(16, 0))});
  EXPECT_TRUE(open({safe_bag("1.2.840.113549.1.12.10.1.5",
                             explicit0(seq({oid("1.2.840.113549.1.12.10.1.1"), explicit0(octets(rc4))})),
                             {local_key_id({3})})})
                  .empty());
  EXPECT_EQ(text_of(read_pkcs12_keystore(pfx({data_info({shrouded_key_bag(rc4, {local_key_id({3})})})}), "senha")),
            "Unsupported encryption scheme");
}

TEST_F(Pkcs12Pairing, CertificatesNamingEachOtherAsIssuerEndTheWalk) {
  // X issued by Y, and a Y issued by X: made by openssl with two keys.
  const fs::path d = scratch_dir();
  auto path = [&](const char* n) { return (d / n).string(); };
  // y0 is self-signed and serves only to issue X under the name CN=Y; it does not go into the
  // keystore file. The calls build on each other's output, so their order matters.
  tool("openssl", {"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", path("y.key"), "-out",
                   path("y0.pem"), "-subj", "/CN=Y", "-days", "30"});
  tool("openssl", {"req", "-newkey", "rsa:2048", "-nodes", "-keyout", path("x.key"), "-out", path("x.csr"),
                   "-subj", "/CN=X"});
  tool("openssl", {"x509", "-req", "-in", path("x.csr"), "-CA", path("y0.pem"), "-CAkey", path("y.key"),
                   "-set_serial", "7", "-days", "30", "-outform", "DER", "-out", path("x.der")});
  tool("openssl", {"req", "-new", "-key", path("y.key"), "-out", path("y.csr"), "-subj", "/CN=Y"});
  // The second Y certificate has the same name and key as y0 but is issued by X, which closes the
  // circle X, Y, X.
  tool("openssl", {"x509", "-req", "-in", path("y.csr"), "-CA", path("x.der"), "-CAform", "DER", "-CAkey",
                   path("x.key"), "-set_serial", "8", "-days", "30", "-outform", "DER", "-out", path("y.der")});
  const Bytes x = read_file(d / "x.der"), y = read_file(d / "y.der");
  auto ks = open({shrouded_key_bag(encrypted_key(d / "x.key", "senha"), {local_key_id({9})}),
                  cert_bag(x, {local_key_id({9})}), cert_bag(y, {})});
  auto first = keystore_first_entry(ks);
  ASSERT_TRUE(first);
  // From X the walk reaches Y, whose issuer is X again. It must stop there, since X is already in
  // the chain; following names alone would go round without end.
  ASSERT_EQ(first->entry.chain.size(), 2u);
  EXPECT_EQ(first->entry.chain[0].der, x);
  EXPECT_EQ(first->entry.chain[1].der, y);
}

}  // namespace
}  // namespace qv::fiscal
