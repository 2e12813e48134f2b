// The scan's two Markdown reports: the company table, and the sector table
// built from a per-sector aggregation of all rows.
//
// A sector is described by medians and shares, never by means, so that one
// mis-entered amount or a growth over a near-zero base cannot carry it; sectors
// with fewer than _MIN_SECTOR_FIRMS companies are left out and counted.
//
// Every figure is computed with the host's own arithmetic, sort and format on
// the values as given, so a cell shows what the same expression gives in Python.
#include <Python.h>

#include <cmath>
#include <string>
#include <vector>

#include "velquin/core/text.hpp"
#include "velquin/market_data/_earnings.hpp"

namespace velquin::earnings {
namespace {

// Smaller sectors are dropped in aggregate_sectors and counted as excluded in the sector report's
// footnote.
constexpr long kMinSectorFirms = 3;
// The width passed to short_text for the sector and product cells.
constexpr long kShortCell = 28;

// f"{value}"
std::string shown(py::handle value) { return velquin::format(value, ""); }

// A host rich comparison, with -1 (an exception) re-raised. Ints and floats are compared exactly.
bool compare(py::handle a, py::handle b, int op) {
    int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), op);
    if (r < 0) throw_py();
    return r == 1;
}

// `min(a, b)`: the first of two equal values.
py::object smaller(py::handle a, py::handle b) {
    // With top_n 20 and 7 rows this gives 7. With equal values, a is returned.
    return py::reinterpret_borrow<py::object>(compare(b, a, Py_LT) ? b : a);
}

// Median as the statistics library computes it: the middle value of the
// sorted list, or the mean of the two middle ones. Never called on an empty list.
py::object median(py::handle values) {
    // Sorted with the host's ordering.
    py::list data = builtin("sorted")(values);
    const size_t n = py::len(data);
    // With an odd count, the middle one is taken, so [1, 5, 9] gives 5.
    if (n % 2 == 1) return data[n / 2];
    // With an even count, the two middle values are averaged: [1, 3, 5, 9] gives (3 + 5) / 2 =
    // 4.0. True division makes the result a float even for ints.
    py::object sum = steal_checked(PyNumber_Add(data[n / 2 - 1].ptr(), data[n / 2].ptr()));
    return steal_checked(PyNumber_TrueDivide(sum.ptr(), py::int_(2).ptr()));
}

// f"{share * 100:.0f}%"
std::string percent_share(py::handle share) {
    // For example, 2/3 becomes 66.66… and ".0f" gives "67%".
    py::object scaled = steal_checked(PyNumber_Multiply(share.ptr(), py::int_(100).ptr()));
    return velquin::format(scaled, ".0f") + "%";
}

std::string cell(py::handle text) { return to_utf8(text); }

// "연결" / "별도", or the statement kind as given.
std::string fs_label(py::handle fs_div) {
    if (equals(fs_div, py::str("CFS"))) return "연결";
    if (equals(fs_div, py::str("OFS"))) return "별도";
    return shown(fs_div);
}

// ALL / KOSPI / KOSDAQ for the keywords, else a caller's list. The keyword is
// recognised as the universe resolution recognises it: blanks at both ends
// removed, any letter case.
std::string universe_label(py::handle universe) {
    // For example, "  Kospi " becomes "KOSPI", while "A,B" becomes "지정 리스트".
    py::object given = truthy(universe) ? py::reinterpret_borrow<py::object>(universe) : py::object(py::str(""));
    py::object u = given.attr("strip")(py::str(" "));
    py::object low = u.attr("lower")();
    if (contains(py::make_tuple("all", "kospi", "kosdaq"), low)) return to_utf8(u.attr("upper")());
    return "지정 리스트";
}

std::string join_lines(const std::vector<std::string>& lines) { return text::join(lines, "\n"); }

// The scan's warnings, one italic line each: the last lines of both reports.
void warning_lines(std::vector<std::string>& lines, py::handle warnings) {
    for (py::handle w : warnings) lines.push_back("_⚠️ " + shown(w) + "_");
}

}  // namespace

