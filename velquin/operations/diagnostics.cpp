// Diagnostics: the module's constants, the detail cleaner, the key verdict
// record, where the key is found (offline diagnosis), the next-step texts for
// a verdict and the version comparison. The online key check lives in
// diagnostics_online.cpp, the recent-failure diagnosis in diagnostics_recent.cpp.
//
// Verdicts are shown to users who are stuck, by the doctor, the setup command
// and the tools: their texts are fixed to the character, and no text that
// leaves this module shows a DART API key.
#include "velquin/operations/diagnostics.hpp"

#include "velquin/core/text.hpp"

namespace velquin::diagnostics {

ModuleState<State> state;

namespace {

constexpr const char* kQuill = "Velquin";
constexpr long kDetailRawMax = 80;

constexpr const char* kMissingMessage = "DART 인증키가 아직 없어요.";
constexpr const char* kStorageFailedMessage =
    "이 컴퓨터의 키 저장소를 사용할 수 없어서 DART 인증키를 읽지 못했어요.";
constexpr const char* kStorageLabel = "키 저장소: 사용할 수 없음";

// Next-step texts that are this module's own (the others are the error kinds' hints).
constexpr const char* kKeyEntrySuffix = " 카드의 [키 입력]을 눌러 DART 인증키를 입력해 주세요.";
constexpr const char* kSupport = "상단 [지원 문의]를 눌러 주세요.";
constexpr const char* kBlockedSupport = "인증키를 다시 입력하지 말고 상단 [지원 문의]를 눌러 주세요.";
constexpr const char* kRetryLater =
    "잠시 후 [진단]을 다시 눌러 주세요. 그래도 같으면 상단 [지원 문의]를 눌러 주세요.";

const std::pair<const char*, const char*> kCategoryLabels[] = {
    {"tls", "보안 인증서 확인 실패"}, {"timeout", "연결 시간 초과"},   {"dns", "인터넷 주소 찾기 실패"},
    {"connect", "서버 연결 실패"},      {"blocked", "요청 차단"},         {"auth", "인증 거부"},
    {"schema", "응답 형식 이상"},       {"other", "기타 오류"},
};

const char* const kErrorCodes[] = {
    "DART_API_KEY_MISSING",    "DART_API_KEY_INVALID",     "DART_API_KEY_STORAGE_FAILED",
    "DART_API_RATE_LIMITED",   "DART_NETWORK_UNREACHABLE", "FIRMINDEX_CACHE_MISSING",
    "FIRMINDEX_CACHE_STALE",
};

bool text_equals(py::handle value, const char* text) { return equals(value, py::str(text)); }

// ------------------------------------------------------------------ key location

// (key, storage label), both None together or both set.
// The environment first; the keychain only when it gives nothing, read anew on
// every call. The key found is remembered for the masking only
// (mask::remember), from whichever place it came.
py::tuple resolve_dart_api_key(py::object plaintext) {
    py::object env = env_get("DART_API_KEY");
    py::object from_env = (truthy(env) ? env : py::str("")).attr("strip")();
    if (truthy(from_env)) {
        mask::remember(from_env);
        return py::make_tuple(from_env, "env");
    }

    py::object stored = py::str("");
    try {
        py::object loaded = attr("keyring_helper").attr("load")();
        stored = (truthy(loaded) ? loaded : py::str("")).attr("strip")();
    } catch (py::error_already_set& e) {
        // An unreadable keychain counts as no stored key; interruptions pass.
        if (!is_ordinary(e)) throw;
        stored = py::str("");
    }
    if (truthy(stored)) {
        mask::remember(stored);
        return py::make_tuple(stored, "os-keychain");
    }

    if (truthy(plaintext)) {
        py::object stripped = plaintext.attr("strip")();
        if (truthy(stripped)) {
            mask::remember(stripped);
            return py::make_tuple(stripped, "plaintext-config");
        }
    }
    return py::make_tuple(py::none(), py::none());
}

py::object diagnose_dart_api_key(py::object plaintext) {
    auto [key, storage] =
        unpack2(attr("resolve_dart_api_key")(py::arg("config_plaintext_key") = plaintext));
    if (!truthy(key)) {
        auto [ok, reason] = unpack2(attr("keyring_helper").attr("backend_status")());
        if (!truthy(ok)) {
            // Only the first sentence of the first line: the rest is advice for
            // another command, not a description of this computer's keychain.
            std::string first = velquin::str(reason);
            first = first.substr(0, first.find('\n'));
            first = first.substr(0, first.find(". "));
            Verdict v;
            v.status = py::str("storage_failed");
            v.error_code = attr("DART_API_KEY_STORAGE_FAILED");
            v.message = py::str(kStorageFailedMessage);
            v.detail = detail_line(py::str(kStorageLabel), first);
            return make_diagnosis(v);
        }
        Verdict v;
        v.status = py::str("missing");
        v.error_code = attr("DART_API_KEY_MISSING");
        v.message = py::str(kMissingMessage);
        return make_diagnosis(v);
    }
    Verdict v;
    v.status = py::str("valid");
    v.storage = storage;
    v.key_tail_masked = attr("_profile").attr("mask_tail")(key);
    return make_diagnosis(v);
}

py::dict to_dict(py::object self) {
    py::dict out;
    out["status"] = self.attr("status");
    for (const char* name : {"storage", "key_tail_masked", "error_code"}) {
        py::object value = self.attr(name);
        if (!value.is_none()) out[name] = value;
    }
    py::object message = self.attr("message");
    if (truthy(message)) out["message"] = message;
    return out;
}

// ------------------------------------------------------------------ next steps

py::object answer_copy(py::object text) {
    if (!truthy(text)) return text;
    py::object quill = attr("QUILL");
    std::string q = velquin::str(quill);
    std::string manager_card = "Mossgrove Manager의 " + q + " 카드에서 [";
    py::object out = text.attr("replace")(from_utf8(q + " 카드의 [키 입력]에서"),
                                          from_utf8(manager_card + "키 입력]을 눌러"));
    out = out.attr("replace")(from_utf8(q + " 카드의 ["), from_utf8(manager_card));
    out = out.attr("replace")("상단 [", "Mossgrove Manager 상단 [");
    out = out.attr("replace")("[진단]을 다시 눌러 주세요", "다시 질문해 주세요");
    return out;
}

py::object dart_api_action(py::object diag, py::object in_answer) {
    // Both fields are read whatever the verdict: a verdict without either is
    // refused the same way on every path.
    py::object status = diag.attr("status");
    py::object category = diag.attr("category");
    if (text_equals(status, "valid")) return py::none();
    py::object text;
    if (text_equals(status, "missing")) {
        text = from_utf8(velquin::str(attr("QUILL")) + kKeyEntrySuffix);
    } else if (text_equals(status, "storage_failed")) {
        text = py::str(kSupport);
    } else if (text_equals(status, "invalid") && text_equals(category, "blocked")) {
        text = py::str(kBlockedSupport);
    } else if (truthy(category)) {
        text = attr("_faultkind").attr("action_for")(category, attr("QUILL"));
    } else {
        text = py::str(kRetryLater);
    }
    if (truthy(in_answer)) return attr("answer_copy")(text);
    return text;
}

// ------------------------------------------------------------------ versions

bool version_gt(py::object latest, py::object current) {
    try {
        py::object version = module_attr("packaging.version", "Version");
        py::object a = version(latest);
        py::object b = version(current);
        int gt = PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_GT);
        if (gt < 0) throw_py();
        return gt == 1;
    } catch (py::error_already_set& e) {
        if (!is_ordinary(e)) throw;
    }
    // Not versions both: a plain comparison of the values.
    return truthy(latest) && !equals(latest, current);
}

}  // namespace

