// Row metrics and ordering: a company's accounts become a scan row with
// year-over-year changes, margin, turnaround notes and warning marks; rows are
// ordered by one of seven keys with missing values last in either direction.
//
// The arithmetic is the host's own on the values as given (ints stay exact,
// comparisons of ints with floats are exact), so a row shows what the same
// formula gives in Python.
#include <Python.h>

#include <cmath>

#include "velquin/core/text.hpp"
#include "velquin/market_data/_earnings.hpp"

namespace velquin::earnings {
namespace {

constexpr const char* kImplausibleWon = "1000000000000000";  // 10**15 won (1,000조)

bool compare(py::handle a, py::handle b, int op) {
    int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), op);
    if (r < 0) throw_py();
    return r == 1;
}

py::object arith(PyObject* r) { return steal_checked(r); }

// acc.get(key), None when absent.
py::object read(py::handle acc, py::handle key) {
    py::object v = get_item(acc, key);
    return v ? v : py::object(py::none());
}

// A figure that is infinite or not a number counts as missing, whether a
// mapping holds it or a change or margin overflows to it.
py::object finite(py::object v) {
    if (PyFloat_Check(v.ptr()) && !std::isfinite(PyFloat_AS_DOUBLE(v.ptr()))) return py::none();
    return v;
}

py::object figure(py::handle acc, py::handle key) { return finite(read(acc, key)); }

// `acc.get(key) or ""`
py::object text_or_empty(py::handle acc, py::handle key) {
    py::object v = read(acc, key);
    return truthy(v) ? v : state->k.empty;
}

// The turnaround note of one account: `prev <= 0 < cur` turned positive,
// `prev > 0 >= cur` turned to a loss.
const char* turn(py::handle cur, py::handle prev, const char* up, const char* down) {
    if (cur.is_none() || prev.is_none()) return nullptr;
    py::handle zero = state->k.zero;
    if (compare(prev, zero, Py_LE) && compare(zero, cur, Py_LT)) return up;
    if (compare(prev, zero, Py_GT) && compare(zero, cur, Py_GE)) return down;
    return nullptr;
}

}  // namespace

py::object yoy(py::handle cur, py::handle prev) {
    if (cur.is_none() || prev.is_none() || compare(prev, state->k.zero, Py_EQ)) return py::none();
    py::object diff = arith(PyNumber_Subtract(cur.ptr(), prev.ptr()));
    py::object base = arith(PyNumber_Absolute(prev.ptr()));
    py::object ratio = arith(PyNumber_TrueDivide(diff.ptr(), base.ptr()));
    py::int_ hundred(100);
    return finite(arith(PyNumber_Multiply(ratio.ptr(), hundred.ptr())));
}

py::object compute_row(py::handle corp_code, py::handle acc) {
    State& st = *state;
    const State::Keys& k = st.k;
    py::object rev = figure(acc, k.figures[0]);
    py::object op = figure(acc, k.figures[4]);
    py::object ni = figure(acc, k.figures[8]);
    py::object op_prev = figure(acc, k.figures[5]);
    py::object ni_prev = figure(acc, k.figures[9]);

    py::object margin = py::none();
    if (!op.is_none() && !rev.is_none() && !compare(rev, k.zero, Py_EQ)) {
        py::object ratio = arith(PyNumber_TrueDivide(op.ptr(), rev.ptr()));
        py::int_ hundred(100);
        margin = finite(arith(PyNumber_Multiply(ratio.ptr(), hundred.ptr())));
    }

    std::vector<std::string> notes;
    if (const char* n = turn(op, op_prev, "영업 흑전", "영업 적전")) notes.emplace_back(n);
    if (const char* n = turn(ni, ni_prev, "순익 흑전", "순익 적전")) notes.emplace_back(n);
    bool flagged = false;
    for (const py::object* v : {&rev, &op, &ni}) {
        if (v->is_none()) continue;
        py::object magnitude = arith(PyNumber_Absolute(v->ptr()));
        if (compare(magnitude, st.implausible, Py_GE)) {
            flagged = true;
            break;
        }
    }
    if (flagged) notes.insert(notes.begin(), "⚠원본확인");
    py::object basis = read(acc, k.basis);
    if (equals(basis, py::str("3m"))) notes.insert(notes.begin(), "⚠3개월값");

    py::dict kw;
    kw[k.corp_code] = corp_code;
    kw[k.corp_name] = text_or_empty(acc, k.corp_name);
    kw[k.stock_code] = k.empty;
    kw[k.rev] = rev;
    kw[k.rev_yoy] = yoy(rev, figure(acc, k.figures[1]));
    kw[k.op] = op;
    kw[k.op_yoy] = yoy(op, op_prev);
    kw[k.ni] = ni;
    kw[k.ni_yoy] = yoy(ni, ni_prev);
    kw[k.op_margin] = margin;
    kw[k.note] = notes.empty() ? py::str("-") : from_utf8(text::join(notes, ", "));
    kw[k.rcept_no] = text_or_empty(acc, k.rcept_no);
    kw[k.filing_date] = text_or_empty(acc, k.filing_date);
    kw[k.flagged] = py::bool_(flagged);
    kw[k.basis] = truthy(basis) ? basis : k.empty;
    return call_kw(st.ScanRow, kw);
}

