#pragma once

#include <istream>
#include <streambuf>

namespace vemrid::pair {

// An input stream over a file descriptor, read with read(2). A read that fails (standard input
// a directory, or a descriptor not open for reading) leaves the stream bad, where a stream
// over stdio would only see the end of the input and take it for an answer.
class DescriptorInput : public std::istream {
 public:
  explicit DescriptorInput(int fd);
  ~DescriptorInput() override;
  DescriptorInput(const DescriptorInput&) = delete;
  DescriptorInput& operator=(const DescriptorInput&) = delete;

  // Ends a read that waits for input, and every later one, as a failed read: the stream turns
  // bad. Safe from any thread.
  void give_up();

 private:
  class Buffer : public std::streambuf {
   public:
    Buffer(int fd, int given_up) : fd_(fd), given_up_(given_up) {}

   protected:
    int_type underflow() override;

   private:
    int fd_;
    int given_up_;  // readable once the input is given up
    char bytes_[256];
  };

  int given_up_;
  Buffer buffer_;
};

}  // namespace vemrid::pair
