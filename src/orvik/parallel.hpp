// Work split into a fixed number of parts, run on up to a given number of
// threads. The split depends on the input alone, each part is computed on its
// own and the caller combines the parts in part order, so results are the same
// bit for bit whatever the number of threads.
#pragma once

#include <algorithm>
#include <cstddef>
#include <exception>
#include <thread>
#include <vector>

namespace orvik {

// Parts a parallel kernel splits its work into: room for up to this many threads.
inline constexpr std::size_t kWorkParts = 4;

// Threads worth starting for `work` multiply-adds: one below a few million
// (starting a thread costs more than it saves), else every hardware thread.
unsigned threads_for(double work);

// Bounds 0 = b[0] <= b[1] <= ... <= b[parts] = n of `parts` consecutive runs of
// the items 0..n-1 with about equal shares of the total cost, where cumulative
// holds the running cost (cumulative[i] = cost of items 0..i-1, n + 1 entries).
std::vector<std::size_t> balanced_bounds(const std::vector<double>& cumulative, std::size_t parts);

// Calls work(part) for every part 0..parts-1, on min(threads, parts) threads
// (the calling one included; part k on thread k mod threads). The first
// exception of the lowest part is rethrown once every thread has finished.
template <typename Work>
void run_parts(std::size_t parts, unsigned threads, const Work& work) {
  const std::size_t n_threads = std::max<std::size_t>(1, std::min<std::size_t>(threads, parts));
  std::vector<std::exception_ptr> failures(parts);
  const auto run_from = [&](std::size_t first) {
    for (std::size_t part = first; part < parts; part += n_threads) {
      try {
        work(part);
      } catch (...) {
        failures[part] = std::current_exception();
      }
    }
  };
  std::vector<std::thread> helpers;
  helpers.reserve(n_threads - 1);
  for (std::size_t t = 1; t < n_threads; ++t) helpers.emplace_back(run_from, t);
  run_from(0);
  for (std::thread& helper : helpers) helper.join();
  for (const std::exception_ptr& failure : failures) {
    if (failure) std::rethrow_exception(failure);
  }
}

}  // namespace orvik
