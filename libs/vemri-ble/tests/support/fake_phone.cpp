/*
 * Implements the in-process phone end of the radio. FakeTransport::send hands each frame the
 * workstation writes to FakePhone::receive, which reassembles frames into requests, opens them
 * once a session exists, records them and runs the test's script. answer_handshake plays the
 * responder one message at a time and, once the handshake finishes, installs the session that
 * seals every later reply. reply cuts a response into frames and pushes them into the transport's
 * inbox, where FakeTransport::recv pops them for the workstation. The response encoders write a
 * type byte, a 64-bit request id and then the fields.
 */
#include "support/fake_phone.hpp"

#include <gtest/gtest.h>

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <string>

#include "async/timeout.hpp"
#include "sshkey/wire.hpp"
#include "vemri_protocol/testing/frames.hpp"

namespace ble_test {

namespace asio = boost::asio;
using vemri_core::Error;
using vemri_core::Result;
using vemri_core::Status;

namespace {

// The handshake type, as both a request and a response.
constexpr std::uint8_t kSessionHandshake = 0x0a;

// Each phone gets a fresh identity, so two phones in one test have different static keys.
vemri_crypto::session::StaticIdentity generated() {
  auto identity = vemri_crypto::session::StaticIdentity::generate();
  EXPECT_TRUE(identity);
  return std::move(*identity);
}

// Every response starts with one type byte and a 64-bit request id; id_of reads them back in the
// same order.
sshkey::wire::Writer header(std::uint8_t type, std::uint64_t id) {
  sshkey::wire::Writer w;
  w.u8(type).u64(id);
  return w;
}

// Fields are length-prefixed strings; a refused write is recorded as a test failure.
void put(sshkey::wire::Writer& w, std::span<const std::uint8_t> bytes) {
  EXPECT_TRUE(w.string(bytes));
}
void put(sshkey::wire::Writer& w, std::string_view text) { EXPECT_TRUE(w.string(text)); }

}  // namespace

void FrameQueue::push(Bytes frame) {
  {
    std::lock_guard lock(mutex_);
    frames_.push_back(std::move(frame));
  }
  // The notify happens after the lock is released; pop re-checks the queue under the lock before
  // it waits again.
  arrived_.notify();
}

void FrameQueue::close() {
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
  }
  arrived_.notify();
}

asio::awaitable<std::optional<Bytes>> FrameQueue::pop() {
  for (;;) {
    {
      std::lock_guard lock(mutex_);
      // Queued frames are checked before closed_, so frames delivered before end_stream are still
      // read.
      if (!frames_.empty()) {
        Bytes frame = std::move(frames_.front());
        frames_.pop_front();
        co_return frame;
      }
      if (closed_) co_return std::nullopt;
    }
    // The wait happens outside the lock, so push can take it; after waking, the loop re-checks
    // everything.
    co_await arrived_.wait();
  }
}

asio::awaitable<Status> FakeTransport::send(Bytes frame) {
  // Every write lets other tasks run, as a radio write does, so that a writer that did not
  // keep others out would interleave its frames with theirs.
  co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
  if (write_time > std::chrono::milliseconds::zero()) co_await async::sleep(write_time);
  // The failure is returned only after the yield and the write delay, so a failed write still
  // takes time.
  if (fail_writes) co_return vemri_core::fail(Error::phone_unavailable());
  // Every frame must fit the fragment size, 20 by default.
  EXPECT_LE(frame.size(), fragment_size_);
  ++frames_written;
  // The phone runs inside send, so its script, and any reply it queues in the inbox, completes
  // before send returns.
  if (phone_) phone_->receive(frame);
  co_return Status{};
}

asio::awaitable<Result<Bytes>> FakeTransport::recv() {
  auto frame = co_await inbox_.pop();
  // A closed and drained inbox is the only way recv fails; it reports phone_unavailable.
  if (!frame) co_return vemri_core::fail(Error::phone_unavailable());
  co_return std::move(*frame);
}

