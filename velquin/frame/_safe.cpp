// The frame around every MCP tool call: the wrapper turns every ordinary
// failure into a short Korean result text and, after a success, delivers any
// update notice with the result. Also the two exceptions of DART access and the
// API-key lookup that tool bodies and the HTTP code call.
#include <Python.h>

#include <optional>
#include <string>
#include <vector>

#include "velquin/core/aio.hpp"
#include "velquin/core/mask.hpp"
#include "velquin/core/py.hpp"
#include "velquin/core/regex.hpp"
#include "velquin/core/state.hpp"
#include "velquin/core/text.hpp"

namespace velquin::safe {
namespace {

using aio::Task;

constexpr const char* kWarn = "⚠️ ";
constexpr const char* kEllipsis = "…";
constexpr size_t kCauseMax = 160;
constexpr const char* kUnknownError =
    "조회 중 문제가 생겼어요. 같은 질문을 한 번 더 해 보고, 그래도 같으면 Mossgrove Manager 상단 "
    "[지원 문의]를 눌러 주세요.";
constexpr const char* kKeyMissing =
    "DART 인증키가 아직 없어요. Mossgrove Manager의 Velquin 카드에서 [키 입력]을 눌러 DART "
    "인증키를 입력해 주세요.";
constexpr const char* kTimeoutText = "DART 응답이 지연되고 있어요. 잠시 후 다시 시도해 주세요.";
constexpr const char* kConnectText = "DART에 연결할 수 없어요. 인터넷 연결을 확인해 주세요.";

// `_QUERY_RE`: a question mark and the run after it up to white space or a
// quote. The module attribute is the host's re.Pattern; the cleaning uses the
// PCRE2 twin compiled from the same text.
constexpr const char* kQueryPattern = R"re(\?[^\s'\"]*)re";

enum Twin { QUERY, KEY_VALUE };  // in the order of the twins' list at init

struct State {
    py::object module;
    re::Twins twins;
    py::object httpx;
    py::object dart_error;   // DartApiError
    py::object missing_key;  // MissingApiKeyError
};
ModuleState<State> state;

std::string sub(const re::Regex& rx, const std::string& repl, std::string_view s) { return rx.sub(repl, s); }

std::string cause_text(py::handle exc) {
    std::string name = type_name(exc);
    std::string message(text::strip(velquin::str(exc)));
    if (message.empty()) return name;
    message = sub(state->twins[QUERY], std::string("?") + kEllipsis, message);
    // Keys masked before the cut, so that no piece of one is left beside it.
    message = mask::mask_keys(state->twins[KEY_VALUE], message);
    if (text::cp_len(message) > kCauseMax) message = text::head(message, kCauseMax) + kEllipsis;
    return name + ": " + message;
}

// The text of the first six rows for a failure of their classes; none for
// any other failure.
std::optional<std::string> own_row_text(py::handle exc) {
    if (is_instance(exc, state->missing_key)) return kWarn + velquin::str(exc);
    if (is_instance(exc, state->dart_error)) {
        py::object status = py::reinterpret_borrow<py::object>(exc).attr("status");
        py::object message = py::reinterpret_borrow<py::object>(exc).attr("message");
        if (truthy(status)) {
            return std::string(kWarn) + "DART API 오류 [" + velquin::format(status, "") + "]: " +
                   velquin::format(message, "");
        }
        return std::string(kWarn) + "DART API 오류: " + velquin::format(message, "");
    }
    if (is_instance(exc, state->httpx.attr("TimeoutException"))) {
        return std::string(kWarn) + kTimeoutText + "\n(원인: " + cause_text(exc) + ")";
    }
    if (is_instance(exc, state->httpx.attr("ConnectError"))) {
        return std::string(kWarn) + kConnectText + "\n(원인: " + cause_text(exc) + ")";
    }
    if (is_instance(exc, state->httpx.attr("HTTPError"))) {
        return std::string(kWarn) + "네트워크 오류: " + type_name(exc) + "\n(원인: " +
               cause_text(exc) + ")";
    }
    if (is_instance(exc, PyExc_ValueError)) return std::string(kWarn) + "입력값 오류: " + velquin::str(exc);
    return std::nullopt;
}

// How many links of a chain of causes are looked at, the failure itself
// included (as many as the error kinds look at).
constexpr int kCauseLinks = 6;

// The missing key or DART error that a failure of another kind stands for:
// the first MissingApiKeyError or DartApiError among its explicit causes
// (`raise ... from ...`), or none. Only explicit causes count: an exception
// raised while another was being handled is not said to come from it. The
// walk is bounded and stops at a link seen before.
py::object telling_cause(py::handle exc) {
    std::vector<py::object> seen{py::reinterpret_borrow<py::object>(exc)};
    while (static_cast<int>(seen.size()) < kCauseLinks && PyExceptionInstance_Check(seen.back().ptr())) {
        py::object cause = py::reinterpret_steal<py::object>(PyException_GetCause(seen.back().ptr()));
        if (!cause) break;
        for (const py::object& link : seen)
            if (link.is(cause)) return py::object();
        if (is_instance(cause, state->missing_key) || is_instance(cause, state->dart_error)) return cause;
        seen.push_back(std::move(cause));
    }
    return py::object();
}

std::string row_text(py::handle exc) {
    if (std::optional<std::string> own = own_row_text(exc)) return *own;
    // A failure that only carries a missing key or a DART error (the company
    // directory repeating a failed download, for one) is told as that cause.
    std::string unknown = std::string(kWarn) + kUnknownError + "\n(원인: " + type_name(exc) + ")";
    if (py::object cause = telling_cause(exc)) return own_row_text(cause).value_or(unknown);
    return unknown;
}

// Every DART API key in a failure text reads "***": `crtfc_key` values, the
// key of the environment, the keys handed out in this process and `key` when
// given.
std::string mask_keys(std::string_view s, std::string_view key = {}) {
    return mask::mask_keys(state->twins[KEY_VALUE], s, key);
}

// The result text of a failed tool call. It never raises an ordinary
// exception: an exception whose own text cannot be made falls back to the
// class-name form.
py::str failure_text(py::handle exc) {
    try {
        return from_utf8(mask_keys(row_text(exc)));
    } catch (py::error_already_set& e) {
        if (!is_ordinary(e)) throw;
    }
    return from_utf8(std::string(kWarn) + kUnknownError + "\n(원인: " + type_name(exc) + ")");
}

void dart_error_init(py::object self, py::object status, py::object message) {
    self.attr("status") = status;
    self.attr("message") = message;
    py::object text = message;
    if (truthy(status)) {
        text = from_utf8("[" + velquin::format(status, "") + "] " + velquin::format(message, ""));
    }
    py::handle(PyExc_Exception).attr("__init__")(self, text);
}

// The key of DART_API_KEY, else the keychain's, read anew on every call: a key
// stored while the server runs is used by the next call, and a key deleted is
// missed by it. The key handed out is remembered for the masking only,
// wherever it came from; nothing of the keychain's answer is kept for a later
// lookup.
py::object require_api_key() {
    py::object env = env_get("DART_API_KEY", py::str(""));
    if (truthy(env)) {
        py::object key = env.attr("strip")();
        if (truthy(key)) {
            mask::remember(key);
            return key;
        }
    }
    py::object stored = import("velquin._keyring").attr("load")();
    if (!truthy(stored)) stored = py::str("");
    stored = stored.attr("strip")();
    if (truthy(stored)) {
        mask::remember(stored);
        return stored;
    }
    raise(state->missing_key, kKeyMissing);
}

// After a success: the update check and the delivery of its notice. Any
// ordinary failure here leaves the tool's result as it is; cancellation passes.
Task<py::object> with_notice(py::object result) {
    py::object delivered = result;
    try {
        py::object version = import("velquin").attr("__version__");
        py::object bulletin = import("velquin._bulletin");
        py::object home = import("velquin._profile").attr("_home")();
        py::object check = bulletin.attr("update_notice");
        py::object pending = check(py::str("Velquin"), py::str("velquin-mcp"), version, home);
        py::object notice = co_await pending;
        py::list notices;
        notices.append(notice);
        delivered = bulletin.attr("deliver")(result, notices);
    } catch (py::error_already_set& e) {
        if (!is_ordinary(e)) throw;
        delivered = result;
    }
    co_return delivered;
}

Task<py::object> call_tool(py::object func, py::args args, py::kwargs kwargs) {
    py::object result;
    try {
        // `**kwargs` hands the tool a dict of its own: what it changes stays there.
        py::object pending = func(*args, **kwargs);
        result = co_await pending;
    } catch (py::error_already_set& e) {
        if (!is_ordinary(e)) throw;
        py::object exc = e.value();
        co_return failure_text(exc);
    }
    Task<py::object> after = with_notice(result);
    co_return co_await std::move(after);
}

py::object safe_tool(py::object func) {
    py::object wrapper = aio::coroutine_function(
        "wrapper",
        [func](py::args args, py::kwargs kwargs) -> Task<py::object> {
            return call_tool(func, std::move(args), std::move(kwargs));
        },
        state->module, nullptr, "safe_tool.<locals>.wrapper");
    return module_attr("functools", "update_wrapper")(wrapper, func);
}

// The module's names, defined at import.
void define_module(py::module_& m) {
    m.doc() = "Tool wrapper that turns failures into result texts; DART errors; API-key lookup.";
    State& st = state.init([&] {
        State made;
        made.module = m;
        made.twins = re::twins(
            m, {{"_QUERY_RE", kQueryPattern}, {"_KEY_VALUE_RE", mask::kKeyValuePattern, mask::kKeyValueFlags}});
        made.httpx = import("httpx");
        return made;
    });
    {
        py::dict ns;
        ns["__module__"] = m.attr("__name__");
        ns["__doc__"] = py::str("A DART reply whose status is not a success.");
        py::object cls = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(&PyType_Type))(
            "DartApiError", py::make_tuple(py::handle(PyExc_Exception)), ns);
        cls.attr("__init__") = py::cpp_function(&dart_error_init, py::name("init"),
                                                py::is_method(cls), py::arg("status"),
                                                py::arg("message"));
        py::object param = module_attr("inspect", "Parameter");
        py::object kind = param.attr("POSITIONAL_OR_KEYWORD");
        cls.attr("__signature__") = module_attr("inspect", "Signature")(
            py::make_tuple(param("status", kind), param("message", kind)));
        m.attr("DartApiError") = cls;
        st.dart_error = cls;
    }
    st.missing_key = new_exception_class(m, "MissingApiKeyError", PyExc_Exception,
                                         "No DART API key is configured.");

