#pragma once
// The readers of the fiscal screens' payloads (company and product fiscal
// forms, calculators), and the regime kind that a free-text tax regime maps
// to. None of them fails: a missing or malformed member gives the default.

#include <cstdint>
#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

namespace qv::fiscal {

using json = nlohmann::json;

// A decimal number as typed: optional sign, digits with an optional point,
// optional exponent, or inf / infinity / nan in any case; nothing else (no
// blanks, no hexadecimal, no thousands separator).
std::optional<double> parse_decimal_text(std::string_view text);

// payload[key] as a number: integers converted, text trimmed with every ","
// read as "."; the default for anything else. Non-finite text passes.
double arg_f64_or(const json& payload, std::string_view key, double dflt);

// As arg_f64_or, absent where that gives its default: a value left out is
// told apart from a zero.
std::optional<double> arg_opt_f64_rtc(const json& payload, std::string_view key);

// payload[key] as a signed 64-bit integer: unsigned values above the range
// give the maximum, floats are rounded half away from zero and clamped, text
// is an optional sign and digits; the default for anything else.
int64_t arg_i64_or(const json& payload, std::string_view key, int64_t dflt);

// payload[key] as a flag: a boolean as itself, an unsigned integer other
// than 0 (up to the signed maximum), any negative integer, the trimmed
// texts "1", "sim" and "true" in any ASCII case; false for anything else.
bool arg_bool(const json& payload, std::string_view key);

enum class TaxRegimeKind { REGIME_REGULAR, SIMPLES_NACIONAL, SIMPLES_RTC_POR_FORA, MEI };

TaxRegimeKind classify_tax_regime(std::string_view text);
// "REGIME_REGULAR", "SIMPLES_NACIONAL", "SIMPLES_RTC_POR_FORA", "MEI".
std::string_view tax_regime_text(TaxRegimeKind k);
// The CRT under which the documents name the kind: 3, 1, 2, 4.
int tax_regime_crt(TaxRegimeKind k);

}  // namespace qv::fiscal
