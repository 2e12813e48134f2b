// The span grid of a table, shared by the document tables of _gridwell and the
// form grid of _keyfiling: every row of the table's own (rows of nested tables
// belong to those), its cells unfolded over the columns and rows they span.
//
// Spans are honoured over the rows and columns the table has. A row span
// taller than the table simply ends with it (kGridSpan). A column span fills
// at most as many columns as the table is wide (table_width: the widest of
// its rows, a cell wider than 40 columns counting one), and never less than
// 40: DART's subsidiary lists put a header of 238 columns over rows of 240
// cells. The grid is built under a position budget: spans carried into short
// rows multiply positions (40 cells spanning every row of 100,000 empty rows
// would unfold to 4 million positions from 1 MB of markup), so every position
// is counted while a row fills, and a document that would pass the budget is
// given up (it gives no tables).
#pragma once
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "velquin/core/budget.hpp"
#include "velquin/documents/table_rules.hpp"

namespace velquin::tables {

// Grid positions one document may unfold (all its tables together): one for
// every 4 bytes of input, at least 1,000,000 (what any document of up to
// 4 MB may unfold). A cell that spans nothing takes at least 9 bytes of markup
// ("<TD>1</TD>") for its one position; the reports measured unfold 0.003 to
// 0.012 positions per byte, 62,000 at most. A position costs about 20 bytes
// while the grid and its records are built, so the budget holds that to 5
// times the input (20 MB for the smallest).
// Past it the document gives no tables.
inline constexpr uint64_t kMinPositionBudget = 1'000'000;
inline uint64_t position_budget(uint64_t input_bytes) { return std::max(kMinPositionBudget, input_bytes / 4); }

using velquin::Budget;

// What one cell puts into its row: `first` at its first column, `rest` at
// each further column it spans; both are carried into the rows it spans.
struct CellValues {
    uint32_t first = 0, rest = 0;
};

// The working space of unfold_table over a model whose references are `Ref`,
// kept by a caller that unfolds many tables so that its buffers are
// allocated once.
template <class Ref>
struct UnfoldScratch {
    struct Carry {
        uint32_t rows = 0;  // rows still to fill; 0: no carry
        uint32_t value = 0;
    };
    std::vector<Carry> carry;
    std::vector<Ref> cells;  // the row's cells
    std::vector<uint32_t> row;
};

namespace detail {

// The unfolding of unfold_table, a cell spanning `colspan_of(cell)` columns
// (at least 1).
template <class M, class IsCell, class ColSpan, class OnCell, class OnRow>
bool unfold_rows(const M& m, typename M::Ref table, Budget& budget, IsCell& is_cell, ColSpan&& colspan_of,
                 OnCell& on_cell, OnRow& on_row, UnfoldScratch<typename M::Ref>& scratch) {
    using Ref = typename M::Ref;
    using Carry = typename UnfoldScratch<Ref>::Carry;
    std::vector<Carry>& carry = scratch.carry;
    std::vector<Ref>& cells = scratch.cells;
    std::vector<uint32_t>& row = scratch.row;
    carry.clear();
    size_t carried = 0;  // columns with a carry
    bool ok = true;
    xml::generic::walk(m, table, [&](Ref x) {
        if (x == table) return Walk::Descend;
        if (!m.is_element(x) || is_kind(m, x, TagKind::Table)) return Walk::Skip;  // nested rows are their table's
        if (!is_kind(m, x, TagKind::Row)) return Walk::Descend;
        cells.clear();
        for (Ref c = m.first_child(x); c != M::none; c = m.next_sibling(c))
            if (is_cell(c)) cells.push_back(c);
        row.clear();
        size_t col = 0, next = 0;
        for (;;) {
            if (carried && col < carry.size() && carry[col].rows) {
                if (!budget.take(1)) break;
                row.push_back(carry[col].value);
                if (--carry[col].rows == 0) --carried;
                ++col;
                continue;
            }
            if (next >= cells.size()) break;
            Ref cell = cells[next++];
            CellValues values;
            if (!on_cell(cell, values)) {
                ok = false;
                break;
            }
            int colspan = colspan_of(cell), rowspan = span(m, cell, Span::Row, kGridSpan);
            if (!budget.take(static_cast<uint64_t>(colspan))) break;
            for (int off = 0; off < colspan; ++off, ++col) {
                uint32_t value = off == 0 ? values.first : values.rest;
                row.push_back(value);
                if (rowspan > 1) {
                    if (col >= carry.size()) carry.resize(col + 1);
                    if (!carry[col].rows) ++carried;
                    carry[col] = Carry{static_cast<uint32_t>(rowspan - 1), value};
                }
            }
        }
        if (!ok || budget.exceeded) {
            ok = false;
            return Walk::Stop;
        }
        on_row(row);
        return Walk::Descend;
    });
    return ok;
}

}  // namespace detail

// The width of `table` that bounds its column spans: the most columns any of
// its rows fills, unfolded as unfold_table unfolds them but with a cell that
// spans more than kMaxColspan columns counting one (the width that such a
// cell is to fill is the table's own, not one the cell makes), and at least
// kMaxColspan. Its positions are taken from `budget` as the grid's are, so
// that the measure costs no more than the budget allows; 0 when it ran out.
template <class M, class IsCell>
int table_width(const M& m, typename M::Ref table, Budget& budget, IsCell& is_cell) {
    UnfoldScratch<typename M::Ref> scratch;
    size_t widest = kMaxColspan;
    auto on_cell = [](typename M::Ref, CellValues&) { return true; };
    auto on_row = [&](const std::vector<uint32_t>& row) { widest = std::max(widest, row.size()); };
    auto colspan = [&](typename M::Ref cell) {
        int n = span(m, cell, Span::Col, kGridSpan);
        return n > kMaxColspan ? 1 : n;
    };
    if (!detail::unfold_rows(m, table, budget, is_cell, colspan, on_cell, on_row, scratch)) return 0;
    return static_cast<int>(std::min<size_t>(widest, kGridSpan));
}

// Unfolds the rows of `table`, in document order:
//   * a row is an element tagged "tr" whose owner table is `table` (the walk
//     does not enter nested tables); its cells are its direct children for
//     which `is_cell(ref)` holds;
//   * the row fills from column 0: a column with a pending carry takes it
//     (the carry counts down), else the next cell puts `on_cell(ref, values)`
//     into as many columns as it spans, each of which it carries into the
//     next rowspan - 1 rows that reach it (replacing a carry there), as far
//     as the table has such rows; filling ends when no cell is left and the
//     column has no carry. A cell spans as many columns as it says, up to
//     the table's width (table_width, measured once, at the first cell that
//     spans more than kMaxColspan columns: other tables never pay for it);
//   * `on_row(std::vector<uint32_t>& row)` then gets the row's values (empty
//     rows too); it may move them away.
// `on_cell` returns false to give the document up. Returns false when the
// document is given up: by `on_cell` or because `budget` ran out (then
// `budget.exceeded` is set); the rows passed so far are not to be used.
// `scratch`: working space, emptied first.
template <class M, class IsCell, class OnCell, class OnRow>
bool unfold_table(const M& m, typename M::Ref table, Budget& budget, IsCell&& is_cell, OnCell&& on_cell,
                  OnRow&& on_row, UnfoldScratch<typename M::Ref>& scratch) {
    int width = -1;  // not measured yet
    auto colspan = [&](typename M::Ref cell) {
        int n = span(m, cell, Span::Col, kGridSpan);
        if (n <= kMaxColspan) return n;
        if (width < 0) width = table_width(m, table, budget, is_cell);
        return std::max(1, std::min(n, width));  // 1 when the budget ran out: taking it fails
    };
    return detail::unfold_rows(m, table, budget, is_cell, colspan, on_cell, on_row, scratch);
}

template <class M, class IsCell, class OnCell, class OnRow>
bool unfold_table(const M& m, typename M::Ref table, Budget& budget, IsCell&& is_cell, OnCell&& on_cell,
                  OnRow&& on_row) {
    UnfoldScratch<typename M::Ref> scratch;
    return unfold_table(m, table, budget, is_cell, on_cell, on_row, scratch);
}

}  // namespace velquin::tables
