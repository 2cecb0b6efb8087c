/*
 * Wraps libdbus messages. Message builds method calls and signals after checking their header
 * names, gives views of header fields, and hands out a Reader and a Writer over the arguments.
 * Reader walks a libdbus iterator and checks each argument's signature before reading it and
 * stepping past it; containers are read through the sub-Reader that recurse() returns. Writer
 * appends arguments; writers opened for containers hold the same error object as their parent, and
 * set_error records only while ok() holds, so the first failure is the one kept. After that
 * failure later appends are skipped and close() abandons containers, so callers check status()
 * once at the end.
 */
#include "dbus/message.hpp"

#include <cstring>
#include <type_traits>

namespace dbus {

namespace {

// A null pointer becomes an empty view, so getters for absent header fields return an empty view
// instead of building a string_view from null.
std::string_view view(const char* text) {
  return text ? std::string_view(text) : std::string_view();
}

// libdbus refuses (and, with its checks enabled, complains about) names and paths that break
// the D-Bus rules, so they are validated before they reach it.
Status validate_header(std::string_view destination, std::string_view path,
                       std::string_view interface, std::string_view member) {
  // The libdbus validators take NUL-terminated strings, which a string_view does not promise, so
  // each part is copied first.
  const std::string d(destination), p(path), i(interface), m(member);
  // The destination and interface are checked only when given, since both may be left out; the
  // path and the member are always checked, so an empty path or member fails.
  if (!d.empty() && !dbus_validate_bus_name(d.c_str(), nullptr))
    return fail(error_name::kInvalidArgs, "invalid bus name: " + d);
  if (!dbus_validate_path(p.c_str(), nullptr))
    return fail(error_name::kInvalidArgs, "invalid object path: " + p);
  if (!i.empty() && !dbus_validate_interface(i.c_str(), nullptr))
    return fail(error_name::kInvalidArgs, "invalid interface name: " + i);
  if (!dbus_validate_member(m.c_str(), nullptr))
    return fail(error_name::kInvalidArgs, "invalid member name: " + m);
  return {};
}

}  // namespace

// --- Reader ---

bool Reader::at_end() const {
  // end_ latches once advance() steps past the last argument. The type check also covers an empty
  // message or an empty container. const_cast is needed because libdbus takes a non-const iterator
  // even for queries.
  return end_ ||
         dbus_message_iter_get_arg_type(const_cast<DBusMessageIter*>(&iter_)) == DBUS_TYPE_INVALID;
}

std::string Reader::signature() const {
  if (at_end()) return {};
  // This is the signature of the current argument only, such as "a{sv}" for a property map.
  // libdbus allocates it, so it is copied and then released with dbus_free.
  char* sig = dbus_message_iter_get_signature(const_cast<DBusMessageIter*>(&iter_));
  if (!sig) return {};
  std::string out(sig);
  dbus_free(sig);
  return out;
}

// The whole signature must match, so wanted "ay" fails against "as". Wanting "u" at an int32 gives
// "argument of type i where u was expected". The reader does not move on either path.
Status Reader::expect(std::string_view wanted) const {
  if (at_end())
    return fail(error_name::kInvalidArgs, "missing argument of type " + std::string(wanted));
  std::string actual = signature();
  if (actual != wanted)
    return fail(error_name::kInvalidArgs,
                "argument of type " + actual + " where " + std::string(wanted) + " was expected");
  return {};
}

// The sub-reader walks the elements of the current container, and the parent stays on the
// container until advance(). end_ starts false, but an empty array still reports at_end() through
// the type check.
Reader Reader::recurse() const {
  Reader sub;
  dbus_message_iter_recurse(const_cast<DBusMessageIter*>(&iter_), &sub.iter_);
  sub.end_ = false;
  return sub;
}

void Reader::advance() {
  if (!dbus_message_iter_next(&iter_)) end_ = true;
}

Status Reader::read_basic(int type, void* out) {
  // Builds a one-character signature from the type code, for example "i" for DBUS_TYPE_INT32, so
  // that expect() can check it.
  const char code[2] = {static_cast<char>(type), '\0'};
  if (auto s = expect(code); !s) return s;
  // libdbus writes a value of the type's own size, so out must point at exactly that type;
  // read(bool) uses a dbus_bool_t for this reason.
  dbus_message_iter_get_basic(&iter_, out);
  advance();
  return {};
}

Status Reader::read(std::string& out) {
  const char* text = nullptr;
  if (auto s = read_basic(DBUS_TYPE_STRING, &text); !s) return s;
  // The pointer refers to the message's own storage, so the text is copied before the message can
  // go away.
  out = text;
  return {};
}

Status Reader::read(ObjectPath& out) {
  const char* text = nullptr;
  if (auto s = read_basic(DBUS_TYPE_OBJECT_PATH, &text); !s) return s;
  out.value = text;
  return {};
}

Status Reader::read(bool& out) {
  // dbus_bool_t is wider than bool, so the value is read into it and then converted.
  dbus_bool_t value = FALSE;
  if (auto s = read_basic(DBUS_TYPE_BOOLEAN, &value); !s) return s;
  out = value != FALSE;
  return {};
}

Status Reader::read(std::uint8_t& out) { return read_basic(DBUS_TYPE_BYTE, &out); }
Status Reader::read(std::int16_t& out) { return read_basic(DBUS_TYPE_INT16, &out); }
Status Reader::read(std::uint16_t& out) { return read_basic(DBUS_TYPE_UINT16, &out); }
Status Reader::read(std::int32_t& out) { return read_basic(DBUS_TYPE_INT32, &out); }
Status Reader::read(std::uint32_t& out) { return read_basic(DBUS_TYPE_UINT32, &out); }

Status Reader::read(UnixFd& out) {
  int fd = -1;
  if (auto s = read_basic(DBUS_TYPE_UNIX_FD, &fd); !s) return s;
  // libdbus hands back a duplicate descriptor owned by the caller, with -1 when duplication fails.
  // UnixFd then takes ownership and closes it later.
  if (fd < 0) return fail(error_name::kNoMemory, "cannot duplicate a file descriptor");
  out = UnixFd(fd);
  return {};
}

Status Reader::read(Bytes& out) {
  if (auto s = expect("ay"); !s) return s;
  Reader elements = recurse();
  const std::uint8_t* data = nullptr;
  int count = 0;
  // Gets the pointer and the count of the byte array in one step. An empty array gives a count of
  // 0, which leaves out empty.
  dbus_message_iter_get_fixed_array(&elements.iter_, &data, &count);
  out.assign(data, data + count);
  // Moves the parent past the whole array, not element by element.
  advance();
  return {};
}

namespace {

// Reads a variant's content as the alternative T of Variant::Value.
template <typename T>
Status read_as(Reader& inner, Variant& out) {
  T value{};
  if (auto s = inner.read(value); !s) return s;
  out = Variant(std::move(value));
  return {};
}

}  // namespace

// The inner signature picks the Variant alternative. Any other type, such as "x" or "a{ss}",
// becomes Unsupported carrying its signature and is not read; the outer reader still advances, so
// reading goes on.
Status Reader::read(Variant& out) {
  if (auto s = expect("v"); !s) return s;
  Reader inner = recurse();
  const std::string sig = inner.signature();
  // Starts as success, which the Unsupported branch relies on.
  Status status;
  if (sig == "s")
    status = read_as<std::string>(inner, out);
  else if (sig == "o")
    status = read_as<ObjectPath>(inner, out);
  else if (sig == "b")
    status = read_as<bool>(inner, out);
  else if (sig == "y")
    status = read_as<std::uint8_t>(inner, out);
  else if (sig == "n")
    status = read_as<std::int16_t>(inner, out);
  else if (sig == "q")
    status = read_as<std::uint16_t>(inner, out);
  else if (sig == "i")
    status = read_as<std::int32_t>(inner, out);
  else if (sig == "u")
    status = read_as<std::uint32_t>(inner, out);
  else if (sig == "ay")
    status = read_as<Bytes>(inner, out);
  else if (sig == "as")
    status = read_as<std::vector<std::string>>(inner, out);
  else if (sig == "ao")
    status = read_as<std::vector<ObjectPath>>(inner, out);
  else if (sig == "aas")
    status = read_as<std::vector<std::vector<std::string>>>(inner, out);
  else if (sig == "a{sv}")
    status = read_as<PropertyMap>(inner, out);
  else
    out = Variant(Unsupported{sig});
  // On failure the reader stays on the variant.
  if (!status) return status;
  advance();
  return {};
}

// --- Writer ---

Status Writer::status() const {
  if (ok()) return {};
  return std::unexpected(*error_);
}

void Writer::set_error(std::string_view name, std::string message) {
  // Later errors are dropped, so status() reports the first failure.
  if (ok()) *error_ = Error{std::string(name), std::move(message)};
}

void Writer::write_basic(int type, const void* value) {
  // After a failure, nothing further is appended.
  if (ok() && !dbus_message_iter_append_basic(&iter_, type, value))
    set_error(error_name::kNoMemory, "cannot append an argument");
}

void Writer::write(std::string_view value) {
  const std::string text(value);
  // A view can hold an embedded NUL. For "a\0b", size 3 differs from strlen 1, so it is rejected,
  // because libdbus would only see "a".
  if (text.size() != std::strlen(text.c_str()) || !dbus_validate_utf8(text.c_str(), nullptr))
    return set_error(error_name::kInvalidArgs, "string is not valid UTF-8 without NUL");
  // append_basic takes the address of the char pointer, not the characters.
  const char* p = text.c_str();
  write_basic(DBUS_TYPE_STRING, &p);
}

void Writer::write(const ObjectPath& value) {
  if (!dbus_validate_path(value.value.c_str(), nullptr))
    return set_error(error_name::kInvalidArgs, "invalid object path: " + value.value);
  const char* p = value.value.c_str();
  write_basic(DBUS_TYPE_OBJECT_PATH, &p);
}

void Writer::write(bool value) {
  const dbus_bool_t b = value ? TRUE : FALSE;
  write_basic(DBUS_TYPE_BOOLEAN, &b);
}

void Writer::write(std::uint8_t value) { write_basic(DBUS_TYPE_BYTE, &value); }
void Writer::write(std::int16_t value) { write_basic(DBUS_TYPE_INT16, &value); }
void Writer::write(std::uint16_t value) { write_basic(DBUS_TYPE_UINT16, &value); }
void Writer::write(std::int32_t value) { write_basic(DBUS_TYPE_INT32, &value); }
void Writer::write(std::uint32_t value) { write_basic(DBUS_TYPE_UINT32, &value); }

void Writer::write(std::span<const std::uint8_t> value) {
  // If opening fails, elements is not ok, so the append is skipped; close() then does nothing
  // because the container was never opened.
  Writer elements = open(DBUS_TYPE_ARRAY, "y");
  const std::uint8_t* data = value.data();
  if (elements.ok() && !dbus_message_iter_append_fixed_array(&elements.iter_, DBUS_TYPE_BYTE, &data,
                                                             static_cast<int>(value.size())))
    set_error(error_name::kNoMemory, "cannot append a byte array");
  close(elements);
}

void Writer::write(const Variant& value) {
  // An Unsupported value was never read, so there is nothing to send.
  if (const auto* unsupported = value.get_if<Unsupported>())
    return set_error(error_name::kInvalidArgs,
                     "cannot send a value of type " + unsupported->signature);
  Writer inner = open(DBUS_TYPE_VARIANT, value.signature());
  std::visit(
      [&](const auto& v) {
        // Keeps Unsupported from needing a write overload; the early return means this branch
        // never runs for it.
        if constexpr (!std::is_same_v<std::remove_cvref_t<decltype(v)>, Unsupported>)
          inner.write(v);
      },
      value.value());
  close(inner);
}

Writer Writer::open(int type, const std::string& contained) {
  // The sub-writer shares the error object and is returned even on failure, so callers can always
  // pair open with close.
  Writer sub(error_);
  if (!ok()) return sub;
  if (!dbus_message_iter_open_container(
          &iter_, type, contained.empty() ? nullptr : contained.c_str(), &sub.iter_)) {
    set_error(error_name::kNoMemory, "cannot open a container");
    return sub;
  }
  sub.open_ = true;
  return sub;
}

void Writer::close(Writer& sub) {
  // Clearing open_ first makes a second close() do nothing.
  if (!sub.open_) return;
  sub.open_ = false;
  if (!ok()) {
    // Any recorded error, including one from inside the sub-writer, abandons the container instead
    // of closing it.
    dbus_message_iter_abandon_container(&iter_, &sub.iter_);
    return;
  }
  if (!dbus_message_iter_close_container(&iter_, &sub.iter_))
    set_error(error_name::kNoMemory, "cannot close a container");
}

// --- Message ---

Message Message::adopt(DBusMessage* message) { return Message(message); }

// adopt takes over a reference the caller already owns, such as a fresh dbus_message_new_* result;
// share takes a new reference of its own.
Message Message::share(DBusMessage* message) { return Message(dbus_message_ref(message)); }

Result<Message> Message::method_call(std::string_view destination, std::string_view path,
                                     std::string_view interface, std::string_view member) {
  if (auto s = validate_header(destination, path, interface, member); !s)
    return std::unexpected(s.error());
  const std::string d(destination), p(path), i(interface), m(member);
  // An empty destination or interface is passed as null, which means none.
  DBusMessage* msg = dbus_message_new_method_call(d.empty() ? nullptr : d.c_str(), p.c_str(),
                                                  i.empty() ? nullptr : i.c_str(), m.c_str());
  if (!msg) return fail(error_name::kNoMemory, "cannot create a method call");
  return adopt(msg);
}

Result<Message> Message::signal(std::string_view path, std::string_view interface,
                                std::string_view member) {
  // validate_header accepts an empty interface, but a signal requires one.
  if (interface.empty()) return fail(error_name::kInvalidArgs, "a signal needs an interface");
  if (auto s = validate_header({}, path, interface, member); !s) return std::unexpected(s.error());
  const std::string p(path), i(interface), m(member);
  DBusMessage* msg = dbus_message_new_signal(p.c_str(), i.c_str(), m.c_str());
  if (!msg) return fail(error_name::kNoMemory, "cannot create a signal");
  return adopt(msg);
}

Reader Message::reader() const {
  Reader r;
  // dbus_message_iter_init returns false for a message without arguments, so the reader starts at
  // its end.
  if (message_) r.end_ = !dbus_message_iter_init(message_.get(), &r.iter_);
  return r;
}

Writer Message::writer() {
  // Each top-level writer gets a fresh error object, which the containers it opens share.
  Writer w(std::make_shared<Error>());
  if (!message_) {
    w.set_error(error_name::kInvalidArgs, "no message to write to");
    return w;
  }
  dbus_message_iter_init_append(message_.get(), &w.iter_);
  return w;
}

Message::Type Message::type() const {
  if (!message_) return Type::Invalid;
  switch (dbus_message_get_type(message_.get())) {
    case DBUS_MESSAGE_TYPE_METHOD_CALL: return Type::MethodCall;
    case DBUS_MESSAGE_TYPE_METHOD_RETURN: return Type::MethodReturn;
    case DBUS_MESSAGE_TYPE_ERROR: return Type::Error;
    case DBUS_MESSAGE_TYPE_SIGNAL: return Type::Signal;
    // Unknown type codes map to Invalid.
    default: return Type::Invalid;
  }
}

// These views point into the message and stay valid only while it lives.
std::string_view Message::path() const {
  return message_ ? view(dbus_message_get_path(message_.get())) : std::string_view();
}
std::string_view Message::interface() const {
  return message_ ? view(dbus_message_get_interface(message_.get())) : std::string_view();
}
std::string_view Message::member() const {
  return message_ ? view(dbus_message_get_member(message_.get())) : std::string_view();
}
std::string_view Message::sender() const {
  return message_ ? view(dbus_message_get_sender(message_.get())) : std::string_view();
}
std::string_view Message::error_name() const {
  return message_ ? view(dbus_message_get_error_name(message_.get())) : std::string_view();
}
std::string_view Message::signature() const {
  return message_ ? view(dbus_message_get_signature(message_.get())) : std::string_view();
}

}  // namespace dbus
