#pragma once

#include <gtest/gtest.h>

#include <boost/asio/this_coro.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "async/timeout.hpp"
#include "log/log.hpp"
#include "support/fake_phone.hpp"
#include "test_support/run_async.hpp"
#include "vemri_ble/client.hpp"

namespace ble_test {

using namespace std::chrono_literals;
using boost::asio::awaitable;
using vemri_ble::client::Timeouts;
using vemri_ble::client::TransportPhoneClient;

inline vemri_crypto::session::StaticIdentity generated_identity() {
  auto identity = vemri_crypto::session::StaticIdentity::generate();
  EXPECT_TRUE(identity);
  return std::move(*identity);
}

// The display text of a failed result, "ok" for a success.
template <typename T>
std::string outcome(const vemri_core::Result<T>& result) {
  return result ? "ok" : result.error().display();
}

// A workstation and an in-process phone joined by a fake radio, with short time limits.
class ClientFixture : public ::testing::Test {
 protected:
  using Handler = std::function<void(FakePhone&, const SeenRequest&)>;
  using Body = std::function<awaitable<void>(TransportPhoneClient&)>;

  // The handshake is answered as usual; sealed requests go to the handler.
  void answer_sealed(Handler handler) {
    phone_.script = [handler = std::move(handler)](FakePhone& phone, const SeenRequest& r) {
      if (r.sealed) {
        handler(phone, r);
      } else {
        phone.answer_handshake(r);
      }
    };
  }

  // Runs body with a client that went through the session handshake over the fake radio.
  // Returns once the client is gone and its reader has ended.
  void with_client(Body body) {
    test_support::run_async([&]() -> awaitable<void> {
      auto client = co_await TransportPhoneClient::connect_paired(transport_, workstation_,
                                                                  phone_.static_key(), fast_);
      CO_ASSERT(client);
      log_.clear();
      co_await body(**client);
    });
  }

  // Runs body with a client assembled directly around a link established beside the radio.
  void with_assembled(std::uint64_t first_request_id, Body body) {
    test_support::run_async([&]() -> awaitable<void> {
      auto link = vemri_crypto::link::SecureLink::initiator(workstation_, phone_.static_key());
      CO_ASSERT(link);
      phone_.establish(*link);
      auto client =
          TransportPhoneClient::assemble(co_await boost::asio::this_coro::executor, transport_,
                                         std::move(*link), first_request_id, fast_);
      co_await body(*client);
    });
  }

  // Waits (a bounded while) until an event with this message has been logged.
  static awaitable<bool> logged(const logging::Capture& log, std::string_view message) {
    for (int i = 0; i < 200; ++i) {
      if (log.count(message) > 0) co_return true;
      co_await async::sleep(10ms);
    }
    co_return false;
  }

  std::shared_ptr<FakeTransport> transport_ = std::make_shared<FakeTransport>();
  FakePhone phone_{*transport_};
  vemri_crypto::session::StaticIdentity workstation_ = generated_identity();
  Timeouts fast_{.quick = 300ms, .user = 400ms, .handshake_frame = 300ms};
  logging::Capture log_;
};

}  // namespace ble_test
