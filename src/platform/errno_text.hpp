#pragma once
// The system's error numbers as Portuguese phrases for the shop's screens and
// logs: the C library's own texts are English (or follow the locale of
// whoever started the program), so no message of ours passes them on. The
// symbolic code stays in parentheses for whoever has to look the cause up.

#include <string>
#include <system_error>

namespace qv::platform {

// "arquivo ou pasta não encontrado (ENOENT)"; an unlisted number gives
// "erro do sistema (código N)".
std::string errno_text(int error_number);
// The same for an error code of the system or generic category; any other
// category gives "erro do sistema (<category> N)".
std::string error_code_text(const std::error_code& ec);

}  // namespace qv::platform
