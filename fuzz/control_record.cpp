// Control records as the daemon reads requests and the client reads responses: whatever
// decodes encodes to a text that decodes to the same value, and escaping is undone exactly,
// field by field.
#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>

#include "check.hpp"
#include "input.hpp"
#include "vemri_ipc/control.hpp"
#include "vemri_ipc/record.hpp"

namespace {

template <typename Message>
void round_trip(std::string_view text) {
  const auto decoded = Message::decode(text);
  if (!decoded) return;
  const std::string encoded = decoded->encode();
  const auto again = Message::decode(encoded);
  FUZZ_CHECK(again && *again == *decoded);
}

void check_escaping(fuzz::Input& in) {
  const auto a = in.chunk();
  const auto b = in.chunk();
  const auto c = in.rest();
  const std::string_view fa(reinterpret_cast<const char*>(a.data()), a.size());
  const std::string_view fb(reinterpret_cast<const char*>(b.data()), b.size());
  const std::string_view fc(reinterpret_cast<const char*>(c.data()), c.size());
  const std::string escaped = vemri_ipc::escape(fa);
  FUZZ_CHECK(escaped.find('\t') == std::string::npos && escaped.find('\n') == std::string::npos);
  FUZZ_CHECK(vemri_ipc::unescape(escaped) == fa);
  const auto fields = vemri_ipc::fields<3>(vemri_ipc::join({fa, fb, fc}));
  FUZZ_CHECK(fields && (*fields)[0] == fa && (*fields)[1] == fb && (*fields)[2] == fc);
  // Unescaping arbitrary text never grows it.
  FUZZ_CHECK(vemri_ipc::unescape(fc).size() <= fc.size());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::Input in(data, size);
  const std::uint8_t mode = in.byte();
  if (mode % 3 == 2) {
    check_escaping(in);
    return 0;
  }
  const auto rest = in.rest();
  const std::string text(rest.begin(), rest.end());
  if (mode % 3 == 0) {
    round_trip<vemri_ipc::ControlRequest>(text);
  } else {
    round_trip<vemri_ipc::ControlResponse>(text);
  }
  return 0;
}
