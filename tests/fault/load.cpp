/*
 * Drives SSH agent clients against the daemon's socket: steady looping threads, short-lived burst
 * threads and vemri-cli runs, with every answer handed to the checks under the daemon's limit plus
 * margin_. Session opens its connection lazily and keeps open_ equal to the connections held,
 * which lets the runner discount those descriptors from the daemon's count. Background clients
 * live in clients_ until reap() or finish() destroys their jthreads, which joins them.
 */
#include "load.hpp"

#include <chrono>
#include <optional>

#include "limits.hpp"
#include "sshkey/wire.hpp"

namespace fault {

// One client's connection to the agent, opened when a request needs it and counted while open;
// a request that gets no answer leaves it closed.
class Session {
 public:
  Session(const std::filesystem::path& socket, std::atomic<int>& open)
      : socket_(socket), open_(open) {}
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;
  ~Session() { close(); }

  // The first request opens the connection; if opening fails a default Reply comes back and
  // nothing is counted. Any status but answered closes it, so the next request reconnects.
  Reply exchange(std::span<const std::uint8_t> body, std::chrono::milliseconds limit) {
    if (!connection_) {
      connection_ = AgentConnection::open(socket_);
      if (!connection_) return {};
      ++open_;
    }
    auto reply = connection_->exchange(body, limit);
    if (reply.status != Reply::Status::answered) close();
    return reply;
  }

 private:
  // Decrements only when a connection is held, so the destructor after a failed exchange does not
  // count it twice.
  void close() {
    if (connection_) --open_;
    connection_.reset();
  }

  std::filesystem::path socket_;
  std::atomic<int>& open_;
  std::optional<AgentConnection> connection_;
};

namespace {

using std::chrono::milliseconds;

// Sleeps in short slices so that a stop request ends the wait soon.
void pause(std::stop_token stop, milliseconds length) {
  const auto end = std::chrono::steady_clock::now() + length;
  // Checked every 50 ms, so a stop ends the wait within about 50 ms and a wait may overrun its end
  // by as much.
  while (!stop.stop_requested() && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(milliseconds(50));
  }
}

// How often the steady clients ask.
constexpr milliseconds kListEvery{500};
constexpr milliseconds kSignEvery{800};
constexpr milliseconds kKeeperEvery{1000};
constexpr int kKeeperRequests = 5;
constexpr milliseconds kKeeperAway{1500};

}  // namespace

Load::Load(const e2e::Workstation& workstation, std::vector<PhoneKey> keys, Journal& journal,
           std::chrono::seconds margin)
    : workstation_(workstation), keys_(std::move(keys)), journal_(journal), margin_(margin) {}

Load::~Load() { finish(); }

// Keys cycle by n, and an RSA key alternates between flag 2 (rsa-sha2-256) and 4 (rsa-sha2-512):
// with keys [ed25519, rsa], n=0 gives ed25519 with 0, n=1 gives rsa with 2, n=3 gives rsa with 4.
// keys_ must hold at least one key for the modulo.
std::pair<const PhoneKey*, std::uint32_t> Load::signing(std::uint64_t n) const {
  const auto& key = keys_[n % keys_.size()];
  if (!key.rsa) return {&key, 0};
  return {&key, (n / keys_.size()) % 2 ? 4u : 2u};
}

bool Load::list(Session& session) {
  return check_listing(session.exchange(list_request(), kListing + margin_), keys_, journal_);
}

void Load::sign(Session& session) {
  // requests_ is atomic, so concurrent signers each get a distinct n.
  const auto n = requests_++;
  const auto [key, flags] = signing(n);
  // Data of its own for every request: a signature seen twice answered another request.
  sshkey::wire::Writer data;
  data.u64(n).u64(
      static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()));
  const auto request = sign_request(key->blob, data.bytes(), flags);
  check_signature(session.exchange(request, kSignature + margin_), *key, flags, data.bytes(),
                  ledger_, journal_);
}

