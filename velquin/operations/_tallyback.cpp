// Usage reporting: a daemon thread, started with the server, that summarises
// the product's local metric files day by day and, on a machine whose user
// agreed in the manager app, uploads the days not sent yet to the ingest
// endpoint. It never raises into the server once its thread runs.
//
// State lives in the manager directory, shared with the sibling products and
// the manager app: the consent file (read), the watermark file (rewritten
// whole, atomically), one lock file per product and a transient temporary file.
#include <Python.h>

#include <cerrno>
#include <climits>

#include "velquin/core/fs.hpp"
#include "velquin/core/py.hpp"
#include "velquin/operations/_tallyback.hpp"

namespace velquin::tally {

ModuleState<State> state;

namespace {

constexpr const char* kDefaultApiBase = "https://api.mossgrove.app";
constexpr const char* kManagerDir = ".mossgrove-manager";
constexpr const char* kConsentFile = "telemetry.json";
constexpr const char* kSentFile = "telemetry_quill.json";
constexpr const char* kSymbolPattern = R"(^(?:\d{6}|[0-9A-Z]{6}|[A-Z]{1,5}(?:\.[A-Z]{1,2})?|\d{8})$)";
constexpr const char* kMetricsName = R"(metrics_(\d{8})\.jsonl)";
constexpr const char* kSections[] = {"usage", "hosts", "hours", "sequences", "health",
                                     "host_tools", "bursts", "limits", "host_versions"};
constexpr long kRowLimits[] = {1500, 400, 1500, 1500, 200, 1500, 1500, 600, 400};
// Days that could not be summarised are noted in this file of the product home
// (day -> the error's type name), at most this many of them (the newest). The
// watermark file holds nothing but the members the manager app knows.
constexpr const char* kSkippedFile = "usage_skipped.json";
constexpr size_t kSkippedKept = 180;
// What earlier versions added to the watermark file for those notes: removed
// from it on the next write.
constexpr const char* kOldSkippedSuffix = "!skipped";

py::object mod() { return state->module; }
py::object attr(const char* name) { return mod().attr(name); }

py::object home_dir() { return module_attr("pathlib", "Path").attr("home")(); }

bool telemetry_off() {
    py::object v = env_get("MOSSGROVE_TELEMETRY", py::str(""));
    return to_utf8(v.attr("strip")()) == "0";
}

// ------------------------------------------------------------------ places

py::object manager_dir() { return home_dir() / py::str(kManagerDir); }

py::object quill_home(py::object name) {
    py::object row = attr("_QUILL_HOMES")[name];  // KeyError for an unknown product
    py::object value = env_get(row[py::int_(0)], py::str(""));
    if (truthy(value)) return module_attr("pathlib", "Path")(value);
    return home_dir() / row[py::int_(1)];
}

py::object sent_path() { return attr("_manager_dir")() / py::str(kSentFile); }

std::string os_label_text() {
    py::module_ platform = import("platform");
    std::string system = to_utf8(platform.attr("system")());
    if (system == "Windows") {
        long build = import("sys").attr("getwindowsversion")().attr("build").cast<long>();
        return std::string("Windows ") + (build >= 22000 ? "11" : "10") + " (" + std::to_string(build) + ")";
    }
    if (system == "Darwin") {
        std::string version = to_utf8(platform.attr("mac_ver")()[py::int_(0)]);
        return "macOS " + version + " " + to_utf8(platform.attr("machine")());
    }
    return system + " " + to_utf8(platform.attr("release")());
}

// ------------------------------------------------------------------ consent

py::tuple consent() {
    py::tuple negative = py::make_tuple(false, py::none(), py::none());
    if (telemetry_off()) return negative;
    py::object data;
    if (failed_ordinarily([&] {
            py::object path = attr("_manager_dir")() / py::str(kConsentFile);
            py::object text = fs::read_regular_file(path).attr("decode")("utf-8");
            data = module_attr("json", "loads")(text);
        })) {
        return negative;
    }
    if (!PyDict_Check(data.ptr())) return negative;
    py::dict d = data.cast<py::dict>();
    py::object agreed = d.attr("get")("consent");
    if (agreed.ptr() != Py_True) return negative;
    py::object raw = d.attr("get")("install_id");
    std::string ident = truthy(raw) ? str(raw) : std::string();
    bool well_formed = ident.size() == 36;
    for (char c : ident) {
        well_formed = well_formed && ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || c == '-');
    }
    if (!well_formed) return negative;
    return py::make_tuple(true, from_utf8(ident), d.attr("get")("sent_through"));
}

// ------------------------------------------------------------------ watermark

py::object read_sent() {
    py::object data;
    if (failed_ordinarily([&] {
            py::object text = fs::read_regular_file(attr("_sent_path")()).attr("decode")("utf-8");
            data = module_attr("json", "loads")(text);
        })) {
        return py::dict();
    }
    return PyDict_Check(data.ptr()) ? data : py::dict();
}

// Whether `name` is a temporary name this module gives the file `stem`.json:
// the stem, a point, a process id in decimal digits and ".tmp".
bool is_own_temp(std::string_view name, std::string_view stem) {
    constexpr std::string_view suffix = ".tmp";
    if (name.size() < stem.size() + 1 + 1 + suffix.size()) return false;
    if (name.substr(0, stem.size()) != stem || name[stem.size()] != '.') return false;
    if (name.substr(name.size() - suffix.size()) != suffix) return false;
    std::string_view pid = name.substr(stem.size() + 1, name.size() - stem.size() - 1 - suffix.size());
    if (pid.size() > 20) return false;
    for (char c : pid)
        if (c < '0' || c > '9') return false;
    return true;
}

// Replaces `target` with `text` in one atomic step: the temporary file beside
// it is named after the process, created exclusively (a link or file planted
// under that name is removed, never written through), and keeps the target's
// permission bits. A temporary file left by a failed write stays; the next
// write of this process takes its name over, and the next write of any process
// removes those that other processes left (killed while writing), once they
// are a minute old.
void replace_file(py::object target, const std::string& text) {
    std::string name = to_utf8(target.attr("name"));
    if (name.size() >= 5 && name.compare(name.size() - 5, 5, ".json") == 0) name.resize(name.size() - 5);
    fs::remove_stale_temps_in(target.attr("parent"), [&](std::string_view entry) { return is_own_temp(entry, name); });
    py::object pid = import("os").attr("getpid")();
    fs::Replace how;
    how.temp = target.attr("with_name")(from_utf8(name + "." + str(pid) + ".tmp"));
    how.remove_temp_on_error = false;
    fs::replace_file(target, text, how);
}

void write_state(py::dict data) {
    std::string text = to_utf8(module_attr("json", "dumps")(data));
    replace_file(attr("_sent_path")(), text);
}

void write_sent(py::object quill, py::object day_iso, py::object delivered) {
    py::object data = attr("_read_sent")();
    py::object old_notes = quill + py::str(kOldSkippedSuffix);
    if (data.contains(old_notes)) data.attr("pop")(old_notes);
    data[quill] = day_iso;
    data[quill + py::str("#rev")] = attr("SUMMARY_REV");
    if (truthy(delivered)) {
        py::object now = module_attr("datetime", "datetime").attr("now")();
        data[quill + py::str("@")] = now.attr("strftime")("%Y-%m-%dT%H:%M:%S");
    }
    write_state(data);
}

// Notes days that were skipped because they could not be summarised, in the
// product home: day -> the error's type name, the newest kSkippedKept of them.
// A note is a courtesy: a file that cannot be read starts afresh, and one that
// cannot be written is passed over (the days have gone out without it).
void note_skipped(py::object quill, py::object days) {
    py::object path = module_attr("pathlib", "Path")(attr("_quill_home")(quill)) / py::str(kSkippedFile);
    py::dict merged;
    failed_ordinarily([&] {
        py::object before = module_attr("json", "loads")(fs::read_regular_file(path).attr("decode")("utf-8"));
        if (PyDict_Check(before.ptr())) merged = builtin("dict")(before);
    });
    for (auto item : days.cast<py::dict>()) merged[item.first] = item.second;
    py::list keys = builtin("sorted")(merged);
    py::dict kept;
    size_t n = keys.size();
    for (size_t i = n > kSkippedKept ? n - kSkippedKept : 0; i < n; ++i) kept[keys[i]] = merged[keys[i]];
    std::string text = to_utf8(module_attr("json", "dumps")(kept));
    try {
        fs::replace_file(path, text, {.owner_only = true});  // the product's state: the user's alone
    } catch (py::error_already_set& e) {
        if (!error_is(e, PyExc_OSError)) throw;
    }
}

// ------------------------------------------------------------------ lock

py::object claim(py::object quill) {
    py::module_ os = import("os");
    py::object path = attr("_manager_dir")() / (py::str("telemetry_quill.") + quill + py::str(".lock"));
    py::object result = py::none();
    try {
        py::object st = py::none();
        try {
            st = os.attr("stat")(path);
        } catch (py::error_already_set& e) {
            if (!error_is(e, PyExc_FileNotFoundError)) throw;
        }
        if (!st.is_none()) {
            // Stale when older than the limit: a lock exactly 600 seconds old
            // is still held, one 600.5 seconds old is not.
            py::object age = module_attr("time", "time")() - st.attr("st_mtime");
            if (age > attr("_LOCK_STALE_S")) os.attr("unlink")(path);
        }
        long flags = os.attr("O_CREAT").cast<long>() | os.attr("O_EXCL").cast<long>() | os.attr("O_WRONLY").cast<long>();
        py::object fd = os.attr("open")(path, flags);
        try {
            os.attr("write")(fd, py::bytes(str(os.attr("getpid")())));
        } catch (...) {
            failed_ordinarily([&] { os.attr("close")(fd); });
            throw;
        }
        os.attr("close")(fd);
        result = path;
    } catch (py::error_already_set& e) {
        if (!error_is(e, PyExc_OSError)) throw;
    }
    return result;
}

// Removes the lock only while it still holds this process's id: a run that
// outlived the stale limit must not remove a lock another uploader has taken
// over since. Any failure is ignored.
void release(py::handle path) noexcept {
    try {
        failed_ordinarily([&] {
            py::module_ os = import("os");
            std::string mine = str(os.attr("getpid")());
            py::object fd = os.attr("open")(path, os.attr("O_RDONLY"));
            std::string held;
            try {
                held = py::bytes(os.attr("read")(fd, 64)).cast<std::string>();
            } catch (...) {
                failed_ordinarily([&] { os.attr("close")(fd); });
                throw;
            }
            os.attr("close")(fd);
            if (held == mine) os.attr("unlink")(path);
        });
    } catch (...) {
        // BaseException on the way out of a run: the lock turns stale in time.
        PyErr_Clear();
    }
}

// ------------------------------------------------------------------ posting

py::object post(py::object payload) {
    py::object status = py::none();
    failed_ordinarily([&] {
        py::module_ httpx = import("httpx");
        py::object url = py::str(attr("API_BASE")) + py::str("/api/ingest");
        py::object dumps = module_attr("json", "dumps");
        py::object seps = py::make_tuple(",", ":");
        py::object body;
        try {
            body = dumps(payload, py::arg("ensure_ascii") = false, py::arg("separators") = seps,
                         py::arg("allow_nan") = false)
                       .attr("encode")("utf-8");
        } catch (py::error_already_set& e) {
            // A lone surrogate cannot be written as UTF-8: escape it instead.
            if (!error_is(e, PyExc_UnicodeEncodeError)) throw;
            body = dumps(payload, py::arg("separators") = seps, py::arg("allow_nan") = false).attr("encode")("ascii");
        }
        py::dict headers;
        headers["Content-Type"] = "application/json";
        py::object resp = httpx.attr("post")(url, py::arg("content") = body, py::arg("headers") = headers,
                                             py::arg("timeout") = 10.0, py::arg("follow_redirects") = false);
        status = builtin("int")(resp.attr("status_code"));
    });
    return status;
}

// ------------------------------------------------------------------ one run

py::object first_day(py::object home, py::object yesterday) {
    std::shared_ptr<const re::Twins> twins = state->twins;
    py::object earliest = yesterday;
    py::object logs = module_attr("pathlib", "Path")(home) / py::str("logs");
    py::object entries = py::none();
    failed_ordinarily([&] { entries = import("os").attr("scandir")(logs); });
    if (!entries.is_none()) {
        py::object strptime = module_attr("datetime", "datetime").attr("strptime");
        try {
            for (;;) {
                py::object entry;
                bool done = false;
                try {
                    PyObject* next = PyIter_Next(entries.ptr());
                    if (!next) {
                        if (PyErr_Occurred()) throw_py();
                        done = true;
                    } else {
                        entry = py::reinterpret_steal<py::object>(next);
                    }
                } catch (py::error_already_set& e) {
                    if (!error_is(e, PyExc_OSError)) throw;
                    done = true;  // keep what was found so far
                }
                if (done) break;
                std::string name = to_utf8(entry.attr("name"));
                auto m = (*twins)[1].fullmatch(name);
                if (!m) continue;
                py::object day = strptime(from_utf8(m->group(1)), "%Y%m%d").attr("date")();
                if (day < earliest) earliest = day;
            }
        } catch (...) {
            failed_ordinarily([&] { entries.attr("close")(); });
            throw;
        }
        failed_ordinarily([&] { entries.attr("close")(); });
    }
    py::object span = module_attr("datetime", "timedelta")(py::arg("days") = attr("_MAX_HISTORY_DAYS") - py::int_(1));
    py::object floor = yesterday - span;
    return earliest < floor ? floor : earliest;
}

py::object iso(py::handle day) { return day.attr("isoformat")(); }

// A chunk held until it is posted: its envelope and the JSON text of each of its
// days (the text that measured the day's size). The rows become objects again
// only when the chunk is posted, so a run that holds 180 days holds a few
// strings, which the host's collector never has to walk.
struct Chunk {
    py::dict payload;
    py::list days;  // each day's rows as JSON text
    py::object through;
    py::dict skipped;  // day -> error type name
};

// The payload of a chunk: its envelope with each day's rows appended, day after day.
py::dict fill(const Chunk& c, py::handle row_limits) {
    py::object loads = module_attr("json", "loads");
    py::object empty = py::list();
    for (auto text : c.days) {
        py::object rows = loads(text);
        for (auto item : row_limits.cast<py::dict>()) {
            c.payload[item.first].attr("extend")(rows.attr("get")(item.first, empty));
        }
    }
    return c.payload;
}

// A failure of the moment (no file descriptor or memory left), after which the
// same day can be summarised at a later start.
bool passing(py::error_already_set& e) {
    if (error_is(e, PyExc_MemoryError)) return true;
    if (!error_is(e, PyExc_OSError)) return false;
    py::object number = attr_or_none(e.value(), "errno");
    if (!PyLong_Check(number.ptr())) return false;
    int overflow = 0;
    long value = PyLong_AsLongAndOverflow(number.ptr(), &overflow);
    if (value == -1 && PyErr_Occurred()) throw_py();
    return !overflow && value >= INT_MIN && value <= INT_MAX && transient_errno(static_cast<int>(value));
}

py::dict result_failed(const std::string& reason) {
    return ordered_dict({{"sent", py::bool_(false)}, {"reason", py::str(reason)}});
}

// Steps 4 to 12 of a run, under the lock.
py::dict run_locked(py::object quill, py::object quill_version, py::object today, py::object install_id) {
    py::object date_cls = module_attr("datetime", "date");
    py::object one_day = module_attr("datetime", "timedelta")(py::arg("days") = 1);
    if (today.is_none()) today = date_cls.attr("today")();
    py::object yesterday = today - one_day;
    if (is_instance(yesterday, module_attr("datetime", "datetime"))) yesterday = yesterday.attr("date")();

    py::object home = attr("_quill_home")(quill);
    py::object sent = attr("_read_sent")();
    py::object last = sent.attr("get")(quill);
    if (!truthy(last)) last = py::none();
    if (!last.is_none()) {
        py::object rev = sent.attr("get")(quill + py::str("#rev"));
        py::object rev_int = builtin("int")(truthy(rev) ? rev : py::int_(0));
        if (rev_int < attr("SUMMARY_REV")) last = py::none();
    }
    py::object start = py::none();
    if (!last.is_none() && PyUnicode_Check(last.ptr())) {
        py::object last_day = py::none();
        try {
            last_day = date_cls.attr("fromisoformat")(last);
        } catch (py::error_already_set& e) {
            if (!error_is(e, PyExc_ValueError)) throw;
        }
        if (!last_day.is_none()) {
            if (is_instance(last_day, module_attr("datetime", "datetime"))) last_day = last_day.attr("date")();
            start = !(last_day < yesterday) ? yesterday + one_day : last_day + one_day;
        }
    }
    if (start.is_none()) start = attr("_first_day")(home, yesterday);
    if (start > yesterday) return result_failed("up_to_date");

    // Build every chunk first.
    py::object row_limits = attr("ROW_LIMITS");
    long chunk_bytes = attr("_CHUNK_BYTES").cast<long>();
    py::object dumps = module_attr("json", "dumps");
    py::object summarize = attr("summarize_day");
    auto new_body = [&]() {
        py::dict body;
        body["v"] = attr("PAYLOAD_VERSION");
        body["install_id"] = install_id;
        body["manager_version"] = py::none();
        body["os"] = attr("_os_label")();
        py::dict versions;
        if (truthy(quill_version)) versions[quill] = quill_version;
        body["quill_versions"] = versions;
        body["summary_rev"] = attr("SUMMARY_REV");
        body["source"] = "quill";
        for (auto item : row_limits.cast<py::dict>()) body[item.first] = py::list();
        return body;
    };
    std::vector<Chunk> chunks;
    Chunk current{new_body(), py::list(), py::none(), py::dict()};
    std::vector<size_t> counts(py::len(row_limits), 0);  // rows of each section in the chunk
    long size = 0;
    for (py::object d = start; !(d > yesterday); d = d + one_day) {
        py::object rows = py::none();
        py::object text;
        try {
            rows = summarize(d, quill, quill_version, home);
            text = dumps(rows, py::arg("ensure_ascii") = false);
        } catch (py::error_already_set& e) {
            // A day that cannot be summarised (bytes that are not UTF-8, a
            // record of the wrong JSON type) or whose rows cannot be written
            // as JSON (a total past the host's digit limit for integers) would
            // end every later run at the same place: it is skipped, and noted
            // in the product home once its chunk is settled. A failure of the
            // moment ends the run instead, and the day comes again. (A file
            // that cannot be read is no such day: it gives no records.)
            if (!is_ordinary(e) || passing(e)) throw;
            py::object name = from_utf8(type_name(e.value()));
            e.restore();
            PyErr_Clear();
            current.skipped[iso(d)] = name;
            continue;
        }
        long day_size = static_cast<long>(py::len(text));
        bool too_many = false;
        py::object empty = py::list();
        std::vector<size_t> adds;
        size_t k = 0;
        for (auto item : row_limits.cast<py::dict>()) {
            adds.push_back(py::len(rows.attr("get")(item.first, empty)));
            if (py::int_(counts[k] + adds.back()) > item.second) too_many = true;
            ++k;
        }
        if (size != 0 && (size + day_size > chunk_bytes || too_many)) {
            current.through = d - one_day;
            chunks.push_back(std::move(current));
            current = Chunk{new_body(), py::list(), py::none(), py::dict()};
            std::fill(counts.begin(), counts.end(), 0);
            size = 0;
        }
        for (k = 0; k < counts.size(); ++k) counts[k] += adds[k];
        current.days.append(text);
        size += day_size;
    }
    current.through = yesterday;
    chunks.push_back(std::move(current));

    // Then post them one after the other.
    py::list statuses;
    py::object sent_to = py::none();
    py::object done = attr("_DONE_STATUSES");
    for (Chunk& c : chunks) {
        py::object status = attr("_post")(fill(c, row_limits));
        c.payload = py::dict();  // done with its rows
        c.days = py::list();
        statuses.append(status);
        if (!contains(done, status)) break;
        py::object accepted = py::bool_(equals(status, py::int_(200)));
        attr("_write_sent")(quill, iso(c.through), accepted);
        if (py::len(c.skipped)) attr("_note_skipped")(quill, c.skipped);
        sent_to = c.through;
    }
    bool all_200 = true;
    for (auto s : statuses) all_200 = all_200 && equals(s, py::int_(200));
    return ordered_dict({{"sent", py::bool_(!sent_to.is_none() && all_200)},
                         {"from", iso(start)},
                         {"to", sent_to.is_none() ? py::none() : iso(sent_to)},
                         {"chunks", py::int_(chunks.size())},
                         {"statuses", statuses}});
}

py::dict send_pending(py::object quill, py::object quill_version, py::object today) {
    py::tuple c = attr("_consent")();
    if (!truthy(c[0])) return result_failed("no_consent");
    py::object install_id = c[1];
    if (!truthy(attr("_manager_dir")().attr("is_dir")())) return result_failed("no_manager");
    py::object lock = attr("_claim")(quill);
    if (lock.is_none()) return result_failed("busy");
    struct Release {
        py::object path;
        ~Release() { release(path); }
    } guard{lock};
    try {
        return run_locked(quill, quill_version, today, install_id);
    } catch (py::error_already_set& e) {
        if (!is_ordinary(e)) throw;
        std::string name = type_name(e.value());
        return result_failed(name);
    } catch (const std::bad_alloc&) {
        return result_failed("MemoryError");
    } catch (const std::exception&) {
        // A value of the wrong type where a number was expected, as pybind11
        // would report it to Python.
        return result_failed("RuntimeError");
    }
}

// ------------------------------------------------------------------ thread

void start_background(py::object quill, py::object quill_version) {
    if (telemetry_off()) return;
    py::cpp_function run(
        [quill, quill_version]() {
            py::object raw = env_get("MOSSGROVE_USAGE_DELAY_S");
            py::object delay = raw.is_none() ? attr("_START_DELAY_S") : builtin("float")(raw);
            module_attr("time", "sleep")(delay);
            attr("send_pending")(quill, quill_version);
        },
        py::name("run"));
    py::object thread = module_attr("threading", "Thread")(py::arg("target") = run,
                                                           py::arg("name") = quill + py::str("-tallyback"),
                                                           py::arg("daemon") = true);
    thread.attr("start")();
}

}  // namespace

