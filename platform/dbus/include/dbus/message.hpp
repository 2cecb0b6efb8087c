#pragma once

#include <dbus/dbus.h>

#include <cstdint>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "dbus/error.hpp"
#include "dbus/value.hpp"

namespace dbus {

// The D-Bus signature of a C++ type of the value model: std::string "s", ObjectPath "o",
// bool "b", std::uint8_t "y", std::int16_t "n", std::uint16_t "q", std::int32_t "i",
// std::uint32_t "u", UnixFd "h", Variant "v", std::vector<T> "a" T, std::map<K, V> "a{" K V "}".
template <typename T>
struct TypeSignature;

template <>
struct TypeSignature<std::string> {
  static std::string get() { return "s"; }
};
template <>
struct TypeSignature<ObjectPath> {
  static std::string get() { return "o"; }
};
template <>
struct TypeSignature<bool> {
  static std::string get() { return "b"; }
};
template <>
struct TypeSignature<std::uint8_t> {
  static std::string get() { return "y"; }
};
template <>
struct TypeSignature<std::int16_t> {
  static std::string get() { return "n"; }
};
template <>
struct TypeSignature<std::uint16_t> {
  static std::string get() { return "q"; }
};
template <>
struct TypeSignature<std::int32_t> {
  static std::string get() { return "i"; }
};
template <>
struct TypeSignature<std::uint32_t> {
  static std::string get() { return "u"; }
};
template <>
struct TypeSignature<UnixFd> {
  static std::string get() { return "h"; }
};
template <>
struct TypeSignature<Variant> {
  static std::string get() { return "v"; }
};
template <typename T>
struct TypeSignature<std::vector<T>> {
  static std::string get() { return "a" + TypeSignature<T>::get(); }
};
template <typename K, typename V, typename C>
struct TypeSignature<std::map<K, V, C>> {
  static std::string get() {
    return "a{" + TypeSignature<K>::get() + TypeSignature<V>::get() + "}";
  }
};

// Reads a message's arguments in order. Every read checks that the next argument has exactly
// the signature of the requested type and fails with kInvalidArgs otherwise.
class Reader {
 public:
  bool at_end() const;
  // The signature of the next argument; empty at the end.
  std::string signature() const;

  Status read(std::string& out);
  Status read(ObjectPath& out);
  Status read(bool& out);
  Status read(std::uint8_t& out);
  Status read(std::int16_t& out);
  Status read(std::uint16_t& out);
  Status read(std::int32_t& out);
  Status read(std::uint32_t& out);
  // libdbus duplicates the descriptor for every read: each UnixFd read owns a descriptor of its
  // own, and the message keeps its copy.
  Status read(UnixFd& out);
  Status read(Bytes& out);
  Status read(Variant& out);

  template <typename T>
  Status read(std::vector<T>& out) {
    if (auto s = expect(TypeSignature<std::vector<T>>::get()); !s) return s;
    Reader elements = recurse();
    out.clear();
    while (!elements.at_end()) {
      T value{};
      if (auto s = elements.read(value); !s) return s;
      out.push_back(std::move(value));
    }
    advance();
    return {};
  }

  template <typename K, typename V, typename C>
  Status read(std::map<K, V, C>& out) {
    if (auto s = expect(TypeSignature<std::map<K, V, C>>::get()); !s) return s;
    Reader entries = recurse();
    out.clear();
    while (!entries.at_end()) {
      Reader entry = entries.recurse();
      K key{};
      V value{};
      if (auto s = entry.read(key); !s) return s;
      if (auto s = entry.read(value); !s) return s;
      out.insert_or_assign(std::move(key), std::move(value));
      entries.advance();
    }
    advance();
    return {};
  }

  template <typename T>
  Result<T> read() {
    T value{};
    if (auto s = read(value); !s) return std::unexpected(s.error());
    return value;
  }

 private:
  friend class Message;
  Reader() = default;
  Status expect(std::string_view signature) const;
  Status read_basic(int type, void* out);
  Reader recurse() const;
  void advance();

