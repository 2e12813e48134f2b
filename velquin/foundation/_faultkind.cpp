// Error kinds and next-step hints.
//
// A failure is judged by two texts only, its class name and its message, so a
// failure stored in a metric record and a live exception sort the same way.
// The kind names and the hint texts are shared with the desktop manager app and
// with the sibling products: they are fixed to the character.
#include <array>
#include <unordered_set>

#include "velquin/core/py.hpp"
#include "velquin/core/regex.hpp"
#include "velquin/core/state.hpp"
#include "velquin/core/text.hpp"

namespace py = pybind11;
using namespace velquin;

namespace {

// The kinds in the order classify tests them, with "other" as its fallback; exported as
// CATEGORIES.
constexpr std::array<const char*, 9> kCategories = {"cancelled", "tls",     "dns",    "timeout", "blocked",
                                                    "auth",      "connect", "schema", "other"};

using Names = std::vector<std::string_view>;

// The *Types lists are matched whole against the lowercased class name by in(); the *Text lists
// are searched as substrings of the lowercased message by contains_any().
const Names kTlsTypes = {"sslerror", "sslcertverificationerror"};
const Names kTlsText = {"certificate_verify_failed", "certificate verify", "self signed", "self-signed"};
const Names kDnsTypes = {"gaierror"};
const Names kDnsText = {"getaddrinfo", "name or service not known", "nodename nor servname",
                        "no address associated"};
const Names kTimeoutTypes = {"timeoutexception", "readtimeout", "connecttimeout",
                             "pooltimeout",      "writetimeout", "timeouterror"};
const Names kTimeoutText = {"timed out"};
const Names kBlockedTypes = {"floodwaiterror", "slowmodewaiterror"};
const Names kAuthTypes = {"authkeyunregisterederror", "sessionrevokederror", "authkeyerror",
                          "userdeactivatederror",     "notloggedinerror",    "nocredentialserror",
                          "missingapikeyerror"};
const Names kConnectTypes = {"connecterror",           "connectionerror",        "connectionrefusederror",
                             "connectionreseterror",   "connectionabortederror", "remoteprotocolerror"};
const Names kConnectText = {"connection refused", "connection reset"};
const Names kSchemaTypes = {"keyerror", "indexerror", "jsondecodeerror"};
const Names kSchemaText = {"구조가 바뀌", "구조 변경", "expecting value", "source_parse_error"};
// Bracketed three-digit statuses read through the DART_STATUS pattern; they count only for a class
// named dartapierror.
const Names kDartBlocked = {"012", "020"};
const Names kDartAuth = {"010", "011"};
// Kinds for which a single trailing failure already means still failing.
const Names kSticky = {"tls", "dns", "blocked", "auth", "schema"};
// still_failing's threshold: this many trailing failures of any kind count as still failing.
constexpr int kRepeatToWarn = 2;
// At most this many links of an exception chain are classified.
constexpr int kChainLimit = 6;

// The digit lookarounds match the code only as a whole number: "error 11001" matches, "111001"
// does not.
const char* const kPatDnsCode = R"((?<!\d)11001(?!\d))";
const char* const kPatConnectCode = R"((?<!\d)(10061|10054)(?!\d))";
// Matched against the message padded with one blank on each side, so " 451 " also finds a bare
// "451" at either end; "http[ =]?429" accepts "http429", "http 429" and "http=429".
const char* const kPatBlockedText = "403 forbidden|429 too many|http[ =]?429|451 unavailable|http[ =]?451| 451 |rate_limited";
const char* const kPatAuthText = "401 unauthorized|http[ =]?401|credential_invalid|authentication_failed|permission_denied";
// Captures the three digits of a leading bracket, e.g. "  [020] ..." gives "020".
const char* const kPatDartStatus = R"(^\s*\[(\d{3})\])";

// Indices into State::twins; they must follow the order of the pairs passed to re::twins at module
// init.
enum Twin { DNS_CODE, CONNECT_CODE, BLOCKED_TEXT, AUTH_TEXT, DART_STATUS };  // order of the list at init

// Built once at import and read by classify and still_failing on every call.
struct State {
    re::Twins twins;    // the PCRE2 side of the pattern attributes
    py::object sticky;  // frozenset of kSticky
};
ModuleState<State> state;

// No entry for "auth" or "cancelled": action_for answers those before it looks here. Exported as
// _ACTIONS.
const std::vector<std::pair<const char*, const char*>> kActions = {
    {"tls",
     "백신이나 회사 보안 프로그램이 연결을 가로채고 있을 수 있어요. 상단 [전체 업데이트]가 보이면 먼저 "
     "업데이트하고, 그래도 같으면 상단 [지원 문의]를 눌러 주세요."},
    {"timeout",
     "연결이 느려서 제한 시간 내에 응답을 받지 못했어요. 잠시 후 [진단]을 다시 눌러 주세요. 그래도 같으면 "
     "상단 [지원 문의]를 눌러 주세요."},
    {"dns",
     "인터넷 주소를 찾지 못했어요. 인터넷 연결을 확인한 후 [진단]을 다시 눌러 주세요. 그래도 같으면 상단 "
     "[지원 문의]를 눌러 주세요."},
    {"connect",
     "데이터 서버에 연결하지 못했어요. 잠시 후 [진단]을 다시 눌러 주세요. 그래도 같으면 상단 [지원 문의]를 "
     "눌러 주세요."},
    {"blocked", "데이터 제공처가 요청을 차단했어요. 잠시 후 다시 시도하고, 그래도 같으면 상단 [지원 문의]를 눌러 주세요."},
    {"schema",
     "데이터 제공처 화면 구조가 바뀌었을 수 있어요. 상단 [전체 업데이트]가 보이면 먼저 업데이트하고, "
     "업데이트 후에도 같으면 상단 [지원 문의]를 눌러 주세요."},
    {"other", "상단 [전체 업데이트]가 보이면 눌러 주세요. 업데이트 후에도 같으면 상단 [지원 문의]를 눌러 주세요."},
};

// Keyed by the quill argument of action_for; exported as _AUTH_ACTIONS.
const std::vector<std::pair<const char*, const char*>> kAuthActions = {
    {"Velquin", "Velquin 카드의 [키 입력]에서 DART 인증키를 다시 입력해 주세요."},
    {"Tidemark", "Tidemark 카드의 [로그인]에서 텔레그램 로그인을 다시 진행해 주세요."},
    {"Wrenfield", "Wrenfield 카드의 [계정 연결]에서 계정을 다시 연결해 주세요."},
};

// Whole-string membership, unlike the substring search of contains_any.
bool in(const Names& names, std::string_view s) {
    return std::find(names.begin(), names.end(), s) != names.end();
}

bool contains_any(std::string_view s, const Names& parts) {
    for (auto p : parts)
        if (s.find(p) != std::string_view::npos) return true;
    return false;
}

// `(x or "").strip()` with the host's rules; `x` is a text or none. A text
// comes back empty-handed (`text` holds the result); anything else is left to
// the host (a falsy value is the empty text; anything else must offer strip()).
py::object stripped(py::handle x, std::string& text) {
    // Cleared first, so every path that returns an empty object leaves the empty text.
    text.clear();
    if (x.is_none()) return py::object();
    if (PyUnicode_Check(x.ptr())) {
        text = std::string(text::strip(to_utf8(x)));
        return py::object();
    }
    // A falsy value that is not a text, such as 0 or an empty list, reads as the empty text.
    if (!truthy(x)) return py::object();
    // The result of any other value's strip() is returned for the caller to convert.
    return py::reinterpret_borrow<py::object>(x).attr("strip")();
}

// The first matching rule wins, so the order of checks decides overlaps: class OSError with
// message "connection timed out" is timeout, not connect, because timeout is tested first.
std::string classify(std::string_view raw_name, std::string_view message) {
    std::string name = text::lower(raw_name);
    std::string lower = text::lower(message);
    // A substring test, so any class name containing it counts; it comes before every other rule.
    if (name.find("cancellederror") != std::string::npos) return "cancelled";
    // Any class whose lowercased name starts with "ssl" is tls.
    if (in(kTlsTypes, name) || text::starts_with(name, "ssl") || contains_any(lower, kTlsText)) return "tls";
    if (in(kDnsTypes, name) || contains_any(lower, kDnsText) || state->twins[DNS_CODE].contains(lower)) return "dns";
    if (in(kTimeoutTypes, name) || name.find("timeout") != std::string::npos || contains_any(lower, kTimeoutText))
        return "timeout";
    // The DART status in brackets counts only for DART's own error.
    std::string status;
    if (name == "dartapierror") {
        // Matched on the original message; the captured digits need no lowering.
        if (auto m = state->twins[DART_STATUS].match(message)) status = m->str(1);
    }
    // Example: a dartapierror with message "[020] ..." gives status "020", which is in
    // kDartBlocked, so the kind is blocked.
    if (in(kBlockedTypes, name) || (!status.empty() && in(kDartBlocked, status)) ||
        state->twins[BLOCKED_TEXT].contains(" " + lower + " "))
        return "blocked";
    if (in(kAuthTypes, name) || (!status.empty() && in(kDartAuth, status)) || state->twins[AUTH_TEXT].contains(lower))
        return "auth";
    if (in(kConnectTypes, name) || contains_any(lower, kConnectText) || state->twins[CONNECT_CODE].contains(lower))
        return "connect";
    // Any class name ending in "parseerror" counts as schema.
    if (in(kSchemaTypes, name) || text::ends_with(name, "parseerror") || contains_any(lower, kSchemaText))
        return "schema";
    return "other";
}

py::str classify_error(py::handle error_type, py::handle error_detail) {
    // Both arguments are stripped before either is used, as the host would.
    std::string name, message;
    py::object name_obj = stripped(error_type, name);
    py::object message_obj = stripped(error_detail, message);
    // A value that is not a text is converted only here; a text was already stored by stripped.
    if (name_obj) name = to_utf8(name_obj);
    if (message_obj) message = to_utf8(message_obj);
    return py::str(classify(name, message));
}

py::str classify_exception(py::handle exc) {
    // One kind per visited link, outermost exception first.
    std::vector<std::string> kinds;
    std::vector<py::object> seen;  // keeps every visited link alive during the walk
    // Stops the walk when a cause or context chain loops back to a link already seen.
    std::unordered_set<PyObject*> visited;
    py::object link = py::reinterpret_borrow<py::object>(exc);
    // Ends at None, at a repeated link, or after kChainLimit links.
    while (!link.is_none() && !visited.count(link.ptr()) && static_cast<int>(kinds.size()) < kChainLimit) {
        visited.insert(link.ptr());
        seen.push_back(link);
        PyTypeObject* type = Py_TYPE(link.ptr());
        // The type's plain __name__, without its module.
        py::object type_name = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(type)).attr("__name__");
        std::string name(text::strip(to_utf8(type_name)));
        // str() of the exception serves as its message.
        std::string message(text::strip(str(link)));
        kinds.push_back(classify(name, message));
        // The explicit cause when set, else the context, even a suppressed one.
        py::object cause = attr_or_none(link, "__cause__");
        link = cause.is_none() ? attr_or_none(link, "__context__") : cause;
    }
    // tls anywhere in the chain wins over every other kind.
    if (std::find(kinds.begin(), kinds.end(), "tls") != kinds.end()) return py::str("tls");
    // Otherwise the outermost kind that is not other: kinds [other, timeout, connect] give
    // timeout.
    for (const auto& k : kinds)
        if (k != "other") return py::str(k);
    return py::str("other");
}

