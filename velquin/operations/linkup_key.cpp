// The interactive setup: the DART API key's road (reuse of a stored key, the
// hidden prompt, the online check with a bounded number of attempts, keychain
// or plaintext storage) and the registration of each target with the lines a
// person reads while it happens.
//
// A key moving from the keychain into a plaintext configuration is deleted
// from the keychain only after that configuration was written: a failed write
// leaves the user with the key where it was.
#include "velquin/core/aio.hpp"
#include "velquin/operations/linkup.hpp"

namespace velquin::linkup {
namespace {

namespace aio = velquin::aio;

// Exposes to Python the steps that get a DART API key and register the server in each client
// configuration. The functions reach one another through module attributes such as
// attr("validate_key") and attr("_store_api_key") rather than by direct calls, so whatever the
// module holds under those names at call time is what runs. A key comes from _try_reuse_stored_key
// or _obtain_validated_key, and both check it through validate_key. _decide_plaintext_mode picks
// the storage, and configure then walks the targets, with only the first one storing the key.
// Failures end through system_exit: 1 for an empty key, 2 for a rejected key or an unusable
// keychain.
constexpr const char* kDartSite = "https://opendart.fss.or.kr";
constexpr const char* kKeyPrompt = "DART_API_KEY: ";
constexpr const char* kCancelled = "입력이 취소되었어요.";

// Pieces joined (plain appends: g++ 12 warns falsely on chains of operator+).
std::string cat(std::initializer_list<std::string_view> parts) {
    std::string s;
    for (std::string_view p : parts) s.append(p);
    return s;
}

// The name is looked up on the module's diagnostics attribute at every call, so a replacement set
// there later is picked up.
py::object diag(const char* name) { return attr("diagnostics").attr(name); }

py::object keyring_helper() { return attr("keyring_helper"); }

long max_attempts() {
    // PyLong_AsLong gives -1 with a Python error set for a non-integer or oversized value, and
    // throw_py turns that into a C++ exception. A genuine -1 passes through and leaves
    // obtain_validated_key with no attempts.
    long n = PyLong_AsLong(attr("_MAX_KEY_ATTEMPTS").ptr());
    if (n == -1 && PyErr_Occurred()) throw_py();
    return n;
}

// `with warnings.catch_warnings(): warnings.simplefilter("error", GetPassWarning)`
// around a call: the fallback to echoed input becomes an exception to catch.
py::object hidden_input(py::object prompt) {
    py::module_ getpass = import("getpass");
    py::object guard = module_attr("warnings", "catch_warnings")();
    // The guard is entered by hand, and __exit__ is called on both paths with no exception
    // details. The warnings filter is therefore restored before any error propagates, and the
    // guard never suppresses the error.
    guard.attr("__enter__")();
    py::object value;
    try {
        // Turning GetPassWarning into an error is how prompt_for_key learns that echo could not be
        // switched off.
        module_attr("warnings", "simplefilter")("error", getpass.attr("GetPassWarning"));
        value = getpass.attr("getpass")(prompt);
    } catch (...) {
        guard.attr("__exit__")(py::none(), py::none(), py::none());
        throw;
    }
    guard.attr("__exit__")(py::none(), py::none(), py::none());
    return value;
}

bool is_cancel(const py::error_already_set& e) {
    // End of input (Ctrl-D) and Ctrl-C both count as the user cancelling.
    return e.matches(PyExc_EOFError) || e.matches(PyExc_KeyboardInterrupt);
}

// ------------------------------------------------------------------ prompt

py::object prompt_for_key() {
    out("");
    out("DART OpenAPI 키를 입력하세요. (입력값은 화면에 표시되지 않음)");
    out(cat({"(키가 없다면 ", kDartSite, " 에서 무료 발급)"}));
    out("");
    flush_stdout();  // the hidden prompt is written to the terminal itself
    py::object value;
    try {
        // The inner handler falls back to echoed input only for the echo warning or an OS error.
        // The outer handler then catches a cancel from either the hidden or the echoed prompt.
        try {
            value = hidden_input(py::str(kKeyPrompt));
        } catch (py::error_already_set& e) {
            if (!e.matches(module_attr("getpass", "GetPassWarning")) && !e.matches(PyExc_OSError)) throw;
            out("  [WARN] echo 끄기 실패 — 입력값이 화면에 보일 수 있어요.");
            value = builtin("input")(kKeyPrompt);
        }
    } catch (py::error_already_set& e) {
        if (!is_cancel(e)) throw;
        out("");
        // The blank line first keeps the cancel message off the prompt's line, and SystemExit
        // carries that message.
        raise(PyExc_SystemExit, kCancelled);
    }
    // Whitespace around a pasted key is removed. An empty answer stays empty, and
    // obtain_validated_key treats that as no key.
    return value.attr("strip")();
}

// ------------------------------------------------------------------ validation

aio::Task<py::object> validate_key_async(py::object api_key) {
    // The key's text serves only for masking, so a non-string key masks nothing.
    std::string key = PyUnicode_Check(api_key.ptr()) ? to_utf8(api_key) : std::string();
    py::object result;
    std::string failure;
    try {
        // Any ordinary exception from the online check becomes a failure message instead of
        // propagating. Exceptions that is_ordinary rejects are rethrown untouched.
        result = co_await diag("check_dart_key_online")(api_key);
    } catch (py::error_already_set& e) {
        if (!is_ordinary(e)) throw;
        py::object error = e.value();
        // The texts of transport failures quote the request address, whose
        // query holds the key: masked before anyone sees them.
        std::string what = type_name(error) + ": " + text_of(error);
        bool http = is_instance(error, attr("httpx").attr("HTTPError"));
        failure = (http ? "네트워크 오류: " : "오류: ") + masked(what, key);
    }
    // A transport failure ends here as (False, message). Otherwise result is read as a (status,
    // data) pair.
    if (!failure.empty()) co_return py::make_tuple(false, from_utf8(failure));
    try {
        py::object status = result[py::int_(0)];
        py::object data = result[py::int_(1)];
        // Status "013" counts as success without reading data. Other success codes report data's
        // corp_name, or "(unknown)" when it is missing.
        if (contains(diag("SUCCESS_CODES"), status)) {
            if (equals(status, py::str("013"))) co_return py::make_tuple(true, "검증 성공 (조회 결과 없음)");
            py::object name = data.attr("get")("corp_name", "(unknown)");
            co_return py::make_tuple(true, from_utf8("검증 성공 — " + text_of(name)));
        }
        py::object why = data.attr("get")("message", "알 수 없는 오류");
        // DART's own message is masked with the key just like the transport errors.
        co_return py::make_tuple(false, from_utf8(masked("DART 응답 [" + text_of(status) + "]: " + text_of(why), key)));
    } catch (py::error_already_set& e) {
        if (!is_ordinary(e)) throw;
        py::object error = e.value();
        co_return py::make_tuple(false, from_utf8("오류: " + masked(type_name(error) + ": " + text_of(error), key)));
    }
}

// asyncio.run refuses to start while a loop already runs in this thread, so this entry point
// serves synchronous callers only.
py::object validate_key(py::object api_key) {
    // An event loop of its own for this one check.
    return module_attr("asyncio", "run")(attr("_validate_key_async")(api_key));
}

std::pair<bool, std::string> outcome(py::object pair) {
    // Any truthy first item counts as accepted, and the message comes back as UTF-8 text.
    return {truthy(pair[py::int_(0)]), text_of(pair[py::int_(1)])};
}

py::object try_reuse_stored_key() {
    py::object loaded = keyring_helper().attr("load")();
    // A missing entry (None) becomes the empty string, so both an absent and a blank entry return
    // None below.
    py::object key = (loaded.is_none() ? py::object(py::str("")) : loaded).attr("strip")();
    if (!truthy(key)) return py::none();
    // The key is registered for masking before validation, so any text quoting it during the check
    // is already masked.
    mask::remember(key);
    out("");
    out("  이미 등록된 DART API 키를 키체인에서 발견했어요 — 재입력 없이 재사용을 시도해요.");
    // A rejection only prints a warning and returns None, and the caller then falls back to
    // prompting.
    auto [ok, message] = outcome(attr("validate_key")(key));
    if (ok) {
        out("  [OK] " + message);
        return key;
    }
    out("  [WARN] 저장된 키 검증 실패 — " + message);
    out("  새 키를 입력해 주세요.");
    return py::none();
}

py::object obtain_validated_key(py::object initial_key, py::object key_was_provided) {
    long limit = max_attempts();
    py::object key = initial_key;
    // Example with a limit of 3 and no initial key: attempts 1 and 2 prompt, fail and clear the
    // key, and attempt 3 fails and exits with 2 inside the loop. The code after the loop is
    // reached only when the limit is below one.
    for (long attempt = 1; attempt <= limit; ++attempt) {
        if (!truthy(key)) key = attr("_prompt_for_key")();
        if (!truthy(key)) {
            err("  [ERROR] DART API 키가 입력되지 않았어요.");
            system_exit(1);
        }
        out("");
        out(cat({"  Validating API key against DART... (attempt ", std::to_string(attempt), "/",
                 std::to_string(limit), ")"}));
        auto [ok, message] = outcome(attr("validate_key")(key));
        if (ok) {
            out("  [OK] " + message);
            return key;
        }
        err("  [ERROR] 키 검증 실패: " + message);
        err(cat({"  키가 올바른지, DART(", kDartSite, ")에서 발급받은 키인지 확인하세요."}));
        // A key given from outside gets a single try, so a rejection on attempt 1 exits with 2
        // instead of prompting.
        if (truthy(key_was_provided) && attempt == 1) system_exit(2);
        if (attempt >= limit) {
            err(cat({"  [ERROR] ", std::to_string(limit), "회 모두 실패. 종료해요."}));
            system_exit(2);
        }
        // Clearing the key makes the next pass prompt again.
        key = py::str("");
    }
    system_exit(2);  // a limit below one leaves no attempt
}

// ------------------------------------------------------------------ storage

bool on_linux() { return truthy(module_attr("sys", "platform").attr("startswith")("linux")); }

bool stdin_is_terminal() {
    py::object stdin_ = module_attr("sys", "stdin");
    // sys.stdin can be None when the process has no standard input.
    if (stdin_.is_none()) return false;
    try {
        return truthy(stdin_.attr("isatty")());
    } catch (py::error_already_set& e) {
        if (!is_ordinary(e)) throw;
        return false;  // a closed stream
    }
}

bool decide_plaintext_mode(py::object explicit_flag) {
    // The order matters. The explicit flag wins even over VELQUIN_NO_PLAINTEXT. That variable, set
    // to any non-empty value, forbids plaintext. Non-Linux platforms never ask.
    if (truthy(explicit_flag)) return true;
    if (!env_text("VELQUIN_NO_PLAINTEXT").empty()) return false;
    if (!on_linux()) return false;
    out("");
    out("  Probing OS keychain (Linux Secret Service)...");
    if (truthy(keyring_helper().attr("is_responsive")())) {
        out("  [OK] Keychain responsive — using OS keychain mode");
        return false;
    }
    out("  [WARN] OS 키체인이 응답하지 않아요 (헤드리스 SSH/RaspberryPi 등에서 흔함).");
    out("         동의 없이 평문 저장으로 자동 전환하지 않아요 — 아래에서 직접 결정하세요.");
    bool consent = false;
    // Without a terminal nobody can answer, so consent stays false and the keychain is still
    // tried.
    if (stdin_is_terminal()) {
        py::object answer = py::str("");
        try {
            answer = builtin("input")("  평문 모드(키가 config JSON에 그대로 저장됨)로 진행하는 데 동의하십니까? (y/N) ▸ ");
        } catch (py::error_already_set& e) {
            if (!is_cancel(e)) throw;
            out("");  // the cursor still stands after the question
            answer = py::str("");
        }
        // Only "y" or "Y", after stripping, counts as consent. A cancelled question yields the
        // empty answer and so counts as a refusal.
        consent = equals(answer.attr("strip")().attr("lower")(), py::str("y"));
    }
    if (consent) {
        out("  [OK] 평문 모드에 동의함 — config JSON 의 env 항목에 저장해요.");
        py::object home = module_attr("pathlib", "Path").attr("home")();
        py::object hints[] = {home.attr("joinpath")(".claude.json"),
                              home.attr("joinpath")(".config", "Claude", "claude_desktop_config.json")};
        for (py::object& path : hints) {
            // A chmod hint is printed for each of the two home-directory paths that exists or
            // whose parent folder exists.
            if (truthy(path.attr("exists")()) || truthy(path.attr("parent").attr("exists")())) {
                out("         저장 후 파일 권한을 닫아 주세요: chmod 600 " + text_of(path));
            }
        }
        return true;
    }
    out("  [INFO] 평문 저장에 동의하지 않아 키체인 저장을 그대로 시도해요.");
    out("         (실패하면 명시적으로 --plaintext 를 붙여 재실행하라는 안내가 나와요)");
    return false;
}

// Takes out of an entry's `env` its members named DART_API_KEY in any letter
// case (Windows reads its environment so), the one spelt exactly so too unless
// `but_exact`; whether any was there.
bool drop_key_names(py::dict& env, bool but_exact) {
    // Names are gathered first and deleted afterwards, because a dict must not change size while
    // it is iterated.
    py::list names;
    for (auto item : env) {
        if (is_key_name(item.first) && !(but_exact && equals(item.first, py::str(kKeyName)))) names.append(item.first);
    }
    for (py::handle name : names) {
        if (PyDict_DelItem(env.ptr(), name.ptr()) != 0) throw_py();
    }
    return py::len(names) > 0;
}

// The entry's env with the key in plain text: in DART_API_KEY's place, under
// that one name.
void put_key(py::dict& env, py::handle api_key) {
    // Other spellings are removed while the exact name is kept, and then the assignment runs. The
    // entry ends with a single DART_API_KEY member, and an existing exact member keeps its place
    // in the dict while its value is replaced.
    drop_key_names(env, true);
    env[kKeyName] = api_key;
}

py::object store_api_key(py::object api_key, py::object plaintext, py::object env_for_entry) {
    py::dict env = builtin("dict")(env_for_entry);  // a copy: the caller's mapping stays
    if (truthy(plaintext)) {
        // The keychain copy goes only after the configuration holding the key
        // was written (see drop_keychain_copy).
        put_key(env, api_key);
        out("  [WARN] PLAINTEXT mode — DART_API_KEY is stored unencrypted in JSON config");
        return env;
    }
    // In keychain mode every spelling of the key is removed first, so a plaintext key from an
    // earlier run leaves the configuration.
    if (drop_key_names(env, false)) out("  [OK] Migrated: removed plaintext DART_API_KEY from JSON config");
    py::object helper = keyring_helper();
    py::object backend;
    try {
        // save returns a description of the backend, which the line below prints.
        backend = helper.attr("save")(api_key);
        mask::remember(api_key);  // the key this run handles, masked in every text
    } catch (py::error_already_set& e) {
        // Only KeyringUnavailableError ends the command, with exit 2 and its text masked; other
        // errors propagate.
        if (!e.matches(helper.attr("KeyringUnavailableError"))) throw;
        err("  [ERROR] " + masked(text_of(e.value()), PyUnicode_Check(api_key.ptr()) ? to_utf8(api_key) : ""));
        system_exit(2);
    }
    out("  [OK] Stored in OS keychain (" + text_of(backend) + ")");
    // An env left empty comes back as None, so the caller writes no env member.
    if (py::len(env) == 0) return py::none();
    return env;
}

void drop_keychain_copy() {
    // A line is printed only when delete returns something truthy.
    if (truthy(keyring_helper().attr("delete")())) out("  [OK] Removed previous keyring entry (plaintext mode chosen)");
}

// ------------------------------------------------------------------ registration

void configure_one_target(py::object config_path, py::object label, py::object api_key, py::object command,
                          py::object plaintext_obj, py::object save_key_obj) {
    bool plaintext = truthy(plaintext_obj);
    bool save_key = truthy(save_key_obj);
    // TOML targets keep the same order as the JSON path: first the storage with an empty env, then
    // _configure_toml_target, which receives the key itself, and only then the removal of the
    // keychain copy.
    if (is_toml(config_path)) {
        if (save_key) {
            attr("_store_api_key")(api_key, py::arg("plaintext") = plaintext, py::arg("env_for_entry") = py::dict());
        }
        attr("_configure_toml_target")(config_path, label, py::arg("api_key") = api_key,
                                       py::arg("command") = command, py::arg("plaintext") = plaintext);
        if (save_key && plaintext) drop_keychain_copy();
        return;
    }

    out("");
    out("  → " + text_of(label));
    py::object path = to_path(config_path);
    // Missing parent folders are created so that a first-time client gets its file.
    path.attr("parent").attr("mkdir")(py::arg("parents") = true, py::arg("exist_ok") = true);
    py::dict entry;
    py::object env;
    Backups backups(path, false);
    // n is 0 on the first pass. Later passes happen, per the comments inside, when the file
    // changed between read and write, so the key is stored and most lines are printed only when n
    // is 0.
    update_config(path, [&](int n) {
        // Read before the loader reads: a change after this read is seen
        // before the rename, whenever the loader read.
        py::object raw = read_raw(path);
        refuse_read_only(path);
        // When the file vanished between passes, config stays this empty object and the entry is
        // written into a fresh file.
        py::object config = py::dict();
        if (n == 0) {
            config = attr("_backup_and_load")(config_path);  // the backup and its lines
            backups.written = !raw.is_none();
        } else if (!raw.is_none()) {
            // The client changed the file meanwhile: its new content gets the
            // same entry, without a word.
            config = backups.json_config(raw);
        }
        require_object(config, path);
        py::dict servers = json_servers(config, path);
        // Legacy server names are removed on every pass but reported only on the first.
        for (py::handle key : legacy_keys()) {
            if (!servers.contains(key)) continue;
            if (PyDict_DelItem(servers.ptr(), key.ptr()) != 0) throw_py();
            if (n == 0) out("  [OK] Removed legacy entry: " + text_of(key));
        }
        if (n == 0) {
            // The entry and the key's storage, once.
            entry = attr("resolve_server_entry")(command);
            py::object existing = servers.attr("get")(kServerKey);
            py::dict existing_env;
            // An existing entry's env is kept, as a copy, only when it is a dict; anything else
            // counts as empty.
            if (PyDict_Check(existing.ptr())) {
                py::object old_env = existing.attr("get")("env");
                if (PyDict_Check(old_env.ptr())) existing_env = builtin("dict")(old_env);
            }
            // Only the target with save_key stores the key. The others rewrite the env the same
            // way, either putting the key in plain text or removing every spelling of it.
            if (save_key) {
                env = attr("_store_api_key")(api_key, py::arg("plaintext") = plaintext,
                                             py::arg("env_for_entry") = existing_env);
            } else {
                py::dict copy = builtin("dict")(existing_env);
                if (plaintext) {
                    put_key(copy, api_key);
                } else {
                    drop_key_names(copy, false);
                }
                env = copy;
            }
            if (!env.is_none() && truthy(env)) entry["env"] = env;  // after "command" and "args"
        }
        servers[kServerKey] = entry;
        py::bytes data = json_bytes(config);
        backups.hide_taken_out(raw, config, api_key);
        return write_file_if(path, data, names_key(data), raw);
    });
    // env is still null if no pass reached the n == 0 branch, and the first check keeps has_env
    // false then.
    bool has_env = env && !env.is_none() && truthy(env);

    out(std::string("  [OK] Config updated (key: ") + kServerKey + ")");
    out("  Path:    " + text_of(config_path));
    py::object command_used = entry["command"];
    out("  Command: " + text_of(command_used));
    if (entry.contains("args")) out("  Args:    " + text_of(py::str(" ").attr("join")(entry["args"])));
    if (has_env && plaintext) {
        // The key itself is never printed, only a masked tail after ***.
        out("  Env:     DART_API_KEY=***" + text_of(last4(api_key)) + " (plaintext)");
    } else if (has_env) {
        // py::list of a dict gives its keys, so only the remaining names are listed, never their
        // values.
        out("  Env:     " + velquin::repr(py::list(env)) + " (no DART_API_KEY — keychain)");
    } else {
        out("  Env:     (none — DART_API_KEY in keychain)");
    }
    // An absolute command is checked on disk, and a bare name is looked up on PATH with
    // shutil.which. Either miss is only a warning.
    if (truthy(module_attr("os.path", "isabs")(command_used))) {
        if (!path_exists(command_used)) out("  [WARN] Recorded command file does not exist: " + text_of(command_used));
    } else if (module_attr("shutil", "which")(command_used).is_none()) {
        out("  [WARN] '" + text_of(command_used) + "' not found in PATH.");
    }
    // The keychain copy is removed last, after the file holding the plaintext key was written. An
    // exception from update_config skips this step.
    if (save_key && plaintext) drop_keychain_copy();
}

void configure(py::object api_key, py::object command, py::object plaintext, py::object targets) {
    py::list ids;
    // None or an empty sequence means the single default target.
    if (targets.is_none() || !truthy(targets)) {
        ids.append("claude-desktop");
    } else {
        ids = py::list(targets);
    }
    py::object table = attr("TARGETS");
    py::list unknown;
    for (py::handle id : ids) {
        if (!contains(table, id)) unknown.append(id);
    }
    // Every id is checked before any file is touched, so one unknown id changes nothing.
    if (py::len(unknown) > 0) {
        py::list valid(table.attr("keys")());
        raise(PyExc_ValueError,
              "Unknown target(s): " + velquin::repr(unknown) + ". Valid: " + velquin::repr(valid));
    }
    // Only the first target stores the key, so the keychain or migration lines appear once. Later
    // targets still receive the key in plaintext mode.
    bool first = true;
    for (py::handle id : ids) {
        auto [path_fn, label] = target_row(id);
        attr("_configure_one_target")(path_fn(), label, py::arg("api_key") = api_key, py::arg("command") = command,
                                      py::arg("plaintext") = plaintext, py::arg("save_key") = first);
        first = false;
    }
}

}  // namespace

// The names registered here are the ones the functions above look up through attr, for example
// "_validate_key_async" in validate_key, so both sides must match.
void define_key(py::module_& m) {
    m.def("_prompt_for_key", &prompt_for_key,
          "Asks for the key with hidden input; the stripped answer. Ends the command when cancelled.");
    aio::def_async(m, "_validate_key_async", {"api_key"}, &validate_key_async,
                   "(accepted, message) of DART's check of the key; never raises an ordinary exception.");
    m.def("validate_key", &validate_key, py::arg("api_key"),
          "(accepted, message), the check run on an event loop of its own.");
    m.def("_try_reuse_stored_key", &try_reuse_stored_key, "The keychain's key when DART still accepts it, or None.");
    m.def("_obtain_validated_key", &obtain_validated_key, py::arg("initial_key"), py::kw_only(),
          py::arg("key_was_provided"),
          "A key DART accepted: the given one (one try) or prompted ones (up to three); else the command ends.");
    m.def("_decide_plaintext_mode", &decide_plaintext_mode, py::arg("explicit_flag"),
          "Whether the key goes into the client configuration in plain text instead of the keychain.");
    m.def("_store_api_key", &store_api_key, py::arg("api_key"), py::kw_only(), py::arg("plaintext"),
          py::arg("env_for_entry"),
          "The entry's env after storing the key (keychain) or putting it in (plaintext); None when empty.");
}

// configure reaches _configure_one_target through attr under this name. command defaults to
// kPackage and targets to None.
void define_interactive(py::module_& m) {
    m.def("_configure_one_target", &configure_one_target, py::arg("config_path"), py::arg("label"), py::kw_only(),
          py::arg("api_key"), py::arg("command"), py::arg("plaintext"), py::arg("save_key"),
          "Registers the server in one client file, with its console lines.");
    m.def("configure", &configure, py::arg("api_key"), py::kw_only(), py::arg("command") = kPackage,
          py::arg("plaintext"), py::arg("targets") = py::none(),
          "Registers every target (default: Claude Desktop), storing the key with the first.");
}

}  // namespace velquin::linkup
