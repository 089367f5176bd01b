/*
 * Tests the parallel helpers: balanced_bounds, which splits a cumulative cost vector into runs of
 * about equal cost, and run_parts, which must call each part exactly once at any thread count and
 * rethrow the lowest-numbered failing part once all parts are done.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <vector>

#include "orvik/parallel.hpp"

namespace {

TEST(BalancedBounds, EqualSharesOfTheCost) {
  // Eight items of cost 1: four runs of two.
  const std::vector<double> uniform = {0, 1, 2, 3, 4, 5, 6, 7, 8};
  // The input is a running total, so nine entries describe eight items and the output has parts +
  // 1 bounds.
  EXPECT_EQ(orvik::balanced_bounds(uniform, 4), (std::vector<std::size_t>{0, 2, 4, 6, 8}));
  // Costs 6, 1, 1, 1, 1: runs end where the running cost first reaches 2.5, 5
  // and 7.5 of 10, after items 0, 0 and 2.
  const std::vector<double> skewed = {0, 6, 7, 8, 9, 10};
  EXPECT_EQ(orvik::balanced_bounds(skewed, 4), (std::vector<std::size_t>{0, 1, 1, 3, 5}));
  // Zero items still give parts + 1 bounds, all 0.
  EXPECT_EQ(orvik::balanced_bounds({0}, 3), (std::vector<std::size_t>{0, 0, 0, 0}));
  EXPECT_EQ(orvik::balanced_bounds({}, 2), (std::vector<std::size_t>{0, 0, 0}));
}

TEST(RunParts, EveryPartOnceOnAnyNumberOfThreads) {
  // A thread count of 0 must still run every part.
  for (unsigned threads : {0u, 1u, 2u, 3u, 9u}) {
    std::vector<std::atomic<int>> calls(5);
    orvik::run_parts(5, threads, [&](std::size_t part) { calls[part] += 1; });
    for (const auto& count : calls) EXPECT_EQ(count.load(), 1) << threads << " threads";
  }
}

TEST(RunParts, RethrowsTheLowestFailingPartAfterAllFinish) {
  std::atomic<int> finished{0};
  try {
    orvik::run_parts(4, 2, [&](std::size_t part) {
      if (part == 1 || part == 2) throw std::runtime_error("part " + std::to_string(part));
      finished += 1;
    });
    FAIL() << "expected an exception";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "part 1");
  }
  // Parts 0 and 3 still finish, so one part's failure does not cancel the others.
  EXPECT_EQ(finished.load(), 2);
}

}  // namespace
