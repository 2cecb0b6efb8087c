// The control socket of a real vemrid on a paired workstation that contacts no phone
// (VEMRI_NO_BLE): answers from the pairing record and the metadata cache files, which the test
// seeds with bundles it signs itself, through the blocking client and the real vemri-cli.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "harness.hpp"
#include "key_blob.hpp"
#include "vemri_crypto/fingerprint.hpp"
#include "vemri_crypto/testing/phone_signer.hpp"
#include "vemrid/metadata_cache.hpp"

namespace {

namespace fs = std::filesystem;
using e2e::Daemon;
using e2e::Workstation;
using vemri_core::Bytes;
using vemri_core::KeyAlgorithm;
using vemri_core::KeyState;
using vemri_crypto::fingerprint::fingerprint_of;
using vemri_crypto::testing::PhoneSigner;
using vemri_ipc::ControlRequest;
using vemri_ipc::ControlResponse;
using vemrid::testing::ed25519_key_blob;

// Seconds in a day, so `sync(20 * kDay)` stores a bundle whose status then reads "last
// synchronised 20 days ago".
constexpr std::uint64_t kDay = 86400;
// The tail that both the "never synchronised" and the "STALE" metadata texts end with; the tests
// build the whole expected text by appending it.
constexpr std::string_view kAdvice = " \u2014 connect your Vemri phone to refresh the key database";

// Wall-clock seconds since the epoch, the same unit as the pairing record's time and a bundle's
// synchronisation time, which the daemon compares with its own clock.
std::uint64_t now() {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(
                                        std::chrono::system_clock::now().time_since_epoch())
                                        .count());
}

// Wraps a message in the error alternative so that a whole expected answer can be compared with
// `EXPECT_EQ`.
ControlResponse error(std::string message) { return {ControlResponse::Error{std::move(message)}}; }

// Each test gets a fresh workstation, paired with a phone whose signing key is `signer_`'s, and a
// running daemon that never contacts a phone; the test controls the metadata cache through `sync`.
class PairedWithoutRadio : public ::testing::Test {
 protected:
  void SetUp() override {
    // The record holds the phone's static key, its signing key, its name and the pairing time; the
    // Devices answer shows "Pixel 8" with the fingerprint of `phone_static_`.
    workstation_.pair({phone_static_, signer_.public_key(), "Pixel 8", now()});
    // Present with an empty value still counts.
    daemon_.emplace(workstation_, e2e::Env{{"VEMRI_NO_BLE", ""}});
    // A zero wait returns nullopt only while the process still runs, so a daemon that ended at
    // start-up fails here and shows its output.
    ASSERT_EQ(daemon_->wait(std::chrono::milliseconds(0)), std::nullopt) << daemon_->out();
  }

  // Stores a bundle of generation 3 as the phone's answer synchronised `age` seconds ago.
  void sync(std::uint64_t age) {
    // Opened on the daemon's own state directory and store, so what `refresh` writes is what the
    // daemon reads on its next request.
    vemrid::metadata_cache::MetadataCache cache(workstation_.state_dir(), workstation_.store());
    // With `age` 0 the stored time is now, which the status shows as "just now"; with 20 days it
    // is STALE.
    const auto when = now() - age;
    // `refresh` checks the bundle against the signer's public key before storing it; a refusal
    // fails the test with its display text.
    const auto stored =
        cache.refresh(signer_.bundle(3, when, records_), signer_.public_key(), when);
    ASSERT_TRUE(stored) << stored.error().display();
  }

  ControlResponse ask(ControlRequest request) const { return workstation_.ask(std::move(request)); }

  Workstation workstation_;
  PhoneSigner signer_;
  const Bytes phone_static_ = Bytes(32, 0x17);
  const Bytes laptop_ = ed25519_key_blob();
  const Bytes server_ = ed25519_key_blob();
  // Two active records and one deleted: only "laptop" and "server" are listed, the Glance count
  // becomes 2 once the cache is fresh, and GetPub refuses "retired".
  const std::vector<vemri_crypto::metadata::MetadataRecord> records_ = {
      {laptop_, "laptop", KeyAlgorithm::ed25519(), KeyState::Active},
      {ed25519_key_blob(), "retired", KeyAlgorithm::ed25519(), KeyState::Deleted},
      {server_, "server", KeyAlgorithm::rsa(4096), KeyState::Active},
  };
  std::optional<Daemon> daemon_;
};

TEST_F(PairedWithoutRadio, ContactsNoPhoneAndListsNoIdentities) {
  EXPECT_EQ(daemon_->events("INFO", "vemrid", "VEMRI_NO_BLE set; not contacting a phone").size(),
            1u);
  EXPECT_TRUE(daemon_->events("WARN", "vemrid", "this workstation is not paired").empty());
  const auto listed = workstation_.ssh_add();
  EXPECT_EQ(listed.status, 1);
  EXPECT_EQ(listed.out, "The agent has no identities.\n");

  // `fingerprint_of(phone_static_)` must match what the daemon derives from the stored static key.
  EXPECT_EQ(ask({ControlRequest::Devices{}}),
            (ControlResponse{
                ControlResponse::Devices{{{"Pixel 8", fingerprint_of(phone_static_), false}}}}));
  // Without a phone, commands that need one fail with "phone unavailable" rather than waiting.
  EXPECT_EQ(ask({ControlRequest::Authorize{10}}),
            error("the phone did not authorize: phone unavailable"));
  EXPECT_EQ(ask({ControlRequest::Generate{"ed25519", 0, "new"}}),
            error("the phone did not generate a key: phone unavailable"));
}

