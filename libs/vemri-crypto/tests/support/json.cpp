/*
 * Parses JSON text into Value trees by recursive descent. parse builds a Parser over the text,
 * document reads one value and then allows only whitespace to remain, and value picks object,
 * array, string, literal or number by the first character. Every method shares one cursor, pos_,
 * into the borrowed text, and each consumes exactly what it recognises. Any failure returns
 * nullopt up the whole call chain, so no partial tree comes back. Objects keep their members in
 * input order as a vector of pairs, and member finds one by linear search.
 */
#include "support/json.hpp"

#include <cstdint>
#include <cstdlib>

namespace test_support::json {
namespace {

// Deepest allowed nesting. value gets depth 0 at the top level and depth + 1 for each element or
// member, so in "[[1]]" the number sits at depth 2; a value at depth 65 fails the whole parse.
constexpr int kMaxDepth = 64;

class Parser {
 public:
  // The parser only views the text, so the caller's string must outlive it; parse keeps both
  // within one expression.
  explicit Parser(std::string_view text) : text_(text) {}

  std::optional<Value> document() {
    auto v = value(0);
    skip_space();
    // Content left after the value, such as the second number in "1 2", leaves pos_ short of the
    // end and rejects the document.
    if (!v || pos_ != text_.size()) return std::nullopt;
    return v;
  }

 private:
  void skip_space() {
    while (pos_ < text_.size() && (text_[pos_] == ' ' || text_[pos_] == '\t' ||
                                   text_[pos_] == '\n' || text_[pos_] == '\r')) {
      ++pos_;
    }
  }
  bool consume(std::string_view word) {
    // substr clamps at the end of the text, so near the end the comparison just fails instead of
    // reading past it.
    if (text_.substr(pos_, word.size()) != word) return false;
    pos_ += word.size();
    return true;
  }

  std::optional<Value> value(int depth) {
    skip_space();
    if (depth > kMaxDepth || pos_ >= text_.size()) return std::nullopt;
    const char c = text_[pos_];
    if (c == '{') return object(depth);
    if (c == '[') return array(depth);
    if (c == '"') {
      auto s = string();
      if (!s) return std::nullopt;
      return Value{std::move(*s)};
    }
    if (consume("true")) return Value{true};
    if (consume("false")) return Value{false};
    if (consume("null")) return Value{nullptr};
    return number();
  }

  std::optional<Value> number() {
    // strtod needs a null-terminated string and the view may not end in one, so the rest of the
    // text is copied; end then tells how many characters were read.
    const std::string copy(text_.substr(pos_));
    char* end = nullptr;
    const double d = std::strtod(copy.c_str(), &end);
    // No characters converted means nothing here starts a number or any other value, so the input
    // is rejected.
    if (end == copy.c_str()) return std::nullopt;
    pos_ += static_cast<std::size_t>(end - copy.c_str());
    return Value{d};
  }

  std::optional<Value> array(int depth) {
    // Skips the '[' that value already saw; object does the same for '{'.
    ++pos_;
    Array items;
    skip_space();
    if (consume("]")) return Value{std::move(items)};
    do {
      auto item = value(depth + 1);
      if (!item) return std::nullopt;
      items.push_back(std::move(*item));
      skip_space();
    } while (consume(","));
    if (!consume("]")) return std::nullopt;
    return Value{std::move(items)};
  }

  std::optional<Value> object(int depth) {
    ++pos_;
    Object members;
    skip_space();
    if (consume("}")) return Value{std::move(members)};
    do {
      skip_space();
      auto name = string();
      skip_space();
      // A missing name or colon fails before any value is read.
      if (!name || !consume(":")) return std::nullopt;
      auto item = value(depth + 1);
      if (!item) return std::nullopt;
      // Duplicate names are all kept; member returns the first one.
      members.emplace_back(std::move(*name), std::move(*item));
      skip_space();
    } while (consume(","));
    if (!consume("}")) return std::nullopt;
    return Value{std::move(members)};
  }

  // Reads exactly four hex digits of either case; fewer than four characters left, or any other
  // character, fails.
  std::optional<std::uint32_t> hex4() {
    if (pos_ + 4 > text_.size()) return std::nullopt;
    std::uint32_t v = 0;
    for (int i = 0; i < 4; ++i) {
      const char c = text_[pos_++];
      v <<= 4;
      if (c >= '0' && c <= '9')
        v |= static_cast<std::uint32_t>(c - '0');
      else if (c >= 'a' && c <= 'f')
        v |= static_cast<std::uint32_t>(c - 'a' + 10);
      else if (c >= 'A' && c <= 'F')
        v |= static_cast<std::uint32_t>(c - 'A' + 10);
      else
        return std::nullopt;
    }
    return v;
  }

  // Encodes by range into 1 to 4 bytes; for example 0xE9 becomes 0xC3 (0xC0 | 0xE9 >> 6) then 0xA9
  // (0x80 | 0x29).
  static void append_utf8(std::string& out, std::uint32_t cp) {
    if (cp < 0x80) {
      out += static_cast<char>(cp);
    } else if (cp < 0x800) {
      out += static_cast<char>(0xC0 | (cp >> 6));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      out += static_cast<char>(0xE0 | (cp >> 12));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (cp >> 18));
      out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    }
  }

  std::optional<std::uint32_t> escaped_code_point() {
    auto cp = hex4();
    if (!cp || *cp < 0xD800 || *cp > 0xDBFF) return cp;
    if (!consume("\\u")) return std::nullopt;
    auto low = hex4();
    if (!low || *low < 0xDC00 || *low > 0xDFFF) return std::nullopt;
    return 0x10000 + ((*cp - 0xD800) << 10) + (*low - 0xDC00);
  }

  std::optional<std::string> string() {
    if (!consume("\"")) return std::nullopt;
    std::string out;
    while (pos_ < text_.size()) {
      const char c = text_[pos_++];
      // The closing quote ends the string; running out of text first falls through to the failure
      // below.
      if (c == '"') return out;
      if (c != '\\') {
        out += c;
        continue;
      }
      if (pos_ >= text_.size()) return std::nullopt;
      const char e = text_[pos_++];
      switch (e) {
        case '"':
        case '\\':
        case '/': out += e; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case 'u': {
          auto cp = escaped_code_point();
          if (!cp) return std::nullopt;
          append_utf8(out, *cp);
          break;
        }
        default: return std::nullopt;
      }
    }
    return std::nullopt;
  }

  std::string_view text_;
  std::size_t pos_ = 0;
};

}  // namespace

const Value* Value::member(std::string_view name) const {
  const Object* members = object();
  if (!members) return nullptr;
  for (const auto& [key, value] : *members) {
    if (key == name) return &value;
  }
  return nullptr;
}

std::optional<Value> parse(std::string_view text) { return Parser(text).document(); }

}  // namespace test_support::json
