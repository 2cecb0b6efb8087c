#include <iostream>

#include "ble_connect.hpp"
#include "vemrid/pair/run.hpp"

namespace vemrid::pair {

boost::asio::awaitable<vemri_core::Status> run_pairing(
    const vemri_agent::identity::WorkstationIdentityStore& store) {
  PairingIo io{detail::connect_ble, std::cout, std::cin};
  co_return co_await run_pairing(store, io);
}

}  // namespace vemrid::pair
