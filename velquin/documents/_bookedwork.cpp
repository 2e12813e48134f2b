// _bookedwork: the backlog of orders (수주잔고) in the tables of periodic reports.
//
// Module init: imports the document-table module, defines the records and the
// keyword and pattern constants (each pattern compiled once by re::twins: the
// host's re.Pattern exposed, its PCRE2 twin kept for the readers), then registers the
// table readers and the series (bookedwork_read*.cpp) and the snapshot side
// (bookedwork_snapshot*.cpp).
#include "velquin/core/py.hpp"
#include "velquin/documents/bookedwork.hpp"

namespace velquin::bookedwork {

ModuleState<State> state;

py::object new_point(py::handle period, double value) {
    return state->point_cls(py::arg("period") = period, py::arg("value") = py::float_(value));
}

}  // namespace velquin::bookedwork

PYBIND11_MODULE(_bookedwork, m) {
    using namespace velquin;
    using namespace velquin::bookedwork;
    m.doc() = "Backlog of orders in the tables of periodic reports: table readers, series and snapshot.";

    m.attr("DocumentTable") = import("velquin._gridwell").attr("DocumentTable");
    State& st = state.init([&] {
        State fresh;
        fresh.module = m;
        return fresh;
    });

    // Constants and records in the module's order of definition (the records
    // stand between the third and the fourth constant). A pattern constant's
    // place is held (None) until re::twins sets it, after the others.
    py::object held = py::none();
    m.attr("BACKLOG_KEYWORDS") = words_tuple(BACKLOG_KEYWORDS);
    m.attr("_DETAIL_HEADER_WORDS") = snapshot_constant("_DETAIL_HEADER_WORDS");
    m.attr("ENDING_BALANCE_KEYWORDS") = words_tuple(ENDING_BALANCE_KEYWORDS);

    py::object point = make_record(m, "BookedworkPoint",
                                   {{"period", {}, {}, "str"}, {"value", {}, {}, "float"}}, true,
                                   "One backlog value for one period.");
    py::object snapshot = make_record(
        m, "BacklogSnapshot",
        {{"point", {}, {}, "BookedworkPoint"},
         {"tables", {}, {}, "list"},
         {"warnings", {}, {}, "list"},
         {"max_single_detail", {}, {}, "float"},
         {"anomalous", py::bool_(false), {}, "bool"},
         {"unit_unknown", py::bool_(false), {}, "bool"},
         {"value_unit", from_utf8("억원"), {}, "str"},
         {"unit_source", py::str("declared"), {}, "str"},
         {"basis", py::str(""), {}, "str"},
         {"method", py::str(""), {}, "str"}},
        true, "The backlog of one report and period, with the evidence of its tables and its warnings.");
    py::object series = make_record(m, "BookedworkSeries",
                                    {{"metric", {}, {}, "str"},
                                     {"unit", {}, {}, "str"},
                                     {"points", {}, {}, "list"},
                                     {"table_caption", py::str(""), {}, "str"},
                                     {"unit_source", py::str("declared"), {}, "str"},
                                     {"source_unit", py::none(), {}, "str | None"},
                                     {"basis", py::str(""), {}, "str"}},
                                    true, "The backlog of one table row over several periods.");
    m.attr("BookedworkPoint") = point;
    m.attr("BacklogSnapshot") = snapshot;
    m.attr("BookedworkSeries") = series;
    st.point_cls = point;
    st.snapshot_cls = snapshot;
    st.series_cls = series;

    py::object frozenset = builtin("frozenset");
    m.attr("_ASSUMED_UNIT_WARNING") = snapshot_constant("_ASSUMED_UNIT_WARNING");
    m.attr("_TOTAL_LABELS") = frozenset(words_tuple(TOTAL_LABELS));
    m.attr("_PLAIN_NUMBER_RE") = held;
    m.attr("_PAREN_NUMBER_RE") = held;
    m.attr("_IDENTITY_MIN_VALUE") = snapshot_constant("_IDENTITY_MIN_VALUE");
    m.attr("_TOTAL_REF_RE") = held;
    m.attr("_MAX_TOTAL_ROWS_TO_COMBINE") = snapshot_constant("_MAX_TOTAL_ROWS_TO_COMBINE");
    m.attr("_ROLLFORWARD_STAGE_WORDS") = words_tuple(ROLLFORWARD_STAGE_WORDS);
    m.attr("_ENDING_COLUMN_KEYWORDS") = snapshot_constant("_ENDING_COLUMN_KEYWORDS");
    m.attr("_PARTIAL_SCOPE_MARKERS") = snapshot_constant("_PARTIAL_SCOPE_MARKERS");
    m.attr("_ROLLFORWARD_NOISE") = words_tuple(ROLLFORWARD_NOISE);
    m.attr("_OPENING_BALANCE_KEYWORDS") = words_tuple(OPENING_BALANCE_KEYWORDS);
    m.attr("_PERIOD_HEADER_WORDS") = words_tuple(PERIOD_HEADER_WORDS);
    m.attr("_METRIC_HEADER_WORDS") = words_tuple(METRIC_HEADER_WORDS);
    m.attr("_HEADER_SEARCH_DEPTH") = py::int_(HEADER_SEARCH_DEPTH);
    m.attr("_PERIOD_RE") = held;
    m.attr("_NUMBER_RE") = held;
    py::tuple foreign(FOREIGN_UNITS.size());
    for (size_t k = 0; k < FOREIGN_UNITS.size(); ++k)
        foreign[k] = py::make_tuple(from_utf8(FOREIGN_UNITS[k].alias), from_utf8(FOREIGN_UNITS[k].unit));
    m.attr("_FOREIGN_UNITS") = foreign;
    m.attr("_UNIT_CONTEXT_RE") = held;
    m.attr("_BARE_UNIT_TOKENS") = frozenset(words_tuple(BARE_UNIT_TOKENS));
    m.attr("_COMPOUND_AMOUNT_RE") = held;
    m.attr("_COMPOUND_PART_RE") = held;
    st.patterns = re::twins(m, PATTERNS);

    register_read(m);
    register_snapshot(m);
}
