/*
 * Checks that MatchRule renders its fields as a bus match string and that matches() filters a
 * signal the way the bus would. It tests one PropertiesChanged signal against a table of rules
 * that each set a single field.
 */
#include "dbus/match_rule.hpp"

#include <gtest/gtest.h>

namespace {

TEST(MatchRuleTest, RendersTheBusSyntax) {
  dbus::MatchRule rule{.sender = "org.bluez",
                       .interface = "org.freedesktop.DBus.Properties",
                       .member = "PropertiesChanged",
                       .path_namespace = "/org/bluez/hci0",
                       .arg0 = "it's"};
  // Each value sits in single quotes. A quote inside a value closes the quotes, adds an escaped
  // quote and reopens them, so it's becomes 'it'\''s'. Fields follow type='signal' in a fixed
  // order.
  EXPECT_EQ(rule.text(),
            "type='signal',sender='org.bluez',interface='org.freedesktop.DBus.Properties',"
            "member='PropertiesChanged',path_namespace='/org/bluez/hci0',arg0='it'\\''s'");
  // Even an empty rule restricts matches to signals, so its text is never empty.
  EXPECT_EQ(dbus::MatchRule{}.text(), "type='signal'");
}

TEST(MatchRuleTest, MatchesSignalsLikeTheBus) {
  // A null arg0 leaves the body without arguments, so an arg0 rule has nothing to compare against.
  auto signal = [](const char* path, const char* interface, const char* member, const char* arg0) {
    auto m = dbus::Message::signal(path, interface, member).value();
    if (arg0) {
      EXPECT_TRUE(m.append(std::string(arg0)));
    }
    return m;
  };
  struct Case {
    dbus::MatchRule rule;
    bool matches;
  };
  const auto s = signal("/org/bluez/hci0/dev_1", "org.freedesktop.DBus.Properties",
                        "PropertiesChanged", "org.bluez.Device1");
  // Each case sets one field, so a failure points at that field's comparison. path_namespace
  // covers a path and paths below it by whole segments: /org/bluez/hci0/dev does not cover
  // /org/bluez/hci0/dev_1, while / covers everything.
  const Case cases[] = {
      {{}, true},
      {{.sender = "org.bluez"}, true},  // well-known names are the bus's business
      {{.sender = ":1.99"}, false},     // the signal has no sender at all
      {{.interface = "org.freedesktop.DBus.Properties"}, true},
      {{.interface = "org.bluez.Device1"}, false},
      {{.member = "PropertiesChanged"}, true},
      {{.member = "InterfacesAdded"}, false},
      {{.path = "/org/bluez/hci0/dev_1"}, true},
      {{.path = "/org/bluez/hci0"}, false},
      {{.path_namespace = "/org/bluez/hci0"}, true},
      {{.path_namespace = "/org/bluez/hci0/dev_1"}, true},
      {{.path_namespace = "/org/bluez/hci0/dev"}, false},
      {{.path_namespace = "/"}, true},
      {{.arg0 = "org.bluez.Device1"}, true},
      {{.arg0 = "org.bluez.GattCharacteristic1"}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(c.rule.matches(s), c.matches) << c.rule.text();
  EXPECT_FALSE(dbus::MatchRule{.arg0 = "x"}.matches(signal("/a", "x.Y", "Z", nullptr)));
  // Rules match only signals, so a method call fails even the empty rule.
  EXPECT_FALSE(
      dbus::MatchRule{}.matches(dbus::Message::method_call("org.x", "/a", "org.x.Y", "M").value()));
}

}  // namespace
