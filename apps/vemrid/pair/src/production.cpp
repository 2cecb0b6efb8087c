#include <unistd.h>

#include "vemrid/pair/descriptor_input.hpp"
#include "vemrid/pair/run.hpp"
#include "vemrid/pair/standard_output.hpp"

namespace vemrid::pair {

boost::asio::awaitable<vemri_core::Status> run_pairing(
    const vemri_agent::identity::WorkstationIdentityStore& store) {
  DescriptorInput input(STDIN_FILENO);
  const auto connect = [dir = store.dir()](Duration window) { return connect_ble(window, dir); };
  PairingIo io{connect, standard_output(), input};
  co_return co_await run_pairing(store, io);
}

}  // namespace vemrid::pair