FakePhone::FakePhone(FakeTransport& transport) : transport_(transport), identity_(generated()) {
  transport_.attach(this);
  // By default only clear handshake requests are answered; sealed requests get no answer.
  script = [](FakePhone& phone, const SeenRequest& request) {
    if (request.type == kSessionHandshake && !request.sealed) phone.answer_handshake(request);
  };
}

void FakePhone::receive(std::span<const std::uint8_t> frame) {
  ++frames_seen_;
  const bool first = !frame.empty() && (frame[0] & vemri_protocol::framing::FIRST);
  // A first frame arriving while earlier frames are still uncounted means a new request began
  // before the previous one was complete.
  EXPECT_FALSE(first && frames_seen_ > 1) << "frames of two requests interleave";
  auto message = reassembler_.accept(frame);
  ASSERT_TRUE(message) << "the workstation wrote a frame the phone refuses";
  // The outer result is a refusal, checked above; the inner one is empty while more frames are
  // still needed.
  if (!*message) return;

  SeenRequest seen;
  // Bytes 1 and 2 of the frame, big-endian, give its 16-bit message id.
  seen.frame_id = static_cast<std::uint16_t>(frame[1] << 8 | frame[2]);
  // The counter is reset to zero for the next request.
  seen.frames = std::exchange(frames_seen_, 0);
  Bytes plaintext = std::move((*message)->bytes);
  // The session is installed only after the reply to the third message, so every handshake request
  // is read in clear.
  if (session_) {
    auto opened = session_->decrypt(plaintext);
    ASSERT_TRUE(opened) << "a sealed request does not open";
    plaintext = std::move(*opened);
    seen.sealed = true;
  }
  sshkey::wire::Reader r(plaintext);
  // Missing fields read as 0, so a short request is still recorded.
  seen.type = r.u8().value_or(0);
  seen.request_id = r.u64().value_or(0);
  seen.body.assign(r.rest().begin(), r.rest().end());
  requests.push_back(seen);
  // The request is stored before the script runs, so the script and the test see it in requests.
  script(*this, requests.back());
}

void FakePhone::answer_handshake(const SeenRequest& request,
                                 std::optional<std::uint64_t> answer_id) {
  sshkey::wire::Reader r(request.body);
  const auto message = r.string();
  ASSERT_TRUE(message);
  // The responder is started lazily on the first handshake message.
  if (!handshake_) {
    auto started = vemri_crypto::session::Handshake::start(identity_, /*responder=*/true);
    ASSERT_TRUE(started);
    handshake_.emplace(std::move(*started));
  }
  ASSERT_TRUE(handshake_->read_message(*message));
  Bytes next;
  // After the third message it is not the phone's turn, so next stays empty.
  if (handshake_->is_my_turn()) {
    auto written = handshake_->write_message();
    ASSERT_TRUE(written);
    next = std::move(*written);
  }
  // answer_id lets a test answer with an id that matches no request.
  const auto id = answer_id.value_or(request.request_id);
  if (handshake_->is_finished()) {
    auto finished = std::move(*handshake_).finish();
    // Clearing the state lets a later handshake start over.
    handshake_.reset();
    ASSERT_TRUE(finished);
    const auto workstation = finished->remote_static();
    // The phone checks against the key it just read, so any workstation is accepted.
    ASSERT_TRUE(finished->verify_peer(workstation));
    auto secure = std::move(*finished).into_transport();
    ASSERT_TRUE(secure);
    // The answer to the third message still travels in clear.
    reply(response::session_handshake(id, next));
    // Installing the session after the clear reply means only later responses are sealed.
    session_.emplace(std::move(*secure));
    return;
  }
  reply(response::session_handshake(id, next));
}

