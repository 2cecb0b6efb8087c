#pragma once

#include <gtest/gtest.h>

#include <boost/asio/awaitable.hpp>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "async/notifier.hpp"
#include "sshkey/testing/bytes.hpp"
#include "sshkey/wire.hpp"
#include "vemri_ble/transport.hpp"
#include "vemri_crypto/session.hpp"
#include "vemri_protocol/framing.hpp"
#include "vemri_protocol/testing/frames.hpp"

// The phone's end of the radio, in process: a transport that hands every complete request to
// a script and delivers the frames the script answers with.
namespace pair_test {

using vemri_core::Bytes;
using vemri_core::Error;
using vemri_core::Result;
using vemri_core::Status;

inline constexpr std::uint8_t kPairingStatus = 0x08;
inline constexpr std::uint8_t kPairingHandshake = 0x06;
inline constexpr std::uint8_t kPairingConfirm = 0x07;

// A request as the phone reads it.
struct SeenRequest {
  std::uint16_t message_id = 0;  // of its frames
  std::uint64_t request_id = 0;
  std::uint8_t type = 0;
  Bytes message;          // of a handshake request
  bool accepted = false;  // of a confirmation
};

inline SeenRequest read_request(std::uint16_t message_id, std::span<const std::uint8_t> bytes) {
  sshkey::wire::Reader r(bytes);
  SeenRequest seen{message_id, 0, 0, {}, false};
  seen.type = r.u8().value_or(0);
  seen.request_id = r.u64().value_or(0);
  if (seen.type == kPairingHandshake) {
    const auto message = r.string();
    EXPECT_TRUE(message);
    if (message) seen.message.assign(message->begin(), message->end());
  } else if (seen.type == kPairingConfirm) {
    seen.accepted = r.u8().value_or(2) == 1;
  }
  EXPECT_TRUE(r.empty()) << "request of type " << int(seen.type) << " has trailing bytes";
  return seen;
}

// Phone responses in their wire form.
inline Bytes header(std::uint8_t type, std::uint64_t id) {
  sshkey::wire::Writer w;
  w.u8(type).u64(id);
  return w.take();
}
inline Bytes state(std::uint64_t id, bool scanned, bool stored) {
  auto out = header(0x09, id);
  out.push_back(scanned);
  out.push_back(stored);
  return out;
}
inline Bytes handshake_reply(std::uint64_t id, const Bytes& reply, const Bytes& signing_key) {
  sshkey::wire::Writer w;
  w.raw(header(0x06, id));
  EXPECT_TRUE(w.string(reply) && w.string(std::string_view("ok")) && w.string(signing_key));
  return w.take();
}
inline Bytes refusal(std::uint64_t id, std::string_view reason) {
  sshkey::wire::Writer w;
  w.raw(header(0x05, id));
  EXPECT_TRUE(w.string(reason));
  return w.take();
}
inline Bytes no_identities(std::uint64_t id) {
  sshkey::wire::Writer w;
  w.raw(header(0x03, id)).u32(0);
  return w.take();
}
inline Bytes window(std::uint64_t id) {
  sshkey::wire::Writer w;
  w.raw(header(0x0c, id)).u64(0);
  EXPECT_TRUE(w.string(std::string_view("")));
  return w.take();
}

using vemri_protocol::testing::frames_of;

class FakeTransport : public vemri_ble::transport::Transport {
 public:
  // Answers one complete request with the messages to send back (none: silence).
  using Script = std::function<std::vector<Bytes>(const SeenRequest&)>;

  explicit FakeTransport(Script script, std::size_t fragment_size = 20)
      : script_(std::move(script)), fragment_size_(fragment_size) {}

  std::size_t fragment_size() const override { return fragment_size_; }

  boost::asio::awaitable<Status> send(Bytes frame) override {
    if (fail_sends) co_return vemri_core::fail(Error::phone_unavailable());
    EXPECT_LE(frame.size(), fragment_size_);
    const std::uint16_t id = frame.size() >= 3 ? (frame[1] << 8 | frame[2]) : 0;
    auto message = reassembler_.accept(frame);
    EXPECT_TRUE(message) << "the workstation sent a frame the phone refuses";
    if (message && *message) {
      requests.push_back(read_request(id, (*message)->bytes));
      for (auto& response : script_(requests.back())) {
        for (auto& f : frames_of(id, std::move(response), fragment_size_)) deliver(std::move(f));
      }
    }
    co_return Status{};
  }

