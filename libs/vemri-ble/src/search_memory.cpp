#include "vemri_ble/search_memory.hpp"

#include <algorithm>
#include <utility>

namespace vemri_ble::search_memory {

namespace {

using std::chrono::hours;
using std::chrono::minutes;
using std::chrono::seconds;

// Whatever a peripheral did once it was connected (a set-up that failed, no Vemri service,
// another phone's key, a handshake left unanswered) holds for the device through every adapter
// that meets it: a decoy is not to be met once per adapter. A connect that failed through one
// adapter (out of its range, a rotated address) says nothing of the others.
bool about_the_device(Outcome outcome) { return outcome != Outcome::ConnectFailed; }

std::string_view key_of(std::string_view id, Outcome outcome) {
  return about_the_device(outcome) ? device_of(id) : id;
}

}  // namespace

Avoidance avoidance_of(Outcome outcome) {
  switch (outcome) {
    // A connect fails for passing reasons too (a rotated address, a moment out of range).
    case Outcome::ConnectFailed: return {seconds(15), minutes(10), seconds(0)};
    case Outcome::SetUpFailed: return {seconds(30), minutes(30), seconds(5)};
    // What a peripheral serves does not change from one minute to the next.
    case Outcome::NotAPhone: return {hours(1), hours(1), seconds(30)};
    case Outcome::Impostor: return {hours(1), hours(1), seconds(30)};
    // A phone answers its handshake in well under a second, but a link may also have gone bad.
    case Outcome::Unresponsive: return {seconds(30), minutes(30), seconds(10)};
  }
  return {seconds(0), seconds(0), seconds(0)};
}

std::string_view device_of(std::string_view id) {
  const auto slash = id.rfind('/');
  return slash == std::string_view::npos ? id : id.substr(slash + 1);
}

void SearchMemory::linked(std::string_view id) {
  std::erase_if(records_, [&](const auto& record) {
    return record.first == id || record.first == device_of(id);
  });
  if (paired_phone_ == id) return;
  paired_phone_ = std::string(id);
  if (linked_changed_) linked_changed_(*paired_phone_);
}

void SearchMemory::failed(std::string_view id, Outcome outcome, Clock::time_point now) {
  const auto key = key_of(id, outcome);
  auto record = records_.find(key);
  if (record == records_.end()) {
    if (records_.size() >= kPeripherals) {
      records_.erase(std::ranges::min_element(
          records_, {}, [](const auto& entry) { return entry.second.until; }));
    }
    record = records_.emplace(std::string(key), Record{.outcome = outcome}).first;
  }
  Record& r = record->second;
  r.outcome = outcome;
  r.failures = std::min(r.failures + 1, 16);
  const auto avoid = avoidance_of(outcome);
  auto length = avoid.first * (1 << (r.failures - 1));
  length = std::min<Clock::duration>(length, avoid.most);
  if (paired_phone_ && device_of(*paired_phone_) == device_of(id))
    length = std::min<Clock::duration>(length, avoid.paired);
  r.until = now + length;
}

bool SearchMemory::avoided(std::string_view id, Clock::time_point now) const {
  for (const auto key : {id, device_of(id)}) {
    const auto record = records_.find(key);
    if (record != records_.end() && now < record->second.until) return true;
  }
  return false;
}

bool SearchMemory::widen_next() const { return widen_next_; }

void SearchMemory::search_ended(bool widened, bool found) { widen_next_ = !found && !widened; }

void SearchMemory::on_linked(std::function<void(const std::string&)> callback) {
  linked_changed_ = std::move(callback);
}

std::optional<std::string> SearchMemory::paired_phone() const { return paired_phone_; }

void SearchMemory::holding(std::string_view id) {
  if (held_.emplace(id).second) notify_held();
}

void SearchMemory::released(std::string_view id) {
  if (held_.erase(std::string(id)) > 0) notify_held();
}

bool SearchMemory::holds(std::string_view id) const { return held_.contains(std::string(id)); }

void SearchMemory::on_held_change(std::function<void(const std::set<std::string>&)> callback) {
  held_changed_ = std::move(callback);
}

void SearchMemory::notify_held() {
  if (held_changed_) held_changed_(held_);
}

}  // namespace vemri_ble::search_memory
