// Reading DART's multi-company key accounts: one company's revenue, operating
// profit and net income for the current and the prior period, on a basis that
// says whether the figures are cumulative, three-month or whole-year values.
#include <Python.h>

#include "velquin/core/num.hpp"
#include "velquin/core/text.hpp"
#include "velquin/market_data/_earnings.hpp"

namespace velquin::earnings {
namespace {

constexpr long kSchemaVersion = 4;

// The rows of one company, in reply order.
using Rows = std::vector<py::object>;

bool same_text(py::handle a, py::handle b) {
    if (a.ptr() == b.ptr()) return true;
    int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_EQ);
    if (r < 0) throw_py();
    return r == 1;
}

bool in_set(py::handle set, py::handle item) {
    int r = PySet_Contains(set.ptr(), item.ptr());
    if (r < 0) throw_py();
    return r == 1;
}

// The accounts mapping of one company from its selected rows (reply order),
// or None when no row names one of the three accounts.
py::object accounts_of(const Rows& rows, py::handle reprt_code) {
    if (rows.empty()) return py::none();
    State& st = *state;
    const State::Keys& k = st.k;
    // The first row of each bucket wins.
    py::object bucket[3];
    for (const py::object& row : rows) {
        py::object name = field_text(row, k.account_nm);
        if (in_set(st.rev_names, name)) {
            if (!bucket[0]) bucket[0] = row;
        } else if (in_set(st.op_names, name)) {
            if (!bucket[1]) bucket[1] = row;
        } else if (in_set(st.ni_names, name)) {
            if (!bucket[2]) bucket[2] = row;
        }
    }
    if (!bucket[0] && !bucket[1] && !bucket[2]) return py::none();

    const py::object& first = rows.front();
    py::tuple receipt = receipt_metadata(first);
    py::dict out;
    out[k.corp_name] = field_text(first, k.corp_name);
    out[k.rcept_no] = receipt[0];
    out[k.filing_date] = receipt[1];
    out[k.schema_v] = st.schema_v;

    // For a year and for a first quarter the report's own period is the whole
    // period so far: its prior column may stand in for a missing cumulative one.
    bool prev_q_is_cum = same_text(reprt_code, py::str("11011")) || same_text(reprt_code, py::str("11013"));
    bool used_cum = false;
    for (int b = 0; b < 3; ++b) {
        py::object q_cur = py::none(), q_prev = py::none(), cum_cur = py::none(), cum_prev = py::none();
        if (bucket[b]) {
            auto amount = [&](const py::object& key) {
                py::object v = get_item(bucket[b], key);
                return v ? parse_won(v) : py::object(py::none());
            };
            q_cur = amount(k.thstrm_amount);
            q_prev = amount(k.frmtrm_amount);
            cum_cur = amount(k.thstrm_add_amount);
            cum_prev = amount(k.frmtrm_add_amount);
        }
        py::object cur, prev;
        if (!cum_cur.is_none()) {
            cur = cum_cur;
            prev = (cum_prev.is_none() && prev_q_is_cum) ? q_prev : cum_prev;
            used_cum = true;
        } else {
            cur = q_cur;
            prev = q_prev;
        }
        out[k.figures[b * 4 + 0]] = cur;
        out[k.figures[b * 4 + 1]] = prev;
        out[k.figures[b * 4 + 2]] = q_cur;
        out[k.figures[b * 4 + 3]] = q_prev;
    }
    const char* basis;
    if (same_text(reprt_code, py::str("11011"))) {
        basis = "annual";
    } else if (used_cum) {
        basis = "cum";
    } else if (same_text(reprt_code, py::str("11012")) || same_text(reprt_code, py::str("11013")) ||
               same_text(reprt_code, py::str("11014"))) {
        basis = "3m";
    } else {
        basis = "unknown";
    }
    out[k.basis] = py::str(basis);
    return out;
}

// The reply as a list we own a reference to (a list or tuple as it is).
py::object reply_items(py::handle rows) {
    return steal_checked(PySequence_Fast(rows.ptr(), "account rows must be iterable"));
}

}  // namespace

py::object parse_won(py::handle value) {
    if (value.is_none()) return py::none();
    std::string whole = str(value);
    std::string_view s = text::strip(whole);
    if (s.empty() || s == "-" || s == "—") return py::none();
    double sign = 1.0;
    if (s.front() == '-') {
        sign = -1.0;
        s.remove_prefix(1);
    } else if (s.size() >= 2 && s.front() == '(' && s.back() == ')') {
        sign = -1.0;
        s = s.substr(1, s.size() - 2);
    }
    std::string digits;
    digits.reserve(s.size());
    for (char c : s)
        if (c != ',') digits += c;
    std::optional<double> number = num::parse_float(text::strip(digits));
    if (!number) return py::none();
    return py::float_(sign * *number);
}

