// The online half of the key diagnosis: one request to DART's company
// endpoint, and the verdict on DART's answer or on the failure of the request.
// Also the package index lookup of the latest published version.
#include "velquin/core/text.hpp"
#include "velquin/operations/diagnostics.hpp"

namespace velquin::diagnostics {
namespace {

namespace aio = velquin::aio;
using aio::Param;
using aio::Task;

constexpr const char* kValidateUrl = "https://opendart.fss.or.kr/api/company.json";
// The corp_code sent with the check. It is read back from the module attribute _VALIDATE_FIRMINDEX
// at call time, so a replaced value there is the one sent.
constexpr const char* kValidateFirmindex = "00126380";
// Seconds, given to httpx.AsyncClient as the timeout of the single check request.
constexpr double kCheckTimeout = 10.0;
// DART's base address can be pointed elsewhere (a local server in tests), as
// for the HTTP module; an address set on the module itself wins.
constexpr const char* kDartBaseEnv = "VELQUIN_DART_BASE";
// Appended to the base taken from VELQUIN_DART_BASE. validate_url calls env_base_url only after
// the variable is known to be set, hence the empty default.
constexpr const char* kCompanyPath = "/company.json";

// The version lookup turns any ordinary failure into None, so a slow index costs at most this
// wait.
constexpr double kIndexTimeout = 5.0;
// When set, this variable replaces kIndexBase, and "/pypi/<PACKAGE_NAME>/json" is appended to
// whichever base is used.
constexpr const char* kIndexBaseEnv = "VELQUIN_PYPI_BASE";
constexpr const char* kIndexBase = "https://pypi.org";
// One hour, handed to _cache.cached in define_version_lookup, so lookups within it share one
// result.
constexpr long kVersionTtlSeconds = 3600;

// Prefix of the HTTPError raised when the reply's JSON cannot be read. Only the failing
// exception's type name follows, never its text, which could quote the reply.
constexpr const char* kReplyUnreadable = "DART 응답을 해석할 수 없습니다: ";

// The equality test is what lets an address set on the module win. With _VALIDATE_URL untouched
// and VELQUIN_DART_BASE set to a local server, the request goes to that base plus /company.json.
// Once _VALIDATE_URL is reassigned, the variable is ignored.
py::object validate_url() {
    py::object url = attr("_VALIDATE_URL");
    if (equals(url, py::str(kValidateUrl)) && truthy(env_get(kDartBaseEnv))) {
        return from_utf8(env_base_url(kDartBaseEnv, "") + kCompanyPath);
    }
    return url;
}

// Any status from 200 through 299 counts as success. A status_code that is not an int, or does not
// fit a long, raises the host's error instead of being compared as -1.
bool is_success(py::handle reply) {
    py::object code = reply.attr("status_code");
    long status = PyLong_AsLong(code.ptr());
    if (status == -1 && PyErr_Occurred()) throw_py();
    return status >= 200 && status <= 299;
}

// A client whose __aexit__ swallowed the request's error leaves no reply, as
// `reply` would stay unbound in `async with client: reply = await client.get(...)`.
[[noreturn]] void no_reply() {
    // Same type and text as the host raises for an unbound local, so callers see what the
    // equivalent Python would raise.
    raise(PyExc_UnboundLocalError, "cannot access local variable 'reply' where it is not associated with a value");
}

// Failure texts of the HTTP client quote the request address, whose query
// holds the key: every text along the exception's chain has its keys masked,
// in place, so the exception keeps its type, attributes and chain.
void mask_exception_texts(py::handle exc, std::string_view key) {
    // Exceptions already visited; a cycle in the cause/context chain stops the walk.
    std::vector<PyObject*> seen;
    PyObject* cur = exc.ptr();
    // At most 8 links are rewritten; deeper links keep their texts.
    for (int link = 0; cur && cur != Py_None && link < 8; ++link) {
        if (std::find(seen.begin(), seen.end(), cur) != seen.end()) break;
        seen.push_back(cur);
        py::object self = py::reinterpret_borrow<py::object>(cur);
        py::object args = self.attr("args");
        // Only str members of a tuple args are replaced; other items, and non-tuple args, stay as
        // they are.
        if (PyTuple_Check(args.ptr())) {
            py::list fresh;
            bool changed = false;
            for (py::handle item : args) {
                if (PyUnicode_Check(item.ptr())) {
                    std::string before = to_utf8(item);
                    std::string after = mask_keys(before, key);
                    if (after != before) {
                        fresh.append(from_utf8(after));
                        changed = true;
                        continue;
                    }
                }
                fresh.append(item);
            }
            // args is reassigned only when some text changed, so an exception without keys keeps
            // its original tuple.
            if (changed) self.attr("args") = py::tuple(fresh);
        }
        // The explicit cause is followed in preference to the implicit context, so only one of the
        // two is walked from each link.
        PyObject* next = PyException_GetCause(cur);  // new reference or null
        if (!next) next = PyException_GetContext(cur);
        // Using cur after the decref relies on the previous exception still holding its reference
        // to it.
        if (next) Py_DECREF(next);  // the chain keeps it alive
        cur = next;
    }
}

// ------------------------------------------------------------------ the check

Task<py::object> check_dart_key_online(py::object api_key) {
    // httpx is read from the module on each call, so a replaced client module is the one used.
    py::object httpx = attr("httpx");
    py::object reply;
    try {
        py::dict params;
        params["crtfc_key"] = api_key;
        params["corp_code"] = attr("_VALIDATE_FIRMINDEX");
        py::object url = validate_url();
        py::object client = httpx.attr("AsyncClient")(py::arg("timeout") = kCheckTimeout);
        // The client is entered and exited by hand so that an error from get is handed to
        // __aexit__, as with async with. If __aexit__ suppresses it, reply stays null and no_reply
        // raises.
        aio::AsyncWith cm(client);
        py::object opened = co_await cm.enter();
        try {
            reply = co_await opened.attr("get")(url, py::arg("params") = params);
        } catch (...) {
            cm.capture();
        }
        co_await cm.exit();
        if (!reply) no_reply();
        if (!is_success(reply)) {
            // The client's own raise_for_status runs first, so its error and message are used. The
            // hand-built HTTPStatusError only covers a client whose raise_for_status returns.
            reply.attr("raise_for_status")();
            // A client whose raise_for_status lets some non-2xx status through.
            py::object error = httpx.attr("HTTPStatusError")(
                from_utf8("HTTP status " + velquin::str(reply.attr("status_code")) + " for url '" +
                          velquin::str(reply.attr("url")) + "'"),
                py::arg("request") = reply.attr("request"), py::arg("response") = reply);
            raise(error);
        }
    } catch (py::error_already_set& e) {
        // Only ordinary errors are masked; cancellation and interruptions pass unchanged. A
        // non-str key masks with an empty key, leaving crtfc_key values and the environment's key
        // masked.
        if (is_ordinary(e)) {
            std::string key = PyUnicode_Check(api_key.ptr()) ? to_utf8(api_key) : std::string();
            mask_exception_texts(e.value(), key);
        }
        throw;
    }
    py::object data, status;
    try {
        data = reply.attr("json")();
        // A reply without "status" gives "". The value is str()'d and stripped, so " 000 " is
        // looked up as "000".
        status = py::str(data.attr("get")("status", "")).attr("strip")();
    } catch (py::error_already_set& e) {
        if (!is_ordinary(e)) throw;
        py::object why = e.value();
        // Any ordinary failure to read the reply becomes this module's httpx.HTTPError, which
        // diagnose_dart_api_key_online turns into a network verdict.
        raise(httpx.attr("HTTPError"), kReplyUnreadable + type_name(why), why, why);
    }
    co_return py::make_tuple(status, data);
}

// ------------------------------------------------------------------ the online verdict

struct Row {
    // Name of a module set attribute, read at each check so a replaced set takes effect.
    const char* codes;  // module attribute of the status set; null: any other status
    const char* status;
    const char* error_code;
    const char* category;  // null: none
    const char* before;
    const char* after;
    const char* label;
    const char* empty_ending;  // the reply's ending when DART gave no message; null: bare
};

// Rows are tried in order, and the first whose set holds the code wins; the last row has no set
// and takes every remaining code. Trace: code "012" with no message gives reply "응답 012: 접근할 수 없는
// IP이에요", status invalid, category blocked.
const Row kRows[] = {
    {"RATE_LIMIT_CODES", "rate_limited", "DART_API_RATE_LIMITED", "blocked", "DART 요청 한도에 걸렸어요(",
     "). 인증키는 정상일 수 있어요.", "DART 연결: 요청 한도 초과", nullptr},
    {"SERVICE_ISSUE_CODES", "network_unreachable", "DART_NETWORK_UNREACHABLE", nullptr,
     "DART 서비스 점검이나 일시 장애로 보여요(", "). 인증키 문제는 아니에요.", "DART 연결: 서비스 점검·장애",
     nullptr},
    {"IP_BLOCKED_CODES", "invalid", "DART_API_KEY_INVALID", "blocked", "DART가 이 컴퓨터의 IP 접속을 막았어요(",
     "). 인증키가 틀렸다는 뜻은 아니에요.", "DART 연결: IP 접속 차단", "접근할 수 없는 IP이에요"},
    {nullptr, "invalid", "DART_API_KEY_INVALID", "auth", "DART가 인증키를 거부했어요(", ").",
     "DART 연결: 인증키 거부", "알 수 없는 오류"},
};

// The status is network_unreachable for every kind; only the message and label follow
// classify_exception. A kind missing from _CATEGORY_LABEL gets the label 기타 오류.
py::object failure_verdict(py::object error, std::string_view key, py::object storage, py::object tail) {
    py::object kind = attr("_faultkind").attr("classify_exception")(error);
    const char* message = "DART에 연결하지 못해서 인증키를 확인하지 못했어요.";
    if (equals(kind, py::str("timeout"))) {
        message = "DART 응답이 늦어서 인증키를 확인하지 못했어요.";
    } else if (equals(kind, py::str("blocked"))) {
        message = "DART가 요청을 막아서 인증키를 확인하지 못했어요.";
    }
    py::object label = attr("_CATEGORY_LABEL").attr("get")(kind, "기타 오류");
    // Masked with the checked key here, because clean_detail masks only crtfc_key values and the
    // environment's key.
    std::string raw = mask_keys(type_name(error) + ": " + velquin::str(error), key);
    Verdict v;
    v.status = py::str("network_unreachable");
    v.storage = storage;
    v.key_tail_masked = tail;
    v.error_code = attr("DART_NETWORK_UNREACHABLE");
    v.message = py::str(message);
    v.category = kind;
    v.detail = detail_line(from_utf8("DART 연결: 실패 (" + velquin::str(label) + ")"), raw);
    return make_diagnosis(v);
}

Task<py::object> diagnose_dart_api_key_online(py::object plaintext) {
    // Any offline verdict other than valid is returned as it is, with no request made.
    py::object base = attr("diagnose_dart_api_key")(py::arg("config_plaintext_key") = plaintext);
    if (!equals(base.attr("status"), py::str("valid"))) co_return base;
    // The key is resolved a second time, because the offline verdict holds only its masked tail.
    auto [key, storage] = unpack2(attr("resolve_dart_api_key")(py::arg("config_plaintext_key") = plaintext));
    if (!truthy(key)) {
        // The key went away since the offline verdict (another process cleared
        // the keychain): nothing to check.
        Verdict v;
        v.status = py::str("missing");
        v.error_code = attr("DART_API_KEY_MISSING");
        v.message = py::str("DART 인증키가 아직 없어요.");
        co_return make_diagnosis(v);
    }
    std::string key_text = PyUnicode_Check(key.ptr()) ? to_utf8(key) : std::string();
    py::object tail = base.attr("key_tail_masked");

    py::object result;
    py::object error;
    try {
        // Called through the module attribute, so a replaced check_dart_key_online is the one
        // awaited.
        py::object pending = attr("check_dart_key_online")(key);
        result = co_await pending;
    } catch (py::error_already_set& e) {
        py::object value = e.value();
        // Only HTTPError and OSError become a network verdict; any other error propagates.
        if (!is_instance(value, attr("httpx").attr("HTTPError")) && !is_instance(value, PyExc_OSError)) throw;
        error = value;
    }
    if (error) co_return failure_verdict(error, key_text, storage, tail);

    auto [code, data] = unpack2(result);
    py::object found = data.attr("get")("message");
    std::string dart_message;
    if (truthy(found)) {
        std::string raw = velquin::str(found);
        dart_message = std::string(text::strip(raw));
        while (!dart_message.empty() && dart_message.back() == '.') dart_message.pop_back();
        dart_message = mask_keys(dart_message, key_text);
    }
    std::string code_text = velquin::str(code);

    Verdict v;
    v.storage = storage;
    v.key_tail_masked = tail;
    // A code in SUCCESS_CODES gives a valid verdict with only storage and key_tail_masked set.
    if (contains(attr("SUCCESS_CODES"), code)) {
        v.status = py::str("valid");
        co_return make_diagnosis(v);
    }
    // The last row has no set, so every code outside SUCCESS_CODES leaves this loop with a verdict
    // filled in.
    for (const Row& row : kRows) {
        if (row.codes && !contains(attr(row.codes), code)) continue;
        std::string reply = "응답 " + code_text;
        if (!dart_message.empty()) {
            reply += ": " + dart_message;
        } else if (row.empty_ending) {
            reply += std::string(": ") + row.empty_ending;
        }
        v.status = py::str(row.status);
        v.error_code = attr(row.error_code);
        v.category = row.category ? py::object(py::str(row.category)) : py::object(py::none());
        v.message = from_utf8(row.before + reply + row.after);
        // The detail carries the reply part alone, cleaned by clean_detail.
        v.detail = detail_line(py::str(row.label), reply);
        break;
    }
    co_return make_diagnosis(v);
}

// ------------------------------------------------------------------ latest version

Task<py::object> fetch_latest_pypi_version() {
    try {
        std::string url = env_base_url(kIndexBaseEnv, kIndexBase) + "/pypi/" +
                          velquin::str(attr("PACKAGE_NAME")) + "/json";
        py::object client = attr("httpx").attr("AsyncClient")(py::arg("timeout") = kIndexTimeout);
        aio::AsyncWith cm(client);
        py::object opened = co_await cm.enter();
        py::object reply;
        try {
            reply = co_await opened.attr("get")(from_utf8(url));
        } catch (...) {
            cm.capture();
        }
        co_await cm.exit();
        if (!reply) no_reply();
        // A non-2xx reply gives None rather than raising.
        if (!is_success(reply)) co_return py::none();
        // A reply without "info" falls back to an empty dict, and a missing version to None.
        py::object info = reply.attr("json")().attr("get")("info", py::dict());
        co_return info.attr("get")("version");
    } catch (py::error_already_set& e) {
        // Every ordinary failure, an unreadable reply included, gives None.
        if (!is_ordinary(e)) throw;  // cancellation passes
        co_return py::none();
    }
}

}  // namespace

void define_online(py::module_& m) {
    m.attr("_VALIDATE_URL") = kValidateUrl;
    m.attr("_VALIDATE_FIRMINDEX") = kValidateFirmindex;
    auto set_of = [](std::initializer_list<const char*> codes) {
        py::set out;
        for (const char* c : codes) out.add(py::str(c));
        return out;
    };
    // These sets are read from the module at each check, so they can be replaced there.
    m.attr("SUCCESS_CODES") = set_of({"000", "013"});
    m.attr("RATE_LIMIT_CODES") = set_of({"020", "021"});
    m.attr("SERVICE_ISSUE_CODES") = set_of({"800", "900"});
    m.attr("IP_BLOCKED_CODES") = set_of({"012"});

    aio::def_async(m, "check_dart_key_online", {"api_key"}, &check_dart_key_online,
                   "(DART status, reply) of one company-information request with the key; raises on "
                   "every failure of the request or of reading the reply.");
    // "*" makes config_plaintext_key keyword-only, as in the offline diagnose_dart_api_key.
    aio::def_async(m, "diagnose_dart_api_key_online", {"*", Param("config_plaintext_key", py::none())},
                   &diagnose_dart_api_key_online,
                   "The offline verdict, and for a present key DART's verdict on it.");
}

void define_version_lookup(py::module_& m) {
    py::object fetch = aio::async_function("fetch_latest_pypi_version", {}, &fetch_latest_pypi_version, m,
                                           "The latest version on the package index, or None.");
    // The cached wrapper, not the bare function, is what the module exposes, so repeated calls
    // within kVersionTtlSeconds reuse one result.
    py::object decorator = attr("_cache").attr("cached")(py::arg("ttl_seconds") = kVersionTtlSeconds);
    m.attr("fetch_latest_pypi_version") = decorator(fetch);
}

}  // namespace velquin::diagnostics
