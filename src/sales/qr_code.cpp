/*
 * Turns bytes into a QR matrix and the matrix into SVG text. qr_encode_matrix picks the smallest
 * version that fits, packs the bytes into codewords, splits them into blocks, adds the remainder
 * reed_solomon_ecc computes for each and interleaves the result. It then draws the fixed patterns
 * through Builder and fills the modules left over with data, so patterns must come before data.
 * render_qr_svg calls it and passes its error on unchanged. The only shared state is a constant
 * table of field arithmetic, built on first use.
 */
#include "sales/qr_code.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdlib>
#include <iterator>

#include <fmt/format.h>

namespace qv::sales {
namespace {

// Level L of every version from 1 to 10: error-correction codewords per
// block, the two groups (blocks, data codewords each), alignment centres.
struct VersionInfo {
  int ecc_per_block;
  int g1_blocks, g1_data;
  int g2_blocks, g2_data;
  std::array<int, 3> centres;  // 0 = none
  int data_codewords() const { return g1_blocks * g1_data + g2_blocks * g2_data; }
};

// Indexed by version - 1. The row for version 10 has two blocks of 68 and two of 69, so
// data_codewords() gives 2 × 68 + 2 × 69 = 274.
constexpr std::array<VersionInfo, 10> kVersions{{
    {7, 1, 19, 0, 0, {0, 0, 0}},
    {10, 1, 34, 0, 0, {6, 18, 0}},
    {15, 1, 55, 0, 0, {6, 22, 0}},
    {20, 1, 80, 0, 0, {6, 26, 0}},
    {26, 1, 108, 0, 0, {6, 30, 0}},
    {18, 2, 68, 0, 0, {6, 34, 0}},
    {20, 2, 78, 0, 0, {6, 22, 38}},
    {24, 2, 97, 0, 0, {6, 24, 42}},
    {30, 2, 116, 0, 0, {6, 26, 46}},
    {18, 2, 68, 2, 69, {6, 28, 50}},
}};

// Level L, mask 000, bit 14 first.
constexpr int kFormatBits = 0b111011111000100;

// Multiplication by adding logarithms. exp repeats after 255 entries and is stored twice over, so
// the largest sum, 254 + 254 = 508, indexes it without a modulo.
struct Gf {
  std::array<std::uint8_t, 512> exp{};
  std::array<int, 256> log{};
  Gf() {
    int x = 1;
    for (int i = 0; i < 255; ++i) {
      exp[i] = static_cast<std::uint8_t>(x);
      log[x] = i;
      x <<= 1;
      // Brings the power back into eight bits: 0x80 doubled is 0x100, which becomes 0x1D.
      if (x & 0x100) x ^= 0x11D;
    }
    for (int i = 255; i < 512; ++i) exp[i] = exp[i - 255];
  }
  std::uint8_t mul(std::uint8_t a, std::uint8_t b) const {
    // Zero has no logarithm; log[0] merely keeps its initial 0, so without this test 0 × b would
    // come out as b.
    if (a == 0 || b == 0) return 0;
    return exp[log[a] + log[b]];
  }
};

const Gf& gf() {
  static const Gf g;
  return g;
}

// Two parallel grids of n × n. set() writes the colour and also marks the module as taken, and
// that mark is what keeps the data placement from overwriting a pattern.
struct Builder {
  int n;
  std::vector<std::uint8_t> dark;
  std::vector<std::uint8_t> function;

  explicit Builder(int size)
      : n(size), dark(static_cast<size_t>(size * size)), function(static_cast<size_t>(size * size)) {}

  size_t at(int row, int col) const { return static_cast<size_t>(row * n + col); }
  void set(int row, int col, bool d) {
    dark[at(row, col)] = d ? 1 : 0;
    function[at(row, col)] = 1;
  }

