/*
 * Owns a file descriptor through UnixFd and derives a Variant's D-Bus type signature from
 * whichever alternative it currently holds.
 */
#include "dbus/value.hpp"

#include <unistd.h>

#include "dbus/message.hpp"

namespace dbus {

UnixFd& UnixFd::operator=(UnixFd&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    // The moved-from object is left at -1, so it will not close the descriptor again.
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

UnixFd::~UnixFd() {
  if (fd_ >= 0) ::close(fd_);
}

std::string Variant::signature() const {
  return std::visit(
      [](const auto& v) -> std::string {
        using T = std::remove_cvref_t<decltype(v)>;
        if constexpr (std::is_same_v<T, Unsupported>)
          return v.signature;
        else
          return TypeSignature<T>::get();
      },
      value_);
}

}  // namespace dbus
