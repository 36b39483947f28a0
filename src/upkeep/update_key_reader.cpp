/*
 * Reads an Ed25519 public key from PEM, computes its fingerprint and verifies signatures with it.
 * The parser unwraps PEM, then DER, then the raw 32 bytes, and hands out a key only if
 * decodes_to_point accepts them. Verification applies its own byte-level checks to the signature
 * and the key before OpenSSL evaluates the equation. The functions keep no state of their own, but
 * they clear OpenSSL's error queue so that their failures do not show up in later calls on the
 * same thread.
 */
#include "upkeep/update_key_reader.hpp"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <memory>

#include "common/text.hpp"
#include "upkeep/cloud_prefs.hpp"

namespace qv::upkeep {

namespace {

using Bytes32 = std::array<uint8_t, 32>;

// The parser gives this one text for whatever is wrong with the key, so the cause is not told
// apart.
std::string invalid_key() { return "Chave pública de atualização inválida. " + std::string(kPemHint); }

// The encodings of the points of order 1, 2, 4 and 8, and the non-canonical
// encodings of the same points (p and p + 1 for 0 and 1); the sign bit is
// ignored when comparing.
constexpr std::array<Bytes32, 7> kSmallOrder = {{
    {0x00},
    {0x01},
    {0x26, 0xe8, 0x95, 0x8f, 0xc2, 0xb2, 0x27, 0xb0, 0x45, 0xc3, 0xf4, 0x89, 0xf2, 0xef, 0x98, 0xf0,
     0xd5, 0xdf, 0xac, 0x05, 0xd3, 0xc6, 0x33, 0x39, 0xb1, 0x38, 0x02, 0x88, 0x6d, 0x53, 0xfc, 0x05},
    {0xc7, 0x17, 0x6a, 0x70, 0x3d, 0x4d, 0xd8, 0x4f, 0xba, 0x3c, 0x0b, 0x76, 0x0d, 0x10, 0x67, 0x0f,
     0x2a, 0x20, 0x53, 0xfa, 0x2c, 0x39, 0xcc, 0xc6, 0x4e, 0xc7, 0xfd, 0x77, 0x92, 0xac, 0x03, 0x7a},
    {0xec, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
     0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x7f},
    {0xed, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
     0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x7f},
    {0xee, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
     0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x7f},
}};

// L = 2^252 + 27742317777372353535851937790883648493, little-endian.
constexpr Bytes32 kOrder = {0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58, 0xd6, 0x9c, 0xf7, 0xa2, 0xde, 0xf9, 0xde, 0x14,
                            0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10};

// Differences are gathered with OR, so diff stays zero only if the whole encoding matches. The
// mask drops the sign bit: a last byte of 0xff is compared as 0x7f.
bool has_small_order(const uint8_t* s) {
  for (const auto& bad : kSmallOrder) {
    uint8_t diff = 0;
    for (int i = 0; i < 31; ++i) diff |= static_cast<uint8_t>(s[i] ^ bad[i]);
    diff |= static_cast<uint8_t>((s[31] & 0x7f) ^ bad[31]);
    if (diff == 0) return true;
  }
  return false;
}

// The numbers are little-endian, so the comparison starts at byte 31 and the first difference
// decides: 0x0f there is below 0x10 and passes at once, 0x11 fails. Without this check S and S + L
// would both satisfy the equation, giving one message two valid signatures.
bool scalar_below_order(const uint8_t* s) {
  for (int i = 31; i >= 0; --i) {
    if (s[i] < kOrder[i]) return true;
    if (s[i] > kOrder[i]) return false;
  }
  return false;  // equal
}

// y (sign bit cleared) below p = 2^255 - 19.
bool canonical_point(const uint8_t* s) {
  // In little-endian p is ed, thirty times ff, then 7f. A smaller top byte or a middle byte other
  // than ff already puts y below p; otherwise byte 0 decides, with 0xec (p - 1) accepted and 0xed
  // (p) refused.
  if ((s[31] & 0x7f) != 0x7f) return true;
  for (int i = 30; i >= 1; --i)
    if (s[i] != 0xff) return true;
  return s[0] < 0xed;
}

using BnPtr = std::unique_ptr<BIGNUM, decltype(&BN_free)>;
BnPtr bn() { return BnPtr(BN_new(), BN_free); }

// Whether the encoding decompresses to a point of the curve
// -x^2 + y^2 = 1 + d x^2 y^2: (y^2 - 1) / (d y^2 + 1) must be a square, and
// x = 0 may not carry the sign bit.
bool decodes_to_point(const Ed25519Key& key) {
  // A failed allocation or big-number step also returns false, so the caller sees it as an invalid
  // key.
  std::unique_ptr<BN_CTX, decltype(&BN_CTX_free)> ctx(BN_CTX_new(), BN_CTX_free);
  if (!ctx) return false;
  Bytes32 ybytes = key;
  // The top bit of byte 31 is the sign of x and not part of y, so it is set aside before y is
  // read.
  const bool sign = (ybytes[31] & 0x80) != 0;
  ybytes[31] &= 0x7f;
  auto p = bn(), y = bn(), d = bn(), u = bn(), v = bn(), t = bn(), e = bn(), one = bn();
  if (!p || !y || !d || !u || !v || !t || !e || !one) return false;
  BIGNUM* pp = p.get();
  if (!BN_set_bit(pp, 255) || !BN_sub_word(pp, 19)) return false;
  // A y of p or above is no encoding of a point (it would only verify as its reduced twin).
  if (!canonical_point(key.data())) return false;
  if (!BN_lebin2bn(ybytes.data(), 32, y.get())) return false;
  // d = -121665 / 121666
  auto num = bn(), den = bn();
  // BIGNUM arithmetic gets -121665 as p - 121665, and the division becomes a multiplication by the
  // inverse of 121666 modulo p.
  if (!BN_set_word(num.get(), 121665) || !BN_sub(num.get(), pp, num.get()) || !BN_set_word(den.get(), 121666) ||
      !BN_mod_inverse(den.get(), den.get(), pp, ctx.get()) || !BN_mod_mul(d.get(), num.get(), den.get(), pp, ctx.get()))
    return false;
  BN_one(one.get());
  if (!BN_mod_sqr(t.get(), y.get(), pp, ctx.get())) return false;
  // From here u = y^2 - 1 and v = d y^2 + 1, so that x^2 = u / v.
  if (!BN_mod_sub(u.get(), t.get(), one.get(), pp, ctx.get())) return false;
  if (!BN_mod_mul(v.get(), d.get(), t.get(), pp, ctx.get()) || !BN_mod_add(v.get(), v.get(), one.get(), pp, ctx.get()))
    return false;
  // Must come before Euler's criterion, which yields 0 and not 1 for zero and would refuse y = 1
  // and y = -1.
  if (BN_is_zero(u.get())) return !sign;  // x = 0
  if (!BN_mod_inverse(v.get(), v.get(), pp, ctx.get())) return false;
  if (!BN_mod_mul(t.get(), u.get(), v.get(), pp, ctx.get())) return false;
  // Euler's criterion: t^((p-1)/2) == 1.
  if (!BN_copy(e.get(), pp) || !BN_sub_word(e.get(), 1) || !BN_rshift1(e.get(), e.get())) return false;
  // The power is 1 for a square and p - 1 for a non-square; t is not zero here because u = 0 has
  // already returned.
  if (!BN_mod_exp(t.get(), t.get(), e.get(), pp, ctx.get())) return false;
  return BN_is_one(t.get());
}

using PkeyPtr = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;

PkeyPtr raw_key(const Ed25519Key& key) {
  return PkeyPtr(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.data(), key.size()), EVP_PKEY_free);
}

}  // namespace

