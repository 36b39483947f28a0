#pragma once
// The application's version, as the screens, the records it sends and the
// cloud service know it.

#include <string_view>

namespace qv::common {

inline constexpr std::string_view kAppVersion = "1.0.37";

}  // namespace qv::common
