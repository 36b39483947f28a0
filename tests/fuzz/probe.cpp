// Whether the fuzz compiler can build this code base: libFuzzer links, and
// libstdc++'s std::expected compiles and behaves (it needs the conditionally
// trivial special members of C++20; see CMakeLists.txt).

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <expected>
#include <string>
#include <type_traits>

// A value that owns memory must never be taken for a trivial one (clang 16
// may count a trivial one as not trivial, which costs only speed).
static_assert(!std::is_trivially_destructible_v<std::expected<std::string, int>>);
static_assert(!std::is_trivially_copyable_v<std::expected<std::string, int>>);
static_assert(!std::is_trivially_copyable_v<std::expected<void, std::string>>);

namespace {
struct Counted {
  int* ends;
  explicit Counted(int* e) : ends(e) {}
  Counted(const Counted& o) : ends(o.ends) {}
  ~Counted() { ++*ends; }
};
std::expected<std::string, std::string> pick(bool ok) {
  if (ok) return std::string(64, 'v');
  return std::unexpected(std::string(64, 'e'));
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t*, std::size_t) {
  int ends = 0;
  {
    std::expected<Counted, int> a(std::in_place, &ends);
    auto b = a;
  }
  auto v = pick(true), e = pick(false), c = v;
  c = e;
  if (ends != 2 || v->size() != 64 || e.error() != std::string(64, 'e') || c.has_value()) std::abort();
  return 0;
}
