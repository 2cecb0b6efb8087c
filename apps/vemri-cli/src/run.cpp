/*
 * Turns the arguments into one command's result and exit status: main refuses arguments that are
 * not UTF-8, run writes dispatch's collected output to io.out only when the command succeeds, and
 * dispatch picks the command from its first word and the argument count. status, keys and getpub
 * are built here, and each of them asks the daemon at most once, through ask.
 */
#include "vemri_cli/run.hpp"

#include <algorithm>
#include <string_view>

#include "ask.hpp"
#include "file.hpp"
#include "key_line.hpp"
#include "text/text.hpp"
#include "vemri/version.hpp"
#include "vemri_cli/commands.hpp"
#include "vemri_cli/json.hpp"
#include "vemri_cli/setup.hpp"
#include "vemri_ipc/io_error.hpp"

namespace vemri_cli {
namespace {

using vemri_ipc::ControlRequest;
using vemri_ipc::ControlResponse;

// Returned as success output for no arguments and for a lone help word, so it goes to standard
// output with status 0; VEMRI_VERSION must expand to a string literal to be joined here.
constexpr std::string_view usage_text =
    "vemri-cli " VEMRI_VERSION
    " — talk to the Vemri daemon\n"
    "\n"
    "USAGE:\n"
    "    vemri-cli status                    Endpoint, phone, metadata, active window\n"
    "    vemri-cli keys                      Keys the phone offers\n"
    "    vemri-cli keys --long               ...with fingerprints\n"
    "    vemri-cli keys --json               ...as JSON\n"
    "    vemri-cli getpub NAME               Print an authorized_keys line\n"
    "    vemri-cli getpub NAME --out FILE    ...write it to a file instead\n"
    "    vemri-cli fingerprint NAME          Print one key's SHA256 fingerprint\n"
    "    vemri-cli devices                   Paired phones\n"
    "    vemri-cli authorize --minutes N     Ask the phone for an authorization window\n"
    "    vemri-cli generate --type ed25519 --name NAME\n"
    "    vemri-cli generate --type rsa --bits 4096 --name NAME\n"
    "                                        Generate a key on the phone\n"
    "    vemri-cli setup                     Windows: make Vemri the agent for new\n"
    "                                        shells and start vemrid at logon\n"
    "    vemri-cli setup --undo              ...and put it back\n"
    "\n"
    "Pairing needs the radio directly and is done with 'vemrid pair'.\n"
    "\n"
    "ENVIRONMENT:\n"
    "    XDG_RUNTIME_DIR    Where the daemon's control socket lives (Linux; on\n"
    "                       macOS it overrides the per-user temporary directory)\n"
    "    SSH_AUTH_SOCK      Which agent ssh uses; 'status' says where it points\n"
    "\n";

// Every value of the status comes from elsewhere: the window's description and the phone's
// error texts from the phone, the paths from the environment.
Output status(Io& io) {
  auto answer = ask<ControlResponse::Status>(io, {ControlRequest::Status{}});
  if (!answer) return std::unexpected(std::move(answer.error()));
  // Labels are this program's own text; values go through text::printable, so a line break or
  // escape sequence from the phone or the environment cannot forge a line.
  const auto line = [](std::string_view label, std::string_view value) {
    return std::string(label) + text::printable(value) + "\n";
  };
  std::string out = line("agent endpoint  ", answer->agent_endpoint);
  // Compares SSH_AUTH_SOCK of this client's environment, not the daemon's, with the endpoint; the
  // returned line carries its own label.
  for (const auto& shell : setup::environment_lines(answer->agent_endpoint)) out += line("", shell);
  if (!answer->pageant.empty()) out += line("pageant         ", answer->pageant);
  out += line("phone           ", answer->phone);
  out += line("metadata        ", answer->metadata);
  out += line("window          ", answer->window.empty() ? "none active" : answer->window);
  return out;
}

// Built by hand, with a comma after every object but the last; an empty list prints just the two
// brackets. json_string escapes quotes and C0 and C1 controls in each value.
std::string keys_json(const std::vector<vemri_ipc::KeyRecord>& keys) {
  std::string out = "[\n";
  for (std::size_t i = 0; i < keys.size(); ++i) {
    const auto& k = keys[i];
    out += "  {\n";
    out += "    \"name\": " + json_string(k.name) + ",\n";
    out += "    \"algorithm\": " + json_string(k.algorithm) + ",\n";
    out += "    \"fingerprint\": " + json_string(k.fingerprint) + ",\n";
    out += "    \"comment\": " + json_string(k.comment) + ",\n";
    out += "    \"state\": " + json_string(k.state) + "\n";
    out += i + 1 < keys.size() ? "  },\n" : "  }\n";
  }
  return out + "]\n";
}

// Flags are checked before the daemon is asked, so an unknown one fails without a request; with
// both flags, --json wins because it returns before the long layout is used.
Output keys(Io& io, std::span<const std::string> flags) {
  bool json = false;
  bool long_layout = false;
  for (const auto& flag : flags) {
    if (flag == "--json") {
      json = true;
    } else if (flag == "--long") {
      long_layout = true;
    } else {
      return std::unexpected("unknown flag " + quoted(flag));
    }
  }
  auto answer = ask<ControlResponse::Keys>(io, {ControlRequest::Keys{}});
  if (!answer) return std::unexpected(std::move(answer.error()));
  // Comes before the empty check, so an empty list prints an empty JSON array.
  if (json) return keys_json(answer->keys);
  if (answer->keys.empty()) return "no keys\n";
  std::string out;
  for (const auto& k : answer->keys) {
    // Names come from the phone: their control characters must not reach the terminal.
    out += text::printable(k.name) + "\t" + text::printable(k.algorithm);
    if (long_layout) out += "\t" + text::printable(k.fingerprint) + "\t" + text::printable(k.state);
    out += "\n";
  }
  return out;
}

// The words of the daemon's metadata freshness texts that mean the key list is out of date.
bool names_stale_metadata(std::string_view text) {
  return text.find("STALE") != std::string_view::npos ||
         text.find("never synchronised") != std::string_view::npos;
}

// Only NAME or NAME --out FILE: two arguments, or four and more, get the usage text without a
// request.
Output getpub(Io& io, std::span<const std::string> args) {
  constexpr std::string_view usage = "usage: vemri-cli getpub NAME [--out FILE]";
  if (args.size() != 1 && args.size() != 3) return std::unexpected(std::string(usage));
  if (args.size() == 3 && args[1] != "--out") return std::unexpected(std::string(usage));
  auto answer = ask<ControlResponse::PubKey>(io, {ControlRequest::GetPub{args[0]}});
  if (!answer) {
    if (!names_stale_metadata(answer.error())) return std::unexpected(std::move(answer.error()));
    return std::unexpected(with_hint(std::move(answer.error()),
                                     "Connect your Vemri phone to refresh the key database."));
  }
  // The phone's line is checked and the typed name labels the refusal, so a line break in the
  // phone's key name cannot split the line.
  if (auto refused = refuse_control_characters(args[0], answer->line)) {
    return std::unexpected(std::move(*refused));
  }
  if (args.size() == 1) return answer->line + "\n";
  // With --out, standard output gets nothing: the empty string still counts as success, so the
  // exit status is 0.
  if (const auto ec = write_file(args[2], answer->line + "\n")) {
    return std::unexpected("cannot write " + text::printable(args[2]) + ": " +
                           vemri_ipc::io_text(ec));
  }
  return std::string();
}

// count includes the command word. Help and version count only when alone; status and devices take
// nothing more, fingerprint exactly one word and getpub at least one, so "status x" (count 2)
// falls through to "unknown command 'status'". keys, authorize and generate check the rest
// themselves.
Output dispatch(std::span<const std::string> args, Io& io) {
  if (args.empty()) return std::string(usage_text);
  const std::string_view command = args[0];
  const auto rest = args.subspan(1);
  const std::size_t count = args.size();
  if (count == 1 && (command == "-h" || command == "help" || command == "--help")) {
    return std::string(usage_text);
  }
  if (count == 1 && (command == "-V" || command == "--version")) {
    return "vemri-cli " VEMRI_VERSION "\n";
  }
  if (command == "pair") {
    return std::unexpected(
        "pairing needs the radio directly; run 'vemrid pair' with the daemon stopped");
  }
  if (command == "status" && count == 1) return status(io);
  if (command == "keys") return keys(io, rest);
  if (command == "getpub" && count >= 2) return getpub(io, rest);
  if (command == "fingerprint" && count == 2) return fingerprint(io, args[1]);
  if (command == "devices" && count == 1) return devices(io);
  if (command == "authorize") return authorize(io, rest);
  if (command == "generate") return generate(io, rest);
  // setup::run returns only failure texts, so setup always ends with status 1.
  if (command == "setup") return std::unexpected(setup::run(rest));
  return std::unexpected("unknown command " + quoted(args[0]) + "; try --help");
}

}  // namespace

// The flush pushes out pending output, so a failed write shows in the stream state checked next.
std::expected<void, std::string> run(std::span<const std::string> args, Io& io) {
  auto output = dispatch(args, io);
  if (!output) return std::unexpected(std::move(output.error()));
  io.out << *output << std::flush;
  if (!io.out) return std::unexpected("cannot write to standard output");
  return {};
}

// The UTF-8 check comes before dispatch, so one bad argument stops any command, help included,
// without a request; each failure is written once to io.err with status 1.
int main(std::span<const std::string> args, Io& io) {
  // Names and paths travel to the daemon as UTF-8 text; refuse what cannot be.
  const bool all_text =
      std::ranges::all_of(args, [](const std::string& arg) { return text::is_utf8(arg); });
  const auto result =
      all_text ? run(args, io) : std::unexpected(std::string("arguments must be UTF-8 text"));
  if (result) return 0;
  io.err << "vemri-cli: " << result.error() << "\n" << std::flush;
  return 1;
}

}  // namespace vemri_cli
