// _holdermotive: change reasons of executive and major-holder ownership reports.
#include <Python.h>
#include <pybind11/pybind11.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "velquin/core/budget.hpp"
#include "velquin/core/gil.hpp"
#include "velquin/core/num.hpp"
#include "velquin/core/py.hpp"
#include "velquin/core/regex.hpp"
#include "velquin/core/state.hpp"
#include "velquin/core/text.hpp"
#include "velquin/core/xml.hpp"
#include "velquin/documents/document_input.hpp"

namespace py = pybind11;
using namespace velquin;

namespace {

constexpr const char* kStatusOk = "ok";
constexpr const char* kStatusNoTable = "no_table";
constexpr const char* kStatusNoLines = "no_lines";
constexpr const char* kUnknown = "확인 필요";
constexpr const char* kNoPrice = "없음";
constexpr int kDetailLinesMax = 5;
constexpr const char* kDateTextPattern = "(\\d{4})\\s*년\\s*(\\d{1,2})\\s*월\\s*(\\d{1,2})\\s*일";
constexpr const char* kPlainNumberPattern = "[\\d,]+";

// ---------------------------------------------------------------------------
// Cell values
// ---------------------------------------------------------------------------

// The work of one reading, in steps: a node that the walk passes, a byte of
// text gathered from the cells of rows, a byte of a cell's text built for a
// line. The walk passes each node once and gathers each byte of text once, so
// a real report takes a few steps per input byte; only cells that hold rows
// whose cells are read again (texts that grow with the square of the input)
// take more, and such a document runs out of steps and counts as unreadable.
// What runs out is known from the lengths of the texts before any of them is
// built, so reaching that verdict costs a step per byte of text, not a walk.
uint64_t work_budget(size_t input_size) { return uint64_t(8) * input_size + (uint64_t(1) << 20); }

// The module's two patterns: Python sees the host's re.Pattern of each; the
// readers match with its PCRE2 twin (GIL-free, any number of threads).
struct State {
    re::Twins patterns;  // `_DATE_TEXT_RE`, `_PLAIN_NUMBER_RE`
    const re::Regex& date_text() const { return patterns[0]; }
    const re::Regex& plain_number() const { return patterns[1]; }
};
ModuleState<State> state;

// The first match of `_DATE_TEXT_RE`: (year as written, month, day).
struct DateMatch {
    std::string year;
    long month = 0, day = 0;
};

// (The twins hand a text holding lone surrogates to the host's own pattern.)
// The month and day are int() of one or two decimal digits.
std::optional<DateMatch> date_text_search(const re::Regex& date_text, std::string_view s) {
    auto m = date_text.search(s);
    if (!m) return std::nullopt;
    return DateMatch{m->str(1), num::parse_int(m->group(2)).value_or(0), num::parse_int(m->group(3)).value_or(0)};
}

std::string two_digits(long v) {
    std::string s = std::to_string(v);
    return s.size() < 2 ? "0" + s : s;
}

// `_date`
std::optional<std::string> change_date(const re::Regex& date_text, const std::optional<std::string>& cell_text,
                                       const std::optional<std::string>& cell_value) {
    std::string v = cell_value ? std::string(text::strip(*cell_value)) : std::string();
    if (text::cp_len(v) == 8 && text::all_digit(v)) {
        return text::slice(v, 0, 4) + "-" + text::slice(v, 4, 6) + "-" + text::slice(v, 6, 8);
    }
    auto m = date_text_search(date_text, cell_text ? *cell_text : std::string());
    if (!m) return std::nullopt;
    return m->year + "-" + two_digits(m->month) + "-" + two_digits(m->day);
}

// `_price`
std::optional<std::string> change_price(const std::optional<std::string>& raw) {
    if (!raw) return std::nullopt;
    std::string squeezed;
    for (auto part : text::split_ws(*raw)) squeezed.append(part);
    if (squeezed.empty() || squeezed == "-" || squeezed == "()" || squeezed == "(-)") return std::string(kNoPrice);
    std::string s = text::collapse_ws(*raw);
    s = text::replace_all(s, "( ", "(");
    s = text::replace_all(s, " )", ")");
    return s;
}

// ---------------------------------------------------------------------------
// Reading a document
// ---------------------------------------------------------------------------

struct Cell {
    std::string text;
    std::optional<std::string> value;
};

struct Line {
    std::string reason;
    std::optional<std::string> reason_code, date, kind, change, price;
    std::string note;
};

bool named(const xml::Node* n, const char* name) {
    return xml::is_element(n) && !n->ns && n->name && std::strcmp(reinterpret_cast<const char*>(n->name), name) == 0;
}

bool is_change_group(const xml::Node* n) {
    if (!named(n, "TABLE-GROUP")) return false;
    auto aclass = xml::attr(n, "ACLASS");
    return aclass && *aclass == "RPT_RSN";
}

// The field codes a line is made of, in the order of `Row::cells`.
enum Field { kReason, kDate, kKind, kChange, kPrice, kRemark, kFields };
constexpr const char* kFieldCodes[kFields] = {"RPT_RSN", "MDF_DM", "STR_KND", "MDF_STK_CNT", "ACI_AMT2", "RMK"};

enum class Reading { NoGroup, Read, Unreadable };

// Where the text of a cell lies in the texts gathered from open cells.
struct Span {
    size_t begin = 0, end = 0;
};

// A row below a change-reason group that has a reason cell: the first cell
// of each field code (its key is `AUNIT`, else `ACODE`) and where its text
// lies, until the rows around it are done.
struct Row {
    const xml::Node* tr = nullptr;
    const xml::Node* cells[kFields] = {};
    Span text[kFields];
};

// The change lines of the rows below change-reason groups, in document
// order. One walk passes every node once: it keeps the change-reason groups
// and the rows around the node, and gathers into one string the text of
// every node inside a field cell of a row (`_text`'s pieces, in order), so
// that the text of a cell is a span of that string however many cells
// enclose it. When the outermost row ends, its lines are built from the
// spans: a row is read once however many groups enclose it, and its other
// cells only when its reason is neither empty nor "-". All of it is taken
// from `work` (past it the document is unreadable).
Reading read_lines(const xml::Node* root, const re::Regex& date_text, std::vector<Line>& lines, Budget& work) {
    xml::Dom m;
    std::vector<const xml::Node*> groups;  // the change-reason groups around the walk
    bool any_group = false;
    std::vector<Row> rows;          // rows with a reason cell, in document order, since the outermost one began
    std::vector<size_t> open;       // indices in `rows` of those around the walk
    std::string gathered, scratch;  // the texts inside the open field cells
    size_t open_cells = 0;
    auto gather = [&](std::string_view t) {
        if (open_cells > 0 && !t.empty() && work.take(t.size())) gathered.append(t);
    };
    // The field of `x` in the innermost open row when it is one of its cells.
    auto cell_field = [&](const xml::Node* x) -> int {
        if (open.empty() || rows[open.back()].tr != x->parent) return -1;
        const Row& r = rows[open.back()];
        for (int f = 0; f < kFields; ++f)
            if (r.cells[f] == x) return f;
        return -1;
    };
    // The text of a cell: `_text`, from its span; nullopt when the work runs out.
    auto cell_text = [&](const Span& s) -> std::optional<std::string> {
        if (!work.take(s.end - s.begin)) return std::nullopt;
        return text::collapse_ws(std::string_view(gathered).substr(s.begin, s.end - s.begin));
    };
    // The line of a row, when its reason is neither empty nor "-"; false
    // when the work runs out.
    auto read_row = [&](const Row& row) {
        auto reason = cell_text(row.text[kReason]);
        if (!reason) return false;
        if (reason->empty() || *reason == "-") return true;
        Cell got[kFields];
        for (int f = 0; f < kFields; ++f) {
            if (!row.cells[f]) continue;
            if (f == kReason) {
                got[f].text = std::move(*reason);
            } else {
                auto t = cell_text(row.text[f]);
                if (!t) return false;
                got[f].text = std::move(*t);
            }
            if (f == kReason || f == kDate) got[f].value = xml::attr(row.cells[f], "AUNITVALUE");
        }
        const xml::Node* const* cells = row.cells;
        Line line;
        line.reason = got[kReason].text;
        if (got[kReason].value) {
            std::string code(text::strip(*got[kReason].value));
            if (!code.empty()) line.reason_code = code;
        }
        line.date = cells[kDate] ? change_date(date_text, got[kDate].text, got[kDate].value)
                                 : change_date(date_text, std::string(), std::nullopt);
        if (cells[kKind] && !got[kKind].text.empty()) line.kind = got[kKind].text;
        if (cells[kChange]) line.change = got[kChange].text;
        line.price = change_price(cells[kPrice] ? std::optional<std::string>(got[kPrice].text) : std::nullopt);
        if (cells[kRemark]) line.note = std::string(text::strip(got[kRemark].text));
        lines.push_back(std::move(line));
        return true;
    };
    // A row below a group: its cells, from its child elements in order (the
    // first cell of a key wins); false when the work runs out.
    auto open_row = [&](const xml::Node* tr) {
        Row row;
        row.tr = tr;
        for (const xml::Node* c = xml::first_child(tr); c; c = xml::next_sibling(c)) {
            if (!work.take(1)) return false;
            if (!xml::is_element(c)) continue;
            auto key = xml::attr(c, "AUNIT");
            if (!key || key->empty()) key = xml::attr(c, "ACODE");
            if (!key || key->empty()) continue;
            for (int f = 0; f < kFields; ++f)
                if (!row.cells[f] && *key == kFieldCodes[f]) row.cells[f] = c;
        }
        if (!row.cells[kReason]) return true;
        rows.push_back(row);
        open.push_back(rows.size() - 1);
        return true;
    };
    xml::generic::walk2(
        m, const_cast<xml::Node*>(root),
        [&](xml::Node* x) {
            if (!work.take(1)) return xml::Walk::Stop;
            int f = cell_field(x);
            if (f >= 0) {
                rows[open.back()].text[f].begin = gathered.size();
                ++open_cells;
            }
            if (m.is_element(x)) {
                gather(m.text_view(x, scratch));
            } else if (m.is_entity_ref(x)) {
                gather(m.entity_text(x));
            }
            if (is_change_group(x)) {
                groups.push_back(x);
                any_group = true;
            } else if (!groups.empty() && named(x, "TR") && !open_row(x)) {
                return xml::Walk::Stop;
            }
            return work.exceeded ? xml::Walk::Stop : xml::Walk::Descend;
        },
        [&](xml::Node* x) {
            if (work.exceeded) return;
            if (!groups.empty() && groups.back() == x) groups.pop_back();
            if (!open.empty() && rows[open.back()].tr == x) {
                open.pop_back();
                if (open.empty()) {
                    // The outermost row is done: every span in `rows` is closed.
                    for (const Row& row : rows)
                        if (!read_row(row)) return;
                    rows.clear();
                    gathered.clear();
                }
            }
            int f = cell_field(x);
            if (f >= 0) {
                rows[open.back()].text[f].end = gathered.size();
                --open_cells;
            }
            gather(m.tail_view(x, scratch));
        });
    if (work.exceeded) return Reading::Unreadable;
    return any_group ? Reading::Read : Reading::NoGroup;
}

py::object opt_py(const std::optional<std::string>& v) {
    return v ? py::object(from_utf8(*v)) : py::object(py::none());
}

py::dict details(const char* status, py::list lines) {
    return ordered_dict({{"status", py::str(status)}, {"lines", lines}});
}

// Parses the argument as lxml's fromstring would take it: what the parser
// does not accept (no document at all, a str that declares an encoding, a
// buffer that cannot be read) is an ordinary failure, status "no_table".
// Nothing owned by Python is held while the document is read (see
// core/gil.hpp): a daemon thread inside this call at interpreter exit ends as
// any other.
py::dict parse_change_details(py::handle xml_bytes) {
    documents::DocumentBytes in = documents::read_parseable(xml_bytes);
    if (!in.parseable()) return details(kStatusNoTable, py::list());
    std::vector<Line> lines;
    const re::Regex& date_text = state->date_text();
    // Parsing and reading touch no Python object.
    Reading reading = without_gil([&] {
        xml::Doc doc = xml::parse_xml(in.bytes(), true, in.encoding());
        Budget work{work_budget(in.bytes().size())};
        return doc ? read_lines(xml::root(doc), date_text, lines, work) : Reading::NoGroup;
    });
    // A document past the work budget is as one that cannot be read.
    if (reading != Reading::Read) return details(kStatusNoTable, py::list());
    if (lines.empty()) return details(kStatusNoLines, py::list());
    py::list out;
    for (const Line& l : lines) {
        out.append(ordered_dict({{"reason", from_utf8(l.reason)},
                                 {"reason_code", opt_py(l.reason_code)},
                                 {"date", opt_py(l.date)},
                                 {"kind", opt_py(l.kind)},
                                 {"change", opt_py(l.change)},
                                 {"price", opt_py(l.price)},
                                 {"note", from_utf8(l.note)}}));
    }
    return details(kStatusOk, out);
}

// ---------------------------------------------------------------------------
// Summary
// ---------------------------------------------------------------------------

py::object get(py::handle mapping, const char* key) {
    return mapping.attr("get")(key);
}

py::str str_of(py::handle v) { return py::reinterpret_steal<py::str>(steal_checked(PyObject_Str(v.ptr())).release()); }

// `_reason_label`
py::object reason_label(py::handle line) {
    py::object reason = get(line, "reason");
    py::object note = get(line, "note");
    if (!truthy(note)) note = py::str("");
    if (PyUnicode_Check(reason.ptr()) && truthy(reason.attr("startswith")("기타")) && truthy(note) &&
        !equals(note, py::str("-"))) {
        return reason + py::str(": ") + note[py::slice(0, 30, 1)];
    }
    return reason;
}

// `_date_range`
std::string date_range(const std::vector<std::string>& dates) {
    if (dates.empty()) return kUnknown;
    std::vector<std::string> sorted = dates;
    std::sort(sorted.begin(), sorted.end());
    sorted.erase(std::unique(sorted.begin(), sorted.end()), sorted.end());
    const std::string& first = sorted.front();
    const std::string& last = sorted.back();
    if (sorted.size() == 1) return first;
    if (text::head(first, 4) == text::head(last, 4)) return first + "~" + text::slice(last, 5, 1L << 40);
    return first + "~" + last;
}

// A price matched whole by `_PLAIN_NUMBER_RE` that holds at least one digit.
bool plain_number(py::handle price) {
    if (!PyUnicode_Check(price.ptr())) return false;
    std::string s = to_utf8(price);
    bool whole = state->plain_number().fullmatch(s).has_value();
    return whole && s.find_first_not_of(',') != std::string::npos;
}

// format(int(digits), ",") for a run of decimal digits, without the host's
// limit on the length of integer texts: ASCII digits, leading zeros dropped,
// groups of three separated by commas.
std::string grouped_number(std::string_view digits) {
    std::string plain;
    for (size_t i = 0; i < digits.size();) {
        int d = text::decimal_value(text::next_cp(digits, i));
        if (d < 0) continue;
        if (plain.empty() && d == 0) continue;
        plain.push_back(static_cast<char>('0' + d));
    }
    if (plain.empty()) plain = "0";
    std::string out;
    for (size_t i = 0; i < plain.size(); ++i) {
        if (i > 0 && (plain.size() - i) % 3 == 0) out.push_back(',');
        out.push_back(plain[i]);
    }
    return out;
}

// The numeric order of two texts made by grouped_number.
bool number_less(const std::string& a, const std::string& b) {
    return a.size() != b.size() ? a.size() < b.size() : a < b;
}

py::dict fallback_summary() {
    return ordered_dict({{"reason", py::str(kUnknown)},
                         {"date", py::str(kUnknown)},
                         {"price", py::str(kUnknown)},
                         {"line_count", py::int_(0)},
                         {"details", py::list()}});
}

py::dict summarize(py::object parsed) {
    if (parsed.is_none() || !truthy(parsed)) return fallback_summary();
    if (!equals(get(parsed, "status"), py::str(kStatusOk))) return fallback_summary();
    py::object lines_obj = get(parsed, "lines");
    if (lines_obj.is_none() || !truthy(lines_obj)) return fallback_summary();
    py::list lines = py::list(lines_obj);
    size_t count = lines.size();

    // Reason
    std::vector<py::object> labels;
    py::dict label_counts;
    for (auto line : lines) {
        py::object label = reason_label(line);
        labels.push_back(label);
        if (label_counts.contains(label)) {
            label_counts[label] = py::int_(label_counts[label].cast<long>() + 1);
        } else {
            label_counts[label] = py::int_(1);
        }
    }
    py::object reason;
    if (count == 1) {
        reason = labels[0];
    } else {
        py::list parts;
        for (auto item : label_counts) {
            parts.append(str_of(item.first) + py::str(" ") + str_of(item.second) + py::str("건"));
        }
        reason = py::str(" · ").attr("join")(parts);
    }

    // Date
    std::vector<std::string> dates;
    for (auto line : lines) {
        py::object d = get(line, "date");
        if (!d.is_none() && truthy(d)) dates.push_back(to_utf8(str_of(d)));
    }
    std::string date;
    if (dates.size() == count) {
        date = date_range(dates);
    } else if (!dates.empty()) {
        date = date_range(dates) + " 외 확인 필요";
    } else {
        date = kUnknown;
    }

    // Price
    std::vector<py::object> prices;
    bool missing_price = false;
    for (auto line : lines) {
        prices.push_back(get(line, "price"));
        if (prices.back().is_none()) missing_price = true;
    }
    py::object price;
    if (missing_price) {
        price = py::str(kUnknown);
    } else {
        bool all_same = true;
        for (auto& p : prices)
            if (!equals(p, prices[0])) all_same = false;
        if (all_same) {
            price = prices[0];
        } else {
            py::object first_reason = get(lines[0], "reason");
            bool same_reason = true;
            for (auto line : lines)
                if (!equals(get(line, "reason"), first_reason)) same_reason = false;
            bool plain = same_reason;
            for (auto& p : prices)
                if (plain && !plain_number(p)) plain = false;
            if (plain) {
                // Whole decimal numbers, compared and written without the
                // host's cap on integer texts (a price of thousands of digits
                // would make int() and format() raise).
                std::string lo, hi;
                for (auto& p : prices) {
                    std::string v = grouped_number(to_utf8(p));
                    if (lo.empty() || number_less(v, lo)) lo = v;
                    if (hi.empty() || number_less(hi, v)) hi = v;
                }
                price = from_utf8(lo + "~" + hi);
            } else {
                price = py::str("줄마다 다름(세부 참고)");
            }
        }
    }

    // Details
    py::list detail_lines;
    if (count > 1) {
        size_t shown = std::min<size_t>(count, kDetailLinesMax);
        for (size_t i = 0; i < shown; ++i) {
            py::handle line = lines[i];
            py::object d = get(line, "date");
            py::object date_text = (d.is_none() || !truthy(d)) ? py::object(py::str(kUnknown)) : d;
            py::object k = get(line, "kind");
            py::object kind_text = py::str("");
            if (!k.is_none() && truthy(k) && !equals(k, py::str("보통주"))) kind_text = str_of(k) + py::str(" ");
            py::object c = get(line, "change");
            py::object change_text = (c.is_none() || !truthy(c)) ? py::object(py::str(kUnknown)) : c;
            py::object p = get(line, "price");
            py::object price_text;
            if (p.is_none()) {
                price_text = py::str(kUnknown);
            } else if (equals(p, py::str(kNoPrice))) {
                price_text = py::str("단가 없음");
            } else {
                price_text = str_of(p) + py::str("원");
            }
            detail_lines.append(str_of(labels[i]) + py::str(" ") + str_of(date_text) + py::str(" ") + kind_text +
                                str_of(change_text) + py::str("주 ") + price_text);
        }
        if (count > static_cast<size_t>(kDetailLinesMax)) {
            detail_lines.append(py::str("외 " + std::to_string(count - kDetailLinesMax) + "줄"));
        }
    }

    return ordered_dict({{"reason", reason},
                         {"date", from_utf8(date)},
                         {"price", price},
                         {"line_count", py::int_(count)},
                         {"details", detail_lines}});
}

std::optional<std::string> opt_arg(py::handle v) {
    if (v.is_none()) return std::nullopt;
    return to_utf8(v);
}

}  // namespace