void Load::start_steady() {
  const auto socket = workstation_.agent_socket();
  // Each pass builds a new Session, so every request opens a fresh connection that closes at the
  // end of the pass.
  steady_.emplace_back([this, socket](std::stop_token stop) {
    while (!stop.stop_requested()) {
      Session session(socket, open_);
      list(session);
      pause(stop, kListEvery);
    }
  });
  steady_.emplace_back([this, socket](std::stop_token stop) {
    while (!stop.stop_requested()) {
      Session session(socket, open_);
      sign(session);
      pause(stop, kSignEvery);
    }
  });
  // Keeps its connection for a few requests, then goes away for a while: stops come both with
  // an idle client connected and without.
  steady_.emplace_back([this, socket](std::stop_token stop) {
    for (int round = 0; !stop.stop_requested(); ++round) {
      {
        Session session(socket, open_);
        // Round r sends (r % 5) + 1 list-and-sign pairs on one connection, then stays away 1.5 s
        // times (1 + r % 3): round 0 sends one pair and waits 1.5 s, round 4 sends five and waits
        // 3 s.
        for (int i = 0; i <= round % kKeeperRequests && !stop.stop_requested(); ++i) {
          list(session);
          sign(session);
          pause(stop, kKeeperEvery);
        }
      }
      pause(stop, kKeeperAway * (1 + round % 3));
    }
  });
}

void Load::background(std::function<void()> work) {
  // Reaping first keeps the list from growing with finished clients over a long run.
  reap();
  auto done = std::make_shared<std::atomic<bool>>(false);
  const std::lock_guard lock(clients_mutex_);
  // done is shared with the thread so reap() can see it finish; erasing a Client destroys its
  // jthread, which joins.
  clients_.push_back({std::jthread([work = std::move(work), done] {
                        work();
                        *done = true;
                      }),
                      done});
}

void Load::reap() {
  const std::lock_guard lock(clients_mutex_);
  clients_.remove_if([](const Client& c) { return c.done->load(); });
}

void Load::burst(int clients) {
  const auto socket = workstation_.agent_socket();
  for (int i = 0; i < clients; ++i) {
    background([this, socket] {
      Session session(socket, open_);
      list(session);
      sign(session);
    });
  }
}

void Load::cli(const std::string& command) {
  std::vector<std::string> argv = {e2e::binary("apps/vemri-cli/vemri-cli").string(), command};
  // status gets kStatus, authorize kAuthorize below, any other command kKeys, each plus margin_.
  auto limit = (command == "status" ? kStatus : kKeys) + margin_;
  if (command == "authorize") {
    argv.insert(argv.end(), {"--minutes", "5"});
    limit = kAuthorize + margin_;
  }
  auto env = workstation_.env();
  env.emplace_back("SSH_AUTH_SOCK", workstation_.agent_socket().string());
  background([this, argv, env, limit, command] {
    // The program counts as one open connection for as long as it runs.
    ++open_;
    const auto finished = e2e::run(argv, env, limit);
    --open_;
    const std::string what = "vemri-cli " + command;
    // A failure is said on standard error, after whatever progress was shown there.
    const bool said_why = finished.err.starts_with("vemri-cli: ") ||
                          finished.err.find("\nvemri-cli: ") != std::string::npos;
    // Accepted outcomes: status 0, or status 1 with empty stdout and a line on stderr starting
    // "vemri-cli: ". A status of -1 is filed under the time-limit invariant, any other under the
    // failure-message one.
    if (finished.status == 0 || (finished.status == 1 && finished.out.empty() && said_why)) {
      journal_.count(what + ": status " + std::to_string(finished.status));
      return;
    }
    journal_.violation(finished.status == -1 ? "every request is answered within its limit"
                                             : "vemri-cli succeeds or says why it failed",
                       what + ": status " + std::to_string(finished.status) +
                           "\nstdout: " + finished.out + "\nstderr: " + finished.err);
  });
}

void Load::finish() {
  // All steady threads are asked to stop before clear() joins them one by one, so they wind down
  // together. Clearing clients_ waits for each burst and cli client to finish its work, since that
  // work takes no stop token.
  for (auto& t : steady_) t.request_stop();
  steady_.clear();
  const std::lock_guard lock(clients_mutex_);
  clients_.clear();
}

bool Load::keys_listed() {
  // A one-off session whose connection closes on return.
  Session session(workstation_.agent_socket(), open_);
  return list(session);
}

}  // namespace fault
