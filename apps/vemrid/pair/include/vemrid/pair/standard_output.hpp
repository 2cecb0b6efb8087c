#pragma once

#include <ostream>

namespace vemrid::pair {

// Standard output as a stream, written through stdio's stdout as std::cout is, so that log
// lines, which flush stdout first, keep their place after what was printed. Made on first use:
// std::cout would have every program that links this set up the standard streams and their
// locale at start, the daemon too, which never prints.
std::ostream& standard_output();

}  // namespace vemrid::pair