PYBIND11_MODULE(_holdermotive, m) {
    m.doc() = "Change reasons of executive and major-holder ownership reports.";
    m.attr("PARSER_VERSION") = 1;
    m.attr("STATUS_OK") = kStatusOk;
    m.attr("STATUS_NO_TABLE") = kStatusNoTable;
    m.attr("STATUS_NO_LINES") = kStatusNoLines;
    m.attr("UNKNOWN") = py::str(kUnknown);
    m.attr("NO_PRICE") = py::str(kNoPrice);
    m.attr("DETAIL_LINES_MAX") = kDetailLinesMax;
    state.init([&] {
        return State{re::twins(m, {{"_DATE_TEXT_RE", kDateTextPattern}, {"_PLAIN_NUMBER_RE", kPlainNumberPattern}})};
    });

    m.def("parse_change_details", &parse_change_details, py::arg("xml_bytes"),
          "The change lines of one ownership report: {'status': ..., 'lines': [...]}.");
    m.def("summarize", &summarize, py::arg("parsed"), "A short Korean summary of parse_change_details' result.");
    m.def("_date", [](py::object cell_text, py::object cell_value) {
        return opt_py(change_date(state->date_text(), opt_arg(cell_text), opt_arg(cell_value)));
    }, py::arg("cell_text"), py::arg("cell_value"));
    m.def("_price", [](py::object raw) { return opt_py(change_price(opt_arg(raw))); }, py::arg("raw"));
    m.def("_reason_label", &reason_label, py::arg("line"));
    m.def("_date_range", [](py::list dates) {
        std::vector<std::string> ds;
        for (auto d : dates) ds.push_back(to_utf8(d));
        return from_utf8(date_range(ds));
    }, py::arg("dates"));
}
