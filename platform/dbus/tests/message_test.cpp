/*
 * Tests the dbus::Message wrapper: appending typed arguments and reading them back as a tuple with
 * read<...>, and the InvalidArgs errors for wrong, missing or unsendable values. It also checks
 * that Unix file descriptors read out as owned duplicates, and that variants of unmodelled types
 * survive a property-map read. Some tests write the body directly with libdbus iterators through
 * m.get(), to produce contents the typed append does not write.
 */
#include "dbus/message.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "every_type.hpp"

namespace {

using dbus::Bytes;
using dbus::ObjectPath;
using dbus::PropertyMap;
using dbus::Variant;

// value() is taken unchecked, because this fixed set of names is accepted.
dbus::Message call() {
  return dbus::Message::method_call("org.vemri.Test", "/a", "org.vemri.Test", "M").value();
}

TEST(MessageTest, WritesAndReadsEveryType) {
  const PropertyMap properties = dbus_test::every_type();
  const dbus::ManagedObjects objects = {
      {ObjectPath{"/org/bluez/hci0"}, {{"org.bluez.Adapter1", properties}}},
      {ObjectPath{"/org/bluez/hci0/dev_1"}, {{"org.bluez.Device1", {}}, {"x.Y", {}}}},
  };
  auto m = call();
  // The expected signature has one code per argument. Arrays carry an a prefix and dict entries
  // sit in braces, so ManagedObjects is object path to interface name to property map:
  // a{oa{sa{sv}}}.
  ASSERT_TRUE(m.append(std::string("s"), ObjectPath{"/o"}, false, std::uint8_t{1}, std::uint16_t{2},
                       std::uint32_t{3}, Bytes{}, std::vector<std::string>{}, properties, objects));
  EXPECT_EQ(m.signature(), "sobyquayasa{sv}a{oa{sa{sv}}}");
  // read takes the arguments in order and yields a tuple or an error; the requested types must
  // line up one by one with the signature.
  auto values = m.read<std::string, ObjectPath, bool, std::uint8_t, std::uint16_t, std::uint32_t,
                       Bytes, std::vector<std::string>, PropertyMap, dbus::ManagedObjects>();
  ASSERT_TRUE(values) << values.error().display();
  EXPECT_EQ(std::get<0>(*values), "s");
  EXPECT_EQ(std::get<1>(*values), ObjectPath{"/o"});
  EXPECT_FALSE(std::get<2>(*values));
  EXPECT_EQ(std::get<3>(*values), 1);
  EXPECT_EQ(std::get<4>(*values), 2);
  EXPECT_EQ(std::get<5>(*values), 3u);
  EXPECT_TRUE(std::get<6>(*values).empty());
  EXPECT_TRUE(std::get<7>(*values).empty());
  EXPECT_EQ(std::get<8>(*values), properties);
  EXPECT_EQ(std::get<9>(*values), objects);
  // Each value is named by its signature, after a word that says which case it is.
  for (const auto& [name, value] : properties) {
    // The text after the name's last blank is the expected signature. When there is no blank,
    // rfind gives npos and npos + 1 wraps to 0, so "ay" is compared whole while "empty ay" yields
    // "ay".
    EXPECT_EQ(value.signature(), name.substr(name.rfind(' ') + 1)) << name;
  }
}

TEST(MessageTest, RefusesArgumentsOfAnotherType) {
  auto m = call();
  ASSERT_TRUE(m.append(std::uint32_t{1}, std::vector<std::string>{"a"}));
  // Each read starts again from the first argument, which is why the later reads below can reuse
  // the same message after this failure.
  auto wrong_first = m.read<std::string>();
  ASSERT_FALSE(wrong_first);
  EXPECT_EQ(wrong_first.error().name, dbus::error_name::kInvalidArgs);
  EXPECT_EQ(wrong_first.error().message, "argument of type u where s was expected");
  // Element types are checked too: an as argument does not satisfy a request for ao.
  EXPECT_FALSE((m.read<std::uint32_t, std::vector<ObjectPath>>()));
  // Asking for more arguments than the body holds fails on the first absent one, naming its type
  // code.
  auto missing = m.read<std::uint32_t, std::vector<std::string>, bool>();
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "missing argument of type b");
}

TEST(MessageTest, RefusesValuesThatCannotBeSent) {
  struct Case {
    const char* name;
    std::function<dbus::Status(dbus::Message&)> append;
  };
  // Each value breaks a rule of the wire format. Strings must be UTF-8 without NUL, an object path
  // must start with '/', and an Unsupported variant has no type to send.
  const Case cases[] = {
      {"invalid UTF-8", [](auto& m) { return m.append(std::string("\xff\xfe")); }},
      {"embedded NUL", [](auto& m) { return m.append(std::string("a\0b", 3)); }},
      {"bad path", [](auto& m) { return m.append(ObjectPath{"no/slash"}); }},
      {"unsupported variant", [](auto& m) { return m.append(Variant(dbus::Unsupported{"x"})); }},
  };
  for (const auto& c : cases) {
    auto m = call();
    auto status = c.append(m);
    ASSERT_FALSE(status) << c.name;
    EXPECT_EQ(status.error().name, dbus::error_name::kInvalidArgs) << c.name;
  }
  // The constructors validate names as well. An empty segment in a bus name, a relative path or an
  // empty interface makes method_call or signal return an error.
  EXPECT_FALSE(dbus::Message::method_call("bad..name", "/a", "org.x.Y", "M"));
  EXPECT_FALSE(dbus::Message::method_call("org.x", "relative", "org.x.Y", "M"));
  EXPECT_FALSE(dbus::Message::signal("/a", "", "M"));
}