// ------------------------------------------------------------------ shared helpers

py::object attr(const char* name) { return state->module.attr(name); }

std::string mask_keys(std::string_view text, std::string_view key) { return state->masker(text, key); }

std::string clean_detail(std::string_view raw) {
    // Keys quoted as crtfc_key values (or the configured key itself) go first,
    // whatever shape the text around them has.
    std::string s = text::collapse_ws(mask_keys(raw));
    s = state->url().sub("", s);
    s = state->path().sub("", s);
    s = state->secret().sub("***", s);
    s = std::string(text::strip_chars(text::collapse_ws(s), " :'\""));
    if (text::cp_len(s) > static_cast<size_t>(kDetailRawMax)) s = text::head(s, kDetailRawMax - 1) + kEllipsis;
    return s;
}

py::object detail_line(py::object korean, std::string_view raw) {
    std::string cleaned = clean_detail(raw);
    if (cleaned.empty()) return korean;
    return from_utf8(to_utf8(korean) + " (" + cleaned + ")");
}

std::string mask_secrets(std::string_view text) { return state->secret().sub("***", mask_keys(text)); }

py::object make_diagnosis(const Verdict& v) {
    py::dict kw;
    auto put = [&](const char* name, const py::object& value) {
        if (value) kw[name] = value;
    };
    put("status", v.status);
    put("storage", v.storage);
    put("key_tail_masked", v.key_tail_masked);
    put("error_code", v.error_code);
    put("message", v.message);
    put("category", v.category);
    put("detail", v.detail);
    return state->diagnosis_cls(**kw);
}

