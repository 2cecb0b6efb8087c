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

 private:
  class Buffer : public std::streambuf {
   public:
    explicit Buffer(int fd) : fd_(fd) {}

   protected:
    int_type underflow() override;

   private:
    int fd_;
    char bytes_[256];
  };

  Buffer buffer_;
};

}  // namespace vemrid::pair
