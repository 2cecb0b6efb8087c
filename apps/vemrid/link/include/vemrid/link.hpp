#pragma once

#include <algorithm>
#include <async/notifier.hpp>
#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vemri_agent/identity.hpp"
#include "vemri_agent/phone.hpp"
#include "vemri_ble/search_policy.hpp"
#include "vemrid/link_connector.hpp"
#include "vemrid/metadata_cache.hpp"

// The daemon's phone client while paired: at most one live link to the paired phone, kept up
// by a reconnect task of its own, which also fetches the phone's signed metadata into the cache.
namespace vemrid::link {

using vemri_agent::phone::PhoneClient;
using Duration = std::chrono::steady_clock::duration;

inline constexpr std::string_view kLogTarget = "vemrid::link";

// The link's own timings; the search's are its policy's (vemri_ble/search_policy.hpp).
struct Timings {
  // Between attempts that failed: a phone that is away for long is looked for once a minute,
  // and sooner when the radio changes or someone asks for it.
  Duration initial_backoff = std::chrono::seconds(2);
  Duration max_backoff = std::chrono::seconds(60);
  // While linked, the metadata is fetched again after this long without a wake-up.
  Duration refresh_interval = std::chrono::seconds(300);
  // One search for the phone; tests pass shorter ones.
  Duration search_window = vemri_ble::search_policy::kDaemonWindow;
};

// The pause after a failed connection attempt: doubles after every failure, held at the
// maximum, back to the start after a success.
class Backoff {
 public:
  Backoff(Duration initial, Duration max) : initial_(initial), max_(max), current_(initial) {}
  Duration current() const { return current_; }
  void failed() { current_ = std::min(current_ * 2, max_); }
  void reset() { current_ = initial_; }

