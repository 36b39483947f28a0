/*
 * Supplies the PKCS#12 tests with certificates, hand-encoded DER files and a check of what the
 * reader opens. pki() has the openssl command issue the hierarchy on first use and keeps it for
 * the rest of the run. The DER functions nest, so a file is built from the inside out: bags go
 * into data_info, those into authenticated_safe, and its bytes are wrapped by pfx or pfx_with_mac.
 * parse_tree and Node::encode serve to alter a finished file. Files written on the way land in one
 * folder per process, removed at exit.
 */
#include "fiscal/pkcs12_test_support.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/pkcs12.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <iterator>

#include "fiscal/certificates/pkcs12_der.hpp"
#include "platform/child_process.hpp"

namespace qv::fiscal::test {

// A file that cannot be opened reads as an empty vector, the same as an empty file.
Bytes read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void write_file(const fs::path& p, const Bytes& b) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}

Bytes from_text(std::string_view s) { return Bytes(s.begin(), s.end()); }

std::optional<std::string> tool(const std::string& program, const std::vector<std::string>& args,
                                const std::optional<std::string>& stdin_text) {
  platform::ChildCommand c;
  c.program = fs::path("/usr/bin") / program;
  c.args = args;
  c.stdin_text = stdin_text;
  c.time_limit = std::chrono::seconds(60);
  auto r = platform::run_child(c);
  // ADD_FAILURE marks the test failed but does not stop it, so a caller that ignores the empty
  // optional carries on.
  if (!r) {
    ADD_FAILURE() << program << ": " << r.error().text;
    return std::nullopt;
  }
  if (!r->succeeded()) {
    std::string line = program;
    for (const auto& a : args) line += " " + a;
    ADD_FAILURE() << line << " falhou (" << r->exit_code << "): " << r->err;
    return std::nullopt;
  }
  return r->out;
}

