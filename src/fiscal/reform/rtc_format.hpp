#pragma once
// Small readers and number texts shared by the reform calculators, the
// DANFSe preview and the DPS writer.

#include <cmath>
#include <string>
#include <string_view>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/text.hpp"

namespace qv::fiscal::rtc {

// A text member trimmed (Unicode white space); the default when it is
// missing, not a text or empty after trimming.
inline std::string text_or(const nlohmann::json& payload, std::string_view key, std::string_view dflt) {
  if (payload.is_object()) {
    auto it = payload.find(key);
    if (it != payload.end() && it->is_string()) {
      std::string_view t = common::trim_unicode_ws(it->get_ref<const std::string&>());
      if (!t.empty()) return std::string(t);
    }
  }
  return std::string(dflt);
}

// A member that is a non-empty text, untouched.
inline const std::string* nonempty_text(const nlohmann::json& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_string() || it->get_ref<const std::string&>().empty()) return nullptr;
  return &it->get_ref<const std::string&>();
}

// An object filled member by member: the initializer-list form builds a
// two-element array per member first, which the 100-item replies notice.
// Members given in ascending key order go in without a search (any order
// stays correct).
class ObjectBuilder {
 public:
  ObjectBuilder() : j_(nlohmann::json::object()) {}
  template <typename V>
  ObjectBuilder& operator()(const char* key, V&& value) {
    auto& o = j_.get_ref<nlohmann::json::object_t&>();
    o.emplace_hint(o.end(), key, std::forward<V>(value));
    return *this;
  }
  nlohmann::json take() { return std::move(j_); }

 private:
  nlohmann::json j_;
};

// Halves away from zero, as every rounding of these calculators: the
// formatter alone gives a tie to the even digit (80.25 as 80.2, 16.125 as
// 16.12).
inline std::string f2(double x) { return fmt::format("{:.2f}", std::round(x * 100.0) / 100.0); }
inline std::string f4(double x) { return fmt::format("{:.4f}", x); }
inline std::string f1(double x) { return fmt::format("{:.1f}", std::round(x * 10.0) / 10.0); }

}  // namespace qv::fiscal::rtc
