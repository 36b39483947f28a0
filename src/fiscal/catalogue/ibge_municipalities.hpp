#pragma once
// The IBGE municipalities of the national NFS-e annex A, embedded: the code
// and name a document's emitter address takes, and the search the settings
// form picks one from.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace qv::fiscal {

struct Municipality {
  std::string codigo;  // 7 digits
  std::string nome;
  std::string uf;      // from the code's state digits
};

// The municipality of a 7-digit IBGE code, none when the list has no such code.
std::optional<Municipality> municipality_by_code(std::string_view code);

// Municipalities whose name holds every word of `text` (accents and case
// ignored), or whose code starts with its digits; of one state when `uf` is
// given; ordered by name, at most `limit`.
std::vector<Municipality> search_municipalities(std::string_view uf, std::string_view text, size_t limit);

// "fiscal.municipios.search": {"uf", "texto", "limite"} → [{"codigo", "nome", "uf"}].
nlohmann::json municipalities_search_reply(const nlohmann::json& payload);

}  // namespace qv::fiscal
