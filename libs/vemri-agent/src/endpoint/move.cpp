#include <unistd.h>

#include "vemri_agent/endpoint/endpoint.hpp"

namespace vemri_agent::endpoint {

namespace asio = boost::asio;

BoxedStream move_to(BoxedStream stream, const asio::any_io_executor& loop) {
  if (&stream->get_executor().context() == &loop.context()) return stream;
  auto moved = std::make_unique<AgentStream>(loop);
  const asio::local::stream_protocol protocol;
  boost::system::error_code ec;
  const int fd = stream->release(ec);
  if (ec) return stream;
  if (moved->assign(protocol, fd, ec); !ec) return moved;
  // Back where it was; should even that fail, the connection is closed and its task ends at
  // its first read.
  if (stream->assign(protocol, fd, ec); ec) ::close(fd);
  return stream;
}

}  // namespace vemri_agent::endpoint
