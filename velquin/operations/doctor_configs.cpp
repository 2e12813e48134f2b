// The doctor's checks of the AI-client configurations (Claude Desktop and
// Claude Code in JSON, Codex in TOML), the registered-targets check, the list
// of registered clients and the lookup of a key stored in plain text.
//
// The checks only read: a client that is not in use (no file, no entry) is no
// fault, and every failure they meet becomes the check's outcome: a file that
// cannot be read, does not parse or has another shape than a configuration
// fails its own check with the reason, and the doctor goes on with the others.
#include "velquin/operations/doctor.hpp"

#include "velquin/core/fs.hpp"
#include "velquin/core/text.hpp"

#include <string>
#include <vector>

namespace velquin::doctor {
namespace {

constexpr const char* kStoreNote =
    "Microsoft Store 버전 Claude Desktop 을 사용하고 계세요 (격리된 경로). 지금 잘 되신다면 그대로 사용하셔도 돼요.";
constexpr const char* kStoreAdvice =
    "문제가 있다면 일반 설치판을 권합니다: ① 설정 > 설치된 앱에서 Claude 제거 ② %LOCALAPPDATA%\\Packages 에서 "
    "Claude_* 폴더 삭제 ③ https://claude.ai/download 에서 설치 파일로 재설치 (스토어 페이지 말고 이 주소에서 "
    "받으세요)";
constexpr const char* kNotInUse = " (target not in use — OK)";

py::object os_path() { return module_attr("os", "path"); }
bool path_exists(py::handle path) { return truthy(os_path().attr("exists")(path)); }

// Whether something is at the path. Only a missing entry, or a folder on the
// way that is no folder, means nothing is there; a path that cannot be looked
// at (a folder on the way without permission, a loop of links) raises its
// OSError: a file may well be there, unreadable.
bool config_exists(py::handle path) {
    try {
        module_attr("os", "stat")(path);
        return true;
    } catch (py::error_already_set& e) {
        if (e.matches(PyExc_FileNotFoundError) || e.matches(PyExc_NotADirectoryError) ||
            e.matches(PyExc_ValueError)) {
            return false;  // ValueError: a path no file can have (a NUL in it)
        }
        throw;
    }
}

bool is_mapping(py::handle value) { return PyDict_Check(value.ptr()); }  // also tomlkit's tables

// What a value of a configuration is, in the words of its format.
std::string kind_of(py::handle value, bool toml) {
    if (value.is_none()) return "null";
    if (PyBool_Check(value.ptr())) return "boolean";
    if (PyLong_Check(value.ptr())) return toml ? "integer" : "number";
    if (PyFloat_Check(value.ptr())) return toml ? "float" : "number";
    if (PyUnicode_Check(value.ptr())) return "string";
    if (PyList_Check(value.ptr())) return "array";
    if (is_mapping(value)) return toml ? "table" : "object";
    // tomlkit unwraps a boolean of a table to bool, not one inside an array
    if (toml && is_instance(value, module_attr("tomlkit.items", "Bool"))) return "boolean";
    return velquin::str(py::str(py::type::handle_of(value).attr("__name__")).attr("lower")());  // a TOML date
}

std::string found(py::handle value, bool toml) { return " (found " + kind_of(value, toml) + ")"; }

// `value or {}`: empty values of any kind count as an empty table.
py::object or_empty(py::object value) { return truthy(value) ? value : py::object(py::dict()); }

// The file's text as Path.read_text(encoding="utf-8") gives it (universal
// newlines), read only from a regular file: a FIFO or other special file at a
// configuration path is an unreadable file (OSError), not a wait forever.
py::object read_utf8(py::handle path) {
    py::object io = import("io");
    py::object raw = fs::read_regular_file(module_attr("os", "fspath")(path));
    return io.attr("TextIOWrapper")(io.attr("BytesIO")(raw), py::arg("encoding") = "utf-8").attr("read")();
}

void skip(py::handle c, const std::string& msg) {
    py::str text = ustr(msg);
    info(c, text);
    c.attr("status") = py::str("info-skip");
    c.attr("summary") = text;
}

std::string joined(const std::vector<py::object>& keys) {
    std::string out;
    for (size_t i = 0; i < keys.size(); ++i) out += (i ? ", " : "") + fmt(keys[i]);
    return out;
}

// A valid command gives its success text; an unusable one fails the check
// (then the result is empty).
std::string resolve_command(py::handle c, py::object command) {
    if (truthy(module_attr("pathlib", "Path")(command).attr("is_absolute")())) {
        if (path_exists(command)) return "Command points to existing file";
        fail(c, ustr("Command file missing: " + fmt(command)), attr("_ACTION_MCP_REGISTER"));
        return {};
    }
    py::object found = module_attr("shutil", "which")(command);
    if (truthy(found)) return "Command resolvable via PATH: " + fmt(found);
    fail(c, ustr("Command '" + fmt(command) + "' not in PATH — client will fail to launch the server"),
         attr("_ACTION_MCP_REGISTER"));
    return {};
}

// Why the client cannot start the server from a present entry with a command:
// a command that is not text, arguments that are not a list of texts, an
// environment that is not a table of texts. Empty if none of these. As for the
// entry's other fields, an empty `args` or `env` counts as absent.
std::string entry_field_error(py::handle entry, py::handle command, py::handle args, bool toml) {
    if (!PyUnicode_Check(command.ptr())) return "Entry's 'command' field is not text" + found(command, toml);
    if (truthy(args)) {
        if (!PyList_Check(args.ptr())) return "Entry's 'args' field is not a list" + found(args, toml);
        for (py::handle item : args) {
            if (!PyUnicode_Check(item.ptr())) return "Entry's 'args' field holds a non-text item" + found(item, toml);
        }
    }
    py::object env = entry.attr("get")("env");
    if (truthy(env)) {
        if (!is_mapping(env)) {
            return std::string("Entry's 'env' field is not ") + (toml ? "a table" : "an object") + found(env, toml);
        }
        for (py::handle pair : env.attr("items")()) {
            py::object name = pair[py::int_(0)];
            py::object value = pair[py::int_(1)];
            if (!PyUnicode_Check(value.ptr())) {
                return "Entry's 'env' value for '" + fmt(name) + "' is not text" + found(value, toml);
            }
        }
    }
    return {};
}

enum class Kind { json, toml };

// The two client checks in one: the TOML check has no Store note, no legacy
// entries and reports every read failure alike.
py::object check_config(Kind kind, py::object label, py::object config_path, py::object required_flag) {
    const bool required = truthy(required_flag);
    const bool toml = kind == Kind::toml;
    py::object c = new_check(("Config — " + fmt(label)).c_str());
    std::string path_text = velquin::str(config_path);
    if (!toml && path_text.find("Packages") != std::string::npos &&
        path_text.find("LocalCache") != std::string::npos) {
        warn(c, ustr(kStoreNote), ustr(kStoreAdvice));
    }
    info(c, ustr("Path:       " + fmt(config_path)));
    bool present;
    try {
        present = config_exists(config_path);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_OSError)) throw;
        fail(c, ustr("Cannot read config: " + clean(fmt(e.value()))), attr("_ACTION_SUPPORT"));
        return c;
    }
    if (!present) {
        if (required) {
            fail(c, ustr("Config file does not exist"), attr("_ACTION_MCP_REGISTER"));
        } else {
            skip(c, std::string("Config file does not exist") + kNotInUse);
        }
        return c;
    }

