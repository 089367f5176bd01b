/*
 * Picks a thread count from an estimated amount of work, and splits items into consecutive runs of
 * about equal cost by binary search over the running totals.
 */
#include "orvik/parallel.hpp"

#include <algorithm>

namespace orvik {

unsigned threads_for(double work) {
  constexpr double kThreadedWork = 4.0e6;
  // The negated comparison also sends NaN work to a single thread.
  if (!(work >= kThreadedWork)) return 1;
  return std::max(1u, std::thread::hardware_concurrency());
}

std::vector<std::size_t> balanced_bounds(const std::vector<double>& cumulative, std::size_t parts) {
  const std::size_t n = cumulative.empty() ? 0 : cumulative.size() - 1;
  const double total = n == 0 ? 0.0 : cumulative[n];
  std::vector<std::size_t> bounds(parts + 1, n);
  bounds[0] = 0;
  for (std::size_t k = 1; k < parts; ++k) {
    // First item whose run reaches the k-th share of the cost.
    const double share = total * static_cast<double>(k) / static_cast<double>(parts);
    // Searching from the previous bound keeps bounds non-decreasing; a share no entry reaches
    // yields n.
    const auto at = std::lower_bound(cumulative.begin() + static_cast<std::ptrdiff_t>(bounds[k - 1]),
                                     cumulative.begin() + static_cast<std::ptrdiff_t>(n), share);
    bounds[k] = static_cast<std::size_t>(at - cumulative.begin());
  }
  return bounds;
}

}  // namespace orvik
