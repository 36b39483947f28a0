#pragma once
// The national NFS-e service answers errors in many JSON shapes (a list under
// "erros"/"Erros"/"errors", a bare list, one object, a plain string), with
// keys in Portuguese or English. This folds them into one code and one line
// for the screen and the stored motive.

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace qv::fiscal {

struct AdnError {
  std::optional<std::string> code;
  std::string message;  // never empty
};

AdnError parse_adn_error(uint16_t http_status, const std::optional<nlohmann::json>& body);

}  // namespace qv::fiscal
