#include "vemri_ble/search_memory.hpp"

#include <algorithm>
#include <utility>

namespace vemri_ble::search_memory {

namespace {

using std::chrono::hours;
using std::chrono::minutes;
using std::chrono::seconds;

}  // namespace

Avoidance avoidance_of(Outcome outcome) {
  switch (outcome) {
    // A connect fails for passing reasons too (a rotated address, a moment out of range).
    case Outcome::ConnectFailed: return {seconds(15), minutes(10), seconds(0)};
    case Outcome::SetUpFailed: return {seconds(30), minutes(30), seconds(5)};
    // What a peripheral serves does not change from one minute to the next.
    case Outcome::NotAPhone: return {hours(1), hours(1), seconds(30)};
    case Outcome::Impostor: return {hours(1), hours(1), seconds(30)};
    case Outcome::Unresponsive: return {seconds(60), minutes(30), seconds(10)};
  }
  return {seconds(0), seconds(0), seconds(0)};
}

void SearchMemory::linked(std::string_view id) {
  std::lock_guard lock(mutex_);
  if (auto record = records_.find(id); record != records_.end()) records_.erase(record);
  paired_phone_ = std::string(id);
}

void SearchMemory::failed(std::string_view id, Outcome outcome, Clock::time_point now) {
  std::lock_guard lock(mutex_);
  auto record = records_.find(id);
  if (record == records_.end()) {
    if (records_.size() >= kPeripherals) {
      records_.erase(std::ranges::min_element(
          records_, {}, [](const auto& entry) { return entry.second.until; }));
    }
    record = records_.emplace(std::string(id), Record{.outcome = outcome}).first;
  }
  Record& r = record->second;
  r.outcome = outcome;
  r.failures = std::min(r.failures + 1, 16);
  const auto avoid = avoidance_of(outcome);
  auto length = avoid.first * (1 << (r.failures - 1));
  length = std::min<Clock::duration>(length, avoid.most);
  if (paired_phone_ == id) length = std::min<Clock::duration>(length, avoid.paired);
  r.until = now + length;
}

bool SearchMemory::avoided(std::string_view id, Clock::time_point now) const {
  std::lock_guard lock(mutex_);
  const auto record = records_.find(id);
  return record != records_.end() && now < record->second.until;
}

std::optional<std::string> SearchMemory::paired_phone() const {
  std::lock_guard lock(mutex_);
  return paired_phone_;
}

void SearchMemory::holding(std::string_view id) {
  std::lock_guard lock(mutex_);
  if (held_.emplace(id).second) notify_held();
}

void SearchMemory::released(std::string_view id) {
  std::lock_guard lock(mutex_);
  if (held_.erase(std::string(id)) > 0) notify_held();
}

bool SearchMemory::holds(std::string_view id) const {
  std::lock_guard lock(mutex_);
  return held_.contains(std::string(id));
}

void SearchMemory::on_held_change(std::function<void(const std::set<std::string>&)> callback) {
  std::lock_guard lock(mutex_);
  held_changed_ = std::move(callback);
}

void SearchMemory::notify_held() {
  if (held_changed_) held_changed_(held_);
}

}  // namespace vemri_ble::search_memory
