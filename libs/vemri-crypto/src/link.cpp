/*
 * Drives the workstation's pinned link to the phone through three states held in one variant:
 * Handshaking while the XX messages are exchanged, Established once finish has checked the phone's
 * key against the pin and entered transport mode, and Failed after a handshake error. Callers
 * alternate next_handshake_message and read_handshake_message until is_handshake_finished, then
 * call finish once. After that, seal, open and open_at carry traffic. No call moves the link out
 * of Failed.
 */
#include "vemri_crypto/link.hpp"

#include <algorithm>

namespace vemri_crypto::link {

using vemri_core::Bytes;
using vemri_core::Error;
using vemri_core::fail;
using vemri_core::Result;
using vemri_core::Status;

namespace {

constexpr vemri_core::Reason kFailed = "link handshake failed";
constexpr vemri_core::Reason kNotEstablished = "link is not established";

}  // namespace

// Keeps an Established state as it is and turns every other state, Handshaking included, into
// Failed. finish uses it to put back a state it took but could not use, so an Established link
// stays Established and a Failed one stays Failed.
LinkState state_or_failed(LinkState state) {
  if (auto* established = std::get_if<LinkState::Established>(&state.value)) {
    return LinkState{std::move(*established)};
  }
  return LinkState{LinkState::Failed{}};
}

// A pin of any length but 32 is refused before a handshake is started. The pin is copied into the
// link, so the caller's span need not outlive it.
Result<SecureLink> SecureLink::initiator(const session::StaticIdentity& identity,
                                         std::span<const std::uint8_t> expected_peer) {
  if (expected_peer.size() != session::kKeyLength) {
    return fail(Error::malformed("expected peer key must be 32 bytes"));
  }
  auto handshake = session::Handshake::start(identity, false);
  if (!handshake) return fail(handshake.error());
  session::PublicKey expected{};
  std::copy(expected_peer.begin(), expected_peer.end(), expected.begin());
  return SecureLink(LinkState{LinkState::Handshaking{std::move(*handshake)}}, expected);
}

Result<std::optional<Bytes>> SecureLink::next_handshake_message() {
  if (state_.holds<LinkState::Failed>()) return fail(Error::protocol(kFailed));
  auto* handshaking = std::get_if<LinkState::Handshaking>(&state_.value);
  // Both an Established link and one waiting on the phone's reply yield no message rather than an
  // error, so a caller can ask again after every read.
  if (!handshaking || !handshaking->handshake.is_my_turn()) return std::nullopt;
  auto message = handshaking->handshake.write_message();
  if (!message) return fail(message.error());
  return std::optional<Bytes>(std::move(*message));
}

Status SecureLink::read_handshake_message(std::span<const std::uint8_t> message) {
  if (state_.holds<LinkState::Failed>()) return fail(Error::protocol(kFailed));
  auto* handshaking = std::get_if<LinkState::Handshaking>(&state_.value);
  if (!handshaking) return fail(Error::protocol("handshake message after establishment"));
  auto read = handshaking->handshake.read_message(message);
  // The phone's reply carries its static key, and the workstation's own goes out only in the
  // message after it: a phone other than the pinned one is stopped here, before it learns it.
  const auto& peer = handshaking->handshake.remote_static();
  if (read && peer) read = session::verify_peer_key(*peer, expected_peer_);
  // A failed read or a key mismatch fails the link for good. A message read while Established is
  // refused above, and the state is left as it was.
  if (!read) state_ = LinkState{LinkState::Failed{}};
  return read;
}

bool SecureLink::is_handshake_finished() const {
  const auto* handshaking = std::get_if<LinkState::Handshaking>(&state_.value);
  return handshaking && handshaking->handshake.is_finished();
}

Result<session::PublicKey> SecureLink::finish() {
  // The state is swapped for Failed first. Any error below then leaves the link Failed with the
  // handshake spent: an unfinished handshake, a mismatched key or a failed transport split.
  LinkState taken = std::exchange(state_, LinkState{LinkState::Failed{}});
  auto* handshaking = std::get_if<LinkState::Handshaking>(&taken.value);
  if (!handshaking) {
    state_ = state_or_failed(std::move(taken));
    return fail(Error::protocol("link is not handshaking"));
  }
  auto session = std::move(handshaking->handshake).finish();
  if (!session) return fail(session.error());
  const session::PublicKey peer = session->remote_static();
  // This checks against the same pin as the read did, and it also marks the session verified,
  // which into_transport requires.
  if (auto verified = session->verify_peer(expected_peer_); !verified) {
    return fail(verified.error());
  }
  auto secure = std::move(*session).into_transport();
  if (!secure) return fail(secure.error());
  state_ = LinkState{LinkState::Established{std::move(*secure)}};
  return peer;
}

Result<Bytes> SecureLink::seal(std::span<const std::uint8_t> plaintext) {
  auto* established = std::get_if<LinkState::Established>(&state_.value);
  if (!established) return fail(Error::protocol(kNotEstablished));
  return established->session.encrypt(plaintext);
}

Result<Bytes> SecureLink::open(std::span<const std::uint8_t> message) {
  auto* established = std::get_if<LinkState::Established>(&state_.value);
  if (!established) return fail(Error::protocol(kNotEstablished));
  return established->session.decrypt(message);
}

Result<Bytes> SecureLink::open_at(std::uint64_t nonce, std::span<const std::uint8_t> message) {
  auto* established = std::get_if<LinkState::Established>(&state_.value);
  if (!established) return fail(Error::protocol(kNotEstablished));
  return established->session.decrypt_at(nonce, message);
}

// Lists the fresh nonces from the receive counter up to ahead beyond it, both ends included. For
// example, with the counter at 0, ahead 2 and nonce 1 already opened, the result is {0, 2}. The
// list is empty unless the link is Established.
std::vector<std::uint64_t> SecureLink::receive_nonces(std::uint64_t ahead) const {
  const auto* established = std::get_if<LinkState::Established>(&state_.value);
  if (!established) return {};
  const auto& session = established->session;
  std::vector<std::uint64_t> nonces;
  for (std::uint64_t nonce = session.receive_nonce(); nonce <= session.receive_nonce() + ahead;
       ++nonce) {
    if (session.fresh(nonce)) nonces.push_back(nonce);
  }
  return nonces;
}

}  // namespace vemri_crypto::link
