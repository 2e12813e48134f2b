// The doctor's checks of the runtime manager uv, the package and the server
// command, and the checks made of diagnoses: the DART API key, the recent tool
// failures and the company-code cache.
#include "velquin/core/text.hpp"
#include "velquin/operations/doctor.hpp"

namespace velquin::doctor {
namespace {

// Padded so that path values line up with the other labels, such as "Location:   ".
constexpr const char* kPathLabel = "Path:       ";

// Looks up pathlib.Path on each call.
py::object path_of(py::handle value) { return module_attr("pathlib", "Path")(value); }
// Equivalent to Path(folder) / name.
py::object join(py::handle folder, const char* name) { return path_of(folder).attr("__truediv__")(name); }
// Whether something is at the path. A path that cannot be looked at (a home
// folder without permission) holds nothing this user could run either.
bool exists(py::handle path) { return truthy(module_attr("os.path", "exists")(path)); }
// shutil.which gives None when the name is not on the search path.
py::object which(const char* name) { return module_attr("shutil", "which")(name); }
// Joins the label with f"{value}" into one str line.
py::str line(const char* label, py::handle value) { return ustr(label + fmt(value)); }

// Tried in this order in every folder, on every system.
const char* const kUvNames[] = {"uv.exe", "uv"};
// The .exe name is tried before the bare name in each folder.
const char* const kCommandNames[] = {"velquin.exe", "velquin"};

// ------------------------------------------------------------------ runtime, package, command

py::object find_uv() {
    // The search path comes first; the install folders are looked at only when it fails.
    py::object found = which("uv");
    if (truthy(found)) return found;
    // The manager's uv installer updates only the persistent search path, which
    // processes already running do not see: look in its install folders too.
    py::object home = module_attr("pathlib", "Path").attr("home")();
    // Checks ~/.local/bin, then ~/.cargo/bin, trying both names in each. The first existing
    // candidate is returned as str.
    for (const char* tool : {".local", ".cargo"}) {
        py::object folder = join(join(home, tool), "bin");
        for (const char* name : kUvNames) {
            py::object candidate = join(folder, name);
            if (exists(candidate)) return py::str(candidate);
        }
    }
    // None means that neither the search path nor any install folder held uv.
    return py::none();
}

py::object check_uv() {
    py::object c = new_check("uv (Python runtime manager)");
    // Read through the module so that a replacement _find_uv is used. A missing uv only warns.
    py::object path = attr("_find_uv")();
    if (truthy(path)) {
        ok(c, ustr("uv is installed"));
        info(c, line(kPathLabel, path));
    } else {
        // The particle is chosen for the product name by text::with_particle.
        std::string fix = "지금 " + text::with_particle(fmt(attr("_QUILL")), "이", "가") +
                          " 잘 되면 그대로 두셔도 돼요. 문제가 있으면 상단 [지원 문의]를 눌러 주세요.";
        warn(c, ustr("uv not found"), ustr(fix));
    }
    return c;
}

py::object check_package() {
    py::object c = new_check("Package (velquin-mcp)");
    py::object package;
    // Only an ImportError becomes a failure, with the update action; any other exception
    // propagates.
    try {
        package = import("velquin");
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_ImportError)) throw;
        fail(c, ustr("velquin-mcp NOT importable in current interpreter"), attr("_ACTION_UPDATE"));
        return c;
    }
    ok(c, ustr("velquin-mcp is importable"));
    // Shows the folder that holds the package's __init__ file.
    info(c, line("Location:   ", path_of(package.attr("__file__")).attr("parent")));
    info(c, line("Version:    ", package.attr("__version__")));
    py::object v = module_attr("sys", "version_info");
    // Builds the interpreter version as major.minor.micro from sys.version_info.
    info(c, ustr("Python:     " + fmt(v.attr("major")) + "." + fmt(v.attr("minor")) + "." + fmt(v.attr("micro"))));
    info(c, line("Executable: ", module_attr("sys", "executable")));
    return c;
}

// Searches three places in order: the search path, the uv tool folders, then the interpreter's
// scripts folder. The first hit ends the check.
py::object check_velquin_command() {
    py::object c = new_check("Command (velquin)");
    py::object on_path = which("velquin");
    if (truthy(on_path)) {
        ok(c, ustr("'velquin' found in PATH"));
        info(c, line(kPathLabel, on_path));
        return c;
    }
    // Starts as an empty list, so an OSError from _uv_tool_bin_dirs leaves nothing to iterate.
    py::object tool_folders = py::list();
    try {
        tool_folders = attr("_uv_tool_bin_dirs")();
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_OSError)) throw;  // a home that cannot be looked into: no tool folder to search
    }
    for (py::handle folder : py::iter(tool_folders)) {
        for (const char* name : kCommandNames) {
            py::object candidate = join(folder, name);
            if (!exists(candidate)) continue;
            // Found outside PATH this still counts as ok, because registration uses the absolute
            // path.
            ok(c, ustr("'velquin' is installed"));
            info(c, line(kPathLabel, candidate));
            info(c, ustr("Not on PATH — MCP registration uses this absolute path, so no action is needed."));
            info(c, ustr("Add \"" + fmt(folder) + "\" to PATH only if you want to type the command in a terminal."));
            return c;
        }
    }
    try {
        // Found only in the scripts folder, the command leads to a warning with the update action
        // rather than a failure.
        py::object scripts = module_attr("sysconfig", "get_path")("scripts");
        for (const char* name : kCommandNames) {
            py::object candidate = join(scripts, name);
            if (!exists(candidate)) continue;
            warn(c, ustr("'velquin' exists in sysconfig scripts but not on PATH"), attr("_ACTION_UPDATE"));
            info(c, line(kPathLabel, candidate));
            return c;
        }
    } catch (py::error_already_set& e) {
        if (!is_ordinary(e)) throw;  // an unusable scripts folder is no finding of its own
    }
    // Reached only when all three places came up empty.
    fail(c, ustr("'velquin' command NOT found anywhere"), attr("_ACTION_UPDATE"));
    return c;
}

