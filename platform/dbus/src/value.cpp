#include "dbus/value.hpp"

#include "dbus/message.hpp"

namespace dbus {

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
