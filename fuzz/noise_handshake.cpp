// The XX handshake in either role, its peer's messages delivered as they are, altered, or
// replaced by arbitrary bytes, with reads out of turn in between. A failed read aborts the
// handshake for good, an out-of-turn read changes nothing, a finished handshake knows only the
// real peer's static key, and when both ends finish they share the hash and both directions
// of transport.
#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>

#include "check.hpp"
#include "input.hpp"
#include "noise/dh.hpp"
#include "noise/handshake_state.hpp"

namespace {

using fuzz::Bytes;
using noise::HandshakeState;
using noise::Role;

// Fixed keys, ephemeral ones included, so that every input replays exactly.
constexpr std::array<std::uint8_t, 32> key(std::uint8_t seed) {
  std::array<std::uint8_t, 32> k{};
  for (std::size_t i = 0; i < k.size(); ++i) k[i] = static_cast<std::uint8_t>(seed + 7 * i);
  return k;
}
constexpr auto kLocalStatic = key(1);
constexpr auto kLocalEphemeral = key(2);
constexpr auto kPeerStatic = key(3);
constexpr auto kPeerEphemeral = key(4);

HandshakeState start(Role role, const std::array<std::uint8_t, 32>& s,
                     const std::array<std::uint8_t, 32>& e) {
  auto state =
      HandshakeState::initialize({.role = role,
                                  .prologue = {},
                                  .static_private = s,
                                  .ephemeral_private = std::span<const std::uint8_t, 32>(e)});
  FUZZ_CHECK(state);
  return std::move(*state);
}

// Reads a message the local end expects; checks the abort rule.
bool local_reads(HandshakeState& local, const Bytes& message, const Bytes* expected_payload) {
  const auto payload = local.read_message(message);
  if (!payload) {
    FUZZ_CHECK(local.is_aborted());
    FUZZ_CHECK(local.read_message(message).error() == noise::Error::Aborted || local.is_my_turn());
    return false;
  }
  if (expected_payload) FUZZ_CHECK(*payload == *expected_payload);
  return true;
}

void check_finished(HandshakeState& local, HandshakeState& peer) {
  const auto peer_key = noise::keypair_from_private(kPeerStatic);
  FUZZ_CHECK(peer_key);
  FUZZ_CHECK(local.remote_static() == peer_key->public_key);
  if (!peer.is_finished()) return;
  FUZZ_CHECK(local.handshake_hash() == peer.handshake_hash());
  auto a = local.split();
  auto b = peer.split();
  FUZZ_CHECK(a && b);
  const Bytes hello = {'h', 'i'};
  for (auto [from, to] : {std::pair{&*a, &*b}, std::pair{&*b, &*a}}) {
    const auto sealed = from->write_message(hello);
    FUZZ_CHECK(sealed);
    const auto opened = to->read_message(*sealed);
    FUZZ_CHECK(opened && *opened == hello);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::Input in(data, size);
  const bool responder = in.byte() & 1;
  HandshakeState local =
      start(responder ? Role::Responder : Role::Initiator, kLocalStatic, kLocalEphemeral);
  HandshakeState peer =
      start(responder ? Role::Initiator : Role::Responder, kPeerStatic, kPeerEphemeral);
  bool peer_in_step = true;  // every message so far reached the peer unchanged
  while (!local.is_finished() && !in.empty()) {
    const std::uint8_t action = in.byte();
    const Bytes payload = in.chunk();
    if (local.is_my_turn()) {
      // Reading out of turn is refused and changes nothing.
      if (action & 4) FUZZ_CHECK(local.read_message(payload).error() == noise::Error::OutOfTurn);
      auto message = local.write_message(payload);
      if (!message) return 0;
      if (action & 1) in.alter(*message);
      if (peer_in_step && !peer.is_my_turn() && !peer.is_finished()) {
        const bool read = peer.read_message(*message).has_value();
        peer_in_step = read && !(action & 1);
      } else {
        peer_in_step = false;
      }
      continue;
    }
    if (action & 4) {
      FUZZ_CHECK(local.write_message(payload).error() == noise::Error::OutOfTurn);
    }
    std::optional<Bytes> message;
    if (peer_in_step && peer.is_my_turn() && !(action & 2)) {
      auto written = peer.write_message(payload);
      FUZZ_CHECK(written);
      message = std::move(*written);
    } else {
      message = in.chunk();
    }
    const bool unchanged = peer_in_step && !(action & 2) && !(action & 1);
    if (action & 1) in.alter(*message);
    if (!local_reads(local, *message, unchanged ? &payload : nullptr)) return 0;
    peer_in_step = peer_in_step && unchanged;
  }
  if (local.is_finished()) check_finished(local, peer);
  return 0;
}
