/*
 * Formats an error as its name, then ": " and the message when one is present.
 */
#include "dbus/error.hpp"

namespace dbus {

std::string Error::display() const { return message.empty() ? name : name + ": " + message; }

}  // namespace dbus
