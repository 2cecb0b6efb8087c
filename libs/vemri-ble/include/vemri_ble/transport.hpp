#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstddef>

#include "vemri_core/error.hpp"
#include "vemri_core/metadata.hpp"

// One frame link to the phone.
namespace vemri_ble::transport {

class Transport {
 public:
  virtual ~Transport() = default;
  // The largest frame a caller may pass to send().
  virtual std::size_t fragment_size() const = 0;
  virtual boost::asio::awaitable<vemri_core::Status> send(vemri_core::Bytes frame) = 0;
  // The next received frame; no time limit of its own.
  virtual boost::asio::awaitable<vemri_core::Result<vemri_core::Bytes>> recv() = 0;
};

}  // namespace vemri_ble::transport
