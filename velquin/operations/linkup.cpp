// The setup command's module: shared helpers, the client targets with their
// configuration locations on Windows, macOS and other systems, and the search
// for the server command a client is to start.
//
// Every platform test reads the host's values at call time (sys.platform, the
// environment, the home folder), so each branch runs wherever it is tested.
#include "velquin/operations/linkup.hpp"

namespace velquin::linkup {

// The shared module state: the module object that `attr()` reads names from, and the masker behind
// `masked()`. It is set once in the module initialiser, so these helpers work only after that.
ModuleState<State> state;

// ------------------------------------------------------------------ small helpers

py::object attr(const char* name) { return state->module.attr(name); }

// An unset variable and one set to the empty string both give "", so callers treat the two alike
// as absent.
std::string env_text(const char* name) {
    py::object value = env_get(name);
    return value.is_none() ? std::string() : text_of(value);
}

void out(std::string_view line) { write_stdout(text::escape_surrogates(line) + '\n'); }

void err(std::string_view line) { write_stderr(text::escape_surrogates(line) + '\n'); }

// A Python slice `[-4:]` built with the C API, so a text shorter than four characters comes back
// whole.
py::object last4(py::handle text) {
    py::object cut = steal_checked(PySlice_New(py::int_(-4).ptr(), Py_None, Py_None));
    return steal_checked(PyObject_GetItem(text.ptr(), cut.ptr()));
}

std::string masked(std::string_view text, std::string_view key) { return state->masker(text, key); }

py::object to_path(py::handle p) { return module_attr("pathlib", "Path")(p); }

bool path_exists(py::handle p) { return truthy(module_attr("os.path", "exists")(p)); }

bool is_toml(py::handle path) { return equals(to_path(path).attr("suffix"), py::str(".toml")); }

py::list legacy_keys() { return py::list(attr("LEGACY_KEYS")); }

// The row's first item is the function that gives the configuration path, the second the label
// shown to the user.
std::pair<py::object, py::object> target_row(py::handle target) {
    py::object row = attr("TARGETS")[target];
    return {row[py::int_(0)], row[py::int_(1)]};
}

namespace {

// `sys.platform` is read anew on each call, so a test that replaces it steers the branch taken.
bool platform_is(const char* name) { return equals(module_attr("sys", "platform"), py::str(name)); }

py::object home() { return module_attr("pathlib", "Path").attr("home")(); }

// Each part is appended in turn with `joinpath`. For example, `home` with `{".codex",
// "config.toml"}` gives `home/.codex/config.toml`.
py::object join(py::object base, std::initializer_list<const char*> parts) {
    for (const char* p : parts) base = base.attr("joinpath")(p);
    return base;
}

// ------------------------------------------------------------------ locations

py::object find_store_config_path() {
    // An unset LOCALAPPDATA, or one without a Packages folder, gives None, and the caller falls
    // back to APPDATA.
    std::string local = env_text("LOCALAPPDATA");
    if (local.empty()) return py::none();
    py::object packages = join(to_path(from_utf8(local)), {"Packages"});
    if (!truthy(packages.attr("exists")())) return py::none();
    py::object fnmatch = module_attr("fnmatch", "fnmatch");
    // The narrow pattern is tried over the whole listing before the broad one. A package counts
    // only when its LocalCache/Roaming/Claude folder exists; the configuration file itself need
    // not exist yet.
    for (const char* pattern : {"Claude_*", "*Claude*"}) {
        // The listing's own order: the first qualifying package wins.
        for (py::handle entry : packages.attr("iterdir")()) {
            if (!truthy(fnmatch(entry.attr("name"), pattern))) continue;
            py::object folder = join(py::reinterpret_borrow<py::object>(entry), {"LocalCache", "Roaming", "Claude"});
            if (truthy(folder.attr("exists")())) return folder.attr("joinpath")("claude_desktop_config.json");
        }
    }
    return py::none();
}

py::object claude_desktop_config_path() {
    if (platform_is("win32")) {
        // This goes through the module attribute, so a replaced `_find_store_config_path` is the
        // one used.
        py::object store = attr("_find_store_config_path")();
        if (!store.is_none()) return store;
        std::string appdata = env_text("APPDATA");
        // On Windows, a missing store install together with an unset APPDATA is an error, not a
        // guess.
        if (appdata.empty()) raise(PyExc_RuntimeError, "APPDATA environment variable not found.");
        return join(to_path(from_utf8(appdata)), {"Claude", "claude_desktop_config.json"});
    }
    if (platform_is("darwin")) {
        return join(home(), {"Library", "Application Support", "Claude", "claude_desktop_config.json"});
    }
    return join(home(), {".config", "Claude", "claude_desktop_config.json"});
}

py::object claude_code_config_path() { return join(home(), {".claude.json"}); }

py::object codex_config_path() { return join(home(), {".codex", "config.toml"}); }

// The candidates are checked in order: UV_TOOL_BIN_DIR, then XDG_BIN_HOME, then ~/.local/bin.
// Unset variables are skipped and folders that do not exist are dropped. Duplicates are kept,
// which costs only a repeated lookup.
py::list uv_tool_bin_dirs() {
    py::list candidates;
    for (const char* name : {"UV_TOOL_BIN_DIR", "XDG_BIN_HOME"}) {
        std::string value = env_text(name);
        if (!value.empty()) candidates.append(to_path(from_utf8(value)));
    }
    candidates.append(join(home(), {".local", "bin"}));
    py::list existing;
    for (py::handle folder : candidates) {
        if (truthy(folder.attr("exists")())) existing.append(folder);
    }
    return existing;
}

// ------------------------------------------------------------------ server command

// folder / (name + ".exe") or folder / name, the first that exists, as text.
py::object first_in(py::handle folder, py::handle name) {
    // The `.exe` form is tried first. For example, with `velquin.exe` and `velquin` both in the
    // folder, the `.exe` path is returned, as text.
    py::object exe = name + py::str(".exe");
    for (py::handle candidate : {exe, py::reinterpret_borrow<py::object>(name)}) {
        py::object full = py::reinterpret_borrow<py::object>(folder).attr("joinpath")(candidate);
        if (truthy(full.attr("exists")())) return py::str(full);
    }
    return py::none();
}

py::dict resolve_server_entry(py::object preferred) {
    auto just = [](py::object command) {
        py::dict entry;
        entry["command"] = command;
        return entry;
    };
    // The search order is: an absolute path that exists, as given; then uv's tool folders; then
    // PATH; then the interpreter's scripts folder; and last the interpreter itself. A relative or
    // missing path goes on to the search.
    if (truthy(module_attr("os.path", "isabs")(preferred)) && path_exists(preferred)) return just(preferred);
    // Read through the module, so a test may replace `_uv_tool_bin_dirs`.
    for (py::handle folder : attr("_uv_tool_bin_dirs")()) {
        py::object hit = first_in(to_path(folder), preferred);
        if (!hit.is_none()) return just(hit);
    }
    py::object found = module_attr("shutil", "which")(preferred);
    if (!found.is_none()) return just(found);
    try {
        py::object scripts = module_attr("sysconfig", "get_path")("scripts");
        py::object hit = first_in(to_path(scripts), preferred);
        if (!hit.is_none()) return just(hit);
    } catch (py::error_already_set& e) {
        // An ordinary failure here only skips this step. The interpreter fallback below still
        // answers.
        if (!is_ordinary(e)) throw;
    }
    // This is the only case that sets "args": `{"command": sys.executable, "args": ["-m",
    // "velquin"]}`.
    py::dict entry = just(module_attr("sys", "executable"));
    py::list args;
    args.append("-m");
    args.append(kPackage);
    entry["args"] = args;
    return entry;
}

}  // namespace

void define_targets(py::module_& m) {
    m.attr("SERVER_KEY") = kServerKey;
    py::list legacy;
    legacy.append("ledgerbridge");
    m.attr("LEGACY_KEYS") = legacy;
    m.attr("_MAX_KEY_ATTEMPTS") = 3;

    m.def("get_claude_desktop_config_path", &claude_desktop_config_path,
          "Claude Desktop's configuration file (a packaged Windows install first).");
    m.def("get_claude_code_config_path", &claude_code_config_path, "Claude Code's configuration file.");
    m.def("get_codex_config_path", &codex_config_path,
          "The configuration file that Codex CLI and the ChatGPT app read.");
    // The path function is looked up at each call, so it follows a replaced
    // `get_claude_desktop_config_path`.
    m.def("get_config_path", [] { return attr("get_claude_desktop_config_path")(); },
          "The same as get_claude_desktop_config_path().");
    m.def("_find_store_config_path", &find_store_config_path,
          "The configuration file of a packaged (store) Claude Desktop install on Windows, or None.");
    m.def("_uv_tool_bin_dirs", &uv_tool_bin_dirs,
          "The existing folders where uv puts tool commands: UV_TOOL_BIN_DIR, XDG_BIN_HOME, ~/.local/bin.");
    m.def("resolve_server_entry", &resolve_server_entry, py::arg("preferred_command") = kPackage,
          "{'command': ...} (and 'args' for the interpreter fallback) for a client to start the server.");

    // The function objects are stored as they are now. Replacing a `get_*_config_path` attribute
    // later does not change these rows; replacing TARGETS itself does, since `target_row` reads it
    // at call time.
    py::dict targets;
    targets["claude-desktop"] = py::make_tuple(m.attr("get_claude_desktop_config_path"), "Claude Desktop");
    targets["claude-code"] = py::make_tuple(m.attr("get_claude_code_config_path"), "Claude Code CLI");
    targets["codex"] = py::make_tuple(m.attr("get_codex_config_path"), "Codex CLI");
    m.attr("TARGETS") = targets;
}

}  // namespace velquin::linkup

PYBIND11_MODULE(linkup, m) {
    namespace l = velquin::linkup;
    using velquin::import;
    m.doc() = "The setup command: registers the MCP server in AI clients and stores the DART API key.";

    // Collaborators, looked up on these names at call time.
    m.attr("httpx") = import("httpx");
    m.attr("tomlkit") = import("tomlkit");
    m.attr("_faultkind") = import("velquin._faultkind");
    m.attr("keyring_helper") = import("velquin._keyring");
    m.attr("diagnostics") = import("velquin.diagnostics");
    m.attr("_profile") = import("velquin._profile");

    // This runs before the `define_*` calls, so `attr()` and `masked()` have their module and
    // masker as soon as the module is imported.
    l::state.init([&] { return l::State{m, velquin::mask::KeyMasker()}; });

    // The parts are registered in the order the header gives. `define_targets` comes first, so
    // TARGETS and the path functions exist before the other parts.
    l::define_targets(m);
    l::define_files(m);
    l::define_quiet(m);
    l::define_key(m);
    l::define_interactive(m);
    l::define_driver(m);
}
