// The cached, chunked fetch of one period: company accounts from the earnings
// cache where a current record is stored, the rest from DART in requests of
// 100 companies, at most 5 of a call in flight, the new records stored back.
//
// The cache's blocking reads and writes run in worker threads; the scan runs
// two of these calls at once (the year and the year before), each with its own
// limit, so the cache may be entered from two threads together.
#include <Python.h>

#include <memory>

#include "velquin/market_data/_earnings.hpp"

namespace velquin::earnings {
namespace {

constexpr long kChunk = 100;
constexpr long kMaxConcurrentChunks = 5;

// What the chunks of one call share, on the event loop's thread only.
struct Fetch {
    py::object year, reprt_code, fs_div;
    py::object permits;  // asyncio.Semaphore of the call
    long requests = 0;   // answered requests
    py::list failures;   // (DartApiError, company count), as they happen
};

// make_key(code, year, report code, statement kind), called as the host calls it.
py::object key_for(py::handle make_key, py::handle code, py::handle year, py::handle reprt_code, py::handle fs_div) {
    PyObject* args[4] = {code.ptr(), year.ptr(), reprt_code.ptr(), fs_div.ptr()};
    return steal_checked(PyObject_Vectorcall(make_key.ptr(), args, 4, nullptr));
}

py::object to_thread(py::handle fn, py::handle arg) {
    return aio::asyncio().attr("to_thread")(fn, arg);
}

// One request: the accounts of the chunk's companies that have data, or an
// empty mapping when DART refused the request (recorded as a failure).
aio::Task<py::object> run_chunk(std::shared_ptr<Fetch> call, py::list chunk) {
    aio::AsyncWith permit(call->permits);
    co_await permit.enter();
    py::object found = py::dict();
    try {
        py::object reply;
        bool refused = false;
        try {
            py::object fetch = uses(state->imports.get_multi_acnt);
            reply = co_await fetch(chunk, call->year, call->reprt_code);
        } catch (py::error_already_set& err) {
            if (!is_instance(err.value(), uses(state->imports.DartApiError))) throw;
            call->failures.append(py::make_tuple(err.value(), py::len(chunk)));
            refused = true;
        }
        if (!refused) {
            ++call->requests;
            found = extract_chunk(reply, chunk, call->fs_div, call->reprt_code);
        }
    } catch (...) {
        permit.capture();
    }
    co_await permit.exit();
    co_return found;
}

}  // namespace

bool has_current_schema(py::handle acc) {
    const State::Keys& k = state->k;
    // Anything but a mapping stored under the key is no record at all.
    if (!PyDict_Check(acc.ptr()) && !is_instance(acc, module_attr("collections.abc", "Mapping"))) return false;
    for (const py::object* key : {&k.rcept_no, &k.filing_date, &k.basis}) {
        if (!contains(acc, *key)) return false;
    }
    py::object stamp = get_item(acc, k.schema_v);
    if (!stamp) stamp = k.zero;
    int r = PyObject_RichCompareBool(stamp.ptr(), state->schema_v.ptr(), Py_GE);
    if (r < 0) {
        // A stamp that is no number is no current stamp.
        if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw_py();
        PyErr_Clear();
        return false;
    }
    return r == 1;
}

aio::Task<py::object> fetch_year(py::object corp_codes, py::object year, py::object reprt_code,
                                 py::object fs_div, py::object cache) {
    py::object make_key = uses(state->imports.EarningsCache).attr("make_key");
    py::dict key_of;  // code -> cache key; a repeated code keeps its first place
    for (py::handle code : corp_codes) key_of[code] = key_for(make_key, code, year, reprt_code, fs_div);

    py::list keys;
    for (auto item : key_of) keys.append(item.second);
    py::object stored = co_await to_thread(cache.attr("get_many"), keys);

    py::dict accounts;
    py::list misses;
    for (auto item : key_of) {
        py::object key = py::reinterpret_borrow<py::object>(item.second);
        if (contains(stored, key)) {
            py::object acc = stored[key];
            if (has_current_schema(acc)) {
                accounts[item.first] = acc;
                continue;
            }
        }
        misses.append(item.first);
    }
    long hits = static_cast<long>(py::len(accounts));

    auto call = std::make_shared<Fetch>();
    call->year = year;
    call->reprt_code = reprt_code;
    call->fs_div = fs_div;
    call->permits = aio::new_semaphore(kMaxConcurrentChunks);
    std::vector<py::object> chunks;
    size_t n = py::len(misses);
    for (size_t at = 0; at < n; at += kChunk) {
        size_t end = std::min(n, at + static_cast<size_t>(kChunk));
        py::list chunk = misses[py::slice(static_cast<py::ssize_t>(at), static_cast<py::ssize_t>(end), 1)];
        chunks.push_back(aio::to_python(run_chunk(call, std::move(chunk))));
    }

    py::dict fetched;
    if (!chunks.empty()) {
        py::object results = co_await aio::gather(chunks);
        for (py::handle part : results) {
            for (auto item : py::reinterpret_borrow<py::dict>(part)) fetched[item.first] = item.second;
        }
    }
    if (py::len(fetched) > 0) {
        py::dict items;
        for (auto item : fetched) items[key_for(make_key, item.first, year, reprt_code, fs_div)] = item.second;
        co_await to_thread(cache.attr("set_many"), items);
    }
    for (auto item : fetched) accounts[item.first] = item.second;

    long requests = call->requests + static_cast<long>(py::len(call->failures));
    co_return py::make_tuple(accounts, hits, static_cast<long>(py::len(fetched)), requests, call->failures);
}

void def_fetch(py::module_& m, State& st) {
    m.attr("_CHUNK") = py::int_(kChunk);
    m.attr("_MAX_CONCURRENT_CHUNKS") = py::int_(kMaxConcurrentChunks);
    m.def("_has_current_schema", &has_current_schema, py::arg("acc"),
          "Whether a stored accounts mapping has the current layout (receipt fields, basis, stamp).");
    aio::def_async(m, "_fetch_year", {"corp_codes", "year", "reprt_code", "fs_div", "cache"}, &fetch_year,
                   "Accounts of the codes for one period: (accounts, cache hits, fetched, requests, failures).");
}

}  // namespace velquin::earnings
