#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

// A small JSON reader for test data files: objects, arrays, strings, numbers, booleans, null.
namespace test_support::json {

struct Value;
using Array = std::vector<Value>;
using Object = std::vector<std::pair<std::string, Value>>;

struct Value {
  std::variant<std::nullptr_t, bool, double, std::string, Array, Object> data;

  const std::string* string() const { return std::get_if<std::string>(&data); }
  const Array* array() const { return std::get_if<Array>(&data); }
  const Object* object() const { return std::get_if<Object>(&data); }
  // The member of an object with this name, or none (also when this is not an object).
  const Value* member(std::string_view name) const;
};

// The one value of the whole text, or none when the text is not valid JSON.
std::optional<Value> parse(std::string_view text);

}  // namespace test_support::json
