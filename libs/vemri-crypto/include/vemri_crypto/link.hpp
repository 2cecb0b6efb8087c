#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <variant>
#include <vector>

#include "vemri_core/error.hpp"
#include "vemri_core/metadata.hpp"
#include "vemri_crypto/session.hpp"

// The workstation's end of the encrypted channel to the paired phone: runs the XX handshake
// as initiator, pins the phone's static key, then seals and opens messages. It sends and
// receives nothing itself.
namespace vemri_crypto::link {

struct LinkState {
  struct Handshaking {
    session::Handshake handshake;
  };
  struct Established {
    session::SecureSession session;
  };
  // Terminal: no operation leads out of it.
  struct Failed {};

  std::variant<Handshaking, Established, Failed> value;

  template <typename S>
  bool holds() const {
    return std::holds_alternative<S>(value);
  }
};

// Established with the same session when it was established, Failed for anything else (a
// handshake it held is discarded).
LinkState state_or_failed(LinkState state);

class SecureLink {
 public:
  // A link in the Handshaking state, pinned to the expected phone key (32 bytes).
  static vemri_core::Result<SecureLink> initiator(const session::StaticIdentity& identity,
                                                  std::span<const std::uint8_t> expected_peer);

  // The next handshake message to send, or none when it is not ours to write (also once
  // established).
  vemri_core::Result<std::optional<vemri_core::Bytes>> next_handshake_message();
  // One handshake message from the phone; a message that fails, or that shows a static key
  // other than the pinned one, leaves the link failed.
  vemri_core::Status read_handshake_message(std::span<const std::uint8_t> message);
  // Handshaking and no message of the pattern left.
  bool is_handshake_finished() const;
  // Completes the handshake and checks the phone's key; the result is that key. Any failure
  // leaves the link failed.
  vemri_core::Result<session::PublicKey> finish();

  // Only when established; failures never change the state.
  vemri_core::Result<vemri_core::Bytes> seal(std::span<const std::uint8_t> plaintext);
  // At the receive counter, the next nonce of the phone's messages.
  vemri_core::Result<vemri_core::Bytes> open(std::span<const std::uint8_t> message);
  // Under one of the nonces receive_nonces() gives; any other is refused without an attempt.
  // An open that succeeds takes its nonce: no message opens twice.
  vemri_core::Result<vemri_core::Bytes> open_at(std::uint64_t nonce,
                                                std::span<const std::uint8_t> message);
  // The nonces a message of the phone may still open under, from the receive counter to at
  // most `ahead` after it, lowest first: the counter's, and the later ones no message has
  // taken yet. None until established. `ahead` is at most noise::ReplayWindow::kSpan.
  std::vector<std::uint64_t> receive_nonces(std::uint64_t ahead) const;

  const LinkState& state() const { return state_; }
  const session::PublicKey& expected_peer() const { return expected_peer_; }

 private:
  SecureLink(LinkState state, const session::PublicKey& expected_peer)
      : state_(std::move(state)), expected_peer_(expected_peer) {}

  LinkState state_;
  session::PublicKey expected_peer_;
};

}  // namespace vemri_crypto::link
