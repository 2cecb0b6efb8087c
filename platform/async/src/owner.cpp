#include <async/detail/workers.hpp>
#include <async/owner.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>

namespace async {

asio::any_io_executor owner_of(const asio::any_io_executor& near) {
  if (detail::workers_of(near)) {
    // Only a runtime's loops are enlisted, and each of them is an io_context.
    return static_cast<asio::io_context&>(near.context()).get_executor();
  }
  return asio::make_strand(near);
}

}  // namespace async