py::str fmt_yyyymmdd(py::handle s) {
    py::object given = truthy(s) ? py::reinterpret_borrow<py::object>(s) : py::object(py::str(""));
    std::string t = to_utf8(given.attr("strip")());
    if (text::cp_len(t) == 8 && text::all_digit(t)) {
        return from_utf8(text::slice(t, 0, 4) + "-" + text::slice(t, 4, 6) + "-" + text::slice(t, 6, 8));
    }
    return from_utf8(t);
}

py::tuple receipt_metadata(py::handle row) {
    const State::Keys& k = state->k;
    py::object rcept_no = field_text(row, k.rcept_no);
    py::object raw = field_text(row, k.rcept_dt);
    if (to_utf8(raw).empty()) {
        std::string no = to_utf8(rcept_no);
        std::string head = text::head(no, 8);
        if (text::cp_len(no) >= 8 && text::all_digit(head)) raw = from_utf8(head);
    }
    return py::make_tuple(rcept_no, fmt_yyyymmdd(raw));
}

py::object extract_accounts(py::handle rows, py::handle corp_code, py::handle fs_div, py::handle reprt_code) {
    const State::Keys& k = state->k;
    py::object items = reply_items(rows);
    Rows selected;
    Py_ssize_t n = PySequence_Fast_GET_SIZE(items.ptr());
    for (Py_ssize_t i = 0; i < n; ++i) {
        py::object row = py::reinterpret_borrow<py::object>(PySequence_Fast_GET_ITEM(items.ptr(), i));
        if (!same_text(field_text(row, k.corp_code), corp_code)) continue;
        if (!same_text(field_text(row, k.fs_div), fs_div)) continue;
        selected.push_back(std::move(row));
    }
    return accounts_of(selected, reprt_code);
}

py::dict extract_chunk(py::handle rows, py::handle codes, py::handle fs_div, py::handle reprt_code) {
    const State::Keys& k = state->k;
    // One pass over the reply: each row goes to the code it names, when that
    // is a code of the chunk and the row is of the statement kind asked for.
    py::dict slot_of;  // code -> its position in `groups`
    std::vector<py::object> order;
    for (py::handle code : codes) {
        if (contains(slot_of, code)) continue;
        slot_of[code] = py::int_(order.size());
        order.push_back(py::reinterpret_borrow<py::object>(code));
    }
    std::vector<Rows> groups(order.size());
    py::object items = reply_items(rows);
    Py_ssize_t n = PySequence_Fast_GET_SIZE(items.ptr());
    for (Py_ssize_t i = 0; i < n; ++i) {
        py::object row = py::reinterpret_borrow<py::object>(PySequence_Fast_GET_ITEM(items.ptr(), i));
        py::object code = field_text(row, k.corp_code);
        PyObject* slot = PyDict_GetItemWithError(slot_of.ptr(), code.ptr());
        if (!slot) {
            if (PyErr_Occurred()) throw_py();
            continue;
        }
        if (!same_text(field_text(row, k.fs_div), fs_div)) continue;
        groups[PyLong_AsSize_t(slot)].push_back(std::move(row));
    }
    py::dict out;
    for (size_t g = 0; g < order.size(); ++g) {
        py::object acc = accounts_of(groups[g], reprt_code);
        if (!acc.is_none()) out[order[g]] = acc;
    }
    return out;
}

void def_accounts(py::module_& m, State& st) {
    auto names = [](std::initializer_list<const char*> items) {
        py::set s;
        for (const char* item : items) s.add(py::str(item));
        return s;
    };
    st.rev_names = names({"매출액", "매출", "수익(매출액)", "영업수익", "영업수익(매출액)"});
    st.op_names = names({"영업이익", "영업이익(손실)", "영업손실"});
    st.ni_names = names({"당기순이익", "당기순이익(손실)", "당기순손실", "분기순이익", "분기순이익(손실)",
                         "반기순이익", "반기순이익(손실)", "당기순이익(당기손실)"});
    st.schema_v = py::int_(kSchemaVersion);
    m.attr("_REV_NAMES") = st.rev_names;
    m.attr("_OP_NAMES") = st.op_names;
    m.attr("_NI_NAMES") = st.ni_names;
    m.attr("_ACCOUNTS_SCHEMA_V") = st.schema_v;

    m.def("parse_won", &parse_won, py::arg("value"),
          "One DART amount in won as a float (\"-1,000\" and \"(1,000)\" are negative), or None.");
    m.def("_fmt_yyyymmdd", &fmt_yyyymmdd, py::arg("s"), "YYYYMMDD as YYYY-MM-DD; anything else stripped.");
    m.def("_receipt_metadata", &receipt_metadata, py::arg("row"),
          "The receipt number and filing date (YYYY-MM-DD) of an account row.");
    m.def("extract_accounts", &extract_accounts, py::arg("rows"), py::arg("corp_code"), py::arg("fs_div"),
          py::arg("reprt_code") = py::str(""),
          "One company's accounts mapping from DART's multi-company account rows, or None.");
    m.def("_extract_chunk", &extract_chunk, py::arg("rows"), py::arg("corp_codes"), py::arg("fs_div"),
          py::arg("reprt_code"),
          "The accounts of every code of one request from its reply (read once), companies without data left out.");
}

}  // namespace velquin::earnings
