#include <unistd.h>

#include <boost/asio/this_coro.hpp>

#include "log/log.hpp"
#include "vemri_ble/btle.hpp"
#include "vemri_ble/radio.hpp"
#include "vemri_ble/search_memory.hpp"
#include "vemrid/pair/descriptor_input.hpp"
#include "vemrid/pair/printout.hpp"
#include "vemrid/pair/run.hpp"
#include "vemrid/pair/standard_output.hpp"

namespace vemrid::pair {

namespace {

// A code shown while no phone could ever reach this workstation would only be scanned in vain:
// why Bluetooth cannot be used is said first, instead of the code.
boost::asio::awaitable<vemri_core::Status> check_radio() {
  if (auto problem = co_await vemri_ble::radio::problem()) {
    logging::error(kLogTarget, "bluetooth unavailable", {{"cause", *problem}});
    co_return vemri_core::fail(vemri_core::Error::protocol("cannot initialise bluetooth"));
  }
  co_return vemri_core::Status{};
}

}  // namespace

boost::asio::awaitable<vemri_core::Status> run_pairing(
    const vemri_agent::identity::WorkstationIdentityStore& store,
    boost::asio::awaitable<void> stop) {
  DescriptorInput input(STDIN_FILENO);
  // The pairing's own: every step of it runs on its caller's executor.
  auto memory = std::make_shared<vemri_ble::search_memory::SearchMemory>(
      co_await boost::asio::this_coro::executor, vemri_ble::search_memory::kept_in(store.dir()));
  const auto connect = [memory](Duration window) { return connect_ble(window, memory); };
  PairingIo io{connect, standard_output(), input};
  io.check_radio = check_radio;
  io.give_up_input = [&input] { input.give_up(); };
  io.disconnect_abandoned = [memory] { return vemri_ble::btle::disconnect_held(*memory); };
  co_return co_await run_pairing_until(store, io, std::move(stop));
}

}  // namespace vemrid::pair
