#pragma once
// What the PKCS#12 tests share: a certificate hierarchy made once per run by
// the openssl command (root → intermediate → leaf, plus a second leaf), the
// independent tools run without a shell, and a small DER writer for files
// built by hand where no tool writes the case.

#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fiscal/certificates/pkcs12_reader.hpp"

namespace qv::fiscal::test {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;

Bytes read_file(const fs::path& p);
void write_file(const fs::path& p, const Bytes& b);
Bytes from_text(std::string_view s);

// Runs a program from /usr/bin; a failure is a test failure. Gives its output.
std::optional<std::string> tool(const std::string& program, const std::vector<std::string>& args,
                                const std::optional<std::string>& stdin_text = std::nullopt);

struct Pki {
  fs::path dir;
  fs::path root_key, root_cert, inter_key, inter_cert, leaf_key, leaf_cert, other_key, other_cert;
  fs::path chain_scrambled;  // root, leaf's second leaf-mate and intermediate, out of order
  Bytes root_der, inter_der, leaf_der, other_der;
  std::string root_subject, inter_subject, leaf_subject, other_subject;  // RFC 2253 one-line
};
const Pki& pki();
fs::path scratch_dir();  // a fresh folder per call, under the run's temporary folder

// Opens `file` and checks the first entry: the leaf's key and the chain leaf →
// intermediate → root, with a signature by the key that openssl verifies
// against the leaf.
void expect_opens_with_chain(const Bytes& file, const std::string& password, const std::string& what);

std::string text_of(const std::expected<Keystore, Pkcs12Error>& r);

// DER writer.
Bytes tlv(uint8_t tag, const Bytes& content);
Bytes cat(std::initializer_list<Bytes> parts);
Bytes seq(std::initializer_list<Bytes> parts);
Bytes set(std::initializer_list<Bytes> parts);
Bytes oid(std::string_view dotted);
Bytes octets(const Bytes& b);
Bytes integer(int64_t v);
Bytes null();
Bytes bmp(std::u16string_view s);
Bytes explicit0(const Bytes& inner);

// PKCS#12 pieces.
Bytes attribute(std::string_view type, std::initializer_list<Bytes> values);
Bytes local_key_id(const Bytes& id);
Bytes friendly_name(std::u16string_view name);
Bytes any_usage();
Bytes cert_bag(const Bytes& cert_der, std::initializer_list<Bytes> attributes);
Bytes shrouded_key_bag(const Bytes& epki_der, std::initializer_list<Bytes> attributes);
Bytes safe_bag(std::string_view bag_id, const Bytes& value, std::initializer_list<Bytes> attributes);
Bytes data_info(const std::vector<Bytes>& bags);
Bytes authenticated_safe(const std::vector<Bytes>& content_infos);
// PFX without MAC around an AuthenticatedSafe of these ContentInfos.
Bytes pfx(const std::vector<Bytes>& content_infos);

// An EncryptedPrivateKeyInfo of the key file made by openssl pkcs8 (PBES2,
// PBKDF2 with HMAC-SHA-256, AES-256-CBC).
Bytes encrypted_key(const fs::path& key_file, const std::string& password);

}  // namespace qv::fiscal::test

namespace qv::fiscal::test {

// A well-formed DER file as a tree, to change one element and write it out
// again with every enclosing length fixed.
struct Node {
  uint8_t tag = 0;
  Bytes content;            // primitive elements
  std::vector<Node> kids;   // constructed elements
  bool constructed() const { return (tag & 0x20) != 0; }
  Bytes encode() const;
};
Node parse_tree(const Bytes& der);

// A SHA-256 or SHA-1 MAC over the PFX's content, with its iteration count
// encoded as given (none: the field left out).
Bytes pfx_with_mac(const Bytes& auth_octets, const std::string& password, int iterations,
                   const std::optional<Bytes>& iterations_field, bool sha1 = false);

// Encryptions made with OpenSSL's primitives, for items no tool writes.
Bytes pbes2_encrypt(const Bytes& plain, const std::string& password, const Bytes& salt, int iterations,
                    const Bytes& iv);  // PBKDF2-HMAC-SHA256, AES-256-CBC
Bytes pkcs12_3des_encrypt(const Bytes& plain, const std::string& password, const Bytes& salt, int iterations);
Bytes pbes2_algorithm(const Bytes& salt, int iterations, const Bytes& iv);  // the AlgorithmIdentifier DER
Bytes pbe_3des_algorithm(const Bytes& salt, int iterations);

}  // namespace qv::fiscal::test