    py::object data;
    try {
        py::object content = read_utf8(config_path);
        data = toml ? import("tomlkit").attr("parse")(content) : module_attr("json", "loads")(content);
    } catch (py::error_already_set& e) {
        if (!is_ordinary(e)) throw;
        py::object error = e.value();
        if (!toml && is_instance(error, module_attr("json", "JSONDecodeError"))) {
            fail(c, ustr("Config is not valid JSON: " + clean(fmt(error))), attr("_ACTION_MCP_REGISTER"));
        } else {
            fail(c, ustr("Cannot read config: " + clean(fmt(error))), attr("_ACTION_SUPPORT"));
        }
        return c;
    }

    // A file of another shape: setup leaves such a file as it is, so only the
    // user (or support) can mend its top level or its table of servers; a bad
    // entry is what registering again replaces.
    const std::string object = toml ? "a table" : "a JSON object";
    const char* table = toml ? "mcp_servers" : "mcpServers";
    if (!is_mapping(data)) {
        fail(c, ustr("Config is not " + object + found(data, toml)), attr("_ACTION_SUPPORT"));
        return c;
    }
    py::object key = attr("SERVER_KEY");
    py::object servers = or_empty(data.attr("get")(table));
    if (!is_mapping(servers)) {
        fail(c, ustr(std::string(table) + " is not " + object + found(servers, toml)), attr("_ACTION_SUPPORT"));
        return c;
    }
    py::object entry = servers.attr("get")(key);
    std::vector<py::object> legacy;
    if (!toml) {
        for (py::handle old : py::iter(attr("LEGACY_KEYS"))) {
            if (contains(servers, old)) legacy.push_back(py::reinterpret_borrow<py::object>(old));
        }
    }
    if (!legacy.empty()) {
        warn(c, ustr("Legacy entries present: " + joined(legacy)), attr("_ACTION_MCP_REGISTER"));
    }
    if (!truthy(entry)) {
        if (required || !legacy.empty()) {
            std::string msg = "'" + fmt(key) + "' entry missing in " + table;
            if (!legacy.empty()) msg += " (legacy " + joined(legacy) + " present)";
            fail(c, ustr(msg), attr("_ACTION_MCP_REGISTER"));
        } else {
            skip(c, "'" + fmt(key) + "' entry not present" + kNotInUse);
        }
        return c;
    }
    if (!is_mapping(entry)) {
        fail(c, ustr("'" + fmt(key) + "' entry in " + table + " is not " + object + found(entry, toml)),
             attr("_ACTION_MCP_REGISTER"));
        return c;
    }