// F_GETFD returns -1 for a descriptor that is not open, which shows whether a UnixFd closed its
// copy.
bool is_open(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

// A descriptor read from a message is a copy of its own: the message keeps its copy, every
// read makes another, and each closes with its UnixFd. A read of another type takes none.
TEST(MessageTest, ReadsFileDescriptorsAsCopiesOfTheirOwn) {
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  auto m = call();
  DBusMessageIter it;
  dbus_message_iter_init_append(m.get(), &it);
  // libdbus keeps a duplicate of an appended descriptor, so the write end can be closed right
  // after and the pipe stays reachable through the message.
  ASSERT_TRUE(dbus_message_iter_append_basic(&it, DBUS_TYPE_UNIX_FD, &pipe_fds[1]));
  ::close(pipe_fds[1]);
  ASSERT_TRUE(m.append(std::uint16_t{517}));
  EXPECT_EQ(m.signature(), "hq");

  auto wrong = m.read<std::uint32_t>();
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().message, "argument of type h where u was expected");
  // Type checks fail before any descriptor is taken. Here q is requested where the leading
  // argument is h.
  EXPECT_FALSE((m.read<std::uint16_t, dbus::UnixFd>()));

  int first_fd = -1;
  {
    // Each read duplicates the descriptor again, so first and second hold different numbers for
    // the same write end.
    auto first = m.read<dbus::UnixFd, std::uint16_t>();
    ASSERT_TRUE(first) << first.error().display();
    auto second = m.read<dbus::UnixFd>();
    ASSERT_TRUE(second);
    first_fd = std::get<0>(*first).get();
    EXPECT_TRUE(is_open(first_fd));
    EXPECT_NE(std::get<0>(*second).get(), first_fd);
    EXPECT_EQ(std::get<1>(*first), 517);
    const char byte = 'x';
    // Writing through the copy and reading the pipe's other end shows that the copy refers to the
    // same pipe.
    EXPECT_EQ(::write(std::get<0>(*first).get(), &byte, 1), 1);
    char got = 0;
    EXPECT_EQ(::read(pipe_fds[0], &got, 1), 1);
    EXPECT_EQ(got, 'x');

    // A move transfers the number and leaves the source invalid, so only one owner closes it.
    dbus::UnixFd moved = std::move(std::get<0>(*first));
    EXPECT_FALSE(std::get<0>(*first).valid());
    EXPECT_EQ(moved.get(), first_fd);
  }
  // The tuples, including moved, went out of scope at the closing brace, so the first copy's
  // number is closed by now.
  EXPECT_FALSE(is_open(first_fd));
  ::close(pipe_fds[0]);
}

TEST(MessageTest, KeepsVariantsOfOtherTypesAsUnsupported) {
  // Real BlueZ properties include types this layer does not model (ManufacturerData a{qv},
  // TxPower and 64-bit numbers): reading must skip them, not fail the whole property map.
  auto m = call();
  // Builds an a{sv} whose first entry holds an int64 (x) and whose second holds a boolean, to show
  // that reading continues past the unmodelled entry.
  DBusMessageIter it, array, entry, variant;
  dbus_message_iter_init_append(m.get(), &it);
  dbus_message_iter_open_container(&it, DBUS_TYPE_ARRAY, "{sv}", &array);
  for (const char* key : {"Big", "After"}) {
    dbus_message_iter_open_container(&array, DBUS_TYPE_DICT_ENTRY, nullptr, &entry);
    dbus_message_iter_append_basic(&entry, DBUS_TYPE_STRING, &key);
    if (std::string_view(key) == "Big") {
      dbus_int64_t big = -1;
      dbus_message_iter_open_container(&entry, DBUS_TYPE_VARIANT, "x", &variant);
      dbus_message_iter_append_basic(&variant, DBUS_TYPE_INT64, &big);
    } else {
      dbus_bool_t yes = TRUE;
      dbus_message_iter_open_container(&entry, DBUS_TYPE_VARIANT, "b", &variant);
      dbus_message_iter_append_basic(&variant, DBUS_TYPE_BOOLEAN, &yes);
    }
    dbus_message_iter_close_container(&entry, &variant);
    dbus_message_iter_close_container(&array, &entry);
  }
  dbus_message_iter_close_container(&it, &array);
  auto read = m.read<PropertyMap>();
  ASSERT_TRUE(read) << read.error().display();
  const auto& map = std::get<0>(*read);
  // The unmodelled value comes back as Unsupported carrying its signature, and the entry after it
  // still reads normally.
  EXPECT_EQ(map.at("Big"), Variant(dbus::Unsupported{"x"}));
  EXPECT_EQ(map.at("After"), Variant(true));
}

}  // namespace
