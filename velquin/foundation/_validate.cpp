// Normalisers of DART Open API request arguments.
//
// Each takes what a tool received (a text, an integer or None), returns the
// canonical text DART expects, or raises ValueError with a fixed Korean text
// that names the parameter and quotes what was received. "Today" is always the
// calendar date in Korea time.
#include "velquin/core/py.hpp"
#include "velquin/core/text.hpp"

namespace py = pybind11;
using namespace velquin;

namespace {

using Pairs = std::vector<std::pair<const char*, const char*>>;

// The four DART report codes with their Korean names. The keys also serve as the set of raw codes
// that `normalize_reprt_code` accepts as written, and as the lookup behind `reprt_code_label`.
const Pairs kReportNames = {
    {"11011", "사업보고서"},
    {"11012", "반기보고서"},
    {"11013", "1분기보고서"},
    {"11014", "3분기보고서"},
};

// Keys are lower-case because `normalize_reprt_code` lower-cases its input before this lookup.
// "Q1" becomes "q1", which gives "11013"; Korean keys are unaffected by the case change. A bare
// "분기" counts as the first quarter.
const Pairs kReportLabels = {
    {"annual", "11011"}, {"year", "11011"},       {"q1", "11013"},     {"1q", "11013"},
    {"h1", "11012"},     {"semiannual", "11012"}, {"half", "11012"},   {"q3", "11014"},
    {"3q", "11014"},     {"사업", "11011"},       {"사업보고서", "11011"}, {"연간", "11011"},
    {"1분기", "11013"},  {"분기", "11013"},       {"반기", "11012"},   {"3분기", "11014"},
};

// Looked up first as written and then lower-cased. "BS" and "재무상태표" match directly and "Cash_Flow"
// matches as "cash_flow", but "bs" matches neither way and is refused.
const Pairs kStatementKinds = {
    {"BS", "BS"},
    {"재무상태표", "BS"},
    {"balance", "BS"},
    {"balance_sheet", "BS"},
    {"IS", "IS"},
    {"손익계산서", "IS"},
    {"income", "IS"},
    {"CIS", "CIS"},
    {"포괄손익계산서", "CIS"},
    {"comprehensive_income", "CIS"},
    {"CF", "CF"},
    {"현금흐름표", "CF"},
    {"cash_flow", "CF"},
    {"cashflow", "CF"},
    {"SCE", "SCE"},
    {"자본변동표", "SCE"},
    {"equity", "SCE"},
};

// Keys are upper-case because `normalize_fs_div` upper-cases its input first, so "consolidated"
// becomes "CONSOLIDATED", which gives "CFS".
const Pairs kStatementBases = {
    {"CFS", "CFS"}, {"연결", "CFS"}, {"CONSOLIDATED", "CFS"}, {"OFS", "OFS"},
    {"별도", "OFS"}, {"SEPARATE", "OFS"}, {"STANDALONE", "OFS"},
};

// A linear scan in table order: the first equal key wins, and a miss gives nullptr.
const char* lookup(const Pairs& table, std::string_view key) {
    for (const auto& [k, v] : table)
        if (key == k) return v;
    return nullptr;
}

// Never returns, so the normalisers below may end on a call to it without a return statement.
[[noreturn]] void refuse(const std::string& message) { raise(PyExc_ValueError, message); }

// The text form of a value: a text unchanged, anything else as str() shows it.
std::string text_form(py::handle value) {
    if (PyUnicode_Check(value.ptr())) return to_utf8(value);
    return str(value);
}

// Whitespace is trimmed at both ends after conversion, so the integer 123456 yields "123456".
std::string stripped_form(py::handle value) { return std::string(text::strip(text_form(value))); }

// Today in Korea time through the module's own kst_today, looked up at call
// time so that a caller can fix the clock.
py::object today_kst() { return module_attr("velquin._validate", "kst_today")(); }

// With no `now`, the current moment is taken as an aware UTC time and then moved to Korea time.
// 16:00 UTC is therefore 01:00 of the next calendar day in Korea.
py::object kst_today(py::handle now) {
    py::object moment;
    if (now.is_none()) {
        py::object tz_utc = module_attr("datetime", "timezone").attr("utc");
        moment = module_attr("datetime", "datetime").attr("now")(tz_utc);
    } else {
        moment = py::reinterpret_borrow<py::object>(now);
    }
    // Read from the module at call time rather than captured at import.
    py::object kst = module_attr("velquin._validate", "_KST");
    return moment.attr("astimezone")(kst).attr("date")();
}

// Length is counted in code points. An integer loses its leading zeros, so 00126380 passed as a
// number arrives as "126380" of length 6 and is refused; only a text keeps them.
py::str normalize_firmindex(py::handle value) {
    if (value.is_none()) refuse("corp_code가 비어있습니다. 먼저 search_company로 회사를 확정하세요.");
    std::string s = stripped_form(value);
    size_t n = text::cp_len(s);
    if (n == 8 && text::all_digit(s)) return from_utf8(s);
    refuse("corp_code는 정확히 8자리 숫자여야 합니다 (받음: '" + s + "', 길이 " + std::to_string(n) +
           "). 6자리 종목코드(stock_code)를 받았다면 search_company로 corp_code를 먼저 확정하세요.");
}

// " 005930 " passes as "005930"; letters are allowed as well as digits.
py::str normalize_stock_code(py::handle value) {
    if (value.is_none()) refuse("stock_code가 비어있습니다.");
    std::string s = stripped_form(value);
    if (text::cp_len(s) == 6 && text::all_alnum(s)) return from_utf8(s);
    refuse("stock_code는 6자리 영숫자여야 합니다 (받음: '" + s + "').");
}

// `field` names the parameter in every error text.
py::str normalize_yyyymmdd(py::handle value, py::handle field_obj) {
    std::string field = text_form(field_obj);
    if (value.is_none()) refuse(field + "가 비어있습니다.");
    std::string s;
    // Separators are dropped anywhere in the text, so the YYYY-MM-DD, YYYY/MM/DD and YYYY.MM.DD
    // forms all collapse to eight digits.
    for (char c : stripped_form(value))
        if (c != '-' && c != '/' && c != '.') s += c;
    if (text::cp_len(s) != 8 || !text::all_digit(s))
        refuse(field + "는 YYYYMMDD 형식이어야 합니다 (받음: '" + text_form(value) + "').");
    // The parsed value is discarded: the call only checks that the date exists, so month 13 or a
    // 30th of February fails. The digits themselves are returned.
    try {
        module_attr("datetime", "datetime").attr("strptime")(from_utf8(s), "%Y%m%d");
    } catch (py::error_already_set& err) {
        if (!err.matches(PyExc_ValueError)) throw;
        // Raised as if inside `except` of the reading error: that error becomes
        // the context (no explicit cause).
        py::object reading = err.value();
        std::string message = field + "가 유효한 날짜가 아닙니다 (받음: '" + text_form(value) + "'): " + str(reading);
        raise(PyExc_ValueError, message, py::handle(), reading);
    }
    return from_utf8(s);
}

// None is not refused separately: it becomes the text "None", which fails the digit test with the
// format message.
py::str normalize_bsns_year(py::handle value) {
    std::string s = stripped_form(value);
    if (text::cp_len(s) != 4 || !text::all_digit(s))
        refuse("bsns_year는 4자리 연도여야 합니다 (받음: '" + text_form(value) + "').");
    // The host's int(): non-decimal digits (superscripts) fail there, with its own error.
    py::object year = builtin("int")(from_utf8(s));
    long y = year.cast<long>();
    // The upper bound follows the Korea calendar year, plus one.
    long upper = today_kst().attr("year").cast<long>() + 1;
    if (y < 1980 || y > upper)
        refuse("bsns_year가 비정상 범위입니다: " + std::to_string(y) + " (1980 ~ " + std::to_string(upper) + ").");
    return from_utf8(s);
}

// A raw code passes unchanged; otherwise the lower-cased text is looked up as a label.
py::str normalize_reprt_code(py::handle value) {
    if (value.is_none()) refuse("reprt_code가 비어있습니다 (annual / Q1 / H1 / Q3 또는 한글 라벨).");
    std::string s = stripped_form(value);
    if (lookup(kReportNames, s)) return from_utf8(s);
    if (const char* code = lookup(kReportLabels, text::lower(s))) return py::str(code);
    refuse("알 수 없는 reprt_code '" + text_form(value) +
           "'. 사용 가능: annual(사업), Q1(1분기), H1(반기), Q3(3분기), 또는 raw 11011/11012/11013/11014.");
}

// A known code text gives its Korean name. Any other text, or any hashable value, comes back
// unchanged.
py::object reprt_code_label(py::handle code) {
    if (PyUnicode_Check(code.ptr())) {
        if (const char* name = lookup(kReportNames, to_utf8(code))) return py::str(name);
    } else if (PyObject_Hash(code.ptr()) == -1) {
        // A mapping lookup refuses what cannot be a key, as the host's would.
        throw_py();
    }
    return py::reinterpret_borrow<py::object>(code);
}

// The error quotes the stripped text, not the original value.
py::str normalize_rcept_no(py::handle value) {
    if (value.is_none()) refuse("rcept_no가 비어있습니다. list_disclosures 결과에서 얻으세요.");
    std::string s = stripped_form(value);
    if (text::cp_len(s) == 14 && text::all_digit(s)) return from_utf8(s);
    refuse("rcept_no는 14자리 숫자여야 합니다 (받음: '" + s + "').");
}

// A missing value defaults to consolidated statements.
py::str normalize_fs_div(py::handle value) {
    if (value.is_none()) return py::str("CFS");
    if (const char* basis = lookup(kStatementBases, text::upper(stripped_form(value)))) return py::str(basis);
    refuse("fs_div는 CFS(연결) 또는 OFS(별도)여야 합니다 (받음: '" + text_form(value) + "').");
}

// None and whitespace-only texts both mean "no kind"; a non-text value is compared by its str()
// form.
py::object normalize_sj_div(py::handle value) {
    if (value.is_none()) return py::none();
    if (PyUnicode_Check(value.ptr()) && text::strip(to_utf8(value)).empty()) return py::none();
    std::string s = stripped_form(value);
    if (const char* kind = lookup(kStatementKinds, s)) return py::str(kind);
    if (const char* kind = lookup(kStatementKinds, text::lower(s))) return py::str(kind);
    refuse("알 수 없는 sj_div '" + text_form(value) +
           "'. 사용 가능: BS(재무상태표), IS(손익계산서), CIS(포괄손익), CF(현금흐름표), SCE(자본변동표).");
}

// Only ints pass, so 7.0 is refused. Values beyond the range of long long set `overflow` and are
// refused like any other out-of-range count.
py::tuple days_to_range(py::handle days, py::handle today) {
    bool ok = false;
    long long n = 0;
    if (PyLong_Check(days.ptr())) {  // bool is an int subclass: True is 1
        int overflow = 0;
        n = PyLong_AsLongLongAndOverflow(days.ptr(), &overflow);
        // -1 is also a legitimate result, so only a pending error means the conversion failed.
        if (n == -1 && PyErr_Occurred()) throw_py();
        ok = overflow == 0 && n >= 1 && n <= 3650;
    }
    if (!ok) refuse("days는 1~3650 사이의 정수여야 합니다 (받음: " + text_form(days) + ").");
    // `today` only needs to support subtracting a timedelta and strftime. With days=7, start is
    // seven days before end, and both dates are included.
    py::object end = today.is_none() ? today_kst() : py::reinterpret_borrow<py::object>(today);
    py::object start = end - module_attr("datetime", "timedelta")(py::int_(n));
    return py::make_tuple(start.attr("strftime")("%Y%m%d"), end.attr("strftime")("%Y%m%d"));
}

// Builds a new frozenset for the module; the C++ tables stay the source for lookups.
py::frozenset frozen_keys(const Pairs& table) {
    py::set s;
    for (const auto& [k, v] : table) s.add(py::str(k));
    return py::frozenset(s);
}

// Builds a fresh dict for the module, so changing the module attributes does not change what the
// normalisers accept.
py::dict as_dict(const Pairs& table) {
    py::dict d;
    for (const auto& [k, v] : table) d[py::str(k)] = py::str(v);
    return d;
}

}  // namespace

