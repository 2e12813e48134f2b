// Contract-detail reader: finds a contract list's header, reads the rows below
// it, cuts them into business lines at their own grand-total rows, sets scenario
// twins aside, chooses the backlog column and settles each line's stated total
// against the sum of its contract rows. Each step is a method of ContractReader;
// what one header candidate builds is a Candidate, given up whole when the
// candidate does not hold.
#include "velquin/documents/bookedwork_snapshot_contract.hpp"

#include <algorithm>
#include <cmath>
#include <optional>
#include <unordered_set>
#include <utility>

#include "velquin/core/num.hpp"
#include "velquin/core/text.hpp"
#include "velquin/documents/bookedwork_snapshot.hpp"

namespace velquin::bookedwork::snapshot {

namespace {

std::string without_blanks(std::string_view s) { return text::replace_all(s, " ", ""); }

// A caption as warnings show it: "무제" when empty, cut to `n` characters.
std::string shown(std::string_view caption, size_t n) {
    return text::head(caption.empty() ? std::string_view(kUntitled) : caption, n);
}
// _format_value of an amount rounded to 2 decimals.
std::string amount_text(double amount) { return format_value(num::round(amount, 2)); }

// ---------------------------------------------------------------------------
// Rows of a contract list and the table's unit

// A data row as read below a header: a contract row, a total row, or neither.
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

// ---------------------------------------------------------------------------
// The reader

// How one step of a header candidate ends: the candidate carries on, is given
// up for the next one, or the reading of the table is over.
enum class Step { Go, Next, Done };

// What one header candidate builds: its header, the rows below it cut into
// business lines, the contract rows that count, the backlog column and the
// warnings so far. Given up whole when the candidate does not hold.
struct Candidate {
    size_t hi = 0;  // the header's row
    Row hrow;
    long long k = 0;  // the column of the header's backlog word
    std::optional<AmountLayout> layout;
    size_t data_from = 0;  // the first data row (below a 수량/금액 row when there is one)
    std::vector<const DetailRow*> total_rows;
    std::vector<const ParsedRow*> detail_rows;
    std::vector<Line> lines;
    std::optional<Line> trailing;  // rows after the last line's own total, until settled
    bool trailing_added = false;   // they made a business line of their own
    std::vector<const DetailRow*> kept;
    std::vector<std::string> warnings;
    std::optional<long long> col;
};

// The sum of a table's business lines, built line by line.
struct LinesSum {
    std::vector<double> amounts, detail_vals;
    std::vector<std::string> parts, left_out;  // each line's amount for the warning; lines without one
    std::string open_line;                     // the added line without a total row, when it counts
    bool all_stated = true;
    long long rows_used = 0;
};

// Some contract or total row of `line` holds a number at `c`.
bool files_number(const Line& line, std::optional<long long> c) {
    return c && (any_number_at(line.kept, *c) || any_number_at(line.totals, *c));
}

// Reads one table. Header candidates are tried from the first row down; the
// first that yields a column and an amount, or proves the list unreadable,
// ends the reading.
class ContractReader {
public:
    ContractReader(const Table& table, bool allow_rollforward)
        : table_(table),
          rows_(table.rows),
          allow_rollforward_(allow_rollforward),
          default_unit_(table_unit(table)),
          caption30_(shown(table.caption, 30)),
          caption40_(shown(table.caption, 40)),
          foreign_(is_foreign_unit(default_unit_)),
          factor_(unit_factor(default_unit_, foreign_)),
          parsed_(rows_.size()) {}

    DetailResult read() {
        for (size_t hi = 0; hi < rows_.size(); ++hi) {
            const std::optional<long long> k = header_keyword(hi);
            if (!k) continue;
            Candidate c;
            c.hi = hi;
            c.hrow = rows_[hi];
            c.k = *k;
            c.layout = amount_layout(rows_, hi, static_cast<size_t>(*k));
            c.data_from = hi + (c.layout ? 2 : 1);
            if (read_candidate(c) == Step::Done) break;
        }
        return std::move(out_);
    }

private:
    Step read_candidate(Candidate& c) {
        split_lines(c);
        if (c.detail_rows.empty() && c.total_rows.empty()) return without_numbers(c);
        drop_twins(c);
        if (const Step s = choose_column(c); s != Step::Go) return s;
        settle_trailing(c);
        return c.lines.size() == 1 ? read_one_line(c) : read_business_lines(c);
    }