// trailing is the sequence of kinds since the last success; an empty or falsy one means not
// failing.
bool still_failing(py::handle trailing) {
    if (!truthy(trailing)) return false;
    py::object last = py::reinterpret_borrow<py::object>(trailing)[py::int_(-1)];
    // Example: ["dns"] is true at once, while ["timeout"] stays false until a second entry
    // arrives.
    if (contains(state->sticky, last)) return true;  // `in` a frozenset: hashes the kind
    return py::len(trailing) >= static_cast<size_t>(kRepeatToWarn);
}

// nullptr for kinds not in kActions, including "auth", "cancelled" and unknown texts.
const char* action_text(std::string_view kind) {
    for (const auto& [k, t] : kActions)
        if (kind == k) return t;
    return nullptr;
}

// A category that is not a text, or an unknown kind, gets the "other" text; "cancelled" gets None;
// "auth" is chosen by quill and falls back to the "other" text when quill is not a text or not a
// listed name.
py::object action_for(py::handle category, py::handle quill) {
    const char* other = action_text("other");
    if (!PyUnicode_Check(category.ptr())) return py::str(other);
    std::string cat = to_utf8(category);
    if (cat == "cancelled") return py::none();
    if (cat == "auth") {
        if (PyUnicode_Check(quill.ptr())) {
            std::string q = to_utf8(quill);
            for (const auto& [name, t] : kAuthActions)
                if (q == name) return py::str(t);
        }
        return py::str(other);
    }
    const char* t = action_text(cat);
    return py::str(t ? t : other);
}

