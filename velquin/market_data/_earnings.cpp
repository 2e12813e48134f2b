// Earnings-season scan over DART's multi-company key accounts: module init,
// the records of a scan and the helpers every stage shares.
#include <Python.h>

#include "velquin/market_data/_earnings.hpp"

namespace velquin::earnings {

// The single state of the module, reached by every stage file through the `extern` in the header.
// It is filled once in the init below, before any `def_*` runs.
ModuleState<State> state;

// An interned text, so each key named here is one shared object. The new reference is stolen
// rather than borrowed.
py::object intern(const char* s) { return steal_checked(PyUnicode_InternFromString(s)); }

// Reads the module object at call time, not `state->imports`. `state->imports` holds only the
// interned names, which serve as the attribute names here.
py::object uses(const py::object& name) { return steal_checked(PyObject_GetAttr(state->module.ptr(), name.ptr())); }

// `PyObject_Call` needs an argument tuple even when every argument is a keyword. A default-built
// `py::tuple` is empty.
py::object call_kw(py::handle fn, py::handle kw) {
    py::tuple none;
    return steal_checked(PyObject_Call(fn.ptr(), none.ptr(), kw.ptr()));
}

// Only an exact dict takes the direct read; a dict subclass goes through its own `get` below.
py::object get_item(py::handle mapping, py::handle key) {
    if (PyDict_CheckExact(mapping.ptr())) {
        // The reply is borrowed, and null on both absence and failure. `PyErr_Occurred` tells the
        // two apart; an unhashable key, for one, raises.
        PyObject* v = PyDict_GetItemWithError(mapping.ptr(), key.ptr());
        if (!v) {
            if (PyErr_Occurred()) throw_py();
            return py::object();
        }
        // A None stored in a dict comes back as None here rather than absent. `field_text` treats
        // both alike.
        return py::reinterpret_borrow<py::object>(v);
    }
    // Any other mapping through its own `get`; None counts as absent, as it
    // does for every field read here.
    py::object v = mapping.attr("get")(key);
    if (v.is_none()) return py::object();
    return v;
}

// For example, " 005930 " gives "005930", while "005930" is returned as the very object given.
py::object field_text(py::handle row, py::handle key) {
    py::object v = get_item(row, key);
    if (!v || v.is_none()) return state->k.empty;
    PyObject* p = v.ptr();
    if (PyUnicode_CheckExact(p)) {
        Py_ssize_t n = PyUnicode_GET_LENGTH(p);
        // An empty text gives the shared interned "" instead of the row's own object.
        if (n == 0) return state->k.empty;
        // Most DART fields carry no surrounding white space: no new text then.
        if (!Py_UNICODE_ISSPACE(PyUnicode_READ_CHAR(p, 0)) &&
            !Py_UNICODE_ISSPACE(PyUnicode_READ_CHAR(p, n - 1)))
            return v;
        return steal_checked(PyObject_CallMethod(p, "strip", nullptr));
    }
    // False non-text values such as 0, False or an empty list also give "".
    if (!truthy(v)) return state->k.empty;
    // Not a text: its own strip (a number has none and raises AttributeError).
    return v.attr("strip")();
}

// Makes the three record classes, keeps them in the state for the later stages, and binds them on
// the module.
void def_records(py::module_& m, State& st) {
    py::str empty("");
    py::object t_str = py::str("str"), none = py::none();
    // The annotation shared by the amounts, changes and margin, any of which may be None.
    const char* real = "float | None";
    // The fields from `rcept_no` on carry a value ("" or False) in their second slot; the eleven
    // before them carry none.
    st.ScanRow = make_record(m, "ScanRow",
                             {{"corp_code", {}, {}, "str"},
                              {"corp_name", {}, {}, "str"},
                              {"stock_code", {}, {}, "str"},
                              {"rev", {}, {}, real},
                              {"rev_yoy", {}, {}, real},
                              {"op", {}, {}, real},
                              {"op_yoy", {}, {}, real},
                              {"ni", {}, {}, real},
                              {"ni_yoy", {}, {}, real},
                              {"op_margin", {}, {}, real},
                              {"note", {}, {}, "str"},
                              {"rcept_no", empty, {}, "str"},
                              {"filing_date", empty, {}, "str"},
                              {"flagged", py::bool_(false), {}, "bool"},
                              {"sector", empty, {}, "str"},
                              {"product", empty, {}, "str"},
                              {"basis", empty, {}, "str"}},
                             false, "One company of an earnings-season scan (amounts in won, changes in percent).");
    // Every field here is given bare, so a ScanResult is built with all sixteen, as `call_kw` does
    // with a keyword dict.
    st.ScanResult = make_record(m, "ScanResult",
                                {{"rows", {}, {}, "list"},
                                 {"period", {}, {}, "str"},
                                 {"year", {}, {}, "int"},
                                 {"reprt_code", {}, {}, "str"},
                                 {"universe", {}, {}, "str"},
                                 {"fs_div", {}, {}, "str"},
                                 {"sort_by", {}, {}, "str"},
                                 {"direction", {}, {}, "str"},
                                 {"universe_size", {}, {}, "int"},
                                 {"data_count", {}, {}, "int"},
                                 {"missing", {}, {}, "int"},
                                 {"flagged_count", {}, {}, "int"},
                                 {"api_calls", {}, {}, "int"},
                                 {"cache_hits", {}, {}, "int"},
                                 {"api_fetched", {}, {}, "int"},
                                 {"warnings", {}, {}, "list"}},
                                false, "The outcome of one earnings-season scan.");
    // `turn_ratio` is annotated plain float, while the other two ratios and both medians may be
    // None.
    st.SectorAgg = make_record(m, "SectorAgg",
                               {{"sector", {}, {}, "str"},
                                {"n", {}, {}, "int"},
                                {"op_inc_ratio", {}, {}, real},
                                {"turnaround", {}, {}, "int"},
                                {"turn_ratio", {}, {}, "float"},
                                {"op_yoy_median", {}, {}, real},
                                {"rev_yoy_median", {}, {}, real}},
                               false, "One sector of a sector scan (shares as fractions, changes in percent).");
    m.attr("ScanRow") = st.ScanRow;
    m.attr("ScanResult") = st.ScanResult;
    m.attr("SectorAgg") = st.SectorAgg;
}

namespace {

// `from module import name`: the host's ImportError when the module lacks it.
py::object import_name(const char* module, const py::object& name) {
    // A module that fails to import raises from here, and the load fails with it.
    py::module_ mod = import(module);
    PyObject* found = nullptr;
    // `r` is -1 on a failure other than absence, 0 when the module lacks the name, and 1 with a
    // new reference in `found`.
    int r = lookup_attr(mod.ptr(), name.ptr(), &found);
    if (r < 0) throw_py();
    if (r == 1) return py::reinterpret_steal<py::object>(found);
    py::object path = attr_or_none(mod, "__file__");
    std::string where = path.is_none() ? "unknown location" : str(path);
    // For example: cannot import name 'meta_map' from 'velquin._market' (/path/_market.py). When
    // the module has no `__file__`, the text reads "unknown location" instead of the path.
    py::str msg = from_utf8("cannot import name " + velquin::repr(name) + " from '" + module + "' (" + where + ")");
    // Raised as an ImportError whose name is the module and whose path is its file or None, as the
    // host's own `from` import failure carries.
    PyErr_SetImportError(msg.ptr(), py::str(module).ptr(), path.ptr());
    throw_py();
}

}  // namespace
}  // namespace velquin::earnings

