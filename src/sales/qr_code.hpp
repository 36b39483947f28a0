#pragma once
// The system's own QR code encoder (model 2, byte mode, error correction
// level L, versions 1 to 10, mask 000) and its SVG drawing. The static PIX
// code of the checkout is drawn with it, and so is any other code the
// program shows; no imaging library is involved.

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qv::sales {

// N rows of N modules, N = 4 × version + 17, row by row from the top.
struct QrMatrix {
  int version = 0;
  int size = 0;
  std::vector<std::uint8_t> modules;  // 1 = dark
  bool dark(int row, int col) const { return modules[static_cast<size_t>(row * size + col)] != 0; }
};

inline constexpr std::string_view kQrTooLong =
    "Conteúdo excede capacidade máxima do QR Code local (Versão 10).";

// The matrix of `data` (its bytes, no ECI header) at the smallest version
// from 1 to 10 that holds it; kQrTooLong beyond 271 bytes.
std::expected<QrMatrix, std::string> qr_encode_matrix(std::string_view data);

// The `n` error-correction codewords of one block over GF(256) with 0x11D.
std::vector<std::uint8_t> reed_solomon_ecc(std::span<const std::uint8_t> data, int n);

// The code as one SVG document: a white background and one black path,
// `module_size` units per module and a quiet zone of four modules.
std::expected<std::string, std::string> render_qr_svg(std::string_view data, unsigned module_size);

}  // namespace qv::sales
