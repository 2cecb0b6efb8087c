// One agent connection served by the handler over a socket pair, the client's bytes from the
// input, and a phone that signs truly, signs something else, answers with arbitrary bytes or
// declines, as the input says. Whatever the client sends, every signature that reaches it
// passes the daemon's own check against the key and data it asked to sign, and every answer
// is a well-formed agent message.
#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <cstdint>
#include <memory>
#include <vector>

#include "check.hpp"
#include "input.hpp"
#include "sshkey/wire.hpp"
#include "vemri_agent/codec.hpp"
#include "vemri_agent/handler.hpp"
#include "vemri_crypto/verify.hpp"

namespace {

namespace asio = boost::asio;
using vemri_core::Bytes;
using vemri_core::Error;
using vemri_core::KeyAlgorithm;
using vemri_core::KeyMetadata;
using vemri_core::Result;
using vemri_core::SignatureAlgorithm;

// The phone's Ed25519 key is fixed so that seeds can name its blob.
class Ed25519Signer {
 public:
  Ed25519Signer() {
    std::array<std::uint8_t, 32> seed{};
    // Seed bytes 1 to 32 give the same key, and so the same blob, on every run.
    for (std::size_t i = 0; i < seed.size(); ++i) seed[i] = static_cast<std::uint8_t>(i + 1);
    key_.reset(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), seed.size()));
    std::array<std::uint8_t, 32> point{};
    std::size_t size = point.size();
    FUZZ_CHECK(key_ && EVP_PKEY_get_raw_public_key(key_.get(), point.data(), &size) == 1);
    sshkey::wire::Writer w;
    // The blob is in SSH wire form: the string "ssh-ed25519" followed by the string of the 32-byte
    // public point.
    FUZZ_CHECK(w.string(std::string_view("ssh-ed25519")) && w.string(point));
    blob_ = w.take();
  }

  const Bytes& blob() const { return blob_; }

  // An SSH signature blob over the message.
  Bytes sign(std::span<const std::uint8_t> message) const {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    std::array<std::uint8_t, 64> signature{};
    std::size_t size = signature.size();
    // Ed25519 is signed in one shot with no digest, so both the digest and the engine are null.
    FUZZ_CHECK(ctx && EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key_.get()) == 1);
    FUZZ_CHECK(EVP_DigestSign(ctx.get(), signature.data(), &size, message.data(), message.size()) ==
               1);
    sshkey::wire::Writer w;
    FUZZ_CHECK(w.string(std::string_view("ssh-ed25519")) && w.string(signature));
    return w.take();
  }

 private:
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key_{nullptr, EVP_PKEY_free};
  Bytes blob_;
};

const Ed25519Signer& signer() {
  // A function-local static builds the key once per process, not once per input.
  static const Ed25519Signer s;
  return s;
}

KeyMetadata key(std::string id, Bytes blob, KeyAlgorithm algorithm, vemri_core::KeyState state) {
  KeyMetadata k;
  k.key_id = {std::move(id)};
  k.public_key = std::move(blob);
  k.algorithm = algorithm;
  k.state = state;
  return k;
}

// What the phone returned for one sign request.
struct Signed {
  vemri_agent::phone::SignRequest request;
  Bytes signature;
};

class ScriptedPhone final : public vemri_agent::phone::PhoneClient {
 public:
  explicit ScriptedPhone(fuzz::Input script) : script_(script) {}

  asio::awaitable<Result<std::vector<KeyMetadata>>> list_identities() override {
    // Three keys: an active Ed25519 key the signer really holds, an active RSA entry whose blob is
    // just three bytes, and a key marked Deleted.
    co_return std::vector<KeyMetadata>{
        key("ed", signer().blob(), KeyAlgorithm::ed25519(), vemri_core::KeyState::Active),
        key("rsa", {'r', 's', 'a'}, KeyAlgorithm::rsa(3072), vemri_core::KeyState::Active),
        key("gone", {'o', 'l', 'd'}, KeyAlgorithm::ed25519(), vemri_core::KeyState::Deleted)};
  }

  asio::awaitable<Result<Bytes>> sign(vemri_agent::phone::SignRequest request) override {
    Bytes signature;
    // Each sign request consumes one script byte. Mod 4 it chooses a true signature, a signature
    // over the data with a zero appended, arbitrary bytes taken from the script, or a refusal.
    switch (script_.byte() % 4) {
      case 0: signature = signer().sign(request.data); break;
      case 1: {
        Bytes other = request.data;
        other.push_back(0);
        signature = signer().sign(other);
        break;
      }
      case 2: signature = script_.chunk(); break;
      default: co_return vemri_core::fail(Error::declined("no"));
    }
    // Every answer except a refusal is recorded with its request, so check_answer can test the
    // signature against what was actually asked.
    answered.push_back({std::move(request), signature});
    co_return signature;
  }