namespace {

// The process id keeps parallel runs apart. Leftovers of an earlier process with the same id are
// wiped first, and the static makes that happen once, before files are written.
fs::path run_dir() {
  static const fs::path dir = [] {
    fs::path d = fs::temp_directory_path() / ("qv-pkcs12-" + std::to_string(::getpid()));
    fs::remove_all(d);
    fs::create_directories(d);
    return d;
  }();
  return dir;
}

// The run's folder goes when the test binary ends.
struct RunDirCleanup {
  // Builds the path again instead of calling run_dir(), whose static is created later than this
  // object and so destroyed before it. The error_code overload is used because an exception
  // leaving a destructor ends the program.
  ~RunDirCleanup() {
    std::error_code ec;
    fs::remove_all(fs::temp_directory_path() / ("qv-pkcs12-" + std::to_string(::getpid())), ec);
  }
} run_dir_cleanup;

// Cuts off "subject=" (8 characters) and the line end. RFC2253 lists the names last to first, so
// /C=BR/CN=Outro Titular becomes CN=Outro Titular,C=BR.
std::string subject_of(const fs::path& pem) {
  auto out = tool("openssl", {"x509", "-in", pem.string(), "-noout", "-subject", "-nameopt", "RFC2253"});
  std::string s = out.value_or("");
  if (s.starts_with("subject=")) s = s.substr(8);
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
  return s;
}

Bytes der_of(const fs::path& pem, const fs::path& der) {
  tool("openssl", {"x509", "-in", pem.string(), "-outform", "DER", "-out", der.string()});
  return read_file(der);
}

// An issuer's key and certificate must be on disk before it signs, so the root comes first, then
// the intermediate, then the two leaves.
Pki make_pki() {
  Pki p;
  p.dir = run_dir() / "pki";
  fs::create_directories(p.dir);
  auto f = [&](const char* name) { return p.dir / name; };
  p.root_key = f("root.key");
  p.root_cert = f("root.pem");
  p.inter_key = f("inter.key");
  p.inter_cert = f("inter.pem");
  p.leaf_key = f("leaf.key");
  p.leaf_cert = f("leaf.pem");
  p.other_key = f("other.key");
  p.other_cert = f("other.pem");
  tool("openssl", {"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", p.root_key.string(), "-out",
                   p.root_cert.string(), "-days", "3650", "-subj", "/C=BR/O=ICP Teste/CN=AC Raiz Teste", "-addext",
                   "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign"});
  auto issue = [&](const fs::path& key, const fs::path& cert, const std::string& subj, const fs::path& ca,
                   const fs::path& ca_key, bool is_ca, const std::string& serial) {
    const fs::path csr = cert.string() + ".csr";
    std::vector<std::string> req = {"req", "-newkey", "rsa:2048", "-nodes", "-keyout", key.string(),
                                    "-out", csr.string(), "-subj", subj};
    if (is_ca) {
      req.insert(req.end(), {"-addext", "basicConstraints=critical,CA:TRUE", "-addext",
                             "keyUsage=critical,keyCertSign,cRLSign"});
    } else {
      req.insert(req.end(), {"-addext", "keyUsage=critical,digitalSignature,keyEncipherment"});
    }
    tool("openssl", req);
    // The extensions were put in the request, and openssl x509 drops them unless told to copy;
    // without -copy_extensions the intermediate would not be marked as a CA.
    tool("openssl", {"x509", "-req", "-in", csr.string(), "-CA", ca.string(), "-CAkey", ca_key.string(),
                     "-set_serial", serial, "-days", "3650", "-copy_extensions", "copyall", "-out", cert.string()});
  };
  issue(p.inter_key, p.inter_cert, "/C=BR/O=ICP Teste/CN=AC Intermediaria Teste", p.root_cert, p.root_key, true,
        "4660");
  issue(p.leaf_key, p.leaf_cert, "/C=BR/O=EMPRESA TESTE LTDA/CN=EMPRESA TESTE LTDA:12345678000195", p.inter_cert,
        p.inter_key, false, "4661");
  // Has the same issuer as the leaf, so its serial must differ: issuer and serial together
  // identify a certificate.
  issue(p.other_key, p.other_cert, "/C=BR/CN=Outro Titular", p.inter_cert, p.inter_key, false, "4662");
  p.root_der = der_of(p.root_cert, f("root.der"));
  p.inter_der = der_of(p.inter_cert, f("inter.der"));
  p.leaf_der = der_of(p.leaf_cert, f("leaf.der"));
  p.other_der = der_of(p.other_cert, f("other.der"));
  p.root_subject = subject_of(p.root_cert);
  p.inter_subject = subject_of(p.inter_cert);
  p.leaf_subject = subject_of(p.leaf_cert);
  p.other_subject = subject_of(p.other_cert);
  // The extra certificates out of their order, an unrelated one among them.
  p.chain_scrambled = f("scrambled.pem");
  {
    std::ofstream out(p.chain_scrambled, std::ios::binary);
    for (const auto& c : {p.root_cert, p.other_cert, p.inter_cert}) {
      Bytes b = read_file(c);
      out.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
    }
  }
  return p;
}

}  // namespace

const Pki& pki() {
  static const Pki p = make_pki();
  return p;
}

fs::path scratch_dir() {
  static std::atomic<int> counter{0};
  fs::path d = run_dir() / ("t" + std::to_string(counter++));
  fs::create_directories(d);
  return d;
}

std::string text_of(const std::expected<Keystore, Pkcs12Error>& r) { return r ? "(abriu)" : r.error().text(); }

// A failed ASSERT leaves only this function, and the calling test goes on.
void expect_opens_with_chain(const Bytes& file, const std::string& password, const std::string& what) {
  SCOPED_TRACE(what);
  auto ks = read_pkcs12_keystore(file, password);
  ASSERT_TRUE(ks) << ks.error().text();
  auto first = keystore_first_entry(*ks);
  ASSERT_TRUE(first);
  const Pki& p = pki();
  const auto& chain = first->entry.chain;
  // Exactly three: an unrelated certificate stored in the file must stay out of the chain. The
  // check is fatal because the lines below index up to 2.
  ASSERT_EQ(chain.size(), 3u);
  EXPECT_EQ(chain[0].der, p.leaf_der);
  EXPECT_EQ(chain[0].subject, p.leaf_subject);
  EXPECT_EQ(chain[0].issuer, p.inter_subject);
  EXPECT_EQ(chain[1].der, p.inter_der);
  EXPECT_EQ(chain[2].der, p.root_der);
  EXPECT_EQ(chain[2].subject, p.root_subject);

  const fs::path d = scratch_dir();
  const Bytes key(first->entry.key.view().begin(), first->entry.key.view().end());
  write_file(d / "key.der", key);
  write_file(d / "leaf.der", chain[0].der);
  write_file(d / "data.txt", from_text("NFe35200000000000000000550010000000011000000010"));
  // Equal certificates would not prove that the key belongs to them. Signing with the returned key
  // and verifying with the returned leaf's public key does.
  tool("openssl", {"dgst", "-sha256", "-sign", (d / "key.der").string(), "-keyform", "DER", "-out",
                   (d / "sig").string(), (d / "data.txt").string()});
  auto pub = tool("openssl", {"x509", "-inform", "DER", "-in", (d / "leaf.der").string(), "-pubkey", "-noout"});
  ASSERT_TRUE(pub);
  write_file(d / "pub.pem", from_text(*pub));
  auto verified = tool("openssl", {"dgst", "-sha256", "-verify", (d / "pub.pem").string(), "-signature",
                                   (d / "sig").string(), (d / "data.txt").string()});
  ASSERT_TRUE(verified);
  EXPECT_NE(verified->find("Verified OK"), std::string::npos) << *verified;
  fs::remove_all(d);
}

