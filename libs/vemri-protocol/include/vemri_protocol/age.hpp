#pragma once

#include <cstdint>
#include <string>

namespace vemri_protocol::age {

// An age for people: "just now", or whole minutes, hours or days followed by "ago".
std::string humanise(std::uint64_t seconds);

}  // namespace vemri_protocol::age