// Rows whose sector fails the truth test after stripping are skipped. Each kept sector yields one
// SectorAgg built from its medians and shares.
py::list aggregate_sectors(py::handle rows) {
    State& st = *state;
    const State::Keys& k = st.k;
    // Rows by sector key, keys in order of first appearance.
    py::dict by_sector;
    for (py::handle row : rows) {
        py::object sector = row.attr(k.sector);
        // A falsy sector is replaced by k.empty before the same truth test.
        py::object key = truthy(sector) ? py::object(sector.attr("strip")()) : py::object(k.empty);
        if (!truthy(key)) continue;
        py::list fresh;
        // A single lookup either returns the sector's existing list (borrowed) or inserts the new
        // one.
        PyObject* group = PyDict_SetDefault(by_sector.ptr(), key.ptr(), fresh.ptr());
        if (!group || PyList_Append(group, row.ptr()) < 0) throw_py();
    }

    py::str turn_mark("흑전");
    py::int_ zero(0);
    py::list out;
    for (auto item : by_sector) {
        py::list group = py::reinterpret_borrow<py::list>(item.second);
        const long n = static_cast<long>(py::len(group));
        // A sector with only two rows is skipped here.
        if (n < kMinSectorFirms) continue;
        long turnaround = 0, increased = 0;
        py::list op_yoys, rev_yoys;
        for (py::handle row : group) {
            py::object note = row.attr(k.note);
            if (truthy(note)) {
                // This is substring membership, so a note holding both the operating and net
                // turnaround marks still counts the row once.
                int has = PySequence_Contains(note.ptr(), turn_mark.ptr());
                if (has < 0) throw_py();
                turnaround += has;
            }
            py::object op_yoy = row.attr(k.op_yoy);
            if (!op_yoy.is_none()) {
                op_yoys.append(op_yoy);
                // Only a strictly positive change counts as an increase. A change of zero does
                // not.
                if (compare(op_yoy, zero, Py_GT)) ++increased;
            }
            py::object rev_yoy = row.attr(k.rev_yoy);
            if (!rev_yoy.is_none()) rev_yoys.append(rev_yoy);
        }
        // int / int as the host divides: correctly rounded (both far below 2**53).
        const size_t known = py::len(op_yoys);
        py::dict kw;
        kw["sector"] = item.first;
        kw["n"] = py::int_(n);
        // The increase share uses only rows with a known change. For example, 3 increases among 4
        // known changes gives 0.75. With no known changes it is None.
        kw["op_inc_ratio"] = known ? py::object(py::float_(static_cast<double>(increased) / static_cast<double>(known)))
                                   : py::object(py::none());
        kw["turnaround"] = py::int_(turnaround);
        // The turnaround share uses every row in the sector. n is at least kMinSectorFirms here,
        // so it is never divided by zero.
        kw["turn_ratio"] = py::float_(static_cast<double>(turnaround) / static_cast<double>(n));
        kw["op_yoy_median"] = known ? median(op_yoys) : py::object(py::none());
        kw["rev_yoy_median"] = py::len(rev_yoys) ? median(rev_yoys) : py::object(py::none());
        out.append(call_kw(st.SectorAgg, kw));
    }
    return out;
}