 private:
  Duration initial_;
  Duration max_;
  Duration current_;
};

// The current link: the phone client and the connection it runs on (kept to disconnect it).
struct Live {
  std::shared_ptr<PhoneClient> client;
  std::shared_ptr<Connection> connection;
};

// The link has one owner, owner(): the runtime loop (or strand) of the executor it was created
// with. The live link, the reconnect task and every use of the link run there. The phone
// client's operations, called from anywhere, hop onto it first and back to their caller's
// executor at the end; everything else is called on the owner, and checks that it is (in builds
// with owner checks). Only the link flag, an atomic, is read elsewhere.
class ReconnectingPhone final : public PhoneClient,
                                public std::enable_shared_from_this<ReconnectingPhone> {
 public:
  using LinkFlag = std::shared_ptr<std::atomic<bool>>;

  // No link, flag false, no stored wake-up; no I/O. The second value is a handle on the link
  // flag, true while a link is installed. Start run() as a detached task on owner() afterwards.
  static std::pair<std::shared_ptr<ReconnectingPhone>, LinkFlag> create(
      const boost::asio::any_io_executor& executor, std::filesystem::path state_dir,
      vemri_agent::identity::PairingRecord pairing,
      std::shared_ptr<metadata_cache::MetadataCache> cache);
  // The same over any radio, with any timings.
  static std::pair<std::shared_ptr<ReconnectingPhone>, LinkFlag> create(
      const boost::asio::any_io_executor& executor, std::filesystem::path state_dir,
      vemri_agent::identity::PairingRecord pairing,
      std::shared_ptr<metadata_cache::MetadataCache> cache, std::unique_ptr<Connector> connector,
      Timings timings);

  // Where the link's state lives.
  const boost::asio::any_io_executor& owner() const { return owner_; }

  // Every operation, from any executor, runs on the current link's client. "phone unavailable"
  // drops the link, and so does a time-out of the three short queries; with no link they fail at
  // once (an empty list for list_identities).
  boost::asio::awaitable<Result<std::vector<vemri_core::KeyMetadata>>> list_identities() override;
  boost::asio::awaitable<Result<vemri_core::Bytes>> sign(
      vemri_agent::phone::SignRequest request) override;
  boost::asio::awaitable<Result<vemri_agent::phone::WindowGrant>> authorize_window(
      std::uint32_t duration) override;
  boost::asio::awaitable<Result<vemri_agent::phone::GeneratedKeyInfo>> generate_key(
      std::string_view key_type, std::uint32_t bits, std::string_view name) override;
  boost::asio::awaitable<Result<vemri_core::Bytes>> fetch_metadata() override;
  boost::asio::awaitable<Result<std::optional<std::string>>> active_window() override;

  // On the owner only, from here on.
  //
  // The current link's client, or none.
  std::shared_ptr<PhoneClient> current() const;
  // Gives up whichever link is installed and wakes the reconnect task; returns once its phone
  // is disconnected.
  boost::asio::awaitable<void> drop_link();
  // For a daemon that stops: takes out the live link, if any, and disconnects its phone, then
  // whatever an attempt that the stop cut short had connected or was connecting; wakes nothing.
  // Called once the reconnect task has ended, so that no link comes up behind it.
  boost::asio::awaitable<void> disconnect();
  // The reconnect task: connects while there is no link, with back-off; while linked, fetches
  // the metadata every refresh interval, and drops a link that has gone by itself at once.
  // A back-off ends early when the radio changes in a way that may let the next attempt
  // succeed, or when an operation finds no link (though never sooner than the initial back-off
  // after the last attempt). Never returns; keeps the phone alive while it runs.
  boost::asio::awaitable<void> run();
  // One connection attempt: up to search_policy::kHandshakeRounds peripherals, each excluded
  // after a failed handshake. Installs the link on success.
  boost::asio::awaitable<vemri_core::Status> attempt();
  // Fetches the metadata into the cache (when there is one); failures are logged only.
  boost::asio::awaitable<void> refresh_metadata();

  // Only create() makes one: the reconnect task needs the phone shared.
  struct Private {
    explicit Private() = default;
  };
  ReconnectingPhone(Private, boost::asio::any_io_executor owner, std::filesystem::path state_dir,
                    vemri_agent::identity::PairingRecord pairing,
                    std::shared_ptr<metadata_cache::MetadataCache> cache,
                    std::unique_ptr<Connector> connector, Timings timings);

 private:
  // Takes the live link out, if any, and disconnects its phone in a task of its own; wakes the
  // reconnect task.
  void give_up_link();
  static boost::asio::awaitable<void> tear_down(std::shared_ptr<ReconnectingPhone> self, Live live);
  // Until every dropped link's phone is disconnected.
  boost::asio::awaitable<void> torn_down();
  // Runs the operation on the current link's client, on the owner.
  template <typename T, typename Operation>
  boost::asio::awaitable<Result<T>> with_client(Operation operation, bool drop_on_timeout);
  // The wait while linked: true when the link went by itself, false when woken.
  boost::asio::awaitable<bool> linked_wait(std::shared_ptr<Connection> connection);
  // The pause after a failed attempt.
  boost::asio::awaitable<void> back_off(Duration pause);
  // Until an operation finds no link, and the initial back-off since the last attempt is over.
  boost::asio::awaitable<void> demanded();
  // Says at DEBUG why the attempt failed, and what the layer below said of it.
  void report_waiting(const vemri_core::Error& failure, Duration backoff);
  // Says at WARN why Bluetooth cannot be used when that changes, and when it can be again.
  void report_radio(std::optional<std::string> problem);

  const boost::asio::any_io_executor owner_;
  std::filesystem::path state_dir_;
  // Why the last attempt could not load the workstation identity; none once it could.
  std::optional<std::string> identity_problem_;
  vemri_agent::identity::PairingRecord pairing_;
  LinkFlag connected_;
  std::optional<Live> live_;
  // Dropped links whose phone is being disconnected, which takes bluetoothd about 2 s, each by a
  // task of its own: an attempt waits for them rather than find the phone still connected, link
  // up, and lose that link when the disconnect completes; so does a stop. Notified as each ends.
  int teardowns_ = 0;
  async::Notifier torn_down_;
  async::Notifier wake_;
  // Notified by an operation that finds no link.
  async::Notifier demand_;
  std::chrono::steady_clock::time_point last_attempt_{};
  // Why Bluetooth could not be used at the last attempt; none when it could.
  std::optional<std::string> radio_problem_;
  std::shared_ptr<metadata_cache::MetadataCache> cache_;
  std::unique_ptr<Connector> connector_;
  Timings timings_;
};

}  // namespace vemrid::link