  std::vector<Signed> answered;

 private:
  fuzz::Input script_;
};

// Accepts a host-key signature that is exactly "ok", so that bindings are reachable.
class FakeVerifier final : public vemri_protocol::agent::HostKeyVerifier {
 public:
  vemri_core::Status verify_host_key_signature(
      std::span<const std::uint8_t>, std::span<const std::uint8_t>,
      std::span<const std::uint8_t> signature) const override {
    // Accepting the fixed text "ok" lets the fuzzer build host-key bindings that pass; any other
    // signature fails verification.
    if (sshkey::wire::as_text(signature) == "ok") return {};
    return vemri_core::fail(Error::verification("host key signature is invalid"));
  }
};

// Write errors are ignored. Shutting down the send side gives the handler end-of-stream after the
// input, so its run can finish.
asio::awaitable<void> write_all(vemri_agent::endpoint::AgentStream& client, Bytes bytes) {
  boost::system::error_code ignored;
  co_await asio::async_write(client, asio::buffer(bytes),
                             asio::redirect_error(asio::use_awaitable, ignored));
  client.shutdown(asio::socket_base::shutdown_send, ignored);
}

asio::awaitable<void> read_answers(vemri_agent::endpoint::AgentStream& client,
                                   std::vector<Bytes>& answers) {
  for (;;) {
    // The loop stops on a read error or on an empty message, which is what the end of the stream
    // yields.
    auto answer = co_await vemri_agent::codec::read_message(client);
    if (!answer || !*answer) co_return;
    answers.push_back(std::move(**answer));
  }
}

void check_answer(const Bytes& answer, const std::vector<Signed>& answered) {
  FUZZ_CHECK(!answer.empty());
  const std::uint8_t type = answer[0];
  // These are the SSH agent protocol's failure, success, identities answer, sign response and
  // extension failure message numbers; any other type fails the check.
  FUZZ_CHECK(type == 5 || type == 6 || type == 12 || type == 14 || type == 28);
  if (type != 14) return;
  // A sign response must be the type byte followed by exactly one SSH string.
  sshkey::wire::Reader r(std::span<const std::uint8_t>(answer).subspan(1));
  const auto signature = r.string();
  FUZZ_CHECK(signature && r.empty());
  // The signature must equal one the phone returned and must verify against that request's key,
  // algorithm and data. The wrong-data and arbitrary answers must therefore never reach the
  // client.
  const bool checked = std::ranges::any_of(answered, [&](const Signed& s) {
    return std::ranges::equal(s.signature, *signature) &&
           vemri_crypto::verify::verify_agent_signature(s.request.public_key, s.request.algorithm,
                                                        s.request.data, *signature)
               .has_value();
  });
  FUZZ_CHECK(checked);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::Input in(data, size);
  // The first chunk scripts the phone's answers, and the rest is the client's byte stream.
  const Bytes script = in.chunk();
  const Bytes stream = in.rest();

  asio::io_context io;
  auto phone = std::make_shared<ScriptedPhone>(fuzz::Input(script.data(), script.size()));
  // Each input gets a fresh registry and its own handler, so no state carries over between inputs.
  vemri_agent::handler::ConnectionHandler<FakeVerifier> handler(
      phone, std::make_shared<vemri_agent::handler::LockedRegistry>(), FakeVerifier{},
      vemri_crypto::verify::verify_agent_signature, std::chrono::seconds(5));
  vemri_agent::endpoint::AgentStream client(io);
  auto server = std::make_unique<vemri_agent::endpoint::AgentStream>(io);
  asio::local::connect_pair(client, *server);

  std::vector<Bytes> answers;
  bool served = false;
  // No exception may escape run. The Status it returns is not checked; only the fact that it
  // completed is recorded.
  asio::co_spawn(io, handler.run(std::move(server)), [&](std::exception_ptr e, vemri_core::Status) {
    FUZZ_CHECK(!e);
    served = true;
  });
  asio::co_spawn(io, write_all(client, stream), asio::detached);
  asio::co_spawn(io, read_answers(client, answers), asio::detached);
  // run returns once all three coroutines have finished, so `answers` and `phone->answered` are
  // complete when they are checked below.
  io.run();
  // The handler must finish even though the client only closed its sending side.
  FUZZ_CHECK(served);
  for (const auto& answer : answers) check_answer(answer, phone->answered);
  return 0;
}
