// Reading DART's multi-company key accounts: one company's revenue, operating
// profit and net income for the current and the prior period, on a basis that
// says whether the figures are cumulative, three-month or whole-year values.
#include <Python.h>

#include <cmath>

#include "velquin/core/num.hpp"
#include "velquin/core/text.hpp"
#include "velquin/market_data/_earnings.hpp"

namespace velquin::earnings {
namespace {

constexpr long kSchemaVersion = 4;

// The rows of one company, in reply order: borrowed from a tuple snapshot of
// the reply that outlives them (nothing the extraction runs can change it).
using Rows = std::vector<PyObject*>;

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

void set_item(py::handle dict, py::handle key, py::handle value) {
    if (PyDict_SetItem(dict.ptr(), key.ptr(), value.ptr()) < 0) throw_py();
}

// What one reading of a reply needs to know, worked out once per reply: what
// the report code says about its columns, and the first characters of the
// account names sought (a row whose name begins otherwise is no account of
// ours and needs no look-up in the name sets).
struct Period {
    bool annual = false;         // "11011"
    bool prev_q_is_cum = false;  // "11011" or "11013": the report's own period is the whole period so far
    bool interim = false;        // "11012", "11013" or "11014"
    std::vector<Py_UCS4> initials;
    bool any_name = false;  // a name set holds something other than a non-empty text: test every row

    explicit Period(py::handle reprt_code) {
        auto is = [&](const char* code) { return same_text(reprt_code, py::str(code)); };
        annual = is("11011");
        bool q1 = is("11013");
        prev_q_is_cum = annual || q1;
        interim = q1 || is("11012") || is("11014");
        State& st = *state;
        for (const py::object* names : {&st.rev_names, &st.op_names, &st.ni_names}) {
            for (py::handle name : *names) {
                if (!PyUnicode_Check(name.ptr()) || PyUnicode_GET_LENGTH(name.ptr()) == 0) {
                    any_name = true;
                    continue;
                }
                Py_UCS4 c = PyUnicode_READ_CHAR(name.ptr(), 0);
                if (std::find(initials.begin(), initials.end(), c) == initials.end()) initials.push_back(c);
            }
        }
    }

