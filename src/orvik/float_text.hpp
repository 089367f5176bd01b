// Doubles as the shortest text that reads back to the same value, laid out as
// Python's repr lays it out ("0.1", "100.0", "1e-05", "1e+16", "-0.0", "inf",
// "nan"), so that tables written from the engine read as those written by Python.
#pragma once

#include <cstddef>
#include <string>

namespace orvik {

// Appends the text of `value` to `out`.
void append_float_text(double value, std::string& out);

// The text of `value`.
std::string float_text(double value);

}  // namespace orvik