  void finder(int top, int left) {
    // Runs one module beyond the 7 × 7 square on each side to draw the light separator too; the
    // part that falls off the matrix is skipped.
    for (int dr = -1; dr <= 7; ++dr) {
      for (int dc = -1; dc <= 7; ++dc) {
        const int r = top + dr, c = left + dc;
        if (r < 0 || r >= n || c < 0 || c >= n) continue;
        const bool inside = dr >= 0 && dr <= 6 && dc >= 0 && dc <= 6;
        const bool ring = dr == 0 || dr == 6 || dc == 0 || dc == 6;
        const bool core = dr >= 2 && dr <= 4 && dc >= 2 && dc <= 4;
        set(r, c, inside && (ring || core));
      }
    }
  }

  void alignment(int cr, int cc) {
    // Rings by distance from the centre: 0 dark, 1 light, 2 dark. There is no bounds check, so a
    // centre must lie at least two modules inside the edge.
    for (int dr = -2; dr <= 2; ++dr)
      for (int dc = -2; dc <= 2; ++dc)
        set(cr + dr, cc + dc, std::max(std::abs(dr), std::abs(dc)) != 1);
  }
};

}  // namespace

// Polynomial division that keeps only the remainder. For n = 2 the generator grows from 1 to x + 1
// and then to x² + 3x + 2, held as {3, 2}.
std::vector<std::uint8_t> reed_solomon_ecc(std::span<const std::uint8_t> data, int n) {
  const Gf& g = gf();
  // Generator (x − α^0)…(x − α^(n−1)), highest coefficient first, the
  // leading 1 left implicit.
  std::vector<std::uint8_t> gen(static_cast<size_t>(n), 0);
  if (n > 0) gen[static_cast<size_t>(n) - 1] = 1;
  std::uint8_t root = 1;
  for (int i = 0; i < n; ++i) {
    // j must ascend: gen[j + 1] has to be still the old coefficient when it is added to gen[j].
    for (int j = 0; j < n; ++j) {
      gen[j] = g.mul(gen[j], root);
      if (j + 1 < n) gen[j] ^= gen[j + 1];
    }
    root = g.mul(root, 2);
  }
  std::vector<std::uint8_t> rem(static_cast<size_t>(n), 0);
  for (std::uint8_t b : data) {
    // With n = 0 the remainder is empty and rem[0] would not exist.
    if (n == 0) break;
    const std::uint8_t factor = b ^ rem[0];
    rem.erase(rem.begin());
    rem.push_back(0);
    for (int j = 0; j < n; ++j) rem[j] ^= g.mul(gen[j], factor);
  }
  return rem;
}

std::expected<QrMatrix, std::string> qr_encode_matrix(std::string_view data) {
  const size_t len = data.size();
  int version = 0;
  for (int v = 1; v <= 10; ++v) {
    // The overhead is 4 mode bits, the count (8 bits, or 16 from version 10) and 4 terminator
    // bits. Version 1 has 152 bits, so it takes 17 bytes: 8 × 17 + 16 = 152.
    const size_t need = 8 * len + (v < 10 ? 16 : 24);
    if (static_cast<size_t>(kVersions[v - 1].data_codewords()) * 8 >= need) {
      version = v;
      break;
    }
  }
  if (version == 0) return std::unexpected(std::string(kQrTooLong));
  const VersionInfo& info = kVersions[version - 1];
  const int capacity_bits = info.data_codewords() * 8;

  // Data bits: mode, count, bytes, terminator, byte boundary, pads.
  std::vector<bool> bits;
  bits.reserve(static_cast<size_t>(capacity_bits));
  auto put = [&](unsigned value, int count) {
    for (int i = count - 1; i >= 0; --i) bits.push_back(((value >> i) & 1U) != 0);
  };
  put(0b0100, 4);
  put(static_cast<unsigned>(len), version < 10 ? 8 : 16);
  for (char c : data) put(static_cast<unsigned char>(c), 8);
  for (int i = 0; i < 4 && static_cast<int>(bits.size()) < capacity_bits; ++i) bits.push_back(false);
  while (bits.size() % 8 != 0) bits.push_back(false);
  std::vector<std::uint8_t> codewords;
  codewords.reserve(static_cast<size_t>(info.data_codewords()));
  for (size_t i = 0; i < bits.size(); i += 8) {
    std::uint8_t b = 0;
    for (size_t j = 0; j < 8; ++j) b = static_cast<std::uint8_t>((b << 1) | (bits[i + j] ? 1 : 0));
    codewords.push_back(b);
  }
  // Unused capacity is filled with the two pad bytes in turn, 0xEC first, so the block split below
  // can rely on exactly data_codewords() entries.
  for (bool ec = true; static_cast<int>(codewords.size()) < info.data_codewords(); ec = !ec)
    codewords.push_back(ec ? 0xEC : 0x11);

  // Blocks and interleaving.
  std::vector<std::vector<std::uint8_t>> blocks, eccs;
  size_t pos = 0;
  for (int group = 0; group < 2; ++group) {
    const int count = group == 0 ? info.g1_blocks : info.g2_blocks;
    const int size = group == 0 ? info.g1_data : info.g2_data;
    for (int b = 0; b < count; ++b) {
      blocks.emplace_back(codewords.begin() + static_cast<std::ptrdiff_t>(pos),
                          codewords.begin() + static_cast<std::ptrdiff_t>(pos + size));
      pos += static_cast<size_t>(size);
      eccs.push_back(reed_solomon_ecc(blocks.back(), info.ecc_per_block));
    }
  }
  std::vector<std::uint8_t> final_seq;
  const int longest = std::max(info.g1_data, info.g2_data);
  // Takes the first byte of every block, then the second, and so on. In version 10 the blocks of
  // 68 run out first, so the last round yields bytes only from the two blocks of 69.
  for (int i = 0; i < longest; ++i)
    for (const auto& blk : blocks)
      if (i < static_cast<int>(blk.size())) final_seq.push_back(blk[i]);
  for (int i = 0; i < info.ecc_per_block; ++i)
    for (const auto& e : eccs) final_seq.push_back(e[i]);

  // Function patterns.
  const int n = 4 * version + 17;
  Builder m(n);
  m.finder(0, 0);
  m.finder(0, n - 7);
  m.finder(n - 7, 0);
  // Timing lines run between the finder separators. Alignment patterns drawn later on row or
  // column 6 have even centres and so agree with them.
  for (int i = 8; i < n - 8; ++i) {
    m.set(6, i, i % 2 == 0);
    m.set(i, 6, i % 2 == 0);
  }
  for (int a : info.centres) {
    for (int b : info.centres) {
      if (a == 0 || b == 0) continue;
      // These three corners belong to finders. Version 7 has centres 6, 22 and 38 with n = 45, so
      // nine pairs leave six patterns.
      const bool on_finder = (a == 6 && b == 6) || (a == 6 && b == n - 7) || (a == n - 7 && b == 6);
      if (!on_finder) m.alignment(a, b);
    }
  }
  // Format areas: bit i of the format string.
  auto fbit = [](int i) { return ((kFormatBits >> i) & 1) != 0; };
  // First copy around the top-left finder: bits 0-5 down column 8, then
  // (7,8), (8,8), (8,7), and bits 9-14 leftwards along row 8.
  for (int i = 0; i <= 5; ++i) m.set(i, 8, fbit(i));
  // Row 6 is skipped here, and column 6 in the bits along row 8, because the timing lines occupy
  // them.
  m.set(7, 8, fbit(6));
  m.set(8, 8, fbit(7));
  m.set(8, 7, fbit(8));
  for (int i = 9; i < 15; ++i) m.set(8, 14 - i, fbit(i));
  // Second copy: bits 0-7 along row 8 from the right edge, bits 8-14 down
  // column 8 at the bottom.
  for (int i = 0; i < 8; ++i) m.set(8, n - 1 - i, fbit(i));
  for (int i = 8; i < 15; ++i) m.set(n - 15 + i, 8, fbit(i));
  m.set(n - 8, 8, true);  // the dark module
  if (version >= 7) {
    int rem = version;
    // Twelve check bits by polynomial division, appended to the six version bits; version 7 gives
    // 0x07C94. Both copies are written, one the transpose of the other.
    for (int i = 0; i < 12; ++i) rem = (rem << 1) ^ (((rem >> 11) & 1) * 0x1F25);
    const int vbits = (version << 12) | (rem & 0xFFF);
    for (int i = 0; i < 18; ++i) {
      const bool bit = ((vbits >> i) & 1) != 0;
      const int a = n - 11 + i % 3, b = i / 3;
      m.set(a, b, bit);
      m.set(b, a, bit);
    }
  }

  // Data placement with mask 000 applied on the way.
  size_t bit_index = 0;
  const size_t total_bits = final_seq.size() * 8;
  bool upward = true;
  for (int right = n - 1; right >= 1; right -= 2) {
    // Column 6 is wholly the vertical timing line, so the column pairs shift left by one from
    // here: 8-7, then 5-4, 3-2, 1-0.
    if (right == 6) right = 5;
    for (int k = 0; k < n; ++k) {
      const int row = upward ? n - 1 - k : k;
      for (int dc = 0; dc < 2; ++dc) {
        const int col = right - dc;
        if (m.function[m.at(row, col)]) continue;
        bool bit = false;
        // Modules left over after the last codeword take a 0 bit, but the mask still applies to
        // them.
        if (bit_index < total_bits) bit = ((final_seq[bit_index / 8] >> (7 - bit_index % 8)) & 1) != 0;
        ++bit_index;
        // The mask flips a bit where row + column is even, so a 0 bit at (10, 10) becomes dark.
        m.dark[m.at(row, col)] = bit != ((row + col) % 2 == 0) ? 1 : 0;
      }
    }
    upward = !upward;
  }

  return QrMatrix{.version = version, .size = n, .modules = std::move(m.dark)};
}

std::expected<std::string, std::string> render_qr_svg(std::string_view data, unsigned module_size) {
  auto matrix = qr_encode_matrix(data);
  if (!matrix) return std::unexpected(matrix.error());
  const unsigned s = module_size;
  // Eight extra modules make the quiet zone, four on each side: version 1 at 4 units is (21 + 8) ×
  // 4 = 116.
  const unsigned total = s * static_cast<unsigned>(matrix->size + 8);
  std::string out;
  out.reserve(200 + matrix->modules.size() * 24);
  fmt::format_to(std::back_inserter(out),
                 "<svg xmlns='http://www.w3.org/2000/svg' viewBox='0 0 {0} {0}' width='{0}' height='{0}' "
                 "shape-rendering='crispEdges'><rect width='100%' height='100%' fill='#ffffff'/><path d='",
                 total);
  // Every piece ends in the same "h{s}v{s}h-{s}z"; numbers are written by hand
  // because this loop is most of the drawing's time.
  const std::string tail = fmt::format("h{0}v{0}h-{0}z", s);
  // Room for any unsigned value in decimal, so to_chars cannot run out of space and its error code
  // is not looked at.
  char buf[24];
  auto number = [&](unsigned v) {
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, end);
  };
  // Each dark module is a closed square of its own. The top-left one at 4 units is written as "M16
  // 16h4v4h-4z".
  for (int r = 0; r < matrix->size; ++r) {
    const unsigned y = (static_cast<unsigned>(r) + 4) * s;
    for (int c = 0; c < matrix->size; ++c) {
      if (!matrix->dark(r, c)) continue;
      out += 'M';
      number((static_cast<unsigned>(c) + 4) * s);
      out += ' ';
      number(y);
      out += tail;
    }
  }
  out += "' fill='#000000'/></svg>";
  return out;
}

}  // namespace qv::sales
