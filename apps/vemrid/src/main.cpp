/*
 * Process entry point: passes the arguments to vemrid::main and returns its exit status.
 */
#include "vemrid/entry.hpp"

int main(int argc, char** argv) { return vemrid::main(argc, argv); }
