#pragma once

#include <string>
#include <string_view>

namespace qv::common {

// RFC 4648, standard alphabet, "=" padding, no line breaks.
std::string base64_encode(std::string_view bytes);

// The value of one character of that alphabet, -1 for anything else.
int base64_digit(char c);

}  // namespace qv::common
