/*
 * Checks what PhoneClient gives a subclass that overrides only list_identities and sign.
 * authorize_window, generate_key and fetch_metadata fail at once with phone_unavailable, and
 * active_window succeeds with no window. It also checks that a default SignRequest carries no
 * session binding.
 */
#include "vemri_agent/phone.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

namespace {

using namespace vemri_agent::phone;
using vemri_core::Error;

// A client that implements only what the interface requires.
class MinimalPhone : public PhoneClient {
 public:
  boost::asio::awaitable<Result<std::vector<vemri_core::KeyMetadata>>> list_identities() override {
    co_return std::vector<vemri_core::KeyMetadata>{};
  }
  boost::asio::awaitable<Result<Bytes>> sign(SignRequest) override {
    co_return vemri_core::fail(Error::phone_unavailable());
  }
};

// Uses a fresh io_context per call. run() returns once the coroutine is done, and get() gives its
// result or rethrows its exception.
template <typename T>
T run(boost::asio::awaitable<T> op) {
  boost::asio::io_context io;
  auto f = boost::asio::co_spawn(io, std::move(op), boost::asio::use_future);
  io.run();
  return f.get();
}

TEST(PhoneClientDefaults, OptionalOperationsAnswerAtOnce) {
  MinimalPhone phone;
  EXPECT_EQ(run(phone.authorize_window(15)).error(), Error::phone_unavailable());
  EXPECT_EQ(run(phone.generate_key("ed25519", 0, "k")).error(), Error::phone_unavailable());
  EXPECT_EQ(run(phone.fetch_metadata()).error(), Error::phone_unavailable());
  // The call itself succeeds; the empty inner value means no window is open.
  auto window = run(phone.active_window());
  ASSERT_TRUE(window.has_value());
  EXPECT_FALSE(window->has_value());
}

TEST(SignRequest, WithoutBindingCarriesNoSessionBindContents) {
  SignRequest r;
  EXPECT_FALSE(r.session_bind.has_value());
}

}  // namespace
