// Numbers with the host's semantics.
#pragma once
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace velquin::num {

// repr(x) / str(x) of a float, e.g. "1e+16", "0.1", "-0.0", "inf".
std::string float_repr(double x);
// round(x, ndigits): correctly rounded, ties to even on the exact binary value.
// Raises OverflowError as the host does.
double round(double x, int ndigits);
// sum() of floats as CPython 3.12 computes it (compensated). The host's sum of
// an empty list is the int 0; callers that can see an empty list handle that.
double sum(std::span<const double> values);
// float(text) / int(text) as the host parses them (Unicode digits, "_",
// surrounding white space); nullopt where the host raises ValueError.
std::optional<double> parse_float(std::string_view text);
std::optional<long long> parse_int(std::string_view text);
// format(x, spec) of a float or an int, e.g. ",.1f" or ",".
std::string format_float(double x, const char* spec);
std::string format_int(long long x, const char* spec);

}  // namespace velquin::num