TEST_F(PairedWithoutRadio, MetadataGoesFromNeverToStaleToFresh) {
  const std::string never = "never synchronised" + std::string(kAdvice);
  EXPECT_EQ(ask({ControlRequest::Status{}}),
            (ControlResponse{ControlResponse::Status{
                workstation_.agent_socket().string(),
                "not connected \u2014 reconnecting in the background", never, "", ""}}));
  EXPECT_EQ(ask({ControlRequest::Glance{}}),
            (ControlResponse{ControlResponse::Glance{true, false, 0}}));
  EXPECT_EQ(ask({ControlRequest::Keys{}}), (ControlResponse{ControlResponse::Keys{}}));
  EXPECT_EQ(ask({ControlRequest::GetPub{"laptop"}}),
            error("cached Vemri key metadata is " + never));

  // Twenty days old makes the cache STALE: listing still answers from it, but GetPub refuses a
  // public key.
  sync(20 * kDay);
  const std::string stale =
      "STALE (generation 3, last synchronised 20 days ago)" + std::string(kAdvice);
  const ControlResponse keys{ControlResponse::Keys{{
      {"laptop", "ssh-ed25519", fingerprint_of(laptop_), "laptop", "active"},
      {"server", "ssh-rsa 4096", fingerprint_of(server_), "server", "active"},
  }}};
  EXPECT_EQ(ask({ControlRequest::Keys{}}), keys) << "a stale cache still lists keys";
  EXPECT_EQ(ask({ControlRequest::GetPub{"laptop"}}),
            error("cached Vemri key metadata is " + stale));

  sync(0);
  // Only the metadata field of the Status answer is checked; the other fields are the ones checked
  // against their never-synchronised values above.
  EXPECT_EQ(std::get<ControlResponse::Status>(ask({ControlRequest::Status{}}).value).metadata,
            "fresh (generation 3, last synchronised just now; rollback protection: file "
            "permissions only (no protection from same-user malware))");
  EXPECT_EQ(ask({ControlRequest::Keys{}}), keys);
  EXPECT_EQ(ask({ControlRequest::Glance{}}),
            (ControlResponse{ControlResponse::Glance{true, false, 2}}));
  const auto pub = ask({ControlRequest::GetPub{"laptop"}});
  ASSERT_TRUE(std::holds_alternative<ControlResponse::PubKey>(pub.value));
  EXPECT_TRUE(std::get<ControlResponse::PubKey>(pub.value).line.starts_with("ssh-ed25519 AAAA"));
  EXPECT_TRUE(std::get<ControlResponse::PubKey>(pub.value).line.ends_with(" laptop"));
  EXPECT_EQ(ask({ControlRequest::GetPub{"retired"}}), error("no active key named 'retired'"));
}

// A cache whose file no longer checks out is treated as no cache at all: a Glance count of 0, an
// empty key list and an error for GetPub.
TEST_F(PairedWithoutRadio, TamperedCacheIsNotUsed) {
  sync(0);
  const auto bin = workstation_.state_dir() / "metadata.bin";
  {
    // Opened for reading and writing, so the file is not truncated and only its last byte is
    // overwritten.
    std::fstream file(bin, std::ios::in | std::ios::out | std::ios::binary);
    file.seekp(-1, std::ios::end);
    file.put('\x55');
  }
  EXPECT_EQ(ask({ControlRequest::Glance{}}),
            (ControlResponse{ControlResponse::Glance{true, false, 0}}));
  // No verified cache: the key list comes from the (unconnected) phone.
  EXPECT_EQ(ask({ControlRequest::Keys{}}), (ControlResponse{ControlResponse::Keys{}}));
  const auto pub = ask({ControlRequest::GetPub{"laptop"}});
  ASSERT_TRUE(std::holds_alternative<ControlResponse::Error>(pub.value));
}

TEST_F(PairedWithoutRadio, VemriCliShowsTheCachedKeys) {
  sync(0);
  const auto status = workstation_.cli({"status"});
  EXPECT_EQ(status.status, 0) << status.err;
  EXPECT_NE(status.out.find("agent endpoint  " + workstation_.agent_socket().string() + "\n"),
            std::string::npos)
      << status.out;
  EXPECT_NE(status.out.find("phone           not connected \u2014 reconnecting in the "
                            "background\n"),
            std::string::npos);
  EXPECT_NE(status.out.find("metadata        fresh (generation 3"), std::string::npos);
  EXPECT_NE(status.out.find("window          none active\n"), std::string::npos);

  const auto keys = workstation_.cli({"keys"});
  EXPECT_EQ(keys.status, 0) << keys.err;
  EXPECT_EQ(keys.out, "laptop\tssh-ed25519\nserver\tssh-rsa 4096\n");

  const auto line_file = workstation_.scratch() / "laptop.pub";
  const auto pub = workstation_.cli({"getpub", "laptop", "--out", line_file.string()});
  ASSERT_EQ(pub.status, 0) << pub.err;
  // `ssh-keygen` parses the written line on its own, so the line is a valid OpenSSH public key
  // whose fingerprint matches `fingerprint_of` in the same "SHA256:" form.
  const auto listed =
      e2e::run({"/usr/bin/ssh-keygen", "-l", "-E", "sha256", "-f", line_file.string()});
  ASSERT_EQ(listed.status, 0) << listed.err;
  // "256 SHA256:... laptop (ED25519)"
  EXPECT_EQ(listed.out, "256 " + fingerprint_of(laptop_) + " laptop (ED25519)\n");
  const auto fingerprint = workstation_.cli({"fingerprint", "laptop"});
  EXPECT_EQ(fingerprint.out, fingerprint_of(laptop_) + " laptop\n");

  const auto devices = workstation_.cli({"devices"});
  // The device line is tab-separated: name, fingerprint of the static key, and its state.
  EXPECT_EQ(devices.out, "Pixel 8\t" + fingerprint_of(phone_static_) + "\tactive\n");
}

}  // namespace
