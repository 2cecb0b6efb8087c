#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "vemri_cli/run.hpp"

namespace cli_test {

using Answer = std::expected<vemri_ipc::ControlResponse, std::string>;

// The client wired to string streams and a fake exchange that records every request and gives
// one prepared answer.
struct FakeDaemon {
  std::ostringstream out;
  std::ostringstream err;
  std::vector<vemri_ipc::ControlRequest> requests;
  Answer answer = std::unexpected(std::string("must not be asked"));
  vemri_cli::Io io{out, err, [this](vemri_ipc::ControlRequest request) {
                     requests.push_back(std::move(request));
                     return answer;
                   }};

  int call(std::vector<std::string> args) { return vemri_cli::main(args, io); }
};

// The answer for commands that must fail before asking the daemon.
inline const Answer none = std::unexpected(std::string("must not be asked"));

inline Answer error_answer(std::string message) {
  return vemri_ipc::ControlResponse{vemri_ipc::ControlResponse::Error{std::move(message)}};
}

// One invocation and all that it must show: exit status, both streams and the one request.
struct Case {
  std::vector<std::string> args;
  Answer answer;
  int status;
  std::string out;
  std::string err;
  std::optional<vemri_ipc::ControlRequest> request;  // none: the daemon must not be asked
};

inline void check(const Case& c) {
  FakeDaemon cli;
  cli.answer = c.answer;
  std::string name;
  for (const auto& a : c.args) name += "[" + a + "]";
  EXPECT_EQ(cli.call(c.args), c.status) << name;
  EXPECT_EQ(cli.out.str(), c.out) << name;
  EXPECT_EQ(cli.err.str(), c.err) << name;
  if (c.request) {
    ASSERT_EQ(cli.requests.size(), 1u) << name;
    EXPECT_EQ(cli.requests[0], *c.request) << name;
  } else {
    EXPECT_TRUE(cli.requests.empty()) << name;
  }
}

}  // namespace cli_test
