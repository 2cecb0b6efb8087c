/*
 * Gives PhoneClient a fallback for every operation defined here: authorizing a window, generating
 * a key and fetching metadata each fail with phone_unavailable whatever arguments they get.
 */
#include "vemri_agent/phone.hpp"

namespace vemri_agent::phone {

using vemri_core::Error;
using vemri_core::fail;

boost::asio::awaitable<Result<WindowGrant>> PhoneClient::authorize_window(std::uint32_t) {
  co_return fail(Error::phone_unavailable());
}

boost::asio::awaitable<Result<GeneratedKeyInfo>> PhoneClient::generate_key(std::string_view,
                                                                           std::uint32_t,
                                                                           std::string_view) {
  co_return fail(Error::phone_unavailable());
}

boost::asio::awaitable<Result<Bytes>> PhoneClient::fetch_metadata() {
  co_return fail(Error::phone_unavailable());
}

boost::asio::awaitable<Result<std::optional<std::string>>> PhoneClient::active_window() {
  // Succeeds with an empty optional instead of failing, so a caller sees that no window is open
  // rather than an error.
  co_return std::optional<std::string>{};
}

}  // namespace vemri_agent::phone
