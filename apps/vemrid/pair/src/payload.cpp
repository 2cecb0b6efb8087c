/*
 * Builds the pairing payload from three parts: the workstation's public static key from the
 * identity store, a 16-byte nonce from getrandom, and a display name made from the uname node
 * name. The build_payload overload without a host name reads the name itself and passes it on, so
 * workstation_name alone holds the naming rules.
 */
#include <sys/random.h>
#include <sys/utsname.h>

#include <cerrno>
#include <cstring>

#include "text/text.hpp"
#include "vemrid/pair/printout.hpp"

namespace vemrid::pair {

namespace {

using vemri_core::Bytes;
using vemri_core::Error;
using vemri_core::fail;
using vemri_core::Result;
using vemri_protocol::pairing::PairingPayload;

constexpr std::size_t kNonceLength = 16;

Result<Bytes> random_bytes(std::size_t count) {
  Bytes out(count);
  std::size_t filled = 0;
  // getrandom may fill less than asked, so the loop continues from where the last call stopped. It
  // retries an interrupted call and fails on any other error or on a zero return, so it never
  // spins.
  while (filled < count) {
    const ssize_t n = ::getrandom(out.data() + filled, count - filled, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return fail(Error::protocol("no secure randomness available"));
    filled += static_cast<std::size_t>(n);
  }
  return out;
}

}  // namespace

std::optional<std::string> host_name() {
  struct ::utsname names {};
  if (::uname(&names) != 0) return std::nullopt;
  // nodename need not be terminated; strnlen bounds the copy to the array.
  return std::string(names.nodename, ::strnlen(names.nodename, sizeof names.nodename));
}

std::string workstation_name(std::optional<std::string_view> host_name) {
  // A name that is not UTF-8 is replaced whole, not repaired. Control characters go before the
  // cut, so they do not use up any of the 64 bytes.
  if (!host_name || !text::is_utf8(*host_name)) return std::string(kFallbackName);
  const std::string visible = text::strip_control(*host_name);
  return std::string(text::truncate_utf8(visible, kMaxNameBytes));
}

Result<PairingPayload> build_payload(const vemri_agent::identity::WorkstationIdentityStore& store,
                                     std::optional<std::string_view> host_name) {
  auto identity = store.identity();
  if (!identity) return fail(std::move(identity.error()));
  auto nonce = random_bytes(kNonceLength);
  if (!nonce) return fail(std::move(nonce.error()));
  const auto key = identity->public_key();
  return PairingPayload{Bytes(key.begin(), key.end()), std::move(*nonce),
                        workstation_name(host_name)};
}

Result<PairingPayload> build_payload(const vemri_agent::identity::WorkstationIdentityStore& store) {
  const auto name = host_name();
  return build_payload(store, name ? std::optional<std::string_view>(*name) : std::nullopt);
}

}  // namespace vemrid::pair
