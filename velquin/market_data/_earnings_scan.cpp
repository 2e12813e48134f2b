// The scan pipeline and the scan tool's entry.
//
// `collect_scan_rows` is the one computation path of a scan: the tool's
// Markdown answer (`run_scan`) and the export both take their rows, counts and
// warnings from it. It checks its arguments before any network or cache access,
// resolves the universe, fetches the period and the same period a year earlier
// together, fills prior figures from the prior-year fetch where the bases
// agree, builds and completes the rows, collects warnings, sorts and cuts.
//
// A request that DART refused is never shown as missing data: it is counted and
// named in a warning, and a scan whose every current-year request was refused
// ends with DART's own error.
#include <Python.h>

#include <vector>

#include "velquin/core/text.hpp"
#include "velquin/market_data/_earnings.hpp"

namespace velquin::earnings {
namespace {

constexpr long kBigUniverse = 2000;

bool compare(py::handle a, py::handle b, int op) {
    int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), op);
    if (r < 0) throw_py();
    return r == 1;
}

// f"{value}"
std::string shown(py::handle value) { return velquin::format(value, ""); }

// `a, b, ... = value`, with the host's errors for a wrong count.
std::vector<py::object> unpack(py::handle value, size_t n) {
    py::object it = steal_checked(PyObject_GetIter(value.ptr()));
    std::vector<py::object> out;
    out.reserve(n);
    while (true) {
        PyObject* item = PyIter_Next(it.ptr());
        if (!item) {
            if (PyErr_Occurred()) throw_py();
            break;
        }
        if (out.size() == n) {
            Py_DECREF(item);
            raise(PyExc_ValueError, "too many values to unpack (expected " + std::to_string(n) + ")");
        }
        out.push_back(py::reinterpret_steal<py::object>(item));
    }
    if (out.size() < n) {
        raise(PyExc_ValueError, "not enough values to unpack (expected " + std::to_string(n) + ", got " +
                                    std::to_string(out.size()) + ")");
    }
    return out;
}

// mapping.get(key), None when absent.
py::object get_or_none(py::handle mapping, py::handle key) {
    py::object v = get_item(mapping, key);
    return v ? v : py::object(py::none());
}

// `mapping.get(key) or ""`
py::object text_or_empty(py::handle mapping, py::handle key) {
    py::object v = get_item(mapping, key);
    return v && truthy(v) ? v : state->k.empty;
}

py::object add(py::handle a, py::handle b) { return steal_checked(PyNumber_Add(a.ptr(), b.ptr())); }

// The companies of the refused requests: the sum of the pairs' counts.
py::object failed_companies(py::handle failures) {
    py::object total = py::int_(0);
    for (py::handle pair : failures) total = add(total, unpack(pair, 2)[1]);
    return total;
}

// One year's fetch: (accounts, cache hits, fetched, requests, failures).
struct Year {
    py::object accounts, hits, fetched, requests, failures;
    explicit Year(py::handle result) {
        std::vector<py::object> v = unpack(result, 5);
        accounts = v[0];
        hits = v[1];
        fetched = v[2];
        requests = v[3];
        failures = v[4];
    }
};

// The current mapping's prior figures completed from the prior year's current
// ones, where the current report carries none and both stand on the same basis.
// Works on a copy: the mapping the cache holds stays as it is.
py::object with_prior(py::handle acc, py::handle prior) {
    const State::Keys& k = state->k;
    py::object copy = PyDict_CheckExact(acc.ptr()) ? steal_checked(PyDict_Copy(acc.ptr()))
                                                   : steal_checked(PyObject_CallOneArg(
                                                         reinterpret_cast<PyObject*>(&PyDict_Type), acc.ptr()));
    if (!prior || prior.is_none()) return copy;
    if (!equals(get_or_none(prior, k.basis), get_or_none(copy, k.basis))) return copy;
    for (size_t bucket = 0; bucket < 3; ++bucket) {
        const py::object& cur_key = k.figures[bucket * 4];
        const py::object& prev_key = k.figures[bucket * 4 + 1];
        if (!get_or_none(copy, prev_key).is_none()) continue;
        if (PyDict_SetItem(copy.ptr(), prev_key.ptr(), get_or_none(prior, cur_key).ptr()) < 0) throw_py();
    }
    return copy;
}

}  // namespace