py::str format_sector_markdown(const ReportArgs& a) {
    State& st = *state;
    py::list aggs = aggregate_sectors(a.rows);

    // Sectors by (increase share, operating-profit median, turnaround share), a
    // missing share or median lowest; stable, so equal keys keep their order.
    py::float_ lowest(-INFINITY);
    py::str ratio_name("op_inc_ratio"), median_name("op_yoy_median"), turn_name("turn_ratio");
    py::list keys;
    for (py::handle agg : aggs) {
        py::object ratio = agg.attr(ratio_name), med = agg.attr(median_name);
        keys.append(py::make_tuple(ratio.is_none() ? py::object(lowest) : ratio,
                                   med.is_none() ? py::object(lowest) : med, agg.attr(turn_name)));
    }
    const bool ascending = equals(a.direction, py::str("asc"));
    // Indices are sorted by the precomputed keys. Only "asc" sorts ascending; any other direction
    // sorts descending.
    py::object order = builtin("sorted")(builtin("range")(py::len(aggs)), py::arg("key") = keys.attr("__getitem__"),
                                         py::arg("reverse") = !ascending);
    py::list ordered;
    for (py::handle i : order) ordered.append(aggs[i]);
    // `ordered[:top_n]`, following Python slicing: None keeps every sector, and a negative value
    // drops sectors from the end.
    py::object cut = steal_checked(PySlice_New(nullptr, a.top_n.ptr(), nullptr));
    py::object top = steal_checked(PyObject_GetItem(ordered.ptr(), cut.ptr()));

    py::set with_data;
    // Distinct sector values among rows with a truthy sector. For example, 10 such sectors with 7
    // aggregated reports 3 excluded.
    for (py::handle row : a.rows) {
        py::object sector = row.attr(st.k.sector);
        if (truthy(sector)) with_data.add(sector);
    }
    const long excluded = static_cast<long>(py::len(with_data)) - static_cast<long>(py::len(aggs));
    const std::string min_firms = std::to_string(kMinSectorFirms);

    std::vector<std::string> lines;
    lines.push_back("# 섹터 실적 스캐닝 — " + shown(a.period) + " (" + universe_label(a.universe) + ", " +
                    fs_label(a.fs_div) + " 기준)");
    lines.push_back("");
    lines.push_back("조회 회사: " + shown(a.universe_size) + " / 데이터 보유: " + shown(a.data_count) +
                    " / 집계 섹터: " + std::to_string(py::len(aggs)) + "개(회사 " + min_firms +
                    "+ 기준) / 정렬: 영익증가비율 " + shown(a.direction) + " / Top " +
                    shown(smaller(a.top_n, py::int_(py::len(top)))));
    lines.push_back("");
    lines.push_back("| 순위 | 섹터 (KSIC 업종) | 회사수 | 영익↑비율 | 흑전 | 흑전비율 | 영익 YoY 중앙 | 매출 YoY 중앙 |");
    lines.push_back("|---:|---|---:|---:|---:|---:|---:|---:|");
    py::int_ short_limit(kShortCell);
    size_t i = 0;
    for (py::handle agg : top) {
        py::object ratio = agg.attr(ratio_name);
        // A share that is None shows "N/A". Medians go through fmt_pct, which also receives None.
        lines.push_back("| " + std::to_string(++i) + " | " + cell(short_text(agg.attr("sector"), short_limit)) +
                        " | " + shown(agg.attr("n")) + " | " + (ratio.is_none() ? "N/A" : percent_share(ratio)) +
                        " | " + shown(agg.attr("turnaround")) + " | " + percent_share(agg.attr(turn_name)) + " | " +
                        cell(fmt_pct(agg.attr(median_name))) + " | " + cell(fmt_pct(agg.attr("rev_yoy_median"))) +
                        " |");
    }
    // A placeholder row keeps the table well-formed when no sector qualifies.
    if (i == 0) lines.push_back("| - | (집계 가능 섹터 없음) | - | - | - | - | - | - |");
    lines.push_back("");
    lines.push_back(
        "_영익↑비율 = (영익 YoY > 0 회사) / (YoY 산출 가능 회사) — 흑자였든 적자였든 작년보다 영익이 늘었나. "
        "흑전비율 = (영업/순익 흑전 회사) / (섹터 내 데이터 보유 회사) — 적자→흑자만. 둘은 다른 시그널. "
        "YoY는 **중앙값**(이상치 면역). 테마(원전·AI반도체 등)는 KSIC를 가로질러 안 잡힘 — 개별 종목·사업보고서로 확인._");
    lines.push_back("_시간축: 실적 기간은 " + shown(a.period) +
                    ", 공시 접수일은 회사별로 다릅니다. 섹터 집계는 공시일을 섞어 본 요약이므로 주가·수급 반응은 "
                    "종목별 scan 결과의 공시 접수일 기준 전후 거래일로 비교하세요._");
    lines.push_back("_데이터 결측 " + shown(a.missing) + "건 · 회사 " + min_firms + "개 미만 제외 섹터 " +
                    std::to_string(excluded) + "개 · 새로 조회 " + shown(a.api_fetched) + "건 · 이전 조회 결과 사용 " +
                    shown(a.cache_hits) + "건._");
    // The flagged-count line appears only when the count is truthy, so zero or None leaves it out.
    if (truthy(a.flagged_count)) {
        lines.push_back("_⚠원본확인 " + shown(a.flagged_count) +
                        "건: 비현실적 규모 원본 오류 의심 (중앙값 집계라 섹터 통계엔 영향 미미)._");
    }
    // The scan's warnings are always the last lines.
    warning_lines(lines, a.warnings);
    return from_utf8(join_lines(lines));
}

