/*
 * Tests how directory, agent_socket_path and control_socket_path are built from XDG_RUNTIME_DIR: a
 * vemri subdirectory holding agent.sock and control.sock, or the error XDG_RUNTIME_DIR is not set
 * when the variable is absent or empty.
 */
#include "vemri_ipc/runtime_dir.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>

#include "test_support/scoped_env.hpp"

namespace {

namespace runtime_dir = vemri_ipc::runtime_dir;

// Sets or clears XDG_RUNTIME_DIR for one test and puts the old value back afterwards.
class RuntimeDirTest : public ::testing::Test {
 protected:
  test_support::ScopedEnv runtime_dir_{"XDG_RUNTIME_DIR"};
};

TEST_F(RuntimeDirTest, UnsetOrEmptyIsAnError) {
  unsetenv("XDG_RUNTIME_DIR");
  EXPECT_EQ(runtime_dir::directory().error().text(), "XDG_RUNTIME_DIR is not set");
  EXPECT_EQ(runtime_dir::agent_socket_path().error().text(), "XDG_RUNTIME_DIR is not set");
  EXPECT_EQ(runtime_dir::control_socket_path().error().text(), "XDG_RUNTIME_DIR is not set");
  setenv("XDG_RUNTIME_DIR", "", 1);
  EXPECT_EQ(runtime_dir::agent_socket_path().error().text(), "XDG_RUNTIME_DIR is not set");
  EXPECT_EQ(runtime_dir::control_socket_path().error().text(), "XDG_RUNTIME_DIR is not set");
}

// One trailing slash does not double the separator, but nothing else is normalised: relative
// paths, spaces, double slashes, dot segments and bytes that are not UTF-8 are kept as given.
TEST_F(RuntimeDirTest, JoinsTheValueByteForByte) {
  struct Case {
    std::string value, agent, control;
  } cases[] = {
      {"/run/user/1000", "/run/user/1000/vemri/agent.sock", "/run/user/1000/vemri/control.sock"},
      {"/run/user/1000/", "/run/user/1000/vemri/agent.sock", "/run/user/1000/vemri/control.sock"},
      {"tmp", "tmp/vemri/agent.sock", "tmp/vemri/control.sock"},
      {" ", " /vemri/agent.sock", " /vemri/control.sock"},
      {"/a//b/./c", "/a//b/./c/vemri/agent.sock", "/a//b/./c/vemri/control.sock"},
      {"/tmp/\xff\xfe", "/tmp/\xff\xfe/vemri/agent.sock", "/tmp/\xff\xfe/vemri/control.sock"},
  };
  for (const auto& c : cases) {
    setenv("XDG_RUNTIME_DIR", c.value.c_str(), 1);
    // directory ends at vemri without a trailing slash, so appending /agent.sock reproduces the
    // agent path.
    EXPECT_EQ(runtime_dir::directory()->native() + "/agent.sock", c.agent);
    EXPECT_EQ(runtime_dir::agent_socket_path()->native(), c.agent);
    EXPECT_EQ(runtime_dir::control_socket_path()->native(), c.control);
  }
}

}  // namespace
