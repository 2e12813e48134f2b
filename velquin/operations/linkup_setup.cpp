// The quiet registration of the JSON and non-interactive modes (the desktop
// manager app's way in): one key check, the key stored, every target written,
// a result record or a SetupError; nothing printed, nothing asked.
#include "velquin/operations/linkup.hpp"

namespace velquin::linkup {
namespace {

// Reported when neither the given key nor the keyring holds a key, after every target has still
// been registered.
constexpr const char* kNoKeyMessage = "MCP 등록을 마쳤어요. DART API 키는 아직 등록되지 않았어요.";
constexpr const char* kTimeoutMessage =
    "DART 응답이 늦어서 인증키를 확인하지 못했어요. 잠시 후 다시 입력해 주세요.";
// The trailing space leaves room for the hint that the HTTP error branch may append.
constexpr const char* kConnectMessage = "DART에 연결하지 못해서 인증키를 확인하지 못했어요. ";
constexpr const char* kStorageMessage = "이 컴퓨터의 키 저장소를 사용할 수 없어요. 상단 [지원 문의]를 눌러 주세요.";

// Error codes, status-code sets, the online check and the hint context are all looked up on the
// diagnostics object.
py::object diag(const char* name) { return attr("diagnostics").attr(name); }

// Builds a SetupError from the diagnostics code named by `code_name` and the UTF-8 message, then
// raises it, passing `context` (empty by default) to `raise` as its third argument.
[[noreturn]] void setup_error(const char* code_name, std::string_view message, py::handle context = py::handle()) {
    py::object error = attr("SetupError")(diag(code_name), from_utf8(message));
    raise(error, py::handle(), context);
}

// Sets the kKeySavedMark attribute to True on the error object.
void mark_key_saved(py::handle error) {
    if (PyObject_SetAttrString(error.ptr(), kKeySavedMark, Py_True) != 0) PyErr_Clear();  // then unmarked
}

// ------------------------------------------------------------------ quiet writers

py::object write_config_entry(py::object config_path, py::object api_key, py::object command,
                              py::object plaintext) {
    // TOML paths go through the module attribute, which define_quiet binds to
    // write_config_entry_toml.
    if (is_toml(config_path)) {
        return attr("_write_config_entry_toml")(config_path, py::arg("api_key") = api_key,
                                                py::arg("command") = command, py::arg("plaintext") = plaintext);
    }
    py::object path = to_path(config_path);
    // The parent folders are created before update_config touches the file.
    path.attr("parent").attr("mkdir")(py::arg("parents") = true, py::arg("exist_ok") = true);
    py::dict entry;
    Backups backups(path, false);
    // The lambda reads the file itself, so it builds on whatever the file holds when update_config
    // runs it; its int argument is unused.
    update_config(path, [&](int) {
        py::object raw = read_raw(path);
        py::object config = py::dict();
        // A missing file (raw is None) starts from an empty object; an existing one must be
        // writable and is parsed through `backups`.
        if (!raw.is_none()) {
            refuse_read_only(path);
            config = backups.json_config(raw);
        }
        require_object(config, path);
        py::dict servers = json_servers(config, path);
        // Legacy entries are deleted so that only the kServerKey entry remains; a failed deletion
        // becomes a C++ exception through throw_py.
        for (py::handle key : legacy_keys()) {
            if (servers.contains(key) && PyDict_DelItem(servers.ptr(), key.ptr()) != 0) throw_py();
        }
        entry = attr("resolve_server_entry")(command);
        // With plaintext, the entry gets {"env": {kKeyName: api_key}}; otherwise it carries no
        // env.
        if (truthy(plaintext)) {
            py::dict env;
            env[kKeyName] = api_key;
            entry["env"] = env;
        }
        servers[kServerKey] = entry;
        py::bytes data = json_bytes(config);
        // hide_taken_out is given the old raw text, the new config and the key before the write.
        backups.hide_taken_out(raw, config, api_key);
        return write_file_if(path, data, names_key(data), raw);
    });
    // The lambda fills `entry` by reference, so this is the entry it last built.
    return entry;
}

py::object write_config_entry_toml(py::object config_path, py::object api_key, py::object command,
                                   py::object plaintext) {
    return register_toml(config_path, py::str(""), api_key, command, truthy(plaintext), false);
}

// The plaintext key of one server entry of a configuration's server table, or None.
py::object entry_plaintext_key(py::handle servers, py::handle server_key) {
    // Walks servers → server_key → "env" → kKeyName, and gives up with None as soon as a level is
    // not a dict.
    py::object value = py::reinterpret_borrow<py::object>(servers);
    py::str env("env"), name(kKeyName);
    for (py::handle key : {server_key, py::handle(env), py::handle(name)}) {
        if (!PyDict_Check(value.ptr())) return py::none();
        value = value.attr("get")(key);
    }
    // Non-strings and blank or whitespace-only strings give None; a kept key is returned
    // unstripped, so " abc " stays " abc ".
    if (PyUnicode_Check(value.ptr()) && truthy(value.attr("strip")())) return value;
    return py::none();
}

// The plaintext key that the server's entry in this file already holds, else
// the one of the first legacy entry holding one (the writer removes those
// entries), or None.
py::object kept_plaintext_key(py::handle config_path) {
    try {
        py::object path = to_path(config_path);
        // A configuration that does not exist yet holds no key.
        if (!path_exists(path)) return py::none();
        py::object value;
        const char* table = "mcpServers";
        // TOML files keep servers under "mcp_servers" in the parsed `before` value, and JSON files
        // under "mcpServers".
        if (is_toml(path)) {
            TomlFile file = read_toml(path);
            if (!file.doc) return py::none();
            value = file.before;
            table = "mcp_servers";
        } else {
            JsonFile file = read_json(path);
            if (!file.config) return py::none();
            value = file.config;
        }
        if (!PyDict_Check(value.ptr())) return py::none();
        py::object servers = value.attr("get")(table);
        // The server's own entry wins; legacy entries are tried in the order legacy_keys gives
        // them.
        py::object kept = entry_plaintext_key(servers, py::str(kServerKey));
        if (!kept.is_none()) return kept;
        for (py::handle legacy : legacy_keys()) {
            kept = entry_plaintext_key(servers, legacy);
            if (!kept.is_none()) return kept;
        }
    } catch (py::error_already_set& e) {
        if (!is_ordinary(e)) throw;  // the writer meets the same file and says what is wrong
    }
    return py::none();
}

// ------------------------------------------------------------------ the run

py::object stripped(py::object value) {
    // None becomes "", so a missing key and a blank key both test falsy below.
    if (value.is_none()) return py::str("");
    return value.attr("strip")();
}

py::object run_setup_noninteractive(py::object api_key, py::object targets, py::object command,
                                    py::object plaintext_consent) {
    // A blank or missing `api_key` falls back to the keyring's stored key.
    py::object key = stripped(api_key);
    if (!truthy(key)) {
        key = stripped(attr("keyring_helper").attr("load")());
        mask::remember(key);  // masked in every text, as the environment's key is
    }
    // The targets are listed once because they are iterated and then copied into the record.
    py::list ids(targets);

    // With no key at all, every target is written without any online check.
    if (!truthy(key)) {
        for (py::handle id : ids) {
            auto [path_fn, label] = target_row(id);
            py::object path = path_fn();
            // An entry rewritten without a key keeps a plaintext key it already held.
            py::object kept = kept_plaintext_key(path);
            // A kept key is written back as plaintext; otherwise the entry gets an empty key and
            // no env.
            bool keep = !kept.is_none();
            attr("_write_config_entry")(path, py::arg("api_key") = keep ? kept : py::str(""),
                                        py::arg("command") = command, py::arg("plaintext") = keep);
        }
        // Unlike the record at the end, this one has "ok" and "message", while the tail and the
        // online flag are empty.
        py::dict record;
        record["ok"] = true;
        record["api_key_saved"] = false;
        record["storage"] = py::none();
        record["targets"] = builtin("list")(ids);
        record["key_tail_masked"] = py::none();
        record["validated_online"] = false;
        record["message"] = kNoKeyMessage;
        return record;
    }

    py::object httpx = attr("httpx");
    py::object result;
    // asyncio.run starts a fresh event loop, so this path cannot be called from inside a running
    // loop.
    try {
        py::object coro = diag("check_dart_key_online")(key);
        result = module_attr("asyncio", "run")(coro);
    } catch (py::error_already_set& e) {
        py::object error = e.value();
        // Timeout is tested first because httpx's TimeoutException is itself an HTTPError.
        if (is_instance(error, httpx.attr("TimeoutException"))) {
            setup_error("DART_NETWORK_UNREACHABLE", kTimeoutMessage, error);
        }
        if (is_instance(error, httpx.attr("HTTPError"))) {
            py::object faultkind = attr("_faultkind");
            py::object kind = faultkind.attr("classify_exception")(error);
            // A hint from the fault classifier, when not None, is appended to the connect message.
            py::object hint = faultkind.attr("action_for")(kind, diag("QUILL"));
            setup_error("DART_NETWORK_UNREACHABLE",
                        std::string(kConnectMessage) + (hint.is_none() ? std::string() : text_of(hint)), error);
        }
        // Any other error passes on unchanged.
        throw;
    }
    // The check returns a pair: the status code first and the reply mapping second.
    py::object status = result[py::int_(0)];
    py::object reply = result[py::int_(1)];
    std::string code = text_of(status);
    // The sets are tested in the order rate limit, service issue, IP block and success, so a
    // status that is in two sets takes the first verdict.
    if (contains(diag("RATE_LIMIT_CODES"), status)) {
        setup_error("DART_API_RATE_LIMITED", "DART 요청 한도에 걸렸어요(응답 " + code +
                                                 "). 인증키는 정상일 수 있어요. 잠시 후 다시 입력해 주세요.");
    }
    if (contains(diag("SERVICE_ISSUE_CODES"), status)) {
        setup_error("DART_NETWORK_UNREACHABLE", "DART 서비스 점검이나 일시 장애로 보여요(응답 " + code +
                                                    "). 인증키 문제는 아니에요. 잠시 후 다시 입력해 주세요.");
    }
    if (contains(diag("IP_BLOCKED_CODES"), status)) {
        setup_error("DART_API_KEY_INVALID", "DART가 이 컴퓨터의 IP 접속을 막았어요(응답 " + code +
                                                "). 인증키가 틀렸다는 뜻은 아니에요. 상단 [지원 문의]를 눌러 주세요.");
    }
    if (!contains(diag("SUCCESS_CODES"), status)) {
        py::object reason = reply.attr("get")("message");
        if (!truthy(reason)) reason = py::str("알 수 없는 오류");
        // Trailing periods are stripped and the key is masked inside DART's reason, so "bad key."
        // appears as "bad key" in the message.
        std::string why = text_of(py::str(reason).attr("rstrip")("."));
        setup_error("DART_API_KEY_INVALID", "DART가 인증키를 거부했어요(응답 " + code + ": " +
                                                masked(why, to_utf8(key)) +
                                                "). DART에서 받은 인증키를 그대로 다시 입력해 주세요.");
    }

    py::object storage = py::str("os-keychain");
    bool plaintext = false;
    py::object keyring_helper = attr("keyring_helper");
    try {
        keyring_helper.attr("save")(key);
        mask::remember(key);  // the key this run handles, masked in every text
    } catch (py::error_already_set& e) {
        // Only KeyringUnavailableError is handled. Without consent it becomes a storage failure;
        // with consent the key goes into each entry as plaintext.
        if (!e.matches(keyring_helper.attr("KeyringUnavailableError"))) throw;
        if (!truthy(plaintext_consent)) setup_error("DART_API_KEY_STORAGE_FAILED", kStorageMessage, e.value());
        storage = py::str("plaintext-config");
        plaintext = true;
    }
    // With the keychain, the key is safe from the start. In plaintext mode it counts as kept only
    // after one entry is written, so a failure on the first target leaves the error unmarked.
    bool key_kept = !plaintext;  // in plain text, the key is kept by the entries written
    try {
        for (py::handle id : ids) {
            auto [path_fn, label] = target_row(id);
            attr("_write_config_entry")(path_fn(), py::arg("api_key") = key, py::arg("command") = command,
                                        py::arg("plaintext") = plaintext);
            key_kept = true;
        }
    } catch (py::error_already_set& e) {
        // The error passes on unchanged, telling the command that the key is
        // stored all the same, so its failure record does not send the user
        // back to enter it again.
        if (key_kept) mark_key_saved(e.value());
        throw;
    }
    // Reached only after the online check passed and every target was written.
    py::dict record;
    record["api_key_saved"] = true;
    record["storage"] = storage;
    record["targets"] = builtin("list")(ids);
    // Only a masked tail of the key goes into the record.
    record["key_tail_masked"] = attr("_profile").attr("mask_tail")(key);
    record["validated_online"] = true;
    return record;
}

// SetupError(error_code, message): both kept as attributes, the message is the text.
void setup_error_init(py::object self, py::object error_code, py::object message) {
    // Exception.__init__ gets only the message, so str(error) and args hold the message text.
    py::object base_init = py::reinterpret_borrow<py::object>(PyExc_Exception).attr("__init__");
    base_init(self, message);
    self.attr("error_code") = error_code;
    self.attr("message") = message;
}

}  // namespace

// Registers SetupError as an Exception subclass and binds the three module functions.
void define_quiet(py::module_& m) {
    py::object cls = new_exception_class(m, "SetupError", PyExc_Exception,
                                         "A non-interactive setup verdict: `error_code` and a Korean `message`.");
    // pybind11 treats a function named "__init__" as a constructor of its own
    // classes, so the initialiser is made under another name.
    cls.attr("__init__") = py::cpp_function(&setup_error_init, py::name("init"), py::is_method(cls),
                                            py::arg("error_code"), py::arg("message"));

    // Everything after config_path is keyword-only, which is how both writers are called above.
    m.def("_write_config_entry", &write_config_entry, py::arg("config_path"), py::kw_only(), py::arg("api_key"),
          py::arg("command"), py::arg("plaintext"),
          "Writes the server entry into a client configuration without printing; returns the entry.");
    m.def("_write_config_entry_toml", &write_config_entry_toml, py::arg("config_path"), py::kw_only(),
          py::arg("api_key"), py::arg("command"), py::arg("plaintext"),
          "The same for the TOML configuration; returns the entry.");
    // All arguments are keyword-only; command defaults to kPackage and plaintext_consent to false.
    m.def("run_setup_noninteractive", &run_setup_noninteractive, py::kw_only(), py::arg("api_key"),
          py::arg("targets"), py::arg("command") = kPackage, py::arg("plaintext_consent") = false,
          "Checks and stores the key once and registers every target; a record, or SetupError.");
}

}  // namespace velquin::linkup