// Type lists are exported as frozensets for membership tests, text lists as tuples through
// tuple_of.
py::frozenset frozen(const Names& names) {
    py::set s;
    for (auto n : names) s.add(from_utf8(n));
    return py::frozenset(s);
}

py::tuple tuple_of(const Names& names) {
    py::tuple t(names.size());
    for (size_t i = 0; i < names.size(); ++i) t[i] = from_utf8(names[i]);
    return t;
}

}  // namespace

PYBIND11_MODULE(_faultkind, m) {
    m.doc() = "Error kinds of failures and the next step to suggest for each.";

    // state.init builds State while the module is created, so classify and still_failing find it
    // set.
    State& st = state.init([&] {
        State made;
        made.twins = re::twins(m, {{"_DNS_CODE", kPatDnsCode},
                                   {"_CONNECT_CODE", kPatConnectCode},
                                   {"_BLOCKED_TEXT", kPatBlockedText},
                                   {"_AUTH_TEXT", kPatAuthText},
                                   {"_DART_STATUS", kPatDartStatus}});
        made.sticky = frozen(kSticky);
        return made;
    });

    // CATEGORIES is a tuple kept in the order of kCategories.
    py::tuple categories(kCategories.size());
    for (size_t i = 0; i < kCategories.size(); ++i) categories[i] = py::str(kCategories[i]);
    m.attr("CATEGORIES") = categories;

    m.attr("_TLS_TYPES") = frozen(kTlsTypes);
    m.attr("_TLS_TEXT") = tuple_of(kTlsText);
    m.attr("_DNS_TYPES") = frozen(kDnsTypes);
    m.attr("_DNS_TEXT") = tuple_of(kDnsText);
    m.attr("_TIMEOUT_TYPES") = frozen(kTimeoutTypes);
    m.attr("_TIMEOUT_TEXT") = tuple_of(kTimeoutText);
    m.attr("_BLOCKED_TYPES") = frozen(kBlockedTypes);
    m.attr("_AUTH_TYPES") = frozen(kAuthTypes);
    m.attr("_CONNECT_TYPES") = frozen(kConnectTypes);
    m.attr("_CONNECT_TEXT") = tuple_of(kConnectText);
    m.attr("_SCHEMA_TYPES") = frozen(kSchemaTypes);
    m.attr("_SCHEMA_TEXT") = tuple_of(kSchemaText);
    m.attr("_DART_BLOCKED") = frozen(kDartBlocked);
    m.attr("_DART_AUTH") = frozen(kDartAuth);
    // The same frozenset object that State holds for still_failing.
    m.attr("_STICKY") = st.sticky;
    m.attr("_REPEAT_TO_WARN") = kRepeatToWarn;
    py::dict actions, auth_actions;
    for (const auto& [k, t] : kActions) actions[py::str(k)] = py::str(t);
    for (const auto& [k, t] : kAuthActions) auth_actions[py::str(k)] = py::str(t);
    m.attr("_ACTIONS") = actions;
    m.attr("_AUTH_ACTIONS") = auth_actions;

    m.def("classify_error", &classify_error, py::arg("error_type"), py::arg("error_detail"),
          "The error kind of a failure given its class name and message (each a text or None).");
    m.def("classify_exception", &classify_exception, py::arg("exc"),
          "The error kind of a live exception, following its causes and contexts.");
    m.def("still_failing", &still_failing, py::arg("trailing"),
          "Whether the kinds of a tool's failures since its last success mean it is still failing.");
    m.def("action_for", &action_for, py::arg("category"), py::arg("quill"),
          "The next-step text for an error kind, or None for a cancellation.");
}
