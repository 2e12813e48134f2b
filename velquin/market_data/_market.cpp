// The KOSPI/KOSDAQ market map: stock code -> {"market", "sector", "product"},
// downloaded from the exchange's listed-company list service, cached for seven
// days in the data directory's cache folder and held in memory once per process.
//
// The exchange's lists also say who is listed now: DART's company-code file
// keeps the stock codes of companies long delisted or merged. `listed_among`
// answers that from the same map, to which it adds the KONEX page
// (`_MORE_MARKETS`) when the map lacks it: read the same way, merged into the
// map and its cache file without replacing a KOSPI/KOSDAQ record, and never
// read by the market queries' own loads, so the KOSPI/KOSDAQ universes and the
// cache files written before KONEX was read stay as they were.
//
// Failure is emptiness: a market whose download fails (httpx's HTTPError, a
// value error, an operating-system error) adds nothing; with nothing downloaded
// the cache file, of any age, is the fallback. Any other exception, cancellation
// and interrupts included, leaves the load unchanged and reaches the caller.
//
// Collaborators are looked up at call time through their modules, so callers
// and tests may replace them: `_KIND_URL` (or, when set, the environment's
// `VELQUIN_KRX_URL`, read at each download), `_TIMEOUT`, `_MARKETS`,
// `_MORE_MARKETS`, `_LISTS_RETRY_SECONDS`, `_download_market`, `_cache_path`,
// `_is_cache_fresh`, `_load_cache`, `parse_corp_list` and
// `ensure_market_loaded` of this module,
// `velquin._metrics.get_data_dir`, `httpx.AsyncClient` and `httpx.HTTPError`,
// `time.time`. The module state (`_lock`, `_loaded_at`, `_by_stock_code`,
// `_more_read_for`, `_lists_failed_at`) is kept as module attributes.
#include <Python.h>
#include <libxml/parser.h>

#include "velquin/core/aio.hpp"
#include "velquin/core/fs.hpp"
#include "velquin/core/py.hpp"
#include "velquin/core/state.hpp"
#include "velquin/market_data/_market.hpp"