    // False only when `name` can be in no name set.
    bool may_name(py::handle name) const {
        if (any_name || !PyUnicode_CheckExact(name.ptr()) || PyUnicode_GET_LENGTH(name.ptr()) == 0) return true;
        Py_UCS4 c = PyUnicode_READ_CHAR(name.ptr(), 0);
        return std::find(initials.begin(), initials.end(), c) != initials.end();
    }
};

// The UTF-8 of a text without a copy where the host keeps one; `keep` holds
// it otherwise (a lone surrogate). TypeError for a value that is no text.
std::string_view utf8_of(py::handle text, std::string& keep) {
    if (PyUnicode_Check(text.ptr())) {
        Py_ssize_t n = 0;
        if (const char* p = PyUnicode_AsUTF8AndSize(text.ptr(), &n)) return std::string_view(p, static_cast<size_t>(n));
        PyErr_Clear();
    }
    keep = to_utf8(text);
    return keep;
}

// "YYYYMMDD" (white space around it dropped) as "YYYY-MM-DD"; any other text stripped.
std::string dashed_date(std::string_view raw) {
    std::string_view t = text::strip(raw);
    if (text::cp_len(t) == 8 && text::all_digit(t)) {
        return text::slice(t, 0, 4) + "-" + text::slice(t, 4, 6) + "-" + text::slice(t, 6, 8);
    }
    return std::string(t);
}

// (receipt number, filing date) of a row.
std::pair<py::object, py::object> receipt_of(py::handle row) {
    const State::Keys& k = state->k;
    py::object rcept_no = field_text(row, k.rcept_no);
    py::object rcept_dt = field_text(row, k.rcept_dt);
    std::string keep_dt, keep_no, head;
    std::string_view raw = utf8_of(rcept_dt, keep_dt);
    if (raw.empty()) {
        // A receipt number begins with its receipt date.
        std::string_view no = utf8_of(rcept_no, keep_no);
        head = text::head(no, 8);
        if (text::cp_len(no) >= 8 && text::all_digit(head)) raw = head;
    }
    return {rcept_no, from_utf8(dashed_date(raw))};
}

py::object amount(py::handle row, py::handle key) {
    py::object v = get_item(row, key);
    return v ? parse_won(v) : py::object(py::none());
}

// The accounts mapping of one company from its selected rows (reply order),
// or None when no row names one of the three accounts.
py::object accounts_of(const Rows& rows, const Period& period) {
    if (rows.empty()) return py::none();
    State& st = *state;
    const State::Keys& k = st.k;
    // The first row of each bucket wins.
    py::handle bucket[3];
    for (PyObject* row : rows) {
        py::object name = field_text(row, k.account_nm);
        if (!period.may_name(name)) continue;
        if (in_set(st.rev_names, name)) {
            if (!bucket[0]) bucket[0] = row;
        } else if (in_set(st.op_names, name)) {
            if (!bucket[1]) bucket[1] = row;
        } else if (in_set(st.ni_names, name)) {
            if (!bucket[2]) bucket[2] = row;
        }
    }
    if (!bucket[0] && !bucket[1] && !bucket[2]) return py::none();

    py::handle first = rows.front();
    auto [rcept_no, filing_date] = receipt_of(first);
    // A copy of the layout (every key, in order) whose values are then
    // replaced in place: no growth of the mapping on the way.
    py::dict out = py::reinterpret_steal<py::dict>(steal_checked(PyDict_Copy(st.accounts_layout.ptr())).release());
    set_item(out, k.corp_name, field_text(first, k.corp_name));
    set_item(out, k.rcept_no, rcept_no);
    set_item(out, k.filing_date, filing_date);
    set_item(out, k.schema_v, st.schema_v);

    bool used_cum = false;
    py::object none = py::none();
    for (int b = 0; b < 3; ++b) {
        py::object q_cur = none, q_prev = none, cum_cur = none, cum_prev = none;
        if (bucket[b]) {
            q_cur = amount(bucket[b], k.thstrm_amount);
            q_prev = amount(bucket[b], k.frmtrm_amount);
            cum_cur = amount(bucket[b], k.thstrm_add_amount);
            cum_prev = amount(bucket[b], k.frmtrm_add_amount);
        }
        py::handle cur = q_cur, prev = q_prev;
        if (!cum_cur.is_none()) {
            // A cumulative current value takes its cumulative prior; only a
            // year or a first quarter may use the report's own prior column.
            cur = cum_cur;
            prev = (cum_prev.is_none() && period.prev_q_is_cum) ? q_prev : cum_prev;
            used_cum = true;
        }
        set_item(out, k.figures[b * 4 + 0], cur);
        set_item(out, k.figures[b * 4 + 1], prev);
        set_item(out, k.figures[b * 4 + 2], q_cur);
        set_item(out, k.figures[b * 4 + 3], q_prev);
    }
    const py::object& basis = period.annual ? st.basis_names[0]
                              : used_cum     ? st.basis_names[1]
                              : period.interim ? st.basis_names[2]
                                               : st.basis_names[3];
    set_item(out, k.basis, basis);
    return out;
}

// A snapshot of the reply: a tuple holds its rows while they are read.
py::tuple reply_items(py::handle rows) {
    return py::reinterpret_steal<py::tuple>(steal_checked(PySequence_Tuple(rows.ptr())).release());
}

// float() of an ASCII number text without white space or "_", read by the
// host's own conversion (PyOS_string_to_double is what float() ends in);
// nullopt when the text is not such a number, or not one at all.
std::optional<double> plain_float(std::string_view s) {
    char buf[64];
    if (s.empty() || s.size() >= sizeof buf) return std::nullopt;
    for (size_t i = 0; i < s.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        if (c >= 0x80 || c == '_' || c == ' ' || (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x1F)) {
            return std::nullopt;
        }
        buf[i] = static_cast<char>(c);
    }
    buf[s.size()] = '\0';
    char* end = nullptr;
    double v = PyOS_string_to_double(buf, &end, nullptr);
    if (v == -1.0 && PyErr_Occurred()) {
        PyErr_Clear();
        return std::nullopt;
    }
    if (end != buf + s.size()) return std::nullopt;
    return v;
}

}  // namespace

py::object parse_won(py::handle value) {
    if (value.is_none()) return py::none();
    std::string whole;
    std::string_view s;
    if (PyUnicode_CheckExact(value.ptr())) {
        Py_ssize_t n = 0;
        const char* utf8 = PyUnicode_AsUTF8AndSize(value.ptr(), &n);
        if (utf8) {
            s = std::string_view(utf8, static_cast<size_t>(n));
        } else {  // a lone surrogate: no number anyway, but read it as the host does
            PyErr_Clear();
            whole = to_utf8(value);
            s = whole;
        }
    } else {
        whole = str(value);
        s = whole;
    }
    s = text::strip(s);
    if (s.empty() || s == "-" || s == "—") return py::none();
    double sign = 1.0;
    if (s.front() == '-') {
        sign = -1.0;
        s.remove_prefix(1);
    } else if (s.size() >= 2 && s.front() == '(' && s.back() == ')') {
        sign = -1.0;
        s = s.substr(1, s.size() - 2);
    }
    // Without its commas (on the stack for any amount DART writes).
    char small[64];
    std::string big;
    char* out = small;
    if (s.size() > sizeof small) {
        big.resize(s.size());
        out = big.data();
    }
    size_t m = 0;
    for (char c : s)
        if (c != ',') out[m++] = c;
    std::string_view rest = text::strip(std::string_view(out, m));
    std::optional<double> number = plain_float(rest);
    if (!number) number = num::parse_float(rest);  // Unicode digits, "_", words: the host decides
    // No amount at all, and none that is infinite or not a number ("inf",
    // "nan", "1e999"): such a figure is missing, as a blank one is.
    if (!number || !std::isfinite(*number)) return py::none();
    return py::float_(sign * *number);
}

py::str fmt_yyyymmdd(py::handle s) {
    if (!truthy(s)) return py::str("");
    // `(s or "").strip()`: a value that is no text strips itself (or raises).
    py::object given = PyUnicode_Check(s.ptr()) ? py::reinterpret_borrow<py::object>(s) : s.attr("strip")();
    std::string keep;
    return from_utf8(dashed_date(utf8_of(given, keep)));
}

py::tuple receipt_metadata(py::handle row) {
    auto [rcept_no, filing_date] = receipt_of(row);
    return py::make_tuple(rcept_no, filing_date);
}

py::object extract_accounts(py::handle rows, py::handle corp_code, py::handle fs_div, py::handle reprt_code) {
    const State::Keys& k = state->k;
    py::tuple items = reply_items(rows);
    Rows selected;
    Py_ssize_t n = PyTuple_GET_SIZE(items.ptr());
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject* row = PyTuple_GET_ITEM(items.ptr(), i);
        if (!same_text(field_text(row, k.corp_code), corp_code)) continue;
        if (!same_text(field_text(row, k.fs_div), fs_div)) continue;
        selected.push_back(row);
    }
    return accounts_of(selected, Period(reprt_code));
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
    py::tuple items = reply_items(rows);
    Py_ssize_t n = PyTuple_GET_SIZE(items.ptr());
    std::vector<Rows> groups(order.size());
    for (Rows& g : groups) g.reserve(order.empty() ? 0 : static_cast<size_t>(n) / order.size() + 1);
    // DART lists a company's rows together: a row naming the code of the row
    // before it needs no look-up.
    py::object last_code;
    Py_ssize_t last_slot = -1;  // -1: the code is no code of the chunk
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject* row = PyTuple_GET_ITEM(items.ptr(), i);
        py::object code = field_text(row, k.corp_code);
        if (!last_code || !PyUnicode_CheckExact(code.ptr()) || !PyUnicode_CheckExact(last_code.ptr()) ||
            PyUnicode_Compare(code.ptr(), last_code.ptr()) != 0) {
            PyObject* slot = PyDict_GetItemWithError(slot_of.ptr(), code.ptr());
            if (!slot && PyErr_Occurred()) throw_py();
            last_slot = slot ? PyLong_AsSsize_t(slot) : -1;
            last_code = std::move(code);
        }
        if (last_slot < 0) continue;
        if (!same_text(field_text(row, k.fs_div), fs_div)) continue;
        groups[static_cast<size_t>(last_slot)].push_back(row);
    }
    Period period(reprt_code);
    py::dict out;
    for (size_t g = 0; g < order.size(); ++g) {
        py::object acc = accounts_of(groups[g], period);
        if (!acc.is_none()) set_item(out, order[g], acc);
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
    st.basis_names = {intern("annual"), intern("cum"), intern("3m"), intern("unknown")};
    py::dict layout;
    for (const py::object* key : {&st.k.corp_name, &st.k.rcept_no, &st.k.filing_date, &st.k.schema_v}) layout[*key] = py::none();
    for (const py::object& key : st.k.figures) layout[key] = py::none();
    layout[st.k.basis] = py::none();
    st.accounts_layout = layout;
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
