#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace noise {

namespace detail {
// Overwrites the bytes with zeros in a way the compiler cannot drop as a dead store.
void wipe(std::uint8_t* bytes, std::size_t size);
}  // namespace detail

// A fixed-size buffer for key material. It is wiped when it is destroyed and when its bytes
// are moved elsewhere, and it cannot be copied, so no stray duplicate of a key outlives its use.
template <std::size_t N>
class Secret {
 public:
  Secret() { bytes_.fill(0); }
  explicit Secret(std::span<const std::uint8_t, N> bytes) {
    std::copy(bytes.begin(), bytes.end(), bytes_.begin());
  }
  Secret(const Secret&) = delete;
  Secret& operator=(const Secret&) = delete;
  Secret(Secret&& other) noexcept : bytes_(other.bytes_) { other.wipe(); }
  Secret& operator=(Secret&& other) noexcept {
    if (this != &other) {
      bytes_ = other.bytes_;
      other.wipe();
    }
    return *this;
  }
  ~Secret() { wipe(); }

  static constexpr std::size_t size() { return N; }
  std::uint8_t* data() { return bytes_.data(); }
  const std::uint8_t* data() const { return bytes_.data(); }
  std::span<const std::uint8_t, N> view() const { return std::span<const std::uint8_t, N>(bytes_); }

  // The first M bytes as a secret of their own (a 64-byte HKDF output cut to a 32-byte key).
  template <std::size_t M>
  requires(M <= N) Secret<M> prefix()
  const { return Secret<M>(view().template first<M>()); }

 private:
  void wipe() { detail::wipe(bytes_.data(), bytes_.size()); }

  std::array<std::uint8_t, N> bytes_;
};

}  // namespace noise