    // -- The header ----------------------------------------------------------

    // The column of the backlog word when row `hi` is a contract-list header:
    // a backlog word, a word naming the contracts (품목, 공사명, ...), and no
    // roll-forward stages.
    std::optional<long long> header_keyword(size_t hi) {
        norm_.clear();
        for (std::string_view c : rows_[hi]) norm_.push_back(without_blanks(c));
        std::optional<long long> k;
        for (size_t i = 0; i < norm_.size(); ++i)
            if (contains_any(norm_[i], BACKLOG_KEYWORDS)) {
                k = static_cast<long long>(i);
                break;
            }
        if (!k) return std::nullopt;
        const bool detail_header = std::any_of(norm_.begin(), norm_.end(), [](const std::string& c) {
            return contains_any(c, kDetailHeaderWords);
        });
        if (!detail_header) return std::nullopt;
        if (is_rollforward_header(std::span<const std::string>(norm_))) return std::nullopt;
        return k;
    }

    // -- The rows below the header -------------------------------------------

    // A row read as a contract or total row. The reading of a data row does
    // not depend on the header candidate, so each row is read once per table.
    const ParsedRow& parsed_row(size_t ri) {
        std::optional<ParsedRow>& slot = parsed_[ri];
        if (slot) return *slot;
        slot.emplace();
        ParsedRow& pr = *slot;
        pr.ri = ri;
        DetailRow& entry = pr.row;
        const Row row = rows_[ri];
        is_num_.assign(row.size(), false);
        for (size_t ci = 0; ci < row.size(); ++ci)
            if (auto v = plain_number(row[ci])) {
                entry.nums.emplace_back(static_cast<long long>(ci), *v);
                is_num_[ci] = true;
            }
        if (entry.nums.empty()) return pr;  // skipped
        for (size_t ci = 0; ci < row.size(); ++ci) {
            if (is_num_[ci]) continue;
            const std::string_view s = text::strip(row[ci]);
            if (!s.empty()) entry.labels.emplace_back(s);
        }
        entry.width = static_cast<long long>(row.size());
        if (!entry.labels.empty()) entry.first = entry.labels[0];
        label_views_.assign(entry.labels.begin(), entry.labels.end());
        if (is_total_row(std::span<const std::string_view>(label_views_)))
            pr.kind = ParsedRow::Total;
        else if (!entry.labels.empty() && !text::starts_with(entry.first, "*"))
            pr.kind = ParsedRow::Detail;
        pr.with_basis = std::any_of(entry.labels.begin(), entry.labels.end(),
                                    [](const std::string& l) { return text::contains(l, "기준"); });
        return pr;
    }

