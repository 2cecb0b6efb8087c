/*
 * Keeps, on one owning executor, what searches learn across calls: failure records with a doubling
 * avoidance, the paired phone, the links held, whether the next search widens, and one pending
 * outranker. failed() files a record under the full id or under its device name, depending on the
 * outcome; avoided() looks under both keys, and linked() clears both once a link succeeds. Calls
 * are checked against the owner executor. The held and linked callbacks fire only when their value
 * really changes.
 */
#include "vemri_ble/search_memory.hpp"

#include <algorithm>
#include <async/owner.hpp>
#include <utility>

namespace vemri_ble::search_memory {

namespace {

using search_policy::about_the_device;
using search_policy::device_of;

// Outcomes about the device are filed under the last path element, so one record covers that
// device under every adapter. For example, "/org/bluez/hci0/dev_X" is filed as "dev_X". A failed
// connect keeps the full id.
std::string_view key_of(std::string_view id, Outcome outcome) {
  return about_the_device(outcome) ? device_of(id) : id;
}

}  // namespace

SearchMemory::SearchMemory(boost::asio::any_io_executor owner, Kept kept)
    : owner_(std::move(owner)),
      paired_phone_(std::move(kept.paired_phone)),
      held_(std::move(kept.held)),
      held_changed_(std::move(kept.on_held_change)),
      linked_changed_(std::move(kept.on_linked)) {}

void SearchMemory::linked(std::string_view id) {
  ASYNC_EXPECT_OWNER(owner_);
  // Drops the records under the full id and under its device name alike, as failed() may have
  // filed it under either.
  std::erase_if(records_, [&](const auto& record) {
    return record.first == id || record.first == device_of(id);
  });
  // Only a new paired phone reaches the callback; linking the same one again stays silent.
  if (paired_phone_ == id) return;
  paired_phone_ = std::string(id);
  if (linked_changed_) linked_changed_(*paired_phone_);
}

void SearchMemory::failed(std::string_view id, Outcome outcome, Clock::time_point now) {
  ASYNC_EXPECT_OWNER(owner_);
  const auto key = key_of(id, outcome);
  auto record = records_.find(key);
  if (record == records_.end()) {
    // When memory is full, the record whose avoidance ends first is evicted; that may be an
    // expired one.
    if (records_.size() >= search_policy::kPeripheralsRemembered) {
      records_.erase(std::ranges::min_element(
          records_, {}, [](const auto& entry) { return entry.second.until; }));
    }
    record = records_.emplace(std::string(key), Record{.outcome = outcome}).first;
  }
  Record& r = record->second;
  r.outcome = outcome;
  // The cap of 16 keeps the shift below small. The length is first × 2^(failures−1): a third
  // ConnectFailed gives 15 s × 4 = 60 s, capped at 10 minutes.
  r.failures = std::min(r.failures + 1, 16);
  const auto avoid = search_policy::avoidance_of(outcome);
  auto length = avoid.first * (1 << (r.failures - 1));
  length = std::min<Clock::duration>(length, avoid.most);
  // Applies to the paired phone's device under any adapter. For ConnectFailed this cap is zero, so
  // until equals now and avoided() is already false.
  if (paired_phone_ && device_of(*paired_phone_) == device_of(id))
    length = std::min<Clock::duration>(length, avoid.paired);
  r.until = now + length;
}

bool SearchMemory::avoided(std::string_view id, Clock::time_point now) const {
  ASYNC_EXPECT_OWNER(owner_);
  // The comparison is strict: at exactly `until` the peripheral is no longer avoided.
  for (const auto key : {id, device_of(id)}) {
    const auto record = records_.find(key);
    if (record != records_.end() && now < record->second.until) return true;
  }
  return false;
}

bool SearchMemory::widen_next() const {
  ASYNC_EXPECT_OWNER(owner_);
  return widen_next_;
}

void SearchMemory::search_ended(bool widened, bool found) {
  ASYNC_EXPECT_OWNER(owner_);
  widen_next_ = search_policy::widen_after(widened, found);
}

void SearchMemory::outranked_by(Outranker outranker) {
  ASYNC_EXPECT_OWNER(owner_);
  outranker_ = std::move(outranker);
}

std::optional<SearchMemory::Outranker> SearchMemory::take_outranker() {
  ASYNC_EXPECT_OWNER(owner_);
  // Hands the outranker out once; a second take gets nullopt until outranked_by sets one again.
  return std::exchange(outranker_, std::nullopt);
}

std::optional<std::string> SearchMemory::paired_phone() const {
  ASYNC_EXPECT_OWNER(owner_);
  return paired_phone_;
}

void SearchMemory::holding(std::string_view id) {
  ASYNC_EXPECT_OWNER(owner_);
  // Notifies only when the id was really added; released() likewise notifies only when one was
  // removed.
  if (held_.emplace(id).second) notify_held();
}

void SearchMemory::released(std::string_view id) {
  ASYNC_EXPECT_OWNER(owner_);
  if (held_.erase(std::string(id)) > 0) notify_held();
}

bool SearchMemory::holds(std::string_view id) const {
  ASYNC_EXPECT_OWNER(owner_);
  return held_.contains(std::string(id));
}

const std::set<std::string>& SearchMemory::held() const {
  ASYNC_EXPECT_OWNER(owner_);
  return held_;
}

void SearchMemory::notify_held() {
  if (held_changed_) held_changed_(held_);
}

}  // namespace vemri_ble::search_memory
