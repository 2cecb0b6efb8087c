#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "async/notifier.hpp"
#include "vemri_ble/transport.hpp"
#include "vemri_core/error.hpp"
#include "vemri_crypto/link.hpp"
#include "vemri_crypto/session.hpp"
#include "vemri_protocol/framing.hpp"

// The phone's end of the radio, in process: a frame transport whose writes reach a phone
// that plays the Noise responder and answers sealed requests as a test's script says.
namespace ble_test {

using vemri_core::Bytes;

// Frames in one direction; popping waits for the next one, none once closed and drained.
class FrameQueue {
 public:
  void push(Bytes frame);
  void close();
  boost::asio::awaitable<std::optional<Bytes>> pop();

 private:
  std::mutex mutex_;
  std::deque<Bytes> frames_;
  bool closed_ = false;
  async::Notifier arrived_;
};

// One complete request as the phone read it (opened first once the session is up).
struct SeenRequest {
  std::uint16_t frame_id = 0;  // the message id of its frames
  std::size_t frames = 0;
  std::uint64_t request_id = 0;
  std::uint8_t type = 0;
  Bytes body;  // everything after the request id
  bool sealed = false;
};

class FakePhone;

class FakeTransport final : public vemri_ble::transport::Transport {
 public:
  explicit FakeTransport(std::size_t fragment_size = 20) : fragment_size_(fragment_size) {}

  std::size_t fragment_size() const override { return fragment_size_; }
  // Hands the frame to the phone at once (unless writes are set to fail).
  boost::asio::awaitable<vemri_core::Status> send(Bytes frame) override;
  boost::asio::awaitable<vemri_core::Result<Bytes>> recv() override;

  void attach(FakePhone* phone) { phone_ = phone; }
  // Delivers one frame to the workstation.
  void deliver(Bytes frame) { inbox_.push(std::move(frame)); }
  // Ends the stream of received frames once the delivered ones are read.
  void end_stream() { inbox_.close(); }

  bool fail_writes = false;
  // How long each write takes, as a slow radio's would.
  std::chrono::milliseconds write_time{};
  std::size_t frames_written = 0;

 private:
  std::size_t fragment_size_;
  FakePhone* phone_ = nullptr;
  FrameQueue inbox_;
};

// Answers are written with the phone's own encoders below; a test's script decides what the
// phone says to each request. By default the session handshake is answered correctly and
// sealed requests get no answer.
class FakePhone {
 public:
  using Script = std::function<void(FakePhone&, const SeenRequest&)>;

  explicit FakePhone(FakeTransport& transport);

  const vemri_crypto::session::StaticIdentity& identity() const { return identity_; }
  std::span<const std::uint8_t> static_key() const { return identity_.public_key(); }

  // Called for every complete request, handshake requests included.
  Script script;
  std::vector<SeenRequest> requests;

  // Frames of one request arrive here.
  void receive(std::span<const std::uint8_t> frame);

  // The responder's step for one handshake request: the reply carries answer_id (the
  // request's own id when none) and the phone's next message, empty after the third.
  void answer_handshake(const SeenRequest& request, std::optional<std::uint64_t> answer_id = {});
  // Sends one response (sealed once the session is up), cut into frames with the message id
  // of its request (framing::message_id_for).
  void reply(Bytes response);
  // The frames reply() would send, sealed now, for a test to deliver in an order of its own.
  std::vector<Bytes> frames_of_reply(Bytes response);
  // Sends `size` octets that are no sealed message of this session.
  void reply_unopenable(std::uint64_t request_id, std::size_t size = 40);
  bool established() const { return session_.has_value(); }
  FakeTransport& transport() { return transport_; }
  // Runs the whole handshake with the workstation's link directly, without the radio.
  void establish(vemri_crypto::link::SecureLink& link);

 private:
  FakeTransport& transport_;
  vemri_crypto::session::StaticIdentity identity_;
  std::optional<vemri_crypto::session::Handshake> handshake_;
  std::optional<vemri_crypto::session::SecureSession> session_;
  vemri_protocol::framing::Reassembler reassembler_{65536, 4};
  std::size_t frames_seen_ = 0;
};

// Phone responses in their wire form.
namespace response {
Bytes identities(std::uint64_t id, std::size_t count);
Bytes signature(std::uint64_t id, std::span<const std::uint8_t> signature);
Bytes session_handshake(std::uint64_t id, std::span<const std::uint8_t> message);
Bytes window(std::uint64_t id, std::uint64_t expires, std::string_view description);
Bytes generated_key(std::uint64_t id, std::span<const std::uint8_t> blob, std::string_view name,
                    std::uint32_t code, std::uint32_t bits);
Bytes metadata(std::uint64_t id, std::span<const std::uint8_t> bundle);
Bytes refusal(std::uint64_t id, std::string_view reason);
}  // namespace response

// The request id of a response in wire form.
std::uint64_t id_of(std::span<const std::uint8_t> response);

}  // namespace ble_test
