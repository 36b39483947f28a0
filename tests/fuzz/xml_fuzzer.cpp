// Any bytes as XML from outside or to be signed: through the canonical form
// (with and without an inherited namespace) and the SEFAZ reply readers. A
// crash, a sanitizer report or a broken promise (a canonical form that is not
// UTF-8 or not stable when canonicalised again, a listed document without its
// access key or past the size caps) stops the run.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "fiscal/sefaz/fiscal_sefaz.hpp"
#include "fiscal/signing/fiscal_sign.hpp"
#include "fiscal/signing/xml_events.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace qv::fiscal;
  const std::string_view xml(reinterpret_cast<const char*>(data), size);
  for (auto ns : {std::optional<std::string_view>{}, std::optional<std::string_view>{"urn:x"}}) {
    if (auto c = canonicalize_c14n(xml, ns)) {
      if (invalid_utf8_at(*c) != std::string_view::npos) std::abort();
      auto again = canonicalize_c14n(*c, ns);
      if (!again || *again != *c) std::abort();
    }
  }
  (void)parse_sefaz_response(200, xml);
  (void)parse_gtin_response(xml);
  size_t total = 0;
  for (const auto& d : parse_dist_dfe_response(xml).documents) {
    if (d.chNFe.empty() || d.xml.size() > kMaxDocZipBytes) std::abort();
    total += d.xml.size();
  }
  if (total > kMaxDistDocumentsBytes) std::abort();
  return 0;
}
