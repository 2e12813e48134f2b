// Provenance record: when a query ran, which day its figures belong to, how they
// are settled, how complete the answer is, where the reader sits and which
// company it concerns. Tools append it to their text results as one JSON line
// between two marker lines; the format is shared with the sibling products.
#include <Python.h>

#include "velquin/core/py.hpp"
#include "velquin/core/state.hpp"
#include "velquin/core/text.hpp"

namespace velquin::provenance {
namespace {

// Marker lines that bracket the JSON line written by append_meta; readers locate the record
// between them, so changing either text breaks parsing of results already produced.
constexpr const char* kMarkerStart = "PROVENANCE_JSON_START";
constexpr const char* kMarkerEnd = "PROVENANCE_JSON_END";

// build_meta puts this text first in the warnings list when data_basis is "in_progress_bar",
// unless the caller's warnings already hold the identical text.
constexpr const char* kInProgressWarning =
    "장중 조회 — 마지막 봉이 아직 마감되지 않았습니다. 이 봉으로 계산된 지표·크로스·신고가 "
    "판정은 장 마감 시 달라질 수 있습니다.";
// Added for pre_market, after_market and regular_and_after price sessions; it is inserted at index
// 0 after the in-progress warning, so when both apply it comes first.
constexpr const char* kExtendedSessionWarning =
    "정규장 밖(애프터마켓·프리마켓) 체결이 들어간 값입니다. 정규장 종가·정규장 등락률과 섞어 "
    "말하지 마세요.";

// Each list becomes a frozenset for membership checks and a sorted text for error messages in
// define_module; the BASIS_ and PRICE_SESSION_ constants are separate literals and must be kept in
// step by hand.
const std::vector<const char*> kBasis = {"realtime", "last_close", "in_progress_bar", "filing",
                                         "aggregate"};
const std::vector<const char*> kPriceSessions = {"regular", "pre_market", "after_market",
                                                 "regular_and_after", "unknown"};
// No allowed-values text is built from this list, so the data_completeness error names only the
// rejected value.
const std::vector<const char*> kCompleteness = {"complete", "partial", "none"};
// Checked only by validate_coverage, and only when the coverage block carries a non-None reason.
const std::vector<const char*> kCoverageReasons = {
    "server_cap",    "pagination",      "source_limit",
    "incomplete_tail", "mixed_periods", "indicator_error",
    "insufficient_post_event_history", "unknown"};

// Built once at import by define_module and read through state by every function; each allowed
// text describes the frozenset of the same family.
struct State {
    py::object module;  // this module, for call-time lookups of its own functions
    // Seoul zone: the default clock for as_of and the reference offset that viewer_tz compares
    // against.
    py::object kst;
    py::object datetime_cls;
    py::object json_dumps;
    py::object valid_basis, valid_price_sessions, valid_completeness, valid_reasons;
    std::string basis_allowed, price_allowed, reasons_allowed;
};
ModuleState<State> state;

// The frozenset holds each value as a Python str, so membership tests compare text.
py::object frozen(const std::vector<const char*>& values) {
    py::list items;
    for (const char* v : values) items.append(py::str(v));
    return steal_checked(PyFrozenSet_New(items.ptr()));
}

// "['a', 'b']": the values sorted by code point, as the host shows a list of texts.
std::string allowed_list(std::vector<const char*> values) {
    std::sort(values.begin(), values.end(),
              [](const char* a, const char* b) { return std::string_view(a) < std::string_view(b); });
    std::string out = "[";
    for (size_t i = 0; i < values.size(); ++i) {
        if (i) out += ", ";
        out += "'";
        out += values[i];
        out += "'";
    }
    return out + "]";
}

bool py_equal(py::handle a, const char* b) { return equals(a, py::str(b)); }

[[noreturn]] void value_error(const std::string& message) { raise(PyExc_ValueError, message); }

// None passes through as None; any other mapping is copied one level deep, so nested values stay
// shared with the caller's block.
py::object validate_coverage(py::object coverage, py::object data_completeness) {
    if (coverage.is_none()) return py::none();
    py::dict copy = steal_checked(PyDict_New()).cast<py::dict>();
    if (PyDict_Merge(copy.ptr(), coverage.ptr(), 1) < 0) throw_py();
    py::object reason = copy.attr("get")("reason");
    // A missing or None reason is accepted; only a present value must belong to the reason set.
    if (!reason.is_none() && !contains(state->valid_reasons, reason)) {
        value_error("coverage reason 미정의 값: " + velquin::repr(reason) + " (허용: " + state->reasons_allowed +
                    ")");
    }
    py::object complete = copy.attr("get")("coverage_complete");
    // Only the False object triggers this, not 0 or a missing key: {"coverage_complete": False}
    // with "complete" raises, while the same block with "partial" is returned.
    if (complete.ptr() == Py_False && py_equal(data_completeness, "complete")) {
        value_error("coverage_complete=false이면 data_completeness=complete일 수 없습니다.");
    }
    return copy;
}

// Gregorian rule: 2024 and 2000 are leap years, 1900 is not.
bool leap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// Falsy values give None; anything else is turned into text and its digits are collected in order
// with separators dropped, so "2024.03.05" and "2024-03-05 10:30" both use the first eight digits
// 20240305 and give "2024-03-05".
py::object normalize_day(py::object value) {
    std::string textform;
    if (truthy(value)) textform = str(value);
    std::u32string digits;
    for (char32_t c : text::to_u32(text::strip(textform))) {
        if (text::is_digit(c)) digits.push_back(c);
    }
    // Unpadded forms fail: "2024-3-5" leaves six digits, so the result is None.
    if (text::strip(textform).empty() || digits.size() < 8) return py::none();
    // Year: four decimal digits of any script; month and day: ASCII digits.
    int year = 0;
    for (size_t i = 0; i < 4; ++i) {
        // A character counted as a digit but lacking a decimal value makes the whole date None.
        int d = text::decimal_value(digits[i]);
        if (d < 0) return py::none();
        year = year * 10 + d;
    }
    int md[4];
    for (size_t i = 4; i < 8; ++i) {
        // Month and day must be ASCII even though the year may use another script's digits.
        if (!text::is_ascii_digit(digits[i])) return py::none();
        md[i - 4] = static_cast<int>(digits[i] - U'0');
    }
    int month = md[0] * 10 + md[1];
    int day = md[2] * 10 + md[3];
    static const int kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // Year 0, month 00 or 13, and day 00 are rejected before the month table is indexed.
    if (year < 1 || month < 1 || month > 12 || day < 1) return py::none();
    // February gets 29 only in leap years, so 2023-02-29 gives None while 2024-02-29 passes.
    int last = kDays[month - 1] + ((month == 2 && leap(year)) ? 1 : 0);
    if (day > last) return py::none();
    // The output copies the original digit characters, so a year written in non-ASCII digits keeps
    // them.
    std::string out = text::from_u32(std::u32string_view(digits).substr(0, 4));
    out += '-';
    out += text::from_u32(std::u32string_view(digits).substr(4, 2));
    out += '-';
    out += text::from_u32(std::u32string_view(digits).substr(6, 2));
    return from_utf8(out);
}

// With no argument, the process's local zone-aware time is used; the block appears only when its
// current UTC offset differs from Seoul's, so a +09:00 machine gets None and a UTC machine gets tz
// "UTC", utc_offset "+0000".
py::object viewer_tz(py::object local) {
    if (local.is_none()) {
        try {
            local = state->datetime_cls.attr("now")().attr("astimezone")();
        } catch (py::error_already_set& e) {
            // Errors that is_ordinary rejects propagate; the rest make the viewer block None.
            if (!is_ordinary(e)) throw;
            return py::none();
        }
    }
    // A naive datetime has a None offset, which never equals Seoul's, so it yields a block whose
    // utc_offset is "" from strftime.
    py::object offset = local.attr("utcoffset")();
    py::object kst_offset = state->datetime_cls.attr("now")(state->kst).attr("utcoffset")();
    if (equals(offset, kst_offset)) return py::none();
    py::object tz = local.attr("tzname")();
    py::dict block;
    block["tz"] = tz.is_none() ? py::str("") : tz;
    block["utc_offset"] = local.attr("strftime")("%z");
    block["local_date"] = local.attr("date")().attr("isoformat")();
    return block;
}

// Each truthy argument is stored as stripped text; the truthiness test comes before stripping, so
// "  " is stored as "". No truthy argument at all gives None.
py::object entity(py::object stock_code, py::object corp_code, py::object name) {
    py::dict block;
    const std::pair<const char*, py::object*> fields[] = {
        {"stock_code", &stock_code}, {"corp_code", &corp_code}, {"name", &name}};
    for (const auto& [key, arg] : fields) {
        if (truthy(*arg)) block[key] = from_utf8(text::strip(str(*arg)));
    }
    if (block.empty()) return py::none();
    return block;
}

// Checks run in order: basis, completeness, price session, coverage; the first failure raises
// ValueError before any record is built.
py::object build_meta(py::object quill, py::object data_basis, py::object data_as_of,
                      py::object data_period, py::object market, py::object session,
                      py::object price_session, py::object is_delayed,
                      py::object data_completeness, py::object coverage, py::object entity_info,
                      py::object warnings, py::object now) {
    if (!contains(state->valid_basis, data_basis)) {
        value_error("data_basis 미정의 값: " + velquin::repr(data_basis) + " (허용: " + state->basis_allowed +
                    ")");
    }
    if (!contains(state->valid_completeness, data_completeness)) {
        value_error("data_completeness 미정의 값: " + velquin::repr(data_completeness));
    }
    if (!price_session.is_none() && !contains(state->valid_price_sessions, price_session)) {
        value_error("price_session 미정의 값: " + velquin::repr(price_session) + " (허용: " +
                    state->price_allowed + ")");
    }
    // Looked up on the module at call time, as are normalize_day and viewer_tz below.
    py::object cov = state->module.attr("validate_coverage")(coverage, data_completeness);

    py::list warns;
    // Any iterable is copied into a new list, so inserting warnings never mutates the caller's
    // object.
    if (truthy(warnings)) warns = steal_checked(PySequence_List(warnings.ptr())).cast<py::list>();
    // Exact-text membership, so a caller that already passed a standard warning does not get a
    // duplicate.
    auto holds = [&](const char* w) { return contains(warns, py::str(w)); };
    if (py_equal(data_basis, "in_progress_bar") && !holds(kInProgressWarning)) {
        warns.insert(0, py::str(kInProgressWarning));
    }
    if (!price_session.is_none() &&
        (py_equal(price_session, "pre_market") || py_equal(price_session, "after_market") ||
         py_equal(price_session, "regular_and_after")) &&
        !holds(kExtendedSessionWarning)) {
        warns.insert(0, py::str(kExtendedSessionWarning));
    }

    // A supplied now is used unchanged, even if naive; seconds precision drops microseconds,
    // giving for example "2024-03-05T15:30:00+09:00".
    py::object stamp = now.is_none() ? state->datetime_cls.attr("now")(state->kst) : now;
    py::object as_of = stamp.attr("isoformat")(py::arg("timespec") = "seconds");

    py::dict record;
    // Must equal META_VERSION published in define_module.
    record["meta_v"] = py::int_(4);
    record["quill"] = quill;
    record["as_of"] = as_of;
    // Always present; None when the value cannot be read as a date.
    record["data_as_of"] = state->module.attr("normalize_day")(data_as_of);
    record["data_basis"] = data_basis;
    record["market"] = market;
    record["is_delayed"] = is_delayed;
    record["data_completeness"] = data_completeness;
    record["warnings"] = warns;
    // Keys from here on appear only when set: falsy values are omitted, except price_session,
    // which is dropped only when None.
    if (truthy(data_period)) record["data_period"] = data_period;
    if (!cov.is_none()) record["coverage"] = cov;
    py::object viewer = state->module.attr("viewer_tz")();
    if (truthy(viewer)) record["viewer_tz"] = viewer;
    if (truthy(session)) record["session"] = session;
    if (!price_session.is_none()) record["price_session"] = price_session;
    if (truthy(entity_info)) record["entity"] = entity_info;
    return record;
}

// A non-str text raises the same TypeError that Python's str concatenation gives.
py::object append_meta(py::object text_obj, py::object meta) {
    if (!PyUnicode_Check(text_obj.ptr())) {
        PyErr_Format(PyExc_TypeError, "can only concatenate str (not \"%s\") to str",
                     Py_TYPE(text_obj.ptr())->tp_name);
        throw py::error_already_set();
    }
    // Sorted keys and default json.dumps separators give one line with stable key order;
    // ensure_ascii false keeps the Korean warnings readable.
    py::object body =
        state->json_dumps(meta, py::arg("ensure_ascii") = false, py::arg("sort_keys") = true);
    // Result layout: text, blank line, start marker, JSON line, end marker, with no trailing
    // newline.
    std::string out = to_utf8(text_obj);
    out += "\n\n";
    out += kMarkerStart;
    out += "\n";
    out += to_utf8(body);
    out += "\n";
    out += kMarkerEnd;
    return from_utf8(out);
}

// The module's names, defined at import.
void define_module(py::module_& m) {
    m.doc() = "Provenance record that tools append to their text results.";
    // Aggregate initialisation: the arguments must follow State's field order, since the allowed
    // texts and frozensets are matched only by position.
    State& st = state.init([&] {
        return State{m,
                     import("zoneinfo").attr("ZoneInfo")("Asia/Seoul"),
                     import("datetime").attr("datetime"),
                     import("json").attr("dumps"),
                     frozen(kBasis),
                     frozen(kPriceSessions),
                     frozen(kCompleteness),
                     frozen(kCoverageReasons),
                     allowed_list(kBasis),
                     allowed_list(kPriceSessions),
                     allowed_list(kCoverageReasons)};
    });

    m.attr("META_VERSION") = py::int_(4);
    m.attr("KST") = st.kst;
    m.attr("MARKER_START") = py::str(kMarkerStart);
    m.attr("MARKER_END") = py::str(kMarkerEnd);
    m.attr("BASIS_REALTIME") = py::str("realtime");
    m.attr("BASIS_LAST_CLOSE") = py::str("last_close");
    m.attr("BASIS_IN_PROGRESS_BAR") = py::str("in_progress_bar");
    m.attr("BASIS_FILING") = py::str("filing");
    m.attr("BASIS_AGGREGATE") = py::str("aggregate");
    m.attr("PRICE_SESSION_REGULAR") = py::str("regular");
    m.attr("PRICE_SESSION_PRE_MARKET") = py::str("pre_market");
    m.attr("PRICE_SESSION_AFTER_MARKET") = py::str("after_market");
    m.attr("PRICE_SESSION_REGULAR_AND_AFTER") = py::str("regular_and_after");
    m.attr("PRICE_SESSION_UNKNOWN") = py::str("unknown");
    m.attr("COMPLETE") = py::str("complete");
    m.attr("PARTIAL") = py::str("partial");
    m.attr("NONE") = py::str("none");
    // These are the same frozenset objects the checks use.
    m.attr("_VALID_BASIS") = st.valid_basis;
    m.attr("_VALID_PRICE_SESSIONS") = st.valid_price_sessions;
    m.attr("_VALID_COMPLETENESS") = st.valid_completeness;
    m.attr("_VALID_COVERAGE_REASONS") = st.valid_reasons;
    m.attr("IN_PROGRESS_WARNING") = py::str(kInProgressWarning);
    m.attr("EXTENDED_SESSION_WARNING") = py::str(kExtendedSessionWarning);
    // The record is a plain mapping; the name documents its shape for callers.
    {
        // total=False makes every key optional, matching build_meta, which omits the optional
        // keys.
        py::dict fields;
        for (const char* k : {"meta_v", "quill", "as_of", "data_as_of", "data_basis", "market",
                              "is_delayed", "data_completeness", "warnings", "data_period",
                              "coverage", "viewer_tz", "session", "price_session", "entity"}) {
            fields[k] = import("typing").attr("Any");
        }
        m.attr("ProvenanceRecord") = import("typing").attr("TypedDict")(
            "ProvenanceRecord", fields, py::arg("total") = false);
        // Sets the type's home module to this one rather than the one TypedDict would otherwise
        // record.
        m.attr("ProvenanceRecord").attr("__module__") = m.attr("__name__");
    }

    // kw_only comes before quill, so every argument is keyword-only; quill and data_basis have no
    // default and are required.
    m.def("build_meta", &build_meta, py::kw_only(), py::arg("quill"), py::arg("data_basis"),
          py::arg("data_as_of") = py::none(), py::arg("data_period") = py::none(),
          py::arg("market") = py::str("KR"), py::arg("session") = py::none(),
          py::arg("price_session") = py::none(), py::arg("is_delayed") = py::bool_(false),
          py::arg("data_completeness") = py::str("complete"), py::arg("coverage") = py::none(),
          py::arg("entity_info") = py::none(), py::arg("warnings") = py::none(),
          py::arg("now") = py::none(),
          "Builds a new provenance record; refuses values outside the fixed sets.");
    m.def("append_meta", &append_meta, py::arg("text"), py::arg("meta"),
          "The text followed by the record as one JSON line between the marker lines.");
    m.def("validate_coverage", &validate_coverage, py::arg("coverage"),
          py::arg("data_completeness"), "A checked top-level copy of a coverage block, or None.");
    m.def("normalize_day", &normalize_day, py::arg("value"),
          "A date in any of the usual notations as YYYY-MM-DD, or None.");
    // Callers usually omit local; build_meta always does, so records reflect the machine running
    // the query.
    m.def("viewer_tz", &viewer_tz, py::arg("local") = py::none(),
          "The viewer's zone, offset and date when they differ from Korea time's, else None.");
    m.def("entity", &entity, py::kw_only(), py::arg("stock_code") = py::none(),
          py::arg("corp_code") = py::none(), py::arg("name") = py::none(),
          "The company block (stock code, DART code, name), or None when empty.");
}

}  // namespace
}  // namespace velquin::provenance

// The module name must match the _provenance import name, or Python cannot find the init function.
PYBIND11_MODULE(_provenance, m) { velquin::provenance::define_module(m); }
