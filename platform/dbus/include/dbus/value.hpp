#pragma once

#include <compare>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace dbus {

using Bytes = std::vector<std::uint8_t>;

// An object path ("o"), kept apart from strings so that the signature follows from the type.
struct ObjectPath {
  std::string value;
  friend auto operator<=>(const ObjectPath&, const ObjectPath&) = default;
};

// A value of a type this layer does not model, read from a variant and skipped; it keeps the
// signature so callers can tell what it was. It cannot be sent.
struct Unsupported {
  std::string signature;
  friend bool operator==(const Unsupported&, const Unsupported&) = default;
};

// A unix file descriptor ("h") read from a message: a descriptor of its own, closed with it.
// It cannot sit in a Variant (BlueZ passes descriptors as plain arguments only).
class UnixFd {
 public:
  UnixFd() = default;
  // Takes over the descriptor.
  explicit UnixFd(int fd) : fd_(fd) {}
  UnixFd(UnixFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  UnixFd& operator=(UnixFd&& other) noexcept;
  UnixFd(const UnixFd&) = delete;
  UnixFd& operator=(const UnixFd&) = delete;
  ~UnixFd();

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  // Hands the descriptor over to the caller, who closes it from then on.
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_ = -1;
};

class Variant;
// a{sv}: property names to values.
using PropertyMap = std::map<std::string, Variant, std::less<>>;

// The content of a "v": one of the types that BlueZ properties use.
class Variant {
 public:
  using Value = std::variant<std::string, ObjectPath, bool, std::uint8_t, std::int16_t,
                             std::uint16_t, std::int32_t, std::uint32_t, Bytes,
                             std::vector<std::string>, std::vector<ObjectPath>,
                             std::vector<std::vector<std::string>>, PropertyMap, Unsupported>;

  Variant() = default;
  Variant(const char* text) : value_(std::string(text)) {}  // NOLINT(google-explicit-constructor)
  template <typename T>
  requires(!std::same_as<std::remove_cvref_t<T>, Variant> && std::constructible_from<Value, T>)
      Variant(T&& v)
      : value_(std::forward<T>(v)) {}  // NOLINT(google-explicit-constructor)

  const Value& value() const { return value_; }
  template <typename T>
  const T* get_if() const {
    return std::get_if<T>(&value_);
  }
  // The D-Bus signature of the held value ("s", "a{sv}", ...).
  std::string signature() const;

  friend bool operator==(const Variant&, const Variant&) = default;

 private:
  Value value_;
};

// a{sa{sv}}: interface names to their properties (InterfacesAdded, one managed object).
using InterfaceMap = std::map<std::string, PropertyMap, std::less<>>;
// a{oa{sa{sv}}}: the answer of ObjectManager.GetManagedObjects.
using ManagedObjects = std::map<ObjectPath, InterfaceMap>;

}  // namespace dbus
