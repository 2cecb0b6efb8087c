/*
 * Replays recorded Noise handshake vectors from JSON files found in a directory named by an
 * environment variable. Each file's "vectors" array is scanned, and only entries whose protocol
 * name equals noise::kProtocolName are used. For each entry, party builds an initiator and a
 * responder HandshakeState from the init_/resp_ fields. replay then alternates messages between
 * them through check_message until the handshake ends, checks the hash and learned static keys,
 * splits both sides and continues with transport messages. The test fails when no matching vector
 * was found at all.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "noise/handshake_state.hpp"
#include "noise/types.hpp"
#include "sshkey/testing/bytes.hpp"
#include "support/json.hpp"

// Replays every Noise_XX_25519_ChaChaPoly_BLAKE2b vector of every JSON file in the vector
// directory (cacophony format) through our own initiator and responder.
namespace {

namespace json = test_support::json;
using noise::Bytes;
using sshkey::testing::from_hex;

std::filesystem::path vector_directory() {
  // VEMRI_NOISE_VECTORS overrides VEMRI_DEFAULT_NOISE_VECTORS; a variable set to the empty string
  // counts as unset, and neither set gives an empty path.
  for (const char* name : {"VEMRI_NOISE_VECTORS", "VEMRI_DEFAULT_NOISE_VECTORS"}) {
    if (const char* dir = std::getenv(name); dir && *dir) return dir;
  }
  return {};
}

// A hex field of a vector; an absent field is none, a present one that is not hex fails.
std::optional<Bytes> hex_field(const json::Value& vector, std::string_view name) {
  const json::Value* field = vector.member(name);
  // An absent field is not a failure; callers decide whether it is optional.
  if (!field) return std::nullopt;
  const std::string* text = field->string();
  auto bytes = text ? from_hex(*text) : std::nullopt;
  // A present field that is not a string, or not valid hex, records a non-fatal failure and still
  // returns none.
  EXPECT_TRUE(bytes) << name << " is not a hex string";
  return bytes;
}

std::string protocol_of(const json::Value& vector) {
  for (const char* key : {"name", "protocol_name"}) {
    // Accepts either key, "name" first. A vector with neither gets an empty name, which never
    // equals kProtocolName, so it is skipped.
    if (const json::Value* v = vector.member(key); v && v->string()) return *v->string();
  }
  return {};
}

std::optional<noise::HandshakeState> party(const json::Value& vector, noise::Role role,
                                           std::string_view prefix) {
  const std::string p(prefix);
  // A missing prologue defaults to empty bytes.
  auto prologue = hex_field(vector, p + "prologue").value_or(Bytes{});
  auto static_key = hex_field(vector, p + "static");
  auto ephemeral = hex_field(vector, p + "ephemeral");
  // The fixed-extent spans below require exactly kDhLength bytes, so sizes are checked first.
  if (!static_key || static_key->size() != noise::kDhLength || !ephemeral ||
      ephemeral->size() != noise::kDhLength) {
    ADD_FAILURE() << p << "static and " << p << "ephemeral must be 32-byte keys";
    return std::nullopt;
  }
  auto state = noise::HandshakeState::initialize({
      .role = role,
      .prologue = prologue,
      .static_private = std::span<const std::uint8_t, noise::kDhLength>(*static_key),
      .ephemeral_private = std::span<const std::uint8_t, noise::kDhLength>(*ephemeral),
  });
  if (!state) {
    ADD_FAILURE() << "cannot initialise the " << p << " side";
    return std::nullopt;
  }
  return std::move(*state);
}

// One message: the sender's output must equal the recorded ciphertext and the receiver must
// recover the recorded payload from it.
template <typename Write, typename Read>
void check_message(std::size_t index, const json::Value& message, Write&& write, Read&& read) {
  // Failures inside are tagged with the message index. An ASSERT here returns only from this
  // helper, so callers check HasFatalFailure afterwards.
  SCOPED_TRACE("message " + std::to_string(index));
  auto payload = hex_field(message, "payload");
  auto ciphertext = hex_field(message, "ciphertext");
  ASSERT_TRUE(payload && ciphertext) << "payload and ciphertext are required";
  auto written = write(*payload);
  ASSERT_TRUE(written);
  EXPECT_EQ(*written, *ciphertext);
  // The receiver reads the recorded ciphertext rather than the written one, so reading is tested
  // even when writing differed.
  auto opened = read(*ciphertext);
  ASSERT_TRUE(opened);
  EXPECT_EQ(*opened, *payload);
}

void replay(const json::Value& vector) {
  auto initiator = party(vector, noise::Role::Initiator, "init_");
  auto responder = party(vector, noise::Role::Responder, "resp_");
  ASSERT_TRUE(initiator && responder);
  const json::Value* messages_field = vector.member("messages");
  const json::Array* messages = messages_field ? messages_field->array() : nullptr;
  ASSERT_TRUE(messages) << "a vector needs its messages";

  // Messages alternate from the initiator: the handshake's three, then transport messages.
  std::size_t index = 0;
  // Even indices come from the initiator. The handshake loop stops once the initiator is finished,
  // and index carries over to the transport loop.
  for (; index < messages->size() && !initiator->is_finished(); ++index) {
    const bool from_initiator = index % 2 == 0;
    auto& sender = from_initiator ? *initiator : *responder;
    auto& receiver = from_initiator ? *responder : *initiator;
    // The state's own turn tracking must agree with the alternation assumed here.
    ASSERT_TRUE(sender.is_my_turn());
    check_message(
        index, (*messages)[index], [&](const Bytes& p) { return sender.write_message(p); },
        [&](const Bytes& c) { return receiver.read_message(c); });
    // Stops the replay once check_message hit a fatal failure, because later messages depend on
    // earlier state.
    if (::testing::Test::HasFatalFailure()) return;
  }
  // Fails if the vector ran out of messages before both sides finished.
  ASSERT_TRUE(initiator->is_finished() && responder->is_finished());
  EXPECT_EQ(initiator->handshake_hash(), responder->handshake_hash());
  if (auto expected = hex_field(vector, "handshake_hash")) {
    EXPECT_EQ(Bytes(initiator->handshake_hash().begin(), initiator->handshake_hash().end()),
              *expected);
  }
  // For each side, the learned remote static key is compared with the recorded value when one is
  // given, and always with the peer's local static key.
  for (auto [side, peer, prefix] : {std::tuple{&*initiator, &*responder, "init_"},
                                    std::tuple{&*responder, &*initiator, "resp_"}}) {
    if (auto remote = hex_field(vector, std::string(prefix) + "remote_static")) {
      ASSERT_TRUE(side->remote_static());
      EXPECT_EQ(Bytes(side->remote_static()->begin(), side->remote_static()->end()), *remote);
    }
    ASSERT_TRUE(side->remote_static());
    EXPECT_EQ(*side->remote_static(), peer->local_static());
  }

  auto initiator_transport = initiator->split();
  auto responder_transport = responder->split();
  ASSERT_TRUE(initiator_transport && responder_transport);
  // Transport messages keep the same parity. With three handshake messages, index 3 is odd, so the
  // responder sends the first transport message.
  for (; index < messages->size(); ++index) {
    const bool from_initiator = index % 2 == 0;
    auto& sender = from_initiator ? *initiator_transport : *responder_transport;
    auto& receiver = from_initiator ? *responder_transport : *initiator_transport;
    check_message(
        index, (*messages)[index], [&](const Bytes& p) { return sender.write_message(p); },
        [&](const Bytes& c) { return receiver.read_message(c); });
    if (::testing::Test::HasFatalFailure()) return;
  }
}

TEST(NoiseVectors, ReplaysEveryVectorOfTheProtocol) {
  const auto dir = vector_directory();
  ASSERT_FALSE(dir.empty()) << "set VEMRI_NOISE_VECTORS to the vector directory";
  ASSERT_TRUE(std::filesystem::is_directory(dir)) << dir;
  std::vector<std::filesystem::path> files;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    if (entry.is_regular_file() && entry.path().extension() == ".json") {
      files.push_back(entry.path());
    }
  }
  // Sorted so vectors replay in the same order on every run.
  std::sort(files.begin(), files.end());

  std::size_t replayed = 0;
  for (const auto& file : files) {
    SCOPED_TRACE(file.string());
    std::ifstream in(file, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    auto document = json::parse(text.str());
    ASSERT_TRUE(document) << "not valid JSON";
    const json::Value* vectors_field = document->member("vectors");
    const json::Array* vectors = vectors_field ? vectors_field->array() : nullptr;
    ASSERT_TRUE(vectors) << "no \"vectors\" array";
    for (std::size_t i = 0; i < vectors->size(); ++i) {
      // Other protocols in the same files are skipped and not counted.
      if (protocol_of((*vectors)[i]) != noise::kProtocolName) continue;
      SCOPED_TRACE("vector " + std::to_string(i));
      replay((*vectors)[i]);
      ++replayed;
    }
  }
  // Guards against a directory that holds no vector for this protocol, which would otherwise pass
  // vacuously.
  EXPECT_GT(replayed, 0u) << "no " << noise::kProtocolName << " vector in " << dir;
}

}  // namespace
