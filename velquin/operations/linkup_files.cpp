// Client configuration files: safe writes, backups, reading JSON and TOML,
// the TOML entry, the interactive TOML registration and the unregistration.
//
// A client configuration belongs to another program and may hold the user's
// other servers and secrets, so:
// - every file is replaced atomically (temporary file, fsync, os.replace), its
//   mode kept, a symbolic link followed and kept; a backup is our own file, so
//   a link at its name is replaced, never followed;
// - a file or backup that may hold the DART key in plain text is made 0600;
// - a configuration that cannot be parsed is first kept under a stamped name
//   that no later run overwrites;
// - a change that takes a plaintext key out of the file, and a removal, leave
//   no copy beside the file (the backup, the stamped copies) with a key of
//   the entry in clear, in any letter case (linkup_masking.cpp);
// - rendered TOML is parsed again and must hold exactly the intended entries;
// - a file is replaced only while it still holds what was read, so the edits a
//   client makes meanwhile are merged, not lost;
// - a JSON file's numbers are written back as the file wrote them wherever the
//   host's float or int would change them (1e400 must not become Infinity);
// - only regular files are read: a FIFO at a configuration path is an
//   unreadable file, not a run that waits forever.
#include "velquin/operations/linkup.hpp"

#include "velquin/core/fs.hpp"

#include <memory>
#include <utility>
#include <vector>

namespace velquin::linkup {

namespace {

constexpr long kOwnerOnly = 0600;

py::module_ os_mod() { return import("os"); }

// os.fspath(path) as a str.
py::object fs_text(py::handle path) { return module_attr("os", "fsdecode")(module_attr("os", "fspath")(path)); }

long int_of(py::handle obj) {
    long v = PyLong_AsLong(obj.ptr());
    if (v == -1 && PyErr_Occurred()) throw_py();
    return v;
}

[[noreturn]] void permission_denied(py::handle shown) {
    py::object errno_mod = import("errno");
    py::object code = errno_mod.attr("EACCES");
    py::object error = py::reinterpret_borrow<py::object>(PyExc_PermissionError)(
        code, os_mod().attr("strerror")(code), shown);
    raise(error);
}

bool writable_file(py::handle target, py::handle st) {
    py::module_ os = os_mod();
    py::object stat_mod = import("stat");
    long m = int_of(stat_mod.attr("S_IMODE")(st.attr("st_mode")));
    return (m & int_of(stat_mod.attr("S_IWUSR"))) != 0 && truthy(os.attr("access")(target, os.attr("W_OK")));
}

}  // namespace

void refuse_read_only(py::handle path) {
    py::module_ os = os_mod();
    py::object shown = fs_text(path);
    py::object st;
    try {
        st = os.attr("stat")(shown);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_FileNotFoundError)) throw;
        return;
    }
    if (!writable_file(shown, st)) permission_denied(shown);
}

void write_file(py::handle path, py::handle data, bool secret) {
    // A read-only configuration is the user's decision: refused as an
    // in-place write would refuse it, before anything is written.
    refuse_read_only(path);
    fs::Replace how{.follow_link = true, .keep_owner = true};
    if (secret) how.mode = kOwnerOnly;
    fs::replace_file(path, data, how);
}

namespace {

// Thrown by the check before the rename: the file is no longer what was read.
struct Changed {};

bool same_bytes(py::handle a, py::handle b) {
    if (a.is_none() || b.is_none()) return a.is_none() && b.is_none();
    return equals(a, b);
}

// Syncs what `path` names (a file, or a folder where the system allows it).
void sync_path(py::handle os, py::handle path, py::handle flags) {
    py::object fd = os.attr("open")(path, flags);
    try {
        os.attr("fsync")(fd);
    } catch (...) {
        failed_ordinarily([&] { os.attr("close")(fd); });
        throw;
    }
    os.attr("close")(fd);
}

// Makes a rename done without syncing durable: the new file's data, then its
// folder. Failures are passed over, as core/fs does for the folder: the new
// file is in place whatever they say (and a client may have replaced it already).
void sync_after_rename(py::handle path) {
    py::module_ os = os_mod();
    failed_ordinarily([&] {
        py::object target = module_attr("os.path", "realpath")(fs_text(path));
        if (equals(os.attr("name"), py::str("nt"))) {
            sync_path(os, target, os.attr("O_RDWR"));  // no folder handles there
            return;
        }
        sync_path(os, target, os.attr("O_RDONLY"));
        sync_path(os, module_attr("os.path", "dirname")(target), os.attr("O_RDONLY"));
    });
}

}  // namespace

