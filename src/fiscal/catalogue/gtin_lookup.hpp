#pragma once
// What is known about the product with a barcode: another product already
// using it, and a product record from the local cache, the vendor's cloud
// service or the SEFAZ national GTIN registry (cheapest first), completed
// with an NCM from its description, the catalogue data and the company's tax
// suggestion.

#include <nlohmann/json.hpp>

#include <expected>
#include <functional>
#include <string>
#include <string_view>

#include "fiscal/certificates/fiscal_certificate.hpp"
#include "fiscal/sefaz/fiscal_sefaz.hpp"

namespace qv::db {
class DbPool;
}

namespace qv::fiscal {

using json = nlohmann::json;

inline constexpr std::string_view kGtinA3Note =
    "Consulta SEFAZ CCG em segundo plano ignorada para Certificado A3 sem PIN em cache (evita janela de PIN "
    "inesperada).";

// A registry reply that names a product: cStat 9490 with xProd or NCM.
bool is_gtin_registry_hit(const GtinRegistryInfo& info);

// The outside parts the lookup reaches; the defaults are the real ones.
struct GtinLookupSources {
  std::function<std::expected<FiscalCertificate, std::string>(const db::DbPool&)> certificate =
      [](const db::DbPool& pool) { return load_fiscal_certificate(pool); };
  std::function<bool()> a3_pin_cached;  // load_a3_pin gives a PIN; the real one when empty
  std::function<std::expected<GtinRegistryInfo, std::string>(const FiscalCertificate&, std::string_view)> registry;
};

// "fiscal.gtin.lookup": the reply, or an error text (the schema check, an
// invalid barcode).
std::expected<json, std::string> gtin_lookup(const db::DbPool& pool, const json& payload,
                                             const GtinLookupSources& sources = {});

}  // namespace qv::fiscal