PYBIND11_MODULE(_validate, m) {
    m.doc() = "Normalisers of DART Open API request arguments; today's date in Korea time.";

    // Without a time-zone database that knows Korea the import fails here.
    m.attr("_KST") = module_attr("zoneinfo", "ZoneInfo")("Asia/Seoul");
    m.attr("_REPRT_LABEL_TO_CODE") = as_dict(kReportLabels);
    m.attr("_VALID_REPRT_CODES") = frozen_keys(kReportNames);
    m.attr("_SJ_DIV_ALIASES") = as_dict(kStatementKinds);

    // `today_kst` reaches this through the module attribute, so replacing it fixes "today" for
    // `normalize_bsns_year` and `days_to_range`.
    m.def("kst_today", &kst_today, py::arg("now") = py::none(),
          "Today's calendar date in Korea time (or the date in Korea of `now`).");
    m.def("normalize_firmindex", &normalize_firmindex, py::arg("value"), "An 8-digit DART company code.");
    m.def("normalize_stock_code", &normalize_stock_code, py::arg("value"), "A 6-character stock code.");
    // `field` is keyword-only and appears in the error texts.
    m.def("normalize_yyyymmdd", &normalize_yyyymmdd, py::arg("value"), py::kw_only(),
          py::arg("field") = "date", "A calendar date as YYYYMMDD.");
    m.def("normalize_bsns_year", &normalize_bsns_year, py::arg("value"),
          "A business year from 1980 to next year (Korea time).");
    m.def("normalize_reprt_code", &normalize_reprt_code, py::arg("value"), "A DART report code.");
    m.def("reprt_code_label", &reprt_code_label, py::arg("code"),
          "The Korean report name of a report code, or the code itself.");
    m.def("normalize_rcept_no", &normalize_rcept_no, py::arg("value"), "A 14-digit receipt number.");
    m.def("normalize_fs_div", &normalize_fs_div, py::arg("value"), "CFS (consolidated) or OFS (separate).");
    m.def("normalize_sj_div", &normalize_sj_div, py::arg("value"), "A statement kind, or None.");
    m.def("days_to_range", &days_to_range, py::arg("days"), py::kw_only(), py::arg("today") = py::none(),
          "The (start, end) YYYYMMDD pair of the last `days` days up to today.");
}
