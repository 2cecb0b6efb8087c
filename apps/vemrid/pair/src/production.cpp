#include <iostream>

#include "vemrid/pair/run.hpp"

namespace vemrid::pair {

boost::asio::awaitable<vemri_core::Status> run_pairing(
    const vemri_agent::identity::WorkstationIdentityStore& store) {
  PairingIo io{connect_ble, std::cout, std::cin};
  co_return co_await run_pairing(store, io);
}

}  // namespace vemrid::pair
