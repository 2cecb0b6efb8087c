#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <vector>

#include "vemri_protocol/framing.hpp"

namespace vemri_protocol::testing {

// All the frames of one message cut at the given fragment size, in order.
inline std::vector<vemri_core::Bytes> frames_of(std::uint16_t message_id, vemri_core::Bytes message,
                                                std::size_t fragment_size) {
  auto fragmenter = framing::Fragmenter::create(message_id, std::move(message), fragment_size);
  EXPECT_TRUE(fragmenter);
  std::vector<vemri_core::Bytes> frames;
  while (fragmenter) {
    auto frame = fragmenter->next();
    if (!frame) break;
    frames.push_back(std::move(*frame));
  }
  return frames;
}

}  // namespace vemri_protocol::testing
