/*
 * Tests the pairing command in process. The PairingRun fixture builds a FakeTransport driven by a
 * scripted Phone and hands run_pairing a connect function, string streams and a fixed clock. Each
 * test then checks the printed dialogue, the requests the phone saw and what the identity store
 * kept. Fixture fields set before run (prepare, on_connect, connect_error, the hang flags,
 * timings, in) shape a run, while window_asked and disconnects record what the command asked of
 * the radio. Expected text is built by joining the shared constants and code_box in the order the
 * command prints them. Standalone tests cover answer_accepts and DescriptorInput, and
 * with_override, Immutable and run_stopped_at make one request, the state directory or a
 * signal-like stop misbehave.
 */
#include "vemrid/pair.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <iostream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "async/runtime.hpp"
#include "async/timeout.hpp"
#include "fake_phone.hpp"
#include "log/log.hpp"
#include "test_support/run_async.hpp"
#include "test_support/temp_dir.hpp"
#include "tmpdir.hpp"

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using namespace pair_test;
using vemri_agent::identity::PairingRecord;
using vemri_agent::identity::WorkstationIdentityStore;
using vemri_ble::transport::Transport;
using vemrid::pair::PairingIo;
using vemrid::pair::PairingTimings;
using Answers = std::vector<Bytes>;

// Printed once connect returns; dialogue() starts at its first line, so every expected dialogue
// begins with it.
constexpr std::string_view kConnected =
    "Connecting over Bluetooth…\n"
    "Connected.\n"
    "\n";
// Printed only when the first probe finds the code unscanned; a phone that reports the scan at
// once skips them.
constexpr std::string_view kScanLines =
    "Waiting for you to scan the code on the phone…\n"
    "(Vemri app → Pair a workstation → Scan)\n";
constexpr std::string_view kScanned =
    "Scan detected. Completing the handshake…\n"
    "\n";
// Printed by the wait for the stored state on the first not-stored answer; a phone that stores at
// once never shows them.
constexpr std::string_view kConfirmLines =
    "Waiting for you to confirm on the phone…\n"
    "(tap 'The codes match — pair')\n";
// Printed when the wait for the stored state ends false, either on timeout or after a refusal.
constexpr std::string_view kNotStored =
    "\n"
    "The phone did not confirm. Nothing was stored on this side.\n"
    "Tap 'The codes match — pair' on the phone and run this again.\n";
constexpr std::string_view kPaired = "Paired. This workstation can now request signatures.\n";

// The line holding the code is 17 characters before it and 5 spaces after, so a six-character code
// gives 17 + 6 + 5 = 28, the width of the border. The prompt has no newline because the answer is
// read next.
std::string code_box(std::string_view code) {
  return "┌────────────────────────────┐\n"
         "│  Pairing code:  " +
         std::string(code) +
         "     │\n"
         "└────────────────────────────┘\n"
         "\n"
         "The phone is showing a code too. Confirm on the phone only if\n"
         "they are identical.\n"
         "\n"
         "Do the codes match? [y/N] ";
}

// Used as a field initialiser, where ASSERT cannot return early, so a failure is only recorded.
WorkstationIdentityStore open_store(const std::filesystem::path& dir) {
  auto store = WorkstationIdentityStore::open(dir);
  EXPECT_TRUE(store);
  return std::move(*store);
}

// Short pauses with the same ratios as the real ones: 201 probes, 80 polls.
PairingTimings quick_timings() {
  PairingTimings t;
  // Generous per-response limits, so that only the pause limits end a quick run;
  // EndsWithThePhaseErrorAndItsLines lowers them to 50ms to make silence fail fast.
  t.probe_frame_limit = t.handshake_frame_limit = t.stored_frame_limit = 10s;
  t.poll_pause = 1ms;
  // 200ms of 1ms pauses gives the 201 probes GivesUpAfter201UnscannedProbes expects.
  t.probe_pause_limit = 200ms;
  // 80ms of 1ms pauses gives 80 polls after the confirmation, as the wait for the stored state
  // counts its pauses.
  t.stored_pause_limit = 80ms;
  return t;
}

// A compact view of one seen request, so a whole request sequence compares with one EXPECT_EQ;
// operator<< makes gtest print a mismatch readably.
struct Sent {
  std::uint8_t type;
  std::uint64_t request_id;
  std::uint16_t message_id;
  friend bool operator==(const Sent&, const Sent&) = default;
  friend std::ostream& operator<<(std::ostream& o, const Sent& s) {
    return o << "{type " << int(s.type) << ", req " << s.request_id << ", frame " << s.message_id
             << "}";
  }
};