py::str failure_codes(py::handle failures) {
    py::set codes;
    py::str none_given("코드 없음");
    py::str status_name("status");
    for (py::handle pair : failures) {
        py::object status = unpack(pair, 2)[0].attr(status_name);
        codes.add(truthy(status) ? status : py::object(none_given));
    }
    py::object sorted_codes = builtin("sorted")(codes);
    return from_utf8("DART " + to_utf8(py::str(", ").attr("join")(sorted_codes)));
}

aio::Task<py::object> collect_scan_rows(py::object period, py::object universe, py::object sort_by,
                                        py::object direction, py::object limit, py::object fs_div,
                                        py::object cache) {
    State& st = *state;
    const State::Keys& k = st.k;

    // The checks, in this order, before any network or cache access.
    std::vector<py::object> parsed = unpack(parse_period(period), 2);
    py::object year = parsed[0], reprt_code = parsed[1];
    if (!contains(py::make_tuple("CFS", "OFS"), fs_div)) {
        raise(PyExc_ValueError, "fs_div는 CFS 또는 OFS여야 합니다 (받음: '" + shown(fs_div) + "').");
    }
    check_sort_by(sort_by);
    check_direction(direction);
    if (!limit.is_none() && !(PyLong_Check(limit.ptr()) && compare(limit, py::int_(1), Py_GE))) {
        raise(PyExc_ValueError, "limit은 1 이상 정수여야 합니다 (받음: " + shown(limit) + ").");
    }

    std::vector<py::object> resolved = unpack(co_await st.module.attr("resolve_universe")(universe), 2);
    py::object codes = resolved[0], universe_warning = resolved[1];
    const Py_ssize_t universe_size = PyObject_Length(codes.ptr());
    if (universe_size < 0) throw_py();

    if (cache.is_none()) cache = uses(st.imports.get_earnings_cache)();

    // Both years together: the same codes, report kind and statement kind.
    py::object fetch = st.module.attr("_fetch_year");
    py::object prior_year = steal_checked(PyNumber_Subtract(year.ptr(), py::int_(1).ptr()));
    std::vector<py::object> fetches;
    fetches.push_back(fetch(codes, year, reprt_code, fs_div, cache));
    fetches.push_back(fetch(codes, prior_year, reprt_code, fs_div, cache));
    std::vector<py::object> years = unpack(co_await aio::gather(fetches), 2);
    const Year cur(years[0]), prev(years[1]);

    // Every current-year request refused and nothing came back: DART's own error.
    const bool cur_refused = truthy(cur.failures);
    py::object cur_failed = failed_companies(cur.failures);
    if (cur_refused && !truthy(cur.accounts) && compare(cur_failed, py::int_(universe_size), Py_GE)) {
        py::object first = steal_checked(PySequence_GetItem(cur.failures.ptr(), 0));
        raise(unpack(first, 2)[0]);
    }

    py::list rows;
    for (py::handle code : codes) {
        py::object acc = get_item(cur.accounts, code);
        if (!acc || acc.is_none()) continue;
        py::object row = compute_row(code, with_prior(acc, get_item(prev.accounts, code)));
        rows.append(row);
    }

    // Names, stock codes, sectors and products: one look-up each for all rows.
    py::list row_codes;
    for (py::handle row : rows) row_codes.append(row.attr(k.corp_code));
    py::object basic = co_await uses(st.imports.corp_basic_map)(row_codes);
    py::list stock_codes;
    for (py::handle pair : basic.attr("values")()) {
        py::object stock_code = unpack(pair, 2)[1];
        if (truthy(stock_code)) stock_codes.append(stock_code);
    }
    py::object markets = co_await uses(st.imports.meta_map)(stock_codes);

    long flagged_count = 0;
    for (py::handle row : rows) {
        py::object code = row.attr(k.corp_code);
        py::object name = k.empty, stock_code = k.empty;
        if (py::object pair = get_item(basic, code); pair && !pair.is_none()) {
            std::vector<py::object> v = unpack(pair, 2);
            name = v[0];
            stock_code = v[1];
        }
        if (!truthy(row.attr(k.corp_name))) row.attr(k.corp_name) = truthy(name) ? name : code;
        if (!truthy(stock_code)) stock_code = k.empty;
        row.attr(k.stock_code) = stock_code;
        if (truthy(stock_code)) {
            py::object info = get_item(markets, stock_code);
            if (info && truthy(info)) {
                row.attr(k.sector) = text_or_empty(info, k.sector);
                row.attr(k.product) = text_or_empty(info, k.product);
            }
        }
        if (truthy(row.attr(k.flagged))) ++flagged_count;
    }

    const Py_ssize_t data_count = static_cast<Py_ssize_t>(py::len(rows));
    py::int_ missing(universe_size - data_count);

    py::list warnings;
    if (!universe_warning.is_none()) warnings.append(universe_warning);
    if (universe_size > kBigUniverse) {
        warnings.append(from_utf8("유니버스가 " + std::to_string(universe_size) +
                                  "개로 큽니다 — 1차 스캔에 시간이 더 걸릴 수 있습니다."));
    }
    if (cur_refused) {
        warnings.append(from_utf8("DART 조회 실패로 " + shown(cur_failed) + "개 회사를 확인하지 못했습니다(" +
                                  to_utf8(failure_codes(cur.failures)) + "). 데이터 결측 " + shown(missing) +
                                  "건에 포함돼 있으니 미공시로 읽지 마세요."));
    }
    if (truthy(prev.failures)) {
        warnings.append(from_utf8("전년 비교값 조회 실패 " + shown(failed_companies(prev.failures)) + "개 회사(" +
                                  to_utf8(failure_codes(prev.failures)) + ") - 일부 YoY 가 N/A 일 수 있습니다."));
    }

    py::object sorted_rows = sort_rows(rows, sort_by, direction);
    if (!limit.is_none()) {
        py::object cut = steal_checked(PySlice_New(nullptr, limit.ptr(), nullptr));
        sorted_rows = steal_checked(PyObject_GetItem(sorted_rows.ptr(), cut.ptr()));
    }

    py::dict kw;
    kw["rows"] = sorted_rows;
    kw["period"] = period;
    kw["year"] = year;
    kw["reprt_code"] = reprt_code;
    kw["universe"] = universe;
    kw["fs_div"] = fs_div;
    kw["sort_by"] = sort_by;
    kw["direction"] = direction;
    kw["universe_size"] = py::int_(universe_size);
    kw["data_count"] = py::int_(data_count);
    kw["missing"] = missing;
    kw["flagged_count"] = py::int_(flagged_count);
    kw["api_calls"] = add(cur.requests, prev.requests);
    kw["cache_hits"] = add(cur.hits, prev.hits);
    kw["api_fetched"] = add(cur.fetched, prev.fetched);
    kw["warnings"] = warnings;
    co_return call_kw(st.ScanResult, kw);
}