// Accepts surrounding white space, but not another PEM label, another key type or bytes left over
// after the DER structure.
std::expected<Ed25519Key, std::string> parse_ed25519_public_key_pem(std::string_view pem) {
  std::string text(common::trim_unicode_ws(pem));
  // The search resumes at the line break just written, which cannot match again, and each
  // replacement shortens the text, so the loop ends.
  for (std::size_t at = 0; (at = text.find("\\n", at)) != std::string::npos;) text.replace(at, 2, "\n");
  // The BIO reads text in place without copying it, so text must stay alive and unchanged until
  // the block has been read.
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())), BIO_free);
  if (!bio) return std::unexpected(invalid_key());
  // They start as null so that the frees below are valid even when PEM_read_bio fails and sets
  // nothing.
  char* name = nullptr;
  char* header = nullptr;
  unsigned char* data = nullptr;
  long len = 0;
  const int ok = PEM_read_bio(bio.get(), &name, &header, &data, &len);
  const std::string label = ok ? name : "";
  std::string der = ok ? std::string(reinterpret_cast<char*>(data), static_cast<std::size_t>(len)) : "";
  OPENSSL_free(name);
  OPENSSL_free(header);
  OPENSSL_free(data);
  ERR_clear_error();
  if (!ok || label != "PUBLIC KEY") return std::unexpected(invalid_key());
  const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
  PkeyPtr pkey(d2i_PUBKEY(nullptr, &p, static_cast<long>(der.size())), EVP_PKEY_free);
  ERR_clear_error();
  // d2i_PUBKEY moves p past what it consumed; if p is not at the end, extra bytes follow the key
  // and it is refused.
  if (!pkey || p != reinterpret_cast<const unsigned char*>(der.data()) + der.size() ||
      EVP_PKEY_get_id(pkey.get()) != EVP_PKEY_ED25519)
    return std::unexpected(invalid_key());
  Ed25519Key key{};
  std::size_t key_len = key.size();
  if (EVP_PKEY_get_raw_public_key(pkey.get(), key.data(), &key_len) != 1 || key_len != 32 || !decodes_to_point(key)) {
    ERR_clear_error();
    return std::unexpected(invalid_key());
  }
  return key;
}

