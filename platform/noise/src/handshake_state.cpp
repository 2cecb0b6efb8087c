/*
 * Drives the XX handshake through three messages whose token lists sit in kPattern, indexed by
 * next_message_. write_message and read_message each check the turn and walk one message's tokens
 * through the SymmetricState: they hash the ephemeral keys, seal or open the static key and mix in
 * Diffie-Hellman results. They then seal or open the payload. Success advances next_message_,
 * while a failure after the tokens have started sets aborted_ for good. After the third message,
 * split hands back the two transport directions, ordered for this side's role.
 */
#include "noise/handshake_state.hpp"

#include <array>

namespace noise {
namespace {

enum class Token { E, S, EE, ES, SE };

// The initiator sends e; the responder sends e, ee, s, es; the initiator sends s, se. Even indices
// are the initiator's messages.
constexpr std::array<Token, 1> kFirst{Token::E};
constexpr std::array<Token, 4> kSecond{Token::E, Token::EE, Token::S, Token::ES};
constexpr std::array<Token, 2> kThird{Token::S, Token::SE};
constexpr std::array<std::span<const Token>, 3> kPattern{kFirst, kSecond, kThird};

// The token is a Diffie-Hellman step: after it the cipher has a key.
bool is_dh(Token t) { return t == Token::EE || t == Token::ES || t == Token::SE; }

}  // namespace

std::expected<HandshakeState, Error> HandshakeState::initialize(const Config& config) {
  auto static_key = keypair_from_private(config.static_private);
  if (!static_key) return std::unexpected(static_key.error());
  std::optional<KeyPair> ephemeral;
  if (config.ephemeral_private) {
    auto injected = keypair_from_private(*config.ephemeral_private);
    if (!injected) return std::unexpected(injected.error());
    ephemeral = std::move(*injected);
  }
  auto symmetric = SymmetricState::initialize();
  if (!symmetric) return std::unexpected(symmetric.error());
  // XX has no pre-messages, so the prologue is the only thing mixed in before the first token.
  if (auto mixed = symmetric->mix_hash(config.prologue); !mixed) {
    return std::unexpected(mixed.error());
  }
  return HandshakeState(config.role, std::move(*static_key), std::move(ephemeral),
                        std::move(*symmetric));
}

HandshakeState::HandshakeState(Role role, KeyPair static_key, std::optional<KeyPair> ephemeral,
                               SymmetricState symmetric)
    : role_(role),
      static_(std::move(static_key)),
      ephemeral_(std::move(ephemeral)),
      symmetric_(std::move(symmetric)) {}

// Messages 0 and 2 are the initiator's and message 1 the responder's; an aborted or finished
// handshake is nobody's turn.
bool HandshakeState::is_my_turn() const {
  if (aborted_ || is_finished()) return false;
  const bool initiator_writes = next_message_ % 2 == 0;
  return initiator_writes == (role_ == Role::Initiator);
}

// Turn errors come back before any token is touched, so callers return them without aborting.
std::expected<void, Error> HandshakeState::usable_for(bool writing) const {
  if (aborted_) return std::unexpected(Error::Aborted);
  if (is_finished() || is_my_turn() != writing) return std::unexpected(Error::OutOfTurn);
  return {};
}

// Predicts the next message's length for this payload: 32 bytes per key, plus a 16-byte tag on the
// static key and on the payload once a DH token has keyed the cipher. For message 1 with no
// payload, the tokens E, EE, S and ES give 32 + (32 + 16), and the payload tag adds 16, for 96.
std::size_t HandshakeState::written_length(std::size_t payload_length) const {
  bool keyed = symmetric_.has_key();
  std::size_t length = 0;
  for (Token t : kPattern[next_message_]) {
    if (t == Token::E) length += kDhLength;
    if (t == Token::S) length += kDhLength + (keyed ? kTagLength : 0);
    keyed = keyed || is_dh(t);
  }
  return length + payload_length + (keyed ? kTagLength : 0);
}

std::expected<void, Error> HandshakeState::mix_dh(bool local_static, bool remote_static) {
  const std::optional<PublicKey>& remote = remote_static ? remote_static_ : remote_ephemeral_;
  // A key the pattern needs but that was never set is reported as Error::Crypto.
  if ((!local_static && !ephemeral_) || !remote) return std::unexpected(Error::Crypto);
  auto shared = dh(local_static ? static_.private_key : ephemeral_->private_key, *remote);
  if (!shared) return std::unexpected(shared.error());
  // The shared secret is mixed in as input key material, which yields a new chaining key and a new
  // cipher key.
  return symmetric_.mix_key(shared->view());
}

namespace {

// Runs one token's Diffie-Hellman step: which local and remote keys meet depends on the role.
template <typename Mix>
std::expected<void, Error> dh_token(Token t, Role role, Mix&& mix) {
  const bool initiator = role == Role::Initiator;
  switch (t) {
    case Token::EE: return mix(false, false);
    // The initiator's es joins its ephemeral with the responder's static key, and the responder
    // reaches the same secret with its static key and the initiator's ephemeral; se is the mirror
    // of this.
    case Token::ES: return initiator ? mix(false, true) : mix(true, false);
    case Token::SE: return initiator ? mix(true, false) : mix(false, true);
    default: return {};
  }
}

}  // namespace

std::expected<void, Error> HandshakeState::write_tokens(Bytes& out) {
  for (Token t : kPattern[next_message_]) {
    if (t == Token::E) {
      // An ephemeral injected through Config is used as it is; otherwise one is generated the
      // first time e is written.
      if (!ephemeral_) {
        auto fresh = generate_keypair();
        if (!fresh) return std::unexpected(fresh.error());
        ephemeral_ = std::move(*fresh);
      }
      out.insert(out.end(), ephemeral_->public_key.begin(), ephemeral_->public_key.end());
      if (auto m = symmetric_.mix_hash(ephemeral_->public_key); !m) return m;
    } else if (t == Token::S) {
      // The key is sealed under the current key, adding a tag, because in XX an ee always comes
      // before s.
      auto sealed = symmetric_.encrypt_and_hash(static_.public_key);
      if (!sealed) return std::unexpected(sealed.error());
      out.insert(out.end(), sealed->begin(), sealed->end());
    } else if (auto m = dh_token(t, role_, [this](bool ls, bool rs) { return mix_dh(ls, rs); });
               !m) {
      return m;
    }
  }
  return {};
}

std::expected<Bytes, Error> HandshakeState::write_message(std::span<const std::uint8_t> payload) {
  if (auto usable = usable_for(true); !usable) return std::unexpected(usable.error());
  // The length is checked before any token runs, so a payload that is too long leaves the state
  // untouched and not aborted.
  if (written_length(payload.size()) > kMaxMessageLength) return std::unexpected(Error::TooLong);
  Bytes out;
  auto written = write_tokens(out);
  std::expected<Bytes, Error> sealed_payload =
      written ? symmetric_.encrypt_and_hash(payload) : std::unexpected(written.error());
  if (!sealed_payload) {
    // The hash and chaining key may already hold this message's tokens, so the state cannot be
    // resumed.
    aborted_ = true;
    return std::unexpected(sealed_payload.error());
  }
  out.insert(out.end(), sealed_payload->begin(), sealed_payload->end());
  ++next_message_;
  return out;
}

std::expected<void, Error> HandshakeState::read_tokens(std::span<const std::uint8_t>& in) {
  for (Token t : kPattern[next_message_]) {
    if (t == Token::E) {
      if (in.size() < kDhLength) return std::unexpected(Error::Truncated);
      PublicKey key{};
      std::copy_n(in.begin(), kDhLength, key.begin());
      in = in.subspan(kDhLength);
      remote_ephemeral_ = key;
      if (auto m = symmetric_.mix_hash(key); !m) return m;
    } else if (t == Token::S) {
      // Whether the static key carries a tag depends on the key, mirroring written_length; it is
      // 48 bytes in both XX messages that carry s.
      const std::size_t length = kDhLength + (symmetric_.has_key() ? kTagLength : 0);
      if (in.size() < length) return std::unexpected(Error::Truncated);
      auto opened = symmetric_.decrypt_and_hash(in.first(length));
      if (!opened) return std::unexpected(opened.error());
      in = in.subspan(length);
      PublicKey key{};
      std::copy(opened->begin(), opened->end(), key.begin());
      remote_static_ = key;
    } else if (auto m = dh_token(t, role_, [this](bool ls, bool rs) { return mix_dh(ls, rs); });
               !m) {
      return m;
    }
  }
  return {};
}

std::expected<Bytes, Error> HandshakeState::read_message(std::span<const std::uint8_t> message) {
  // An overlong message is refused before the turn check and without aborting.
  if (message.size() > kMaxMessageLength) return std::unexpected(Error::TooLong);
  if (auto usable = usable_for(false); !usable) return std::unexpected(usable.error());
  std::span<const std::uint8_t> rest = message;
  auto read = read_tokens(rest);
  std::expected<Bytes, Error> payload =
      read ? symmetric_.decrypt_and_hash(rest) : std::unexpected(read.error());
  if (!payload) {
    aborted_ = true;
    return payload;
  }
  ++next_message_;
  return payload;
}

std::expected<TransportState, Error> HandshakeState::split() const {
  if (aborted_) return std::unexpected(Error::Aborted);
  if (!is_finished()) return std::unexpected(Error::NotFinished);
  auto ciphers = symmetric_.split();
  if (!ciphers) return std::unexpected(ciphers.error());
  auto& [from_initiator, from_responder] = *ciphers;
  // Each side sends with the key for its own direction and receives with the other side's key.
  if (role_ == Role::Initiator) {
    return TransportState(std::move(from_initiator), std::move(from_responder));
  }
  return TransportState(std::move(from_responder), std::move(from_initiator));
}

}  // namespace noise