// `rows` here holds the already-chosen top rows, each printed in the order given.
py::str format_markdown(const ReportArgs& a) {
    State& st = *state;
    const State::Keys& k = st.k;
    // The prior-year label for the YoY footnote. For example, 2026 with "11013" gives "2025Q1".
    py::object prior_year = steal_checked(PyNumber_Subtract(a.year.ptr(), py::int_(1).ptr()));
    const std::string prev_label = to_utf8(period_label(prior_year, a.reprt_code));
    // basis_note's text is appended to the footnote about amount units.
    const std::string note = to_utf8(basis_note(a.reprt_code, a.rows));

    std::vector<std::string> lines;
    lines.push_back("# 분기 실적 스캐닝 — " + shown(a.period) + " (" + universe_label(a.universe) + ", " +
                    fs_label(a.fs_div) + " 기준)");
    lines.push_back("");
    lines.push_back("조회 회사: " + shown(a.universe_size) + " / 데이터 보유: " + shown(a.data_count) + " / 정렬: " +
                    shown(a.sort_by) + " " + shown(a.direction) + " / Top " +
                    shown(smaller(a.top_n, py::int_(py::len(a.rows)))));
    lines.push_back("");
    lines.push_back(
        "| 순위 | 회사 (corp_code) | 공시일 | 주요제품 | 매출 | 매출 YoY | 영업이익 | OP YoY | 순이익 | NI YoY | OP 마진 | 비고 |");
    lines.push_back("|---:|---|---|---|---:|---:|---:|---:|---:|---:|---:|---|");
    py::int_ short_limit(kShortCell);
    size_t i = 0;
    for (py::handle row : a.rows) {
        py::object filing_date = row.attr(k.filing_date), rcept_no = row.attr(k.rcept_no);
        // The receipt number is appended in a code span only when it is truthy, even after "N/A".
        std::string filing = truthy(filing_date) ? shown(filing_date) : "N/A";
        if (truthy(rcept_no)) filing += " (`rcept_no=" + shown(rcept_no) + "`)";
        // A missing margin shows "N/A" here. The other amounts and changes go to fmt_won and
        // fmt_pct as they are.
        py::object margin = row.attr(k.op_margin);
        lines.push_back("| " + std::to_string(++i) + " | " + shown(row.attr(k.corp_name)) + " (" +
                        shown(row.attr(k.corp_code)) + ") | " + filing + " | " +
                        cell(short_text(row.attr(k.product), short_limit)) + " | " + cell(fmt_won(row.attr(k.rev))) +
                        " | " + cell(fmt_pct(row.attr(k.rev_yoy))) + " | " + cell(fmt_won(row.attr(k.op))) + " | " +
                        cell(fmt_pct(row.attr(k.op_yoy))) + " | " + cell(fmt_won(row.attr(k.ni))) + " | " +
                        cell(fmt_pct(row.attr(k.ni_yoy))) + " | " + (margin.is_none() ? "N/A" : cell(fmt_pct(margin))) +
                        " | " + shown(row.attr(k.note)) + " |");
    }
    // Placeholder row when no company has data.
    if (i == 0) lines.push_back("| - | (데이터 없음) | - | - | - | - | - | - | - | - | - | - |");
    lines.push_back("");
    lines.push_back("_금액 단위: 조/억 자동 절사. YoY는 전년동기(" + prev_label + ") 대비. " + note + "_");
    lines.push_back("_시간축: 실적 기간은 " + shown(a.period) +
                    ", 공시 접수일은 회사별로 다릅니다. 주가·수급 반응은 마감일 일괄 기준이 아니라 각 회사의 공시 접수일 "
                    "기준 전후 거래일로 비교하세요. Tidemark가 함께 설치되어 있으면 event_date=공시일로 이어서 확인하세요._");
    lines.push_back("_데이터 결측 " + shown(a.missing) + "건 · 새로 조회 " + shown(a.api_fetched) +
                    "건 · 이전 조회 결과 사용 " + shown(a.cache_hits) + "건._");
    if (truthy(a.flagged_count)) {
        lines.push_back("_⚠원본확인 " + shown(a.flagged_count) +
                        "건: 매출/이익이 비현실적 규모 (1,000조↑) — DART 원본 기재 오류 의심. 값은 미가공, corp_code로 "
                        "원문 대조 권장._");
    }
    warning_lines(lines, a.warnings);
    return from_utf8(join_lines(lines));
}

