#pragma once

namespace vemrid {

// Gives each standard descriptor that the program was started without (0, 1 or 2 closed) to
// /dev/null, opened the other way round: reading standard input or writing standard output
// still fails as it would have, and the number cannot go to a socket or file opened later,
// whose bytes a read of standard input would take or a log line would corrupt.
void hold_closed_standard_descriptors();

}  // namespace vemrid
