// Number forms shared by every JSON writer and every reported score.
#pragma once

#include <string>

namespace corvane {

// Appends the shortest decimal text that reads back to the same double:
// plain notation with at least one fractional digit when the decimal
// exponent lies in [-5, 15] ("1.0", "0.00001"), otherwise scientific with a
// signed exponent ("1e-6", "1.5e+16"). Non-finite values append "null".
void append_double(std::string& out, double value);
std::string format_double(double value);

// Rounds to `decimals` places, halves away from zero.
double round_to(double value, int decimals);

// The value rounded by round_to and written with exactly `decimals` digits
// after the point (none and no point for 0): "0.10", "-20.2", "13". The form
// of numbers shown inside report texts.
void append_fixed(std::string& out, double value, int decimals);
std::string format_fixed(double value, int decimals);

}  // namespace corvane