bool write_file_if(py::handle path, py::handle data, bool secret, py::handle expected) {
    refuse_read_only(path);
    // Between the read and the rename a client may write: that time is kept
    // short, so the data is synced after the rename rather than before it
    // (the backup, synced before anything changed, covers a crash meanwhile).
    fs::Replace how{.follow_link = true, .keep_owner = true, .sync = false};
    if (secret) how.mode = kOwnerOnly;
    // The whole content is compared: a client that rewrites its file keeps its
    // size and may keep its time stamp's resolution, never both its bytes.
    how.before_rename = [&] {
        if (!same_bytes(read_raw(path), expected)) throw Changed{};
    };
    try {
        fs::replace_file(path, data, how);
    } catch (const Changed&) {
        return false;
    }
    sync_after_rename(path);
    return true;
}

Backups::Backups(py::handle config_path, bool toml)
    : path(py::reinterpret_borrow<py::object>(config_path)), backup(backup_path(config_path, toml)), toml(toml) {}

bool Backups::take(py::handle raw, bool parsed) {
    if (!parsed) keep_unparsable_once(backup, raw, kept);
    if (written) return false;
    write_backup(backup, raw);
    written = true;
    return true;
}

py::object Backups::json_config(py::handle raw) {
    JsonFile file = parse_json_bytes(raw);
    take(raw, static_cast<bool>(file.config));
    return file.config ? file.config : py::object(py::dict());
}

void update_config(py::handle path, const std::function<bool(int)>& attempt) {
    constexpr int kAttempts = 10;
    for (int n = 0; n < kAttempts; ++n) {
        // A client writes in bursts: a growing pause lets one end.
        if (n > 0) module_attr("time", "sleep")(0.005 * n);
        if (attempt(n)) return;
    }
    raise(PyExc_RuntimeError, text_of(fs_text(path)) +
                                  " kept changing while setup was writing it (another program is rewriting it); "
                                  "it was left as that program wrote it. Close the program and try again.");
}

void write_backup(py::handle path, py::handle data) {
    // Ours, unlike the configuration: whatever stands at its name (a link to
    // another file included) is replaced, never written through.
    fs::replace_file(path, data, {.mode = kOwnerOnly, .follow_link = false});
}

std::string keep_unparsable(py::handle backup, py::handle data) {
    py::object stamp = module_attr("datetime", "datetime")
                           .attr("now")(module_attr("datetime", "timezone").attr("utc"))
                           .attr("strftime")("%Y%m%dT%H%M%SZ");
    std::string base = to_utf8(fs_text(backup)) + "." + text_of(stamp);
    for (int n = 0;; ++n) {
        std::string name = n == 0 ? base : base + "-" + std::to_string(n);
        if (fs::create_file(from_utf8(name), data, kOwnerOnly)) return name;
        if (n >= 1000) raise(PyExc_FileExistsError, name);
    }
}

void keep_unparsable_once(py::handle backup, py::handle data, py::object& kept) {
    if (kept && equals(kept, data)) return;
    keep_unparsable(backup, data);
    kept = py::reinterpret_borrow<py::object>(data);
}