void FakePhone::establish(vemri_crypto::link::SecureLink& link) {
  auto responder = vemri_crypto::session::Handshake::start(identity_, /*responder=*/true);
  ASSERT_TRUE(responder);
  // Initiator and responder messages alternate directly, with no radio involved.
  while (!link.is_handshake_finished()) {
    auto outgoing = link.next_handshake_message();
    ASSERT_TRUE(outgoing && *outgoing);
    ASSERT_TRUE(responder->read_message(**outgoing));
    // The responder finishes on reading the third message and writes no answer to it.
    if (responder->is_finished()) break;
    auto answer = responder->write_message();
    ASSERT_TRUE(answer);
    ASSERT_TRUE(link.read_handshake_message(*answer));
  }
  ASSERT_TRUE(link.finish());
  auto finished = std::move(*responder).finish();
  ASSERT_TRUE(finished);
  const auto workstation = finished->remote_static();
  ASSERT_TRUE(finished->verify_peer(workstation));
  auto secure = std::move(*finished).into_transport();
  ASSERT_TRUE(secure);
  session_.emplace(std::move(*secure));
}

std::vector<Bytes> FakePhone::frames_of_reply(Bytes message) {
  // The id is read before sealing, because the sealed bytes no longer show it.
  const auto id = id_of(message);
  if (session_) {
    auto sealed = session_->encrypt(message);
    EXPECT_TRUE(sealed);
    message = std::move(sealed).value_or(Bytes{});
  }
  // The frames' message id is derived from the request id, as the client expects for its answer.
  return vemri_protocol::testing::frames_of(vemri_protocol::framing::message_id_for(id),
                                            std::move(message), transport_.fragment_size());
}

void FakePhone::reply(Bytes message) {
  for (auto& frame : frames_of_reply(std::move(message))) transport_.deliver(std::move(frame));
}

void FakePhone::reply_unopenable(std::uint64_t request_id, std::size_t size) {
  // Plain 0x5a filler that was never sealed, so the session cannot open it.
  for (auto& frame :
       vemri_protocol::testing::frames_of(vemri_protocol::framing::message_id_for(request_id),
                                          Bytes(size, 0x5a), transport_.fragment_size()))
    transport_.deliver(std::move(frame));
}

std::uint64_t id_of(std::span<const std::uint8_t> response) {
  sshkey::wire::Reader r(response);
  // The type byte is skipped; a response too short to hold an id gives 0.
  r.u8();
  return r.u64().value_or(0);
}

namespace response {

// Record i: RSA 3072 for even positions, Ed25519 (with a bit size the client must ignore) for
// odd ones.
Bytes identities(std::uint64_t id, std::size_t count) {
  auto w = header(0x03, id);
  // The record count is a 32-bit value ahead of the records.
  w.u32(static_cast<std::uint32_t>(count));
  for (std::size_t i = 0; i < count; ++i) {
    put(w, "key" + std::to_string(i));
    put(w, "comment " + std::to_string(i));
    // Record 0, for example, is "key0", "comment 0", 1, 3072; record 1 ends 2, 256.
    w.u32(i % 2 == 0 ? 1 : 2).u32(i % 2 == 0 ? 3072 : 256);
  }
  return w.take();
}

Bytes signature(std::uint64_t id, std::span<const std::uint8_t> signature) {
  auto w = header(0x04, id);
  put(w, signature);
  return w.take();
}

Bytes session_handshake(std::uint64_t id, std::span<const std::uint8_t> message) {
  auto w = header(0x0a, id);
  put(w, message);
  return w.take();
}

Bytes window(std::uint64_t id, std::uint64_t expires, std::string_view description) {
  auto w = header(0x0c, id);
  // The 64-bit expiry comes before the description.
  w.u64(expires);
  put(w, description);
  return w.take();
}

Bytes generated_key(std::uint64_t id, std::span<const std::uint8_t> blob, std::string_view name,
                    std::uint32_t code, std::uint32_t bits) {
  auto w = header(0x0f, id);
  put(w, blob);
  put(w, name);
  // The code and the bit count follow the blob and the name.
  w.u32(code).u32(bits);
  return w.take();
}

Bytes metadata(std::uint64_t id, std::span<const std::uint8_t> bundle) {
  auto w = header(0x11, id);
  put(w, bundle);
  return w.take();
}

Bytes refusal(std::uint64_t id, std::string_view reason) {
  // The reason text is what the client logs in its "reason" field.
  auto w = header(0x05, id);
  put(w, reason);
  return w.take();
}

}  // namespace response

}  // namespace ble_test
