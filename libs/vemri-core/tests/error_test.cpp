/*
 * Checks four things about Error: its display text, its kind for Declined and PhoneUnavailable,
 * equality by kind and reason, and that an attached cause is kept but changes neither display nor
 * equality.
 */
#include "vemri_core/error.hpp"

#include <gtest/gtest.h>

namespace {

using vemri_core::Error;

TEST(ErrorDisplay, JoinsPrefixAndReasonWithNothingElse) {
  struct Case {
    Error error;
    std::string_view text;
  } cases[] = {
      {Error::malformed("empty agent message"), "malformed message: empty agent message"},
      {Error::protocol("duplicate session identifier"),
       "protocol violation: duplicate session identifier"},
      {Error::verification("metadata signature is invalid"),
       "verification failed: metadata signature is invalid"},
      {Error::policy("phone refused the session"), "refused by policy: phone refused the session"},
      {Error::timeout("phone did not answer"), "timed out: phone did not answer"},
      {Error::phone_unavailable(), "phone unavailable"},
  };
  // Each prefix ends in ": " and the reason follows it directly; PhoneUnavailable's prefix has no
  // separator because its reason is empty.
  for (const auto& c : cases) EXPECT_EQ(c.error.display(), c.text);
}

TEST(ErrorDisplay, DeclinedShowsThePhoneTextUnchanged) {
  // An empty phone text gives an empty display, since Declined has no prefix.
  EXPECT_EQ(Error::declined("").display(), "");
  EXPECT_EQ(Error::declined("timed out: user away").display(), "timed out: user away");
  // A phone text that looks like another kind's prefix still stays Declined.
  EXPECT_EQ(Error::declined("protocol violation: x").kind(), Error::Kind::Declined);
}

TEST(ErrorDisplay, PhoneUnavailableCarriesNoReason) {
  EXPECT_EQ(Error::phone_unavailable().reason(), "");
  EXPECT_TRUE(Error::phone_unavailable().is(Error::Kind::PhoneUnavailable));
}

TEST(ErrorEquality, ComparesKindAndReason) {
  EXPECT_EQ(Error::protocol("a"), Error::protocol("a"));
  EXPECT_NE(Error::protocol("a"), Error::malformed("a"));
  // Declined errors compare by the phone's own text.
  EXPECT_NE(Error::declined("a"), Error::declined("b"));
}

// A cause rides along for the code that handles the error; the fixed text stays what it was.
TEST(ErrorCause, IsKeptBesideTheFixedTextAndChangesNeitherItsDisplayNorItsEquality) {
  const auto plain = Error::protocol("cannot start scanning");
  auto caused = Error::protocol("cannot start scanning")
                    .with_cause("org.bluez.Error.NotReady: Resource Not Ready");
  EXPECT_EQ(plain.cause(), "");
  EXPECT_EQ(caused.cause(), "org.bluez.Error.NotReady: Resource Not Ready");
  EXPECT_EQ(caused.display(), "protocol violation: cannot start scanning");
  // Equal even though only one of them carries a cause.
  EXPECT_EQ(caused, plain);
  const auto copied = caused;
  // A copy carries the cause along.
  EXPECT_EQ(copied.cause(), caused.cause());
}

}  // namespace