class PairingRun : public ::testing::Test {
 protected:
  // Runs the command against a phone that answers with the script.
  vemri_core::Status run(FakeTransport::Script script) {
    // A fresh transport per run, so requests and reassembly state start empty even when a test
    // loops over cases.
    transport = std::make_shared<FakeTransport>(std::move(script));
    // Lets a test alter the transport, such as failing sends or ending the stream, before connect
    // hands it out.
    if (prepare) prepare(*transport);
    // The clock reads the fixture's now, so paired_at is the fixed 1'700'000'000 seconds unless a
    // test moves now.
    PairingIo io{connect(), out, in, [this] { return now; }, timings};
    return test_support::run_async([&] { return vemrid::pair::run_pairing(store, io); });
  }
  vemri_core::Status run(Phone& phone) {
    // The phone is taken by reference so that its code() and identity() can be read after the run.
    return run([&phone](const SeenRequest& r) { return phone(r); });
  }

  // The fake radio: the transport to the phone, once connect_error, on_connect and the
  // connection's own waits allow.
  vemrid::pair::ConnectPhone connect() {
    // Records the window asked, then applies the injected failure, the hang and on_connect in that
    // order. Only a connect that gets past them hands out the transport and a disconnect that
    // counts its calls.
    return [this](vemrid::pair::Duration window)
               -> asio::awaitable<vemri_core::Result<vemrid::pair::ConnectedPhone>> {
      window_asked = window;
      if (connect_error) co_return vemri_core::fail(*connect_error);
      // Sleeps an hour so that only a stop can end the connect; the stop case for this expects no
      // disconnect because no phone was handed out.
      if (connect_hangs) co_await async::sleep(std::chrono::hours(1));
      if (on_connect) on_connect();
      auto disconnect = [this](vemrid::pair::Duration limit) -> asio::awaitable<bool> {
        ++disconnects;
        if (!disconnect_hangs) co_return true;
        // Uses up the whole limit the command gives and reports false, which the stop test expects
        // to log as a warning.
        co_await async::sleep(limit);  // and cut short
        co_return false;
      };
      vemrid::pair::ConnectedPhone phone{transport, std::move(disconnect)};
      co_return phone;
    };
  }

  // Runs the command with standard input a pipe that nobody writes to, and stops it as a
  // signal would once the output holds `when`. A run that keeps waiting for an answer after
  // the stop is given one after a while, and fails the test.
  vemri_core::Status run_stopped_at(std::string_view when, Phone& phone) {
    // The pipe's read end is never written to unless the watchdog fires, so a read of the answer
    // blocks until the command gives it up.
    transport =
        std::make_shared<FakeTransport>([&phone](const SeenRequest& r) { return phone(r); });
    int ends[2];
    EXPECT_EQ(::pipe2(ends, O_CLOEXEC), 0);
    std::optional<vemri_core::Status> result;
    {
      // Scoped so that the input and the watchdog are gone before both pipe ends are closed below.
      vemrid::pair::DescriptorInput input(ends[0]);
      PairingIo io{connect(), out, input, [this] { return now; }, timings};
      io.give_up_input = [&input] { input.give_up(); };
      // Polls the output every 1ms and finishes once `when` has been printed; run_pairing_until
      // takes that finish as the stop.
      auto stop = [this, when]() -> asio::awaitable<void> {
        while (out.str().find(when) == std::string::npos) co_await async::sleep(1ms);
      };
      std::promise<void> ended;
      // Writes "n\n" after 20 seconds only if the run has not ended, which unblocks a read that
      // ignored the stop and records a failure.
      std::jthread watchdog([&, over = ended.get_future()] {
        if (over.wait_for(20s) == std::future_status::ready) return;
        ADD_FAILURE() << "the stopped run waited for an answer";
        EXPECT_EQ(::write(ends[1], "n\n", 2), 2);
      });
      result = async::block_on(vemrid::pair::run_pairing_until(store, io, stop()), 2);
      // Set before the scope ends, so the watchdog's wait returns at once and the jthread's join
      // does not hold the test for 20 seconds.
      ended.set_value();
    }
    ::close(ends[0]);
    ::close(ends[1]);
    return *result;
  }

  // Everything printed after the QR printout.
  std::string dialogue() const {
    const auto all = out.str();
    // Output before this line, the QR printout, is skipped; with no connect line the dialogue is
    // empty.
    const auto start = all.find("Connecting over Bluetooth…");
    return start == std::string::npos ? "" : all.substr(start);
  }
  std::vector<Sent> sent() const {
    std::vector<Sent> out;
    // The message id is the frame header's bytes 1 and 2, as FakeTransport::send reads them.
    for (const auto& r : transport->requests) out.push_back({r.type, r.request_id, r.message_id});
    return out;
  }
  std::optional<PairingRecord> stored() const {
    auto record = store.pairing();
    EXPECT_TRUE(record);
    // A failed read of the store records a failure and reads as no pairing.
    return record.value_or(std::nullopt);
  }