Bytes tlv(uint8_t tag, const Bytes& content) {
  Bytes out{tag};
  const size_t n = content.size();
  // DER asks for the shortest length form: 127 is the single byte 7F, 128 needs 81 80.
  if (n < 0x80) {
    out.push_back(static_cast<uint8_t>(n));
  } else {
    Bytes len;
    // Each low byte goes in front of the last, giving big-endian order: for 300, or 0x012C, 2C
    // goes in, then 01 before it, and the count byte is 82.
    for (size_t v = n; v > 0; v >>= 8) len.insert(len.begin(), static_cast<uint8_t>(v & 0xFF));
    out.push_back(static_cast<uint8_t>(0x80 | len.size()));
    out.insert(out.end(), len.begin(), len.end());
  }
  out.insert(out.end(), content.begin(), content.end());
  return out;
}

// An empty part adds nothing, which is how pfx_with_mac leaves out the iteration count.
Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

Bytes seq(std::initializer_list<Bytes> parts) { return tlv(0x30, cat(parts)); }

Bytes set(std::initializer_list<Bytes> parts) { return tlv(0x31, cat(parts)); }

Bytes oid(std::string_view dotted) { return tlv(0x06, der::oid_from_dotted(dotted)); }

Bytes octets(const Bytes& b) { return tlv(0x04, b); }

Bytes integer(int64_t v) {
  Bytes c;
  // Stops at the shortest two's complement form: what remains must be pure sign and agree with the
  // top bit of the front byte. 128 gives 80, which would read as negative, so a 00 goes in front;
  // -1 stops at FF. The do loop gives 0 its one byte.
  do {
    c.insert(c.begin(), static_cast<uint8_t>(v & 0xFF));
    v >>= 8;
  } while (!((v == 0 && (c.front() & 0x80) == 0) || (v == -1 && (c.front() & 0x80) != 0)));
  return tlv(0x02, c);
}

Bytes null() { return Bytes{0x05, 0x00}; }

// Big-endian UTF-16 with no byte order mark and no closing zero: "A" becomes 1E 02 00 41.
Bytes bmp(std::u16string_view s) {
  Bytes c;
  for (char16_t u : s) {
    c.push_back(static_cast<uint8_t>(u >> 8));
    c.push_back(static_cast<uint8_t>(u & 0xFF));
  }
  return tlv(0x1E, c);
}

Bytes explicit0(const Bytes& inner) { return tlv(0xA0, inner); }

Bytes attribute(std::string_view type, std::initializer_list<Bytes> values) {
  return seq({oid(type), set(values)});
}

Bytes local_key_id(const Bytes& id) { return attribute("1.2.840.113549.1.9.21", {octets(id)}); }

Bytes friendly_name(std::u16string_view name) { return attribute("1.2.840.113549.1.9.20", {bmp(name)}); }

Bytes any_usage() { return attribute("2.16.840.1.113894.746875.1.1", {oid("2.5.29.37.0")}); }