  DBusMessageIter iter_{};
  bool end_ = true;
};

// Appends arguments to a message. The first failure (an invalid string or path, a value of an
// Unsupported type, no memory) is kept and reported by status(); later writes are skipped.
class Writer {
 public:
  void write(const std::string& value) { write(std::string_view(value)); }
  void write(const char* value) { write(std::string_view(value)); }
  void write(std::string_view value);
  void write(const ObjectPath& value);
  void write(bool value);
  void write(std::uint8_t value);
  void write(std::int16_t value);
  void write(std::uint16_t value);
  void write(std::int32_t value);
  void write(std::uint32_t value);
  void write(const Bytes& value) { write(std::span<const std::uint8_t>(value)); }
  void write(std::span<const std::uint8_t> value);
  void write(const Variant& value);

  template <typename T>
  void write(const std::vector<T>& values) {
    Writer elements = open(DBUS_TYPE_ARRAY, TypeSignature<T>::get());
    for (const auto& v : values) elements.write(v);
    close(elements);
  }

  template <typename K, typename V, typename C>
  void write(const std::map<K, V, C>& entries) {
    Writer array =
        open(DBUS_TYPE_ARRAY, "{" + TypeSignature<K>::get() + TypeSignature<V>::get() + "}");
    for (const auto& [key, value] : entries) {
      Writer entry = array.open(DBUS_TYPE_DICT_ENTRY, {});
      entry.write(key);
      entry.write(value);
      array.close(entry);
    }
    close(array);
  }

  Status status() const;

 private:
  friend class Message;
  explicit Writer(std::shared_ptr<Error> error) : error_(std::move(error)) {}
  bool ok() const { return error_->name.empty(); }
  void set_error(std::string_view name, std::string message);
  void write_basic(int type, const void* value);
  Writer open(int type, const std::string& contained);
  void close(Writer& sub);

  DBusMessageIter iter_{};
  bool open_ = false;             // iter_ is a container that close() must close
  std::shared_ptr<Error> error_;  // shared by a writer and its containers
};

// One D-Bus message, shared by reference counting (copies share the libdbus message).
class Message {
 public:
  enum class Type { Invalid, MethodCall, MethodReturn, Error, Signal };

  Message() = default;
  // Takes over the caller's reference.
  static Message adopt(DBusMessage* message);
  // Adds a reference of its own.
  static Message share(DBusMessage* message);

  // A method call; fails with kInvalidArgs when a name or the path is not valid.
  static Result<Message> method_call(std::string_view destination, std::string_view path,
                                     std::string_view interface, std::string_view member);
  // A signal; fails with kInvalidArgs when a name or the path is not valid.
  static Result<Message> signal(std::string_view path, std::string_view interface,
                                std::string_view member);

  template <typename... Args>
  Status append(const Args&... args) {
    Writer w = writer();
    (w.write(args), ...);
    return w.status();
  }

  // Reads the leading arguments as the given types (further arguments are left unread).
  template <typename... Args>
  Result<std::tuple<Args...>> read() const {
    Reader r = reader();
    std::tuple<Args...> values;
    Status status;
    std::apply([&](auto&... v) { ((status = status ? r.read(v) : status), ...); }, values);
    if (!status) return std::unexpected(status.error());
    return values;
  }

  Reader reader() const;
  Writer writer();

  Type type() const;
  // Header fields; empty when the message has none.
  std::string_view path() const;
  std::string_view interface() const;
  std::string_view member() const;
  std::string_view sender() const;
  std::string_view error_name() const;
  std::string_view signature() const;

  bool empty() const { return !message_; }
  DBusMessage* get() const { return message_.get(); }

 private:
  struct Unref {
    void operator()(DBusMessage* m) const { dbus_message_unref(m); }
  };
  explicit Message(DBusMessage* adopted) : message_(adopted, Unref{}) {}

  std::shared_ptr<DBusMessage> message_;
};

}  // namespace dbus