    py::object command = entry.attr("get")("command");
    info(c, ustr("Command:    " + fmt(command)));
    py::object args = entry.attr("get")("args");
    if (truthy(args)) {
        py::object shown = args;
        if (toml && PyList_Check(args.ptr())) {
            // A TOML array shows its texts as the JSON list does; any other
            // item as it is, since it fails the check below.
            py::list items;
            for (py::handle item : args) {
                items.append(PyUnicode_Check(item.ptr()) ? py::object(py::str(item))
                                                         : py::reinterpret_borrow<py::object>(item));
            }
            shown = items;
        }
        info(c, ustr("Args:       " + fmt(shown)));
    }
    if (!truthy(command)) {
        fail(c, ustr("Entry has no 'command' field"));
        return c;
    }
    std::string wrong = entry_field_error(entry, command, args, toml);
    if (!wrong.empty()) {
        fail(c, ustr(wrong), attr("_ACTION_MCP_REGISTER"));
        return c;
    }
    std::string success = resolve_command(c, command);
    if (success.empty()) return c;
    if (legacy.empty()) {
        ok(c, ustr(success));
    } else {
        info(c, ustr(success));  // registered, but the leftover legacy entries keep the warning
    }
    return c;
}

py::object check_config_file(py::object label, py::object config_path, py::object required) {
    return check_config(Kind::json, std::move(label), std::move(config_path), required);
}

py::object check_config_toml_file(py::object label, py::object config_path, py::object required) {
    return check_config(Kind::toml, std::move(label), std::move(config_path), required);
}

py::object check_client(const char* checker, const char* label, const char* path_function) {
    return attr(checker)(ustr(label), attr(path_function)(), py::arg("required") = false);
}

