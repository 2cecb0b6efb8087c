#pragma once

#include <string>

#include "dbus/message.hpp"

namespace dbus {

// A signal match rule. Empty fields match anything. The text goes to the bus (AddMatch); the
// same rule also routes the signals that arrive to the subscriptions on our side, because one
// connection carries the signals of all its subscriptions.
struct MatchRule {
  std::string sender{};  // a well-known or unique bus name
  std::string interface {};
  std::string member{};
  std::string path{};            // exactly this object
  std::string path_namespace{};  // this object and every object below it
  std::string arg0{};            // the first argument, when it is a string

  // "type='signal',sender='org.bluez',..." in the bus's match rule syntax.
  std::string text() const;
  // Whether a signal that arrived on the connection belongs to this rule. A well-known sender
  // name is left to the bus (messages carry the unique name of their sender); a unique name is
  // compared.
  bool matches(const Message& signal) const;
};

}  // namespace dbus
