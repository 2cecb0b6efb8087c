#pragma once

// The pairing command: its printout and its run.
#include "vemrid/pair/descriptor_input.hpp"
#include "vemrid/pair/printout.hpp"
#include "vemrid/pair/run.hpp"
