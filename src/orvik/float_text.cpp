/*
 * Writes doubles as text. NaN and the infinities get fixed words. Every other value is taken from
 * to_chars' shortest round-trip scientific form, split into digits and exponent, and laid out
 * again in exponent or fixed notation. float_text only appends to an empty string.
 */
#include "orvik/float_text.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <system_error>

namespace orvik {

void append_float_text(double value, std::string& out) {
  if (std::isnan(value)) {
    out += "nan";
    return;
  }
  if (std::isinf(value)) {
    out += value < 0 ? "-inf" : "inf";
    return;
  }
  // The shortest digits that read back, as d.ddde+XX; then Python's layout: fixed
  // notation for decimal exponents -4 .. 15, with ".0" on whole numbers.
  char buffer[32];
  const std::to_chars_result written =
      std::to_chars(buffer, buffer + sizeof buffer, std::fabs(value), std::chars_format::scientific);
  const char* end = written.ptr;
  const char* e = buffer;
  while (*e != 'e') ++e;
  std::string digits(1, buffer[0]);
  if (e - buffer > 1) digits.append(buffer + 2, static_cast<std::size_t>(e - buffer - 2));  // skip the point
  const int exponent = std::atoi(std::string(e + 1, static_cast<std::size_t>(end - e - 1)).c_str());
  const int n = static_cast<int>(digits.size());
  if (std::signbit(value)) out += '-';
  // Example: 1e16 has digits "1" and exponent 16, giving "1e+16"; 1e-5 gives "1e-05", since
  // one-digit exponents are padded to two.
  if (exponent < -4 || exponent >= 16) {
    out += digits[0];
    if (n > 1) out.append(".").append(digits, 1, std::string::npos);
    out += exponent < 0 ? "e-" : "e+";
    const int magnitude = std::abs(exponent);
    if (magnitude < 10) out += '0';
    out += std::to_string(magnitude);
  } else if (exponent < 0) {
    // Example: 0.00123 has digits "123" and exponent -3, giving "0." then two zeros then "123".
    out.append("0.").append(static_cast<std::size_t>(-exponent - 1), '0').append(digits);
  } else if (exponent + 1 >= n) {
    // Example: 100 has digits "1" and exponent 2, giving "1" then "00" then ".0".
    out.append(digits).append(static_cast<std::size_t>(exponent + 1 - n), '0').append(".0");
  } else {
    // Example: 12.5 has digits "125" and exponent 1, giving "12" then "." then "5".
    out.append(digits, 0, static_cast<std::size_t>(exponent + 1)).append(".").append(digits, exponent + 1,
                                                                                        std::string::npos);
  }
}

std::string float_text(double value) {
  std::string text;
  append_float_text(value, text);
  return text;
}

}  // namespace orvik
