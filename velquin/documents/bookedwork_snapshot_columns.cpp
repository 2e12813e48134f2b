// Column finders, stated-total checks, scenario twins and amount equality of
// the backlog snapshot. Plain C++ over numbers and texts; the Python-facing
// wrappers live in bookedwork_snapshot.cpp.
#include "velquin/documents/bookedwork_snapshot.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <tuple>
#include <numeric>
#include <unordered_map>

#include "velquin/core/num.hpp"
#include "velquin/core/text.hpp"

namespace velquin::bookedwork::snapshot {

namespace {

std::string without_blanks(std::string_view s) { return text::replace_all(s, " ", ""); }

}  // namespace

const double* num_at(const NumRow& row, long long col) {
    for (const auto& [c, v] : row)
        if (c == col) return &v;
    return nullptr;
}

bool same_amount(double left, double right) {
    return std::fabs(left - right) <= num::max(std::fabs(left) * 1e-9, 0.01);
}

bool same_amount_rel(double left, double right) {
    if (left <= 0 || right <= 0) return false;
    return std::fabs(left - right) <= num::max(std::fabs(left) * 1e-4, 0.01);
}

std::optional<size_t> grand_total(const std::vector<double>& values) {
    if (values.empty()) return std::nullopt;
    if (values.size() == 1) return 0;
    // Descending, equal values in their given order (the host's sorted(reverse=True)).
    std::vector<size_t> order(values.size());
    std::iota(order.begin(), order.end(), size_t{0});
    std::stable_sort(order.begin(), order.end(),
                     [&](size_t a, size_t b) { return values[a] > values[b]; });
    const double grand = values[order[0]];
    std::vector<double> rest;
    rest.reserve(order.size() - 1);
    for (size_t i = 1; i < order.size(); ++i) rest.push_back(values[order[i]]);
    const double tol = num::max(std::fabs(grand) * 0.01, 1.0);
    if (std::fabs(grand - num::sum(rest)) <= tol) return order[0];
    const size_t n = rest.size();
    if (n > static_cast<size_t>(kMaxTotalRowsToCombine)) return std::nullopt;
    // Subsets by size, each size in itertools.combinations order.
    std::vector<size_t> idx;
    std::vector<double> combo;
    for (size_t k = 1; k <= n; ++k) {
        idx.resize(k);
        std::iota(idx.begin(), idx.end(), size_t{0});
        while (true) {
            combo.clear();
            for (size_t i : idx) combo.push_back(rest[i]);
            if (std::fabs(grand - num::sum(combo)) <= tol) return order[0];
            // Next combination: rightmost index that can still move.
            size_t i = k;
            while (i > 0 && idx[i - 1] == i - 1 + n - k) --i;
            if (i == 0) break;
            ++idx[i - 1];
            for (size_t j = i; j < k; ++j) idx[j] = idx[j - 1] + 1;
        }
    }
    return std::nullopt;
}

bool total_cell_is_broken(const NumRow& total, const std::vector<const DetailRow*>& detail_rows,
                          long long col) {
    std::vector<double> column;
    for (const auto& [c, value] : total) {
        if (c == col) continue;
        column.clear();
        for (const DetailRow* row : detail_rows)
            if (const double* v = num_at(row->nums, c)) column.push_back(*v);
        const double s = num::sum(column);
        if (s == 0) continue;
        if (std::fabs(value - s) <= num::max(std::fabs(value) * 0.01, 1.0)) return true;
    }
    return false;
}

bool is_scenario_twin(const std::vector<std::string>& left, const std::vector<std::string>& right) {
    if (left.size() != right.size()) return false;
    const std::string* a = nullptr;
    const std::string* b = nullptr;
    size_t differing = 0;
    for (size_t i = 0; i < left.size(); ++i) {
        if (left[i] == right[i]) continue;
        if (++differing > 1) return false;
        a = &left[i];
        b = &right[i];
    }
    return differing == 1 && text::contains(*a, "기준") && text::contains(*b, "기준");
}

// Votes of one row (cells in ascending position). The answer is the same as
// walking every triple p < q < r in order: per position r, the number of
// triples that vote for it and the first such triple (p, q) in that order.
// Instead of trying every r for a pair (p, q), the backlog values of the cells
// right of q are kept sorted, and only those near t - |d| are checked (with the
// exact test). Cost O(n^2 log n) plus the number of votes.
struct RowVotes {
    std::vector<long long> count;                  // per cell
    std::vector<std::pair<size_t, size_t>> first;  // per cell: first voting (p, q)
};

void row_votes(const std::vector<std::pair<long long, double>>& cells, RowVotes& out) {
    const size_t n = cells.size();
    out.count.assign(n, 0);
    out.first.assign(n, {SIZE_MAX, SIZE_MAX});
    // Totals that can vote: (cell, total, tolerance), in position order.
    struct Total {
        size_t p;
        double t, tol;
    };
    std::vector<Total> totals;
    for (size_t p = 0; p < n; ++p) {
        const double t = cells[p].second;
        if (t <= 0 || t < kIdentityMinValue) continue;
        totals.push_back(Total{p, t, num::max(t * 0.005, 2.0)});
    }
    if (totals.empty()) return;
    // By total (stable): the windows below then move only rightwards for one q.
    std::stable_sort(totals.begin(), totals.end(), [](const Total& a, const Total& b) { return a.t < b.t; });
    // Backlog values b >= 0 of the cells right of q, sorted by (b, r).
    std::vector<double> rb;
    std::vector<size_t> rr;
    rb.reserve(n);
    rr.reserve(n);
    for (size_t q = n - 1; q-- > 1;) {
        const double nb = cells[q + 1].second;
        if (nb >= 0) {
            // Equal values keep r ascending: the new r is the smallest so far.
            const size_t at = static_cast<size_t>(std::lower_bound(rb.begin(), rb.end(), nb) - rb.begin());
            rb.insert(rb.begin() + static_cast<long>(at), nb);
            rr.insert(rr.begin() + static_cast<long>(at), q + 1);
        }
        if (rb.empty()) continue;
        const double d = std::fabs(cells[q].second);
        size_t lo = 0;  // start of the window of the previous total
        for (const Total& tt : totals) {
            if (tt.p >= q) continue;
            const double t = tt.t, tol = tt.tol;
            // |d| + b >= |d| for every b >= 0: nothing to find when t - |d| is already short.
            if (t - d < -tol) continue;
            const double centre = t - d;
            const double slack = tol + 1e-9 * (std::fabs(t) + d + tol) + 1e-300;
            size_t k = 0, end = rb.size();
            double upper = 0.0;
            const bool windowed = std::isfinite(centre) && std::isfinite(slack);
            if (windowed) {
                const double low = centre - slack;
                while (lo < end && rb[lo] < low) ++lo;
                while (lo > 0 && rb[lo - 1] >= low) --lo;
                k = lo;
                upper = centre + slack;
            }
            for (; k < end; ++k) {
                const double b = rb[k];
                if (windowed && b > upper) break;
                if (!(std::fabs(t - (d + b)) <= tol)) continue;
                const size_t r = rr[k];
                if (out.count[r]++ == 0 || std::make_pair(tt.p, q) < out.first[r]) out.first[r] = {tt.p, q};
            }
        }
    }
}

Vote identity_backlog_column(const std::vector<const NumRow*>& rows) {
    struct Tally {
        long long pos;
        long long count = 0;
        double weight = 0.0;
    };
    std::vector<Tally> tallies;  // in the order of each position's first vote
    std::unordered_map<long long, size_t> where;
    Vote out;
    std::vector<std::pair<long long, double>> cells;
    RowVotes votes;
    std::vector<size_t> voted;
    for (const NumRow* row : rows) {
        if (row->size() < 3) continue;
        ++out.examined;
        cells.assign(row->begin(), row->end());
        std::stable_sort(cells.begin(), cells.end(),
                         [](const auto& a, const auto& b) { return a.first < b.first; });
        row_votes(cells, votes);
        // Positions in the order of their first voting triple (p, q, r).
        voted.clear();
        for (size_t r = 0; r < cells.size(); ++r)
            if (votes.count[r]) voted.push_back(r);
        std::sort(voted.begin(), voted.end(), [&](size_t a, size_t b) {
            return std::tie(votes.first[a].first, votes.first[a].second, a) <
                   std::tie(votes.first[b].first, votes.first[b].second, b);
        });
        for (size_t r : voted) {
            auto [it, fresh] = where.try_emplace(cells[r].first, tallies.size());
            if (fresh) tallies.push_back(Tally{cells[r].first});
            Tally& tally = tallies[it->second];
            const double b = cells[r].second;
            tally.count += votes.count[r];
            // One addition per vote, as the votes come.
            for (long long k = 0; k < votes.count[r]; ++k) tally.weight += b;
        }
    }
    if (out.examined == 0 || tallies.empty()) return out;
    long long required = static_cast<long long>(static_cast<double>(out.examined) * 0.7);
    if (required < 1) required = 1;
    const Tally* best = nullptr;
    for (const Tally& t : tallies) {
        if (t.count < required) continue;
        if (!best || t.weight > best->weight || (t.weight == best->weight && t.count > best->count))
            best = &t;
    }
    if (best) out.col = best->pos;
    return out;
}

const std::vector<std::string> kEndingColumnKeywords = {
    "당기말계약잔액", "기말계약잔액", "기말공사계약잔액", "이월계약잔액",
    "기말계약잔고",   "기말잔액",     "이월잔액",
};

std::optional<long long> ending_column_index(std::span<const std::string_view> header) {
    std::vector<std::string> cells;
    cells.reserve(header.size());
    bool opening = false;
    for (const auto& h : header) {
        cells.push_back(without_blanks(h));
        opening = opening || text::contains(cells.back(), "기초");
    }
    if (!opening) return std::nullopt;
    for (size_t i = 0; i < cells.size(); ++i) {
        const std::string& c = cells[i];
        if (text::starts_with(c, "전기말") || text::starts_with(c, "전반기말")) continue;
        for (const auto& k : kEndingColumnKeywords)
            if (text::contains(c, k)) return static_cast<long long>(i);
    }
    return std::nullopt;
}

std::optional<long long> named_backlog_column(size_t header_width, std::optional<long long> index,
                                              const std::vector<const DetailRow*>& detail_rows) {
    if (!index) return std::nullopt;
    size_t regular = 0, holding = 0;
    for (const DetailRow* row : detail_rows) {
        if (row->width < 0 || static_cast<size_t>(row->width) != header_width) continue;
        ++regular;
        if (num_at(row->nums, *index)) ++holding;
    }
    if (regular == 0 || 2 * regular < detail_rows.size()) return std::nullopt;
    if (2 * holding < regular) return std::nullopt;
    return index;
}

}  // namespace velquin::bookedwork::snapshot