namespace velquin::market {
namespace {

using aio::Task;

constexpr const char* kCacheFile = "krx_market.json";
constexpr long kTtlSeconds = 604800;  // seven days
constexpr const char* kKindUrl = "http://kind.krx.co.kr/corpgeneral/corpList.do";
constexpr const char* kKindUrlEnv = "VELQUIN_KRX_URL";
constexpr double kTimeout = 20.0;
// After the lists could not all be had, `listed_among` answers "not at hand"
// at once for this long instead of waiting for the exchange on every call.
constexpr double kListsRetrySeconds = 300.0;
constexpr const char* kUserAgent = "velquin-mcp (+https://github.com/mossgrove/velquin-mcp)";

struct State {
    py::object module;
    py::object parser_error;
};
ModuleState<State> state;

py::object mod() { return state->module; }
py::object now() { return module_attr("time", "time")(); }
py::object as_path(py::handle p) { return module_attr("pathlib", "Path")(p); }

// ---------------------------------------------------------------- cache file

py::object cache_path() { return fs::cache_file(mod().attr("_CACHE_FILE")); }

bool is_cache_fresh(py::object path) { return fs::is_fresh(path, mod().attr("_TTL_SECONDS")); }

// The "entries" object of the cache file when it is a non-empty JSON object,
// else None. An unreadable file (missing, not permitted, not UTF-8, not JSON)
// gives None.
py::object load_cache(py::object path) {
    py::object data;
    try {
        // Only a regular file is read: a FIFO at the path is an unreadable file
        // (OSError) at once instead of a load that never ends.
        py::object text = fs::read_regular_file(path).attr("decode")("utf-8");
        data = module_attr("json", "loads")(text);
    } catch (py::error_already_set& e) {
        if (error_is(e, PyExc_OSError) || error_is(e, PyExc_ValueError)) return py::none();
        throw;
    }
    if (!PyDict_Check(data.ptr())) return py::none();
    PyObject* entries = PyDict_GetItemWithError(data.ptr(), py::str("entries").ptr());
    if (!entries) {
        if (PyErr_Occurred()) throw_py();
        return py::none();
    }
    if (!PyDict_Check(entries) || PyDict_GET_SIZE(entries) == 0) return py::none();
    return py::reinterpret_borrow<py::object>(entries);
}

// One JSON object, the local time of the write and the map, replacing the file
// whole and atomically (the user's alone, as every file of the cache folder): a
// process that reads it meanwhile finds the old file or the new one, never a
// cut one. A failed write leaves the old file as it was and costs nothing else.
void write_cache(py::object path, py::object entries) {
    py::object stamp = module_attr("datetime", "datetime").attr("now")().attr("strftime")("%Y-%m-%dT%H:%M:%S");
    py::dict payload;
    payload["fetched_at"] = stamp;
    payload["entries"] = entries;
    py::object text = module_attr("json", "dumps")(payload, py::arg("ensure_ascii") = false);
    py::object data = text.attr("encode")("utf-8");
    try {
        fs::replace_file(path, data, {.owner_only = true});
    } catch (py::error_already_set& e) {
        if (!error_is(e, PyExc_OSError)) throw;
    }
}

// ---------------------------------------------------------------- download

// The market name of a `marketType`: from `_MARKETS`, else `_MORE_MARKETS`
// (KeyError for neither).
py::object market_name(py::object m, py::handle market_type) {
    py::object more = m.attr("_MORE_MARKETS");
    py::object markets = m.attr("_MARKETS");
    if (!contains(markets, market_type) && contains(more, market_type)) return more[market_type];
    return markets[market_type];
}

// GETs one market's page, decodes it from cp949 (undecodable bytes become
// U+FFFD) and reads it. Nothing is caught here.
Task<py::object> download_market(py::object market_type) {
    py::object m = mod();
    py::dict headers;
    headers["User-Agent"] = m.attr("_USER_AGENT");
    py::object client = module_attr("httpx", "AsyncClient")(
        py::arg("timeout") = m.attr("_TIMEOUT"), py::arg("follow_redirects") = true, py::arg("headers") = headers);
    py::dict params;
    params["method"] = py::str("download");
    params["marketType"] = market_type;
    // VELQUIN_KRX_URL, read now, stands in for the exchange's address (a mirror,
    // or a test's server on 127.0.0.1) in every process, whatever its entry point.
    py::object url = env_get(kKindUrlEnv);
    if (!truthy(url)) url = m.attr("_KIND_URL");

    aio::AsyncWith cm(client);
    py::object opened = co_await cm.enter();
    py::object content;
    try {
        py::object reply = co_await opened.attr("get")(url, py::arg("params") = params);
        reply.attr("raise_for_status")();
        content = reply.attr("content");
    } catch (...) {
        cm.capture();
    }
    co_await cm.exit();
    if (!content) raise(PyExc_RuntimeError, "the HTTP client suppressed the failure of the request");

    py::object text = steal_checked(PyUnicode_FromEncodedObject(content.ptr(), "cp949", "replace"));
    py::object name = market_name(m, market_type);
    co_return m.attr("parse_corp_list")(text, name);
}

// ---------------------------------------------------------------- loading

// A market whose download or reading fails this way adds nothing.
bool skipped_failure(const py::error_already_set& e) {
    return error_is(e, PyExc_OSError) || error_is(e, PyExc_ValueError) ||
           e.matches(module_attr("httpx", "HTTPError"));
}

void set_map(py::object map) {
    mod().attr("_by_stock_code") = map;
    mod().attr("_loaded_at") = now();
}

// The load itself; runs with `_lock` held.
Task<void> load(bool force) {
    py::object m = mod();
    if (!force && truthy(m.attr("_loaded_at"))) co_return;
    py::object path = m.attr("_cache_path")();
    // Temporary files of a write that a killed process left beside the cache
    // file go at the next load, whether or not it writes.
    failed_ordinarily([&] { fs::remove_stale_temps(path); });
    if (!force && truthy(m.attr("_is_cache_fresh")(path))) {
        py::object cached = m.attr("_load_cache")(path);
        if (!cached.is_none()) {
            set_map(cached);
            co_return;
        }
    }

    py::dict merged;
    py::list market_types(m.attr("_MARKETS"));
    for (py::handle market_type : market_types) {
        py::object part;
        try {
            part = co_await m.attr("_download_market")(market_type);
        } catch (py::error_already_set& e) {
            if (!skipped_failure(e)) throw;
            continue;
        }
        if (PyDict_Merge(merged.ptr(), part.ptr(), 1) < 0) throw_py();
    }

    if (PyDict_GET_SIZE(merged.ptr()) > 0) {
        m.attr("_by_stock_code") = merged;
        write_cache(path, merged);
        m.attr("_loaded_at") = now();
        co_return;
    }
    // Nothing downloaded: the cache file of any age, when it gives a map.
    if (!truthy(as_path(path).attr("exists")())) co_return;
    py::object cached = m.attr("_load_cache")(path);
    if (!cached.is_none()) {
        set_map(cached);
    } else {
        m.attr("_by_stock_code") = py::dict();
    }
}

using aio::LockHold;

Task<void> ensure_market_loaded(py::object force_refresh) {
    bool force = truthy(force_refresh);
    py::object lock = mod().attr("_lock");
    co_await lock.attr("acquire")();
    LockHold hold(lock);
    Task<void> body = load(force);
    co_await std::move(body);
}

// ---------------------------------------------------------------- queries

// The map's records that are mappings as the market lists write them.
PyObject* record_of(PyObject* map, PyObject* code) {
    PyObject* info;
    if (PyDict_Check(map)) {
        info = PyDict_GetItemWithError(map, code);
        if (!info && PyErr_Occurred()) throw_py();
        Py_XINCREF(info);
    } else {
        info = PyObject_CallMethod(map, "get", "O", code);
        if (!info) throw_py();
    }
    return info;  // new reference or null
}

Task<py::object> market_stock_codes(py::object market) {
    co_await mod().attr("ensure_market_loaded")();
    py::object wanted = market.attr("strip")().attr("upper")();
    py::object map = mod().attr("_by_stock_code");
    py::set codes;
    py::str market_key("market");
    for (py::handle item : map.attr("items")()) {
        py::tuple pair = py::reinterpret_borrow<py::tuple>(item);
        py::object info = pair[1];
        if (!PyDict_Check(info.ptr())) continue;
        PyObject* value = PyDict_GetItemWithError(info.ptr(), market_key.ptr());
        if (!value) {
            if (PyErr_Occurred()) throw_py();
            continue;
        }
        if (equals(value, wanted)) codes.add(pair[0]);
    }
    co_return codes;
}

Task<py::object> meta_map(py::object stock_codes) {
    co_await mod().attr("ensure_market_loaded")();
    py::object map = mod().attr("_by_stock_code");
    py::dict out;
    for (py::handle code : stock_codes) {
        py::object key = code.attr("strip")();
        py::object info = py::reinterpret_steal<py::object>(record_of(map.ptr(), key.ptr()));
        if (info && PyDict_Check(info.ptr()) && PyDict_GET_SIZE(info.ptr()) > 0) out[code] = info;
    }
    co_return out;
}

// ---------------------------------------------------------------- who is listed

// The market of a map record, or null when the record is no mapping with one.
PyObject* market_of(py::handle info) {
    if (!PyDict_Check(info.ptr())) return nullptr;
    PyObject* value = PyDict_GetItemWithError(info.ptr(), py::str("market").ptr());
    if (!value && PyErr_Occurred()) throw_py();
    return value;
}

// Whether the map holds a record of the market `name`.
bool holds_market(py::handle map, py::handle name) {
    for (py::handle info : map.attr("values")()) {
        PyObject* market = market_of(info);
        if (market && equals(market, name)) return true;
    }
    return false;
}

// Adds the pages of `_MORE_MARKETS` that the map lacks (no record of that
// market, and not read into this very map yet) and that download; runs with
// `_lock` held. A page is read only into a map that holds both KOSPI and
// KOSDAQ records: without them the lists cannot say who is listed anyway.
// The cache file then holds the grown map and keeps its modification time, so
// adding a page never makes the KOSPI/KOSDAQ records count as fresher.
Task<void> add_more_markets() {
    py::object m = mod();
    py::object map = m.attr("_by_stock_code");
    for (py::handle name : m.attr("_MARKETS").attr("values")()) {
        if (!holds_market(map, name)) co_return;
    }
    if (py::object(m.attr("_more_read_for")).is(map)) co_return;
    py::dict grown;
    if (PyDict_Merge(grown.ptr(), map.ptr(), 1) < 0) throw_py();
    bool added = false;
    py::list more(m.attr("_MORE_MARKETS").attr("items")());
    for (py::handle item : more) {
        py::tuple pair = py::reinterpret_borrow<py::tuple>(item);
        if (holds_market(map, pair[1])) continue;
        py::object part;
        try {
            part = co_await m.attr("_download_market")(pair[0]);
        } catch (py::error_already_set& e) {
            if (!skipped_failure(e)) throw;
            co_return;  // this page is not at hand: the map stays as it was
        }
        // A KOSPI/KOSDAQ record is never replaced by another market's.
        if (PyDict_Merge(grown.ptr(), part.ptr(), 0) < 0) throw_py();
        added = added || PyDict_GET_SIZE(part.ptr()) > 0;
    }
    if (added) {
        m.attr("_by_stock_code") = grown;
        py::object path = m.attr("_cache_path")();
        py::object file = as_path(path);
        py::object stat;
        failed_ordinarily([&] { stat = file.attr("stat")(); });
        write_cache(path, grown);
        if (stat) {
            failed_ordinarily([&] {
                module_attr("os", "utime")(path, py::make_tuple(stat.attr("st_atime"), stat.attr("st_mtime")));
            });
        }
    }
    m.attr("_more_read_for") = m.attr("_by_stock_code");
}

// The stock codes of the lists when every market is at hand (a record of each
// market of `_MARKETS` and `_MORE_MARKETS`, or a page of the latter read into
// this map even when it listed nobody), else None.
py::object lists_codes() {
    py::object m = mod();
    py::object map = m.attr("_by_stock_code");
    py::set names;
    for (py::handle name : m.attr("_MARKETS").attr("values")()) names.add(name);
    py::set more;
    for (py::handle name : m.attr("_MORE_MARKETS").attr("values")()) {
        names.add(name);
        more.add(name);
    }
    py::set seen;
    py::set codes;
    for (py::handle item : map.attr("items")()) {
        py::tuple pair = py::reinterpret_borrow<py::tuple>(item);
        PyObject* market = market_of(pair[1]);
        if (!market || !contains(names, py::handle(market))) continue;
        seen.add(py::handle(market));
        codes.add(pair[0]);
    }
    const bool more_read = py::object(m.attr("_more_read_for")).is(map);
    for (py::handle name : names) {
        if (contains(seen, name)) continue;
        if (more_read && contains(more, name)) continue;
        return py::none();
    }
    return codes;
}

// `listed_among(stock_codes)`: the given codes that the exchange's lists hold,
// as given (looked up stripped, no zeros added), or None when the lists are not
// all at hand. A code with a character other than a digit counts as listed when
// it is not blank: the list pages' reading keeps digit codes only, so a newer
// code such as 0001A0 cannot be checked against them and keeps DART's word.
Task<py::object> listed_among(py::object stock_codes) {
    py::object m = mod();
    const double failed_at = py::float_(m.attr("_lists_failed_at"));
    if (failed_at != 0.0) {
        const double age = static_cast<double>(py::float_(now())) - failed_at;
        if (age >= 0.0 && age < static_cast<double>(py::float_(m.attr("_LISTS_RETRY_SECONDS")))) co_return py::none();
    }
    co_await m.attr("ensure_market_loaded")();
    py::object codes;
    {
        py::object lock = m.attr("_lock");
        co_await lock.attr("acquire")();
        LockHold hold(lock);
        Task<void> body = add_more_markets();
        co_await std::move(body);
        codes = lists_codes();
        m.attr("_lists_failed_at") = codes.is_none() ? now() : py::object(py::float_(0.0));
    }
    if (codes.is_none()) co_return py::none();
    py::set out;
    for (py::handle given : stock_codes) {
        py::object code = given.attr("strip")();
        if (contains(codes, code)) {
            out.add(given);
        } else if (truthy(code) && !truthy(code.attr("isdigit")())) {
            out.add(given);
        }
    }
    co_return out;
}

// The module's names, defined at import.
void define_module(py::module_& m) {
    m.doc() =
        "KOSPI/KOSDAQ market lists: the exchange's listed-company pages, their cache and queries; "
        "with the KONEX page, who is listed now.";
    aio::init();
    xmlInitParser();  // at import, with the GIL held: its first call must not race
    state.init([&] {
        py::object parser_error = new_exception_class(
            m, "ParserError", PyExc_Exception, "The HTML parser built no document from the text.");
        return State{py::reinterpret_borrow<py::object>(m), parser_error};
    });

    m.attr("_CACHE_FILE") = py::str(kCacheFile);
    m.attr("_TTL_SECONDS") = py::int_(kTtlSeconds);
    m.attr("_KIND_URL") = py::str(kKindUrl);
    py::dict markets;
    markets["stockMkt"] = py::str("KOSPI");
    markets["kosdaqMkt"] = py::str("KOSDAQ");
    m.attr("_MARKETS") = markets;
    py::dict more;
    more["konexMkt"] = py::str("KONEX");
    m.attr("_MORE_MARKETS") = more;
    m.attr("_LISTS_RETRY_SECONDS") = py::float_(kListsRetrySeconds);
    m.attr("_TIMEOUT") = py::float_(kTimeout);
    m.attr("_USER_AGENT") = py::str(kUserAgent);

    m.attr("_lock") = aio::new_lock();
    m.attr("_loaded_at") = py::float_(0.0);
    m.attr("_by_stock_code") = py::dict();
    m.attr("_more_read_for") = py::none();
    m.attr("_lists_failed_at") = py::float_(0.0);

    m.def(
        "parse_corp_list",
        [](py::handle text, py::handle market_name) {
            return velquin::market::parse_corp_list(text, market_name, state->parser_error);
        },
        py::arg("text"), py::arg("market_name"),
        "The stock code -> {\"market\", \"sector\", \"product\"} mapping of one listed-company page.");
    m.def(
        "_attribute_work",
        [](py::str text) {
            PyObject* t = text.ptr();
            return velquin::market::attribute_work(PyUnicode_DATA(t), PyUnicode_KIND(t),
                                                   static_cast<size_t>(PyUnicode_GET_LENGTH(t)));
        },
        py::arg("text"), "The bound of the HTML parser's attribute work on the text (see parse_corp_list).");
    m.def("_cache_path", &cache_path, "The cache file's path; creates the cache folder.");
    m.def("_is_cache_fresh", &is_cache_fresh, py::arg("path"),
          "Whether the file exists and was modified less than _TTL_SECONDS ago.");
    m.def("_load_cache", &load_cache, py::arg("path"),
          "The cache file's non-empty \"entries\" object, or None.");

    aio::def_async(m, "_download_market", {"market_type"}, &download_market,
                   "The records of one market's listed-company page.");
    aio::def_async(m, "ensure_market_loaded", {aio::Param("force_refresh", py::bool_(false))},
                   &ensure_market_loaded, "Loads the market map unless it is loaded already.");
    aio::def_async(m, "market_stock_codes", {"market"}, &market_stock_codes,
                   "The stock codes of one market (KOSPI or KOSDAQ).");
    aio::def_async(m, "meta_map", {"stock_codes"}, &meta_map,
                   "The market records of the given stock codes, keyed as given.");
    aio::def_async(m, "listed_among", {"stock_codes"}, &listed_among,
                   "The given stock codes on the exchange's lists (KOSPI, KOSDAQ, KONEX), as given; "
                   "None when the lists are not at hand.");
}

}  // namespace
}  // namespace velquin::market

PYBIND11_MODULE(_market, m) { velquin::market::define_module(m); }
