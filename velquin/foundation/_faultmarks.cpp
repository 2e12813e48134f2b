// Stable error codes: each constant's value is its own name, so a code read
// back from a stored record or a JSON document compares equal to it.
#include "velquin/core/py.hpp"

PYBIND11_MODULE(_faultmarks, m) {
    m.doc() = "Stable error codes of the DART key and the company-code cache.";
    for (const char* code : {"DART_API_KEY_MISSING", "DART_API_KEY_INVALID",
                             "DART_API_KEY_STORAGE_FAILED", "DART_API_RATE_LIMITED",
                             "DART_NETWORK_UNREACHABLE", "FIRMINDEX_CACHE_MISSING",
                             "FIRMINDEX_CACHE_STALE"}) {
        m.attr(code) = pybind11::str(code);
    }
}
