#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "dbus/value.hpp"

namespace dbus_test {

// A property map holding a value of every type the layer writes and reads, each named by its
// signature (after a word for the case, where one type has two).
inline dbus::PropertyMap every_type() {
  using dbus::Bytes;
  using dbus::ObjectPath;
  using dbus::PropertyMap;
  using dbus::Variant;
  return {
      {"s", Variant("text")},
      {"o", Variant(ObjectPath{"/org/bluez/hci0"})},
      {"b", Variant(true)},
      {"y", Variant(std::uint8_t{7})},
      {"n", Variant(std::int16_t{-60})},
      {"q", Variant(std::uint16_t{517})},
      {"i", Variant(std::int32_t{-5})},
      {"u", Variant(std::uint32_t{4000000000u})},
      {"ay", Variant(Bytes{0, 1, 255})},
      {"empty ay", Variant(Bytes{})},
      {"as", Variant(std::vector<std::string>{"a", "b"})},
      {"ao", Variant(std::vector<ObjectPath>{{"/x"}, {"/y"}})},
      {"aas", Variant(std::vector<std::vector<std::string>>{{"a"}, {}, {"b", "c"}})},
      {"a{sv}", Variant(PropertyMap{{"inner", Variant(std::uint16_t{1})}})},
  };
}

}  // namespace dbus_test
