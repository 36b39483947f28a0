#pragma once
// Static PIX at the checkout: the shop's one receiving key with the
// receiver's name and city (row 1 of PIX_LOCAL_CONFIG), and the payment code
// made from an amount without any bank service: the EMV payload of the PIX
// arrangement ("PIX Copia e Cola") and its QR code drawn by our own encoder.

#include <nlohmann/json.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "common/dispatch.hpp"
#include "db/pool.hpp"

namespace qv::sales {

using json = nlohmann::json;

inline constexpr std::string_view kPixNoKey = "Chave PIX não configurada.";
// Field 26 holds "0014br.gov.bcb.pix" and "01" + two length digits + the
// key; EMV lengths have two digits, so the key may have at most 77 bytes.
inline constexpr size_t kPixMaxKeyBytes = 77;
inline constexpr std::string_view kPixKeyTooLong = "Chave PIX muito longa (máximo de 77 caracteres).";
// Field 54 has at most 13 characters.
inline constexpr std::string_view kPixBadAmount = "Valor monetário inválido.";

// Creates the table when it is missing, once per process. Success also when
// it could not be made (a terminal): the statements after it then fail.
std::expected<void, std::string> ensure_pix_local_schema(const db::DbPool& pool);
void reset_pix_local_schema_check();
void register_pix_local_schema_functions();

json pix_local_defaults();
// Row 1 keyed by upper-case column names, or the defaults while it is missing.
std::expected<json, std::string> read_pix_local_config(const db::DbPool& pool);
std::expected<json, std::string> pix_local_config_save(const db::DbPool& pool, const json& payload);
// {"success", "brcode", "svg", "txid", "valor"}.
std::expected<json, std::string> pix_local_generate_qr(const db::DbPool& pool, const json& payload);

// Accents folded, only ASCII letters, digits, space, "-" and "." kept,
// trimmed, upper-cased, cut to `max_chars`.
std::string sanitize_pix_text(std::string_view text, size_t max_chars);

// CRC-16/CCITT-FALSE (0x1021, initial 0xFFFF, not reflected, no final XOR).
std::uint16_t pix_crc16(std::string_view bytes);

// The payload with its CRC; an amount is written only when given and above 0.
std::expected<std::string, std::string> build_pix_brcode(std::string_view key, std::string_view name,
                                                         std::string_view city, std::optional<double> amount,
                                                         std::string_view txid);

DispatchOutcome pdv_pix_local_dispatch(const db::DbPool& pool, std::string_view operation, const json& payload);

}  // namespace qv::sales
