// Backlog snapshot of one report and period: the ending-balance table, else the
// contract-detail tables summed with de-duplication and guards, else one row
// value; with an evidence record per counted table and a warning per decision.
#include "velquin/documents/bookedwork_snapshot.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <unordered_map>
#include <unordered_set>

#include "velquin/core/gil.hpp"
#include "velquin/core/num.hpp"
#include "velquin/core/py.hpp"
#include "velquin/core/text.hpp"
#include "velquin/documents/bookedwork.hpp"

namespace velquin::bookedwork::snapshot {

namespace {

// ---------------------------------------------------------------------------
// Module constants of the snapshot side

constexpr std::array<std::string_view, 7> kDetailHeaderWords = {"품목",   "발주처", "구분",  "현장명",
                                                                "공사명", "사업명", "계약명"};
constexpr std::array<std::string_view, 7> kPartialScopeMarkers = {
    "주요수주", "주요계약", "주요공사", "주요도급", "주요사업", "5%이상", "5%이상인"};
constexpr const char* kAssumedUnitWarning =
    "표에 단위 표기가 없어 억원으로 가정했습니다. 원문 대조가 필요합니다.";
constexpr const char* kAssumedUnitLabel = "표기 없음(억원 가정)";
constexpr const char* kUntitled = "무제";
constexpr const char* kMethodDetailSum = "contract_detail(항등식 검증 열)";
constexpr const char* kMethodStatedTotal = "contract_detail(원문 합계행)";

// The module's `name` as it stands now, or null when it is still `original`
// (then the caller reads the table in C++).
py::object replaced(const char* name, const py::object& original) {
    py::object fn = state->module.attr(name);
    if (fn.is(original)) return py::object();
    return fn;
}

// float(x) / int(x) of a number given from Python, TypeError for anything else.
double as_double(py::handle v) {
    const double d = PyFloat_AsDouble(v.ptr());
    if (d == -1.0 && PyErr_Occurred()) throw py::error_already_set();
    return d;
}
long long as_index(py::handle v) {
    const long long i = PyLong_AsLongLong(v.ptr());
    if (i == -1 && PyErr_Occurred()) throw py::error_already_set();
    return i;
}

std::string without_blanks(std::string_view s) { return text::replace_all(s, " ", ""); }

// A caption as warnings show it: "무제" when empty, cut to `n` characters.
std::string shown(std::string_view caption, size_t n) {
    return text::head(caption.empty() ? std::string_view(kUntitled) : caption, n);
}
// _format_value of an amount rounded to 2 decimals.
std::string amount_text(double amount) { return format_value(num::round(amount, 2)); }

// `intro` of a table object: none or absent reads as empty.
std::string intro_of(py::handle table) {
    py::object intro = py::getattr(table, "intro", py::none());
    if (intro.is_none()) return {};
    return to_utf8(intro);
}

std::string scope_note_of(py::handle table) {
    std::string intro = intro_of(table);
    if (contains_any(without_blanks(intro), kPartialScopeMarkers)) return intro;
    return {};
}

// Identity of a table's rows, cell for cell (length-prefixed, so unambiguous).
std::string row_key(const Rows& rows) {
    std::string key;
    for (size_t k = 0; k < rows.size(); ++k) {
        Row row = rows[k];
        key += std::to_string(row.size());
        key += '[';
        for (std::string_view c : row) {
            key += std::to_string(c.size());
            key += ':';
            key += c;
        }
        key += ']';
    }
    return key;
}

// ---------------------------------------------------------------------------
// Contract-detail reading

struct DetailResult {
    enum Kind { None, Failed, Record } kind = None;
    std::vector<std::string> keys;  // distinct, in the order found
    std::string caption;            // cut to 80
    std::string unit;
    bool unit_declared = false;
    bool foreign = false;
    long long source_rows = 0;
    long long rows_used = 0;
    double raw_sum = 0.0;
    double eok_sum = 0.0;
    bool stated_total = false;
    double max_detail = 0.0;
    std::vector<std::string> warnings;
};

struct ParsedRow {
    enum Kind { Skipped, Detail, Total } kind = Skipped;
    size_t ri = 0;            // its row in the table
    bool with_basis = false;  // some label contains "기준"
    DetailRow row;
};

double unit_factor(Unit unit, bool foreign) {
    if (foreign) return 1.0;
    const std::string_view u = unit ? *unit : std::string_view("억원");
    if (u == "백만원") return 0.01;
    if (u == "천원") return 0.00001;
    if (u == "억원") return 1.0;
    if (u == "원") return 0.00000001;
    return 1.0;
}

// The longest label (the first of equal length, counted in code points).
const std::string& longest_label(const std::vector<std::string>& labels) {
    size_t best = 0, best_len = text::cp_len(labels[0]);
    for (size_t i = 1; i < labels.size(); ++i) {
        const size_t n = text::cp_len(labels[i]);
        if (n > best_len) best = i, best_len = n;
    }
    return labels[best];
}

// ---------------------------------------------------------------------------
// Amount sub-columns and business lines of a contract list

// The sub-columns of one metric group of the header (수주총액, 기납품액, the
// backlog word): the group's own column and the empty cells right of it (its
// column span), named 금액 and 수량 by the header row below.
struct Group {
    std::optional<long long> amount, qty;
};

// A header whose next row pairs 수량/금액 under its metric groups. The backlog
// amount is then the 금액 column under the backlog word, read as named.
struct AmountLayout {
    Group backlog, ordered, delivered;
};

// The end of the column span of header cell `c`: the empty cells right of it
// belong to it (a spanned cell's text stands in its first column).
long long span_end(Row header, size_t c) {
    size_t end = c + 1;
    while (end < header.size() && text::strip(header[end]).empty()) ++end;
    return static_cast<long long>(end);
}

Group group_under(Row header, Row sub, size_t c) {
    Group g;
    const size_t end = static_cast<size_t>(span_end(header, c));
    for (size_t p = c; p < end && p < sub.size(); ++p) {
        const std::string s = without_blanks(sub[p]);
        if (s == "금액" && !g.amount) g.amount = static_cast<long long>(p);
        if (s == "수량" && !g.qty) g.qty = static_cast<long long>(p);
    }
    return g;
}

std::optional<AmountLayout> amount_layout(const Rows& rows, size_t hi, size_t k) {
    if (hi + 1 >= rows.size()) return std::nullopt;
    const Row header = rows[hi], sub = rows[hi + 1];
    if (!names_amount(sub)) return std::nullopt;
    AmountLayout layout;
    layout.backlog = group_under(header, sub, k);
    if (!layout.backlog.amount) return std::nullopt;
    bool ordered = false, delivered = false;
    for (size_t c = 0; c < header.size(); ++c) {
        const std::string s = without_blanks(header[c]);
        if (!ordered && text::contains(s, "수주총액")) {
            layout.ordered = group_under(header, sub, c);
            ordered = true;
        }
        if (!delivered && text::contains(s, "기납품")) {
            layout.delivered = group_under(header, sub, c);
            delivered = true;
        }
    }
    return layout;
}

// One business line of a contract list: its rows up to its own grand-total row.
// A list without such a row, or with one only at its end, is one line; the rows
// after the last such row make a line that no total closes.
struct Line {
    size_t first_ri = 0, end_ri = 0;  // raw rows [first_ri, end_ri)
    std::vector<const ParsedRow*> details;  // every contract row, twins included
    std::vector<const DetailRow*> kept;     // contract rows counted
    std::vector<const DetailRow*> totals;   // its total rows
    std::vector<const DetailRow*> tail;     // totals after the last line's own total
    bool closed = false;                    // its grand-total row has been seen
};

// Cells at `col` of the raw rows [from, to): true when none is a number and at
// least one is the dash that DART writes for nothing.
bool only_dashes(const Rows& rows, size_t from, size_t to, long long col) {
    size_t dashes = 0;
    for (size_t ri = from; ri < to; ++ri) {
        const Row row = rows[ri];
        if (col < 0 || static_cast<size_t>(col) >= row.size()) continue;
        const std::string_view cell = text::strip(row[static_cast<size_t>(col)]);
        if (plain_number(cell)) return false;
        if (cell == "-") ++dashes;
    }
    return dashes > 0;
}

bool any_number_at(const std::vector<const DetailRow*>& rows, long long col) {
    return std::any_of(rows.begin(), rows.end(), [&](const DetailRow* r) { return num_at(r->nums, col) != nullptr; });
}

// A line that files its backlog amounts in the 수량 column under the backlog
// word (금액 left '-'), provably: it files no quantities under 수주총액 and
// 기납품액, and on every such row 수주총액 − 기납품액 (금액 columns) gives the
// number (within 1%, at least 1.0).
bool amounts_under_quantity(const Line& line, const AmountLayout& layout) {
    const auto qty = layout.backlog.qty;
    const auto ordered = layout.ordered.amount;
    if (!qty || !ordered) return false;
    size_t checked = 0;
    auto check = [&](const DetailRow* r) {
        const double* q = num_at(r->nums, *qty);
        if (!q) return true;
        for (auto c : {layout.ordered.qty, layout.delivered.qty})
            if (c && num_at(r->nums, *c)) return false;
        const double* t = num_at(r->nums, *ordered);
        if (!t) return false;
        const double* d = layout.delivered.amount ? num_at(r->nums, *layout.delivered.amount) : nullptr;
        const double delivered = d ? std::fabs(*d) : 0.0;
        ++checked;
        return std::fabs(*t - delivered - *q) <= num::max(std::fabs(*t) * 0.01, 1.0);
    };
    for (const DetailRow* r : line.kept)
        if (!check(r)) return false;
    for (const DetailRow* r : line.totals)
        if (!check(r)) return false;
    return checked > 0;
}

// What one line gives in the chosen column (amounts in the table's unit).
struct LineRead {
    bool has_value = false;  // some contract or total row holds a number there
    double raw = 0.0;
    bool stated = false;     // `raw` is a stated total
    long long rows_used = 0;
    std::vector<double> detail_vals;
    double detail_sum = 0.0;
    std::optional<double> broken_total;
    bool unsettled = false;                // total rows, none taken
    std::optional<double> differing_total; // stated total used although the details differ
};

// Stated total against the sum of the contract rows, for one line.
LineRead read_line(const std::vector<const DetailRow*>& kept, const std::vector<const DetailRow*>& totals,
                   long long col) {
    LineRead lr;
    for (const DetailRow* r : kept)
        if (const double* v = num_at(r->nums, col)) lr.detail_vals.push_back(*v);
    std::vector<const DetailRow*> total_entries;
    std::vector<double> stated;
    for (const DetailRow* r : totals)
        if (const double* v = num_at(r->nums, col)) {
            total_entries.push_back(r);
            stated.push_back(*v);
        }
    std::optional<double> total_val;
    if (auto g = grand_total(stated)) {
        total_val = stated[*g];
    } else if (stated.size() >= 2) {
        // Subtotals beside a grand total that the others do not add up to
        // (제품합계 and then 합 계 over 제품 and 상품): the one grand-total row
        // is the total, when no stated total is larger.
        std::optional<size_t> grand;
        size_t count = 0;
        for (size_t i = 0; i < total_entries.size(); ++i)
            if (is_grand_total_row(total_entries[i]->labels)) {
                ++count;
                grand = i;
            }
        if (count == 1 && stated[*grand] == *std::max_element(stated.begin(), stated.end()))
            total_val = stated[*grand];
    }
    lr.detail_sum = num::sum(lr.detail_vals);
    if (total_val && !lr.detail_vals.empty() && *total_val < lr.detail_sum * 0.99) {
        const DetailRow* grand = nullptr;
        for (size_t i = 0; i < total_entries.size(); ++i)
            if (stated[i] == *total_val) {
                grand = total_entries[i];
                break;
            }
        if (grand && total_cell_is_broken(grand->nums, kept, col)) {
            lr.broken_total = total_val;
            total_val.reset();
        }
    }
    lr.has_value = !lr.detail_vals.empty() || total_val.has_value();
    lr.unsettled = !total_val && !totals.empty();
    if (total_val && !lr.detail_vals.empty()) {
        bool has_breakdown = totals.size() >= 2;
        for (const DetailRow* r : kept) {
            for (const auto& l : r->labels)
                if (text::contains(l, "기타") || text::contains(l, "소계")) has_breakdown = true;
            if (has_breakdown) break;
        }
        if (!has_breakdown && std::fabs(*total_val - lr.detail_sum) > num::max(*total_val * 0.01, 1.0))
            lr.differing_total = total_val;
    }
    lr.stated = total_val.has_value();
    lr.raw = total_val ? *total_val : lr.detail_sum;
    lr.rows_used = total_val ? 1 : static_cast<long long>(lr.detail_vals.size());
    return lr;
}

DetailResult contract_detail(const Table& table, bool allow_rollforward) {
    DetailResult out;
    const Unit default_unit = table_unit(table);
    const Rows& rows = table.rows;
    const std::string caption30 = shown(table.caption, 30);
    const std::string caption40 = shown(table.caption, 40);
    const bool foreign = is_foreign_unit(default_unit);
    const double factor = unit_factor(default_unit, foreign);
    std::vector<std::string> norm;
    std::vector<std::string_view> label_views;
    std::vector<bool> is_num;

    // The reading of a data row does not depend on the header candidate.
    std::vector<std::optional<ParsedRow>> parsed(rows.size());
    auto parsed_row = [&](size_t ri) -> const ParsedRow& {
        std::optional<ParsedRow>& slot = parsed[ri];
        if (slot) return *slot;
        slot.emplace();
        ParsedRow& pr = *slot;
        pr.ri = ri;
        DetailRow& entry = pr.row;
        const Row row = rows[ri];
        is_num.assign(row.size(), false);
        for (size_t ci = 0; ci < row.size(); ++ci)
            if (auto v = plain_number(row[ci])) {
                entry.nums.emplace_back(static_cast<long long>(ci), *v);
                is_num[ci] = true;
            }
        if (entry.nums.empty()) return pr;  // skipped
        for (size_t ci = 0; ci < row.size(); ++ci) {
            if (is_num[ci]) continue;
            const std::string_view s = text::strip(row[ci]);
            if (!s.empty()) entry.labels.emplace_back(s);
        }
        entry.width = static_cast<long long>(row.size());
        if (!entry.labels.empty()) entry.first = entry.labels[0];
        label_views.assign(entry.labels.begin(), entry.labels.end());
        if (is_total_row(std::span<const std::string_view>(label_views)))
            pr.kind = ParsedRow::Total;
        else if (!entry.labels.empty() && !text::starts_with(entry.first, "*"))
            pr.kind = ParsedRow::Detail;
        pr.with_basis = std::any_of(entry.labels.begin(), entry.labels.end(),
                                    [](const std::string& l) { return text::contains(l, "기준"); });
        return pr;
    };

    // A line's name in warnings: the first cell its contract rows share (the
    // business line's column), else its first contract row's first label.
    auto line_name = [&](const Line& line) {
        std::optional<std::string> shared;
        bool same = true;
        for (const ParsedRow* pr : line.details) {
            const Row row = rows[pr->ri];
            std::string c = row.empty() ? std::string() : text::collapse_ws(row[0]);
            if (!shared) shared = std::move(c);
            else if (*shared != c) same = false;
        }
        std::string name;
        if (shared && same && !shared->empty()) name = *shared;
        else if (!line.details.empty()) name = text::collapse_ws(line.details.front()->row.first);
        return text::head(name, 30);
    };

    auto finish = [&](const std::vector<const DetailRow*>& kept, std::vector<std::string> warnings, double raw,
                      bool stated, long long rows_used, const std::vector<double>& detail_vals) {
        if (!default_unit) warnings.emplace_back(kAssumedUnitWarning);
        if (foreign) warnings.push_back(foreign_unit_warning(*default_unit));
        out.kind = DetailResult::Record;
        std::unordered_set<std::string> seen;
        for (const DetailRow* r : kept) {
            if (r->labels.empty()) continue;
            std::string key = without_blanks(longest_label(r->labels));
            if (seen.insert(key).second) out.keys.push_back(std::move(key));
        }
        out.caption = text::head(table.caption, 80);
        out.unit_declared = default_unit && !default_unit->empty();
        out.unit = out.unit_declared ? std::string(*default_unit) : std::string(kAssumedUnitLabel);
        out.foreign = foreign;
        out.source_rows = static_cast<long long>(rows.size());
        out.stated_total = stated;
        out.rows_used = rows_used;
        out.raw_sum = raw;
        out.eok_sum = num::round(raw * factor, 2);
        for (size_t i = 0; i < detail_vals.size(); ++i) {
            const double v = detail_vals[i] * factor;
            if (i == 0 || v > out.max_detail) out.max_detail = v;
        }
        out.warnings = std::move(warnings);
    };
    auto nil_warning = [&] {
        return "표 '" + caption40 + "'의 수주잔고 금액 칸이 모두 '-'라 수주잔고가 없는 것(0)으로 읽었습니다.";
    };

    for (size_t hi = 0; hi < rows.size(); ++hi) {
        const Row hrow = rows[hi];
        norm.clear();
        for (std::string_view c : hrow) norm.push_back(without_blanks(c));
        std::optional<long long> k;
        for (size_t i = 0; i < norm.size(); ++i)
            if (contains_any(norm[i], BACKLOG_KEYWORDS)) {
                k = static_cast<long long>(i);
                break;
            }
        if (!k) continue;
        const bool detail_header = std::any_of(norm.begin(), norm.end(), [](const std::string& c) {
            return contains_any(c, kDetailHeaderWords);
        });
        if (!detail_header) continue;
        if (is_rollforward_header(std::span<const std::string>(norm))) continue;
        const std::optional<AmountLayout> layout = amount_layout(rows, hi, static_cast<size_t>(*k));
        const size_t data_from = hi + (layout ? 2 : 1);

        // Rows below the header, to the end of the table (each row read once per
        // call), cut into business lines at each line's own grand-total row.
        std::vector<const DetailRow*> total_rows;
        std::vector<const ParsedRow*> detail_rows;
        std::vector<Line> lines(1);
        lines[0].first_ri = hi + 1;
        for (size_t ri = hi + 1; ri < rows.size(); ++ri) {
            const ParsedRow& pr = parsed_row(ri);
            if (pr.kind == ParsedRow::Total) {
                total_rows.push_back(&pr.row);
                Line& line = lines.back();
                (line.closed ? line.tail : line.totals).push_back(&pr.row);
                if (!line.details.empty() && is_grand_total_row(pr.row.labels)) line.closed = true;
            } else if (pr.kind == ParsedRow::Detail) {
                detail_rows.push_back(&pr);
                if (lines.back().closed) {
                    lines.back().end_ri = ri;
                    // A later line's totals are its own; earlier lines keep theirs.
                    Line& prev = lines.back();
                    prev.totals.insert(prev.totals.end(), prev.tail.begin(), prev.tail.end());
                    prev.tail.clear();
                    lines.emplace_back().first_ri = ri;
                }
                lines.back().details.push_back(&pr);
            }
        }
        lines.back().end_ri = rows.size();
        // Only the last line can lack a grand-total row of its own: the rows
        // after the last total. Whether they count is settled once the backlog
        // column is known.
        std::optional<Line> trailing;
        if (lines.size() > 1 && !lines.back().closed) {
            trailing = std::move(lines.back());
            lines.pop_back();
        }
        if (lines.size() == 1) {
            Line& only = lines[0];
            only.totals.insert(only.totals.end(), only.tail.begin(), only.tail.end());
            only.tail.clear();
        }
        if (detail_rows.empty() && total_rows.empty()) {
            // No row below this candidate holds a number, nor below any later one:
            // a backlog amount column of '-' only states that there is none.
            if (layout && only_dashes(rows, data_from, rows.size(), *layout->backlog.amount)) {
                finish({}, {nil_warning()}, 0.0, false, 0, {});
                return out;
            }
            return out;
        }

        // Scenario twins: the first of several stays. Only rows with a label
        // naming a basis ("기준") can be twins, so only those are compared.
        std::vector<const DetailRow*> kept, kept_with_basis;
        std::vector<char> counted(rows.size(), 0);
        std::vector<std::string> warnings;
        for (const ParsedRow* pr : detail_rows) {
            const DetailRow* row = &pr->row;
            const bool with_basis = pr->with_basis;
            const DetailRow* twin = nullptr;
            if (with_basis)
                for (const DetailRow* other : kept_with_basis)
                    if (is_scenario_twin(other->labels, row->labels)) {
                        twin = other;
                        break;
                    }
            if (!twin) {
                kept.push_back(row);
                counted[pr->ri] = 1;
                if (with_basis) kept_with_basis.push_back(row);
                continue;
            }
            std::string_view differing;
            for (size_t i = 0; i < row->labels.size() && i < twin->labels.size(); ++i)
                if (row->labels[i] != twin->labels[i]) {
                    differing = row->labels[i];
                    break;
                }
            warnings.push_back("표 '" + caption30 + "'에서 '" + text::head(differing, 30) +
                               "' 행은 같은 계약을 다른 기준으로 적은 줄이라 합계에 넣지 않았습니다.");
        }
        for (Line& line : lines)
            for (const ParsedRow* pr : line.details)
                if (counted[pr->ri]) line.kept.push_back(&pr->row);
        if (trailing)
            for (const ParsedRow* pr : trailing->details)
                if (counted[pr->ri]) trailing->kept.push_back(&pr->row);

        // Backlog column: named by the header where it pairs 수량/금액 under the
        // backlog word, else found by the identity vote and its fallbacks.
        std::optional<long long> col;
        if (layout) {
            col = layout->backlog.amount;
        } else {
            std::vector<const NumRow*> vote_rows;
            if (!kept.empty())
                for (const DetailRow* r : kept) vote_rows.push_back(&r->nums);
            else
                for (const DetailRow* r : total_rows) vote_rows.push_back(&r->nums);
            const Vote vote = identity_backlog_column(vote_rows);
            col = vote.col;
            bool named_tried = false;
            if (!col && allow_rollforward) {
                if (auto ending = ending_column_index(hrow)) {
                    col = named_backlog_column(hrow.size(), ending, kept);
                    named_tried = true;
                }
            }
            if (!col && !named_tried && vote.examined == 0) col = named_backlog_column(hrow.size(), k, kept);
            if (!col) {
                if (vote.examined > 0) {
                    out.kind = DetailResult::Failed;
                    out.caption = text::head(table.caption, 80);
                    return out;
                }
                continue;
            }
            // The column the header names for the backlog holds '-' only: the
            // table states no backlog, and no other column stands in for it.
            const long long k_end = span_end(hrow, static_cast<size_t>(*k));
            bool named_nil = *col < *k || *col >= k_end;
            if (named_nil) {
                std::vector<char> numbered(static_cast<size_t>(k_end - *k), 0);
                for (const auto* group : {&kept, &total_rows})
                    for (const DetailRow* r : *group)
                        for (const auto& [c, v] : r->nums)
                            if (c >= *k && c < k_end) numbered[static_cast<size_t>(c - *k)] = 1;
                named_nil = std::none_of(numbered.begin(), numbered.end(), [](char n) { return n != 0; });
            }
            if (named_nil) {
                bool dash = false;
                for (long long c = *k; !dash && c < k_end; ++c) dash = only_dashes(rows, data_from, rows.size(), c);
                named_nil = dash;
            }
            if (named_nil) {
                warnings.push_back(nil_warning());
                finish(kept, std::move(warnings), 0.0, false, 0, {});
                return out;
            }
        }

        // Rows after the last line's own total are a business line of their
        // own (a line of one contract needs no total row) when the table names
        // its lines in a column: every contract row opens with that name before
        // its other labels, a line's rows share it and no two lines have the
        // same one. Rows that do not pass are left out and named. Rows that
        // file no backlog number beside an amount (notes) are neither.
        bool trailing_added = false;
        if (trailing) {
            auto files_number = [&](const Line& line, std::optional<long long> c) {
                return c && (any_number_at(line.kept, *c) || any_number_at(line.totals, *c));
            };
            bool files_backlog = files_number(*trailing, col), holds_amount = files_backlog;
            if (layout) {
                files_backlog = files_backlog || files_number(*trailing, layout->backlog.qty);
                holds_amount = files_number(*trailing, layout->ordered.amount) ||
                               files_number(*trailing, layout->delivered.amount) ||
                               files_number(*trailing, layout->backlog.amount);
            }
            auto line_column = [&](const Line& line) -> std::optional<std::string> {
                std::optional<std::string> key;
                for (const ParsedRow* pr : line.details) {
                    const Row row = rows[pr->ri];
                    // An empty or numbered first cell names no line.
                    if (row.empty() || pr->row.labels.size() < 2 || text::strip(row[0]) != pr->row.first)
                        return std::nullopt;
                    std::string c = text::collapse_ws(row[0]);
                    if (!key) key = std::move(c);
                    else if (*key != c) return std::nullopt;
                }
                return key;
            };
            if (files_backlog && holds_amount) {
                const std::optional<std::string> own = line_column(*trailing);
                bool apart = own.has_value();
                for (size_t i = 0; apart && i < lines.size(); ++i) {
                    const std::optional<std::string> other = line_column(lines[i]);
                    apart = other && *other != *own;
                }
                if (apart) {
                    lines.push_back(std::move(*trailing));
                    trailing_added = true;
                } else {
                    const LineRead lr = read_line(trailing->kept, trailing->totals, *col);
                    const size_t n = trailing->details.size();
                    warnings.push_back("표 '" + caption40 + "'의 합계행 뒤 '" + line_name(*trailing) + "' 행" +
                                       (n > 1 ? " 등 " + std::to_string(n) + "개 행" : std::string()) +
                                       "은 합계행이 따로 없고 사업부문 열로 나뉘지도 않아 합계에서 뺐습니다" +
                                       (lr.has_value ? "(수주잔고 " + amount_text(lr.raw * factor) + "억원)" : "") +
                                       ".");
                }
            }
        }

        auto line_warnings = [&](const LineRead& lr) {
            if (lr.broken_total)
                warnings.push_back("표 '" + caption40 + "'의 합계행에 적힌 수주잔고(" +
                                   amount_text(*lr.broken_total * factor) + "억원)가 세부행 합(" +
                                   amount_text(lr.detail_sum * factor) +
                                   "억원)보다 작습니다. 같은 행의 다른 칸은 세부합과 맞아 그 칸 표기가 깨진 것으로 "
                                   "보고 세부행 합을 사용합니다.");
            if (lr.unsettled)
                warnings.push_back("표 '" + caption40 +
                                   "'의 합계행이 여러 개인데 어느 것이 전체 합계인지 확정하지 못해 세부행을 더했습니다.");
            if (lr.differing_total)
                warnings.push_back("표 '" + caption40 + "'의 합계행(" + amount_text(*lr.differing_total * factor) +
                                   "억원)과 세부행 합(" + amount_text(lr.detail_sum * factor) +
                                   "억원)이 다릅니다. 원문 명시값인 합계행을 사용합니다.");
        };

        if (lines.size() == 1) {
            const Line& line = lines[0];
            LineRead lr = read_line(line.kept, line.totals, *col);
            if (!lr.has_value && layout && amounts_under_quantity(line, *layout)) {
                lr = read_line(line.kept, line.totals, *layout->backlog.qty);
                warnings.push_back("표 '" + caption40 +
                                   "'는 수주잔고 금액을 수량 칸에 적어(금액 칸은 '-') 수주총액에서 기납품액을 뺀 "
                                   "값과 같은 그 칸을 금액으로 읽었습니다.");
            }
            if (!lr.has_value) {
                const bool qty_filed = layout && layout->backlog.qty &&
                                       (any_number_at(line.kept, *layout->backlog.qty) ||
                                        any_number_at(line.totals, *layout->backlog.qty));
                if (layout && !qty_filed && only_dashes(rows, data_from, rows.size(), *col)) {
                    warnings.push_back(nil_warning());
                    finish(kept, std::move(warnings), 0.0, false, 0, {});
                    return out;
                }
                continue;
            }
            line_warnings(lr);
            finish(kept, std::move(warnings), lr.raw, lr.stated, lr.rows_used, lr.detail_vals);
            return out;
        }

        // Business lines, each with its own grand-total row (the last one
        // perhaps without): their amounts add up.
        std::vector<double> amounts, detail_vals;
        std::vector<std::string> parts, left_out;
        std::string open_line;  // the added line without a total row, when it counts
        bool all_stated = true;
        long long rows_used = 0;
        for (const Line& line : lines) {
            const std::string name = line_name(line);
            const bool open = trailing_added && &line == &lines.back();
            LineRead lr = read_line(line.kept, line.totals, *col);
            if (!lr.has_value) {
                const auto qty = layout ? layout->backlog.qty : std::nullopt;
                const bool qty_filed = qty && (any_number_at(line.kept, *qty) || any_number_at(line.totals, *qty));
                if (qty_filed && amounts_under_quantity(line, *layout)) {
                    lr = read_line(line.kept, line.totals, *qty);
                    warnings.push_back("표 '" + caption40 + "'의 '" + name +
                                       "' 부문은 수주잔고 금액을 수량 칸에 적어(금액 칸은 '-') 수주총액에서 "
                                       "기납품액을 뺀 값과 같은 그 칸을 금액으로 읽었습니다.");
                } else if (!qty_filed && only_dashes(rows, line.first_ri, line.end_ri, *col)) {
                    parts.push_back("'" + name + "' 0억원");
                    continue;  // the line states no backlog
                }
            }
            if (!lr.has_value) {
                left_out.push_back(name);
                continue;
            }
            line_warnings(lr);
            amounts.push_back(lr.raw);
            detail_vals.insert(detail_vals.end(), lr.detail_vals.begin(), lr.detail_vals.end());
            all_stated = all_stated && lr.stated;
            rows_used += lr.rows_used;
            parts.push_back("'" + name + "' " + amount_text(lr.raw * factor) + "억원");
            if (open) open_line = name;
        }
        if (amounts.empty() && left_out.size() == lines.size()) continue;
        for (const auto& name : left_out)
            warnings.push_back("표 '" + caption40 + "'의 '" + name +
                               "' 부문은 수주잔고 금액 칸에 값이 없어 합계에서 뺐습니다.");
        double raw = num::sum(amounts);
        if (amounts.empty())
            warnings.push_back(nil_warning());
        else if (parts.size() >= 2) {
            // The first ten lines by name; the count of the rest.
            constexpr size_t kNamed = 10;
            std::string listed;
            for (size_t i = 0; i < parts.size() && i < kNamed; ++i) listed += (i ? ", " : "") + parts[i];
            if (parts.size() > kNamed) listed += " 외 " + std::to_string(parts.size() - kNamed) + "개 부문";
            warnings.push_back("표 '" + caption40 +
                               (open_line.empty()
                                    ? "'는 사업부문마다 합계행이 있어 부문별 수주잔고를 더했습니다: "
                                    : "'는 사업부문별로 나뉘어 있어 부문별 수주잔고를 더했습니다(합계행이 없는 마지막 '" +
                                          open_line + "' 부문은 그 행들로 읽었습니다): ") +
                               listed + ".");
        }
        // A last total row over every line: the table's own grand total.
        std::vector<double> tail_vals;
        for (const DetailRow* r : lines.back().tail)
            if (const double* v = num_at(r->nums, *col)) tail_vals.push_back(*v);
        if (!tail_vals.empty()) {
            const double g = *std::max_element(tail_vals.begin(), tail_vals.end());
            if (std::fabs(g - raw) <= num::max(std::fabs(g) * 0.01, 1.0)) {
                raw = g;
                all_stated = true;
                rows_used = 1;
            } else {
                warnings.push_back("표 '" + caption40 + "'의 마지막 합계행(" + amount_text(g * factor) +
                                   "억원)이 부문 합계를 더한 값(" + amount_text(raw * factor) +
                                   "억원)과 달라 부문 합계를 더한 값을 사용합니다.");
            }
        }
        finish(kept, std::move(warnings), raw, all_stated && !amounts.empty(), rows_used, detail_vals);
        return out;
    }
    return out;
}

py::object detail_result_to_py(DetailResult&& r, const Table& table) {
    if (r.kind == DetailResult::None) return py::none();
    py::dict d;
    if (r.kind == DetailResult::Failed) {
        d["_failed"] = py::bool_(true);
        d["caption"] = from_utf8(r.caption);
        return d;
    }
    py::set keys;
    for (const auto& k : r.keys) keys.add(from_utf8(k));
    py::list warnings;
    for (const auto& w : r.warnings) warnings.append(from_utf8(w));
    d["_keys"] = keys;
    d["caption"] = from_utf8(r.caption);
    d["unit"] = from_utf8(r.unit);
    d["unit_source"] = py::str(r.unit_declared ? "declared" : "assumed");
    d["basis"] = from_utf8(table.basis);
    d["scope_note"] = from_utf8(scope_note_of(table.obj));
    d["currency"] = py::str(r.foreign ? "foreign" : "KRW");
    d["source_rows"] = py::int_(r.source_rows);
    d["rows_used"] = py::int_(r.rows_used);
    d["raw_sum"] = py::float_(r.raw_sum);
    d["eok_sum"] = py::float_(r.eok_sum);
    d["method"] = py::str(r.stated_total ? kMethodStatedTotal : kMethodDetailSum);
    d["_max_detail"] = py::float_(r.max_detail);
    d["_warnings"] = warnings;
    return d;
}

// ---------------------------------------------------------------------------
// Ending-balance choice and single-row snapshots

py::object single_row_snapshot(const Table& table, py::handle found, py::handle period, py::handle method) {
    // found: (value, row); both pass through unchanged.
    py::object value = found[py::int_(0)];
    py::object row_obj = found[py::int_(1)];
    RowBuf row = load_row(row_obj);
    const Unit unit = table_unit(table);
    std::string label;
    std::string_view value_unit = "억원";
    bool declared = true;
    py::list warnings;
    if (unit && is_foreign_unit(unit)) {
        label = *unit;
        value_unit = *unit;
        warnings.append(from_utf8(foreign_unit_warning(*unit)));
    } else if (unit && !unit->empty()) {
        label = *unit;
    } else if (row_has_inline_unit(row.row())) {
        label = "셀 표기";
    } else {
        label = kAssumedUnitLabel;
        declared = false;
        warnings.append(py::str(kAssumedUnitWarning));
    }
    const py::str source(declared ? "declared" : "assumed");
    py::dict rec;
    rec["caption"] = from_utf8(text::head(table.caption, 80));
    rec["unit"] = from_utf8(label);
    rec["unit_source"] = source;
    rec["basis"] = from_utf8(table.basis);
    rec["scope_note"] = from_utf8(scope_note_of(table.obj));
    rec["row_label"] = from_utf8(row.cells.empty() ? std::string() : text::head(row.cells[0], 40));
    rec["source_rows"] = py::int_(table.rows.size());
    rec["rows_used"] = py::int_(1);
    rec["raw_sum"] = py::none();
    rec["eok_sum"] = value;
    rec["method"] = method;
    py::list tables;
    tables.append(rec);
    py::object point = state->point_cls(py::arg("period") = period, py::arg("value") = value);
    return state->snapshot_cls(py::arg("point") = point, py::arg("tables") = tables,
                               py::arg("warnings") = warnings, py::arg("max_single_detail") = value,
                               py::arg("value_unit") = from_utf8(value_unit), py::arg("unit_source") = source,
                               py::arg("basis") = from_utf8(table.basis), py::arg("method") = method);
}

// (position of the chosen table, its (value, row) reading) or nullopt.
std::optional<std::pair<size_t, py::object>> choose_ending(const std::vector<Table>& tables) {
    struct Candidate {
        size_t index;
        py::object found;
        double value;
        std::optional<double> opening;
    };
    const py::object ending_fn = replaced("_ending_value_from_table", state->ending_fn);
    const py::object opening_fn = replaced("_opening_value_from_table", state->opening_fn);
    std::vector<Candidate> candidates;
    for (size_t i = 0; i < tables.size(); ++i) {
        const Table& t = tables[i];
        py::object found;
        if (ending_fn) {
            found = ending_fn(t.obj);
            if (found.is_none()) continue;
        } else {
            auto r = ending_value_from_table(t);
            if (!r) continue;
            found = reading_tuple(t, *r);
        }
        const double value = as_double(found[py::int_(0)]);
        std::optional<double> opening;
        if (opening_fn) {
            py::object o = opening_fn(t.obj);
            if (!o.is_none()) opening = as_double(o);
        } else {
            opening = opening_value_from_table(t);
        }
        candidates.push_back(Candidate{i, std::move(found), value, opening});
    }
    if (candidates.empty()) return std::nullopt;
    std::vector<const Candidate*> pool;
    for (std::string_view basis : {std::string_view("연결"), std::string_view("별도")}) {
        for (const auto& c : candidates)
            if (tables[c.index].basis == basis) pool.push_back(&c);
        if (!pool.empty()) break;
    }
    if (pool.empty())
        for (const auto& c : candidates) pool.push_back(&c);
    std::vector<double> openings;
    for (const Candidate* c : pool)
        if (c->opening) openings.push_back(*c->opening);
    const Candidate* chosen = pool.front();
    for (const Candidate* c : pool) {
        const bool carried =
            std::any_of(openings.begin(), openings.end(), [&](double o) { return same_amount(c->value, o); });
        if (!carried) {
            chosen = c;
            break;
        }
    }
    return std::make_pair(chosen->index, chosen->found);
}

std::vector<Table> load_tables(py::handle tables) {
    std::vector<Table> out;
    for (py::handle t : tables) out.push_back(load_table(t));
    return out;
}

// ---------------------------------------------------------------------------
// Snapshot assembly (records are the reader's mappings, owned from here on)

py::object get_or_none(py::handle rec, const char* key) {
    return py::reinterpret_borrow<py::object>(rec).attr("get")(key);
}
py::object item(py::handle rec, const char* key) { return py::reinterpret_borrow<py::object>(rec)[key]; }
double num_item(py::handle rec, const char* key) { return as_double(item(rec, key)); }
bool is_failure(py::handle rec) { return !rec.is_none() && truthy(get_or_none(rec, "_failed")); }
bool str_eq(py::handle obj, const char* s) { return equals(obj, py::str(s)); }
// A record's caption as warnings show it.
std::string shown_caption(py::handle rec, size_t n) {
    py::object c = get_or_none(rec, "caption");
    if (!truthy(c)) return text::head(kUntitled, n);
    return text::head(to_utf8(c), n);
}
py::list sorted_distinct(const std::vector<py::object>& items) {
    py::set s;
    for (const auto& x : items) s.add(x);
    return builtin("sorted")(s);
}
std::string join_texts(const py::list& items) { return to_utf8(py::str(", ").attr("join")(items)); }

py::object call_detail_extract(const Table& table, bool allow_rollforward) {
    py::object fn = state->module.attr("_contract_detail_extract");
    if (fn.is(state->detail_extract_fn)) return detail_result_to_py(contract_detail(table, allow_rollforward), table);
    if (allow_rollforward) return fn(table.obj, py::arg("allow_rollforward") = true);
    return fn(table.obj);
}

bool backlog_context(const Table& t) {
    if (py::object fn = replaced("_table_has_backlog_context", state->context_fn)) return truthy(fn(t.obj));
    return table_has_backlog_context(t);
}

bool intangible(const Table& t) {
    if (py::object fn = replaced("_is_intangible_backlog_table", state->intangible_fn)) return truthy(fn(t.obj));
    return is_intangible_backlog_table(t);
}

// (value, row) or None.
py::object fallback_reading(const Table& t) {
    if (py::object fn = replaced("_fallback_value_from_table", state->fallback_fn)) return fn(t.obj);
    auto found = fallback_value_from_table(t);
    if (!found) return py::none();
    return reading_tuple(t, *found);
}

py::object call_single_row(py::handle table, py::handle found, py::handle period, const char* method) {
    py::object fn = state->module.attr("_single_row_snapshot");
    return fn(table, found, py::arg("period") = period, py::arg("method") = method);
}

// Where the evidence records of a snapshot were read: for each record (by
// its identity: the reader's mapping, which the snapshot keeps whole), the
// position of its table among the tables given.
using Sources = std::unordered_map<const PyObject*, size_t>;

// The snapshot of a single row read from table `at`, its record's source noted.
py::object single_row_from(const std::vector<Table>& tables, size_t at, py::handle found, py::handle period,
                           const char* method, Sources* sources) {
    py::object snap = call_single_row(tables[at].obj, found, period, method);
    if (sources && !snap.is_none())
        for (py::handle r : snap.attr("tables")) (*sources)[r.ptr()] = at;
    return snap;
}

// The snapshot of `tables_arg`, and, when `sources` is given, where each of
// its records was read.
py::object extract_snapshot(py::handle tables_arg, py::handle period, Sources* sources = nullptr) {
    const std::vector<Table> tables = load_tables(tables_arg);

    // Stage A: the ending balance of a roll-forward table.
    {
        py::object fn = state->module.attr("_choose_ending_table");
        std::optional<size_t> at;
        py::object found;
        if (fn.is(state->choose_ending_fn)) {
            if (auto c = choose_ending(tables)) {
                at = c->first;
                found = c->second;
            }
        } else {
            py::list all;
            for (const auto& t : tables) all.append(t.obj);
            py::object chosen = fn(all);
            if (!chosen.is_none()) {
                py::object table = chosen[py::int_(0)];
                found = chosen[py::int_(1)];
                for (size_t i = 0; i < tables.size() && !at; ++i)
                    if (tables[i].obj.is(table)) at = i;
                if (!at) return call_single_row(table, found, period, "ending_balance");  // a table not given
            }
        }
        if (at) return single_row_from(tables, *at, found, period, "ending_balance", sources);
    }

    // Stage B: contract-detail tables, each distinct list of rows read once.
    std::unordered_set<std::string> read, failed;
    std::vector<py::object> records, rf_records;
    py::list warnings, rf_warnings;
    for (size_t at = 0; at < tables.size(); ++at) {
        const Table& t = tables[at];
        if (!backlog_context(t)) continue;
        if (intangible(t)) continue;
        std::string key = row_key(t.rows);
        if (read.count(key)) continue;
        py::object first = call_detail_extract(t, false);
        const bool first_failed = is_failure(first);
        if (first_failed) {
            py::object second = call_detail_extract(t, true);
            if (!second.is_none() && !is_failure(second)) {
                read.insert(key);
                if (sources) (*sources)[second.ptr()] = at;
                rf_records.push_back(second);
                for (py::handle w : second.attr("pop")("_warnings", py::list())) rf_warnings.append(w);
                continue;
            }
        }
        if (first.is_none()) continue;
        read.insert(key);
        if (first_failed) {
            failed.insert(std::move(key));
            warnings.append(from_utf8("표 '" + text::head(to_utf8(item(first, "caption")), 40) +
                                      "'는 수주총액=기납품액+수주잔고 검산이 성립하지 않아 값을 추출하지 "
                                      "않았습니다(열 구성 확인 필요)."));
            continue;
        }
        if (sources) (*sources)[first.ptr()] = at;
        records.push_back(first);
        for (py::handle w : first.attr("pop")("_warnings", py::list())) warnings.append(w);
    }

    // Stage C: roll-forward readings count only when no ordinary record exists.
    if (records.empty() && !rf_records.empty()) {
        records = std::move(rf_records);
        for (py::handle w : rf_warnings) warnings.append(w);
    }

    // Stage D: one row value, skipping the failed lists and their copies.
    if (records.empty()) {
        for (size_t at = 0; at < tables.size(); ++at) {
            const Table& t = tables[at];
            if (!failed.empty() && failed.count(row_key(t.rows))) continue;
            py::object found = fallback_reading(t);
            if (found.is_none()) continue;
            return single_row_from(tables, at, found, period, "single_value", sources);
        }
        return py::none();
    }

    // Stage E: summing the contract records.
    auto warn = [&](const std::string& s) { warnings.append(from_utf8(s)); };

    // 1. The same list under both bases: keep the consolidated one.
    {
        bool consolidated = false, separate = false;
        for (const auto& r : records) {
            py::object b = get_or_none(r, "basis");
            consolidated = consolidated || str_eq(b, "연결");
            separate = separate || str_eq(b, "별도");
        }
        if (consolidated && separate) {
            warn("같은 표가 연결·별도로 두 벌 실려 연결 기준만 셌습니다.");
            std::vector<py::object> keep;
            for (auto& r : records)
                if (!str_eq(get_or_none(r, "basis"), "별도")) keep.push_back(r);
            records = std::move(keep);
        }
    }

    // 2-3. Excerpt lists, judged in size order against the lists kept before them.
    {
        const size_t n = records.size();
        std::vector<py::set> keysets;
        py::list sort_keys;
        for (const auto& r : records) {
            py::object k = get_or_none(r, "_keys");
            keysets.push_back(truthy(k) ? py::set(k) : py::set());
            sort_keys.append(py::make_tuple(py::int_(py::len(keysets.back())), item(r, "eok_sum")));
        }
        py::list order = builtin("sorted")(builtin("range")(n), py::arg("key") = sort_keys.attr("__getitem__"),
                                            py::arg("reverse") = true);
        std::vector<bool> dropped(n, false);
        std::vector<size_t> kept_order;
        for (py::handle oi : order) {
            const size_t i = oi.cast<size_t>();
            const size_t klen = py::len(keysets[i]);
            bool excerpt = false;
            if (klen > 2)
                for (size_t j : kept_order) {
                    const size_t common = py::len(keysets[i].attr("__and__")(keysets[j]));
                    if (static_cast<double>(common) >= 0.7 * static_cast<double>(klen)) {
                        excerpt = true;
                        break;
                    }
                }
            if (excerpt) {
                dropped[i] = true;
                warn("표 '" + shown_caption(records[i], 30) +
                     "'의 공사들이 더 큰 표에 그대로 들어 있어 같은 내역을 발췌한 목록으로 보고 합산에서 뺐습니다.");
            } else {
                kept_order.push_back(i);
            }
        }
        std::vector<py::object> keep;
        for (size_t i = 0; i < n; ++i)
            if (!dropped[i]) keep.push_back(records[i]);
        records = std::move(keep);
    }

    // 4. Summary and detail twins: same unit, same amount.
    {
        std::vector<py::object> unique;
        for (auto& r : records) {
            const py::object unit = item(r, "unit");
            const double amount = num_item(r, "eok_sum");
            const py::object* twin = nullptr;
            for (const auto& u : unique)
                if (equals(item(u, "unit"), unit) && same_amount_rel(num_item(u, "eok_sum"), amount)) {
                    twin = &u;
                    break;
                }
            if (!twin) {
                unique.push_back(r);
                continue;
            }
            warn("표 '" + shown_caption(r, 30) + "'의 합계가 '" + shown_caption(*twin, 30) +
                 "'와 같아 같은 내역을 요약·상세로 두 번 실은 것으로 보고 한 번만 셌습니다.");
        }
        records = std::move(unique);
    }

    // 5. Foreign-currency lists beside won lists are left out.
    {
        std::vector<py::object> won, other;
        for (auto& r : records) (str_eq(item(r, "currency"), "KRW") ? won : other).push_back(r);
        if (!won.empty() && won.size() < records.size()) {
            std::vector<py::object> units;
            for (auto& r : other) units.push_back(item(r, "unit"));
            warn("외화 표 " + std::to_string(other.size()) + "개(" + join_texts(sorted_distinct(units)) +
                 ")는 원화 합계에서 제외했습니다. 통화가 달라 합칠 수 없습니다.");
            records = std::move(won);
        }
    }

    // 6. Assumed units.
    bool unit_unknown = false;
    {
        std::vector<py::object> captions;
        for (auto& r : records)
            if (str_eq(item(r, "unit_source"), "assumed")) captions.push_back(from_utf8(shown_caption(r, 20)));
        if (!captions.empty()) {
            unit_unknown = true;
            warn("표 " + std::to_string(captions.size()) + "개(" + join_texts(sorted_distinct(captions)) +
                 ")에 단위 표기가 없어 부문 합계를 만들지 않았습니다. 단위를 잘못 읽으면 100배·10만배 어긋납니다.");
        }
    }

    // 7. A table that combines the others.
    if (records.size() >= 3) {
        std::vector<double> amounts;
        for (auto& r : records) amounts.push_back(num_item(r, "eok_sum"));
        size_t big = 0;
        for (size_t i = 1; i < amounts.size(); ++i)
            if (amounts[i] > amounts[big]) big = i;
        std::vector<double> others;
        for (size_t i = 0; i < amounts.size(); ++i)
            if (i != big) others.push_back(amounts[i]);
        const double others_sum = num::sum(others);
        if (others_sum > 0 && std::fabs(amounts[big] - others_sum) <= num::max(std::fabs(amounts[big]) * 0.01, 1.0)) {
            warn("표 '" + shown_caption(records[big], 30) +
                 "'가 나머지 표들의 합과 같아 그 표들을 합친 표로 보고 한 번만 셌습니다.");
            records = {records[big]};
        }
    }

    // 8. Value unit.
    py::object value_unit = py::str("억원");
    {
        std::vector<py::object> units;
        for (auto& r : records)
            if (!str_eq(item(r, "currency"), "KRW")) units.push_back(item(r, "unit"));
        if (!units.empty()) value_unit = sorted_distinct(units)[0];
    }

    // 9-10. Value and largest single contract.
    std::vector<double> amounts;
    for (auto& r : records) amounts.push_back(num_item(r, "eok_sum"));
    const double value = num::round(num::sum(amounts), 2);
    double max_detail = num_item(records[0], "_max_detail");
    for (size_t i = 1; i < records.size(); ++i) {
        const double m = num_item(records[i], "_max_detail");
        if (m > max_detail) max_detail = m;
    }

    // 11. Working keys out.
    for (auto& r : records) {
        r.attr("pop")("_max_detail", py::none());
        r.attr("pop")("_keys", py::none());
    }

    // 12. A total below its largest contract.
    const bool anomalous = value < 0.999 * max_detail;
    const double max_single = num::round(max_detail, 2);
    if (anomalous)
        warn("추출된 전체 잔고(" + format_value(value) + "억원)가 단일 세부 계약 최대값(" + format_value(max_single) +
             "억원)보다 작습니다. 표 범위·단위·행 선택 오류 가능성이 있어 전체 잔고로 확정하지 않습니다.");

    // 13. Basis shared by every counted table, else empty.
    py::object basis = py::str("");
    {
        py::set bases;
        for (auto& r : records) {
            py::object b = get_or_none(r, "basis");
            bases.add(truthy(b) ? b : py::str(""));
        }
        if (py::len(bases) == 1) basis = bases.attr("pop")();
    }

    // 14. Unit source of the counted tables.
    bool any_assumed = false;
    for (auto& r : records) any_assumed = any_assumed || str_eq(item(r, "unit_source"), "assumed");

    py::list table_list;
    for (auto& r : records) table_list.append(r);
    py::object point = new_point(period, value);
    return state->snapshot_cls(
        py::arg("point") = point, py::arg("tables") = table_list, py::arg("warnings") = warnings,
        py::arg("max_single_detail") = py::float_(max_single), py::arg("anomalous") = py::bool_(anomalous),
        py::arg("unit_unknown") = py::bool_(unit_unknown), py::arg("value_unit") = value_unit,
        py::arg("unit_source") = py::str(any_assumed ? "assumed" : "declared"), py::arg("basis") = basis,
        py::arg("method") = py::str("contract_detail"));
}

// ---------------------------------------------------------------------------
// Python-side shapes of the working rows

NumRow num_row_from_py(py::handle mapping) {
    NumRow out;
    py::object items = py::reinterpret_borrow<py::object>(mapping).attr("items")();
    for (py::handle kv : items) {
        py::object pair = py::reinterpret_borrow<py::object>(kv);
        out.emplace_back(as_index(pair[py::int_(0)]), as_double(pair[py::int_(1)]));
    }
    return out;
}

std::vector<std::string> texts_from_py(py::handle seq) {
    std::vector<std::string> out;
    for (py::handle s : seq) out.push_back(to_utf8(s));
    return out;
}

std::vector<DetailRow> detail_rows_from_py(py::handle rows, bool with_width) {
    std::vector<DetailRow> out;
    for (py::handle r : rows) {
        DetailRow d;
        d.nums = num_row_from_py(item(r, "nums"));
        if (with_width) d.width = as_index(item(r, "width"));
        out.push_back(std::move(d));
    }
    return out;
}

std::vector<const DetailRow*> pointers(const std::vector<DetailRow>& rows) {
    std::vector<const DetailRow*> out;
    for (const auto& r : rows) out.push_back(&r);
    return out;
}

py::object opt_int(std::optional<long long> v) { return v ? py::object(py::int_(*v)) : py::object(py::none()); }

}  // namespace

py::object constant(const char* name) {
    const std::string_view n = name;
    if (n == "_DETAIL_HEADER_WORDS") return words_tuple(kDetailHeaderWords);
    if (n == "_ASSUMED_UNIT_WARNING") return from_utf8(kAssumedUnitWarning);
    if (n == "_IDENTITY_MIN_VALUE") return py::float_(kIdentityMinValue);
    if (n == "_MAX_TOTAL_ROWS_TO_COMBINE") return py::int_(kMaxTotalRowsToCombine);
    if (n == "_PARTIAL_SCOPE_MARKERS") return words_tuple(kPartialScopeMarkers);
    if (n == "_ENDING_COLUMN_KEYWORDS") {
        py::tuple t(kEndingColumnKeywords.size());
        for (size_t i = 0; i < kEndingColumnKeywords.size(); ++i) t[i] = from_utf8(kEndingColumnKeywords[i]);
        return t;
    }
    throw std::invalid_argument(std::string("no snapshot constant ") + name);
}

void register_snapshot(py::module_& m) {
    State& st = *state;
    for (const char* name : {"_DETAIL_HEADER_WORDS", "_ASSUMED_UNIT_WARNING", "_IDENTITY_MIN_VALUE",
                             "_MAX_TOTAL_ROWS_TO_COMBINE", "_ENDING_COLUMN_KEYWORDS", "_PARTIAL_SCOPE_MARKERS"})
        if (!py::hasattr(m, name)) m.attr(name) = constant(name);

    m.def(
        "extract_bookedwork_snapshot",
        [](py::object tables, py::object period) {
            take_thread_state();  // core/gil.hpp: before the reading has used any memory
            return extract_snapshot(tables, period);
        },
        py::arg("tables"),
        py::kw_only(), py::arg("period"),
        "The backlog of one period from all tables of one periodic report, or None.");
    m.def(
        "_snapshot_sources",
        [](py::object tables, py::object period) -> py::tuple {
            take_thread_state();
            Sources sources;
            py::object snap = extract_snapshot(tables, period, &sources);
            py::list at;
            if (!snap.is_none())
                for (py::handle r : snap.attr("tables")) {
                    auto found = sources.find(r.ptr());
                    at.append(found == sources.end() ? py::object(py::none()) : py::int_(found->second));
                }
            return py::make_tuple(snap, at);
        },
        py::arg("tables"), py::kw_only(), py::arg("period"),
        "extract_bookedwork_snapshot's snapshot, and for each of its evidence records the position of the "
        "table it was read from among `tables` (None where it cannot be told): (snapshot or None, list).");
    m.def(
        "extract_bookedwork_point",
        [](py::object tables, py::object period) -> py::object {
            py::object snap = state->module.attr("extract_bookedwork_snapshot")(tables, py::arg("period") = period);
            if (snap.is_none()) return py::none();
            return snap.attr("point");
        },
        py::arg("tables"), py::kw_only(), py::arg("period"), "The point of extract_bookedwork_snapshot, or None.");

    m.def(
        "_contract_detail_extract",
        [](py::object table, py::object allow_rollforward) {
            Table t = load_table(table);
            return detail_result_to_py(contract_detail(t, truthy(allow_rollforward)), t);
        },
        py::arg("table"), py::pos_only(), py::kw_only(), py::arg("allow_rollforward") = false);
    st.detail_extract_fn = m.attr("_contract_detail_extract");

    m.def(
        "_scope_note", [](py::object table) { return from_utf8(scope_note_of(table)); }, py::arg("table"));

    m.def(
        "_choose_ending_table",
        [](py::object tables) -> py::object {
            std::vector<Table> loaded = load_tables(tables);
            auto c = choose_ending(loaded);
            if (!c) return py::none();
            return py::make_tuple(loaded[c->first].obj, c->second);
        },
        py::arg("tables"));
    st.choose_ending_fn = m.attr("_choose_ending_table");
    st.context_fn = m.attr("_table_has_backlog_context");
    st.intangible_fn = m.attr("_is_intangible_backlog_table");
    st.fallback_fn = m.attr("_fallback_value_from_table");
    st.ending_fn = m.attr("_ending_value_from_table");
    st.opening_fn = m.attr("_opening_value_from_table");

    m.def(
        "_single_row_snapshot",
        [](py::object table, py::object found, py::object period, py::object method) {
            Table t = load_table(table);
            return single_row_snapshot(t, found, period, method);
        },
        py::arg("table"), py::arg("found"), py::kw_only(), py::arg("period"), py::arg("method"));

    m.def("_same_amount", &same_amount, py::arg("left"), py::arg("right"));
    m.def("_same_amount_rel", &same_amount_rel, py::arg("left"), py::arg("right"));

    m.def(
        "_grand_total",
        [](py::object values) -> py::object {
            std::vector<py::object> objs;
            std::vector<double> nums;
            for (py::handle v : values) {
                objs.push_back(py::reinterpret_borrow<py::object>(v));
                nums.push_back(as_double(v));
            }
            auto g = grand_total(nums);
            return g ? objs[*g] : py::object(py::none());
        },
        py::arg("values"));
    m.def(
        "_total_cell_is_broken",
        [](py::object total, py::object detail_rows, long long col) {
            std::vector<DetailRow> rows = detail_rows_from_py(detail_rows, false);
            return total_cell_is_broken(num_row_from_py(total), pointers(rows), col);
        },
        py::arg("total"), py::arg("detail_rows"), py::arg("col"));
    m.def(
        "_is_scenario_twin",
        [](py::object left, py::object right) { return is_scenario_twin(texts_from_py(left), texts_from_py(right)); },
        py::arg("left"), py::arg("right"));
    m.def(
        "_identity_backlog_column",
        [](py::object numeric_rows) {
            std::vector<NumRow> rows;
            for (py::handle r : numeric_rows) rows.push_back(num_row_from_py(r));
            std::vector<const NumRow*> ptrs;
            for (const auto& r : rows) ptrs.push_back(&r);
            Vote v = identity_backlog_column(ptrs);
            return py::make_tuple(opt_int(v.col), py::int_(v.examined));
        },
        py::arg("numeric_rows"));
    m.def(
        "_ending_column_index",
        [](py::object header) {
            RowBuf row = load_row(header);
            return opt_int(ending_column_index(row.row()));
        },
        py::arg("header"));
    m.def(
        "_named_backlog_column",
        [](py::object header, py::object index, py::object detail_rows) -> py::object {
            std::vector<DetailRow> rows = detail_rows_from_py(detail_rows, true);
            std::optional<long long> idx;
            if (!index.is_none()) idx = as_index(index);
            auto r = named_backlog_column(py::len(header), idx, pointers(rows));
            return r ? index : py::object(py::none());
        },
        py::arg("header"), py::arg("index"), py::arg("detail_rows"));
}

}  // namespace velquin::bookedwork::snapshot

namespace velquin::bookedwork {
void register_snapshot(py::module_& m) { snapshot::register_snapshot(m); }
py::object snapshot_constant(const char* name) { return snapshot::constant(name); }
}  // namespace velquin::bookedwork