void remove_leftover_temps(py::handle path) {
    // Clean-up never stands in the way of the work: every failure is passed over.
    failed_ordinarily([&] {
        py::object file = to_path(path);
        fs::remove_stale_temps(file);
        failed_ordinarily([&] {
            if (truthy(file.attr("is_symlink")())) fs::remove_stale_temps(module_attr("os.path", "realpath")(file));
        });
        fs::remove_stale_temps(backup_path(file, is_toml(file)));
    });
}

py::object read_raw(py::handle path) {
    try {
        return fs::read_regular_file(fs_text(path));  // errors name the path as text
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_FileNotFoundError)) throw;
        return py::none();
    }
}

py::object backup_path(py::handle path, bool toml) {
    return to_path(path).attr("with_suffix")(toml ? ".toml.backup" : ".json.backup");
}

// ------------------------------------------------------------------ JSON numbers

namespace {

// A number of a JSON configuration kept as the file wrote it.
struct JsonNumber {
    py::str token;
};

py::object kept_number(py::handle token) { return py::cast(JsonNumber{py::reinterpret_borrow<py::str>(token)}); }

// parse_float and parse_int: every number stays the file's own token, so a
// value the host cannot hold (1e400, 1e-400, 30 digits after the point, an
// integer past the digit limit) is never rewritten, and none is respelled.
py::object read_number(py::str token) { return kept_number(token); }

// parse_constant: NaN, Infinity, -Infinity stay the file's own words.
py::object read_constant(py::str token) { return kept_number(token); }

// The JSON text of `text` with every marker `"\u0000<nonce>:<i>\u0000"` that
// json.dumps wrote for a kept number replaced by the number's token.
py::str put_tokens(py::handle text, const std::string& nonce, const std::vector<py::str>& tokens) {
    const std::string s = to_utf8(text);
    const std::string open = "\"\\u0000" + nonce + ":";
    const std::string close = "\\u0000\"";
    std::vector<bool> placed(tokens.size(), false);
    size_t count = 0;
    std::string out;
    out.reserve(s.size());
    size_t pos = 0;
    for (size_t hit; (hit = s.find(open, pos)) != std::string::npos;) {
        out.append(s, pos, hit - pos);
        size_t p = hit + open.size();
        size_t index = 0;
        size_t digits = 0;
        while (p + digits < s.size() && digits < 19 && s[p + digits] >= '0' && s[p + digits] <= '9') {
            index = index * 10 + static_cast<size_t>(s[p + digits] - '0');
            ++digits;
        }
        if (digits > 0 && s.compare(p + digits, close.size(), close) == 0 && index < tokens.size() &&
            !placed[index]) {
            out += to_utf8(tokens[index]);
            placed[index] = true;
            ++count;
            pos = p + digits + close.size();
        } else {
            out.append(open);
            pos = p;
        }
    }
    out.append(s, pos, std::string::npos);
    if (count != tokens.size()) raise(PyExc_RuntimeError, "a number of the configuration could not be written back");
    return from_utf8(out);
}

}  // namespace

py::bytes json_bytes(py::handle config) {
    py::module_ os = os_mod();
    std::string nonce = to_utf8(os.attr("urandom")(16).attr("hex")());
    auto tokens = std::make_shared<std::vector<py::str>>();
    // A kept number goes through json.dumps as a marker text no configuration
    // holds (a NUL and a fresh random nonce), then becomes its token.
    py::cpp_function marker([tokens, nonce](py::handle value) -> py::object {
        if (!py::isinstance<JsonNumber>(value)) {
            raise(PyExc_TypeError, "Object of type " + type_name(value) + " is not JSON serializable");
        }
        std::string text = std::string(1, '\0') + nonce + ":" + std::to_string(tokens->size()) + '\0';
        tokens->push_back(value.cast<const JsonNumber&>().token);
        return from_utf8(text);
    });
    py::object text = module_attr("json", "dumps")(config, py::arg("indent") = 2, py::arg("ensure_ascii") = false,
                                                   py::arg("allow_nan") = false, py::arg("default") = marker);
    if (!tokens->empty()) text = put_tokens(text, nonce, *tokens);
    text = text.attr("replace")("\n", os.attr("linesep"));
    // A lone surrogate, read from an escape such as "\ud83d" (a client that cut
    // a text inside an emoji writes one), has no UTF-8 form: it is written back
    // as that escape. No other character needs one, and json.dumps leaves
    // every other non-ASCII character as itself.
    return text.attr("encode")("utf-8", "backslashreplace");
}