// The hash covers the whole DER structure with its algorithm identifier, so it differs from a hash
// of the raw 32 bytes.
std::expected<std::string, std::string> ed25519_key_fingerprint(const Ed25519Key& key) {
  auto pkey = raw_key(key);
  unsigned char* der = nullptr;
  // With der null, i2d_PUBKEY allocates the buffer itself, and it has to be released with
  // OPENSSL_free.
  const int len = pkey ? i2d_PUBKEY(pkey.get(), &der) : -1;
  ERR_clear_error();
  if (len <= 0) return std::unexpected("Falha ao codificar chave pública de atualização.");
  std::string bytes(reinterpret_cast<char*>(der), static_cast<std::size_t>(len));
  OPENSSL_free(der);
  return sha256_hex(bytes);
}

bool ed25519_verify_strict(const Ed25519Key& key, std::string_view signature, std::string_view message) {
  if (signature.size() != 64) return false;
  const auto* sig = reinterpret_cast<const uint8_t*>(signature.data());
  // A signature is R in bytes 0 to 31 followed by S in bytes 32 to 63.
  if (!scalar_below_order(sig + 32) || has_small_order(sig)) return false;
  // Ed25519Key is a plain array that a caller can fill without the parser, so the key's encoding
  // is checked here too.
  if (!canonical_point(key.data()) || has_small_order(key.data())) return false;
  auto pkey = raw_key(key);
  if (!pkey) {
    ERR_clear_error();
    return false;
  }
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  // The digest argument is null because Ed25519 hashes the message itself, in one call over the
  // whole text. Success is exactly 1; comparing with 1 keeps negative error codes from counting as
  // true.
  const bool ok = md && EVP_DigestVerifyInit(md.get(), nullptr, nullptr, nullptr, pkey.get()) == 1 &&
                  EVP_DigestVerify(md.get(), sig, 64, reinterpret_cast<const unsigned char*>(message.data()),
                                   message.size()) == 1;
  ERR_clear_error();
  return ok;
}

}  // namespace qv::upkeep