// ------------------------------------------------------------------ DART API key

py::object dart_api_check_from_diag(py::object diag) {
    py::object c = new_check("DART API Key");
    py::object storage = diag.attr("storage");
    // Storage, tail and detail become info lines only when they are truthy. detail is masked by
    // clean_text first.
    if (truthy(storage)) info(c, line("Storage:    ", storage));
    py::object tail = diag.attr("key_tail_masked");
    if (truthy(tail)) info(c, line("Tail:       ", tail));
    py::object detail = diag.attr("detail");
    if (truthy(detail)) info(c, clean_text(detail));
    // The action is computed for every status but is used only as the fix of a warn or fail.
    py::object action = attr("diagnostics").attr("dart_api_action")(diag);
    py::object status = diag.attr("status");
    py::object message = diag.attr("message");
    // valid gives ok, with a default text when the message is empty. rate_limited and
    // network_unreachable give a warning. Every other status, unknown ones included, fails.
    if (equals_text(status, "valid")) {
        ok(c, truthy(message) ? message : py::object(ustr("DART 인증키가 등록돼 있어요.")));
    } else if (equals_text(status, "rate_limited") || equals_text(status, "network_unreachable")) {
        warn(c, message, action);
    } else {
        fail(c, message, action);
    }
    return c;
}

py::object check_dart_api_key() {
    py::object key = attr("_extract_plaintext_dart_key")();
    // The plaintext key found in the client configurations is passed to the diagnosis as
    // config_plaintext_key.
    py::object diag = attr("diagnostics").attr("diagnose_dart_api_key")(py::arg("config_plaintext_key") = key);
    return attr("_dart_api_check_from_diag")(diag);
}

// ------------------------------------------------------------------ recent tool failures

py::object diagnose_recent_failures() {
    // Holds the exception value when reading or diagnosing the records raises.
    py::object error;
    try {
        py::object diagnostics = attr("diagnostics");
        py::object records =
            attr("_metrics").attr("load_recent_metrics")(diagnostics.attr("RECENT_FAILURE_WINDOW_HOURS"));
        return attr("diagnostics").attr("diagnose_recent_tool_failures")(records);
    } catch (py::error_already_set& e) {
        // Any ordinary exception from either step turns the check into a skip; other exceptions
        // propagate.
        if (!is_ordinary(e)) throw;
        error = e.value();
    }
    // The records only assist the other checks: unreadable ones skip this one.
    py::list lines;
    // The single line is "Type: text" of the exception, passed through clean before it is shown.
    lines.append(ustr(clean(describe(error))));
    return attr("diagnostics").attr("RecentFailuresDiagnosis")(
        py::arg("status") = "info-skip", py::arg("summary") = ustr("최근 조회 기록을 읽지 못했어요."),
        py::arg("lines") = lines);
}

// The verdict's lines are added first as masked info lines, so the summary line comes after them.
py::object recent_failures_check_from_diag(py::object diag) {
    py::object c = new_check("Recent Tool Failures");
    for (py::handle text_line : py::iter(diag.attr("lines"))) info(c, clean_text(text_line));
    py::object status = diag.attr("status");
    py::object summary = diag.attr("summary");
    if (equals_text(status, "warn")) {
        // warn sets the fix only when the diagnosis's action is truthy.
        warn(c, summary, diag.attr("action"));
    } else if (equals_text(status, "info-skip")) {
        info(c, summary);
        // No check method sets this status, so status and summary are assigned directly;
        // STATUS_ICON shows it as [SKIP].
        c.attr("status") = py::str("info-skip");
        c.attr("summary") = summary;
    } else {
        // Any status other than warn or info-skip is treated as ok.
        ok(c, summary);
    }
    return c;
}

// ------------------------------------------------------------------ company-code cache