bool names_key(py::handle text) {
    py::object needle = PyBytes_Check(text.ptr()) ? py::object(py::bytes(kKeyName)) : py::object(py::str(kKeyName));
    return contains(text, needle);
}

JsonFile parse_json_bytes(py::handle raw) {
    JsonFile f;
    f.raw = py::reinterpret_borrow<py::object>(raw);
    // A byte-order mark (Notepad writes one) is no reason to call a file corrupt.
    py::object text = f.raw.attr("decode")("utf-8-sig");
    try {
        f.config = module_attr("json", "loads")(text, py::arg("parse_float") = py::cpp_function(&read_number),
                                                py::arg("parse_int") = py::cpp_function(&read_number),
                                                py::arg("parse_constant") = py::cpp_function(&read_constant));
    } catch (py::error_already_set& e) {
        if (!e.matches(module_attr("json", "JSONDecodeError"))) throw;
    }
    return f;
}

JsonFile read_json(py::handle path) { return parse_json_bytes(fs::read_regular_file(fs_text(path))); }

TomlFile parse_toml_bytes(py::handle raw) {
    TomlFile f;
    f.raw = py::reinterpret_borrow<py::object>(raw);
    try {
        // UTF-8 text with universal newlines (CR LF read as LF), a mark allowed.
        py::object io = import("io");
        py::object text = io.attr("TextIOWrapper")(io.attr("BytesIO")(f.raw), py::arg("encoding") = "utf-8-sig")
                              .attr("read")();
        f.doc = attr("tomlkit").attr("parse")(text);
        f.before = f.doc.attr("unwrap")();
        try {
            module_attr("tomllib", "loads")(text);
            f.strict = true;
        } catch (py::error_already_set& e) {
            if (!is_ordinary(e)) throw;
        }
    } catch (py::error_already_set& e) {
        if (!is_ordinary(e)) throw;
        f.doc = py::object();
    }
    if (!f.doc) f.before = py::dict();
    return f;
}

TomlFile read_toml(py::handle path) { return parse_toml_bytes(fs::read_regular_file(fs_text(path))); }

void require_object(py::handle config, py::handle path) {
    if (!PyDict_Check(config.ptr())) {
        raise(PyExc_ValueError, text_of(path) + ": the configuration is not a JSON object; it was left as it is.");
    }
}

py::dict json_servers(py::handle config, py::handle path) {
    py::dict cfg = py::reinterpret_borrow<py::dict>(config);
    py::object servers = cfg.attr("get")("mcpServers");
    if (servers.is_none()) {
        servers = py::dict();
        cfg["mcpServers"] = servers;  // a null member keeps its place
    }
    if (!PyDict_Check(servers.ptr())) {
        raise(PyExc_ValueError, text_of(path) + ": \"mcpServers\" is not a JSON object; the file was left as it is.");
    }
    return py::reinterpret_borrow<py::dict>(servers);
}

py::object toml_servers(py::handle doc, py::handle path) {
    if (!contains(doc, py::str("mcp_servers"))) doc.attr("__setitem__")("mcp_servers", attr("tomlkit").attr("table")());
    py::object servers = doc.attr("__getitem__")("mcp_servers");
    if (!is_instance(servers, module_attr("collections.abc", "MutableMapping"))) {
        raise(PyExc_ValueError, text_of(path) + ": mcp_servers is not a table; the file was left as it is.");
    }
    return servers;
}

