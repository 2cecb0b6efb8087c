// Frame sequences from the radio into the reassembler, which keeps several messages apart by
// id within its bounds; and any message cut by the fragmenter at any fragment size comes back
// whole, even with other messages' frames in between.
#include <algorithm>
#include <cstdint>
#include <optional>

#include "check.hpp"
#include "input.hpp"
#include "vemri_protocol/framing.hpp"

namespace {

using vemri_core::Bytes;
using vemri_protocol::framing::Fragmenter;
using vemri_protocol::framing::Reassembler;

constexpr std::size_t kMaxMessage = 2048;
constexpr std::size_t kMaxInFlight = 4;

// Arbitrary frames: the reassembler stays within its bounds and never completes a message
// over the size limit.
void feed_frames(fuzz::Input& in, Reassembler& reassembler) {
  const std::size_t count = in.byte() % 16;
  for (std::size_t i = 0; i < count && !in.empty(); ++i) {
    const auto message = reassembler.accept(in.chunk());
    FUZZ_CHECK(reassembler.in_flight() <= kMaxInFlight);
    if (message && *message) FUZZ_CHECK((*message)->bytes.size() <= kMaxMessage);
  }
}

// One message through the fragmenter and back, with the frames of the first part in between.
void round_trip(fuzz::Input& in, Reassembler& reassembler) {
  const std::uint16_t id = in.u16();
  const std::size_t fragment_size = vemri_protocol::framing::fragment_size_for_mtu(in.u16());
  Bytes payload = in.chunk();
  if (payload.size() > kMaxMessage) payload.resize(kMaxMessage);
  auto fragmenter = Fragmenter::create(id, payload, fragment_size);
  FUZZ_CHECK(fragmenter);
  // Continuations of this id held from the arbitrary frames join the message when its first
  // frame comes, as the frames of a reordered message would: then anything may come out.
  const bool clean = !reassembler.holds(id);
  std::optional<Bytes> completed;
  std::size_t frames = 0;
  while (auto frame = fragmenter->next()) {
    FUZZ_CHECK(frame->size() <= fragment_size);
    ++frames;
    FUZZ_CHECK(!clean || !completed);
    auto accepted = reassembler.accept(*frame);
    // A new first frame replaces a partial message of its id, and takes the place of another
    // when every place is held: nothing of it is refused.
    if (!accepted) {
      FUZZ_CHECK(!clean);
      return;
    }
    if (*accepted) completed = std::move((*accepted)->bytes);
  }
  FUZZ_CHECK(frames >= 1);
  FUZZ_CHECK(!clean || (completed && *completed == payload));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::Input in(data, size);
  Reassembler reassembler(kMaxMessage, kMaxInFlight);
  feed_frames(in, reassembler);
  round_trip(in, reassembler);
  return 0;
}