using namespace velquin;
using namespace velquin::earnings;

PYBIND11_MODULE(_earnings, m) {
    m.doc() = "Earnings-season scan: periods, universe, accounts, fetch, row metrics, the scan and its reports.";
    // The lambda builds the whole state, so a failed import leaves no half-filled state behind.
    State& st = state.init([&] {
        State made;
        made.module = m;
        // `from velquin._cache import EarningsCache, get_earnings_cache`, and so
        // on, in this order; any failure fails the load.
        State::Imports& im = made.imports;
        // Interns the name, keeps it as the slot, and binds the imported object on the module
        // under that same text. `uses(slot)` later reads whatever the module holds under it then.
        auto take = [&](py::object& slot, const char* module, const char* name) {
            slot = intern(name);
            m.attr(slot) = import_name(module, slot);
        };
        take(im.EarningsCache, "velquin._cache", "EarningsCache");
        take(im.get_earnings_cache, "velquin._cache", "get_earnings_cache");
        take(im.all_listed, "velquin._firmindex", "all_listed");
        take(im.corp_basic_map, "velquin._firmindex", "corp_basic_map");
        take(im.get_multi_acnt, "velquin._http", "get_multi_acnt");
        take(im.market_stock_codes, "velquin._market", "market_stock_codes");
        take(im.meta_map, "velquin._market", "meta_map");
        take(im.listed_among, "velquin._market", "listed_among");
        // Loading this module also loads `velquin._safe` for its `DartApiError` class.
        take(im.DartApiError, "velquin._safe", "DartApiError");
        take(im.normalize_bsns_year, "velquin._validate", "normalize_bsns_year");
        take(im.normalize_firmindex, "velquin._validate", "normalize_firmindex");
        State::Keys& k = made.k;
        k.corp_code = intern("corp_code");
        k.fs_div = intern("fs_div");
        k.corp_name = intern("corp_name");
        k.account_nm = intern("account_nm");
        k.rcept_no = intern("rcept_no");
        k.rcept_dt = intern("rcept_dt");
        k.thstrm_amount = intern("thstrm_amount");
        k.frmtrm_amount = intern("frmtrm_amount");
        k.thstrm_add_amount = intern("thstrm_add_amount");
        k.frmtrm_add_amount = intern("frmtrm_add_amount");
        k.filing_date = intern("filing_date");
        k.schema_v = intern("schema_v");
        k.basis = intern("basis");
        // `figures[i]` is the interned `kFigureKeys[i]`, so both share one index: for example, 4
        // is "op_cur".
        for (size_t i = 0; i < kFigureKeys.size(); ++i) k.figures[i] = intern(kFigureKeys[i]);
        k.stock_code = intern("stock_code");
        k.rev = intern("rev");
        k.rev_yoy = intern("rev_yoy");
        k.op = intern("op");
        k.op_yoy = intern("op_yoy");
        k.ni = intern("ni");
        k.ni_yoy = intern("ni_yoy");
        k.op_margin = intern("op_margin");
        k.note = intern("note");
        k.flagged = intern("flagged");
        k.sector = intern("sector");
        k.product = intern("product");
        // The shared "" that `field_text` returns for absent, empty or false fields.
        k.empty = intern("");
        k.zero = py::int_(0);
        return made;
    });
    aio::init();
    // In the order the stages build on each other.
    def_periods(m, st);
    def_accounts(m, st);
    // From here on ScanRow, ScanResult and SectorAgg are in the state for the row, scan and report
    // stages after it.
    def_records(m, st);
    def_rows(m, st);
    def_fetch(m, st);
    def_format(m, st);
    def_scan(m, st);
    def_reports(m, st);
    def_json(m, st);
}
