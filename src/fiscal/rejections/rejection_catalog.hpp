#pragma once
// The catalogue of rejection codes (SEFAZ cStat, national NFS-e codes and the
// system's own pseudo-codes) with a plain-Portuguese explanation, the steps
// that fix each one and the screen to open. Built once per process from the
// embedded data set and never changed afterwards.

#include <cstddef>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

namespace qv::fiscal {

struct RawCatalogMeta {
  std::string version;
  std::string source;
};

struct RejectionRef {
  std::string label;
  std::string url;
};

struct RejectionEntry {
  std::string c;                // code
  std::string t;                // title
  std::string cat;              // category key
  std::string sev;              // severity key
  std::vector<std::string> m;   // "55", "65", "NFSE"
  std::string exp;              // explanation
  std::vector<std::string> p;   // steps
  std::string act;              // suggested-action key
  std::string acao_label;       // empty: the action key's standard label
  bool rmn = false;             // same series and number may be sent again
  std::string r;                // validation rule reference
  std::vector<RejectionRef> ref;
};

struct RejectionCatalog {
  RawCatalogMeta meta;
  std::vector<RejectionEntry> entries;
  std::vector<std::string> search_texts;  // one per entry, same order
  std::unordered_map<std::string, std::size_t> index_by_code;
};

// The gzip member built into the program ("rejeicoes_sefaz.json").
std::span<const unsigned char> embedded_rejection_catalog();

// A catalogue from the bytes of a gzip member: decompressed, read, the
// built-in "MEI_NFF" entry appended when the data set lacks it, indexed.
// Failures begin "Falha ao descomprimir catálogo de rejeições fiscais: " or
// "Falha ao parsear JSON de rejeições fiscais: ".
std::expected<RejectionCatalog, std::string> build_rejection_catalog(std::span<const unsigned char> gzip_member);

// The shared catalogue, built from the embedded member on the first call
// (once, whichever thread comes first); a build failure is answered to every
// caller, as the data set cannot change while the program runs.
std::expected<const RejectionCatalog*, std::string> load_rejection_catalog();

// How many times the embedded catalogue was built in this process.
int rejection_catalog_builds();

// The entry of a code (surrounding white space dropped, ASCII letters
// upper-cased), or none.
const RejectionEntry* rejection_catalog_entry(const RejectionCatalog& catalog, std::string_view code);
// The same in the shared catalogue; none when it cannot be built.
const RejectionEntry* rejection_catalog_entry(std::string_view code);

// [{"label", "url"}, ...] in list order.
nlohmann::json rejection_refs_json(const std::vector<RejectionRef>& refs);

}  // namespace qv::fiscal
