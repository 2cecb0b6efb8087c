#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace vemri_core {

// A reason phrase: a fixed text chosen where an error is raised. The constructor only accepts
// compile-time constants, so no variable data (names, lengths, paths) can end up in a reason;
// such data belongs in log fields.
class Reason {
 public:
  consteval Reason(const char* text) : text_(text) {}       // NOLINT(google-explicit-constructor)
  consteval Reason(std::string_view text) : text_(text) {}  // NOLINT(google-explicit-constructor)
  constexpr std::string_view text() const { return text_; }

 private:
  std::string_view text_;
};

// The one error of the daemon's libraries.
class Error {
 public:
  enum class Kind {
    Malformed,
    Protocol,
    Verification,
    Policy,
    Timeout,
    Declined,
    PhoneUnavailable
  };

  static Error malformed(Reason r) { return Error(Kind::Malformed, r.text()); }
  static Error protocol(Reason r) { return Error(Kind::Protocol, r.text()); }
  static Error verification(Reason r) { return Error(Kind::Verification, r.text()); }
  static Error policy(Reason r) { return Error(Kind::Policy, r.text()); }
  static Error timeout(Reason r) { return Error(Kind::Timeout, r.text()); }
  // The phone refused and said why; the text is the phone's, unchanged.
  static Error declined(std::string phone_text) { return Error(std::move(phone_text)); }
  static Error phone_unavailable() { return Error(Kind::PhoneUnavailable, {}); }

  Kind kind() const { return kind_; }
  // The reason phrase, or the phone's text for Declined; empty for PhoneUnavailable.
  std::string_view reason() const;
  // The display text: the kind's prefix followed by the reason.
  std::string display() const;

  // What the layer below said about the failure (a bus error, a system error), kept beside the
  // fixed text for the code that handles the error to show; empty when it said nothing. Neither
  // display() nor equality looks at it.
  const std::string& cause() const { return cause_; }
  Error with_cause(std::string cause) && {
    cause_ = std::move(cause);
    return std::move(*this);
  }

  bool is(Kind k) const { return kind_ == k; }
  friend bool operator==(const Error& a, const Error& b) {
    return a.kind_ == b.kind_ && a.reason() == b.reason();
  }

 private:
  Error(Kind kind, std::string_view reason) : kind_(kind), reason_(reason) {}
  explicit Error(std::string declined) : kind_(Kind::Declined), reason_(std::move(declined)) {}

  Kind kind_;
  std::variant<std::string_view, std::string> reason_;
  std::string cause_;
};

template <typename T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

// Shorthand for returning an error from a function whose result is a Result<T>.
inline std::unexpected<Error> fail(Error e) { return std::unexpected(std::move(e)); }

}  // namespace vemri_core