  boost::asio::awaitable<Result<Bytes>> recv() override {
    while (inbox_.empty()) {
      if (ended_) co_return vemri_core::fail(Error::phone_unavailable());
      co_await arrived_.wait();
    }
    Bytes frame = std::move(inbox_.front());
    inbox_.pop_front();
    co_return frame;
  }

  // Delivers one raw frame to the workstation.
  void deliver(Bytes frame) {
    inbox_.push_back(std::move(frame));
    arrived_.notify();
  }
  // Ends the notification stream once the delivered frames are read.
  void end_stream() {
    ended_ = true;
    arrived_.notify();
  }

  std::vector<SeenRequest> requests;
  bool fail_sends = false;

 private:
  Script script_;
  std::size_t fragment_size_;
  vemri_protocol::framing::Reassembler reassembler_{65536, 4};
  std::deque<Bytes> inbox_;
  bool ended_ = false;
  async::Notifier arrived_;
};

// Ed25519 public keys (those of RFC 8032's first two test vectors) as a phone's metadata
// signing key.
inline const Bytes kSigningKey =
    sshkey::testing::hex("d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a");
inline const Bytes kOtherSigningKey =
    sshkey::testing::hex("3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c");

// A phone app that follows the pairing: it reports the scan after a number of probes, answers
// the handshake as the XX responder and reports the pairing stored after a number of answers.
struct PhoneOptions {
  int unscanned_probes = 0;
  int unstored_answers = 0;
  Bytes first_signing_key = kSigningKey;
  Bytes second_signing_key = {};
  std::uint64_t id_offset = 0;  // added to the request id in each response
};

class Phone {
 public:
  explicit Phone(PhoneOptions options = {}) : options_(std::move(options)) {}

  std::vector<Bytes> operator()(const SeenRequest& r) {
    const std::uint64_t id = r.request_id + options_.id_offset;
    switch (r.type) {
      case kPairingStatus:
        if (!confirmed_) return {state(id, probes_++ >= options_.unscanned_probes, false)};
        return {stored_state(id)};
      case kPairingHandshake: return {answer_handshake(id, r.message)};
      case kPairingConfirm: confirmed_ = true; return {stored_state(id)};
    }
    ADD_FAILURE() << "unexpected request type " << int(r.type);
    return {};
  }

  const vemri_crypto::session::StaticIdentity& identity() const { return identity_; }
  const std::string& code() const { return code_; }

 private:
  Bytes stored_state(std::uint64_t id) {
    return state(id, true, answers_after_confirm_++ >= options_.unstored_answers);
  }

  Bytes answer_handshake(std::uint64_t id, const Bytes& message) {
    EXPECT_TRUE(handshake_.read_message(message));
    const bool first = rounds_++ == 0;
    const Bytes& key = first ? options_.first_signing_key : options_.second_signing_key;
    if (!handshake_.is_my_turn()) {
      auto session = std::move(handshake_).finish();
      EXPECT_TRUE(session);
      if (session) code_ = session->short_authentication_string();
      return handshake_reply(id, {}, key);
    }
    auto reply = handshake_.write_message();
    EXPECT_TRUE(reply);
    return handshake_reply(id, reply.value_or(Bytes{}), key);
  }

  static vemri_crypto::session::StaticIdentity generate() {
    auto identity = vemri_crypto::session::StaticIdentity::generate();
    EXPECT_TRUE(identity);
    return std::move(*identity);
  }
  static vemri_crypto::session::Handshake responder(
      const vemri_crypto::session::StaticIdentity& identity) {
    auto handshake = vemri_crypto::session::Handshake::start(identity, true);
    EXPECT_TRUE(handshake);
    return std::move(*handshake);
  }

  PhoneOptions options_;
  vemri_crypto::session::StaticIdentity identity_ = generate();
  vemri_crypto::session::Handshake handshake_ = responder(identity_);
  std::string code_;
  int probes_ = 0;
  int rounds_ = 0;
  int answers_after_confirm_ = 0;
  bool confirmed_ = false;
};

// The error of a failed result, checked by its display text (kind prefix and reason).
inline void expect_error(const Status& result, std::string_view display) {
  ASSERT_FALSE(result.has_value()) << "expected " << display;
  EXPECT_EQ(result.error().display(), display);
}

}  // namespace pair_test