// value must already have its [0] wrapper, which cert_bag and shrouded_key_bag add before calling.
Bytes safe_bag(std::string_view bag_id, const Bytes& value, std::initializer_list<Bytes> attributes) {
  Bytes attrs;
  for (const auto& a : attributes) attrs.insert(attrs.end(), a.begin(), a.end());
  // The attribute set is optional: with none, the field is left out rather than written as an
  // empty SET.
  if (attributes.size() == 0) return seq({oid(bag_id), value});
  // Sorted as DER wants: the reader sorts too, but a producer must not rely on it.
  std::vector<Bytes> sorted(attributes.begin(), attributes.end());
  // Vectors compare byte by byte as unsigned values, which is DER's order for a SET OF. As each
  // attribute starts with 30 and its length, a shorter one goes first.
  std::sort(sorted.begin(), sorted.end());
  Bytes joined;
  for (const auto& a : sorted) joined.insert(joined.end(), a.begin(), a.end());
  return seq({oid(bag_id), value, tlv(0x31, joined)});
}

Bytes cert_bag(const Bytes& cert_der, std::initializer_list<Bytes> attributes) {
  return safe_bag("1.2.840.113549.1.12.10.1.3",
                  explicit0(seq({oid("1.2.840.113549.1.9.22.1"), explicit0(octets(cert_der))})), attributes);
}

Bytes shrouded_key_bag(const Bytes& epki_der, std::initializer_list<Bytes> attributes) {
  return safe_bag("1.2.840.113549.1.12.10.1.2", explicit0(epki_der), attributes);
}

Bytes data_info(const std::vector<Bytes>& bags) {
  Bytes joined;
  for (const auto& b : bags) joined.insert(joined.end(), b.begin(), b.end());
  return seq({oid("1.2.840.113549.1.7.1"), explicit0(octets(tlv(0x30, joined)))});
}

Bytes pfx(const std::vector<Bytes>& content_infos) {
  return seq({integer(3), seq({oid("1.2.840.113549.1.7.1"), explicit0(octets(authenticated_safe(content_infos)))})});
}

// openssl picks a random salt each time, so two calls with the same key and password give
// different bytes.
Bytes encrypted_key(const fs::path& key_file, const std::string& password) {
  const fs::path out = scratch_dir() / "key.p8";
  tool("openssl", {"pkcs8", "-topk8", "-in", key_file.string(), "-v2", "aes-256-cbc", "-v2prf", "hmacWithSHA256",
                   "-passout", "pass:" + password, "-outform", "DER", "-out", out.string()});
  return read_file(out);
}

}  // namespace qv::fiscal::test