py::object corp_cache_check_from_diag(py::object diag) {
    py::object c = new_check("Firmindex Cache");
    // The error key is present only in the fallback from corp_cache_diagnosis; otherwise get
    // returns None.
    py::object error = diag.attr("get")("error");
    if (truthy(error)) {  // the cache folder could not be made: nothing can be saved there
        info(c, clean_text(error));
        fail(c, ustr("캐시 폴더에 저장할 수 없어요."), attr("_ACTION_SUPPORT"));
        return c;
    }
    // A cache that does not exist yet is ok. The fix is assigned directly, because ok takes none.
    if (!truthy(diag["exists"])) {
        ok(c, ustr("기업코드 목록을 아직 받지 않았어요. 첫 조회 때 자동으로 받아요(갓 설치했다면 정상이에요)."));
        c.attr("fix") = ustr("회사 조회가 계속 안 되면 " + fmt(attr("_ACTION_REPAIR")));
        return c;
    }
    info(c, line("Last updated: ", diag["last_updated"]));
    py::object count = diag["entry_count"];
    // The count is formatted with thousands separators, so 12345 shows as "12,345".
    if (!count.is_none()) info(c, ustr("Entries:      " + velquin::format(count, ",")));
    // The first matching condition decides the result, in this order: unparseable, empty, not
    // writable, stale. A None or 0 entry_count counts as empty.
    if (!truthy(diag["parseable"])) {
        fail(c, ustr("기업코드 목록 파일이 망가져서 읽을 수 없어요."), attr("_ACTION_REPAIR"));
    } else if (!truthy(diag["entry_count"])) {
        fail(c, ustr("기업코드 목록이 비어 있어요. 내려받다 실패한 응답이 남은 것으로 보여요."), attr("_ACTION_REPAIR"));
    } else if (!truthy(diag["writable"])) {
        fail(c, ustr("캐시 폴더에 저장할 수 없어요."), attr("_ACTION_SUPPORT"));
    } else if (!truthy(diag["is_fresh"])) {
        warn(c, ustr("기업코드 목록이 오래됐어요(7일 넘음)."), attr("_ACTION_REPAIR"));
    } else {
        ok(c, ustr("기업코드 목록이 최신이에요."));
    }
    return c;
}

// The cache counts as missing when it does not exist, when parseable is exactly False (None does
// not qualify), or when entry_count equals 0. Otherwise a stale cache gives the stale code.
py::object corp_cache_error_code(py::object diag) {
    if (!truthy(diag["exists"]) || py::object(diag["parseable"]).is(py::bool_(false)) ||
        equals(diag["entry_count"], py::int_(0))) {
        return attr("diagnostics").attr("FIRMINDEX_CACHE_MISSING");
    }
    if (!truthy(diag["is_fresh"])) return attr("diagnostics").attr("FIRMINDEX_CACHE_STALE");
    return py::none();
}

}  // namespace

// Only an OSError is turned into a diagnosis, which has the same keys plus a cleaned error. exists
// False and writable False mark the cache unusable, and the check reports the error first.
py::object corp_cache_diagnosis() {
    try {
        return attr("_firmindex").attr("cache_diagnosis")();
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_OSError)) throw;
        return ordered_dict({{"exists", py::bool_(false)},
                             {"last_updated", py::none()},
                             {"is_fresh", py::bool_(false)},
                             {"entry_count", py::none()},
                             {"parseable", py::none()},
                             {"writable", py::bool_(false)},
                             {"error", ustr(clean(describe(e.value())))}});
    }
}

namespace {

// Passes the cache diagnosis to the check function, both looked up on the module at call time.
py::object check_firmindex_cache() {
    return attr("_corp_cache_check_from_diag")(attr("_firmindex").attr("cache_diagnosis")());
}

}  // namespace

// The underscore names are read back through attr() by the checks, so replacing them on the module
// changes what the checks do.
void define_runtime_checks(py::module_& m) {
    m.def("_find_uv", &find_uv, "The path of uv: the search path first, then its install folders; or None.");
    m.def("check_uv", &check_uv, "Whether the runtime manager uv is installed.");
    m.def("check_package", &check_package, "Whether the package imports in this interpreter.");
    m.def("check_velquin_command", &check_velquin_command,
          "Where the server command is: the search path, the uv tool folders or the scripts folder.");
}

// Each diagnosis check is registered both in parts (verdict to check) and whole, so a caller can
// feed in a diagnosis it already holds.
void define_diagnosis_checks(py::module_& m) {
    m.def("_dart_api_check_from_diag", &dart_api_check_from_diag, py::arg("diag"),
          "The check of a key verdict.");
    m.def("check_dart_api_key", &check_dart_api_key, "The offline key check, on its own.");
    m.def("_diagnose_recent_failures", &diagnose_recent_failures,
          "The verdict on the tool calls of the last 48 hours; a skip when they cannot be read.");
    m.def("_recent_failures_check_from_diag", &recent_failures_check_from_diag, py::arg("diag"),
          "The check of a recent-failures verdict.");
    m.def("_corp_cache_check_from_diag", &corp_cache_check_from_diag, py::arg("diag"),
          "The check of a company-code cache diagnosis.");
    m.def("_corp_cache_error_code", &corp_cache_error_code, py::arg("diag"),
          "FIRMINDEX_CACHE_MISSING, FIRMINDEX_CACHE_STALE or None for a cache diagnosis.");
    m.def("check_firmindex_cache", &check_firmindex_cache, "The company-code cache check, on its own.");
}

}  // namespace velquin::doctor
