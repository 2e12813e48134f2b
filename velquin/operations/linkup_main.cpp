// The command `velquin-setup`: options, the choice of targets and mode, the
// JSON line and the exit codes.
//
//   0  done (remove mode whatever was removed; a non-interactive result)
//   1  remove failed; the key prompt was cancelled or left empty; any other
//      failure (a target the command does not know, a configuration path that
//      is a folder or cannot be read or written, ...): reported like the
//      mode's other failures, as the JSON line with --json, never as a
//      traceback. Ctrl-C and exits asked for pass through unchanged.
//   2  a non-interactive SetupError; a key that failed its check; the keychain
//      could not store the key; the option parser refused the command line
//   3  the interactive registration failed
//
// What the command prints itself never shows the DART key (error texts are
// masked).
#include "velquin/operations/linkup.hpp"

namespace velquin::linkup {
namespace {

constexpr const char* kDescription =
    "Register velquin in Claude config (Desktop and/or Code CLI) and store the DART API key.";
constexpr const char* kRule = "==============================================";

// ------------------------------------------------------------------ parser

py::object build_parser() {
    py::object parser = module_attr("argparse", "ArgumentParser")(py::arg("prog") = "velquin-setup",
                                                                  py::arg("description") = kDescription);
    py::object add = parser.attr("add_argument");
    add("api_key", py::arg("nargs") = "?", py::arg("default") = py::none(),
        py::arg("help") = "DART OpenAPI 키. 생략 시 대화형 입력 또는 DART_API_KEY 환경변수.");
    py::list choices;
    for (const char* c : {"claude-desktop", "claude-code", "both", "auto", "codex"}) choices.append(c);
    add("--target", py::arg("choices") = choices, py::arg("default") = "auto",
        py::arg("help") =
            "MCP 등록 대상. claude-desktop=Claude Desktop 앱, claude-code=Claude Code CLI, both=둘 다, "
            "auto=환경 자동 감지 (기본: auto), codex=ChatGPT 앱·Codex CLI(같은 ~/.codex/config.toml 을 읽는다. "
            "auto 는 Claude 가 하나도 없을 때 이쪽을 고른다). VELQUIN_TARGET 환경변수로도 지정 가능.");
    add("--command", py::arg("default") = kPackage,
        py::arg("help") = "MCP 클라이언트가 실행할 커맨드 (기본: velquin).");
    add("--plaintext", py::arg("action") = "store_true",
        py::arg("help") = "OS 키체인 대신 config env에 키를 평문 저장 (헤드리스 환경 fallback). "
                          "--non-interactive 모드에서는 키체인 실패 시 평문 저장에 동의한다는 의미도 겸한다.");
    add("--api-key-stdin", py::arg("action") = "store_true",
        py::arg("help") = "DART API 키를 위치인자/환경변수 대신 stdin에서 읽음 (argv/프로세스 목록 노출 방지).");
    add("--non-interactive", py::arg("action") = "store_true",
        py::arg("help") = "프롬프트 없이 즉시 성공/실패 (Manager 등 자동화용). 재시도 루프 없음.");
    add("--remove", py::arg("action") = "store_true",
        py::arg("help") = "등록을 해제한다(설정 파일에서 우리 항목만 삭제). Manager의 체크 해제가 이걸 쓴다.");
    add("--json", py::arg("action") = "store_true",
        py::arg("help") = "사람용 출력 대신 JSON 결과 한 줄만 stdout에 출력. --non-interactive를 암시.");
    return parser;
}

// ------------------------------------------------------------------ targets

py::list pair(const char* a, const char* b) {
    py::list out;
    out.append(a);
    if (b) out.append(b);
    return out;
}

bool on_path(const char* program) { return !module_attr("shutil", "which")(program).is_none(); }

bool parent_exists(py::handle path_fn_result) {
    return truthy(to_path(path_fn_result).attr("parent").attr("exists")());
}

bool has_codex() { return on_path("codex") || parent_exists(attr("get_codex_config_path")()); }

py::list resolve_targets(py::object arg) {
    if (equals(arg, py::str("both"))) return pair("claude-desktop", "claude-code");
    if (contains(attr("TARGETS"), arg)) {
        py::list one;
        one.append(arg);
        return one;
    }
    if (equals(arg, py::str("auto"))) {
        py::object chosen = py::str(env_text("VELQUIN_TARGET")).attr("strip")().attr("lower")();
        if (truthy(chosen) && !equals(chosen, py::str("auto"))) return attr("_resolve_targets")(chosen);
        bool code = on_path("claude");
        bool desktop = parent_exists(attr("get_claude_desktop_config_path")());
        if (code && desktop) return pair("claude-desktop", "claude-code");
        if (code) return pair("claude-code", nullptr);
        if (desktop) return pair("claude-desktop", nullptr);
        return truthy(attr("_has_codex")()) ? pair("codex", nullptr) : pair("claude-desktop", nullptr);
    }
    raise(PyExc_ValueError, "Invalid target: " + text_of(arg));
}

// ------------------------------------------------------------------ modes

void print_json(py::handle value) {
    py::object line = module_attr("json", "dumps")(value, py::arg("ensure_ascii") = false);
    write_stdout(text::escape_surrogates(to_utf8(line), true) + "\n");
}

std::string error_text(const py::error_already_set& e) { return masked(text_of(e.value())); }

// A failure that is no verdict of the key check, as the non-interactive
// mode reports it: the record of a SetupError with a code of its own and a
// message that names the error, on one line.
constexpr const char* kFailedCode = "MCP_SETUP_FAILED";

// Whether the key was stored before `error` ended the run.
bool key_saved(py::handle error) {
    PyObject* mark = nullptr;
    if (lookup_attr(error.ptr(), kKeySavedMark, &mark) < 0) PyErr_Clear();
    bool saved = mark == Py_True;
    Py_XDECREF(mark);
    return saved;
}

py::dict failure_record(const py::error_already_set& e) {
    std::string detail = type_name(e.value()) + ": " + error_text(e);
    for (char& c : detail) {
        if (c == '\n' || c == '\r') c = ' ';
    }
    py::dict failure;
    failure["api_key_saved"] = key_saved(e.value());
    failure["error_code"] = kFailedCode;
    failure["message"] = from_utf8("MCP 등록을 마치지 못했어요(" + detail + "). 상단 [지원 문의]를 눌러 주세요.");
    return failure;
}

// Prints the outcome of the non-interactive mode and ends with `code`.
[[noreturn]] void quiet_outcome(py::object args, py::object outcome, long code) {
    if (truthy(args.attr("json"))) {
        print_json(outcome);
    } else {
        py::object message = outcome.attr("get")("message");
        if (truthy(message)) {
            err(text_of(message));
        } else {
            err(truthy(outcome.attr("get")("api_key_saved")) ? "완료" : "실패");
        }
    }
    system_exit(code);
}

// The remove mode's failure: its JSON line or the error line; exit status 1.
[[noreturn]] void remove_failed(bool json, const py::error_already_set& e) {
    if (json) {
        py::dict line;
        line["ok"] = false;
        line["error"] = from_utf8(error_text(e));
        print_json(line);
    } else {
        err("  [ERROR] " + error_text(e));
    }
    system_exit(1);
}

[[noreturn]] void remove_mode(py::object args, py::object targets) {
    bool json = truthy(args.attr("json"));
    py::object records;
    try {
        records = attr("remove")(targets);
    } catch (py::error_already_set& e) {
        if (!is_ordinary(e)) throw;
        remove_failed(json, e);
    }
    if (json) {
        py::dict line;
        line["ok"] = true;
        line["removed"] = records;
        print_json(line);
    } else if (!truthy(args.attr("non_interactive"))) {
        for (py::handle record : records) {
            bool removed = truthy(record["removed"]);
            out("  [OK] " + text_of(record["target_label"]) + ": " + (removed ? "해제됨" : "원래 없음"));
        }
    }
    system_exit(0);
}

// The key of the command line or DART_API_KEY: the argument when it is not
// empty (blanks count), else the variable; stripped.
py::object given_key(py::object args) {
    py::object key = args.attr("api_key");
    if (!truthy(key)) key = py::str(env_text("DART_API_KEY"));
    return key.attr("strip")();
}

[[noreturn]] void noninteractive_mode(py::object args, py::object targets) {
    py::object outcome;
    long code = 0;
    try {
        py::object key;
        if (truthy(args.attr("api_key_stdin"))) {
            py::object stdin_ = module_attr("sys", "stdin");
            key = stdin_.is_none() ? py::object(py::str("")) : stdin_.attr("read")().attr("strip")();
        } else {
            key = given_key(args);
        }
        outcome = attr("run_setup_noninteractive")(py::arg("api_key") = key, py::arg("targets") = targets,
                                                   py::arg("command") = args.attr("command"),
                                                   py::arg("plaintext_consent") = args.attr("plaintext"));
    } catch (py::error_already_set& e) {
        if (!is_ordinary(e)) throw;
        if (e.matches(attr("SetupError"))) {
            py::dict failure;
            failure["api_key_saved"] = false;
            failure["error_code"] = e.value().attr("error_code");
            failure["message"] = e.value().attr("message");
            outcome = failure;
            code = 2;
        } else {
            // A configuration that cannot be read or written (a folder or a
            // FIFO at its path, no permission, ...): the automation that runs
            // this mode still gets its one line. What was written before
            // stays, the key in the keychain included.
            outcome = failure_record(e);
            code = 1;
        }
    }
    quiet_outcome(args, outcome, code);
}

void interactive_mode(py::object args, py::list targets) {
    out(kRule);
    out("  velquin — MCP Setup");
    out(kRule);
    std::string labels;
    for (py::handle id : targets) {
        if (!labels.empty()) labels += ", ";
        labels += text_of(target_row(id).second);
    }
    out("  Targets: " + labels);
    py::object plaintext = attr("_decide_plaintext_mode")(args.attr("plaintext"));
    py::object initial = given_key(args);
    bool provided = truthy(initial);
    py::object key = provided ? py::object(py::none()) : attr("_try_reuse_stored_key")();
    if (key.is_none() || !truthy(key)) {
        key = attr("_obtain_validated_key")(initial, py::arg("key_was_provided") = provided);
    }
    try {
        attr("configure")(key, py::arg("command") = args.attr("command"), py::arg("plaintext") = plaintext,
                          py::arg("targets") = targets);
    } catch (py::error_already_set& e) {
        if (!is_ordinary(e)) throw;  // an exit asked for inside passes unchanged
        err("  [ERROR] " + error_text(e));
        system_exit(3);
    }
    out("");
    if (contains(targets, py::str("claude-desktop"))) {
        out("Done! Claude Desktop을 완전히 종료(트레이→Quit) 후 다시 실행하세요.");
    }
    if (contains(targets, py::str("claude-code"))) {
        out("Done! Claude Code 세션에서 자동 적용 — 새 세션부터 velquin 도구 사용 가능.");
    }
}

void run() {
    // A key typed where an argument belongs is named back masked; the keys
    // the command knows are learned only then: DART_API_KEY's, else the
    // keychain's (a key in the environment hides the keychain).
    py::object parser = attr("_build_parser")();
    mask::mask_argument_errors(parser, [] { mask::learn_keys(attr("keyring_helper").attr("load")); });
    py::object args = parser.attr("parse_args")();
    bool removing = truthy(args.attr("remove"));
    bool quiet = truthy(args.attr("json")) || truthy(args.attr("non_interactive"));
    py::list targets;
    try {
        targets = py::list(attr("_resolve_targets")(args.attr("target")));
    } catch (py::error_already_set& e) {
        // An unknown VELQUIN_TARGET, a configuration location that cannot be
        // found: told as the chosen mode tells its failures.
        if (!is_ordinary(e)) throw;
        if (removing) remove_failed(truthy(args.attr("json")), e);
        if (quiet) quiet_outcome(args, failure_record(e), 1);
        err("  [ERROR] " + error_text(e));
        system_exit(1);
    }
    if (removing) remove_mode(args, targets);
    if (quiet) noninteractive_mode(args, targets);
    interactive_mode(args, targets);
}

void main_() {
    try {
        py::object stdout_ = module_attr("sys", "stdout");
        stdout_.attr("reconfigure")(py::arg("encoding") = "utf-8");
    } catch (py::error_already_set& e) {
        if (!is_ordinary(e)) throw;
    }
    run();
}

}  // namespace

void define_driver(py::module_& m) {
    m.def("_build_parser", &build_parser, "The option parser of velquin-setup.");
    m.def("_resolve_targets", &resolve_targets, py::arg("arg"),
          "The target ids of a --target value (auto: VELQUIN_TARGET, else what is installed).");
    m.def("_has_codex", &has_codex, "Whether Codex (CLI or the ChatGPT app) is on this computer.");
    m.def("main", &main_, "velquin-setup: registers the MCP server in AI clients and stores the DART API key.");
}

}  // namespace velquin::linkup