namespace {

// The scan tool's report and the ScanResult it was made from, as a pair.
aio::Task<py::object> run_scan_result(py::object period, py::object universe, py::object sort_by, py::object direction,
                              py::object top_n, py::object fs_div, py::object group_by, py::object cache) {
    State& st = *state;
    if (!contains(py::make_tuple(py::none(), "", "sector"), group_by)) {
        raise(PyExc_ValueError, "group_by는 None 또는 'sector'여야 합니다 (받음: '" + shown(group_by) + "').");
    }
    if (!(PyLong_Check(top_n.ptr()) && compare(top_n, py::int_(1), Py_GE) && compare(top_n, py::int_(100), Py_LE))) {
        raise(PyExc_ValueError, "top_n은 1~100 정수여야 합니다 (받음: " + shown(top_n) + ").");
    }
    const bool by_sector = equals(group_by, py::str("sector"));
    py::object scan = co_await st.module.attr("collect_scan_rows")(
        py::arg("period") = period, py::arg("universe") = universe, py::arg("sort_by") = sort_by,
        py::arg("direction") = direction, py::arg("limit") = by_sector ? py::object(py::none()) : top_n,
        py::arg("fs_div") = fs_div, py::arg("cache") = cache);

    ReportArgs a;
    a.rows = scan.attr("rows");
    a.period = scan.attr("period");
    a.universe = scan.attr("universe");
    a.fs_div = scan.attr("fs_div");
    a.direction = scan.attr("direction");
    a.top_n = top_n;
    a.universe_size = scan.attr("universe_size");
    a.data_count = scan.attr("data_count");
    a.missing = scan.attr("missing");
    a.flagged_count = scan.attr("flagged_count");
    a.api_calls = scan.attr("api_calls");
    a.cache_hits = scan.attr("cache_hits");
    a.api_fetched = scan.attr("api_fetched");
    a.warnings = scan.attr("warnings");
    if (by_sector) co_return py::make_tuple(format_sector_markdown(a), scan);
    a.year = scan.attr("year");
    a.reprt_code = scan.attr("reprt_code");
    a.sort_by = scan.attr("sort_by");
    co_return py::make_tuple(format_markdown(a), scan);
}

// The scan tool: the report alone. (A caller that reports the scan's coverage,
// as the server's provenance does, takes the pair and reads the counts.)
aio::Task<py::object> run_scan(py::object period, py::object universe, py::object sort_by, py::object direction,
                               py::object top_n, py::object fs_div, py::object group_by, py::object cache) {
    py::object pair = co_await run_scan_result(period, universe, sort_by, direction, top_n, fs_div, group_by, cache);
    co_return pair[py::int_(0)];
}

}  // namespace