void check_sort_by(py::handle sort_by) {
    py::dict keys = py::reinterpret_borrow<py::dict>(state->sort_keys);
    if (contains(keys, sort_by)) return;
    std::vector<std::string> names;
    for (auto item : keys) names.push_back(str(item.first));
    raise(PyExc_ValueError, "sort_by '" + velquin::format(sort_by, "") + "' 미지원. 사용 가능: " +
                                text::join(names, ", ") + ".");
}

void check_direction(py::handle direction) {
    if (contains(py::make_tuple("desc", "asc"), direction)) return;
    raise(PyExc_ValueError, "direction은 desc 또는 asc여야 합니다 (받음: '" + velquin::format(direction, "") + "').");
}

py::list sort_rows(py::handle rows, py::handle sort_by, py::handle direction) {
    check_sort_by(sort_by);
    check_direction(direction);
    py::object field = state->sort_keys[sort_by];
    bool desc = equals(direction, py::str("desc"));
    py::list items = py::list(py::reinterpret_borrow<py::object>(rows));
    // Each row's key once: (0, value), or (-1, 0.0) descending / (1, 0.0)
    // ascending when the value is missing, so missing values come last.
    py::int_ present(0), missing(desc ? -1 : 1);
    py::float_ filler(0.0);
    py::list keys;
    for (py::handle row : items) {
        py::object v = row.attr(field);
        if (v.is_none())
            keys.append(py::make_tuple(missing, filler));
        else
            keys.append(py::make_tuple(present, v));
    }
    // The host's stable sort on those keys (reverse keeps equal keys in order).
    py::object order = builtin("sorted")(builtin("range")(py::len(items)), py::arg("key") = keys.attr("__getitem__"),
                                         py::arg("reverse") = desc);
    py::list out;
    for (py::handle i : order) out.append(items[i]);
    return out;
}

void def_rows(py::module_& m, State& st) {
    st.implausible = steal_checked(PyLong_FromString(kImplausibleWon, nullptr, 10));
    m.attr("_IMPLAUSIBLE_WON") = st.implausible;
    m.def("_yoy", &yoy, py::arg("cur"), py::arg("prev"),
          "The change from prev to cur in percent of |prev|, or None (either missing, or prev zero).");
    m.def("compute_row", &compute_row, py::arg("corp_code"), py::arg("acc"),
          "A ScanRow from a company's accounts mapping: changes, margin, notes and marks.");

    py::dict sort_keys;
    for (const char* key : {"rev_yoy", "op_yoy", "ni_yoy", "op_margin", "rev", "op", "ni"})
        sort_keys[py::str(key)] = py::str(key);
    st.sort_keys = sort_keys;
    m.attr("_SORT_KEYS") = sort_keys;
    m.def("sort_rows", &sort_rows, py::arg("rows"), py::arg("sort_by"), py::arg("direction"),
          "The rows in a new list, ordered stably by one key; rows without a value come last.");
}

}  // namespace velquin::earnings
