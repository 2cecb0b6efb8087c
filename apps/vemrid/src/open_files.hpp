#pragma once

namespace vemrid {

// Raises the soft limit on open files to the hard limit. Every agent client holds a descriptor
// while it is connected, and a host reached with a forwarded agent can open many; the common
// soft limit of 1,024 is far below what the system allows. A failure leaves the limit as it was.
void raise_open_file_limit();

}  // namespace vemrid
