// Scan periods ("2024", "2026Q1", "2025H1", "2025Q3") and the scan universe
// ("all", "kospi", "kosdaq" or a list of company codes).
#include <Python.h>

#include "velquin/core/text.hpp"
#include "velquin/market_data/_earnings.hpp"

namespace velquin::earnings {
namespace {

// The year must be four digits and the suffix is optional. Q2, Q4 and H2 also match, so they are
// rejected at the report-code lookup with their own message instead of a format error. The pattern
// is compiled case-insensitively in def_periods, so "2026q1" matches too.
constexpr std::string_view kPeriodPattern = R"(^(\d{4})(Q[1-4]|H[12])?$)";

// f"{value}"
std::string shown(py::handle value) { return velquin::format(value, ""); }

// Goes through the host's `sorted`, so the order is Python's own and the result is always a new
// list.
py::object sorted_list(py::handle iterable) { return builtin("sorted")(iterable); }

}  // namespace

// Returns (business year as int, report code). For example, "2026q1" gives year 2026 and suffix
// "Q1", which maps to "11013". A bare "2024" gives the empty suffix, which maps to "11011".
py::tuple parse_period(py::handle period) {
    State& st = *state;
    const char* empty_msg = "period가 비어있습니다 (예: 2026Q1 / 2025H1 / 2024).";
    // The truth test comes before `str`, so None is rejected here and never becomes the text
    // "None".
    if (!truthy(period)) raise(PyExc_ValueError, empty_msg);
    std::string whole = str(period);
    std::string_view s = text::strip(whole);
    // Text made only of whitespace strips to empty and gets the same message as an empty period.
    if (s.empty()) raise(PyExc_ValueError, empty_msg);
    // The pattern stored by def_periods, so def_periods must run before this is called.
    auto m = st.twins[0].match(re::Subject(s));
    if (!m) {
        raise(PyExc_ValueError, "period 형식 오류: '" + shown(period) +
                                    "'. YYYY / YYYYQ1 / YYYYQ3 / YYYYH1 형식이어야 합니다.");
    }
    // The year first: an out-of-range year fails whatever the suffix is.
    py::object year = builtin("int")(uses(st.imports.normalize_bsns_year)(from_utf8(m->group(1))));
    // Group 2 is absent for a bare year, which gives the empty key. Upper-casing maps a lower-case
    // match such as "h1" to the table key "H1".
    std::string suffix = m->matched(2) ? text::upper(m->group(2)) : std::string();
    py::str key = from_utf8(suffix);
    // A NULL with an error set means the lookup itself failed. A NULL with no error means the
    // suffix has no report code.
    PyObject* code = PyDict_GetItemWithError(st.period_reprt.ptr(), key.ptr());
    if (!code) {
        if (PyErr_Occurred()) throw_py();
        raise(PyExc_ValueError,
              "'" + suffix +
                  "'는 정기보고서가 없어 v1에서 지원하지 않습니다 (Q4/H2/Q2는 v2에서 잠정실적공시와 함께 지원). "
                  "사용 가능: YYYY(연간) / YYYYQ1 / YYYYH1 / YYYYQ3.");
    }
    // The dictionary returns a borrowed reference, so the tuple must take its own.
    return py::make_tuple(year, py::reinterpret_borrow<py::object>(code));
}

// An unknown code falls back to itself as its label. For example, (2024, "11011") gives "2024
// (연간)", (2026, "11013") gives "2026Q1", and (2024, "99999") gives "202499999".
py::str period_label(py::handle year, py::handle reprt_code) {
    py::object label = state->period_label.attr("get")(reprt_code, reprt_code);
    if (equals(label, py::str("연간"))) return from_utf8(shown(year) + " (연간)");
    return from_utf8(shown(year) + shown(label));
}

// Returns (sorted or ordered company codes, warning text or None). When a keyword's market data
// cannot be narrowed, it falls back to every listed company with a warning rather than failing.
aio::Task<py::object> resolve_universe(py::object universe) {
    // `(universe or "").strip(" ")`: blanks only, and a value that is no text
    // fails on its own `strip`.
    py::object given = truthy(universe) ? universe : py::object(py::str(""));
    // Only spaces are stripped, so a tab or newline stays in the text and keeps it from matching a
    // keyword.
    std::string u = to_utf8(given.attr("strip")(py::str(" ")));
    if (u.empty()) {
        raise(PyExc_ValueError, "universe가 비어있습니다 (all/kospi/kosdaq 또는 corp_code 리스트).");
    }
    std::string low = text::lower(u);
    if (low == "all" || low == "kospi" || low == "kosdaq") {
        py::object listed = co_await uses(state->imports.all_listed)();
        // None and an empty listing both count as a corrupt cache.
        if (!truthy(listed)) {
            raise(PyExc_ValueError, "corpCode.xml에서 상장사를 찾지 못했습니다 (캐시 손상?).");
        }
        // Materialised once, because the entries are walked again for every filter below.
        py::list entries = py::list(listed);
        // The set merges codes repeated across entries, and sorting gives every fallback the same
        // order.
        py::set every;
        for (py::handle e : entries) every.add(e.attr("corp_code"));
        py::object all_codes = sorted_list(every);
        if (low == "all") {
            // DART keeps the stock codes of companies long delisted or merged:
            // "all" is the listed companies whose stock codes the exchange's
            // lists hold now.
            py::list stock_codes;
            for (py::handle e : entries) stock_codes.append(e.attr("stock_code"));
            // None means the exchange lists were unavailable. An empty intersection is a separate
            // case, handled below.
            py::object on_lists = co_await uses(state->imports.listed_among)(stock_codes);
            if (on_lists.is_none()) {
                co_return py::make_tuple(
                    all_codes, from_utf8("KRX 상장법인목록을 가져오지 못해 'all' 요청을 DART 기업코드에 종목코드가 있는 "
                                         "전체 회사로 폴백했습니다 (상장폐지 회사 포함 가능, 네트워크/캐시 확인)."));
            }
            py::set found;
            for (py::handle e : entries) {
                if (contains(on_lists, e.attr("stock_code"))) found.add(e.attr("corp_code"));
            }
            if (py::len(found) == 0) {
                co_return py::make_tuple(
                    all_codes, from_utf8("'all' 교집합이 비어 전체 상장사로 폴백 (KRX↔corpCode 종목코드 불일치?)."));
            }
            // Codes repeated across entries appear once, in sorted order.
            co_return py::make_tuple(sorted_list(found), py::none());
        }

        // Receives the lower-cased keyword, "kospi" or "kosdaq".
        py::object market = co_await uses(state->imports.market_stock_codes)(from_utf8(low));
        if (!truthy(market)) {
            co_return py::make_tuple(
                all_codes, from_utf8("KRX 시장구분을 가져오지 못해 '" + low +
                                     "' 요청을 전체 상장사로 폴백했습니다 (네트워크/캐시 확인)."));
        }
        py::set found;
        for (py::handle e : entries) {
            if (contains(market, e.attr("stock_code"))) found.add(e.attr("corp_code"));
        }
        if (py::len(found) == 0) {
            co_return py::make_tuple(
                all_codes, from_utf8("'" + low + "' 교집합이 비어 전체 상장사로 폴백 (KRX↔corpCode 종목코드 불일치?)."));
        }
        co_return py::make_tuple(sorted_list(found), py::none());
    }

    // A list of company codes, separated by commas only.
    py::list pieces;
    // Empty pieces from doubled or trailing commas are dropped, so "A, ,B," yields ["A", "B"].
    size_t at = 0;
    while (true) {
        size_t comma = u.find(',', at);
        // The length runs to the next comma, or to the end of the text after the last comma.
        std::string_view piece = std::string_view(u).substr(at, comma == std::string::npos ? std::string::npos : comma - at);
        piece = text::strip_chars(piece, " ");
        if (!piece.empty()) pieces.append(from_utf8(piece));
        if (comma == std::string::npos) break;
        at = comma + 1;
    }
    // Reached only when every piece was blank, for example ",,,".
    if (py::len(pieces) == 0) {
        raise(PyExc_ValueError, "universe 파싱 결과가 비었습니다: '" + shown(universe) + "'.");
    }
    py::dict seen;  // insertion order keeps the first position of each code
    py::object normalize = uses(state->imports.normalize_firmindex);
    for (py::handle piece : pieces) {
        // Duplicates are judged after normalization, so two spellings of one code keep only the
        // first position.
        py::object code = normalize(piece);
        if (!contains(seen, code)) seen[code] = py::none();
    }
    co_return py::make_tuple(py::list(seen), py::none());
}

void def_periods(py::module_& m, State& st) {
    st.twins = re::twins(m, {{"_PERIOD_RE", kPeriodPattern, re::IGNORECASE}});
    // The empty key maps a bare year to the annual report code. These four suffixes are the only
    // ones parse_period accepts.
    st.period_reprt = ordered_dict({{"", py::str("11011")},
                                    {"Q1", py::str("11013")},
                                    {"H1", py::str("11012")},
                                    {"Q3", py::str("11014")}});
    // The reverse map used by period_label. The "연간" value selects the "YYYY (연간)" form there.
    st.period_label = ordered_dict({{"11011", py::str("연간")},
                                    {"11013", py::str("Q1")},
                                    {"11012", py::str("H1")},
                                    {"11014", py::str("Q3")}});
    // Python sees the same dict object that parse_period reads, not a copy.
    m.attr("_PERIOD_REPRT") = st.period_reprt;

    m.def("parse_period", &parse_period, py::arg("period"),
          "The business year (int) and DART report code of a period text such as 2026Q1.");
    m.def("period_label", &period_label, py::arg("year"), py::arg("reprt_code"),
          "The display label of a period, e.g. 2024 (연간) or 2026Q1.");
    aio::def_async(m, "resolve_universe", {"universe"}, &resolve_universe,
                   "The company codes of a universe (all, kospi, kosdaq or a comma-separated list) "
                   "and a warning text or None.");
}

}  // namespace velquin::earnings
