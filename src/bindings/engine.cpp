// The private submodule pyliborvik._pyliborvik._engine: entry points made for
// the package's analysis layer, with no stable interface. Arrays are read in
// place and results written straight into the arrays returned, with the
// interpreter lock released while the kernels run.
#include <nanobind/nanobind.h>
#include <nanobind/ndarray.h>
#include <nanobind/stl/optional.h>
#include <nanobind/stl/tuple.h>

#include <optional>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

#include "bindings/convert.hpp"
#include "bindings/submodules.hpp"
#include "orvik/accumulation.hpp"
#include "orvik/float_text.hpp"
#include "orvik/pair_spearman.hpp"

namespace orvik::py {

namespace {

using IndexArg = nb::ndarray<const std::int64_t, nb::ndim<1>, nb::c_contig, nb::device::cpu>;

// A view over a one-dimensional int64 array (none for an empty one).
LineIndex index_view(const IndexArg& a) {
  if (a.shape(0) == 0) return LineIndex();
  // This is a non-owning view over the NumPy buffer (no copy, strict size). The const_cast only
  // satisfies the Armadillo constructor.
  return LineIndex(const_cast<std::int64_t*>(a.data()), a.shape(0), false, true);
}

RMat accumulate_conversations(const ConstMArg& codes, const IndexArg& conversation_starts,
                              const IndexArg& line_units, std::int32_t n_units, std::optional<IndexArg> line_rows,
                              std::int32_t window, bool directed, bool binary) {
  // The check runs before the cast to size_t, where -1 would otherwise become a huge row count.
  if (n_units < 0) throw std::invalid_argument("accumulate_conversations: n_units must be non-negative");
  const Matrix rows = rows_of(codes);
  const LineIndex starts = index_view(conversation_starts), units = index_view(line_units);
  // Without line_rows, order stays an empty index, which the docstring describes as codes already
  // in grouped order.
  const LineIndex order = line_rows ? index_view(*line_rows) : LineIndex();
  // Once viewed, an explicit empty line_rows would look the same as None, so it is rejected unless
  // codes is empty too.
  if (line_rows && line_rows->shape(0) == 0 && codes.shape(0) != 0) {
    throw std::invalid_argument("accumulate_conversations: line_rows is empty but codes has rows");
  }
  // rows_of transposes, so rows.n_rows is the code count. For 1000 lines × 5 codes, the view is
  // 5×1000 and the width is 10 undirected or 25 directed.
  RowsResult result = new_rows_result(static_cast<std::size_t>(n_units), orvik::stanza_width(rows.n_rows, directed));
  {
    nb::gil_scoped_release unlocked;
    // The kernel writes straight into result.rows, which is the buffer of the array returned
    // below.
    orvik::accumulate_conversations_rows(rows, order, starts, units, window, directed, binary, result.rows);
  }
  return std::move(result.array);
}

std::tuple<RVec, std::uint64_t, bool> pair_spearman(const MArg& x, const MArg& y, std::uint64_t max_exact_pairs,
                                                  std::uint64_t sample_pairs, std::uint64_t seed) {
  // Both inputs are copied into column-major matrices while the lock is held. Only the ranking
  // computation runs with it released.
  const Matrix xm = to_matrix(x), ym = to_matrix(y);
  orvik::PairSpearman result;
  {
    nb::gil_scoped_release unlocked;
    result = orvik::pair_spearman(xm, ym, max_exact_pairs, sample_pairs, seed);
  }
  // rho is copied into a new NumPy vector. The pair count and the sampled flag return as plain
  // Python values.
  return {to_numpy(result.rho), result.pairs, result.sampled};
}

using FloatsArg = nb::ndarray<const double, nb::ndim<1>, nb::c_contig, nb::device::cpu>;

nb::list float_texts(const FloatsArg& values) {
  // The texts are made without the interpreter lock, then handed over as str objects.
  std::string texts;
  // One shared string holds all texts, and ends[k] is the end offset of text k. No Python object
  // is created while the lock is released.
  std::vector<std::size_t> ends(values.shape(0));
  {
    nb::gil_scoped_release unlocked;
    for (std::size_t k = 0; k < ends.size(); ++k) {
      // values is C-contiguous by its argument kind, so plain indexing reads each element in
      // order.
      orvik::append_float_text(values.data()[k], texts);
      ends[k] = texts.size();
    }
  }
  nb::list out;
  // start moves to the previous end after each step. For texts "0.1100.0" with ends {3, 8}, this
  // yields "0.1" then "100.0".
  for (std::size_t k = 0, start = 0; k < ends.size(); start = ends[k++]) {
    out.append(nb::str(texts.data() + start, ends[k] - start));
  }
  return out;
}

}  // namespace

void register_engine(nb::module_& m) {
  // The default None maps to an empty std::optional through the optional caster included above.
  m.def("accumulate_conversations", &accumulate_conversations, nb::arg("codes"), nb::arg("conversation_starts"),
        nb::arg("line_units"), nb::arg("n_units"), nb::arg("line_rows") = nb::none(), nb::arg("window") = 4,
        nb::arg("directed") = false, nb::arg("binary") = true,
        "Per-unit sums of the stanza line networks of coded lines grouped by conversation.\n\n"
        "codes : (lines x codes) float64, one row per table line\n"
        "conversation_starts : int64, first grouped line of each conversation (from 0, increasing)\n"
        "line_units : int64, unit index (0 .. n_units-1) of each grouped line\n"
        "line_rows : int64 or None, row of codes of each grouped line (None: codes in grouped order)\n"
        "window : lines per window counting the line itself; 0 = back to the conversation start\n\n"
        "Returns (n_units x connections) float64: p(p-1)/2 code pairs, or p*p cells when directed.");
  m.def("float_texts", &float_texts, nb::arg("values"),
        "Each value as the shortest text that reads back to it, laid out as Python's repr does\n"
        "(\"0.1\", \"100.0\", \"1e-05\", \"-0.0\", \"inf\", \"nan\").\n\n"
        "values : one-dimensional float64\n\n"
        "Returns a list of str.");
  m.def("pair_spearman", &pair_spearman, nb::arg("x"), nb::arg("y"), nb::arg("max_exact_pairs"),
        nb::arg("sample_pairs"), nb::arg("seed"),
        "Spearman's rho, per column, between the unit-pair differences x[i] - x[j] and y[i] - y[j] (i < j).\n\n"
        "x, y : (units x columns) float64 of the same shape\n"
        "max_exact_pairs : every unit pair is ranked when there are at most this many\n"
        "sample_pairs, seed : else this many pairs drawn uniformly with replacement (64-bit Mersenne\n"
        "    Twister from seed), the same pairs for every column\n\n"
        "Returns (rho per column, pairs ranked, whether they were sampled); rho is NaN for a column\n"
        "with fewer than two pairs, constant differences or a non-finite value.");
}

}  // namespace orvik::py
