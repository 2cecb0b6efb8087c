/*
 * Exercises a replay window through fresh, take and next. Each nonce is accepted once, and nonces
 * ahead of next stay remembered until the gap before them fills. Only nonces up to kSpan past next
 * count as fresh.
 */
#include "noise/replay_window.hpp"

#include <gtest/gtest.h>

#include <cstdint>

namespace {

using noise::ReplayWindow;

TEST(ReplayWindow, TakesEachNonceOnceInOrder) {
  ReplayWindow window;
  for (std::uint64_t nonce = 0; nonce < 3; ++nonce) {
    EXPECT_TRUE(window.fresh(nonce));
    window.take(nonce);
    EXPECT_FALSE(window.fresh(nonce));
    EXPECT_EQ(window.next(), nonce + 1);
  }
}

TEST(ReplayWindow, TakesLaterNoncesAheadAndMovesPastThemOnceTheEarlierOneCame) {
  ReplayWindow window;
  // Taking 2 and 1 before 0 marks both as used but leaves next at 0; taking 0 then moves next over
  // the whole run.
  window.take(2);
  window.take(1);
  EXPECT_EQ(window.next(), 0u);
  EXPECT_FALSE(window.fresh(1));
  EXPECT_FALSE(window.fresh(2));
  EXPECT_TRUE(window.fresh(3));
  window.take(0);
  EXPECT_EQ(window.next(), 3u);  // past 0 and the two taken after it
  window.take(5);
  window.take(3);
  EXPECT_EQ(window.next(), 4u);  // 5 still waits for 4
  EXPECT_FALSE(window.fresh(5));
  window.take(4);
  EXPECT_EQ(window.next(), 6u);
  for (std::uint64_t nonce = 0; nonce < 6; ++nonce) EXPECT_FALSE(window.fresh(nonce)) << nonce;
}

TEST(ReplayWindow, RecordsAtMostItsSpanAhead) {
  ReplayWindow window;
  // With next at 0 the furthest fresh nonce is kSpan; once next reaches kSpan + 1 that limit moves
  // to 2 * kSpan + 1.
  EXPECT_TRUE(window.fresh(ReplayWindow::kSpan));
  EXPECT_FALSE(window.fresh(ReplayWindow::kSpan + 1));
  window.take(ReplayWindow::kSpan + 1);  // not fresh: left as it is
  EXPECT_EQ(window.next(), 0u);
  window.take(ReplayWindow::kSpan);
  EXPECT_FALSE(window.fresh(ReplayWindow::kSpan));
  for (std::uint64_t nonce = 0; nonce < ReplayWindow::kSpan; ++nonce) window.take(nonce);
  EXPECT_EQ(window.next(), ReplayWindow::kSpan + 1);
  EXPECT_TRUE(window.fresh(2 * ReplayWindow::kSpan + 1));
  EXPECT_FALSE(window.fresh(2 * ReplayWindow::kSpan + 2));
}

}  // namespace
