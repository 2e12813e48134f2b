// The KOSPI/KOSDAQ market map: stock code -> {"market", "sector", "product"},
// downloaded from the exchange's listed-company list service, cached for seven
// days in the data directory's cache folder and held in memory once per process.
//
// Failure is emptiness: a market whose download fails (httpx's HTTPError, a
// value error, an operating-system error) adds nothing; with nothing downloaded
// the cache file, of any age, is the fallback. Any other exception, cancellation
// and interrupts included, leaves the load unchanged and reaches the caller.
//
// Collaborators are looked up at call time through their modules, so callers
// and tests may replace them: `_KIND_URL` (or, when set, the environment's
// `VELQUIN_KRX_URL`, read at each download), `_TIMEOUT`, `_MARKETS`,
// `_download_market`, `_cache_path`, `_is_cache_fresh`, `_load_cache`,
// `parse_corp_list` and `ensure_market_loaded` of this module,
// `velquin._metrics.get_data_dir`, `httpx.AsyncClient` and `httpx.HTTPError`,
// `time.time`. The module state (`_lock`, `_loaded_at`, `_by_stock_code`) is
// kept as module attributes.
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
// whole and atomically (its mode kept): a process that reads it meanwhile finds
// the old file or the new one, never a cut one. A failed write leaves the old
// file as it was and costs nothing else.
void write_cache(py::object path, py::object entries) {
    py::object stamp = module_attr("datetime", "datetime").attr("now")().attr("strftime")("%Y-%m-%dT%H:%M:%S");
    py::dict payload;
    payload["fetched_at"] = stamp;
    payload["entries"] = entries;
    py::object text = module_attr("json", "dumps")(payload, py::arg("ensure_ascii") = false);
    py::object data = text.attr("encode")("utf-8");
    try {
        fs::replace_file(path, data);
    } catch (py::error_already_set& e) {
        if (!error_is(e, PyExc_OSError)) throw;
    }
}

// ---------------------------------------------------------------- download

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
    py::object name = m.attr("_MARKETS")[market_type];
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

// The module's names, defined at import.
void define_module(py::module_& m) {
    m.doc() = "KOSPI/KOSDAQ market lists: the exchange's listed-company pages, their cache and queries.";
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
    m.attr("_TIMEOUT") = py::float_(kTimeout);
    m.attr("_USER_AGENT") = py::str(kUserAgent);

    m.attr("_lock") = aio::new_lock();
    m.attr("_loaded_at") = py::float_(0.0);
    m.attr("_by_stock_code") = py::dict();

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
}

}  // namespace
}  // namespace velquin::market

PYBIND11_MODULE(_market, m) { velquin::market::define_module(m); }
