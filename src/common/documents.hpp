#pragma once
// CPF and CNPJ numbers as people type them ("529.982.247-25",
// "11222333000181"), checked by their two check digits.

#include <optional>
#include <string>
#include <string_view>

namespace qv::common {

inline constexpr std::string_view kCpfInvalid = "CPF inválido: confira os dígitos.";
inline constexpr std::string_view kCnpjInvalid = "CNPJ inválido: confira os dígitos.";
inline constexpr std::string_view kDocumentLength = "CPF/CNPJ inválido: informe os 11 dígitos do CPF ou os 14 do CNPJ.";

// Eleven digits whose check digits hold, not all the same digit.
bool valid_cpf(std::string_view digits);
// Fourteen digits whose check digits hold, not all the same digit.
bool valid_cnpj(std::string_view digits);

// Why a typed CPF or CNPJ is refused, or none when it is valid or blank.
// Only digits and the usual ". - /" marks and blanks are allowed around them.
std::optional<std::string> document_refusal(std::string_view text);
// The same, naming whose number it is where a form holds several:
// "do destinatário" gives "CPF do destinatário inválido: confira os dígitos.".
std::optional<std::string> document_refusal(std::string_view text, std::string_view whose);

// The number in its mask: "529.982.247-25", "11.222.333/0001-81"; any other
// text comes back as typed.
std::string masked_document(std::string_view text);

}  // namespace qv::common
