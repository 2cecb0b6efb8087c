#include "vemrid/pair/descriptor_input.hpp"

#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace vemrid::pair {

DescriptorInput::DescriptorInput(int fd) : std::istream(nullptr), buffer_(fd) { rdbuf(&buffer_); }

DescriptorInput::Buffer::int_type DescriptorInput::Buffer::underflow() {
  ssize_t n = 0;
  do {
    n = ::read(fd_, bytes_, sizeof bytes_);
  } while (n < 0 && errno == EINTR);
  // Throwing is how a stream buffer reports a failure: the stream catches it and turns bad.
  if (n < 0) throw std::system_error(errno, std::system_category());
  if (n == 0) return traits_type::eof();
  setg(bytes_, bytes_, bytes_ + n);
  return traits_type::to_int_type(bytes_[0]);
}

}  // namespace vemrid::pair
