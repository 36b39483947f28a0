/*
 * Folds an HTTP status and an optional JSON body into one error code and one line of text. The
 * body is tried as a list of errors, then as a single object, then as plain text, and the first
 * shape that gives a result returns at once. What is left gets a code derived from the status and
 * a message that quotes the raw body.
 */
#include "fiscal/rejections/adn_error.hpp"

#include <initializer_list>

#include "common/text.hpp"
#include "fiscal/rejections/rejection_codes.hpp"

namespace qv::fiscal {

namespace {

using json = nlohmann::json;

// The first of `keys` the object has: nullptr when none (or not an object).
const json* first_present(const json& obj, std::initializer_list<const char*> keys) {
  if (!obj.is_object()) return nullptr;
  // The order of the keys is their priority. A key that is present wins even with a null or
  // non-text value, which text_of then reads as empty.
  for (const char* k : keys) {
    auto it = obj.find(k);
    if (it != obj.end()) return &*it;
  }
  return nullptr;
}

std::string text_of(const json* v) {
  if (!v || !v->is_string()) return {};
  return std::string(common::trim_unicode_ws(v->get_ref<const std::string&>()));
}

// A numeric code counts as none, since only a JSON text is read; " e0001 " becomes "E0001".
std::optional<std::string> code_of(const json* v) {
  std::string t = text_of(v);
  if (t.empty()) return std::nullopt;
  return common::ascii_upper(t);
}

std::string prefix(const std::optional<std::string>& code, uint16_t status) {
  return code ? "Rejeição ADN [" + *code + "]: " : "Rejeição ADN (HTTP " + std::to_string(status) + "): ";
}

}  // namespace

AdnError parse_adn_error(uint16_t status, const std::optional<json>& body) {
  const json* list = nullptr;
  if (body && body->is_object()) {
    if (const json* l = first_present(*body, {"erros", "Erros", "errors"}); l && l->is_array()) list = l;
  } else if (body && body->is_array()) {
    list = &*body;
  }
  // Only the first entry supplies code and text; the others are counted, so three entries end in
  // "(+2 erro(s))". An empty list falls through to the shapes below.
  if (list && !list->empty()) {
    const json& first = (*list)[0];
    auto code = code_of(first_present(first, {"Codigo", "codigo", "code"}));
    std::string desc = text_of(first_present(first, {"Descricao", "descricao", "mensagem", "Mensagem", "message"}));
    std::string comp = text_of(first_present(first, {"Complemento", "complemento"}));
    std::string msg = prefix(code, status) + desc;
    // The complement is left out when the description already contains it, and the dash when there
    // is no description to separate it from.
    if (!comp.empty() && desc.find(comp) == std::string::npos) msg += (desc.empty() ? "" : " — ") + comp;
    if (list->size() > 1) msg += " (+" + std::to_string(list->size() - 1) + " erro(s))";
    return {code, msg};
  }
  if (body && body->is_object()) {
    auto code = code_of(first_present(*body, {"Codigo", "codigo"}));
    std::string text = text_of(
        first_present(*body, {"Descricao", "descricao", "mensagem", "Mensagem", "message", "detail", "title"}));
    if (!text.empty()) return {code, prefix(code, status) + text};
  }
  if (body && body->is_string()) {
    std::string text(common::trim_unicode_ws(body->get_ref<const std::string&>()));
    if (!text.empty()) {
      auto code = find_adn_code(text);
      return {code, prefix(code, status) + text};
    }
  }
  AdnError out;
  // Status 0 is grouped with the 5xx answers; statuses not named here leave the code unset.
  if (status == 0 || status >= 500) out.code = "NET_ERR";
  else if (status == 401 || status == 403) out.code = "E0001";
  // The replace handler turns invalid UTF-8 into a substitute character, where the default would
  // throw. A JSON null dumps as "null" and is treated like a missing body.
  std::string compact = body ? body->dump(-1, ' ', false, json::error_handler_t::replace) : std::string();
  if (!compact.empty() && compact != "null")
    out.message = "ADN HTTP " + std::to_string(status) + ": " + compact;
  else
    out.message = "Rejeição ADN (HTTP " + std::to_string(status) + "): Falha ao processar DPS no Ambiente Nacional.";
  return out;
}

}  // namespace qv::fiscal
