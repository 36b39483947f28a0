#pragma once
// The seven reference documents of the fiscal catalogue as they are built
// into the executable: one gzip member each, made at build time from
// data/fiscal by tools/fiscal_catalog_builder.

#include <cstdint>
#include <expected>
#include <string>
#include <span>
#include <string_view>

namespace qv::fiscal {

struct EmbeddedCatalogMember {
  std::string_view name;  // the document's file name, as in the member's header
  std::span<const unsigned char> bytes;
};

// In load order: ncm.json, cest.json, cclasstrib.json, ncm_rtc.json,
// nbs_lc116.json, cbenef.json, anp.json.
std::span<const EmbeddedCatalogMember> embedded_catalog_members();

// The sum of the seven members' sizes, fixed when the program is built.
extern const uint64_t kEmbeddedCatalogCompressedBytes;

// One member decompressed into UTF-8 text, or why not ("<name>: <cause>");
// the rejection catalogue reads its own embedded member with it too.
std::expected<std::string, std::string> inflate_catalog_member(const EmbeddedCatalogMember& member);

}  // namespace qv::fiscal