  test_support::TempDir dir;
  TmpdirOverride tmpdir{dir.path()};
  // The store lives in a "state" directory under the per-test temporary directory, so each test
  // starts with no pairing.
  WorkstationIdentityStore store = open_store(dir.path() / "state");
  std::ostringstream out;
  std::istringstream in{"y\n"};
  std::chrono::system_clock::time_point now{std::chrono::seconds(1'700'000'000)};
  PairingTimings timings = quick_timings();
  std::shared_ptr<FakeTransport> transport;
  std::function<void(FakeTransport&)> prepare;
  std::function<void()> on_connect;
  std::optional<vemri_core::Error> connect_error;
  bool connect_hangs = false;
  bool disconnect_hangs = false;
  int disconnects = 0;
  std::optional<vemrid::pair::Duration> window_asked;
};

TEST_F(PairingRun, PairsAndStoresThePhone) {
  // An earlier pairing, which a successful run must replace.
  const PairingRecord earlier{Bytes(32, 1), Bytes(32, 2), "old phone", 5};
  ASSERT_TRUE(store.set_pairing(earlier));
  // Restores the real discovery window, so window_asked checks the default the command passes,
  // 60s.
  timings.discovery_window = vemrid::pair::PairingTimings{}.discovery_window;
  // The first two probes see no scan and the third does (probes_ 2 >= 2); the confirmation's
  // answer is not stored (0 >= 1 fails) and the first poll's is (1 >= 1). That gives the 3 probes,
  // 2 handshakes, 1 confirmation and 1 poll listed below.
  Phone phone({.unscanned_probes = 2, .unstored_answers = 1});
  const auto result = run(phone);
  ASSERT_TRUE(result) << result.error().display();
  EXPECT_EQ(window_asked, 60s);

  ASSERT_EQ(phone.code().size(), 6u);
  EXPECT_EQ(dialogue(), std::string(kConnected) + std::string(kScanLines) + std::string(kScanned) +
                            code_box(phone.code()) + std::string(kConfirmLines) +
                            std::string(kPaired));

  const auto key = phone.identity().public_key();
  // The record holds the phone's static key, the signing key from the handshake, the fixed name
  // and the fixed clock's seconds.
  const PairingRecord expected{Bytes(key.begin(), key.end()), kSigningKey, "Vemri phone",
                               1'700'000'000};
  EXPECT_EQ(stored(), expected);

  // Status and handshake requests carry the increased counter as frame message id; the
  // confirmation carries its own request id, and the first poll after it repeats that id.
  const std::vector<Sent> expected_requests = {
      {kPairingStatus, 1, 2},    {kPairingStatus, 2, 3},    {kPairingStatus, 3, 4},
      {kPairingHandshake, 4, 5}, {kPairingHandshake, 5, 6}, {kPairingConfirm, 6, 6},
      {kPairingStatus, 6, 7},
  };
  EXPECT_EQ(sent(), expected_requests);
  // Index 5 is the confirmation, accepted because the input is "y".
  EXPECT_TRUE(transport->requests[5].accepted);
}

TEST_F(PairingRun, PhoneThatScannedAndStoresAtOnceSkipsTheWaitingLines) {
  // With no unscanned probes or unstored answers, the first probe sees the scan and the
  // confirmation's answer is already stored, so no poll follows.
  Phone phone({.id_offset = 1000});  // answers under other ids are still taken
  ASSERT_TRUE(run(phone));
  EXPECT_EQ(dialogue(), std::string(kConnected) + std::string(kScanned) + code_box(phone.code()) +
                            std::string(kPaired));
  const std::vector<Sent> expected_requests = {{kPairingStatus, 1, 2},
                                               {kPairingHandshake, 2, 3},
                                               {kPairingHandshake, 3, 4},
                                               {kPairingConfirm, 4, 4}};
  EXPECT_EQ(sent(), expected_requests);
}

TEST_F(PairingRun, KeepsTheLastSigningKeyThePhoneSent) {
  const struct {
    // The second handshake reply's key replaces the first unless it is empty, and the first alone
    // is kept when the second is empty.
    Bytes first, second, expected;
  } cases[] = {
      {kSigningKey, {}, kSigningKey},
      {kSigningKey, kOtherSigningKey, kOtherSigningKey},
      {{}, kOtherSigningKey, kOtherSigningKey},
  };
  for (const auto& c : cases) {
    in = std::istringstream("y\n");
    Phone phone({.first_signing_key = c.first, .second_signing_key = c.second});
    ASSERT_TRUE(run(phone));
    ASSERT_TRUE(stored());
    EXPECT_EQ(stored()->metadata_signing_key, c.expected);
  }
}

TEST_F(PairingRun, ClockBeforeTheEpochStoresZero) {
  // Ten seconds before the epoch; a negative count is stored as 0, not wrapped.
  now = std::chrono::system_clock::time_point(-std::chrono::seconds(10));
  Phone phone;
  ASSERT_TRUE(run(phone));
  ASSERT_TRUE(stored());
  EXPECT_EQ(stored()->paired_at, 0u);
}

TEST(AnswerAccepts, OnlyYesInItsThreeSpellings) {
  const struct {
    std::string_view line;
    bool accepted;
  } cases[] = {
      {"y", true},         {"Y", true},           {"yes", true},  {"  yes\t", true}, {"y\r", true},
      {"\xc2\xa0y", true},  // no-break space is white space too
      {"Yes", false},      {"YES", false},        {"yEs", false}, {"n", false},      {"", false},
      {"ye", false},       {"yes please", false}, {"y y", false}, {"\xffy", false},
  };
  for (const auto& c : cases) {
    // Only y, Y and yes count, after trimming white space at both ends, including a carriage
    // return and the UTF-8 no-break space; other capitalisations, extra words or a stray invalid
    // byte refuse.
    EXPECT_EQ(vemrid::pair::answer_accepts(c.line), c.accepted) << c.line;
  }
}

TEST_F(PairingRun, AnythingButYesCancelsAndStoresNothing) {
  const PairingRecord earlier{Bytes(32, 1), Bytes(32, 2), "old phone", 5};
  ASSERT_TRUE(store.set_pairing(earlier));
  // A "no", an empty line, input that ends with no line at all, and a capitalised "Yes" must all
  // cancel.
  for (const std::string input : {"n\n", "\n", "", "Yes\n"}) {
    in = std::istringstream(input);
    // Clears the previous case's output so dialogue() sees only this run.
    out.str("");
    Phone phone;
    const auto result = run(phone);
    ASSERT_TRUE(result) << result.error().display();
    EXPECT_EQ(dialogue(), std::string(kConnected) + std::string(kScanned) + code_box(phone.code()) +
                              "Pairing cancelled. Nothing was stored on either side.\n")
        << input;
    // Probe, two handshake messages and a confirmation; the cancelled confirmation is still sent,
    // with accepted false, so that the phone stores nothing either.
    ASSERT_EQ(transport->requests.size(), 4u);
    EXPECT_EQ(transport->requests.back().type, kPairingConfirm);
    EXPECT_FALSE(transport->requests.back().accepted);
    EXPECT_EQ(stored(), earlier);
  }
}

TEST_F(PairingRun, UnreadableInputIsAnError) {
  // A stream in bad state makes the read of the answer fail, which ends the run with an error, not
  // with a cancellation.
  in.setstate(std::ios::badbit);
  Phone phone;
  expect_error(run(phone), "protocol violation: cannot read confirmation");
  EXPECT_EQ(dialogue(), std::string(kConnected) + std::string(kScanned) + code_box(phone.code()));
  EXPECT_EQ(transport->requests.size(), 3u);  // no confirmation
}

// Standard input as the command reads it: a failed read is bad, the end of the input is not.
TEST(DescriptorInput, TellsAFailedReadFromTheEndOfTheInput) {
  int ends[2];
  ASSERT_EQ(::pipe(ends), 0);
  // The writer is closed after one line, so the second getline meets the end of the input.
  ASSERT_EQ(::write(ends[1], "yes\n", 4), 4);
  ::close(ends[1]);
  {
    vemrid::pair::DescriptorInput in(ends[0]);
    std::string line;
    EXPECT_TRUE(std::getline(in, line));
    EXPECT_EQ(line, "yes");
    // The end of the input sets eof and failbit but not badbit, which is how the command tells "no
    // answer" from a read error.
    EXPECT_FALSE(std::getline(in, line));
    EXPECT_TRUE(in.eof());
    EXPECT_FALSE(in.bad());
  }
  ::close(ends[0]);
  // A directory, and a descriptor open for writing only.
  for (const int fd : {::open("/", O_RDONLY | O_DIRECTORY), ::open("/dev/null", O_WRONLY)}) {
    ASSERT_GE(fd, 0);
    vemrid::pair::DescriptorInput in(fd);
    std::string line;
    std::getline(in, line);
    EXPECT_TRUE(in.bad()) << fd;
    ::close(fd);
  }
}

// A stop ends the run as a failure wherever it is: the answer it waits for is given up, the
// phone it connected is disconnected (for no longer than the limit), nothing is confirmed and
// nothing stored.
TEST_F(PairingRun, AStopEndsTheRunAndDisconnectsThePhone) {
  const PairingRecord earlier{Bytes(32, 1), Bytes(32, 2), "old phone", 5};
  ASSERT_TRUE(store.set_pairing(earlier));
  // An hour-long probe limit, so the case stopped while waiting for the scan cannot time out
  // before the stop.
  timings.probe_pause_limit = std::chrono::hours(1);
  // Bounds how long the stop waits for a disconnect that never finishes.
  timings.disconnect_limit = 50ms;
  const struct {
    const char* name;
    std::string_view when;
    bool connect_hangs;
    bool disconnect_hangs;
    int disconnects;
    const char* warning;  // none: no warning
  } cases[] = {
      {"while connecting", "Connecting over Bluetooth…\n", true, false, 0, nullptr},
      {"while waiting for the scan", kScanLines, false, false, 1, nullptr},
      {"at the question", "Do the codes match? [y/N] ", false, false, 1, nullptr},
      {"at the question, the phone never disconnecting", "Do the codes match? [y/N] ", false, true,
       1, "gave up disconnecting the phone"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    out.str("");
    connect_hangs = c.connect_hangs;
    disconnect_hangs = c.disconnect_hangs;
    disconnects = 0;
    logging::Capture log;
    // A phone that never scans in practice keeps the run printing the scan lines and probing until
    // the stop.
    Phone phone({.unscanned_probes = c.when == kScanLines ? 100000 : 0});
    expect_error(run_stopped_at(c.when, phone), "protocol violation: stopped by a signal");
    EXPECT_EQ(disconnects, c.disconnects);
    EXPECT_EQ(log.count("disconnecting the phone", logging::Level::Info),
              static_cast<std::size_t>(c.disconnects));
    EXPECT_EQ(log.count("gave up disconnecting the phone", logging::Level::Warn),
              c.warning ? 1u : 0u);
    EXPECT_EQ(dialogue().find("Pairing cancelled"), std::string::npos);
    // The stop must come before any confirmation reaches the phone, even at the question.
    for (const auto& request : transport->requests) EXPECT_NE(request.type, kPairingConfirm);
    EXPECT_EQ(stored(), earlier);
  }
}

TEST_F(PairingRun, GivesUpAfter201UnscannedProbes) {
  // 1000 unscanned probes is more than the 201 the quick timings allow, so the phone is never
  // scanned in time.
  Phone phone({.unscanned_probes = 1000});
  expect_error(run(phone), "timed out: nobody scanned the code");
  EXPECT_EQ(transport->requests.size(), 201u);
  EXPECT_EQ(dialogue(), std::string(kConnected) + std::string(kScanLines));
}

TEST_F(PairingRun, GivesUpAfter80PollsWithoutStored) {
  Phone phone({.unstored_answers = 1000});
  expect_error(run(phone), "timed out: phone never stored the pairing");
  const auto& requests = transport->requests;
  // Probe, two handshake messages and a confirmation, then 80 polls.
  ASSERT_EQ(requests.size(), 4u + 80u);
  // The first poll repeats the confirmation's request id; each later poll adds one, so the last is
  // 79 above it. Message ids run one above the request id, so the last is 80 above.
  EXPECT_EQ(requests[4].request_id, requests[3].request_id);
  EXPECT_EQ(requests.back().request_id, requests[3].request_id + 79);
  EXPECT_EQ(requests.back().message_id, requests[3].request_id + 80);
  EXPECT_EQ(dialogue(), std::string(kConnected) + std::string(kScanned) + code_box(phone.code()) +
                            std::string(kConfirmLines) + std::string(kNotStored));
  EXPECT_EQ(stored(), std::nullopt);
}

TEST_F(PairingRun, StoredWithoutSigningKeyStoresNothing) {
  // Both replies carry no key (the second defaults to empty), so no signing key reaches the
  // record.
  Phone phone({.first_signing_key = {}});
  expect_error(run(phone), "protocol violation: phone did not send its metadata signing key");
  EXPECT_EQ(stored(), std::nullopt);
}

// A signing key under which no bundle could verify, or under which bundles could be forged
// without the phone's private key, is refused before the codes are shown, so that the phone is
// never told to store a pairing the workstation would not keep.
TEST_F(PairingRun, RefusesASigningKeyThatIsNoEd25519Key) {
  const struct {
    const char* name;
    Bytes first, second;
  } cases[] = {
      {"small order (the identity)",
       sshkey::testing::hex("0100000000000000000000000000000000000000000000000000000000000000"),
       {}},
      {"small order (order 4)", Bytes(32, 0), {}},
      {"not on the curve", Bytes(32, 0xff), {}},
      {"31 bytes", Bytes(31, 0x11), {}},
      {"in the second reply", kSigningKey, Bytes(33, 0x11)},
  };
  const PairingRecord earlier{Bytes(32, 1), Bytes(32, 2), "old phone", 5};
  ASSERT_TRUE(store.set_pairing(earlier));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    out.str("");
    in = std::istringstream("y\n");
    Phone phone({.first_signing_key = c.first, .second_signing_key = c.second});
    // Each bad key is refused at the handshake reply that carries it, before the code box is
    // printed and before any confirmation is sent.
    expect_error(run(phone), "protocol violation: unexpected response during pairing");
    EXPECT_EQ(dialogue(), std::string(kConnected) + std::string(kScanned));
    EXPECT_EQ(stored(), earlier);
    ASSERT_FALSE(transport->requests.empty());
    EXPECT_EQ(transport->requests.back().type, kPairingHandshake);
  }
}

// The high-water mark and the cache of the phone paired before would hold the new phone's
// bundles to the old phone's generations; a new pairing starts them afresh, and only once it
// is made.
TEST_F(PairingRun, ANewPairingStartsTheMetadataHistoryAfresh) {
  const auto state = store.dir();
  const auto leave_history = [&] {
    // Leaves a mark of 3 and both cache files, as an old pairing would, before every case.
    ASSERT_TRUE(store.raise_high_water_mark(3));
    std::ofstream(state / "metadata.bin") << "the old phone's bundle";
    std::ofstream(state / "metadata.synced") << "12345678";
  };
  const struct {
    const char* name;
    const char* answer;
    PhoneOptions phone;
    bool succeeds;
    bool paired;
  } cases[] = {
      {"cancelled", "n\n", {}, true, false},
      {"no signing key", "y\n", {.first_signing_key = {}}, false, false},
      {"paired", "y\n", {}, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    leave_history();
    in = std::istringstream(c.answer);
    Phone phone(c.phone);
    const auto result = run(phone);
    EXPECT_EQ(result.has_value(), c.succeeds);
    EXPECT_EQ(stored().has_value(), c.paired);
    // Only a made pairing resets the mark to 0 and removes both cache files; a cancel or a failure
    // leaves them untouched.
    EXPECT_EQ(store.high_water_mark(), c.paired ? 0u : 3u);
    EXPECT_EQ(std::filesystem::exists(state / "metadata.bin"), !c.paired);
    EXPECT_EQ(std::filesystem::exists(state / "metadata.synced"), !c.paired);
  }
}

// The state directory flagged immutable, as a read-only one would be to anybody but root: no
// entry can be added, removed or renamed. False when the file system keeps no such flag.
class Immutable {
 public:
  explicit Immutable(const std::filesystem::path& dir)
      : fd_(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {
    // Any failure to open or read the flags leaves set_ false, so the case is skipped.
    if (fd_ < 0 || ::ioctl(fd_, FS_IOC_GETFLAGS, &flags_) != 0) return;
    int immutable = flags_ | FS_IMMUTABLE_FL;
    // Setting the flag usually needs CAP_LINUX_IMMUTABLE; without it the ioctl fails and set_
    // stays false.
    set_ = ::ioctl(fd_, FS_IOC_SETFLAGS, &immutable) == 0;
  }
  ~Immutable() {
    // Restores the original flags so the temporary directory can be emptied and removed.
    if (set_) ::ioctl(fd_, FS_IOC_SETFLAGS, &flags_);
    if (fd_ >= 0) ::close(fd_);
  }
  Immutable(const Immutable&) = delete;
  Immutable& operator=(const Immutable&) = delete;
  explicit operator bool() const { return set_; }

 private:
  int fd_;
  int flags_ = 0;
  bool set_ = false;
};

// However storing the new pairing fails, the old pairing keeps its record, its high-water mark
// and its cache: a failed re-pairing must not open the old phone's older bundles again.
TEST_F(PairingRun, AFailedStoreLeavesTheOldPairingWithItsHistory) {
  namespace fs = std::filesystem;
  const auto state = store.dir();
  const auto at = [&](const char* name) { return state / name; };
  const auto make_directory = [&](const char* name) {
    // The entry inside keeps the directory non-empty, so it cannot be removed, or renamed over as
    // an empty directory could be.
    fs::create_directories(at(name) / "inside");
    return true;
  };
  // What is at each name of the old pairing's state.
  const auto snapshot = [&] {
    std::vector<std::string> files;
    for (const char* name : {"pairing.bin", "metadata.hwm", "metadata.bin", "metadata.synced"}) {
      // Reads the exact bytes, so any change made by a failed store shows up as a difference.
      std::ifstream in(at(name), std::ios::binary);
      if (!fs::exists(at(name))) {
        files.emplace_back("(none)");
      } else if (fs::is_directory(at(name))) {
        files.emplace_back("(directory)");
      } else {
        files.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
      }
    }
    return files;
  };
  std::optional<Immutable> frozen;
  const struct {
    const char* name;
    std::function<bool()> plant;  // false: this file system cannot have it
    const char* error;            // none: the new pairing is stored
  } cases[] = {
      {"the new record cannot be written", [&] { return make_directory("pairing.tmp"); },
       "protocol violation: cannot write private state"},
      {"the mark cannot be reset", [&] { return make_directory("metadata.tmp"); },
       "protocol violation: cannot write private state"},
      {"the sync time cannot be set aside", [&] { return make_directory("metadata.synced.old"); },
       "protocol violation: cannot remove the cache"},
      {"the mark cannot be set aside", [&] { return make_directory("metadata.hwm.old"); },
       "protocol violation: cannot replace private state"},
      {"the new record cannot take the old one's place",
       [&] { return fs::remove(at("pairing.bin")) && make_directory("pairing.bin"); },
       "protocol violation: cannot replace private state"},
      {"nothing in the state directory can change",
       [&] { return static_cast<bool>(frozen.emplace(state)); },
       "protocol violation: cannot write private state"},
      {"nothing in the way", [] { return true; }, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Lifts the immutable flag of the previous case first, or the wipe below could not remove
    // anything.
    frozen.reset();
    for (const auto& entry : fs::directory_iterator(state)) {
      // Everything but the workstation key goes, so each case starts from the same old pairing and
      // no leftover planted entry.
      if (entry.path().filename() != "workstation.key") fs::remove_all(entry.path());
    }
    ASSERT_TRUE(store.set_pairing({Bytes(32, 1), Bytes(32, 2), "old phone", 5}));
    ASSERT_TRUE(store.raise_high_water_mark(7));
    std::ofstream(at("metadata.bin")) << "the old phone's bundle of generation 7";
    std::ofstream(at("metadata.synced")) << "12345678";
    // A plant that this file system cannot hold skips the case and prints its name, so the skip
    // stays visible.
    if (!c.plant()) {
      std::cout << "not tried: " << c.name << "\n";
      continue;
    }
    const auto before = snapshot();
    in = std::istringstream("y\n");
    Phone phone;
    const auto result = run(phone);
    if (c.error != nullptr) {
      expect_error(result, c.error);
      // A failure at any step must leave all four entries byte for byte as they were, and the mark
      // at 7.
      EXPECT_EQ(snapshot(), before);
      EXPECT_EQ(store.high_water_mark(), 7u);
      continue;
    }
    ASSERT_TRUE(result) << result.error().display();
    ASSERT_TRUE(stored());
    EXPECT_EQ(stored()->name, "Vemri phone");
    EXPECT_EQ(store.high_water_mark(), 0u);
    EXPECT_FALSE(fs::exists(at("metadata.bin")));
    EXPECT_FALSE(fs::exists(at("metadata.synced")));
    for (const auto& entry : fs::directory_iterator(state)) {
      const auto extension = entry.path().extension();
      // A successful store leaves no set-aside or temporary entry behind.
      EXPECT_TRUE(extension != ".old" && extension != ".tmp") << "left: " << entry.path();
    }
  }
}

// A phone that answers as a good phone would, except for one request.
struct Override {
  std::uint8_t type;  // the request kind answered differently
  int nth;            // its occurrence, from 0
  std::function<Answers(std::uint64_t id)> answer;
};

FakeTransport::Script with_override(Phone& phone, Override o) {
  // Shared so that every copy the std::function makes of the lambda counts the same occurrences.
  auto seen = std::make_shared<int>(0);
  return [&phone, o, seen](const SeenRequest& r) {
    // Only requests of the chosen type are counted. The overridden one never reaches the phone, so
    // its state does not advance.
    if (r.type == o.type && (*seen)++ == o.nth) return o.answer(r.request_id);
    return phone(r);
  };
}

// No answer at all, so the command's frame limit for that phase expires.
Answers silence(std::uint64_t) { return {}; }

TEST_F(PairingRun, EndsWithThePhaseErrorAndItsLines) {
  const struct {
    std::string name;
    Override override;
    std::string error;
    std::string printed_after_connect;  // "CODE" stands for the code box
  } cases[] = {
      {"probe refused",
       {kPairingStatus, 0,
        [](std::uint64_t id) { return Answers{refusal(id, "busy\x1b[2J now")}; }},
       "protocol violation: phone rejected the pairing probe",
       "\nThe phone reported: busy[2J now\n"},
      {"probe answered oddly",
       {kPairingStatus, 0, [](std::uint64_t id) { return Answers{window(id)}; }},
       "protocol violation: unexpected response to the probe",
       ""},
      {"probe unanswered",
       {kPairingStatus, 0, silence},
       "timed out: phone stopped answering while waiting",
       ""},
      {"handshake refused",
       {kPairingHandshake, 0, [](std::uint64_t id) { return Answers{refusal(id, "wrong code")}; }},
       "verification failed: phone refused pairing",
       "SCANNED\nThe phone refused the pairing: wrong code\n"},
      {"identities during the handshake",
       {kPairingHandshake, 0, [](std::uint64_t id) { return Answers{no_identities(id)}; }},
       "protocol violation: unexpected identities during pairing",
       "SCANNED"},
      {"other answer during the handshake",
       {kPairingHandshake, 1, [](std::uint64_t id) { return Answers{state(id, true, true)}; }},
       "protocol violation: unexpected response during pairing",
       "SCANNED"},
      {"handshake unanswered",
       {kPairingHandshake, 1, silence},
       "timed out: phone did not answer during pairing",
       "SCANNED"},
      {"confirmation unanswered",
       {kPairingConfirm, 0, silence},
       "timed out: phone stopped answering after confirmation",
       "SCANNEDCODE"},
      {"refused while waiting",
       {kPairingConfirm, 0, [](std::uint64_t id) { return Answers{refusal(id, "cancelled")}; }},
       "timed out: phone never stored the pairing",
       "SCANNEDCODE\nThe phone reported: cancelled\n" + std::string(kNotStored)},
      {"undecodable answer",
       {kPairingStatus, 0, [](std::uint64_t id) { return Answers{header(0x7f, id)}; }},
       "malformed message: unknown vemri response type",
       ""},
  };
  // Every failure leaves the earlier pairing as it was.
  const PairingRecord earlier{Bytes(32, 1), Bytes(32, 2), "old phone", 5};
  ASSERT_TRUE(store.set_pairing(earlier));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    out.str("");
    in = std::istringstream("y\n");
    // Fresh timings per case, with 50ms frame limits so that each silence case fails fast.
    timings = quick_timings();
    timings.probe_frame_limit = timings.handshake_frame_limit = timings.stored_frame_limit = 50ms;
    Phone phone;
    expect_error(run(with_override(phone, c.override)), c.error);
    std::string expected = c.printed_after_connect;
    // Swaps the placeholders for the real text; CODE needs phone.code(), known only after the run.
    if (const auto at = expected.find("SCANNED"); at != std::string::npos) {
      expected.replace(at, 7, kScanned);
    }
    if (const auto at = expected.find("CODE"); at != std::string::npos) {
      expected.replace(at, 4, code_box(phone.code()));
    }
    EXPECT_EQ(dialogue(), std::string(kConnected) + expected);
    EXPECT_EQ(stored(), earlier);
  }
}

TEST_F(PairingRun, UnexpectedAnswersWhileWaitingAreCountedAndIgnored) {
  auto answers = std::make_shared<int>(0);
  Phone phone;
  const auto result = run([&phone, answers](const SeenRequest& r) {
    // Request id 1 is the first probe, so the three window answers go to the first three polls
    // after the confirmation.
    if (r.type == kPairingStatus && r.request_id > 1 && (*answers)++ < 3) {
      return Answers{window(r.request_id)};
    }
    if (r.type == kPairingConfirm) {
      // The phone still sees the confirmation so that it counts as confirmed; only its answer is
      // replaced.
      phone(r);
      return Answers{no_identities(r.request_id)};
    }
    return phone(r);
  });
  ASSERT_TRUE(result) << result.error().display();
  // The answer to the confirmation and three polls were ignored; the fourth poll stored.
  EXPECT_EQ(transport->requests.size(), 4u + 4u);
  EXPECT_EQ(dialogue(), std::string(kConnected) + std::string(kScanned) + code_box(phone.code()) +
                            std::string(kPaired));
}

TEST_F(PairingRun, EmptyFirstReplyEndsTheHandshakeUnfinished) {
  Phone phone;
  const auto result =
      run(with_override(phone, {kPairingHandshake, 0, [](std::uint64_t id) {
                                  // An empty first reply gives the initiator no responder message,
                                  // so the handshake cannot finish; the run stops after the probe
                                  // and one handshake request, before the code.
                                  return Answers{handshake_reply(id, {}, kSigningKey)};
                                }}));
  expect_error(result, "protocol violation: noise handshake is not finished");
  EXPECT_EQ(transport->requests.size(), 2u);
  EXPECT_EQ(dialogue(), std::string(kConnected) + std::string(kScanned));
}

TEST_F(PairingRun, SkipsRefusedFramesAndWaitsForWholeMessages) {
  // Before every answer come a frame too short for a header and a stray continuation frame;
  // the answers themselves span several frames of 20 bytes.
  Phone phone;
  const auto result = run([this, &phone](const SeenRequest& r) {
    // Delivered inside send, ahead of the script's answer, so each answer is preceded by both bad
    // frames in the inbox.
    transport->deliver(Bytes{0x00});
    transport->deliver(Bytes{0x00, 0x77, 0x77, 0xde, 0xad});
    return phone(r);
  });
  ASSERT_TRUE(result) << result.error().display();
  EXPECT_EQ(dialogue(), std::string(kConnected) + std::string(kScanned) + code_box(phone.code()) +
                            std::string(kPaired));
}

TEST_F(PairingRun, RadioFailuresEndTheRun) {
  connect_error = vemri_core::Error::phone_unavailable();
  Phone phone;
  expect_error(run(phone), "phone unavailable");
  // A failed connect prints only the connecting line.
  EXPECT_EQ(dialogue(), "Connecting over Bluetooth…\n");

  connect_error.reset();
  out.str("");
  // Sends fail from the first probe on, after the connected lines.
  prepare = [](FakeTransport& t) { t.fail_sends = true; };
  expect_error(run(phone), "phone unavailable");
  EXPECT_EQ(dialogue(), std::string(kConnected));

  out.str("");
  prepare = [](FakeTransport& t) { t.end_stream(); };
  // The stream has already ended and the script never answers, so the first receive finds an empty
  // inbox and fails.
  expect_error(run([](const SeenRequest&) { return Answers{}; }), "phone unavailable");
}

TEST_F(PairingRun, UnreadableIdentityAfterTheConnectionEndsTheRun) {
  on_connect = [this] {
    // Runs after the connect, replacing the key file with a directory, so only the identity read
    // that follows the connection can fail.
    std::filesystem::remove(dir.path() / "state" / "workstation.key");
    std::filesystem::create_directory(dir.path() / "state" / "workstation.key");
  };
  Phone phone;
  const auto result = run(phone);
  ASSERT_FALSE(result);
  // The run returns the store's own error unchanged, and fails before any request reaches the
  // phone.
  EXPECT_EQ(result.error(), store.identity().error());
  EXPECT_EQ(dialogue(), std::string(kConnected));
  EXPECT_TRUE(transport->requests.empty());
}

}  // namespace
