#include "vemri_cli/commands.hpp"

#include <optional>

#include "ask.hpp"
#include "key_line.hpp"
#include "text/text.hpp"
#include "vemri_ipc/number.hpp"

namespace vemri_cli {

using vemri_ipc::ControlRequest;
using vemri_ipc::ControlResponse;

Output fingerprint(Io& io, std::string_view name) {
  auto answer = ask<ControlResponse::Keys>(io, {ControlRequest::Keys{}});
  if (!answer) return std::unexpected(std::move(answer.error()));
  for (const auto& key : answer->keys) {
    if (key.name == name || key.comment == name) {
      return text::printable(key.fingerprint) + " " + text::printable(key.name) + "\n";
    }
  }
  return std::unexpected("no key named " + quoted(name));
}

Output devices(Io& io) {
  auto answer = ask<ControlResponse::Devices>(io, {ControlRequest::Devices{}});
  if (!answer) return std::unexpected(std::move(answer.error()));
  if (answer->devices.empty()) return "no paired devices; run 'vemrid pair'\n";
  std::string out;
  for (const auto& device : answer->devices) {
    out += text::printable(device.name) + "\t" + text::printable(device.fingerprint) + "\t" +
           (device.revoked ? "revoked" : "active") + "\n";
  }
  return out;
}

Output authorize(Io& io, std::span<const std::string> args) {
  if (args.size() != 2 || args[0] != "--minutes") {
    return std::unexpected("usage: vemri-cli authorize --minutes N");
  }
  const auto minutes = vemri_ipc::parse_number<std::uint32_t>(args[1]);
  if (!minutes) return std::unexpected(quoted(args[1]) + " is not a number of minutes");
  if (*minutes == 0) return std::unexpected("a window of zero minutes would authorize nothing");
  io.err << "asking the phone; choose the scope there...\n" << std::flush;
  auto answer = ask<ControlResponse::Authorized>(io, {ControlRequest::Authorize{*minutes}});
  if (!answer) {
    // The phone refuses windows over destinations the user never confirmed; say why.
    if (answer.error().find("trusted destination") == std::string::npos) {
      return std::unexpected(std::move(answer.error()));
    }
    return std::unexpected(with_hint(std::move(answer.error()),
                                     "A window can only cover destinations you have confirmed "
                                     "deliberately, which is why approving a signature is not "
                                     "enough on its own."));
  }
  // The description is the phone's own text.
  return "authorized: " + text::printable(answer->description) + "\n";
}

Output generate(Io& io, std::span<const std::string> args) {
  std::string key_type = "ed25519";
  std::uint32_t bits = 0;
  std::optional<std::string> name;
  std::size_t i = 0;
  for (; i + 1 < args.size(); i += 2) {
    const std::string& flag = args[i];
    const std::string& value = args[i + 1];
    if (flag == "--type") {
      key_type = value;
    } else if (flag == "--name") {
      name = value;
    } else if (flag == "--bits") {
      const auto parsed = vemri_ipc::parse_number<std::uint32_t>(value);
      if (!parsed) return std::unexpected(quoted(value) + " is not a key size");
      bits = *parsed;
    } else {
      return std::unexpected("unknown flag " + quoted(flag));
    }
  }
  if (i < args.size()) return std::unexpected(quoted(args[i]) + " is missing a value");
  if (!name) return std::unexpected("a generated key needs --name");
  if (text::trim(*name).empty()) return std::unexpected("a generated key needs a name");
  // The name would end the new key's line, as getpub prints it; refused before the phone makes
  // a key that could not be printed.
  if (auto refused = refuse_control_characters(*name, *name)) {
    return std::unexpected(std::move(*refused));
  }

  // The client checks neither type nor bits (the daemon and the phone decide), so the RSA note
  // is the same whatever the bits.
  if (key_type == "rsa") io.err << "generating RSA-4096 on the phone; this can take a minute...\n";
  io.err << "approve the request on the phone...\n" << std::flush;
  auto answer = ask<ControlResponse::Generated>(
      io, {ControlRequest::Generate{std::move(key_type), bits, std::move(*name)}});
  if (!answer) return std::unexpected(std::move(answer.error()));
  // The phone names the key it made; its name and line are held to the same rules.
  if (auto refused = refuse_control_characters(answer->name, answer->line)) {
    return std::unexpected(std::move(*refused));
  }
  io.err << "generated " << quoted(answer->name) << "  " << text::printable(answer->fingerprint)
         << "\n"
         << std::flush;
  return answer->line + "\n";
}

}  // namespace vemri_cli
