#pragma once

#include <string>
#include <system_error>

// Failures of the control socket's I/O that are not system errors, and the one way every I/O
// error is shown to a user.
namespace vemri_ipc {

enum class IoError {
  end_of_stream = 1,  // the peer closed the stream before the expected bytes arrived
  write_zero,         // a write accepted no byte at all
  path_too_long,      // the socket path does not fit a unix socket address
};

const std::error_category& io_category();
std::error_code make_error_code(IoError e);

// A system error as its description with its number ("Connection refused (os error 111)");
// one of ours as its fixed text.
std::string io_text(std::error_code ec);

}  // namespace vemri_ipc

template <>
struct std::is_error_code_enum<vemri_ipc::IoError> : std::true_type {};
