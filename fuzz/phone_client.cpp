// The phone client's reader over an established link, against the tests' in-process phone:
// one request of the client, answered with responses (their middle frames swapped, delivered
// twice, or one held back behind the next), undecryptable messages and raw frames as the input
// says, then the radio goes quiet. The call always ends, and it succeeds only on a response the
// phone sealed with the request's own id and of the kind the call expects.
#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_future.hpp>
#include <cstdint>
#include <memory>
#include <set>
#include <utility>
#include <vector>

#include "check.hpp"
#include "input.hpp"
#include "support/fake_phone.hpp"
#include "vemri_ble/client.hpp"

namespace {

namespace asio = boost::asio;
using ble_test::FakePhone;
using ble_test::FakeTransport;
using ble_test::SeenRequest;
using vemri_ble::client::TransportPhoneClient;
using vemri_core::Bytes;

constexpr std::uint64_t kFirstRequestId = 3;

const vemri_crypto::session::StaticIdentity& workstation() {
  static const auto identity = vemri_crypto::session::StaticIdentity::generate();
  FUZZ_CHECK(identity);
  return *identity;
}

void deliver(FakePhone& phone, const std::vector<Bytes>& frames) {
  for (const auto& frame : frames) phone.transport().deliver(frame);
}

// Answers the one sealed request as the input says and records what was sealed for it.
void answer(FakePhone& phone, const SeenRequest& request, fuzz::Input& in,
            std::set<std::uint8_t>& sealed_types) {
  const std::size_t count = 1 + in.byte() % 4;
  std::vector<Bytes> held_back;  // a sealed response that the next one overtakes
  for (std::size_t i = 0; i < count; ++i) {
    const std::uint8_t mode = in.byte();
    Bytes piece = in.chunk();
    switch (mode % 3) {
      case 0: {
        // The request's own id in place of the response's, when there is room for one.
        if (mode & 4 && piece.size() >= 9) {
          for (int k = 0; k < 8; ++k) {
            piece[1 + k] = static_cast<std::uint8_t>(request.request_id >> (56 - 8 * k));
          }
        }
        if (ble_test::id_of(piece) == request.request_id && !piece.empty()) {
          sealed_types.insert(piece[0]);
        }
        auto frames = phone.frames_of_reply(std::move(piece));
        // Neighbouring middle frames swapped, as the input says.
        for (std::size_t f = 1; mode & 8 && f + 2 < frames.size(); ++f) {
          if (in.byte() & 1) std::swap(frames[f], frames[f + 1]);
        }
        if (mode & 32 && held_back.empty()) {
          held_back = std::move(frames);
          break;
        }
        deliver(phone, frames);
        if (mode & 16) deliver(phone, frames);  // a replay
        deliver(phone, std::exchange(held_back, {}));
        break;
      }
      case 1: phone.reply_unopenable(request.request_id); break;
      default: phone.transport().deliver(std::move(piece)); break;
    }
  }
  deliver(phone, held_back);
  phone.transport().end_stream();
}

asio::awaitable<bool> call(TransportPhoneClient& client, std::uint8_t op) {
  switch (op % 6) {
    case 0: co_return (co_await client.list_identities()).has_value();
    case 1: {
      vemri_agent::phone::SignRequest request;
      request.public_key = {1, 2, 3};
      request.data = {4, 5, 6};
      co_return (co_await client.sign(std::move(request))).has_value();
    }
    case 2: co_return (co_await client.authorize_window(5)).has_value();
    case 3: co_return (co_await client.generate_key("ed25519", 0, "k")).has_value();
    case 4: co_return (co_await client.fetch_metadata()).has_value();
    default: co_return (co_await client.active_window()).has_value();
  }
}

// Whether a call may succeed on a response of this type: its own answer, and for the window
// status also a refusal (which reads as no window).
bool succeeds_on(std::uint8_t op, std::uint8_t type) {
  constexpr std::uint8_t kTypes[] = {0x03, 0x04, 0x0c, 0x0f, 0x11, 0x0c};
  constexpr std::uint8_t kRefusal = 0x05;
  return type == kTypes[op % 6] || (op % 6 == 5 && type == kRefusal);
}

// Assembles a client around a link established beside the radio and makes the one call.
asio::awaitable<bool> serve(std::shared_ptr<FakeTransport> transport, FakePhone& phone,
                            std::uint8_t op) {
  auto link = vemri_crypto::link::SecureLink::initiator(workstation(), phone.static_key());
  FUZZ_CHECK(link);
  phone.establish(*link);
  auto client = TransportPhoneClient::assemble(
      co_await asio::this_coro::executor, std::move(transport), std::move(*link), kFirstRequestId);
  const bool succeeded = co_await call(*client, op);
  co_return succeeded;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::Input in(data, size);
  const std::uint8_t op = in.byte();
  const std::size_t fragment_size = 8 + in.byte() % 64;
  auto transport = std::make_shared<FakeTransport>(fragment_size);
  FakePhone phone(*transport);
  std::set<std::uint8_t> sealed_types;
  phone.script = [&](FakePhone& p, const SeenRequest& request) {
    if (request.sealed) answer(p, request, in, sealed_types);
  };
  // Runs until every task is done, the client's reader included.
  boost::asio::io_context io;
  auto served = asio::co_spawn(io, serve(transport, phone, op), asio::use_future);
  io.run();
  const bool succeeded = served.get();
  if (succeeded) {
    FUZZ_CHECK(std::ranges::any_of(sealed_types,
                                   [&](std::uint8_t type) { return succeeds_on(op, type); }));
  }
  return 0;
}
