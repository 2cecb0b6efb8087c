#include "vemri_ipc/control.hpp"

#include <optional>
#include <string>

#include "vemri_ipc/number.hpp"
#include "vemri_ipc/record.hpp"

namespace vemri_ipc {
namespace {

// Merges several lambdas into one visitor, so std::visit calls the lambda whose parameter matches
// the alternative held.
template <typename... F>
struct Overloaded : F... {
  using F::operator()...;
};
// Spelled out for compilers without class template argument deduction for aggregates.
template <typename... F>
Overloaded(F...) -> Overloaded<F...>;

// Line 1 is the kind word; line 2 exists when the text holds a newline and may be empty; rest
// is everything after line 1, for the list kinds.
struct Lines {
  std::string_view first;
  std::optional<std::string_view> second;
  std::string_view rest;
};

// Example: "keys\nA\nB" gives first "keys", second "A" and rest "A\nB". "keys\n" gives an empty
// second and an empty rest, and "keys" gives no second at all.
Lines split_lines(std::string_view text) {
  const auto newline = text.find('\n');
  if (newline == std::string_view::npos) return {text, std::nullopt, {}};
  const auto rest = text.substr(newline + 1);
  return {text.substr(0, newline), rest.substr(0, rest.find('\n')), rest};
}

// Calls read on every line of a list that is not empty; stops at the first failure.
template <typename Item, typename Read>
ControlResult<std::vector<Item>> read_list(std::string_view rest, bool present, Read read) {
  std::vector<Item> items;
  // present is false when the record had no newline; that is how an empty list, encoded as the
  // bare kind word, decodes to no items.
  while (present) {
    const auto newline = rest.find('\n');
    const auto line = rest.substr(0, newline);
    // Empty lines are skipped, so a trailing newline or blank lines add no item instead of failing
    // the field count.
    if (!line.empty()) {
      auto item = read(line);
      if (!item) return std::unexpected(item.error());
      items.push_back(std::move(*item));
    }
    if (newline == std::string_view::npos) break;
    rest.remove_prefix(newline + 1);
  }
  return items;
}

// The newline is always written, so the record has a second line even when the body is empty. Thus
// getpub with an empty name encodes as "getpub\n" and decodes to an empty name, not to the
// missing-name error.
std::string with_body(std::string_view kind, std::string_view body) {
  std::string out(kind);
  out += '\n';
  out += body;
  return out;
}

}  // namespace

// Kinds without parameters are just the kind word, with no newline.
std::string ControlRequest::encode() const {
  return std::visit(
      Overloaded{
          [](const Status&) -> std::string { return "status"; },
          [](const Glance&) -> std::string { return "glance"; },
          [](const Keys&) -> std::string { return "keys"; },
          [](const Devices&) -> std::string { return "devices"; },
          [](const GetPub& r) { return with_body("getpub", escape(r.name)); },
          [](const Authorize& r) { return with_body("authorize", std::to_string(r.duration)); },
          [](const Generate& r) {
            // Example: Generate{"rsa", 4096, "my key"} encodes as "generate\nrsa\t4096\tmy key".
            return with_body("generate", join({r.key_type, std::to_string(r.bits), r.name}));
          },
      },
      value);
}

ControlResult<ControlRequest> ControlRequest::decode(std::string_view text) {
  const auto [first, second, rest] = split_lines(text);
  if (first == "status") return ControlRequest{Status{}};
  if (first == "glance") return ControlRequest{Glance{}};
  if (first == "keys") return ControlRequest{Keys{}};
  if (first == "devices") return ControlRequest{Devices{}};
  if (first == "getpub") {
    if (!second) return std::unexpected(ControlError("getpub needs a name"));
    // The whole second line is the name, unescaped without splitting, so a raw TAB in it stays
    // part of the name.
    return ControlRequest{GetPub{unescape(*second)}};
  }
  if (first == "authorize") {
    // A missing second line and a number parse_number refuses, such as "-5" or "4294967296", both
    // give the same error.
    const auto duration = second ? parse_number<std::uint32_t>(*second) : std::nullopt;
    if (!duration) return std::unexpected(ControlError("authorize needs a duration"));
    return ControlRequest{Authorize{*duration}};
  }
  if (first == "generate") {
    if (!second) return std::unexpected(ControlError("generate has no body"));
    // Only the key size is checked here; an empty key type or name passes.
    auto f = fields<3>(*second);
    if (!f) return std::unexpected(f.error());
    const auto bits = parse_number<std::uint32_t>((*f)[1]);
    if (!bits) return std::unexpected(ControlError("bad key size"));
    return ControlRequest{Generate{std::move((*f)[0]), *bits, std::move((*f)[2])}};
  }
  return std::unexpected(ControlError("unknown control request"));
}

std::string ControlResponse::encode() const {
  return std::visit(
      Overloaded{
          [](const Status& r) {
            return with_body("status",
                             join({r.agent_endpoint, r.phone, r.metadata, r.window, r.pageant}));
          },
          [](const Glance& r) {
            // The key count is written with std::to_string, which always yields digits that
            // parse_number accepts on the way back.
            return with_body("glance", join({r.paired ? "paired" : "unpaired",
                                             r.connected ? "connected" : "disconnected",
                                             std::to_string(r.keys)}));
          },
          [](const Keys& r) {
            // With no keys the record is only the kind word, which read_list decodes back to an
            // empty list.
            std::string out = "keys";
            for (const auto& k : r.keys) {
              out += '\n';
              out += join({k.name, k.algorithm, k.fingerprint, k.comment, k.state});
            }
            return out;
          },
          [](const PubKey& r) { return with_body("pubkey", escape(r.line)); },
          [](const Devices& r) {
            std::string out = "devices";
            for (const auto& d : r.devices) {
              out += '\n';
              out += join({d.name, d.fingerprint, d.revoked ? "revoked" : "active"});
            }
            return out;
          },
          [](const Authorized& r) {
            return with_body("authorized", join({std::to_string(r.expires), r.description}));
          },
          [](const Generated& r) {
            return with_body("generated", join({r.line, r.fingerprint, r.name}));
          },
          [](const Error& r) { return with_body("error", escape(r.message)); },
      },
      value);
}

ControlResult<ControlResponse> ControlResponse::decode(std::string_view text) {
  const auto [first, second, rest] = split_lines(text);
  if (first == "status") {
    if (!second) return std::unexpected(ControlError("status has no body"));
    auto f = fields<5>(*second);
    if (!f) return std::unexpected(f.error());
    auto& [endpoint, phone, metadata, window, pageant] = *f;
    return ControlResponse{Status{std::move(endpoint), std::move(phone), std::move(metadata),
                                  std::move(window), std::move(pageant)}};
  }
  if (first == "glance") {
    if (!second) return std::unexpected(ControlError("glance has no body"));
    auto f = fields<3>(*second);
    if (!f) return std::unexpected(f.error());
    const auto keys = parse_number<std::uint32_t>((*f)[2]);
    if (!keys) return std::unexpected(ControlError("glance key count is not a number"));
    // Any word other than "paired" or "connected", including one that was misspelt, decodes as
    // false instead of failing.
    return ControlResponse{Glance{(*f)[0] == "paired", (*f)[1] == "connected", *keys}};
  }
  if (first == "keys") {
    auto keys = read_list<KeyRecord>(
        rest, second.has_value(), [](std::string_view line) -> ControlResult<KeyRecord> {
          auto f = fields<5>(line);
          if (!f) return std::unexpected(f.error());
          auto& [name, algorithm, fingerprint, comment, state] = *f;
          return KeyRecord{std::move(name), std::move(algorithm), std::move(fingerprint),
                           std::move(comment), std::move(state)};
        });
    if (!keys) return std::unexpected(keys.error());
    return ControlResponse{Keys{std::move(*keys)}};
  }
  if (first == "pubkey") {
    if (!second) return std::unexpected(ControlError("pubkey has no body"));
    return ControlResponse{PubKey{unescape(*second)}};
  }
  if (first == "devices") {
    auto devices = read_list<DeviceRecord>(
        rest, second.has_value(), [](std::string_view line) -> ControlResult<DeviceRecord> {
          auto f = fields<3>(line);
          if (!f) return std::unexpected(f.error());
          // Any state other than exactly "active" decodes as revoked.
          return DeviceRecord{std::move((*f)[0]), std::move((*f)[1]), (*f)[2] != "active"};
        });
    if (!devices) return std::unexpected(devices.error());
    return ControlResponse{Devices{std::move(*devices)}};
  }
  if (first == "authorized") {
    if (!second) return std::unexpected(ControlError("authorized has no body"));
    auto f = fields<2>(*second);
    if (!f) return std::unexpected(f.error());
    // The expiry is read as a 64-bit number, so values above the 32-bit range are accepted; "bad
    // expiry" covers both non-digits and overflow.
    const auto expires = parse_number<std::uint64_t>((*f)[0]);
    if (!expires) return std::unexpected(ControlError("bad expiry"));
    return ControlResponse{Authorized{*expires, std::move((*f)[1])}};
  }
  if (first == "generated") {
    if (!second) return std::unexpected(ControlError("generated has no body"));
    auto f = fields<3>(*second);
    if (!f) return std::unexpected(f.error());
    return ControlResponse{Generated{std::move((*f)[0]), std::move((*f)[1]), std::move((*f)[2])}};
  }
  // Unlike the other single-record kinds, error accepts a missing body and yields an empty
  // message.
  if (first == "error") return ControlResponse{Error{second ? unescape(*second) : std::string()}};
  return std::unexpected(ControlError("unknown control response"));
}

}  // namespace vemri_ipc