namespace {

// `a == b` for plain TOML values (tables, arrays, scalars), except that a NaN
// equals a NaN: a configuration holding `nan` reads back as it was written.
// Iterative, so a deeply nested value cannot exhaust the stack.
bool same_plain(py::handle a, py::handle b) {
    std::vector<std::pair<py::handle, py::handle>> todo{{a, b}};
    while (!todo.empty()) {
        auto [x, y] = todo.back();
        todo.pop_back();
        PyObject* xp = x.ptr();
        PyObject* yp = y.ptr();
        if (xp == yp) continue;
        if (PyDict_Check(xp) && PyDict_Check(yp)) {
            if (PyDict_GET_SIZE(xp) != PyDict_GET_SIZE(yp)) return false;
            Py_ssize_t pos = 0;
            PyObject *key, *value;
            while (PyDict_Next(xp, &pos, &key, &value)) {
                PyObject* other = PyDict_GetItemWithError(yp, key);
                if (!other) {
                    if (PyErr_Occurred()) throw_py();
                    return false;
                }
                todo.emplace_back(value, other);  // both held by their tables
            }
            continue;
        }
        if (PyList_Check(xp) && PyList_Check(yp)) {
            if (PyList_GET_SIZE(xp) != PyList_GET_SIZE(yp)) return false;
            for (Py_ssize_t i = 0; i < PyList_GET_SIZE(xp); ++i)
                todo.emplace_back(PyList_GET_ITEM(xp, i), PyList_GET_ITEM(yp, i));
            continue;
        }
        if (PyFloat_Check(xp) && PyFloat_Check(yp) && std::isnan(PyFloat_AS_DOUBLE(xp)) &&
            std::isnan(PyFloat_AS_DOUBLE(yp)))
            continue;
        int same = PyObject_RichCompareBool(xp, yp, Py_EQ);
        if (same < 0) throw_py();
        if (!same) return false;
    }
    return true;
}

// Whether the parsed text equals the expected value. An `mcp_servers` that a
// removal left empty may vanish from the text (a table only implied by its
// sub-tables' headers has no header of its own to keep).
bool same_value(py::object parsed, py::handle expected) {
    if (same_plain(parsed, expected)) return true;
    py::object servers = expected.attr("get")("mcp_servers");
    if (PyDict_Check(servers.ptr()) && PyDict_Size(servers.ptr()) == 0 && PyDict_Check(parsed.ptr()) &&
        !contains(parsed, py::str("mcp_servers"))) {
        parsed["mcp_servers"] = py::dict();
        return same_plain(parsed, expected);
    }
    return false;
}

}  // namespace

py::object render_checked(py::handle doc, py::handle expected, bool strict, py::handle path) {
    py::object text = attr("tomlkit").attr("dumps")(doc);
    bool same = false;
    try {
        same = same_value(attr("tomlkit").attr("parse")(text).attr("unwrap")(), expected);
        if (same && strict) same = same_value(module_attr("tomllib", "loads")(text), expected);
    } catch (py::error_already_set& e) {
        if (!is_ordinary(e)) throw;
        same = false;
    }
    if (!same) {
        raise(PyExc_RuntimeError, "TOML check failed: the new text of " + text_of(path) +
                                      " would not hold exactly the intended entries; the file was left as it is.");
    }
    return text;
}

py::object line_ending(py::handle raw) {
    bool crlf = !raw.is_none() && contains(raw, py::bytes("\r\n"));
    return crlf ? py::str("\r\n") : py::str("\n");
}

