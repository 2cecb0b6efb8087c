/*
 * Builds the display text of an Error. reason() reads whichever alternative the variant holds: a
 * fixed phrase or the phone's owned text. display() puts the kind's prefix in front of that
 * reason.
 */
#include "vemri_core/error.hpp"

namespace vemri_core {
namespace {

std::string_view prefix(Error::Kind kind) {
  switch (kind) {
    case Error::Kind::Malformed: return "malformed message: ";
    case Error::Kind::Protocol: return "protocol violation: ";
    case Error::Kind::Verification: return "verification failed: ";
    case Error::Kind::Policy: return "refused by policy: ";
    case Error::Kind::Timeout: return "timed out: ";
    case Error::Kind::Declined: return "";
    case Error::Kind::PhoneUnavailable: return "phone unavailable";
  }
  // Reached only for a Kind value outside the enumerators, which gets no prefix.
  return "";
}

}  // namespace

std::string_view Error::reason() const {
  return std::visit([](const auto& r) { return std::string_view(r); }, reason_);
}

std::string Error::display() const {
  std::string out(prefix(kind_));
  out.append(reason());
  return out;
}

}  // namespace vemri_core
