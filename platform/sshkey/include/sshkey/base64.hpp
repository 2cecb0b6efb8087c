#pragma once

#include <cstdint>
#include <span>
#include <string>

// Standard base64 (RFC 4648 section 4, alphabet with "+" and "/").
namespace sshkey::base64 {

// The encoding of the bytes; with pad, "=" fills the last group to four characters
// (authorized_keys lines), without it the text ends at the last data character (fingerprints).
std::string encode(std::span<const std::uint8_t> bytes, bool pad);

}  // namespace sshkey::base64
