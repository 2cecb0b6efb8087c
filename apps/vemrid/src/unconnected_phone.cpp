/*
 * A phone client that never reaches a phone. It lists no keys and refuses every signature request
 * with phone_unavailable.
 */
#include "vemrid/unconnected_phone.hpp"

namespace vemrid {

boost::asio::awaitable<vemri_core::Result<std::vector<vemri_core::KeyMetadata>>>
UnconnectedPhone::list_identities() {
  // An empty list is a success, not an error, so clients see an agent that holds no keys.
  co_return std::vector<vemri_core::KeyMetadata>{};
}

boost::asio::awaitable<vemri_core::Result<vemri_core::Bytes>> UnconnectedPhone::sign(
    vemri_agent::phone::SignRequest) {
  co_return vemri_core::fail(vemri_core::Error::phone_unavailable());
}

}  // namespace vemrid