size_t int_max_digits() { return module_attr("sys", "get_int_max_str_digits")().cast<size_t>(); }

bool transient_errno(int number) {
    for (int transient : {EMFILE, ENFILE, ENOMEM, ENOBUFS, EAGAIN}) {
        if (number == transient) return true;
    }
    return false;
}

}  // namespace velquin::tally

PYBIND11_MODULE(_tallyback, m) {
    using namespace velquin;
    using namespace velquin::tally;
    m.doc() = "Usage reporting: daily summaries of the local tool-call metrics and their background upload.";

    state.init([&] {
        auto twins = re::twins(m, {{"_SYMBOL_RE", kSymbolPattern}, {nullptr, kMetricsName}});
        return State{py::reinterpret_borrow<py::object>(m), std::make_shared<const re::Twins>(std::move(twins))};
    });

    // Fixed once, here: a later change of the environment has no effect.
    py::object environ = module_attr("os", "environ");
    m.attr("API_BASE") = environ.contains("MOSSGROVE_API_BASE") ? py::object(environ["MOSSGROVE_API_BASE"])
                                                                 : py::object(py::str(kDefaultApiBase));
    m.attr("PAYLOAD_VERSION") = 2;
    m.attr("SUMMARY_REV") = 3;
    m.attr("_START_DELAY_S") = 20.0;
    m.attr("_MAX_HISTORY_DAYS") = 180;
    m.attr("_CHUNK_BYTES") = 180000;
    py::dict limits;
    for (size_t i = 0; i < std::size(kSections); ++i) limits[kSections[i]] = kRowLimits[i];
    m.attr("ROW_LIMITS") = limits;
    m.attr("_DONE_STATUSES") = py::frozenset(py::make_tuple(200, 400, 401, 413, 429));
    py::dict homes;
    homes["tidemark"] = py::make_tuple("TIDEMARK_HOME", ".tidemark");
    homes["velquin"] = py::make_tuple("VELQUIN_HOME", ".velquin");
    homes["wrenfield"] = py::make_tuple("WRENFIELD_HOME", ".wrenfield");
    m.attr("_QUILL_HOMES") = homes;
    m.attr("_LOCK_STALE_S") = 600;

    bind_summary(m);

    m.def("_manager_dir", &manager_dir, "The manager app's directory in the user's home.");
    m.def("_quill_home", &quill_home, py::arg("name"), "A product's home directory.");
    m.def("_consent", &consent, "(may send, install id, the manager's sent_through) or (False, None, None).");
    m.def("_os_label", [] { return from_utf8(os_label_text()); }, "The operating-system label of a payload.");
    m.def("_sent_path", &sent_path, "The watermark file.");
    m.def("_read_sent", &read_sent, "The watermark file's object; {} when it is missing or unreadable.");
    m.def("_write_sent", &write_sent, py::arg("quill"), py::arg("day_iso"), py::arg("delivered"),
          "Moves a product's watermark to a day under the current summary revision.");
    m.def("_note_skipped", &note_skipped, py::arg("quill"), py::arg("days"),
          "Notes days that could not be summarised (day -> error type) in the product home.");
    m.def("_claim", &claim, py::arg("quill"), "Takes the product's upload lock: its path, or None.");
    m.def("_post", &post, py::arg("payload"), "Posts one usage payload: the HTTP status, or None.");
    m.def("_first_day", &first_day, py::arg("home"), py::arg("yesterday"), "The first day of a history upload.");
    m.def("send_pending", &send_pending, py::arg("quill"), py::arg("quill_version"), py::kw_only(),
          py::arg("today") = py::none(), "Uploads every unsent day up to yesterday; the run's result.");
    m.def("start_background", &start_background, py::arg("quill"), py::arg("quill_version"),
          "Starts the upload thread unless the upload is switched off.");
}