namespace qv::fiscal::test {

// Lengths are computed again from the children, so changing one node deep down corrects those
// around it. On a constructed node content is ignored, on a primitive one kids are.
Bytes Node::encode() const {
  if (!constructed()) return tlv(tag, content);
  Bytes joined;
  for (const auto& k : kids) {
    Bytes e = k.encode();
    joined.insert(joined.end(), e.begin(), e.end());
  }
  return tlv(tag, joined);
}

namespace {

// Leaves pos just past the element, so the loop over children can go on from one to the next.
// Expects one-byte tags and definite lengths, the forms tlv writes.
Node parse_at(const Bytes& b, size_t& pos) {
  Node n;
  n.tag = b.at(pos++);
  size_t len = b.at(pos++);
  // Long form: the low seven bits count the length bytes. 82 01 2C has two, and len goes 0, 1,
  // 300.
  if (len & 0x80) {
    const size_t k = len & 0x7F;
    len = 0;
    for (size_t i = 0; i < k; ++i) len = (len << 8) | b.at(pos++);
  }
  const size_t end = pos + len;
  if (n.constructed()) {
    while (pos < end) n.kids.push_back(parse_at(b, pos));
  } else {
    n.content.assign(b.begin() + static_cast<long>(pos), b.begin() + static_cast<long>(end));
    pos = end;
  }
  return n;
}

}  // namespace

// An OCTET STRING stays one primitive node even when it holds DER, as in a PFX. To change
// something inside it, parse its content, then put the encoded result back as content.
Node parse_tree(const Bytes& der) {
  size_t pos = 0;
  return parse_at(der, pos);
}

Bytes authenticated_safe(const std::vector<Bytes>& content_infos) {
  Bytes joined;
  for (const auto& c : content_infos) joined.insert(joined.end(), c.begin(), c.end());
  return tlv(0x30, joined);
}

// iterations drives the key derivation while iterations_field is only written, so a file can state
// a count other than the one used. With the field left out the standard's default is 1, and the
// MAC matches only if iterations is 1 as well.
Bytes pfx_with_mac(const Bytes& auth_octets, const std::string& password, int iterations,
                   const std::optional<Bytes>& iterations_field, bool sha1) {
  const EVP_MD* md = sha1 ? EVP_sha1() : EVP_sha256();
  const int n = EVP_MD_get_size(md);
  Bytes salt = {1, 2, 3, 4, 5, 6, 7, 8};
  uint8_t key[32];
  PKCS12_key_gen_utf8(password.c_str(), static_cast<int>(password.size()), salt.data(), 8, PKCS12_MAC_ID,
                      iterations, n, key, md);
  uint8_t mac[32];
  unsigned int mac_len = 0;
  // The MAC covers the content octets alone, without the tag and length of the OCTET STRING around
  // them.
  HMAC(md, key, n, auth_octets.data(), auth_octets.size(), mac, &mac_len);
  const Bytes alg = sha1 ? seq({oid("1.3.14.3.2.26"), null()}) : seq({oid("2.16.840.1.101.3.4.2.1"), null()});
  const Bytes mac_data = seq({seq({alg, octets(Bytes(mac, mac + mac_len))}), octets(salt),
                              iterations_field.value_or(Bytes{})});
  const Bytes auth = seq({oid("1.2.840.113549.1.7.1"), explicit0(octets(auth_octets))});
  return seq({integer(3), auth, mac_data});
}

namespace {

Bytes evp_encrypt(const EVP_CIPHER* cipher, const uint8_t* key, const uint8_t* iv, const Bytes& plain) {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  // CBC padding adds at most one block, 8 or 16 bytes here, so 32 spare bytes are enough. With
  // AES, 16 bytes of plain text give n = 16 and tail = 16.
  Bytes out(plain.size() + 32);
  int n = 0, tail = 0;
  EVP_EncryptInit_ex(ctx, cipher, nullptr, key, iv);
  EVP_EncryptUpdate(ctx, out.data(), &n, plain.data(), static_cast<int>(plain.size()));
  EVP_EncryptFinal_ex(ctx, out.data() + n, &tail);
  EVP_CIPHER_CTX_free(ctx);
  out.resize(static_cast<size_t>(n + tail));
  return out;
}

}  // namespace

// Salt, iterations and iv must go to pbes2_algorithm as well, or the reader derives another key.
// iv must hold 16 bytes, the AES block, since only its pointer is handed on.
Bytes pbes2_encrypt(const Bytes& plain, const std::string& password, const Bytes& salt, int iterations,
                    const Bytes& iv) {
  uint8_t key[32];
  PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()), salt.data(), static_cast<int>(salt.size()),
                    iterations, EVP_sha256(), 32, key);
  return evp_encrypt(EVP_aes_256_cbc(), key, iv.data(), plain);
}

Bytes pkcs12_3des_encrypt(const Bytes& plain, const std::string& password, const Bytes& salt, int iterations) {
  // Key and IV come from the same password and salt, and only the ID argument makes them differ,
  // so the caller passes no IV.
  uint8_t key[24], iv[8];
  PKCS12_key_gen_utf8(password.c_str(), static_cast<int>(password.size()), const_cast<uint8_t*>(salt.data()),
                      static_cast<int>(salt.size()), PKCS12_KEY_ID, iterations, 24, key, EVP_sha1());
  PKCS12_key_gen_utf8(password.c_str(), static_cast<int>(password.size()), const_cast<uint8_t*>(salt.data()),
                      static_cast<int>(salt.size()), PKCS12_IV_ID, iterations, 8, iv, EVP_sha1());
  return evp_encrypt(EVP_des_ede3_cbc(), key, iv, plain);
}

// The HMAC-SHA-256 identifier must be written out, because PBKDF2's default is HMAC-SHA-1. The key
// length is left out, as the cipher fixes it at 32 bytes.
Bytes pbes2_algorithm(const Bytes& salt, int iterations, const Bytes& iv) {
  return seq({oid("1.2.840.113549.1.5.13"),
              seq({seq({oid("1.2.840.113549.1.5.12"),
                        seq({octets(salt), integer(iterations), seq({oid("1.2.840.113549.2.9"), null()})})}),
                   seq({oid("2.16.840.1.101.3.4.1.42"), octets(iv)})})});
}

// Carries no IV, since the reader derives it from these same two values and the password.
Bytes pbe_3des_algorithm(const Bytes& salt, int iterations) {
  return seq({oid("1.2.840.113549.1.12.1.3"), seq({octets(salt), integer(iterations)})});
}

}  // namespace qv::fiscal::test
