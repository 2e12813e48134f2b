// The earnings-season scan: what the module's source files share.
//
// One module, several files, one state. Each file defines the names of one
// stage of the scan in its `def_*` function, which the module's init calls in
// the order the stages build on each other (periods and universe, accounts,
// records, row metrics, the fetch, formatting); a later stage reads the tables
// and records of the earlier ones through `state`.
//
// The names the module takes from its collaborators (`velquin._cache`,
// `_firmindex`, `_http`, `_market`, `_safe`, `_validate`) are imported when it
// loads and bound as its own attributes; a failed import fails the load. The
// scan reads them on its own module object at call time (`uses`), so a caller
// or a test that replaces `velquin._earnings.get_multi_acnt` is heard.
#pragma once
#include <pybind11/pybind11.h>

#include <array>

#include "velquin/core/aio.hpp"
#include "velquin/core/py.hpp"
#include "velquin/core/regex.hpp"
#include "velquin/core/state.hpp"

namespace velquin::earnings {
namespace py = pybind11;

// The figure keys of a company's accounts, in the order they stand in the
// mapping: bucket (rev, op, ni) times column (_cur, _prev, _q_cur, _q_prev).
constexpr std::array<const char*, 12> kFigureKeys = {
    "rev_cur", "rev_prev", "rev_q_cur", "rev_q_prev",  //
    "op_cur",  "op_prev",  "op_q_cur",  "op_q_prev",   //
    "ni_cur",  "ni_prev",  "ni_q_cur",  "ni_q_prev"};

struct State {
    py::object module;

    // The names of the collaborators' functions and classes, bound at load as
    // attributes of the module (interned texts; read through `uses`).
    struct Imports {
        py::object EarningsCache, get_earnings_cache;       // velquin._cache
        py::object all_listed, corp_basic_map;              // velquin._firmindex
        py::object get_multi_acnt;                          // velquin._http
        py::object market_stock_codes, meta_map, listed_among;  // velquin._market
        py::object DartApiError;                            // velquin._safe
        py::object normalize_bsns_year, normalize_firmindex;  // velquin._validate
    } imports;

    // Periods.
    re::Twins twins;          // _PERIOD_RE
    py::object period_reprt;  // _PERIOD_REPRT: suffix -> report code
    py::object period_label;  // report code -> display label

    // Accounts.
    py::object rev_names, op_names, ni_names;  // _REV_NAMES, _OP_NAMES, _NI_NAMES (sets)
    py::object schema_v;                       // _ACCOUNTS_SCHEMA_V
    std::array<py::object, 4> basis_names;     // "annual", "cum", "3m", "unknown"
    py::object accounts_layout;                // the 17 keys of an accounts mapping, in order

    // Records and row metrics.
    py::object ScanRow, ScanResult, SectorAgg;
    py::object implausible;  // _IMPLAUSIBLE_WON
    py::object sort_keys;    // _SORT_KEYS

    // Sector aggregation.
    py::object min_sector_firms;  // _MIN_SECTOR_FIRMS

    // Formatting.
    py::object basis_label;  // _BASIS_LABEL