std::pair<py::object, py::object> unpack2(py::handle value) {
    py::object it = steal_checked(PyObject_GetIter(value.ptr()));
    py::object parts[2];
    for (int i = 0; i < 2; ++i) {
        PyObject* item = PyIter_Next(it.ptr());
        if (!item) {
            if (PyErr_Occurred()) throw_py();
            raise(PyExc_ValueError, "not enough values to unpack (expected 2, got " + std::to_string(i) + ")");
        }
        parts[i] = py::reinterpret_steal<py::object>(item);
    }
    PyObject* extra = PyIter_Next(it.ptr());
    if (extra) {
        Py_DECREF(extra);
        raise(PyExc_ValueError, "too many values to unpack (expected 2)");
    }
    if (PyErr_Occurred()) throw_py();
    return {parts[0], parts[1]};
}

void define_offline(py::module_& m) {
    m.attr("SCHEMA_VERSION") = 1;
    m.attr("PRODUCT") = "velquin";
    m.attr("PACKAGE_NAME") = "velquin-mcp";
    m.attr("QUILL") = kQuill;
    m.attr("RECENT_FAILURE_WINDOW_HOURS") = 48;

    py::module_ marks = import("velquin._faultmarks");
    for (const char* code : kErrorCodes) m.attr(code) = marks.attr(code);

    m.def("answer_copy", &answer_copy, py::arg("text"),
          "The next-step text reworded for an assistant's answer (None and \"\" as they are).");

    py::dict labels;
    for (const auto& [kind, label] : kCategoryLabels) labels[kind] = py::str(label);
    m.attr("_CATEGORY_LABEL") = labels;

    m.attr("_DETAIL_RAW_MAX") = kDetailRawMax;  // the patterns are set with the module state
    m.def(
        "_detail_line",
        [](py::object korean, py::object raw) {
            return detail_line(std::move(korean), truthy(raw) ? velquin::str(raw) : std::string());
        },
        py::arg("korean"), py::arg("raw") = py::none(),
        "The label, then the cleaned raw text in parentheses (no addresses, paths or keys; at most 80 "
        "characters).");

    m.def("_version_gt", &version_gt, py::arg("latest"), py::arg("current"),
          "Whether `latest` is a newer version than `current` (PEP 440; plain comparison otherwise).");

    py::object none = py::none();
    py::object cls = make_record(m, "DartApiDiagnosis",
                                 {
                                     {"status", {}, {}, "str"},
                                     {"storage", none, {}, "str | None"},
                                     {"key_tail_masked", none, {}, "str | None"},
                                     {"error_code", none, {}, "str | None"},
                                     {"message", py::str(""), {}, "str"},
                                     {"category", none, {}, "str | None"},
                                     {"detail", none, {}, "str | None"},
                                 },
                                 false, "The verdict on the DART API key.");
    py::object method = py::cpp_function(&to_dict, py::name("to_dict"), py::is_method(cls),
                                         "The JSON form: status, then the fields that are set "
                                         "(never category or detail).");
    cls.attr("to_dict") = method;
    m.attr("DartApiDiagnosis") = cls;
    state->diagnosis_cls = cls;

    m.def("resolve_dart_api_key", &resolve_dart_api_key, py::kw_only(),
          py::arg("config_plaintext_key") = py::none(),
          "(key, storage label) from DART_API_KEY, else the keychain, else the given plaintext key; "
          "(None, None) without one.");
    m.def("diagnose_dart_api_key", &diagnose_dart_api_key, py::kw_only(),
          py::arg("config_plaintext_key") = py::none(),
          "The offline verdict on the DART API key: valid, missing or storage_failed.");
    m.def("dart_api_action", &dart_api_action, py::arg("diag"), py::kw_only(), py::arg("in_answer") = false,
          "The next-step text for a key verdict, or None.");
}

}  // namespace velquin::diagnostics

PYBIND11_MODULE(diagnostics, m) {
    namespace d = velquin::diagnostics;
    using velquin::import;
    m.doc() = "Diagnoses of the DART API key, of recent tool failures and of the latest version.";

    // Collaborators, in the order the module loads them; looked up on these
    // names at call time.
    m.attr("httpx") = import("httpx");
    m.attr("_faultkind") = import("velquin._faultkind");
    m.attr("keyring_helper") = import("velquin._keyring");
    m.attr("_profile") = import("velquin._profile");
    m.attr("_cache") = import("velquin._cache");

    d::state.init([&] {
        return d::State{
            m,
            velquin::re::twins(m, {{"_URL_RE", d::kUrlPattern},
                                   {"_PATH_RE", d::kPathPattern},
                                   {"_SECRET_CHUNK_RE", d::kSecretChunkPattern}}),
            velquin::mask::KeyMasker(),
            pybind11::object(),  // the record types are made with the module's names below
            pybind11::object(),
            velquin::module_attr("datetime", "datetime").attr("fromisoformat"),
            velquin::module_attr("collections.abc", "Mapping"),
        };
    });
    velquin::aio::init();

    d::define_offline(m);
    d::define_online(m);
    d::define_recent(m);
    d::define_version_lookup(m);
}
