#include "sealed_order.hpp"

#include <utility>

namespace vemri_ble::sealed_order {

using vemri_core::Bytes;

vemri_core::Result<Bytes> open_in_any_order(vemri_crypto::link::SecureLink& link,
                                            const vemri_protocol::framing::Assembled& answer) {
  // A failed open leaves the receive nonce where it was, so every order is tried with it.
  auto as_arrived = link.open(answer.bytes);
  if (as_arrived) return as_arrived;
  std::optional<Bytes> plaintext;
  vemri_protocol::framing::try_other_orders(answer, [&](const Bytes& reordered) {
    if (auto opened = link.open(reordered)) plaintext = std::move(*opened);
    return plaintext.has_value();
  });
  if (plaintext) return std::move(*plaintext);
  return as_arrived;
}

std::vector<Bytes> SealedOrder::take(vemri_crypto::link::SecureLink& link,
                                     vemri_protocol::framing::Assembled answer,
                                     Clock::time_point now) {
  std::vector<Bytes> opened;
  auto first = open_in_any_order(link, answer);
  if (!first) {
    held_.push_back({std::move(answer), now, std::move(first.error())});
    return opened;
  }
  opened.push_back(std::move(*first));
  // Each answer that opens moves the nonce on, which may be what a held one waited for.
  for (bool progress = true; progress;) {
    progress = false;
    for (auto it = held_.begin(); it != held_.end(); ++it) {
      if (auto plaintext = open_in_any_order(link, it->answer)) {
        opened.push_back(std::move(*plaintext));
        held_.erase(it);
        progress = true;
        break;
      }
    }
  }
  return opened;
}

std::vector<std::uint16_t> SealedOrder::held_ids() const {
  std::vector<std::uint16_t> ids;
  for (const auto& held : held_) ids.push_back(held.answer.id);
  return ids;
}

}  // namespace vemri_ble::sealed_order
