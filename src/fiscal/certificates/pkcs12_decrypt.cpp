/*
 * Decrypts password-protected PKCS#12 content. decrypt_pbe_content picks the path from the scheme
 * identifier: PBES2 goes to pbes2_decrypt, the two PKCS#12 schemes go to pkcs12_pbe_decrypt. Both
 * paths check the parameters, derive a key from the password, run cbc_decrypt with OpenSSL's
 * padding switched off and then remove the padding with strip_padding. PBES2 reads its IV from the
 * parameters, while the PKCS#12 schemes derive it from the password as well. The identifier table
 * and the OpenSSL library context are the shared state, and each is built once on first use.
 */
#include "fiscal/certificates/pkcs12_decrypt.hpp"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/pkcs12.h>
#include <openssl/provider.h>

#include <algorithm>
#include <memory>
#include <utility>

namespace qv::fiscal {

namespace {

using der::Bytes;

// Identifiers as DER contents octets, without tag and length, which is the form Reader::oid
// returns. They can therefore be compared byte for byte with what was parsed.
struct Oids {
  Bytes pbes2 = der::oid_from_dotted("1.2.840.113549.1.5.13");
  Bytes pbe_3des = der::oid_from_dotted("1.2.840.113549.1.12.1.3");
  Bytes pbe_rc2_40 = der::oid_from_dotted("1.2.840.113549.1.12.1.6");
  Bytes pbkdf2 = der::oid_from_dotted("1.2.840.113549.1.5.12");
  Bytes scrypt = der::oid_from_dotted("1.3.6.1.4.1.11591.4.11");
  Bytes hmac_sha1 = der::oid_from_dotted("1.2.840.113549.2.7");
  Bytes hmac_sha224 = der::oid_from_dotted("1.2.840.113549.2.8");
  Bytes hmac_sha256 = der::oid_from_dotted("1.2.840.113549.2.9");
  Bytes hmac_sha384 = der::oid_from_dotted("1.2.840.113549.2.10");
  Bytes hmac_sha512 = der::oid_from_dotted("1.2.840.113549.2.11");
  Bytes aes128 = der::oid_from_dotted("2.16.840.1.101.3.4.1.2");
  Bytes aes192 = der::oid_from_dotted("2.16.840.1.101.3.4.1.22");
  Bytes aes256 = der::oid_from_dotted("2.16.840.1.101.3.4.1.42");
};

// Built on the first call and constant afterwards; C++ makes the initialisation of a
// function-local static thread-safe.
const Oids& oids() {
  static const Oids o;
  return o;
}

// Spans of different length compare unequal, so an identifier that is a prefix of another does not
// match it.
bool same(std::span<const uint8_t> a, const Bytes& b) { return std::ranges::equal(a, b); }

Pkcs12Error der_error(DerError e) { return Pkcs12Error::from_der(std::move(e)); }

// Reports a bad value in the same shape as the DER decoder does, so callers see one kind of error
// for both. The tag names the type that was expected or found; no position is set.
Pkcs12Error value_error(uint8_t tag) {
  DerError e;
  e.kind = DerError::Kind::MalformedValue;
  e.tag = tag;
  return der_error(e);
}

Pkcs12Error unknown_oid(std::span<const uint8_t> oid) {
  DerError e;
  e.kind = DerError::Kind::UnknownOid;
  e.oid = der::oid_dotted(oid);
  return der_error(e);
}

// Takes the contents octets of the KDF identifier, not its dotted text. The cost limits, a wrong
// declared key length and a refusal by OpenSSL's derivation share this message.
Pkcs12Error invalid_kdf_parameters(const Bytes& kdf) {
  return Pkcs12Error::message("PKCS#5 parameters for algorithm " + der::oid_dotted(kdf) + " are invalid");
}

struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
struct CipherFree {
  void operator()(EVP_CIPHER* c) const { EVP_CIPHER_free(c); }
};

// CBC decryption of whole blocks with the padding left in place; false on any failure.
bool cbc_decrypt(const char* cipher_name, std::span<const uint8_t> key, std::span<const uint8_t> iv,
                 std::span<const uint8_t> in, SecretBytes& out) {
  // Fetched from the reader's own context, because RC2 is available only where the legacy provider
  // is loaded.
  std::unique_ptr<EVP_CIPHER, CipherFree> cipher(EVP_CIPHER_fetch(pkcs12_library_context(), cipher_name, nullptr));
  if (!cipher) {
    ERR_clear_error();
    return false;
  }
  std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree> ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return false;
  // EVP_DecryptInit_ex2 takes bare pointers and reads as many bytes as the cipher needs. Comparing
  // both lengths first keeps it from reading past the end of a short key or IV.
  if (static_cast<size_t>(EVP_CIPHER_get_key_length(cipher.get())) != key.size() ||
      static_cast<size_t>(EVP_CIPHER_get_iv_length(cipher.get())) != iv.size() ||
      EVP_DecryptInit_ex2(ctx.get(), cipher.get(), key.data(), iv.data(), nullptr) != 1) {
    ERR_clear_error();
    return false;
  }
  // With padding on, OpenSSL would strip the last block itself and report bad padding as its own
  // failure. Here the whole blocks come back and strip_padding decides.
  EVP_CIPHER_CTX_set_padding(ctx.get(), 0);
  out = SecretBytes(in.size());
  int n = 0;
  int tail = 0;
  // Without padding the output is exactly as long as the input, so n + tail must equal in.size().
  // A partial last block makes the final call fail; both callers refuse such input beforehand.
  if (EVP_DecryptUpdate(ctx.get(), out.data(), &n, in.data(), static_cast<int>(in.size())) != 1 ||
      EVP_DecryptFinal_ex(ctx.get(), out.data() + n, &tail) != 1 || static_cast<size_t>(n + tail) != in.size()) {
    ERR_clear_error();
    // Drops whatever was decrypted before the failure, so the caller never holds partial
    // plaintext.
    out = SecretBytes();
    return false;
  }
  return true;
}

// PKCS#7 padding of block size `block`: strips it, false when it is not valid.
bool strip_padding(SecretBytes& buf, size_t block) {
  // The last byte is read next, so an empty buffer has to be refused first.
  if (buf.empty()) return false;
  const uint8_t n = buf[buf.size() - 1];
  // A padding of zero bytes does not exist: input that already fills its last block carries one
  // more block of padding. With block 16, n may be 1 to 16.
  if (n == 0 || n > block || n > buf.size()) return false;
  uint8_t diff = 0;
  // Collects the differences of the last n bytes before judging them. For a 16-byte buffer ending
  // in 04 04 04 04, diff stays 0 and 12 bytes remain; an ending of 03 04 04 04 leaves diff at 7
  // and is refused.
  for (size_t i = buf.size() - n; i < buf.size(); ++i) diff |= static_cast<uint8_t>(buf[i] ^ n);
  if (diff != 0) return false;
  buf.truncate(buf.size() - n);
  return true;
}

// Zero, one and negative counts all mean a single round.
int32_t effective_iterations(int32_t count) { return count < 2 ? 1 : count; }

// PBKDF2 parameters as read from the file, not yet checked against any limit. An empty key_length
// or prf means that the field was absent.
struct Pbkdf2Params {
  Bytes salt;
  uint64_t iterations = 0;
  std::optional<uint64_t> key_length;
  std::optional<der::AlgorithmIdentifier> prf;
};

// scrypt cost parameters as read from the file. They must pass scrypt_acceptable before they reach
// OpenSSL.
struct ScryptParams {
  Bytes salt;
  uint64_t n = 0, r = 0, p = 0;
  std::optional<uint64_t> key_length;
};

// Peeking does not move the reader. When the next element is something else, or there is none, it
// stays in place for the field that follows.
der::Result<std::optional<uint64_t>> optional_integer(der::Reader& s) {
  auto t = s.peek_tag();
  if (!t) return std::unexpected(std::move(t.error()));
  if (*t != kTagInteger) return std::optional<uint64_t>{};
  auto v = s.uint64();
  if (!v) return std::unexpected(std::move(v.error()));
  return std::optional<uint64_t>{*v};
}

der::Result<Pbkdf2Params> decode_pbkdf2(std::span<const uint8_t> bytes) {
  return der::whole<Pbkdf2Params>(bytes, [](der::Reader& r) {
    return der::within(r, kTagSequence, [](der::Reader& s) -> der::Result<Pbkdf2Params> {
      Pbkdf2Params p;
      auto salt = s.octet_string();
      if (!salt) return std::unexpected(std::move(salt.error()));
      p.salt = std::move(*salt);
      auto it = s.uint64();
      if (!it) return std::unexpected(std::move(it.error()));
      p.iterations = *it;
      // Key length and PRF are both optional and are told apart by tag alone: an INTEGER is the
      // length, a SEQUENCE the PRF. Their order is fixed, so the length has to be tried first.
      auto kl = optional_integer(s);
      if (!kl) return std::unexpected(std::move(kl.error()));
      p.key_length = *kl;
      auto t = s.peek_tag();
      if (!t) return std::unexpected(std::move(t.error()));
      if (*t == kTagSequence) {
        auto prf = s.algorithm_identifier();
        if (!prf) return std::unexpected(std::move(prf.error()));
        p.prf = std::move(*prf);
      }
      return p;
    });
  });
}

der::Result<ScryptParams> decode_scrypt(std::span<const uint8_t> bytes) {
  return der::whole<ScryptParams>(bytes, [](der::Reader& r) {
    return der::within(r, kTagSequence, [](der::Reader& s) -> der::Result<ScryptParams> {
      ScryptParams p;
      auto salt = s.octet_string();
      if (!salt) return std::unexpected(std::move(salt.error()));
      p.salt = std::move(*salt);
      // The list gives the order in which the three INTEGERs stand in the encoding; changing it
      // would swap the cost parameters.
      for (uint64_t* field : {&p.n, &p.r, &p.p}) {
        auto v = s.uint64();
        if (!v) return std::unexpected(std::move(v.error()));
        *field = *v;
      }
      auto kl = optional_integer(s);
      if (!kl) return std::unexpected(std::move(kl.error()));
      p.key_length = *kl;
      return p;
    });
  });
}

// RFC 7914's conditions, and the memory OpenSSL's scrypt would take kept
// under the bound.
bool scrypt_acceptable(const ScryptParams& p) {
  // A power of two has a single bit set, so n & (n - 1) is 0: 16384 passes and 16385 does not.
  if (p.n < 2 || (p.n & (p.n - 1)) != 0) return false;
  if (p.r == 0 || p.p == 0) return false;
  unsigned log2n = 0;
  while ((uint64_t{1} << log2n) < p.n) ++log2n;
  // Bounding r and p one at a time comes first, so that their product on the next line stays below
  // 2^60 and 16 * r cannot wrap.
  if (p.r >= (uint64_t{1} << 30) || p.p >= (uint64_t{1} << 30)) return false;
  if (log2n >= 16 * p.r || p.r * p.p >= (uint64_t{1} << 30)) return false;
  const uint64_t block = 128 * p.r;  // p.r is below 2^30 here
  // Dividing instead of multiplying keeps the check itself from overflowing when n is huge.
  if (p.n + 2 > UINT64_MAX / block) return false;
  // With r = 8 a block is 1024 bytes. For n = 131072 this gives 1024 * 131074 = 134,219,776 bytes,
  // within the bound of 268,435,456. For n = 262144 it gives 268,437,504 and is refused.
  const uint64_t v_len = block * (p.n + 2);
  const uint64_t b_len = block * p.p;
  // b_len is compared with what v_len leaves over, so the sum is never formed and cannot wrap.
  return v_len <= kMaxScryptMemory && b_len <= kMaxScryptMemory - v_len;
}

// Runs in a fixed order: split the parameters into KDF and cipher, decode both, check the declared
// key length, derive, decrypt, unpad. Malformed or unknown parameters are thus refused before the
// costly derivation starts.
Pkcs12Result pbes2_decrypt(const der::Any& parameters, std::span<const uint8_t> ciphertext,
                           std::string_view password) {
  const Oids& o = oids();
  // The parameters are held as tag and contents, so they are put back into a full encoding before
  // the decoder can read them.
  const Bytes encoded = parameters.encode();
  using Schemes = std::pair<der::AlgorithmIdentifier, der::AlgorithmIdentifier>;
  auto schemes = der::whole<Schemes>(encoded, [](der::Reader& r) {
    return der::within(r, kTagSequence, [](der::Reader& s) -> der::Result<Schemes> {
      auto kdf = s.algorithm_identifier();
      if (!kdf) return std::unexpected(std::move(kdf.error()));
      auto enc = s.algorithm_identifier();
      if (!enc) return std::unexpected(std::move(enc.error()));
      return Schemes{std::move(*kdf), std::move(*enc)};
    });
  });
  if (!schemes) return std::unexpected(der_error(schemes.error()));
  const der::AlgorithmIdentifier& kdf = schemes->first;
  const der::AlgorithmIdentifier& enc = schemes->second;

  const bool is_pbkdf2 = same(kdf.oid, o.pbkdf2);
  if (!is_pbkdf2 && !same(kdf.oid, o.scrypt)) return std::unexpected(unknown_oid(kdf.oid));
  if (!kdf.parameters) return std::unexpected(Pkcs12Error::of(Pkcs12Error::Kind::InvalidParameters));
  const Bytes kdf_encoded = kdf.parameters->encode();

  std::optional<Pbkdf2Params> pbkdf2;
  std::optional<ScryptParams> scrypt;
  const EVP_MD* prf_md = nullptr;
  // A SHA-1 PRF is only noted here and refused just before derivation. Errors in the cipher, the
  // IV or the declared key length are therefore reported ahead of it.
  bool prf_is_sha1 = false;
  if (is_pbkdf2) {
    auto p = decode_pbkdf2(kdf_encoded);
    if (!p) return std::unexpected(der_error(p.error()));
    pbkdf2 = std::move(*p);
    if (!pbkdf2->prf) {
      prf_is_sha1 = true;  // the field's default
    } else {
      const auto& prf = *pbkdf2->prf;
      if (same(prf.oid, o.hmac_sha1)) prf_is_sha1 = true;
      else if (same(prf.oid, o.hmac_sha224)) prf_md = EVP_sha224();
      else if (same(prf.oid, o.hmac_sha256)) prf_md = EVP_sha256();
      else if (same(prf.oid, o.hmac_sha384)) prf_md = EVP_sha384();
      else if (same(prf.oid, o.hmac_sha512)) prf_md = EVP_sha512();
      else return std::unexpected(unknown_oid(prf.oid));
      // The PRF identifier must carry an explicit NULL with no contents. Parameters that are left
      // out are refused too.
      if (!prf.parameters) return std::unexpected(value_error(kTagNull));
      if (prf.parameters->tag != kTagNull) return std::unexpected(value_error(prf.parameters->tag));
      if (!prf.parameters->content.empty()) return std::unexpected(value_error(kTagNull));
    }
  } else {
    auto p = decode_scrypt(kdf_encoded);
    if (!p) return std::unexpected(der_error(p.error()));
    scrypt = std::move(*p);
  }

  size_t key_length = 0;
  const char* cipher_name = nullptr;
  // The cipher fixes the key length; a length declared in the KDF parameters can only confirm it.
  if (same(enc.oid, o.aes128)) key_length = 16, cipher_name = "AES-128-CBC";
  else if (same(enc.oid, o.aes192)) key_length = 24, cipher_name = "AES-192-CBC";
  else if (same(enc.oid, o.aes256)) key_length = 32, cipher_name = "AES-256-CBC";
  else return std::unexpected(unknown_oid(enc.oid));
  if (!enc.parameters) return std::unexpected(value_error(kTagOctetString));
  auto iv = der::decode_octet_string(enc.parameters->encode());
  if (!iv) return std::unexpected(der_error(iv.error()));
  // The IV is one AES block, whatever the key size.
  if (iv->size() != 16) return std::unexpected(value_error(kTagOctetString));

  const std::optional<uint64_t> declared = is_pbkdf2 ? pbkdf2->key_length : scrypt->key_length;
  // For AES-256-CBC a declared length of 32 or none at all passes, while 16 is refused.
  if (declared && *declared != key_length) return std::unexpected(invalid_kdf_parameters(kdf.oid));

  SecretBytes key(key_length);
  if (is_pbkdf2) {
    if (prf_is_sha1) {
      return std::unexpected(Pkcs12Error::message("PKCS#5 algorithm " + der::oid_dotted(o.hmac_sha1) +
                                                  " is unsupported"));
    }
    // Compared while still 64 bits wide, because the cast to int below could turn a huge count
    // into a small one.
    if (pbkdf2->iterations > static_cast<uint64_t>(kMaxKdfIterations))
      return std::unexpected(invalid_kdf_parameters(kdf.oid));
    const int iterations = pbkdf2->iterations < 1 ? 1 : static_cast<int>(pbkdf2->iterations);
    // An empty vector may return a null data pointer, so a valid address is passed together with
    // the length 0.
    static const uint8_t kNothing = 0;
    const uint8_t* salt = pbkdf2->salt.empty() ? &kNothing : pbkdf2->salt.data();
    if (PKCS5_PBKDF2_HMAC(password.data() ? password.data() : "", static_cast<int>(password.size()), salt,
                          static_cast<int>(pbkdf2->salt.size()), iterations, prf_md, static_cast<int>(key_length),
                          key.data()) != 1) {
      ERR_clear_error();
      return std::unexpected(invalid_kdf_parameters(kdf.oid));
    }
  } else {
    if (!scrypt_acceptable(*scrypt)) return std::unexpected(invalid_kdf_parameters(kdf.oid));
    static const uint8_t kNothing = 0;
    const uint8_t* salt = scrypt->salt.empty() ? &kNothing : scrypt->salt.data();
    // OpenSSL gets a limit 1 MiB above the bound, so that scrypt_acceptable decides about memory
    // and not OpenSSL's own check. The derivation runs in the reader's context.
    if (EVP_PBE_scrypt_ex(password.data() ? password.data() : "", password.size(), salt, scrypt->salt.size(),
                          scrypt->n, scrypt->r, scrypt->p, kMaxScryptMemory + (uint64_t{1} << 20), key.data(),
                          key_length, pkcs12_library_context(), nullptr) != 1) {
      ERR_clear_error();
      return std::unexpected(invalid_kdf_parameters(kdf.oid));
    }
  }

  // A wrong ciphertext length, a cipher failure and bad padding give the same error. A wrong
  // password normally shows up as bad padding.
  const Pkcs12Error failed = Pkcs12Error::message("PKCS#5 decryption failed");
  if (ciphertext.empty() || ciphertext.size() % 16 != 0) return std::unexpected(failed);
  SecretBytes plain;
  if (!cbc_decrypt(cipher_name, key.view(), *iv, ciphertext, plain)) return std::unexpected(failed);
  if (!strip_padding(plain, 16)) return std::unexpected(failed);
  return plain;
}

}  // namespace

OSSL_LIB_CTX* pkcs12_library_context() {
  struct Context {
    OSSL_LIB_CTX* ctx = nullptr;
    Context() {
      ctx = OSSL_LIB_CTX_new();
      if (!ctx) return;
      // RC2 lives in the legacy provider; it is loaded here only, so the
      // rest of the process keeps OpenSSL's default algorithm set.
      OSSL_PROVIDER_load(ctx, "default");
      // Loading a provider by name turns off OpenSSL's automatic loading of the default one in
      // that context, so both have to be loaded. If one cannot be loaded, fetching its ciphers
      // later fails in cbc_decrypt.
      OSSL_PROVIDER_load(ctx, "legacy");
      ERR_clear_error();
    }
  };
  static const Context c;  // lives for the process: providers are never unloaded mid-call
  return c.ctx;
}

// Decodes the UTF-8 by hand and writes each character as two bytes, high byte first. "é" arrives
// as C3 A9, becomes 0x03 << 6 | 0x29 = 0xE9 and leaves as 00 E9. An empty password yields just the
// two zero bytes.
Pkcs12Result password_bmp(std::string_view password) {
  // One input byte yields at most two output bytes, so this size is enough. Two- and three-byte
  // sequences need less, and the rest is cut off at the end.
  SecretBytes out(password.size() * 2 + 2);
  size_t n = 0;
  size_t i = 0;
  while (i < password.size()) {
    const uint8_t b = static_cast<uint8_t>(password[i]);
    uint32_t cp = 0;
    size_t len = 0;
    if (b < 0x80) cp = b, len = 1;
    else if ((b & 0xE0) == 0xC0) cp = b & 0x1F, len = 2;
    else if ((b & 0xF0) == 0xE0) cp = b & 0x0F, len = 3;
    else return std::unexpected(value_error(kTagBmpString));  // beyond U+FFFF, or not UTF-8
    // A sequence cut short by the end of the password is refused before its missing bytes are
    // read.
    if (i + len > password.size()) return std::unexpected(value_error(kTagBmpString));
    for (size_t k = 1; k < len; ++k) {
      const uint8_t c = static_cast<uint8_t>(password[i + k]);
      if ((c & 0xC0) != 0x80) return std::unexpected(value_error(kTagBmpString));
      cp = (cp << 6) | (c & 0x3F);
    }
    // Refuses overlong forms and surrogates. C1 81 would decode to 0x41, which has to be written
    // as one byte.
    if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (cp >= 0xD800 && cp <= 0xDFFF))
      return std::unexpected(value_error(kTagBmpString));
    out[n++] = static_cast<uint8_t>(cp >> 8);
    out[n++] = static_cast<uint8_t>(cp & 0xFF);
    i += len;
  }
  out[n++] = 0;
  out[n++] = 0;
  out.truncate(n);
  return out;
}

