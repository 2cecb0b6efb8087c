/*
 * Runs the pairing handshake as initiator without a pinned key. The caller alternates
 * write_message and read_message until is_finished, then calls finish once to get the phone's
 * static key and the six-digit code. finish empties the held handshake before anything can fail.
 * After that, whether it succeeded or not, every call reports the pairing as already finished.
 */
#include "vemri_crypto/pairing_flow.hpp"

namespace vemri_crypto::pairing_flow {

using vemri_core::Bytes;
using vemri_core::Error;
using vemri_core::fail;
using vemri_core::Result;
using vemri_core::Status;

namespace {

constexpr vemri_core::Reason kAlreadyFinished = "pairing handshake already finished";

}  // namespace

Result<WorkstationPairing> WorkstationPairing::start(const session::StaticIdentity& identity) {
  auto handshake = session::Handshake::start(identity, false);
  if (!handshake) return fail(handshake.error());
  return WorkstationPairing(std::move(*handshake));
}

Result<Bytes> WorkstationPairing::write_message() {
  if (!handshake_) return fail(Error::protocol(kAlreadyFinished));
  return handshake_->write_message();
}

Status WorkstationPairing::read_message(std::span<const std::uint8_t> message) {
  if (!handshake_) return fail(Error::protocol(kAlreadyFinished));
  return handshake_->read_message(message);
}

bool WorkstationPairing::is_finished() const { return handshake_ && handshake_->is_finished(); }

Result<PairingOutcome> WorkstationPairing::finish() {
  if (!handshake_) return fail(Error::protocol(kAlreadyFinished));
  // The handshake is moved out and the optional is reset first, so a failure below still ends the
  // pairing.
  session::Handshake handshake = std::move(*handshake_);
  handshake_.reset();
  auto session = std::move(handshake).finish();
  if (!session) return fail(session.error());
  // Pinning to the key this same handshake presented always succeeds; the code compared by
  // the user is what ties the key to the phone in their hand.
  const session::PublicKey peer = session->remote_static();
  if (auto verified = session->verify_peer(peer); !verified) return fail(verified.error());
  return PairingOutcome{peer, session->short_authentication_string()};
}

}  // namespace vemri_crypto::pairing_flow
