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

}  // namespace corvane
