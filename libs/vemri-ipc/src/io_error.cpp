/*
 * Gives IoError its own std::error_category so that these codes can sit in a std::error_code
 * alongside system errors. io_text tells the two kinds apart by category when it formats them for
 * a user.
 */
#include "vemri_ipc/io_error.hpp"

namespace vemri_ipc {
namespace {

class IoCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "vemri_ipc::io"; }
  std::string message(int value) const override {
    switch (static_cast<IoError>(value)) {
      case IoError::end_of_stream: return "unexpected end of stream";
      case IoError::write_zero: return "the write accepted no bytes";
      case IoError::path_too_long: return "the socket path is too long for a unix socket address";
    }
    // A value outside the enum, reached by casting an arbitrary int, falls through to this text.
    return "unknown I/O error";
  }
};

}  // namespace

const std::error_category& io_category() {
  // A single static instance matters, because error categories compare by identity, and io_text
  // relies on that.
  static const IoCategory category;
  return category;
}

std::error_code make_error_code(IoError e) { return {static_cast<int>(e), io_category()}; }

std::string io_text(std::error_code ec) {
  if (ec.category() == io_category()) return ec.message();
  return ec.message() + " (os error " + std::to_string(ec.value()) + ")";
}

}  // namespace vemri_ipc
