/*
 * Checks with_timeout. A result that beats the limit is returned as it is, and none is returned
 * when the limit runs out. Void operations report whether they finished, and an operation's
 * exception passes through. EndMark's destructor shows that the operation's frame has gone by the
 * time with_timeout returns.
 */
#include <gtest/gtest.h>

#include <async/async.hpp>
#include <expected>
#include <optional>
#include <stdexcept>
#include <string>

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Records that an operation's frame went away, however it ended.
struct EndMark {
  bool* ended;
  ~EndMark() { *ended = true; }
};

asio::awaitable<std::expected<int, std::string>> answer_after(async::Duration delay, bool* ended) {
  EndMark mark{ended};
  co_await async::sleep(delay);
  // Any positive delay yields the error "late", so a result that beats its limit can still be an
  // error, and with_timeout must pass it on wrapped.
  if (delay > 0s) co_return std::unexpected(std::string("late"));
  co_return 5;
}

TEST(WithTimeout, GivesTheResultOrNone) {
  using Answer = std::expected<int, std::string>;
  struct Case {
    async::Duration delay;
    async::Duration limit;
    std::optional<Answer> want;
  };
  // Traced: a 0 s delay under a 1 s limit gives 5; 1 ms under 5 s gives the "late" error rather
  // than none; 10 s under 5 ms gives none.
  const Case cases[] = {
      {0s, 1s, Answer(5)},
      {1ms, 5s, Answer(std::unexpected(std::string("late")))},
      {10s, 5ms, std::nullopt},
  };
  for (const auto& c : cases) {
    auto main = [&]() -> asio::awaitable<void> {
      bool ended = false;
      auto op = answer_after(c.delay, &ended);
      auto result = co_await async::with_timeout(c.limit, std::move(op));
      EXPECT_EQ(result, c.want);
      // The operation has ended either way: a timed-out one is cancelled and awaited.
      EXPECT_TRUE(ended);
    };
    async::block_on(main(), 2);
  }
}

TEST(WithTimeout, VoidOperationsReportWhetherTheyFinished) {
  auto main = []() -> asio::awaitable<void> {
    // A 1 ms sleep within 1 s reports true; a 10 s sleep cut at 1 ms reports false.
    EXPECT_TRUE(co_await async::with_timeout(1s, async::sleep(1ms)));
    EXPECT_FALSE(co_await async::with_timeout(1ms, async::sleep(10s)));
  };
  async::block_on(main(), 2);
}

TEST(WithTimeout, RethrowsWhatTheOperationThrows) {
  auto failing = []() -> asio::awaitable<int> {
    co_await async::sleep(1ms);
    throw std::runtime_error("broken");
  };
  auto main = [&]() -> asio::awaitable<void> {
    auto op = failing();
    EXPECT_THROW(co_await async::with_timeout(1s, std::move(op)), std::runtime_error);
  };
  async::block_on(main(), 1);
}

}  // namespace
