/*
 * Checks, refuses and masks CPF and CNPJ numbers. Typed text is first reduced to its digits by
 * digits_of; the digit count then picks the CPF or CNPJ rule, and the check digits are recomputed
 * from the leading digits and compared with the typed ones.
 */
#include "common/documents.hpp"

#include <algorithm>

namespace qv::common {
namespace {

bool all_same(std::string_view d) {
  return std::all_of(d.begin(), d.end(), [&](char c) { return c == d.front(); });
}

bool all_digits(std::string_view d) {
  return std::all_of(d.begin(), d.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Weights fall from the body's length plus one down to 2, so one routine serves both digits. For
// 529982247 the sum is 295, the remainder 9 and the digit 2.
int cpf_digit(std::string_view body) {
  int sum = 0;
  const int top = static_cast<int>(body.size()) + 1;
  for (size_t i = 0; i < body.size(); ++i) sum += (body[i] - '0') * (top - static_cast<int>(i));
  const int r = sum % 11;
  return r < 2 ? 0 : 11 - r;
}

int cnpj_digit(std::string_view body) {
  // Weights 2..9 from the right, starting again at 2.
  int sum = 0, weight = 2;
  // For 112223330001 the sum is 102, the remainder 3 and the digit 8.
  for (size_t i = body.size(); i-- > 0;) {
    sum += (body[i] - '0') * weight;
    weight = weight == 9 ? 2 : weight + 1;
  }
  const int r = sum % 11;
  return r < 2 ? 0 : 11 - r;
}

// Digits are collected even after a foreign character, so callers must look at clean before
// relying on the result.
std::string digits_of(std::string_view text, bool& clean) {
  std::string d;
  clean = true;
  for (const char c : text) {
    if (c >= '0' && c <= '9')
      d += c;
    else if (c != '.' && c != '-' && c != '/' && c != ' ' && c != '\t')
      clean = false;
  }
  return d;
}

}  // namespace

bool valid_cpf(std::string_view d) {
  // The length test comes first: it keeps the fixed indexes below in range.
  if (d.size() != 11 || !all_digits(d) || all_same(d)) return false;
  return cpf_digit(d.substr(0, 9)) == d[9] - '0' && cpf_digit(d.substr(0, 10)) == d[10] - '0';
}

bool valid_cnpj(std::string_view d) {
  if (d.size() != 14 || !all_digits(d) || all_same(d)) return false;
  return cnpj_digit(d.substr(0, 12)) == d[12] - '0' && cnpj_digit(d.substr(0, 13)) == d[13] - '0';
}

std::optional<std::string> document_refusal(std::string_view text) {
  bool clean = true;
  const std::string d = digits_of(text, clean);
  // Marks without digits, such as "-", count as blank too.
  if (d.empty() && clean) return std::nullopt;
  if (!clean || (d.size() != 11 && d.size() != 14)) return std::string(kDocumentLength);
  if (d.size() == 11) return valid_cpf(d) ? std::nullopt : std::optional<std::string>(kCpfInvalid);
  return valid_cnpj(d) ? std::nullopt : std::optional<std::string>(kCnpjInvalid);
}

std::optional<std::string> document_refusal(std::string_view text, std::string_view whose) {
  auto why = document_refusal(text);
  if (!why || whose.empty()) return why;
  // "CPF inválido: ..." becomes "CPF <whose> inválido: ...".
  const size_t at = why->find(" inválido");
  if (at != std::string::npos) why->insert(at, " " + std::string(whose));
  return why;
}

std::string masked_document(std::string_view text) {
  bool clean = true;
  const std::string d = digits_of(text, clean);
  if (!clean) return std::string(text);
  // Only the length is checked here, so a number with wrong check digits is masked as well.
  if (d.size() == 11) return d.substr(0, 3) + "." + d.substr(3, 3) + "." + d.substr(6, 3) + "-" + d.substr(9);
  if (d.size() == 14)
    return d.substr(0, 2) + "." + d.substr(2, 3) + "." + d.substr(5, 3) + "/" + d.substr(8, 4) + "-" + d.substr(12);
  return std::string(text);
}

}  // namespace qv::common
