#include "vemrid/pair/descriptor_input.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <system_error>

namespace vemrid::pair {

// Without an eventfd (no descriptor left) poll() passes over the -1 and give_up() does
// nothing: reads then wait for the input alone, as they would without this.
DescriptorInput::DescriptorInput(int fd)
    : std::istream(nullptr),
      given_up_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)),
      buffer_(fd, given_up_) {
  rdbuf(&buffer_);
}

DescriptorInput::~DescriptorInput() {
  if (given_up_ >= 0) ::close(given_up_);
}

void DescriptorInput::give_up() {
  const std::uint64_t one = 1;
  static_cast<void>(::write(given_up_, &one, sizeof one));
}

DescriptorInput::Buffer::int_type DescriptorInput::Buffer::underflow() {
  // Throwing is how a stream buffer reports a failure: the stream catches it and turns bad.
  // The input is waited for beside the sign that it was given up, which a read cannot see.
  pollfd waits[] = {{fd_, POLLIN, 0}, {given_up_, POLLIN, 0}};
  int ready = 0;
  do {
    ready = ::poll(waits, 2, -1);
  } while (ready < 0 && errno == EINTR);
  if (ready < 0) throw std::system_error(errno, std::system_category());
  if (waits[1].revents != 0) throw std::system_error(ECANCELED, std::system_category());
  ssize_t n = 0;
  do {
    n = ::read(fd_, bytes_, sizeof bytes_);
  } while (n < 0 && errno == EINTR);
  if (n < 0) throw std::system_error(errno, std::system_category());
  if (n == 0) return traits_type::eof();
  setg(bytes_, bytes_, bytes_ + n);
  return traits_type::to_int_type(bytes_[0]);
}

}  // namespace vemrid::pair
