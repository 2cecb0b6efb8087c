#include "phone_choice.hpp"

#include <async/task.hpp>
#include <boost/asio/awaitable.hpp>
#include <cstdlib>

#include "log/log.hpp"
#include "vemrid/daemon.hpp"
#include "vemrid/link.hpp"
#include "vemrid/state_dir.hpp"
#include "vemrid/unconnected_phone.hpp"

namespace vemrid {
namespace {

PhoneChoice unconnected() {
  return {std::make_shared<UnconnectedPhone>(), std::make_shared<std::atomic<bool>>(false)};
}

boost::asio::awaitable<void> keep_linked(std::shared_ptr<link::ReconnectingPhone> phone) {
  co_await phone->run();
}

PhoneChoice reconnecting(boost::asio::any_io_executor executor,
                         const vemri_agent::identity::PairingRecord& pairing,
                         std::shared_ptr<metadata_cache::MetadataCache> cache) {
  auto [phone, connected] = link::ReconnectingPhone::create(state_dir(), pairing, std::move(cache));
  async::spawn(executor, keep_linked(phone));
  return {std::move(phone), std::move(connected)};
}

}  // namespace

PhoneChoice choose_phone(boost::asio::any_io_executor executor,
                         const std::optional<vemri_agent::identity::PairingRecord>& pairing,
                         std::shared_ptr<metadata_cache::MetadataCache> cache) {
  if (!pairing) {
    logging::warn(kLogTarget, "this workstation is not paired; run 'vemrid pair'");
    return unconnected();
  }
  // Its presence counts, whatever the value: VEMRI_NO_BLE= turns the radio off too.
  if (std::getenv("VEMRI_NO_BLE") != nullptr) {
    logging::info(kLogTarget, "VEMRI_NO_BLE set; not contacting a phone");
    return unconnected();
  }
  return reconnecting(std::move(executor), *pairing, std::move(cache));
}

}  // namespace vemrid