void def_reports(py::module_& m, State& st) {
    // Kept in state and exposed to Python as one object.
    st.min_sector_firms = py::int_(kMinSectorFirms);
    m.attr("_MIN_SECTOR_FIRMS") = st.min_sector_firms;
    m.def("aggregate_sectors", &aggregate_sectors, py::arg("rows"),
          "SectorAgg records of the rows' sectors with at least _MIN_SECTOR_FIRMS companies, in order of first "
          "appearance.");
    m.def(
        "_format_sector_markdown",
        [](py::object rows, py::object period, py::object universe, py::object fs_div, py::object direction,
           py::object top_n, py::object universe_size, py::object data_count, py::object missing,
           py::object flagged_count, py::object api_calls, py::object cache_hits, py::object api_fetched,
           py::object warnings) {
            // Fields are filled positionally in ReportArgs order. The sector report has no year,
            // report code or sort key, so those slots are None.
            ReportArgs a{rows,          period,        py::none(), py::none(), universe,   fs_div,
                         py::none(),    direction,     top_n,      universe_size, data_count, missing,
                         flagged_count, api_calls,     cache_hits, api_fetched,   warnings};
            return format_sector_markdown(a);
        },
        py::kw_only(), py::arg("rows"), py::arg("period"), py::arg("universe"), py::arg("fs_div"),
        py::arg("direction"), py::arg("top_n"), py::arg("universe_size"), py::arg("data_count"), py::arg("missing"),
        py::arg("flagged_count"), py::arg("api_calls"), py::arg("cache_hits"), py::arg("api_fetched"),
        py::arg("warnings"), "The sector report of a scan (Korean Markdown).");
    m.def(
        "_format_markdown",
        [](py::object top, py::object period, py::object year, py::object reprt_code, py::object universe,
           py::object fs_div, py::object sort_by, py::object direction, py::object top_n, py::object universe_size,
           py::object data_count, py::object missing, py::object flagged_count, py::object api_calls,
           py::object cache_hits, py::object api_fetched, py::object warnings) {
            // The top rows take the rows slot that format_markdown walks.
            ReportArgs a{top,           period,    year,       reprt_code,  universe,      fs_div,
                         sort_by,       direction, top_n,      universe_size, data_count,  missing,
                         flagged_count, api_calls, cache_hits, api_fetched, warnings};
            return format_markdown(a);
        },
        py::kw_only(), py::arg("top"), py::arg("period"), py::arg("year"), py::arg("reprt_code"), py::arg("universe"),
        py::arg("fs_div"), py::arg("sort_by"), py::arg("direction"), py::arg("top_n"), py::arg("universe_size"),
        py::arg("data_count"), py::arg("missing"), py::arg("flagged_count"), py::arg("api_calls"),
        py::arg("cache_hits"), py::arg("api_fetched"), py::arg("warnings"), "The company report of a scan (Korean Markdown).");
}

}  // namespace velquin::earnings
