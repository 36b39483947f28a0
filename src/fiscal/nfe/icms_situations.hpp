#pragma once
// The ICMS situations an NF-e or NFC-e item may carry, and what each needs
// from the item before the document is written: the Simples Nacional codes
// (CSOSN) for a company of CRT 1 or 4, the CST of the ICMS for the others.
// The writer and the pre-validation ask the same questions here, so the
// screen hears the same refusal the emission would give.

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace qv::fiscal {

// The CRT of the company's `regimeTributario`: "4" MEI, "3" the regular
// regimes, "2" Simples over its limit or with the reform taxes apart, else "1".
std::string nfe_crt(const nlohmann::json& company);
inline bool crt_is_simples(std::string_view crt) { return crt == "1" || crt == "4"; }

// The digits of the item's `csosn` ("102" when none) and `cstIcms` ("00").
std::string item_csosn(const nlohmann::json& item);
std::string item_cst_icms(const nlohmann::json& item);

bool icms_code_in(std::string_view code, std::initializer_list<std::string_view> codes);

// The item's rate under `key` when it is a number above 0 (a JSON number, or
// a text with "," or "."); none otherwise, for a group must never carry a 0
// in place of a rate the product lacks.
std::optional<double> item_given_rate(const nlohmann::json& item, std::string_view key);

// The refusal of an item whose ICMS situation the document cannot carry as
// given: a code outside its regime's table, or a value its group needs and
// the item lacks (the MVA and rate of the ICMS-ST, the base reduction of CST
// 20 and 70, the deferral of CST 51, the credit rate of CSOSN 101 and 201),
// naming the item (from 1) and the value. None when it can be written.
std::optional<std::string> icms_item_refusal(const nlohmann::json& item, int n, bool simples);

}  // namespace qv::fiscal