void def_scan(py::module_& m, State&) {
    m.def("_failure_codes", &failure_codes, py::arg("failures"),
          "The DART statuses of refused requests, e.g. DART 020, 800 (an empty status is 코드 없음).");
    aio::def_async(m, "collect_scan_rows",
                   {"*", "period", aio::Param("universe", py::str("kospi")), aio::Param("sort_by", py::str("op_yoy")),
                    aio::Param("direction", py::str("desc")), aio::Param("limit", py::none()),
                    aio::Param("fs_div", py::str("CFS")), aio::Param("cache", py::none())},
                   &collect_scan_rows,
                   "One earnings-season scan: the sorted rows (cut to limit), counts and warnings as a ScanResult.");
    aio::def_async(m, "run_scan",
                   {"*", "period", aio::Param("universe", py::str("kospi")), aio::Param("sort_by", py::str("op_yoy")),
                    aio::Param("direction", py::str("desc")), aio::Param("top_n", py::int_(30)),
                    aio::Param("fs_div", py::str("CFS")), aio::Param("group_by", py::none()),
                    aio::Param("cache", py::none())},
                   &run_scan,
                   "The scan tool: the Korean Markdown report of a scan, by company or (group_by='sector') by sector.");
    aio::def_async(m, "_run_scan_result",
                   {"*", "period", aio::Param("universe", py::str("kospi")), aio::Param("sort_by", py::str("op_yoy")),
                    aio::Param("direction", py::str("desc")), aio::Param("top_n", py::int_(30)),
                    aio::Param("fs_div", py::str("CFS")), aio::Param("group_by", py::none()),
                    aio::Param("cache", py::none())},
                   &run_scan_result, "run_scan's report and the ScanResult it was made from, as a pair.");
}

}  // namespace velquin::earnings
