#include "bad_answer.hpp"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "agents.hpp"
#include "clients.hpp"
#include "proc.hpp"
#include "report.hpp"
#include "test_support/temp_dir.hpp"
#include "vemri_protocol/framing.hpp"

namespace bench {

namespace {

using Clock = std::chrono::steady_clock;
using Milliseconds = std::chrono::duration<double, std::milli>;

constexpr std::uint16_t kMessageId = 0xff00;  // the frames of no request of the daemon's
constexpr std::size_t kFragment = 182;        // the simulator's MTU of 185 less the ATT header
constexpr std::size_t kMiddles = 64;
constexpr int kSigners = 50;
constexpr auto kSigning = std::chrono::seconds(6);
constexpr auto kBadAfter = std::chrono::seconds(2);
constexpr auto kSettle = std::chrono::milliseconds(500);

// The frames, in hex, of a message that no session sealed: `middles` middle frames of the
// simulator's size between a first and a last one, or with none one frame alone.
std::vector<std::string> unopenable(std::size_t middles) {
  const std::size_t size = middles == 0 ? 40 : (kFragment - 7) + middles * (kFragment - 3) + 10;
  auto fragmenter = vemri_protocol::framing::Fragmenter::create(
      kMessageId, vemri_core::Bytes(size, 0x5a), kFragment);
  std::vector<std::string> frames;
  while (auto frame = fragmenter->next()) {
    std::string hex;
    for (const auto octet : *frame) {
      char digits[3];
      std::snprintf(digits, sizeof digits, "%02x", octet);
      hex += digits;
    }
    frames.push_back(std::move(hex));
  }
  return frames;
}

std::size_t rejections(const Vemrid& vemrid) {
  return vemrid.daemon()
      .events("ERROR", "vemri_ble::client", "sealed response rejected; closing the link")
      .size();
}

// Sends the message and waits until vemrid has rejected it and is linked to the phone again.
void rejected(const Vemrid& vemrid, const std::vector<std::string>& frames) {
  const auto before = rejections(vemrid);
  vemrid.notify(frames);
  if (!e2e::eventually([&] { return rejections(vemrid) > before && vemrid.linked(); }))
    throw std::runtime_error("vemrid did not reject the message and link again");
}

// vemrid's processor time (schedstat) from sending the message until it is linked again.
double cpu_ms(const Vemrid& vemrid, const Agent& agent, const std::vector<std::string>& frames) {
  std::this_thread::sleep_for(kSettle);
  const auto before = proc::counters(agent.pid);
  rejected(vemrid, frames);
  std::this_thread::sleep_for(kSettle);
  return (proc::counters(agent.pid) - before).sched_cpu_ms;
}

struct Signed {
  Clock::time_point end;
  double latency_ms;
  bool ok;
};

// kSigners clients signing one after another for kSigning, the message sent after kBadAfter
// when there is one.
std::vector<Signed> signing(const Vemrid& vemrid, const Agent& agent,
                            const std::vector<std::string>& bad) {
  const auto end = Clock::now() + kSigning;
  std::mutex mutex;
  std::vector<Signed> all;
  std::vector<std::thread> clients;
  for (int i = 0; i < kSigners; ++i) {
    clients.emplace_back([&] {
      const test_support::TempDir scratch("vemri-bench-signer");
      std::vector<Signed> own;
      while (Clock::now() < end) {
        const auto start = Clock::now();
        const bool ok = signs(agent, scratch.path());
        own.push_back({Clock::now(), Milliseconds(Clock::now() - start).count(), ok});
      }
      const std::lock_guard lock(mutex);
      all.insert(all.end(), own.begin(), own.end());
    });
  }
  std::this_thread::sleep_for(kBadAfter);
  if (!bad.empty()) vemrid.notify(bad);
  for (auto& client : clients) client.join();
  if (!e2e::eventually([&] { return vemrid.linked(); }))
    throw std::runtime_error("vemrid did not link to the phone again");
  return all;
}

double median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::ranges::sort(values);
  return values[values.size() / 2];
}

}  // namespace

std::string bad_answer_report(int rounds) {
  Vemrid vemrid;
  const Agent agent = vemrid.agent();
  const auto long_one = unopenable(kMiddles);
  // As many frames, the same but its last one, which is instead a message of its own: the link
  // ends the same way, with no other order of middle frames to try.
  auto unfinished = long_one;
  unfinished.back() = unopenable(0).front();

  Series cpu{"daemon CPU from the frames until linked again, ms (schedstat)", {}, {}};
  for (int r = 0; r < rounds; ++r) {
    std::fprintf(stderr, "bench: unopenable messages, round %d of %d\n", r + 1, rounds);
    cpu.vemrid.push_back(cpu_ms(vemrid, agent, long_one));
    cpu.ssh_agent.push_back(cpu_ms(vemrid, agent, unfinished));
  }
  Series search{"of which the one message of 64 middle frames, ms", {}, {}};
  for (std::size_t i = 0; i < cpu.vemrid.size(); ++i)
    search.vemrid.push_back(cpu.vemrid[i] - cpu.ssh_agent[i]);

  const std::string clients = std::to_string(kSigners) + " signing clients: ";
  Series served{clients + "signatures in 6 s", {}, {}};
  Series refused{clients + "refused", {}, {}};
  Series refusing{clients + "from the first refusal to the last, ms", {}, {}};
  Series worst{clients + "worst latency, ms", {}, {}};
  Series typical{clients + "median latency, ms", {}, {}};
  for (int r = 0; r < rounds; ++r) {
    std::fprintf(stderr, "bench: signing clients, round %d of %d\n", r + 1, rounds);
    for (const bool bad : {true, false}) {
      const auto run = signing(vemrid, agent, bad ? long_one : std::vector<std::string>{});
      std::vector<double> latencies;
      std::vector<Clock::time_point> failures;
      for (const auto& one : run) {
        if (one.ok) latencies.push_back(one.latency_ms);
        if (!one.ok) failures.push_back(one.end);
      }
      double refusing_ms = 0;
      if (!failures.empty()) {
        const auto [first, last] = std::ranges::minmax(failures);
        refusing_ms = Milliseconds(last - first).count();
      }
      const auto side = [&](Series& s) -> std::vector<double>& {
        return bad ? s.vemrid : s.ssh_agent;
      };
      side(served).push_back(static_cast<double>(latencies.size()));
      side(refused).push_back(static_cast<double>(failures.size()));
      side(refusing).push_back(refusing_ms);
      side(worst).push_back(latencies.empty() ? 0 : *std::ranges::max_element(latencies));
      side(typical).push_back(median(latencies));
    }
  }
  return table({cpu, search}, {"a message of 64 middle frames", "its frames, the last one alone"}) +
         "\n" + table({served, refused, refusing, worst, typical}, {"one bad message", "none"});
}

}  // namespace bench