    // Rows below the header, to the end of the table, cut into business lines
    // at each line's own grand-total row.
    void split_lines(Candidate& c) {
        std::vector<Line>& lines = c.lines;
        lines.resize(1);
        lines[0].first_ri = c.hi + 1;
        for (size_t ri = c.hi + 1; ri < rows_.size(); ++ri) {
            const ParsedRow& pr = parsed_row(ri);
            if (pr.kind == ParsedRow::Total) {
                c.total_rows.push_back(&pr.row);
                Line& line = lines.back();
                (line.closed ? line.tail : line.totals).push_back(&pr.row);
                if (!line.details.empty() && is_grand_total_row(pr.row.labels)) line.closed = true;
            } else if (pr.kind == ParsedRow::Detail) {
                c.detail_rows.push_back(&pr);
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
        lines.back().end_ri = rows_.size();
        // Only the last line can lack a grand-total row of its own: the rows
        // after the last total. Whether they count is settled once the backlog
        // column is known.
        if (lines.size() > 1 && !lines.back().closed) {
            c.trailing = std::move(lines.back());
            lines.pop_back();
        }
        if (lines.size() == 1) {
            Line& only = lines[0];
            only.totals.insert(only.totals.end(), only.tail.begin(), only.tail.end());
            only.tail.clear();
        }
    }

    // No row below this candidate holds a number, nor below any later one: a
    // backlog amount column of '-' only states that there is none.
    Step without_numbers(const Candidate& c) {
        if (c.layout && only_dashes(rows_, c.data_from, rows_.size(), *c.layout->backlog.amount))
            return finish({}, {nil_warning()}, 0.0, false, 0, {});
        return Step::Done;
    }

    // Scenario twins: the first of several stays. Only rows with a label
    // naming a basis ("기준") can be twins, so only those are compared.
    void drop_twins(Candidate& c) {
        std::vector<const DetailRow*> kept_with_basis;
        std::vector<char> counted(rows_.size(), 0);
        for (const ParsedRow* pr : c.detail_rows) {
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
                c.kept.push_back(row);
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
            c.warnings.push_back("표 '" + caption30_ + "'에서 '" + text::head(differing, 30) +
                                 "' 행은 같은 계약을 다른 기준으로 적은 줄이라 합계에 넣지 않았습니다.");
        }
        for (Line& line : c.lines)
            for (const ParsedRow* pr : line.details)
                if (counted[pr->ri]) line.kept.push_back(&pr->row);
        if (c.trailing)
            for (const ParsedRow* pr : c.trailing->details)
                if (counted[pr->ri]) c.trailing->kept.push_back(&pr->row);
    }

    // -- The backlog column --------------------------------------------------

    // Named by the header where it pairs 수량/금액 under the backlog word, else
    // found by the identity vote and its fallbacks.
    Step choose_column(Candidate& c) {
        if (c.layout) {
            c.col = c.layout->backlog.amount;
            return Step::Go;
        }
        if (const Step s = vote_column(c); s != Step::Go) return s;
        if (!named_column_is_nil(c)) return Step::Go;
        c.warnings.push_back(nil_warning());
        return finish(c.kept, std::move(c.warnings), 0.0, false, 0, {});
    }

    // The identity vote over the contract rows (the total rows when no
    // contract row counts); failing it, the ending-balance column of a
    // roll-forward reading, or the column the header names when no row could
    // vote. A vote tried and failed makes the list unreadable.
    Step vote_column(Candidate& c) {
        std::vector<const NumRow*> vote_rows;
        if (!c.kept.empty())
            for (const DetailRow* r : c.kept) vote_rows.push_back(&r->nums);
        else
            for (const DetailRow* r : c.total_rows) vote_rows.push_back(&r->nums);
        const Vote vote = identity_backlog_column(vote_rows);
        c.col = vote.col;
        bool named_tried = false;
        if (!c.col && allow_rollforward_) {
            if (auto ending = ending_column_index(c.hrow)) {
                c.col = named_backlog_column(c.hrow.size(), ending, c.kept);
                named_tried = true;
            }
        }
        if (!c.col && !named_tried && vote.examined == 0) c.col = named_backlog_column(c.hrow.size(), c.k, c.kept);
        if (c.col) return Step::Go;
        if (vote.examined == 0) return Step::Next;
        out_.kind = DetailResult::Failed;
        out_.caption = text::head(table_.caption, 80);
        return Step::Done;
    }

    // The column the header names for the backlog holds '-' only (and the
    // chosen column is another): the table states no backlog, and no other
    // column stands in for it.
    bool named_column_is_nil(const Candidate& c) const {
        const long long k = c.k;
        const long long k_end = span_end(c.hrow, static_cast<size_t>(k));
        if (*c.col >= k && *c.col < k_end) return false;
        std::vector<char> numbered(static_cast<size_t>(k_end - k), 0);
        for (const auto* group : {&c.kept, &c.total_rows})
            for (const DetailRow* r : *group)
                for (const auto& [col, v] : r->nums)
                    if (col >= k && col < k_end) numbered[static_cast<size_t>(col - k)] = 1;
        if (std::any_of(numbered.begin(), numbered.end(), [](char n) { return n != 0; })) return false;
        bool dash = false;
        for (long long col = k; !dash && col < k_end; ++col) dash = only_dashes(rows_, c.data_from, rows_.size(), col);
        return dash;
    }

    // -- Rows after the last line's own total --------------------------------

    // They are a business line of their own (a line of one contract needs no
    // total row) when the table names its lines in a column: every contract
    // row opens with that name before its other labels, a line's rows share it
    // and no two lines have the same one. Rows that do not pass are left out
    // and named. Rows that file no backlog number beside an amount (notes) are
    // neither.
    void settle_trailing(Candidate& c) {
        if (!c.trailing) return;
        const Line& trailing = *c.trailing;
        bool files_backlog = files_number(trailing, c.col), holds_amount = files_backlog;
        if (c.layout) {
            files_backlog = files_backlog || files_number(trailing, c.layout->backlog.qty);
            holds_amount = files_number(trailing, c.layout->ordered.amount) ||
                           files_number(trailing, c.layout->delivered.amount) ||
                           files_number(trailing, c.layout->backlog.amount);
        }
        if (!files_backlog || !holds_amount) return;
        const std::optional<std::string> own = line_column(trailing);
        bool apart = own.has_value();
        for (size_t i = 0; apart && i < c.lines.size(); ++i) {
            const std::optional<std::string> other = line_column(c.lines[i]);
            apart = other && *other != *own;
        }
        if (apart) {
            c.lines.push_back(std::move(*c.trailing));
            c.trailing_added = true;
            return;
        }
        const LineRead lr = read_line(trailing.kept, trailing.totals, *c.col);
        const size_t n = trailing.details.size();
        c.warnings.push_back("표 '" + caption40_ + "'의 합계행 뒤 '" + line_name(trailing) + "' 행" +
                             (n > 1 ? " 등 " + std::to_string(n) + "개 행" : std::string()) +
                             "은 합계행이 따로 없고 사업부문 열로 나뉘지도 않아 합계에서 뺐습니다" +
                             (lr.has_value ? "(수주잔고 " + amount_text(lr.raw * factor_) + "억원)" : "") + ".");
    }

    // The name a line's contract rows open with in their first cell, when
    // they all do and share it.
    std::optional<std::string> line_column(const Line& line) const {
        std::optional<std::string> key;
        for (const ParsedRow* pr : line.details) {
            const Row row = rows_[pr->ri];
            // An empty or numbered first cell names no line.
            if (row.empty() || pr->row.labels.size() < 2 || text::strip(row[0]) != pr->row.first)
                return std::nullopt;
            std::string c = text::collapse_ws(row[0]);
            if (!key) key = std::move(c);
            else if (*key != c) return std::nullopt;
        }
        return key;
    }

    // A line's name in warnings: the first cell its contract rows share (the
    // business line's column), else its first contract row's first label.
    std::string line_name(const Line& line) const {
        std::optional<std::string> shared;
        bool same = true;
        for (const ParsedRow* pr : line.details) {
            const Row row = rows_[pr->ri];
            std::string c = row.empty() ? std::string() : text::collapse_ws(row[0]);
            if (!shared) shared = std::move(c);
            else if (*shared != c) same = false;
        }
        std::string name;
        if (shared && same && !shared->empty()) name = *shared;
        else if (!line.details.empty()) name = text::collapse_ws(line.details.front()->row.first);
        return text::head(name, 30);
    }

    // -- Amounts -------------------------------------------------------------

    // What a line without a number in the backlog column states instead: its
    // amounts filed in the 수량 column under the backlog word, provably (`lr`
    // is then read there, with a warning naming the line, or the table when
    // `name` is null); or no backlog at all, when it files no quantity there
    // either and the backlog column holds '-' only over the rows [from, to);
    // or nothing that can be read.
    enum class Unfiled { Quantity, Nil, Unread };
    Unfiled read_unfiled(Candidate& c, const Line& line, size_t from, size_t to, const std::string* name,
                         LineRead& lr) const {
        const std::optional<long long> qty = c.layout ? c.layout->backlog.qty : std::nullopt;
        const bool qty_filed = files_number(line, qty);  // never without a 수량/금액 header row
        if (qty_filed && amounts_under_quantity(line, *c.layout)) {
            lr = read_line(line.kept, line.totals, *qty);
            c.warnings.push_back("표 '" + caption40_ + (name ? "'의 '" + *name + "' 부문은" : std::string("'는")) +
                                 " 수주잔고 금액을 수량 칸에 적어(금액 칸은 '-') 수주총액에서 기납품액을 뺀 값과 "
                                 "같은 그 칸을 금액으로 읽었습니다.");
            return Unfiled::Quantity;
        }
        if (!qty_filed && only_dashes(rows_, from, to, *c.col)) return Unfiled::Nil;
        return Unfiled::Unread;
    }

    // A list that is one line: its stated total or the sum of its contract
    // rows; failing both, the 수량 column that files the amounts, or '-' only
    // in the backlog column (no backlog).
    Step read_one_line(Candidate& c) {
        const Line& line = c.lines[0];
        LineRead lr = read_line(line.kept, line.totals, *c.col);
        if (!lr.has_value) {
            // A whole list reads as stating no backlog on stricter terms than
            // one business line (add_line): its '-' must stand under a column
            // that a 수량/금액 header row names, and it is judged down to the
            // table's end, rows after the total that make no line included. A
            // line has shown the list's shape by its own total row; a lone list
            // that has not may be one this header does not fit, and the next
            // header is tried.
            const Unfiled u = read_unfiled(c, line, c.data_from, rows_.size(), nullptr, lr);
            if (u == Unfiled::Nil && c.layout) {
                c.warnings.push_back(nil_warning());
                return finish(c.kept, std::move(c.warnings), 0.0, false, 0, {});
            }
            if (!lr.has_value) return Step::Next;
        }
        line_warnings(lr, c.warnings);
        return finish(c.kept, std::move(c.warnings), lr.raw, lr.stated, lr.rows_used, lr.detail_vals);
    }

    // Business lines, each with its own grand-total row (the last one perhaps
    // without): their amounts add up, and a last total row over every line
    // stands for them when it agrees.
    Step read_business_lines(Candidate& c) {
        LinesSum sum;
        for (const Line& line : c.lines) add_line(c, line, sum);
        if (sum.amounts.empty() && sum.left_out.size() == c.lines.size()) return Step::Next;
        for (const auto& name : sum.left_out)
            c.warnings.push_back("표 '" + caption40_ + "'의 '" + name +
                                 "' 부문은 수주잔고 금액 칸에 값이 없어 합계에서 뺐습니다.");
        double raw = num::sum(sum.amounts);
        if (sum.amounts.empty())
            c.warnings.push_back(nil_warning());
        else if (sum.parts.size() >= 2)
            c.warnings.push_back(lines_summed_warning(sum));
        grand_total_over_lines(c, sum, raw);
        return finish(c.kept, std::move(c.warnings), raw, sum.all_stated && !sum.amounts.empty(), sum.rows_used,
                      sum.detail_vals);
    }

    // One business line into the sum: its amount, the 수량 column that files
    // it, 0 for '-' only, or left out without a value.
    void add_line(Candidate& c, const Line& line, LinesSum& sum) {
        const std::string name = line_name(line);
        const bool open = c.trailing_added && &line == &c.lines.back();
        LineRead lr = read_line(line.kept, line.totals, *c.col);
        if (!lr.has_value && read_unfiled(c, line, line.first_ri, line.end_ri, &name, lr) == Unfiled::Nil) {
            sum.parts.push_back("'" + name + "' 0억원");
            return;  // the line states no backlog
        }
        if (!lr.has_value) {
            sum.left_out.push_back(name);
            return;
        }
        line_warnings(lr, c.warnings);
        sum.amounts.push_back(lr.raw);
        sum.detail_vals.insert(sum.detail_vals.end(), lr.detail_vals.begin(), lr.detail_vals.end());
        sum.all_stated = sum.all_stated && lr.stated;
        sum.rows_used += lr.rows_used;
        sum.parts.push_back("'" + name + "' " + amount_text(lr.raw * factor_) + "억원");
        if (open) sum.open_line = name;
    }

    // The lines summed, the first ten by name and the count of the rest.
    std::string lines_summed_warning(const LinesSum& sum) const {
        constexpr size_t kNamed = 10;
        std::string listed;
        for (size_t i = 0; i < sum.parts.size() && i < kNamed; ++i) listed += (i ? ", " : "") + sum.parts[i];
        if (sum.parts.size() > kNamed) listed += " 외 " + std::to_string(sum.parts.size() - kNamed) + "개 부문";
        return "표 '" + caption40_ +
               (sum.open_line.empty()
                    ? "'는 사업부문마다 합계행이 있어 부문별 수주잔고를 더했습니다: "
                    : "'는 사업부문별로 나뉘어 있어 부문별 수주잔고를 더했습니다(합계행이 없는 마지막 '" +
                          sum.open_line + "' 부문은 그 행들로 읽었습니다): ") +
               listed + ".";
    }

    // A last total row over every line: the table's own grand total, taken
    // for the lines' sum when it agrees with it.
    void grand_total_over_lines(Candidate& c, LinesSum& sum, double& raw) {
        std::vector<double> tail_vals;
        for (const DetailRow* r : c.lines.back().tail)
            if (const double* v = num_at(r->nums, *c.col)) tail_vals.push_back(*v);
        if (tail_vals.empty()) return;
        const double g = *std::max_element(tail_vals.begin(), tail_vals.end());
        if (std::fabs(g - raw) <= num::max(std::fabs(g) * 0.01, 1.0)) {
            raw = g;
            sum.all_stated = true;
            sum.rows_used = 1;
        } else {
            c.warnings.push_back("표 '" + caption40_ + "'의 마지막 합계행(" + amount_text(g * factor_) +
                                 "억원)이 부문 합계를 더한 값(" + amount_text(raw * factor_) +
                                 "억원)과 달라 부문 합계를 더한 값을 사용합니다.");
        }
    }

    // -- Warnings and the result ---------------------------------------------

    // What a line's stated total and contract rows said to each other.
    void line_warnings(const LineRead& lr, std::vector<std::string>& warnings) const {
        if (lr.broken_total)
            warnings.push_back("표 '" + caption40_ + "'의 합계행에 적힌 수주잔고(" +
                               amount_text(*lr.broken_total * factor_) + "억원)가 세부행 합(" +
                               amount_text(lr.detail_sum * factor_) +
                               "억원)보다 작습니다. 같은 행의 다른 칸은 세부합과 맞아 그 칸 표기가 깨진 것으로 "
                               "보고 세부행 합을 사용합니다.");
        if (lr.unsettled)
            warnings.push_back("표 '" + caption40_ +
                               "'의 합계행이 여러 개인데 어느 것이 전체 합계인지 확정하지 못해 세부행을 더했습니다.");
        if (lr.differing_total)
            warnings.push_back("표 '" + caption40_ + "'의 합계행(" + amount_text(*lr.differing_total * factor_) +
                               "억원)과 세부행 합(" + amount_text(lr.detail_sum * factor_) +
                               "억원)이 다릅니다. 원문 명시값인 합계행을 사용합니다.");
    }

    std::string nil_warning() const {
        return "표 '" + caption40_ + "'의 수주잔고 금액 칸이 모두 '-'라 수주잔고가 없는 것(0)으로 읽었습니다.";
    }

    // The table's record: its amount (in its own unit and in 억원), the
    // contract rows' keys, the unit and the warnings, the unit's last.
    Step finish(const std::vector<const DetailRow*>& kept, std::vector<std::string> warnings, double raw,
                bool stated, long long rows_used, const std::vector<double>& detail_vals) {
        if (!default_unit_) warnings.emplace_back(kAssumedUnitWarning);
        if (foreign_) warnings.push_back(foreign_unit_warning(*default_unit_));
        DetailResult& out = out_;
        out.kind = DetailResult::Record;
        std::unordered_set<std::string> seen;
        for (const DetailRow* r : kept) {
            if (r->labels.empty()) continue;
            std::string key = without_blanks(longest_label(r->labels));
            if (seen.insert(key).second) out.keys.push_back(std::move(key));
        }
        out.caption = text::head(table_.caption, 80);
        out.unit_declared = default_unit_ && !default_unit_->empty();
        out.unit = out.unit_declared ? std::string(*default_unit_) : std::string(kAssumedUnitLabel);
        out.foreign = foreign_;
        out.source_rows = static_cast<long long>(rows_.size());
        out.stated_total = stated;
        out.rows_used = rows_used;
        out.raw_sum = raw;
        out.eok_sum = num::round(raw * factor_, 2);
        for (size_t i = 0; i < detail_vals.size(); ++i) {
            const double v = detail_vals[i] * factor_;
            if (i == 0 || v > out.max_detail) out.max_detail = v;
        }
        out.warnings = std::move(warnings);
        return Step::Done;
    }

    const Table& table_;
    const Rows& rows_;
    const bool allow_rollforward_;
    const Unit default_unit_;
    const std::string caption30_, caption40_;  // the caption as warnings show it
    const bool foreign_;
    const double factor_;  // the table's unit to 억원 (1 for a foreign unit)
    std::vector<std::optional<ParsedRow>> parsed_;  // each row as read, once read
    std::vector<std::string> norm_;                 // a header candidate's cells without blanks
    std::vector<std::string_view> label_views_;     // scratch of parsed_row
    std::vector<bool> is_num_;                      // scratch of parsed_row
    DetailResult out_;
};

}  // namespace

DetailResult contract_detail(const Table& table, bool allow_rollforward) {
    return ContractReader(table, allow_rollforward).read();
}

}  // namespace velquin::bookedwork::snapshot
