// Python entries of the backlog table layer and series: argument conversion
// with Python's indexing and the module functions over the readers of
// bookedwork_read.cpp.
#include "velquin/core/gil.hpp"
#include "velquin/core/py.hpp"
#include "velquin/documents/bookedwork.hpp"

namespace velquin::bookedwork {

namespace {

// A unit argument: str as text; None or any other object: no unit.
struct UnitArg {
    // `has` tells a given empty str apart from no unit at all. An empty str still counts as a
    // unit, while None does not.
    std::string text;
    bool has = false;
    Unit get() const { return has ? Unit(std::string_view(text)) : std::nullopt; }
};
// Only a str sets `has`. Bytes, numbers, None and every other object yield no unit rather than a
// TypeError.
UnitArg unit_arg(py::handle obj) {
    UnitArg u;
    if (PyUnicode_Check(obj.ptr())) {
        u.text = to_utf8(obj);
        u.has = true;
    }
    return u;
}

// When none_ok is set, None becomes the empty string. Otherwise None is passed on to to_utf8 like
// any other object.
std::string text_arg(py::handle obj, bool none_ok) {
    if (none_ok && obj.is_none()) return {};
    return to_utf8(obj);
}

// An integer argument, clamped to the range of Py_ssize_t (as slicing does).
long long index_arg(py::handle obj) {
    // With a null exception type, PyNumber_AsSsize_t clips an out-of-range int to PY_SSIZE_T_MIN
    // or PY_SSIZE_T_MAX instead of raising OverflowError. An object that is not an integer still
    // raises TypeError.
    Py_ssize_t v = PyNumber_AsSsize_t(obj.ptr(), nullptr);
    // -1 is also a legitimate index, so only a pending Python error marks failure.
    if (v == -1 && PyErr_Occurred()) throw py::error_already_set();
    return static_cast<long long>(v);
}

[[noreturn]] void index_error() {
    PyErr_SetString(PyExc_IndexError, "list index out of range");
    throw py::error_already_set();
}

// rows[i] with Python's negative indexing; IndexError outside.
size_t py_position(long long i, size_t n) {
    // index_arg has already clamped i to Py_ssize_t, so adding a size cannot overflow. Example
    // with n = 5: i = -1 gives 4, i = -6 gives -1 and raises, and i = 5 raises.
    long long size = static_cast<long long>(n);
    if (i < 0) i += size;
    if (i < 0 || i >= size) index_error();
    return static_cast<size_t>(i);
}

py::object opt_float(std::optional<double> v) {
    if (!v) return py::none();
    return py::float_(*v);
}
py::object opt_index(std::optional<size_t> v) {
    if (!v) return py::none();
    return py::int_(*v);
}

// The position that rows[row_index] reads (IndexError outside), or nullopt for
// a negative index: it reads a row, but no header lies above it.
std::optional<size_t> row_position(const RowsBuf& b, py::handle row_index) {
    // The range check runs before the sign test. With 3 rows, -1 gives nullopt while -4 raises
    // IndexError.
    long long i = index_arg(row_index);
    size_t pos = py_position(i, b.rows.size());
    if (i < 0) return std::nullopt;
    return pos;
}

// A header search over the caller's rows: the row found (the caller's own
// object) or None; with its index, the pair (row, index) or (None, None).
using HeaderSearch = std::optional<size_t> (*)(const Rows&, long long);
py::object header_found(py::handle rows, py::handle before, HeaderSearch search, bool with_index) {
    // The rows are loaded once, so the index that the search returns addresses both b.rows and
    // b.row_objs.
    RowsBuf b = load_rows(rows);
    // `before` keeps its sign when it reaches the search and is not wrapped the way py_position
    // would wrap it.
    auto i = search(b.rows, index_arg(before));
    if (!with_index) return i ? b.row_objs[*i] : py::object(py::none());
    // Keeping the pair shape even on a miss lets the caller unpack the result in every case.
    if (!i) return py::make_tuple(py::none(), py::none());
    return py::make_tuple(b.row_objs[*i], py::int_(*i));
}

// A balance reader of a table: the pair (value, row), or with a period the
// BookedworkPoint of the value; None when the table gives none.
using TableReader = std::optional<Reading> (*)(const Table&);
py::object reading_of(py::handle table, TableReader read) {
    // The same loaded Table goes to the reader and to reading_tuple, so the row in the pair is
    // taken from the table that was read.
    Table t = load_table(table);
    auto r = read(t);
    if (!r) return py::none();
    return reading_tuple(t, *r);
}
py::object point_of(py::handle table, py::handle period, TableReader read) {
    // Only the value is kept. The row is dropped and `period` is handed to new_point as given.
    auto r = read(load_table(table));
    if (!r) return py::none();
    return new_point(period, r->value);
}

}  // namespace

// ============================================================================
// Python entries

void register_read(py::module_& m) {
    using py::arg;

    // Units and amounts --------------------------------------------------------
    m.def("_table_unit", [](py::handle table) { return unit_obj(table_unit(load_table(table))); }, arg("table"));
    // Here None reaches unit_from_text as the empty string. _match_unit below passes None to
    // to_utf8 instead.
    m.def("_unit_from_text",
          [](py::handle text) { return unit_obj(unit_from_text(text_arg(text, true))); }, arg("text"));
    m.def("_match_unit",
          [](py::handle normalized) { return unit_obj(match_unit(text_arg(normalized, false))); },
          arg("normalized"));
    m.def("_is_foreign_unit",
          [](py::handle unit) {
              // A non-str returns False instead of raising. The UTF-8 temporary lives to the end
              // of the full expression, so the view stays valid during the call.
              if (!PyUnicode_Check(unit.ptr())) return false;
              return is_foreign_unit(std::string_view(to_utf8(unit)));
          },
          arg("unit"));
    m.def("_foreign_unit_warning",
          [](py::handle unit) { return from_utf8(foreign_unit_warning(velquin::str(unit))); }, arg("unit"));
    m.def("_amount_to_eok",
          [](py::handle value, py::handle default_unit) {
              // The value is converted before the unit, so a bad value raises first.
              std::string v = text_arg(value, false);
              UnitArg u = unit_arg(default_unit);
              AmountError err;
              auto r = amount_to_eok(v, u.get(), &err);
              // An amount that cannot be read becomes ValueError, with the message that
              // amount_error_text gives for the code it recorded.
              if (!r) {
                  PyErr_SetString(PyExc_ValueError, amount_error_text(err));
                  throw py::error_already_set();
              }
              return *r;
          },
          arg("value"), py::kw_only(), arg("default_unit") = py::none());
    m.def("_compound_amount",
          [](py::handle text) { return opt_float(compound_amount(text_arg(text, false))); }, arg("text"));
    m.def("_looks_numeric", [](py::handle value) { return looks_numeric(text_arg(value, false)); },
          arg("value"));
    m.def("_plain_number", [](py::handle cell) { return opt_float(plain_number(text_arg(cell, true))); },
          arg("cell"));
    m.def("_row_has_inline_unit", [](py::handle row) { return row_has_inline_unit(load_row(row).row()); },
          arg("row"));
    m.def("_format_value",
          [](py::handle value) {
              // PyFloat_AsDouble accepts a float, an int or any object with __float__. Because
              // -1.0 is a valid result, only a pending error means failure.
              double v = PyFloat_AsDouble(value.ptr());
              if (v == -1.0 && PyErr_Occurred()) throw py::error_already_set();
              return from_utf8(format_value(v));
          },
          arg("value"));

    // Periods and header rows ----------------------------------------------------
    m.def("_normalize_period",
          [](py::handle value) -> py::object {
              // When normalize_period gives nothing, the caller gets None rather than an empty
              // str.
              auto p = normalize_period(text_arg(value, false));
              if (!p) return py::none();
              return from_utf8(*p);
          },
          arg("value"));
    m.def("_is_label_row", [](py::handle row) { return is_label_row(load_row(row).row()); }, arg("row"));
    m.def("_is_period_axis", [](py::handle header) { return is_period_axis(load_row(header).row()); },
          arg("header"));
    m.def("_nearest_period_header",
          [](py::handle rows, py::handle before) { return header_found(rows, before, nearest_period_header, false); },
          arg("rows"), py::kw_only(), arg("before"));
    m.def("_nearest_header",
          [](py::handle rows, py::handle before) { return header_found(rows, before, nearest_header, false); },
          arg("rows"), py::kw_only(), arg("before"));
    // The result is the pair (row, index), or (None, None) when no header is found.
    m.def("_nearest_header_with_index",
          [](py::handle rows, py::handle before) { return header_found(rows, before, nearest_header, true); },
          arg("rows"), py::kw_only(), arg("before"));
    m.def("_current_period_index",
          [](py::handle header) { return opt_index(current_period_index(load_row(header).row())); },
          arg("header"));

    // Balance-row value ------------------------------------------------------------
    m.def("_balance_value_from_row",
          [](py::handle rows, py::handle row_index, py::handle default_unit) -> py::object {
              // A negative row_index that is in range returns None before any value is read. One
              // that is out of range raises IndexError.
              RowsBuf b = load_rows(rows);
              UnitArg u = unit_arg(default_unit);
              auto pos = row_position(b, row_index);
              if (!pos) return py::none();
              // The reader always receives the non-negative position that row_position gives.
              return opt_float(balance_value_from_row(b.rows, *pos, u.get()));
          },
          arg("rows"), arg("row_index"), py::kw_only(), arg("default_unit"));
    m.def("_preferred_value_index",
          [](py::handle header, py::handle row) -> py::object {
              RowBuf h = load_row(header);
              RowBuf r = load_row(row);
              auto p = preferred_value_index(h.row(), r.row());
              // The two-cell rule reads the last header cell.
              if (!p && h.cells.empty() && r.cells.size() == 2) index_error();
              return opt_index(p);
          },
          arg("header"), arg("row"));
    m.def("_amount_column",
          [](py::handle rows, py::handle header_index, py::handle index) -> py::object {
              // When header_index is None, the caller's `index` object comes back unchanged.
              if (header_index.is_none()) return py::reinterpret_borrow<py::object>(index);
              RowsBuf b = load_rows(rows);
              // header_index + 1 >= len(rows), without forming header_index + 1 first
              long long h = index_arg(header_index);
              long long n = static_cast<long long>(b.rows.size());
              // Example with 4 rows: h = 3 returns `index` at once, and h = 2 reads row 3. A
              // negative h wraps: h = -1 reads row 0, h = -5 also reads row 0, and h = -6 raises
              // IndexError.
              if (h >= n - 1) return py::reinterpret_borrow<py::object>(index);
              Row sub = b.rows[py_position(h + 1, b.rows.size())];
              if (!names_amount(sub)) return py::reinterpret_borrow<py::object>(index);
              long long idx = index_arg(index);
              long long at = amount_column_in(sub, idx, true);
              // When the column does not move, the original object is returned rather than a fresh
              // int.
              if (at == idx) return py::reinterpret_borrow<py::object>(index);
              return py::int_(at);
          },
          arg("rows"), arg("header_index"), arg("index"));
    m.def("_header_axis_kind",
          [](py::handle header) -> py::object {
              switch (header_axis_kind(load_row(header).row())) {
                  case AxisKind::period: return py::str("period");
                  case AxisKind::segment: return py::str("segment");
                  // Any AxisKind other than period or segment gives None.
                  default: return py::none();
              }
          },
          arg("header"));

    // Table and row tests ----------------------------------------------------------
    m.def("_table_has_backlog_context", [](py::handle t) { return table_has_backlog_context(load_table(t)); },
          arg("table"));
    m.def("_is_intangible_backlog_table",
          [](py::handle t) { return is_intangible_backlog_table(load_table(t)); }, arg("table"));
    m.def("_is_opening_balance_row", [](py::handle row) { return is_opening_balance_row(load_row(row).row()); },
          arg("row"));
    m.def("_is_ending_balance_row", [](py::handle row) { return is_ending_balance_row(load_row(row).row()); },
          arg("row"));
    m.def("_is_total_row",
          [](py::handle labels) {
              RowBuf b = load_row(labels);
              // Only the cell texts are passed on, as a span over the loaded cells.
              return is_total_row(std::span<const std::string_view>(b.cells));
          },
          arg("labels"));
    m.def("_is_rollforward_header",
          [](py::handle normalized) {
              RowBuf b = load_row(normalized);
              return is_rollforward_header(std::span<const std::string_view>(b.cells));
          },
          arg("normalized"));
    m.def("_is_header_backlog_value_row",
          [](py::handle rows, py::handle row_index) {
              RowsBuf b = load_rows(rows);
              auto pos = row_position(b, row_index);
              // A negative in-range index yields False. An out-of-range index raises in
              // row_position before the test runs.
              return pos && is_header_backlog_value_row(b.rows, *pos);
          },
          arg("rows"), arg("row_index"));

    // Balance readers -------------------------------------------------------------
    m.def("_ending_value_from_table", [](py::handle table) { return reading_of(table, ending_value_from_table); },
          arg("table"));
    m.def("_fallback_value_from_table",
          [](py::handle table) { return reading_of(table, fallback_value_from_table); }, arg("table"));
    // This returns a bare float or None, unlike the (value, row) pairs of the readers above.
    m.def("_opening_value_from_table",
          [](py::handle table) { return opt_float(opening_value_from_table(load_table(table))); }, arg("table"));
    m.def("_extract_ending_point_from_table",
          [](py::handle table, py::handle period) { return point_of(table, period, ending_value_from_table); },
          arg("table"), py::kw_only(), arg("period"));
    m.def("_extract_fallback_point_from_table",
          [](py::handle table, py::handle period) { return point_of(table, period, fallback_value_from_table); },
          arg("table"), py::kw_only(), arg("period"));
    m.def("_itemized_backlog_sum",
          [](py::handle table, py::handle default_unit) {
              Table t = load_table(table);
              UnitArg u = unit_arg(default_unit);
              return opt_float(itemized_backlog_sum(t, u.get()));
          },
          arg("table"), py::kw_only(), arg("default_unit"));

    // Series ---------------------------------------------------------------------
    m.def("_metric_name",
          [](py::handle row) -> py::object {
              // A row with no metric name gives None.
              auto w = metric_name(load_row(row).row());
              if (!w) return py::none();
              return from_utf8(*w);
          },
          arg("row"));
    m.def("_points_from_row",
          [](py::handle header, py::handle row, py::handle default_unit) {
              RowBuf h = load_row(header);
              RowBuf r = load_row(row);
              UnitArg u = unit_arg(default_unit);
              return point_list(points_from_row(h.row(), r.row(), u.get()));
          },
          arg("header"), arg("row"), py::kw_only(), arg("default_unit"));
    m.def("_period_scope",
          [](py::handle points) { return from_utf8(period_scope(points)); },
          arg("points"));
    m.def("_extract_from_table",
          [](py::handle table, py::handle limit) { return extract_from_table(load_table(table), limit); },
          arg("table"), py::kw_only(), arg("limit"));
    // This is the function object as registered. extract_bookedwork_series compares the current
    // module attribute with it to tell whether the attribute has been replaced.
    state->extract_fn = m.attr("_extract_from_table");
    m.def("extract_bookedwork_series",
          [](py::handle tables, py::handle limit) -> py::object {
              take_thread_state();  // core/gil.hpp: before the reading has used any memory
              State& st = *state;
              // The first series whose period columns are all dated. One read
              // under a header with an undated period ('제 55(당)기 | 2023')
              // is kept only in case no later table gives such a series.
              py::object undated;
              for (py::handle table : py::iter(py::reinterpret_borrow<py::object>(tables))) {
                  // The attribute is looked up afresh for each table, so a replacement made
                  // between calls takes effect. Only the C++ path can clear `dated`, so a
                  // replacement's series always counts as dated.
                  py::object fn = st.module.attr("_extract_from_table");
                  bool dated = true;
                  py::object s = fn.is(st.extract_fn) ? extract_from_table(load_table(table), limit, &dated)
                                                      : fn(table, py::arg("limit") = limit);
                  if (s.is_none()) continue;
                  if (dated) return s;
                  // Only the first undated series is kept. For example, with results undated S1,
                  // None, then dated S2, the call returns S2. With undated S1 and undated S3 it
                  // returns S1.
                  if (!undated) undated = std::move(s);
              }
              // The result is None when the tables are empty or every table gave None.
              return undated ? undated : py::none();
          },
          arg("tables"), py::kw_only(), arg("limit") = 3);
    // format_series is bound directly, and every argument is keyword-only. A None `sources`
    // selects the single-line source.
    m.def("format_bookedwork_series", &format_series, py::kw_only(), arg("corp_code"), arg("report_name"),
          arg("rcept_no"), arg("series"), arg("sources") = py::none());
}

}  // namespace velquin::bookedwork