namespace {

// ------------------------------------------------------------------ TOML entry

py::object toml_env_and_write(py::object doc, py::object api_key, py::object command, py::object plaintext) {
    py::object tomlkit = attr("tomlkit");
    py::dict entry = attr("resolve_server_entry")(command);
    py::object servers = doc.attr("__getitem__")("mcp_servers");
    // Inside an inline `mcp_servers = { … }` only inline tables may stand.
    bool inline_ = is_instance(servers, module_attr("tomlkit.items", "InlineTable"));
    const char* maker = inline_ ? "inline_table" : "table";
    py::object table = tomlkit.attr(maker)();
    table.attr("__setitem__")("command", entry["command"]);
    if (entry.contains("args")) table.attr("__setitem__")("args", entry["args"]);
    if (truthy(plaintext)) {
        py::object env = tomlkit.attr(maker)();
        env.attr("__setitem__")(kKeyName, api_key);
        table.attr("__setitem__")("env", env);
    }
    table.attr("__setitem__")("default_tools_approval_mode", "auto");
    // A blank line after the section keeps it apart from the next header.
    if (!inline_) table.attr("add")(tomlkit.attr("nl")());
    servers.attr("__setitem__")(kServerKey, table);
    return entry;
}

void write_text_keep_newline(py::object path, py::object text) {
    py::object data = text.attr("replace")("\n", line_ending(read_raw(path))).attr("encode")("utf-8");
    write_file(path, data, names_key(text));
}

// The same for an update: the line ending of the bytes that were read, and
// written only while the file still holds them (see write_file_if).
bool write_text_if(py::handle path, py::handle text, py::handle raw) {
    py::object data = text.attr("replace")("\n", line_ending(raw)).attr("encode")("utf-8");
    return write_file_if(path, data, names_key(text), raw);
}

// The plain value of the intended TOML entry.
py::dict intended_toml_entry(py::dict entry, py::handle api_key, bool plaintext) {
    py::dict plain;
    plain["command"] = entry["command"];
    if (entry.contains("args")) plain["args"] = builtin("list")(entry["args"]);
    if (plaintext) {
        py::dict env;
        env[kKeyName] = api_key;
        plain["env"] = env;
    }
    plain["default_tools_approval_mode"] = "auto";
    return plain;
}

}  // namespace

py::object register_toml(py::handle config_path, py::handle label, py::handle api_key, py::handle command,
                         bool plaintext, bool loud) {
    if (loud) {
        out("");
        out("  → " + text_of(label));
    }
    py::object path = to_path(config_path);
    path.attr("parent").attr("mkdir")(py::arg("parents") = true, py::arg("exist_ok") = true);

    py::dict entry;
    Backups backups(path, true);
    update_config(path, [&](int n) {
        // The lines tell of the file as first read; a new try, after a client
        // changed the file, goes on silently.
        bool say = loud && n == 0;
        py::object raw = read_raw(path);
        TomlFile file;
        if (!raw.is_none()) {
            file = parse_toml_bytes(raw);
        } else {
            file.before = py::dict();
        }
        if (!file.doc) file.strict = true;  // a new text must pass the strict reader too
        py::object doc = file.doc ? file.doc : attr("tomlkit").attr("document")();

        py::object servers = toml_servers(doc, path);
        py::list removed;
        for (py::handle key : legacy_keys()) {
            if (!contains(servers, key)) continue;
            servers.attr("__delitem__")(key);
            removed.append(key);
        }
        entry = attr("_toml_env_and_write")(doc, py::arg("api_key") = api_key, py::arg("command") = command,
                                            py::arg("plaintext") = plaintext);

        py::object expected = module_attr("copy", "deepcopy")(file.before);
        py::object plain_servers = expected.attr("setdefault")("mcp_servers", py::dict());
        for (py::handle key : legacy_keys()) plain_servers.attr("pop")(key, py::none());
        plain_servers.attr("__setitem__")(kServerKey, intended_toml_entry(entry, api_key, plaintext));
        // Checked before anything is written: a text that would not read back as
        // intended leaves no trace.
        py::object text = render_checked(doc, expected, file.strict, path);

        // A file that does not parse is also kept, silently, under a name no
        // later run writes to; the line names the backup path as always.
        if (!raw.is_none()) {
            refuse_read_only(path);
            if (backups.take(raw, static_cast<bool>(file.doc)) && loud) {
                out("  [OK] Backup saved: " + text_of(backups.backup));
                if (!file.doc) out("  [WARN] Existing config is corrupted. Creating new one.");
            }
            backups.hide_taken_out(raw, expected, api_key);
        }
        if (say) {
            for (py::handle key : removed) out("  [OK] Removed legacy entry: " + text_of(key));
        }
        return write_text_if(path, text, raw);
    });

    if (loud) {
        out(std::string("  [OK] Config updated (key: ") + kServerKey + ")");
        out("  Path:    " + text_of(config_path));
        out("  Command: " + text_of(entry["command"]));
        if (entry.contains("args")) out("  Args:    " + text_of(py::str(" ").attr("join")(entry["args"])));
        if (plaintext) {
            out("  Env:     DART_API_KEY=***" + text_of(last4(api_key)) + " (plaintext)");
        } else {
            out("  Env:     (none — DART_API_KEY in keychain)");
        }
    }
    return entry;
}

