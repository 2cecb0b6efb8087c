#pragma once

// Reading and steering the phone simulator from a test: its flat info document and its
// control interface on the bus.

#include <gtest/gtest.h>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/this_coro.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "dbus/connection.hpp"
#include "dbus/message.hpp"

namespace vemri_ble::testing {

// The deadline of a test's own calls on the bus: far longer than the simulator takes, short
// enough that a lost reply fails the test.
inline constexpr std::chrono::seconds kCallDeadline{10};

// One value of the simulator's flat info document (--info-flat), as it was at start-up.
inline std::string simulator_info(const std::filesystem::path& info_file, std::string_view key) {
  std::ifstream in(info_file);
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with(key) && line.size() > key.size() && line[key.size()] == '=')
      return line.substr(key.size() + 1);
  }
  ADD_FAILURE() << "no info value " << key;
  return {};
}

// One call of the simulator's control interface with one or two string arguments; its string
// answer, empty when it gives none. The arguments are views, so a call builds no temporary that
// g++ 12 could destroy twice inside co_await.
inline boost::asio::awaitable<std::string> simulator_control(std::string_view member,
                                                             std::string_view argument,
                                                             std::string_view second = {}) {
  auto connection = co_await dbus::Connection::open_system();
  EXPECT_TRUE(connection);
  if (!connection) co_return "";
  auto call = dbus::Message::method_call("org.vemri.PhoneSimulator", "/org/vemri/PhoneSimulator",
                                         "org.vemri.PhoneSimulator", member);
  EXPECT_TRUE(call);
  if (!call) co_return "";
  const std::string text(argument);
  EXPECT_TRUE(call->append(text));
  if (!second.empty()) {
    const std::string more(second);
    EXPECT_TRUE(call->append(more));
  }
  auto reply = co_await (*connection)->call(std::move(call).value(), kCallDeadline);
  EXPECT_TRUE(reply) << member;
  if (!reply) co_return "";
  auto answer = reply->read<std::string>();
  co_return answer ? std::get<0>(*answer) : std::string();
}

}  // namespace vemri_ble::testing
