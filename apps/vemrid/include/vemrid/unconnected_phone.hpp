#pragma once

#include <boost/asio/awaitable.hpp>
#include <vector>

#include "vemri_agent/phone.hpp"
#include "vemri_core/error.hpp"
#include "vemri_core/metadata.hpp"

namespace vemrid {

// The phone client when no phone is to be contacted (not paired, or VEMRI_NO_BLE set): it lists
// no keys and refuses every signature; the optional operations keep the interface's defaults.
class UnconnectedPhone final : public vemri_agent::phone::PhoneClient {
 public:
  boost::asio::awaitable<vemri_core::Result<std::vector<vemri_core::KeyMetadata>>> list_identities()
      override;
  boost::asio::awaitable<vemri_core::Result<vemri_core::Bytes>> sign(
      vemri_agent::phone::SignRequest request) override;
};

}  // namespace vemrid
