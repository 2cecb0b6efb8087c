/*
 * Turns a signal subscription into the bus's match-rule text, and checks locally whether a
 * received signal satisfies the same rule. Empty fields are left out of the text and ignored when
 * matching.
 */
#include "dbus/match_rule.hpp"

namespace dbus {

namespace {

// Appends ,key='value', or nothing when the value is empty. For example, O'x becomes 'O'\''x'.
void add(std::string& rule, std::string_view key, const std::string& value) {
  if (value.empty()) return;
  rule += ',';
  rule += key;
  rule += "='";
  // Inside quotes only the apostrophe needs escaping: close, escaped quote, reopen.
  for (char c : value) {
    if (c == '\'')
      rule += "'\\''";
    else
      rule += c;
  }
  rule += '\'';
}

// Covers the path itself and its descendants. With ns "/a", the paths "/a" and "/a/b" match but
// "/ab" does not, and "/" covers every path.
bool in_namespace(std::string_view path, std::string_view ns) {
  if (ns == "/") return true;
  return path == ns || (path.size() > ns.size() && path.starts_with(ns) && path[ns.size()] == '/');
}

// Returns empty unless the body is exactly one string, so a non-empty arg0 then fails to match.
std::string first_argument(const Message& signal) {
  Reader r = signal.reader();
  const std::string sig = r.signature();
  if (sig != "s") return {};  // the bus compares arg0 with string arguments only
  return r.read<std::string>().value_or(std::string());
}

}  // namespace

// Always starts with type='signal'. A rule with only member "M" gives type='signal',member='M'.
std::string MatchRule::text() const {
  std::string rule = "type='signal'";
  add(rule, "sender", sender);
  add(rule, "interface", interface);
  add(rule, "member", member);
  add(rule, "path", path);
  add(rule, "path_namespace", path_namespace);
  add(rule, "arg0", arg0);
  return rule;
}

bool MatchRule::matches(const Message& signal) const {
  if (signal.type() != Message::Type::Signal) return false;
  // A well-known sender is not compared here, since signals carry the unique name of their sender.
  // Only senders starting with ':' are compared.
  if (sender.starts_with(':') && signal.sender() != sender) return false;
  if (!interface.empty() && signal.interface() != interface) return false;
  if (!member.empty() && signal.member() != member) return false;
  if (!path.empty() && signal.path() != path) return false;
  if (!path_namespace.empty() && !in_namespace(signal.path(), path_namespace)) return false;
  if (!arg0.empty() && first_argument(signal) != arg0) return false;
  return true;
}

}  // namespace dbus
