#pragma once

#include <boost/asio/awaitable.hpp>

#include "vemri_core/error.hpp"

// The top of the vemrid program: command line, logging set-up, runtime and exit status.
namespace vemrid {

// The process entry: 0 on success (help, version, a completed or cancelled pairing), 1 on any
// failure that reaches the top.
int main(int argc, char** argv);

// Writes the usage text to standard output.
void print_usage();

// The pairing command ("vemrid pair").
boost::asio::awaitable<vemri_core::Status> run_pair();

}  // namespace vemrid
