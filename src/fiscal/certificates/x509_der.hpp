#pragma once
// A certificate as OpenSSL holds it, made from its DER bytes and freed with
// its holder.

#include <openssl/x509.h>

#include <memory>
#include <string_view>

namespace qv::fiscal {

struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;

// Null when the bytes are not one certificate's encoding.
inline X509Ptr x509_of(std::string_view der) {
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  return X509Ptr(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
}

}  // namespace qv::fiscal