namespace {

// ------------------------------------------------------------------ JSON loader

py::object backup_and_load(py::object config_path) {
    py::object path = to_path(config_path);
    py::object raw = read_raw(path);
    if (raw.is_none()) return py::dict();
    JsonFile file = parse_json_bytes(raw);
    py::object backup = backup_path(path, false);
    if (!file.config) {
        // Also kept, silently, under a name no later run writes to, before
        // anything else; the line names the backup path as always.
        keep_unparsable(backup, raw);
        write_backup(backup, raw);
        out("  [OK] Backup saved: " + text_of(backup));
        out("  [WARN] Existing config is corrupted. Creating new one.");
        return py::dict();
    }
    // The backup gives the file back as it was: its very bytes.
    write_backup(backup, raw);
    out("  [OK] Backup saved: " + text_of(backup));
    return file.config;
}

// ------------------------------------------------------------------ unregistration

py::list entry_keys() {
    py::list keys;
    keys.append(py::str(kServerKey));
    for (py::handle key : legacy_keys()) keys.append(key);
    return keys;
}

py::dict remove_one_target(py::object config_path, py::object label) {
    py::dict record;
    record["target_label"] = label;
    record["config_path"] = py::str(config_path);
    record["removed"] = false;
    py::object path = to_path(config_path);
    // Temporary files a killed setup left here may hold the key: they go,
    // whether or not there is an entry to remove.
    remove_leftover_temps(path);
    bool toml = is_toml(path);
    Backups backups(path, toml);
    py::list keys;     // the keys masked in the backup
    py::set nothing;   // no DART key stays in clear in a removal's backup

    auto update = [&](int) {
        record["removed"] = false;
        py::object raw;
        if (failed_ordinarily([&] { raw = read_raw(path); })) return true;  // unreadable: left alone
        if (raw.is_none()) return true;                                      // no file: nothing to do

        if (toml) {
            TomlFile file;
            if (failed_ordinarily([&] { file = parse_toml_bytes(raw); })) return true;
            if (!file.doc) return true;
            py::list gone;
            if (contains(file.doc, py::str("mcp_servers"))) {
                py::object servers = toml_servers(file.doc, path);
                for (py::handle key : entry_keys()) {
                    if (!contains(servers, key)) continue;
                    servers.attr("__delitem__")(key);
                    gone.append(key);
                }
            }
            bool removed = py::len(gone) > 0;
            py::object text;
            if (removed) {
                py::object expected = module_attr("copy", "deepcopy")(file.before);
                py::object plain_servers = expected["mcp_servers"];
                for (py::handle key : entry_keys()) plain_servers.attr("pop")(key, py::none());
                text = render_checked(file.doc, expected, file.strict, path);
            }
            Hidden backup = hide_keys(raw, true, nothing, backups.backup);
            if (removed) refuse_read_only(path);
            if (backups.take(backup.data, true)) keys = backup.found;
            if (!removed) return true;
            if (!write_text_if(path, text, raw)) return false;
            record["removed"] = true;
            return true;
        }

        JsonFile file;
        if (failed_ordinarily([&] { file = parse_json_bytes(raw); })) return true;  // undecodable: left alone
        if (!file.config) return true;
        Hidden backup = hide_keys(raw, false, nothing, backups.backup);
        if (backups.take(backup.data, true)) keys = backup.found;
        require_object(file.config, path);
        py::dict config = py::reinterpret_borrow<py::dict>(file.config);
        py::object servers = config.attr("get")("mcpServers");
        if (!truthy(servers)) servers = py::dict();
        if (!PyDict_Check(servers.ptr())) {
            raise(PyExc_ValueError,
                  text_of(path) + ": \"mcpServers\" is not a JSON object; the file was left as it is.");
        }
        bool removed = false;
        for (py::handle key : entry_keys()) {
            if (!contains(servers, key)) continue;
            py::object value = servers.attr("pop")(key);
            if (!value.is_none()) removed = true;
        }
        if (!removed) return true;
        refuse_read_only(path);
        config["mcpServers"] = servers;
        py::bytes data = json_bytes(config);
        if (!write_file_if(path, data, names_key(data), raw)) return false;
        record["removed"] = true;
        return true;
    };
    // The copies beside the file lose their keys whatever became of the file
    // (missing, unparsable, holding the entry or not, a removal that failed).
    try {
        update_config(path, update);
    } catch (py::error_already_set&) {
        hide_keys_beside(path, toml, keys);
        throw;
    }
    hide_keys_beside(path, toml, keys);
    return record;
}

[[noreturn]] void unknown_targets(py::list unknown) {
    py::list valid(attr("TARGETS").attr("keys")());
    raise(PyExc_ValueError, "Unknown target(s): " + velquin::repr(unknown) + ". Valid: " + velquin::repr(valid));
}

py::list remove(py::object targets) {
    py::object table = attr("TARGETS");
    py::list ids(targets);
    py::list unknown;
    for (py::handle id : ids) {
        if (!contains(table, id)) unknown.append(id);
    }
    if (py::len(unknown) > 0) unknown_targets(unknown);
    py::list records;
    for (py::handle id : ids) {
        auto [path_fn, label] = target_row(id);
        py::object path = path_fn();
        py::dict record = attr("_remove_one_target")(path, label);
        record["target"] = id;
        records.append(record);
    }
    return records;
}

}  // namespace

