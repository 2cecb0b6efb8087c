/*
 * Acts as a PhoneClient that forwards to a running ssh-agent over its Unix socket. Each operation
 * opens a connection of its own through ask() to send one framed message and read one answer.
 * list_identities turns the agent's keys into KeyMetadata, with the comment as id and name. sign
 * records every request under the mutex before forwarding it, and when tampering is on it corrupts
 * the returned blob. requests() copies the record under the same lock, since handlers call sign
 * from two threads.
 */
#include "ssh_agent_phone.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "sshkey/wire.hpp"
#include "vemri_agent/codec.hpp"
#include "vemri_agent/endpoint/endpoint.hpp"

namespace vemri_agent::testing {

namespace {

namespace asio = boost::asio;
using vemri_core::Error;
using vemri_core::fail;
using vemri_core::KeyAlgorithm;
using vemri_core::SignatureAlgorithm;

constexpr std::uint8_t kRequestIdentities = 11;
constexpr std::uint8_t kIdentitiesAnswer = 12;
constexpr std::uint8_t kSignResponse = 14;
constexpr std::string_view kDeletedMark = "deleted";

// Used when the agent's answer is not in the form asked for.
Error unexpected_answer() { return Error::malformed("unexpected ssh-agent answer"); }

// One request to the agent and its answer, on a connection of its own.
asio::awaitable<Result<Bytes>> ask(const std::filesystem::path& socket, const Bytes& request) {
  endpoint::AgentStream stream(co_await asio::this_coro::executor);
  auto [ec] = co_await stream.async_connect(socket.native(), asio::as_tuple(asio::use_awaitable));
  if (ec) co_return fail(Error::phone_unavailable());
  if (!(co_await codec::write_message(stream, request))) co_return fail(Error::phone_unavailable());
  auto answer = co_await codec::read_message(stream);
  if (!answer || !*answer) co_return fail(Error::phone_unavailable());
  co_return std::move(**answer);
}

// Ed25519, or RSA with the size of its modulus, as the key blob says.
std::optional<KeyAlgorithm> algorithm_of(sshkey::wire::ByteSpan blob) {
  sshkey::wire::Reader reader(blob);
  const auto name = reader.string();
  if (!name) return std::nullopt;
  if (sshkey::wire::as_text(*name) == "ssh-ed25519") return KeyAlgorithm::ed25519();
  if (sshkey::wire::as_text(*name) != "ssh-rsa") return std::nullopt;
  const auto exponent = reader.string();
  auto modulus = reader.string();
  if (!exponent || !modulus) return std::nullopt;
  while (!modulus->empty() && modulus->front() == 0) *modulus = modulus->subspan(1);
  if (modulus->empty()) return std::nullopt;
  auto bits = static_cast<std::uint32_t>(modulus->size() * 8);
  for (std::uint8_t top = modulus->front(); (top & 0x80) == 0; top <<= 1) --bits;
  return KeyAlgorithm::rsa(bits);
}

// The ssh-agent sign flags that ask for RSA with SHA-256 or SHA-512; every other algorithm sends
// no flags.
std::uint32_t flags_for(SignatureAlgorithm algorithm) {
  switch (algorithm) {
    case SignatureAlgorithm::RsaSha2_256: return 2;
    case SignatureAlgorithm::RsaSha2_512: return 4;
    default: return 0;
  }
}

}  // namespace

asio::awaitable<Result<std::vector<vemri_core::KeyMetadata>>> SshAgentPhone::list_identities() {
  // The identities request is a single type byte.
  auto answer = co_await ask(socket_, Bytes(1, kRequestIdentities));
  if (!answer) co_return fail(answer.error());
  sshkey::wire::Reader reader(*answer);
  const auto type = reader.u8();
  const auto count = reader.u32();
  // A wrong type or a missing count fails the whole list.
  if (type != kIdentitiesAnswer || !count) co_return fail(unexpected_answer());
  std::vector<vemri_core::KeyMetadata> keys;
  for (std::uint32_t i = 0; i < *count; ++i) {
    const auto blob = reader.string();
    const auto comment = reader.string();
    if (!blob || !comment) co_return fail(unexpected_answer());
    const auto algorithm = algorithm_of(*blob);
    if (!algorithm) continue;  // key types the phone never holds
    vemri_core::KeyMetadata key;
    key.comment = std::string(sshkey::wire::as_text(*comment));
    // The comment serves as id and name alike, so keys are told apart by comment.
    key.key_id = {key.comment};
    key.name = key.comment;
    key.public_key.assign(blob->begin(), blob->end());
    key.algorithm = *algorithm;
    // Only a comment ending in the mark gives a deleted key, as for id_deleted.
    key.state = key.comment.ends_with(kDeletedMark) ? vemri_core::KeyState::Deleted
                                                    : vemri_core::KeyState::Active;
    keys.push_back(std::move(key));
  }
  co_return keys;
}

asio::awaitable<Result<Bytes>> SshAgentPhone::sign(phone::SignRequest request) {
  sshkey::wire::Writer writer;
  // The request is a type byte, the key blob, the data and the flags.
  writer.u8(13);
  if (!writer.string(request.public_key) || !writer.string(request.data)) {
    co_return fail(unexpected_answer());
  }
  writer.u32(flags_for(request.algorithm));
  {
    // Recorded before ssh-agent is asked, so a request counts even if the agent then refuses it.
    std::lock_guard lock(mutex_);
    requests_.push_back(request);
  }
  auto answer = co_await ask(socket_, writer.bytes());
  if (!answer) co_return fail(answer.error());
  sshkey::wire::Reader reader(*answer);
  const auto type = reader.u8();
  const auto signature = reader.string();
  // Any other answer, including an agent failure, becomes a decline.
  if (type != kSignResponse || !signature) co_return fail(Error::declined("ssh-agent refused"));
  Bytes blob(signature->begin(), signature->end());
  // Flipping one bit of the last byte makes the signature no longer verify against the key. An
  // empty blob is left as it is.
  if (tamper_ && !blob.empty()) blob.back() ^= 0x01;
  co_return blob;
}

std::vector<phone::SignRequest> SshAgentPhone::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

}  // namespace vemri_agent::testing