// The caller chooses with `id` what is derived: pkcs12_pbe_decrypt passes 1 for the key and 2 for
// the IV. The password must come from password_bmp, as its terminator bytes are part of the
// derivation input. OpenSSL's signature wants non-const pointers, hence the casts.
Pkcs12Result pkcs12_derive(const SecretBytes& bmp_password, std::span<const uint8_t> salt, int id,
                           int32_t iterations, size_t length, const EVP_MD* md) {
  SecretBytes out(length);
  static uint8_t nothing = 0;
  uint8_t* salt_ptr = salt.empty() ? &nothing : const_cast<uint8_t*>(salt.data());
  if (PKCS12_key_gen_uni_ex(const_cast<uint8_t*>(bmp_password.data()), static_cast<int>(bmp_password.size()),
                            salt_ptr, static_cast<int>(salt.size()), id, effective_iterations(iterations),
                            static_cast<int>(length), out.data(), md, pkcs12_library_context(), nullptr) != 1) {
    ERR_clear_error();
    return std::unexpected(Pkcs12Error::of(Pkcs12Error::Kind::InvalidLength));
  }
  return out;
}

Pkcs12Result pkcs12_pbe_decrypt(std::span<const uint8_t> scheme_oid, std::span<const uint8_t> salt,
                                uint64_t iterations, std::span<const uint8_t> ciphertext, std::string_view password) {
  const Oids& o = oids();
  const bool triple_des = same(scheme_oid, o.pbe_3des);
  if (!triple_des && !same(scheme_oid, o.pbe_rc2_40))
    return std::unexpected(Pkcs12Error::of(Pkcs12Error::Kind::UnsupportedEncryptionScheme));
  auto bmp = password_bmp(password);
  if (!bmp) return std::unexpected(std::move(bmp.error()));
  // The derivation takes the count as a signed 32-bit number: its low 32 bits.
  const int32_t count = effective_iterations(static_cast<int32_t>(static_cast<uint32_t>(iterations & 0xFFFFFFFFu)));
  if (count > kMaxKdfIterations) return std::unexpected(Pkcs12Error::of(Pkcs12Error::Kind::InvalidParameters));
  // Three DES keys of 8 bytes each, or 40 bits for RC2-40.
  const size_t key_length = triple_des ? 24 : 5;
  // Key and IV come from the same password, salt and count; only the id separates them.
  auto key = pkcs12_derive(*bmp, salt, 1, count, key_length, EVP_sha1());
  if (!key) return key;
  auto iv = pkcs12_derive(*bmp, salt, 2, count, 8, EVP_sha1());
  if (!iv) return iv;
  if ((triple_des && key->size() != 24) || (!triple_des && (key->empty() || key->size() > 128)) || iv->size() != 8)
    return std::unexpected(Pkcs12Error::of(Pkcs12Error::Kind::InvalidLength));
  const Pkcs12Error unpad = Pkcs12Error::of(Pkcs12Error::Kind::UnpadError);
  // Both ciphers work on 8-byte blocks. Length, cipher and padding failures are all reported as
  // UnpadError.
  if (ciphertext.empty() || ciphertext.size() % 8 != 0) return std::unexpected(unpad);
  SecretBytes plain;
  if (!cbc_decrypt(triple_des ? "DES-EDE3-CBC" : "RC2-40-CBC", key->view(), iv->view(), ciphertext, plain))
    return std::unexpected(unpad);
  if (!strip_padding(plain, 8)) return std::unexpected(unpad);
  return plain;
}

Pkcs12Result decrypt_pbe_content(const der::AlgorithmIdentifier& algorithm, std::span<const uint8_t> ciphertext,
                                 std::string_view password) {
  const Oids& o = oids();
  const bool pbes2 = same(algorithm.oid, o.pbes2);
  // The scheme is checked before the parameters, so an unknown scheme is reported as unsupported
  // even when its parameters are missing.
  if (!pbes2 && !same(algorithm.oid, o.pbe_3des) && !same(algorithm.oid, o.pbe_rc2_40))
    return std::unexpected(Pkcs12Error::of(Pkcs12Error::Kind::UnsupportedEncryptionScheme));
  if (!algorithm.parameters) return std::unexpected(Pkcs12Error::of(Pkcs12Error::Kind::InvalidParameters));
  if (pbes2) return pbes2_decrypt(*algorithm.parameters, ciphertext, password);
  auto params = der::decode_pbe_params(algorithm.parameters->encode());
  if (!params) return std::unexpected(der_error(params.error()));
  return pkcs12_pbe_decrypt(algorithm.oid, params->salt, params->iterations, ciphertext, password);
}

}  // namespace qv::fiscal
