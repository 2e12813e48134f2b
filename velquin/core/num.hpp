// Numbers with the host's semantics.
#pragma once
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace velquin::num {

// repr(x) / str(x) of a float, e.g. "1e+16", "0.1", "-0.0", "inf": the
// shortest digits that read back as x, in the host's layout. No GIL needed.
std::string float_repr(double x);
void append_float_repr(std::string& out, double x);
// max(a, b) / min(a, b) of two floats as the host picks: the first unless the
// second is strictly greater / less (so a NaN wins only in first place, and of
// 0.0 and -0.0 the first is kept).
constexpr double max(double a, double b) { return b > a ? b : a; }
constexpr double min(double a, double b) { return b < a ? b : a; }
// round(x, ndigits): correctly rounded, ties to even on the exact binary value.
// Raises OverflowError as the host does.
double round(double x, int ndigits);
// sum() of floats as CPython 3.12 computes it (compensated). The host's sum of
// an empty list is the int 0; callers that can see an empty list handle that.
double sum(std::span<const double> values);
// float(text) as the host parses it (Unicode digits, "_", surrounding white
// space); nullopt where the host raises ValueError. Needs the GIL.
std::optional<double> parse_float(std::string_view text);

// What parse_int gives for a value beyond long long: nothing, or its bound.
enum class Overflow { refuse, saturate };
// int(text) (base 10) exactly as the host reads it: Python white space around,
// one ASCII sign, decimal digits of any script, single "_" between digits; a
// text of more digits than the host's limit (sys.get_int_max_str_digits(),
// 4300 by default; leading zeros count) is refused as int() refuses it.
// nullopt where int() raises ValueError. No GIL needed: only a text of more
// than 640 digits (below any limit the host allows) asks the host for its
// limit, taking the GIL for that.
std::optional<long long> parse_int(std::string_view text, Overflow overflow = Overflow::refuse);
// format(x, spec) of a float or an int, e.g. ",.1f" or ",".
std::string format_float(double x, const char* spec);
std::string format_int(long long x, const char* spec);

}  // namespace velquin::num
