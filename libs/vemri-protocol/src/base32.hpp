#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace vemri_protocol::base32 {

// RFC 4648 base32 with the standard upper-case alphabet and no "=" padding.
std::string encode(std::span<const std::uint8_t> bytes);

}  // namespace vemri_protocol::base32
