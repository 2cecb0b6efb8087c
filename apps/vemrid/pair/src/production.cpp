#include <unistd.h>

#include <iostream>

#include "vemrid/pair/descriptor_input.hpp"
#include "vemrid/pair/run.hpp"

namespace vemrid::pair {

boost::asio::awaitable<vemri_core::Status> run_pairing(
    const vemri_agent::identity::WorkstationIdentityStore& store) {
  DescriptorInput input(STDIN_FILENO);
  PairingIo io{connect_ble, std::cout, input};
  co_return co_await run_pairing(store, io);
}

}  // namespace vemrid::pair
