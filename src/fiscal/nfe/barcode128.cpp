/*
 * Turns a run of digits into the bar and space widths of a CODE-128 set C symbol, and those widths
 * into one SVG path. code128c_widths checks the input and computes the check symbol; code128c_svg
 * lays its result out from left to right and passes on its refusal. Both are pure functions that
 * share only the constant tables.
 */
#include "fiscal/nfe/barcode128.hpp"

#include <array>

#include <fmt/format.h>

namespace qv::fiscal {

namespace {

// The widths of symbols 0 to 105 (bar, space, bar, space, bar, space).
constexpr std::array<std::string_view, 106> kSymbols = {
    "212222", "222122", "222221", "121223", "121322", "131222", "122213", "122312", "132212", "221213",
    "221312", "231212", "112232", "122132", "122231", "113222", "123122", "123221", "223211", "221132",
    "221231", "213212", "223112", "312131", "311222", "321122", "321221", "312212", "322112", "322211",
    "212123", "212321", "232121", "111323", "131123", "131321", "112313", "132113", "132311", "211313",
    "231113", "231311", "112133", "112331", "132131", "113123", "113321", "133121", "313121", "211331",
    "231131", "213113", "213311", "213131", "311123", "311321", "331121", "312113", "312311", "332111",
    "314111", "221411", "431111", "111224", "111422", "121124", "121421", "141122", "141221", "112214",
    "112412", "122114", "122411", "142112", "142211", "241211", "221114", "413111", "241112", "134111",
    "111242", "121142", "121241", "114212", "124112", "124211", "411212", "421112", "421211", "212141",
    "214121", "412121", "111143", "111341", "131141", "114113", "114311", "411113", "411311", "113141",
    "114131", "311141", "411131", "211412", "211214", "211232",
};
constexpr int kStartC = 105;
// Seven widths instead of six: the stop symbol ends on a bar, so the whole list has an odd length
// and both its first and last elements are bars.
constexpr std::string_view kStop = "2331112";
constexpr int kQuiet = 10;

void append(std::vector<int>& out, std::string_view widths) {
  for (char c : widths) out.push_back(c - '0');
}

}  // namespace

std::optional<std::vector<int>> code128c_widths(std::string_view digits) {
  if (digits.empty() || digits.size() % 2 != 0) return std::nullopt;
  for (char c : digits)
    if (c < '0' || c > '9') return std::nullopt;
  std::vector<int> out;
  append(out, kSymbols[kStartC]);
  int sum = kStartC;
  for (size_t i = 0; i < digits.size(); i += 2) {
    const int value = (digits[i] - '0') * 10 + (digits[i + 1] - '0');
    append(out, kSymbols[static_cast<size_t>(value)]);
    // The weight is the pair's position counted from 1, and the start symbol enters once: "1234"
    // gives 105 + 12*1 + 34*2 = 185, and 185 % 103 = 82 picks the check symbol.
    sum += value * static_cast<int>(i / 2 + 1);
  }
  append(out, kSymbols[static_cast<size_t>(sum % 103)]);
  append(out, kStop);
  return out;
}

std::optional<std::string> code128c_svg(std::string_view digits, int height) {
  const auto widths = code128c_widths(digits);
  if (!widths) return std::nullopt;
  int total = 2 * kQuiet;
  for (int w : *widths) total += w;
  std::string path;
  int x = kQuiet;
  for (size_t i = 0; i < widths->size(); ++i) {
    const int w = (*widths)[i];
    // Six widths per symbol keep the parity across symbols: even indexes are bars, odd ones are
    // gaps that only advance x.
    if (i % 2 == 0) path += fmt::format("M{} 0h{}v{}h-{}z", x, w, height, w);
    x += w;
  }
  return fmt::format(
      "<svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 {} {}\" preserveAspectRatio=\"none\" "
      "shape-rendering=\"crispEdges\" role=\"img\" aria-label=\"Código de barras da chave de acesso\">"
      "<rect width=\"{}\" height=\"{}\" fill=\"#fff\"/><path fill=\"#000\" d=\"{}\"/></svg>",
      total, height, total, height, path);
}

}  // namespace qv::fiscal