void define_files(py::module_& m) {
    py::class_<JsonNumber>(m, "_JsonNumber",
                           "A number of a JSON configuration kept as the file wrote it, to be written back so.")
        .def_readonly("token", &JsonNumber::token)
        .def("__repr__", [](const JsonNumber& number) { return number.token; });
    m.def("_backup_and_load", &backup_and_load, py::arg("config_path"),
          "The JSON configuration about to be changed, after its backup; {} when missing or corrupt.");
    m.def("_toml_env_and_write", &toml_env_and_write, py::arg("doc"), py::kw_only(), py::arg("api_key"),
          py::arg("command"), py::arg("plaintext"),
          "Puts the server's table into the TOML document's mcp_servers; returns the server entry.");
    m.def("_write_text_keep_newline", &write_text_keep_newline, py::arg("path"), py::arg("text"),
          "Writes LF text as UTF-8 with the file's earlier line ending (CR LF when it had any).");
    m.def(
        "_configure_toml_target",
        [](py::object config_path, py::object label, py::object api_key, py::object command, py::object plaintext) {
            register_toml(config_path, label, api_key, command, truthy(plaintext), true);
        },
        py::arg("config_path"), py::arg("label"), py::kw_only(), py::arg("api_key"), py::arg("command"),
        py::arg("plaintext"), "Registers the server in a TOML configuration, with its console lines.");
    m.def("_remove_one_target", &remove_one_target, py::arg("config_path"), py::arg("label"),
          "Takes the server's and the legacy entries out of one configuration file.");
    m.def("remove", &remove, py::arg("targets"), "Unregisters the server from each target; one record per target.");
}

}  // namespace velquin::linkup
