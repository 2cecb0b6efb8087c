// The workstation's secure link against a phone playing the responder, every phone message
// delivered, altered or replaced as the input says, then sealed traffic both ways with
// altered, replayed, dropped and overtaking messages. The link is established only with the
// pinned phone and then stays established; a failed handshake is final; an open that fails
// changes nothing; what opens is exactly what the phone sealed, under its own nonce, once.
#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include "check.hpp"
#include "input.hpp"
#include "vemri_crypto/link.hpp"
#include "vemri_crypto/session.hpp"

namespace {

using vemri_core::Bytes;
using vemri_crypto::link::LinkState;
using vemri_crypto::link::SecureLink;
using vemri_crypto::session::Handshake;
using vemri_crypto::session::SecureSession;
using vemri_crypto::session::StaticIdentity;

StaticIdentity identity(std::uint8_t seed) {
  std::array<std::uint8_t, 32> key{};
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(seed * 31 + i);
  auto made = StaticIdentity::from_private(key);
  FUZZ_CHECK(made);
  return std::move(*made);
}

const StaticIdentity& workstation() {
  static const StaticIdentity id = identity(1);
  return id;
}
const StaticIdentity& phone() {
  static const StaticIdentity id = identity(2);
  return id;
}
const StaticIdentity& stranger() {
  static const StaticIdentity id = identity(3);
  return id;
}

// The handshake; the phone's session once the link is established.
std::optional<SecureSession> handshake(SecureLink& link, fuzz::Input& in, bool pinned) {
  auto phone_side = Handshake::start(phone(), true);
  FUZZ_CHECK(phone_side);
  bool in_step = true;
  while (!link.is_handshake_finished()) {
    const std::uint8_t action = in.byte();
    auto ours = link.next_handshake_message();
    if (!ours) {
      FUZZ_CHECK(link.state().holds<LinkState::Failed>());
      return std::nullopt;
    }
    if (*ours) {
      if (action & 1) in.alter(**ours);
      in_step = in_step && !(action & 1) && phone_side->read_message(**ours).has_value();
      continue;
    }
    Bytes reply;
    if (in_step && !(action & 2)) {
      auto written = phone_side->write_message();
      FUZZ_CHECK(written);
      reply = std::move(*written);
    } else {
      reply = in.chunk();
    }
    if (action & 1) in.alter(reply);
    in_step = in_step && !(action & 3);
    if (!link.read_handshake_message(reply)) {
      FUZZ_CHECK(link.state().holds<LinkState::Failed>());
      FUZZ_CHECK(!link.read_handshake_message(reply));
      FUZZ_CHECK(!link.seal(reply));
      return std::nullopt;
    }
    if (in.empty()) return std::nullopt;
  }
  const auto peer = link.finish();
  if (!peer) {
    FUZZ_CHECK(link.state().holds<LinkState::Failed>());
    return std::nullopt;
  }
  // Only the pinned phone gets this far; a stranger's key never does.
  FUZZ_CHECK(pinned);
  FUZZ_CHECK(std::ranges::equal(*peer, phone().public_key()));
  FUZZ_CHECK(link.state().holds<LinkState::Established>());
  if (!in_step) return std::nullopt;
  auto session = std::move(*phone_side).finish();
  FUZZ_CHECK(session && session->verify_peer(workstation().public_key()));
  auto secure = std::move(*session).into_transport();
  FUZZ_CHECK(secure);
  return std::move(*secure);
}

void traffic(SecureLink& link, SecureSession& phone_session, fuzz::Input& in) {
  std::optional<Bytes> last_sealed;
  bool dropped = false;
  while (!in.empty()) {
    const std::uint8_t action = in.byte();
    const Bytes plaintext = in.chunk();
    if (action & 8) {
      const auto sealed = link.seal(plaintext);
      FUZZ_CHECK(sealed);
      const auto opened = phone_session.decrypt(*sealed);
      FUZZ_CHECK(opened && *opened == plaintext);
      continue;
    }
    auto sealed = phone_session.encrypt(plaintext);
    FUZZ_CHECK(sealed);
    // After a dropped message nothing opens at the receive counter, which waits for it.
    if (dropped) {
      FUZZ_CHECK(!link.open(*sealed));
      continue;
    }
    if (action & 4) {
      dropped = true;
      continue;
    }
    if (action & 2 && last_sealed) {
      FUZZ_CHECK(!link.open(*last_sealed));  // a replay
    }
    if (action & 16) {
      // The next message overtakes this one: it opens under its own nonce, once, and this
      // one still opens after it.
      const Bytes later_plaintext = in.chunk();
      const auto later = phone_session.encrypt(later_plaintext);
      FUZZ_CHECK(later);
      const auto nonces = link.receive_nonces(1);
      FUZZ_CHECK(nonces.size() == 2 && nonces[1] == nonces[0] + 1);
      FUZZ_CHECK(!link.open(*later));
      const auto opened_later = link.open_at(nonces[1], *later);
      FUZZ_CHECK(opened_later && *opened_later == later_plaintext);
      FUZZ_CHECK(!link.open_at(nonces[1], *later));
      FUZZ_CHECK(link.receive_nonces(1) == std::vector<std::uint64_t>{nonces[0]});
      const auto opened = link.open(*sealed);
      FUZZ_CHECK(opened && *opened == plaintext);
      FUZZ_CHECK(!link.open(*later) && !link.open_at(nonces[0], *sealed));
      last_sealed = *later;
      continue;
    }
    if (action & 1) {
      Bytes altered = *sealed;
      in.alter(altered);
      FUZZ_CHECK(!link.open(altered));
      FUZZ_CHECK(link.state().holds<LinkState::Established>());
    }
    const auto opened = link.open(*sealed);
    FUZZ_CHECK(opened && *opened == plaintext);
    last_sealed = std::move(*sealed);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::Input in(data, size);
  const bool pinned = (in.byte() & 1) == 0;
  auto link =
      SecureLink::initiator(workstation(), pinned ? phone().public_key() : stranger().public_key());
  FUZZ_CHECK(link);
  auto phone_session = handshake(*link, in, pinned);
  if (phone_session) traffic(*link, *phone_session, in);
  return 0;
}