    m.attr("_CAUSE_MAX") = py::int_(kCauseMax);
    m.attr("_UNKNOWN_ERROR_MESSAGE") = py::str(kUnknownError);

    aio::init();
    m.def("safe_tool", &safe_tool, py::arg("func"),
          "Wraps a tool coroutine function: failures become result texts, notices are delivered.");
    m.def("require_api_key", &require_api_key,
          "The DART API key from DART_API_KEY, else the keychain; MissingApiKeyError without one.");
    m.def("_cause_text", [](py::object exc) { return from_utf8(cause_text(exc)); }, py::arg("exc"),
          "A cause line that may be shown: class name and cleaned, shortened message.");
    m.def(
        "_mask_keys",
        [](py::object text, py::object key) {
            return from_utf8(mask_keys(to_utf8(text), key.is_none() ? std::string() : to_utf8(key)));
        },
        py::arg("text"), py::arg("key") = py::none(),
        "The text with every DART API key (crtfc_key values, DART_API_KEY, the keys in use, `key`) as \"***\".");
    m.def("_forget_keys", &mask::forget_all,
          "Forgets the keys handed out in this process, as a process that starts now has none.");
    m.def(
        "_mask_texts", [](py::object value) { return mask::mask_texts(value, [](std::string_view s) { return mask_keys(s); }); },
        py::arg("value"),
        "The value with every text in it (lists, tuples, dicts and models, to any depth) masked as _mask_keys masks "
        "a text; what holds nothing to mask is the very object given.");
    m.def("_failure_text", &failure_text, py::arg("exc"),
          "The result text the wrapper returns for a failed tool call.");
}

}  // namespace
}  // namespace velquin::safe

PYBIND11_MODULE(_safe, m) { velquin::safe::define_module(m); }
