#pragma once

#include <vector>

#include "journal.hpp"
#include "schedule.hpp"

namespace fault {

// Sets up the world (bus, simulated bluetoothd with the paired phone, vemrid linked to it),
// runs the steps in order against it with the clients going all the while, and checks the
// invariants during the run and at its end; the journal holds what was found. Throws
// std::runtime_error when the set-up fails or a fixture process cannot be started.
void run(const std::vector<Step>& steps, Journal& journal);

}  // namespace fault
