#pragma once
// The one reader of the JSON bodies that pages and peers send. A body is
// bounded before a value is built from it: nlohmann copies, compares and
// prints values recursively, so a value nested a few thousand levels deep
// overflows the stack long after the parse itself succeeded.

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace qv::common {

// Files come inside the body: a supplier's NF-e or CT-e of up to 10 MB (the
// readers' own limit) as text or in Base64 (4/3 of it), with the rest of
// the request around it.
inline constexpr std::size_t kMaxRequestBodyBytes = 16 * 1024 * 1024;
inline constexpr std::size_t kMaxRequestDepth = 64;
inline constexpr std::string_view kInvalidRequest = "Requisição inválida.";

// The JSON value of `body`, or "Requisição inválida." when the body is
// larger than kMaxRequestBodyBytes, nests arrays and objects deeper than
// kMaxRequestDepth (the outermost one is level 1), is not one well-formed
// JSON text in UTF-8, or holds a number beyond the range of a double.
// A surrogate escape without its pair ("\ud800" alone, as JSON.stringify
// writes a broken string) is read as U+FFFD.
std::expected<nlohmann::json, std::string> read_request_body(std::string body);

}  // namespace qv::common
