#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "vemri_core/error.hpp"

// Checks of Result and Status values shared by the tests of every component.
namespace vemri_core::testing {

// "ok" for a success, else the error's display text, so that one table of cases can name
// either outcome and a failed assertion shows the error.
template <typename R>
std::string outcome(const R& result) {
  return result ? std::string("ok") : result.error().display();
}

// The result is an error whose display text (kind prefix and reason) is exactly `display`.
template <typename R>
void expect_error(const R& result, std::string_view display) {
  ASSERT_FALSE(result.has_value()) << "expected " << display;
  EXPECT_EQ(result.error().display(), display);
}

// The same, and the error is of this kind (Declined and PhoneUnavailable have no prefix that
// would name it).
template <typename R>
void expect_error(const R& result, Error::Kind kind, std::string_view display) {
  ASSERT_FALSE(result.has_value()) << "expected " << display;
  EXPECT_TRUE(result.error().is(kind)) << display;
  EXPECT_EQ(result.error().display(), display);
}

}  // namespace vemri_core::testing
