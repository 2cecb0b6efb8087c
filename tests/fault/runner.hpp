#pragma once

#include <vector>

#include "bluetooth.hpp"
#include "harness.hpp"
#include "journal.hpp"
#include "limits.hpp"
#include "schedule.hpp"
#include "vemrid_process.hpp"

namespace fault {

// Starts vemrid when it does not run, waits for its link, runs the steps in order against the
// workstation's daemon and its Bluetooth with the clients going all the while, and checks the
// invariants during the run and at its end; the journal holds what was found. Throws
// std::runtime_error when the first link does not come or a fixture process cannot start.
void run(const std::vector<Step>& steps, Journal& journal, const e2e::Workstation& workstation,
         Bluetooth& bluetooth, Vemrid& vemrid, const Tolerance& tolerance);

// The same on this machine: a fresh workstation paired with the simulated phone on a private
// bus, which offers every action.
void run(const std::vector<Step>& steps, Journal& journal);

}  // namespace fault
