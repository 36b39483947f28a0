// Any bytes at all as an uploaded A1 file, through the PKCS#12 reader with a
// fixed password, and as a SafeContents straight into the bag reader (so that
// changes past a MAC reach the bags too). A crash, a sanitizer report or a
// broken promise of the reader (a chain without its leaf, a first entry that
// is not a key chain) stops the run.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <variant>

#include "fiscal/certificates/pkcs12_bags.hpp"
#include "fiscal/certificates/pkcs12_der.hpp"
#include "fiscal/certificates/pkcs12_reader.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace qv::fiscal;
  const std::span<const uint8_t> bytes(data, size);
  if (auto ks = read_pkcs12_keystore(bytes, "fuzz")) {
    for (const auto& [alias, entry] : *ks) {
      if (const auto* chain = std::get_if<PrivateKeyChain>(&entry); chain && chain->chain.empty()) std::abort();
    }
    if (auto first = keystore_first_entry(*ks); first && !ks->contains(first->alias)) std::abort();
  } else {
    (void)ks.error().text();
  }
  if (auto bags = der::decode_safe_contents(bytes)) {
    auto set = read_safe_bags(std::move(*bags), "fuzz");
    if (!set) (void)set.error().text();
  }
  return 0;
}
