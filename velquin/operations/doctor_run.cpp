// The doctor command: its argument parser, the diagnosis run that computes
// every check once, the text report, the JSON report for the desktop manager
// app, the crash path and the company-code cache repair.
#include <string>
#include <vector>

#include "velquin/core/aio.hpp"
#include "velquin/operations/doctor.hpp"

namespace velquin::doctor {
namespace {

namespace aio = velquin::aio;

const std::string kRule(60, '=');

// Prints json.dumps(value, ensure_ascii=False), each text in it as the doctor
// shows texts (`shown`): one line, keys in their own order; lone surrogates (a
// path's undecodable bytes) escaped as the text report shows them.
void print_json(py::handle value) {
    py::object masked = mask::mask_texts(value, shown);
    py::object text = module_attr("json", "dumps")(masked, py::arg("ensure_ascii") = false);
    write_stdout(text::escape_surrogates(to_utf8(text), true) + "\n");
}

// The keys an argument error is to mask, before the run has looked any up:
// DART_API_KEY's, else the keychain's (mask::learn_keys: a key in the
// environment hides the keychain, which is then not read). A run that goes on
// needs no such step: the key check looks the key up, and remembers it, before
// anything is shown.
void learn_key() {
    failed_ordinarily([] { mask::learn_keys(attr("diagnostics").attr("keyring_helper").attr("load")); });
}

// ------------------------------------------------------------------ arguments

py::object build_arg_parser() {
    py::object parser = module_attr("argparse", "ArgumentParser")(
        py::arg("prog") = "velquin-doctor", py::arg("description") = ustr("velquin 설치·설정 진단 도구."));
    parser.attr("add_argument")("--json", py::arg("action") = "store_true",
                                py::arg("help") = ustr("사람용 텍스트 대신 JSON 결과를 출력 (Manager 등 자동화용)"));
    parser.attr("add_argument")(
        "--online", py::arg("action") = "store_true",
        py::arg("help") =
            ustr("DART 라이트 엔드포인트를 1회 호출해 API 키의 실제 유효성까지 확인 (기본은 존재/형식만 확인)"));
    py::list choices;
    choices.append("firmindex-cache");
    parser.attr("add_argument")(
        "--repair", py::arg("choices") = choices, py::arg("default") = py::none(),
        py::arg("help") = ustr("지정한 대상을 복구한다 (현재 firmindex-cache만 지원). 전체 진단은 건너뛴다."));
    parser.attr("add_argument")(
        "--yes", py::arg("action") = "store_true",
        py::arg("help") =
            ustr("--repair 의 파괴적 작업(캐시 재다운로드) 실행에 동의. 없으면 안내만 하고 아무것도 바꾸지 않음."));
    return parser;
}

py::object package_version() {
    try {
        return import("velquin").attr("__version__");
    } catch (py::error_already_set& e) {
        if (!is_ordinary(e)) throw;
        return py::str("unknown");
    }
}

// ------------------------------------------------------------------ the diagnosis run

// Cancels every other task of the running loop and waits until they have
// finished: the loop is this run's own, so nothing is left running (the version
// lookup's cache keeps the request itself in a shielded task of its own).
aio::Task<void> settle_others() {
    py::object asyncio = aio::asyncio();
    py::object current = asyncio.attr("current_task")();
    std::vector<py::object> pending;
    for (py::handle task : py::iter(asyncio.attr("all_tasks")())) {
        if (task.is(current) || truthy(task.attr("done")())) continue;
        task.attr("cancel")();
        pending.push_back(py::reinterpret_borrow<py::object>(task));
    }
    if (!pending.empty()) co_await aio::gather(pending, true);
}

// The online key verdict and the latest version, concurrently. When one of the
// two fails, the other is cancelled and awaited before the failure goes on.
aio::Task<py::object> online_gather(py::object plaintext_key) {
    py::object results;
    aio::Caught caught;
    try {
        py::object diagnostics = attr("diagnostics");
        std::vector<py::object> tasks;
        tasks.push_back(aio::create_task(
            diagnostics.attr("diagnose_dart_api_key_online")(py::arg("config_plaintext_key") = plaintext_key)));
        tasks.push_back(aio::create_task(diagnostics.attr("fetch_latest_pypi_version")()));
        results = co_await aio::gather(tasks);
    } catch (...) {
        caught.capture();
    }
    if (caught) {
        co_await settle_others();
        caught.rethrow();
    }
    co_return py::make_tuple(results[py::int_(0)], results[py::int_(1)]);
}

// Runs a coroutine to its end on an event loop of its own, closed afterwards
// (every task still pending cancelled and awaited first).
py::object run_on_own_loop(py::object coro) {
    py::object runner = module_attr("asyncio", "Runner")();
    py::object result;
    try {
        result = runner.attr("run")(coro);
    } catch (py::error_already_set&) {
        runner.attr("close")();
        throw;
    }
    runner.attr("close")();
    return result;
}

py::dict run_diagnostics(py::object online_flag) {
    bool online = truthy(online_flag);
    py::object desktop = attr("check_config_desktop")();
    py::object code = attr("check_config_code")();
    py::object codex = attr("check_config_codex")();
    py::object plaintext_key = attr("_extract_plaintext_dart_key")();
    if (PyUnicode_Check(plaintext_key.ptr())) state->plaintext_key = to_utf8(plaintext_key);

    py::object dart_diag;
    py::object latest = py::none();
    if (online) {
        py::tuple pair = run_on_own_loop(aio::to_python(online_gather(plaintext_key)));
        dart_diag = pair[0];
        latest = pair[1];
    } else {
        dart_diag = attr("diagnostics").attr("diagnose_dart_api_key")(py::arg("config_plaintext_key") = plaintext_key);
    }
    py::object corp = corp_cache_diagnosis();
    py::object recent = attr("_diagnose_recent_failures")();

    py::dict checks;
    checks["uv"] = attr("check_uv")();
    checks["package"] = attr("check_package")();
    checks["command"] = attr("check_velquin_command")();
    checks["config_desktop"] = desktop;
    checks["config_code"] = code;
    checks["config_codex"] = codex;
    checks["registered_targets"] = attr("check_at_least_one_config")(desktop, code, codex);
    checks["dart_api"] = attr("_dart_api_check_from_diag")(dart_diag);
    checks["firmindex_cache"] = attr("_corp_cache_check_from_diag")(corp);
    checks["recent_tool_failures"] = attr("_recent_failures_check_from_diag")(recent);
    py::object targets = attr("_registered_targets")(desktop, code, codex);

    py::dict out;
    out["checks"] = checks;
    out["dart_diag"] = dart_diag;
    out["corp_cache_diag"] = corp;
    out["recent_failures_diag"] = recent;
    out["targets"] = targets;
    out["latest_version"] = latest;
    return out;
}

// ------------------------------------------------------------------ the JSON report

bool any_status(py::handle checks, const char* status) {
    for (py::handle c : py::iter(checks.attr("values")())) {
        if (equals_text(c.attr("status"), status)) return true;
    }
    return false;
}

const char* overall_of(py::handle checks) {
    if (any_status(checks, "fail")) return "fail";
    if (any_status(checks, "warn")) return "degraded";
    return "ok";
}

py::dict build_report(py::object state_map, py::object online) {
    py::object checks = state_map["checks"];
    const char* overall = overall_of(checks);
    py::object corp = state_map["corp_cache_diag"];
    py::object cache_code = attr("_corp_cache_error_code")(corp);
    bool repairable = !cache_code.is_none();

    py::object installed = attr("_package_version")();
    py::object latest = state_map.attr("get")("latest_version");
    py::object update = py::none();
    if (truthy(latest)) update = attr("diagnostics").attr("_version_gt")(latest, installed);

    py::object ids = attr("_CHECK_IDS");
    py::object recent_diag = state_map.attr("get")("recent_failures_diag");
    py::list entries;
    for (py::handle item : py::iter(checks.attr("items")())) {
        py::object key = item[py::int_(0)];
        py::object check = item[py::int_(1)];
        py::object id = ids[key];
        py::object entry;
        if (equals_text(key, "firmindex_cache")) {
            entry = check.attr("to_contract_dict")(
                id, py::arg("repairable") = repairable,
                py::arg("repair_id") = repairable ? py::object(py::str("firmindex-cache")) : py::object(py::none()));
        } else if (equals_text(key, "recent_tool_failures")) {
            entry = check.attr("to_contract_dict")(id);
            entry["critical"] = false;
            if (!recent_diag.is_none()) {
                py::object code = attr_or_none(recent_diag, "error_code");
                if (truthy(code)) entry["details"]["error_code"] = code;
            }
        } else {
            entry = check.attr("to_contract_dict")(id);
        }
        entries.append(entry);
    }
    py::object utc = module_attr("datetime", "timezone").attr("utc");
    py::object checked_at = module_attr("datetime", "datetime").attr("now")(utc).attr("isoformat")();

    py::object diagnostics = attr("diagnostics");
    py::object cache = builtin("dict")(corp);  // a copy: the state stays as it was
    cache["error_code"] = cache_code;

    py::dict report;
    report["schema_version"] = diagnostics.attr("SCHEMA_VERSION");
    report["product"] = diagnostics.attr("PRODUCT");
    report["package_name"] = diagnostics.attr("PACKAGE_NAME");
    report["installed_version"] = installed;
    report["latest_version"] = latest;
    report["update_available"] = update;
    report["overall"] = overall;
    report["checked_at"] = checked_at;
    report["online"] = online;
    report["targets"] = state_map["targets"];
    report["checks"] = entries;
    report["dart_api"] = state_map["dart_diag"].attr("to_dict")();
    report["firmindex_cache"] = cache;
    return report;
}

// ------------------------------------------------------------------ command modes

// The crash path: the diagnosis itself failed. The text shows no key.
[[noreturn]] void report_crash(py::handle error, bool as_json) {
    std::string message = "진단 중 예상치 못한 오류: " + clean(describe(error));
    if (as_json) {
        py::dict crash;
        py::object diagnostics = attr("diagnostics");
        crash["schema_version"] = diagnostics.attr("SCHEMA_VERSION");
        crash["product"] = diagnostics.attr("PRODUCT");
        crash["package_name"] = diagnostics.attr("PACKAGE_NAME");
        crash["overall"] = "fail";
        crash["error"] = ustr(message);
        print_json(crash);
    } else {
        write_stderr(text::escape_surrogates(shown("[FAIL] " + message)) + "\n");
    }
    system_exit(1);
}

[[noreturn]] void run_repair(bool as_json, bool yes) {
    py::object result;
    try {
        result = attr("_firmindex").attr("repair_firmindex_cache")(py::arg("yes") = yes);
    } catch (py::error_already_set& e) {
        if (!is_ordinary(e)) throw;
        py::object error = e.value();
        std::string detail;
        try {
            detail = velquin::str(attr("_metrics").attr("_error_detail")(error));
        } catch (py::error_already_set& inner) {
            if (!is_ordinary(inner)) throw;
            detail = own_text(error);
        }
        py::dict failed;
        failed["repaired"] = false;
        failed["message"] = ustr("복구 중 예상치 못한 오류: " + type_name(error) + ": " + detail);
        result = failed;
    }
    // The repair's texts are shown as they are, keys masked.
    py::object message = result.attr("get")("message");
    if (PyUnicode_Check(message.ptr())) {
        py::object copy = builtin("dict")(result);
        copy["message"] = ustr(clean(to_utf8(message)));
        result = copy;
        message = copy["message"];
    }
    if (as_json) {
        print_json(result);
    } else if (truthy(message)) {
        println(fmt(message));
    } else {
        println(truthy(result.attr("get")("repaired")) ? "복구 완료" : "복구 실패");
    }
    if (truthy(result.attr("get")("repaired"))) system_exit(0);
    system_exit(yes ? 1 : 0);
}

void print_text_report(py::handle checks) {
    println(kRule);
    println("  velquin Doctor - Installation Diagnosis");
    println(kRule);
    println("");
    py::object print_check = attr("print_check");
    for (py::handle c : py::iter(checks.attr("values")())) print_check(c);
    bool has_fail = any_status(checks, "fail");
    bool has_warn = any_status(checks, "warn");
    println(kRule);
    if (has_fail) {
        println("  [FAIL] One or more critical issues found.");
        println("  Apply the 'Fix:' commands above, then re-run velquin-doctor.");
        system_exit(1);
    }
    if (has_warn) {
        println("  [WARN] Installation works but some warnings exist.");
        println("  If MCP appears in Claude Desktop, you're fine.");
    } else {
        println("  [ OK ] All checks passed!");
        println("  If MCP still doesn't appear, FULLY QUIT Claude Desktop");
        println("  (tray icon -> Quit) and restart.");
    }
    println(kRule);
}

void main_command() {
    try {
        module_attr("sys", "stdout").attr("reconfigure")(py::arg("encoding") = "utf-8");
    } catch (py::error_already_set& e) {
        if (!is_ordinary(e)) throw;  // output goes on in the stream's own encoding
    }
    // The operating system's trust store for every TLS check from here on,
    // before the arguments are read. An advisory step: it never stops the doctor.
    try {
        import("velquin._tls").attr("apply")();
    } catch (py::error_already_set& e) {
        if (!is_ordinary(e)) throw;
    }
    py::object parser = attr("_build_arg_parser")();
    mask::mask_argument_errors(parser, learn_key);
    py::object args = parser.attr("parse_args")();
    bool as_json = truthy(args.attr("json"));
    bool online = truthy(args.attr("online"));
    if (!args.attr("repair").is_none()) run_repair(as_json, truthy(args.attr("yes")));

    py::object diagnosis;
    try {
        diagnosis = attr("run_diagnostics")(py::arg("online") = online);
    } catch (py::error_already_set& e) {
        if (!is_ordinary(e)) throw;
        report_crash(e.value(), as_json);
    }
    py::object checks = diagnosis["checks"];
    if (as_json) {
        py::object report = attr("build_report")(diagnosis, py::arg("online") = online);
        print_json(report);
        system_exit(equals_text(report["overall"], "fail") ? 1 : 0);
    }
    print_text_report(checks);
}

}  // namespace

void define_command(py::module_& m) {
    m.def("_build_arg_parser", &build_arg_parser, "The argument parser of velquin-doctor.");
    m.def("_package_version", &package_version, "The installed package version, or \"unknown\".");
    m.def("run_diagnostics", &run_diagnostics, py::kw_only(), py::arg("online") = false,
          "Runs every check once; with online, the key check against DART and the latest-version lookup "
          "run concurrently on an event loop of their own.");
    m.def("build_report", &build_report, py::arg("state"), py::kw_only(), py::arg("online"),
          "The JSON report of a diagnosis run for the desktop manager app.");
    m.def("main", &main_command,
          "velquin-doctor: installation checks as text or JSON (--json), optionally online (--online); "
          "--repair firmindex-cache [--yes] repairs the company-code cache instead.");
}

}  // namespace velquin::doctor
