/*
 * Provides one process-wide output stream whose buffer passes every character and block straight
 * to the C library's stdout, so its writes and stdio writes share one buffer and keep their order.
 */
#include "vemrid/pair/standard_output.hpp"

#include <cstdio>
#include <streambuf>

namespace vemrid::pair {
namespace {

class StdoutBuffer : public std::streambuf {
 protected:
  int_type overflow(int_type c) override {
    // An eof argument asks only for a flush of the put area; with no put area there is nothing to
    // write, and not_eof reports success.
    if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
    return std::fputc(c, stdout) == EOF ? traits_type::eof() : c;
  }

  std::streamsize xsputn(const char* text, std::streamsize n) override {
    return static_cast<std::streamsize>(std::fwrite(text, 1, static_cast<std::size_t>(n), stdout));
  }

  int sync() override { return std::fflush(stdout) == 0 ? 0 : -1; }
};

}  // namespace

std::ostream& standard_output() {
  static StdoutBuffer buffer;
  static std::ostream stream(&buffer);
  return stream;
}

}  // namespace vemrid::pair