    // Interned texts: the keys of DART's account rows, of the accounts mapping
    // and the fields of a scan row.
    struct Keys {
        py::object corp_code, fs_div, corp_name, account_nm, rcept_no, rcept_dt;
        py::object thstrm_amount, frmtrm_amount, thstrm_add_amount, frmtrm_add_amount;
        py::object filing_date, schema_v, basis;
        std::array<py::object, 12> figures;  // kFigureKeys
        py::object stock_code, rev, rev_yoy, op, op_yoy, ni, ni_yoy, op_margin, note, flagged;
        py::object sector, product;
        py::object empty, zero;  // "" and the int 0
    } k;
};
extern ModuleState<State> state;

// ------------------------------------------------------------------ stages
// Each defines its module names (and fills its part of the state). The stages
// that build on all of these come last: the scan pipeline with the tool entry,
// then the sector aggregation and the two reports.
void def_periods(py::module_& m, State& st);   // _earnings_period.cpp
void def_accounts(py::module_& m, State& st);  // _earnings_accounts.cpp
void def_records(py::module_& m, State& st);   // _earnings.cpp
void def_rows(py::module_& m, State& st);      // _earnings_rows.cpp
void def_fetch(py::module_& m, State& st);     // _earnings_fetch.cpp
void def_format(py::module_& m, State& st);    // _earnings_format.cpp
void def_scan(py::module_& m, State& st);      // _earnings_scan.cpp
void def_reports(py::module_& m, State& st);   // _earnings_report.cpp
void def_json(py::module_& m, State& st);      // _earnings_json.cpp

// ------------------------------------------------------------------ periods
// (year as a Python int, report code)
py::tuple parse_period(py::handle period);
py::str period_label(py::handle year, py::handle reprt_code);
// (list of corp_code texts, warning text or None)
aio::Task<py::object> resolve_universe(py::object universe);

// ------------------------------------------------------------------ accounts
py::object parse_won(py::handle value);
py::str fmt_yyyymmdd(py::handle s);
py::tuple receipt_metadata(py::handle row);
// One company's accounts mapping, or None.
py::object extract_accounts(py::handle rows, py::handle corp_code, py::handle fs_div,
                            py::handle reprt_code);
// The accounts of every code of a chunk from the chunk's reply, reading the
// reply once: {code: accounts} in code order, companies without data left out.
// The same records as extract_accounts for each code.
py::dict extract_chunk(py::handle rows, py::handle codes, py::handle fs_div, py::handle reprt_code);

// ------------------------------------------------------------------ rows
py::object yoy(py::handle cur, py::handle prev);
py::object compute_row(py::handle corp_code, py::handle acc);
py::list sort_rows(py::handle rows, py::handle sort_by, py::handle direction);
// The ValueErrors of sort_rows' two checks (also the pipeline's), raised when
// an argument is not accepted.
void check_sort_by(py::handle sort_by);
void check_direction(py::handle direction);

// ------------------------------------------------------------------ fetch
bool has_current_schema(py::handle acc);
// (accounts, cache hits, fetched, requests, failures)
aio::Task<py::object> fetch_year(py::object corp_codes, py::object year, py::object reprt_code,
                                 py::object fs_div, py::object cache);

// ------------------------------------------------------------------ format
py::str fmt_won(py::handle value);
py::str fmt_pct(py::handle value);
py::str short_text(py::handle s, py::handle n);
py::str basis_note(py::handle reprt_code, py::handle rows);

// ------------------------------------------------------------------ scan
// "DART 020, 800": the distinct statuses of refused requests, sorted.
py::str failure_codes(py::handle failures);
// The ScanResult of one scan (keyword arguments of collect_scan_rows).
aio::Task<py::object> collect_scan_rows(py::object period, py::object universe, py::object sort_by,
                                        py::object direction, py::object limit, py::object fs_div,
                                        py::object cache);

// ------------------------------------------------------------------ reports
py::list aggregate_sectors(py::handle rows);
// The fields of a ScanResult that a report shows, with the caller's top_n.
struct ReportArgs {
    py::object rows, period, year, reprt_code, universe, fs_div, sort_by, direction, top_n;
    py::object universe_size, data_count, missing, flagged_count, api_calls, cache_hits, api_fetched;
    py::object warnings;
};
py::str format_sector_markdown(const ReportArgs& a);
py::str format_markdown(const ReportArgs& a);

// ------------------------------------------------------------------ replies
// json.loads(body): the same values; bytes of UTF-8 JSON are read without the GIL.
py::object json_loads(py::handle body);

// ------------------------------------------------------------------ helpers
// One of the imported names as the module holds it now (`state->imports.x`).
py::object uses(const py::object& name);
// row.get(key) of a mapping (a dict read directly): a new reference, or
// nullptr when absent.
py::object get_item(py::handle mapping, py::handle key);
// The text of a row field: absent, None or any false value give ""; a text is
// stripped of white space (other values are stripped by their own `strip`).
py::object field_text(py::handle row, py::handle key);
// Interned text.
py::object intern(const char* s);
// fn(**kw), the dict handed to the host as it is (a record made by keyword).
py::object call_kw(py::handle fn, py::handle kw);

}  // namespace velquin::earnings
