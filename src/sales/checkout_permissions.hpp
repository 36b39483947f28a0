#pragma once
// What the point of sale refuses to an operator whose permission tree turns a
// checkout leaf off. The page checks the same leaves before it calls and shows
// these same texts; the back end checks again, so a call made without the
// page meets the same refusal. The leaf rule is users::checkout_permission.

#include <string_view>

namespace qv::sales {

inline constexpr std::string_view kNoSalePermission = "Sem permissão para realizar vendas.";
inline constexpr std::string_view kNoCashSessionPermission = "Sem permissão para abrir ou fechar o caixa.";
inline constexpr std::string_view kNoCashMovementPermission = "Sem permissão para registrar sangria ou suprimento.";
inline constexpr std::string_view kNoCancelPermission = "Sem permissão para cancelar vendas.";
inline constexpr std::string_view kNoDiscountPermission = "Sem permissão para conceder desconto.";

}  // namespace qv::sales
