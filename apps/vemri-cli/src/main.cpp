/*
 * Passes the arguments, without the program name, to vemri_cli::main with the standard streams and
 * the daemon's exchange.
 */
#include <iostream>
#include <string>
#include <vector>

#include "vemri_cli/run.hpp"
#include "vemri_ipc/client.hpp"

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  vemri_cli::Io io{std::cout, std::cerr, vemri_ipc::client::exchange};
  return vemri_cli::main(args, io);
}