// A client check counts as registered when it passed, or warned only about
// leftover legacy entries beside a valid one.
bool registered(py::handle c, bool legacy_counts) {
    py::object status = c.attr("status");
    if (equals_text(status, "ok")) return true;
    if (!legacy_counts || !equals_text(status, "warn")) return false;
    py::object all = py::str(" ").attr("join")(c.attr("lines"));
    return contains(all, py::str("Legacy"));
}

py::object check_at_least_one_config(py::args configs) {
    py::object c = new_check("Registered targets");
    size_t count = 0;
    for (py::handle config : configs) count += registered(config, true) ? 1 : 0;
    if (count) {
        ok(c, ustr(std::to_string(count) + " target(s) configured"));
    } else {
        fail(c, ustr(text::with_particle(fmt(attr("_QUILL")), "이", "가") + " 아직 AI 앱에 등록되지 않았어요."),
             attr("_ACTION_MCP_REGISTER"));
    }
    return c;
}

py::list registered_targets(py::object desktop_check, py::object code_check, py::object codex_check) {
    py::list out;
    if (registered(desktop_check, true)) out.append("claude-desktop");
    if (registered(code_check, true)) out.append("claude-code");
    if (registered(codex_check, false)) out.append("codex");
    return out;
}

py::object extract_plaintext_dart_key() {
    py::object paths[] = {attr("get_claude_desktop_config_path")(), attr("get_claude_code_config_path")()};
    for (py::object& path : paths) {
        try {
            if (!truthy(module_attr("pathlib", "Path")(path).attr("exists")())) continue;
            py::object data = module_attr("json", "loads")(read_utf8(path));
            py::object servers = or_empty(data.attr("get")("mcpServers"));
            py::object entry = or_empty(servers.attr("get")(attr("SERVER_KEY")));
            py::object env = or_empty(entry.attr("get")("env"));
            py::object value = env.attr("get")("DART_API_KEY");
            py::object key = (truthy(value) ? value : py::object(py::str(""))).attr("strip")();
            if (truthy(key)) {
                // The key goes to the key diagnosis only; every text shown masks it.
                if (PyUnicode_Check(key.ptr())) state->plaintext_key = to_utf8(key);
                mask::remember(key);
                return key;
            }
        } catch (py::error_already_set& e) {
            if (!is_ordinary(e)) throw;  // an unreadable file gives no key
        }
    }
    return py::none();
}

}  // namespace

void define_config_checks(py::module_& m) {
    m.def("_check_config_file", &check_config_file, py::arg("label"), py::arg("config_path"), py::kw_only(),
          py::arg("required"), "The check of a JSON client configuration (Claude Desktop, Claude Code).");
    m.def("_check_config_toml_file", &check_config_toml_file, py::arg("label"), py::arg("config_path"),
          py::kw_only(), py::arg("required"), "The check of the TOML client configuration (Codex).");
    m.def(
        "check_config_desktop",
        [] { return check_client("_check_config_file", "Claude Desktop", "get_claude_desktop_config_path"); },
        "The Claude Desktop configuration check.");
    m.def(
        "check_config_code",
        [] { return check_client("_check_config_file", "Claude Code CLI", "get_claude_code_config_path"); },
        "The Claude Code configuration check.");
    m.def(
        "check_config_codex",
        [] { return check_client("_check_config_toml_file", "Codex CLI", "get_codex_config_path"); },
        "The Codex configuration check.");
    m.def("check_at_least_one_config", &check_at_least_one_config,
          "Fails unless at least one of the given client checks has the server registered.");
    m.def("_registered_targets", &registered_targets, py::arg("desktop_check"), py::arg("code_check"),
          py::arg("codex_check"), "The client target identifiers in which the server is registered.");
    m.def("_extract_plaintext_dart_key", &extract_plaintext_dart_key,
          "A DART key stored in plain text in a Claude client's server entry, or None.");
}

}  // namespace velquin::doctor
