// The company-code directory: DART's company-code file downloaded, kept as a
// cache file for seven days, loaded once per process into three indexes, and
// the queries over them; the cache diagnosis and repair of the doctor command.
//
// Collaborators (velquin._http, velquin._metrics) and the module's own state
// and helpers are looked up on their module objects at call time, so callers
// and tests may replace them.
#include <Python.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <new>
#include <optional>
#include <system_error>
#include <thread>

#include "velquin/core/aio.hpp"
#include "velquin/core/fs.hpp"
#include "velquin/core/gil.hpp"
#include "velquin/core/mask.hpp"
#include "velquin/core/py.hpp"
#include "velquin/core/regex.hpp"
#include "velquin/core/state.hpp"
#include "velquin/core/text.hpp"
#include "velquin/core/xml.hpp"
#include "velquin/market_data/_firmindex.hpp"

namespace velquin::firmindex {

ModuleState<State> state;

namespace {

using aio::Param;
using aio::Task;

constexpr const char* kCacheFile = "corpCode.xml";
constexpr long kTtlSeconds = 604800;
constexpr double kFailureCooldownSeconds = 60.0;
constexpr const char* kBodySecretPattern = R"((crtfc_key\s*=\s*)([0-9A-Za-z]{4,}))";
constexpr const char* kArchivePath = "/corpCode.xml";
constexpr size_t kReasonMax = 200;

constexpr const char* kNotArchive = "DART가 기업코드 파일 대신 다른 응답을 보냈습니다: ";
constexpr const char* kEmptyReply = "빈 응답";
constexpr const char* kEmptyArchive = "corpCode zip이 비어있습니다.";
constexpr const char* kNoCompanies = "받은 기업코드 파일에 기업이 한 곳도 들어있지 않습니다.";
constexpr const char* kRecentFailure = "기업코드 파일을 조금 전에 받지 못했습니다 — ";
constexpr const char* kTryLater = " (잠시 후 다시 시도해주세요)";
constexpr const char* kNeedsYes = "재다운로드하려면 --yes 플래그가 필요합니다.";
constexpr const char* kRepairFailed = "재다운로드 실패: ";

py::object mod_attr(const char* name) { return state->module.attr(name); }
void set_mod_attr(const char* name, py::handle value) { state->module.attr(name) = value; }

py::object now() { return module_attr("time", "time")(); }

py::object os_attr(const char* name) { return module_attr("os", name); }

// `module.name(*args)` for the module's own helpers, looked up now.
template <class... A>
py::object call_own(const char* name, A&&... args) {
    return mod_attr(name)(std::forward<A>(args)...);
}

// A text argument; anything else is the caller's error.
py::str require_text(py::handle value, const char* what) {
    if (!PyUnicode_Check(value.ptr())) {
        raise(PyExc_TypeError, std::string(what) + " must be str, not " + Py_TYPE(value.ptr())->tp_name);
    }
    return py::reinterpret_borrow<py::str>(value);
}

// s.strip(" "): blanks (U+0020) only, at both ends.
py::str strip_blanks(py::handle s) { return steal_checked(PyObject_CallMethod(s.ptr(), "strip", "s", " ")); }

// The failure as "<class name>: <message>", every DART key masked, cut to its
// first 200 characters.
std::string failure_reason(py::handle exc) {
    std::string name = type_name(exc);
    std::string message;
    try {
        message = str(exc);
    } catch (py::error_already_set& e) {
        if (!is_ordinary(e)) throw;
    }
    return text::head(state->masker(name + ": " + message), kReasonMax);
}

// An ordinary failure that tells about the file (missing, unreadable, not
// well-formed): memory running out says nothing about it and is raised as it
// is, so that a good cache file is never taken for a damaged or missing one.
bool file_failure(const py::error_already_set& e) { return is_ordinary(e) && !error_is(e, PyExc_MemoryError); }

// ---------------------------------------------------------------- files

// The whole file; only a regular file is read, so a FIFO (or a device) at the
// path is an unreadable file at once (OSError) instead of a load that never
// ends.
py::object read_file(py::handle path) { return fs::read_regular_file(path); }

// ---------------------------------------------------------------- cache file

py::object cache_path() { return fs::cache_file(mod_attr("_CACHE_FILE")); }

bool is_cache_fresh(py::object path) { return fs::is_fresh(path, mod_attr("_TTL_SECONDS")); }

// ---------------------------------------------------------------- reply, archive and document

py::object error_detail_from_bytes(py::object raw, py::object limit) {
    if (!truthy(raw)) return py::str(kEmptyReply);
    py::object cut = steal_checked(PyObject_GetItem(raw.ptr(), py::slice(py::none(), limit, py::none()).ptr()));
    py::object text = py::bytes(cut).attr("decode")("utf-8", "replace");
    std::string one_line = text::collapse_ws(to_utf8(text));
    return from_utf8(state->patterns.at("_BODY_SECRET_RE").sub("\\g<1>***", re::Subject(one_line)));
}

[[noreturn]] void raise_bad_zip(const std::string& message) {
    raise(module_attr("zipfile", "BadZipFile"), message);
}

std::string member_name(const std::string& raw) {
    return velquin::repr(steal_checked(PyUnicode_DecodeUTF8(raw.data(), static_cast<Py_ssize_t>(raw.size()), "replace")));
}

constexpr const char* kBadMember = " (damaged, encrypted or compressed with an unknown method)";

// What the host's decompressors raise on damaged data (lzma.LZMAError,
// EOFError for a stream that ends early, OSError from bz2, zlib.error, ...):
// reported as every other unreadable member is, as zipfile.BadZipFile.
bool decompression_failure(const py::error_already_set& e) {
    for (auto [mod, name] : {std::pair{"lzma", "LZMAError"}, {"zlib", "error"}, {"builtins", "EOFError"},
                             {"builtins", "OSError"}, {"builtins", "ValueError"}, {"builtins", "NotImplementedError"}})
        if (e.matches(module_attr(mod, name))) return true;
    return false;
}

// The first member through the host's zipfile, for a compression core/zip
// cannot inflate (bzip2 with a libzip built without it); the same size cap.
py::bytes first_member_by_host(py::object raw) {
    py::object archive = module_attr("zipfile", "ZipFile")(module_attr("io", "BytesIO")(raw));
    py::object data;
    std::string name;
    with_closing(archive, [&] {
        py::object info = archive.attr("infolist")()[py::int_(0)];
        name = velquin::repr(info.attr("filename"));
        try {
            py::object member = archive.attr("open")(info);
            with_closing(member, [&] { data = member.attr("read")(py::int_(kMemberLimit + 1)); });
        } catch (py::error_already_set& e) {
            if (!decompression_failure(e)) throw;
            raise(module_attr("zipfile", "BadZipFile"), "Bad member " + name + kBadMember, e.value());
        }
    });
    if (py::len(data) > kMemberLimit) raise_bad_zip("The first member " + name + " is larger than the size limit");
    return data;
}

// DART's status reply is a few hundred bytes at most; a longer reply is no
// such document and is not read as one.
constexpr size_t kStatusReplyMax = 64 * 1024;

// A DART status and its message.
struct StatusReply {
    std::string status;
    py::object message;
};

// DART's status is three digits; "000" is its success.
bool is_failure_status(std::string_view status) {
    if (status.size() != 3 || status == "000") return false;
    for (char c : status)
        if (c < '0' || c > '9') return false;
    return true;
}

// The status and message of a DART error document, JSON (an object with
// "status" and "message") or XML (a root whose `status` and `message`
// children hold them), which DART sends in place of the archive when it
// refuses the request; none for any other reply.
std::optional<StatusReply> status_reply(py::handle raw, std::string_view bytes) {
    if (bytes.size() > kStatusReplyMax) return std::nullopt;
    std::string_view head = bytes;
    if (head.starts_with("\xEF\xBB\xBF")) head.remove_prefix(3);  // a UTF-8 byte order mark
    while (!head.empty() && (head[0] == ' ' || head[0] == '\t' || head[0] == '\n' || head[0] == '\r'))
        head.remove_prefix(1);
    if (head.starts_with("{")) {
        py::object data;
        if (failed_ordinarily([&] { data = module_attr("json", "loads")(raw); })) return std::nullopt;
        if (!PyDict_Check(data.ptr())) return std::nullopt;
        PyObject* status = PyDict_GetItemString(data.ptr(), "status");  // borrowed; str keys only
        PyObject* message = PyDict_GetItemString(data.ptr(), "message");
        if (!status || !PyUnicode_Check(status)) return std::nullopt;
        std::string code = to_utf8(status);
        if (!is_failure_status(code)) return std::nullopt;
        py::object text = message && PyUnicode_Check(message)
                              ? py::reinterpret_borrow<py::object>(message)
                              : py::object(py::str(""));
        return StatusReply{code, text};
    }
    if (!head.starts_with("<")) return std::nullopt;
    xml::Doc doc = xml::parse_xml(bytes, false);
    xml::Node* root = xml::root(doc);
    if (!root) return std::nullopt;
    std::optional<std::string> status, message;
    for (xml::Node* child = xml::first_child(root); child; child = xml::next_sibling(child)) {
        if (!status && xml::tag_is(child, "status")) status = std::string(text::strip(xml::text(child)));
        if (!message && xml::tag_is(child, "message")) message = std::string(text::strip(xml::text(child)));
    }
    if (!status || !is_failure_status(*status)) return std::nullopt;
    return StatusReply{*status, from_utf8(message.value_or(""))};
}

// What DART sent in place of the archive: "not the archive" with the reply's
// first bytes; when the reply is DART's error document, its status and
// message as the failure's cause (a DartApiError), so that a refused key is
// told as DART tells it.
[[noreturn]] void raise_not_archive(py::object raw, std::string_view bytes) {
    py::object detail = call_own("_error_detail_from_bytes", raw);
    std::string text = state->masker(std::string(kNotArchive) + to_utf8(detail));
    py::object cause;
    if (std::optional<StatusReply> reply = status_reply(raw, bytes)) {
        // Without the error class at hand the reply is told without its cause.
        failed_ordinarily([&] {
            // A lone surrogate (a JSON escape can make one) cannot be written
            // out in UTF-8: the message is shown with its escape instead.
            py::str message = from_utf8(text::escape_surrogates(state->masker(to_utf8(reply->message))));
            cause = module_attr("velquin._safe", "DartApiError")(from_utf8(reply->status), message);
        });
    }
    raise(PyExc_RuntimeError, text, cause);
}

Task<py::object> download_firmindex() {
    py::object http = import("velquin._http");
    py::object pending = http.attr("get_bytes")(kArchivePath, py::arg("timeout") = http.attr("BULK_TIMEOUT"),
                                                py::arg("max_retries") = 1);
    py::object raw = co_await pending;

    BytesView view(raw);
    std::string_view bytes = view.bytes();

    if (bytes.size() < 2 || bytes[0] != 'P' || bytes[1] != 'K') raise_not_archive(raw, bytes);
    MemberRead member = without_gil([&] { return read_first_member(bytes); });
    switch (member.status) {
        case MemberRead::Ok:
            // Not py::bytes: its failure to allocate is a RuntimeError.
            co_return steal_checked(
                PyBytes_FromStringAndSize(member.data.data(), static_cast<Py_ssize_t>(member.data.size())));
        case MemberRead::NotZip:
            raise_bad_zip("File is not a zip file");
        case MemberRead::Empty:
            raise(PyExc_RuntimeError, kEmptyArchive);
        case MemberRead::TooLarge:
            raise_bad_zip("The first member " + member_name(member.name) + " is larger than the size limit");
        case MemberRead::NeedsHost:
            co_return first_member_by_host(raw);
        case MemberRead::Unreadable:
            break;
    }
    raise_bad_zip("Bad member " + member_name(member.name) + kBadMember);
}

// Entries handed over by the parsing thread.
struct Handover {
    std::mutex mutex;
    std::condition_variable ready;
    std::deque<Entries> chunks;
    bool finished = false;
};

// Documents this large are parsed on a thread of their own while the caller
// makes records of what is already parsed; smaller ones in one go.
constexpr size_t kPipelineFrom = 1 << 20;
constexpr size_t kChunkItems = 4096;

// A parsed document: its records and, when asked for, the indexes that
// _build_indexes would build of them, made while the parser was still going.
struct Parsed {
    py::object records;
    std::optional<Indexes> indexes;
};

// What is owned by Python (the buffer, the records and indexes made so far,
// the collector's pause) is Kept while the caller waits for the parser
// without the GIL (see core/gil.hpp): a daemon thread inside this call at
// interpreter exit ends as any other.
Parsed parse_document(py::handle xml_bytes, bool with_indexes) {
    Kept<BytesView> view(xml_bytes);
    const std::string_view xml = view->bytes();

    Kept<RecordMaker> maker;
    Kept<std::optional<IndexBuilder>> builder;
    if (with_indexes) builder->emplace();
    IndexBuilder* also = builder->has_value() ? &**builder : nullptr;
    // Nothing among the new objects is garbage: the collector waits until
    // they are all made.
    Kept<CollectorPaused> paused;
    ParseError error;
    bool ok = false;
    std::atomic<bool> stop{false};
    Handover h;
    std::optional<std::thread> parser;
    // The parser ran out of memory, or had none to start with (see
    // core/thread_state.hpp): once it is joined, that is thrown here, as it
    // is where the document is parsed in one go.
    bool out_of_memory = false;
    if (xml.size() >= kPipelineFrom) {
        try {
            parser.emplace([&] {
                bool parsed = false;
                if (!take_new_thread_state()) {
                    out_of_memory = true;
                } else {
                    try {
                        parsed = parse_entries(
                            xml, kChunkItems,
                            [&](Entries&& e) {
                                std::lock_guard<std::mutex> lock(h.mutex);
                                h.chunks.push_back(std::move(e));
                                h.ready.notify_one();
                            },
                            stop, error);
                    } catch (...) {  // memory ran out: nothing else is thrown there
                        out_of_memory = true;
                    }
                }
                std::lock_guard<std::mutex> lock(h.mutex);
                ok = parsed;
                h.finished = true;
                h.ready.notify_one();
            });
        } catch (const std::system_error&) {
            parser.reset();  // no thread to be had: parse in one go below
        }
    }
    if (!parser) {
        std::vector<Entries> chunks;
        ok = without_gil([&] {
            return parse_entries(xml, SIZE_MAX, [&](Entries&& e) { chunks.push_back(std::move(e)); }, stop, error);
        });
        if (ok)
            for (const Entries& c : chunks) maker->add(c, also);
    } else {
        // However this ends, the parser is stopped and joined before the
        // buffer and the hand-over go away. The parser never takes the GIL,
        // and it has finished or is told to stop: it is joined at once, with
        // or without the GIL (which is not asked for here, see core/gil.hpp).
        struct Join {
            std::thread& t;
            std::atomic<bool>& stop;
            ~Join() {
                stop.store(true);
                t.join();
            }
        } join{*parser, stop};
        for (;;) {
            Entries chunk;
            {
                std::unique_lock<std::mutex> lock(h.mutex);
                if (h.chunks.empty() && !h.finished) {
                    // Wait without the GIL; the hand-over is let go before the
                    // GIL is taken back, so the parser never waits for it.
                    lock.unlock();
                    without_gil([&] {
                        std::unique_lock<std::mutex> waiting(h.mutex);
                        h.ready.wait(waiting, [&] { return !h.chunks.empty() || h.finished; });
                    });
                    lock.lock();
                }
                if (h.finished && !ok) break;  // malformed: nothing of it is kept
                if (h.chunks.empty()) break;   // finished, all taken
                chunk = std::move(h.chunks.front());
                h.chunks.pop_front();
            }
            maker->add(chunk, also);
        }
    }
    if (out_of_memory) throw std::bad_alloc();
    if (!ok) {
        // As the host's SyntaxError carries a position: str() adds "(<string>, line N)".
        py::object where = py::make_tuple("<string>", error.line, error.column, py::none());
        raise(state->xml_error(from_utf8(error.message), where));
    }
    Parsed out{maker->finish(), std::nullopt};
    if (builder->has_value()) out.indexes = (*builder)->finish();
    return out;
}

py::object parse_xml(py::handle xml_bytes) { return parse_document(xml_bytes, false).records; }

void install_indexes(const Indexes& ix) {
    prepare_search(ix.by_name);
    // All three are complete before any is replaced, and nothing in between
    // can let another coroutine run.
    set_mod_attr("_by_firmindex", ix.by_code);
    set_mod_attr("_by_stock_code", ix.by_stock);
    set_mod_attr("_by_name_lower", ix.by_name);
}

void build_indexes_into_module(py::object entries) { install_indexes(build_indexes(entries)); }

// ---------------------------------------------------------------- loading

using aio::LockHold;

// Parses a document as `_parse_xml` does. While both `_parse_xml` and
// `_build_indexes` are the module's own, the indexes are built along with the
// records (what `_build_indexes` of them would build); a replaced one is
// called as it is.
Parsed parse_for_load(py::handle document) {
    State& s = *state;
    if (mod_attr("_parse_xml").is(s.parse_xml) && mod_attr("_build_indexes").is(s.build_indexes))
        return parse_document(document, true);
    return Parsed{call_own("_parse_xml", document), std::nullopt};
}

// Installs a parsed directory as `_build_indexes` of its records would.
void install(Parsed& parsed) {
    if (parsed.indexes) {
        install_indexes(*parsed.indexes);
    } else {
        call_own("_build_indexes", parsed.records);
    }
}

// The cache file's records, or none when it is missing, unreadable or
// malformed (an ordinary failure here is no error of the load).
std::optional<Parsed> read_cache(py::handle path) {
    try {
        return parse_for_load(read_file(path));
    } catch (py::error_already_set& e) {
        if (!file_failure(e)) throw;
        return std::nullopt;
    }
}

void remember_write_failure(py::error_already_set& e) {
    py::object exc = e.value();
    try {
        exc.attr("__traceback__") = py::none();
    } catch (py::error_already_set& inner) {
        if (!is_ordinary(inner)) throw;
    }
    set_mod_attr("_cache_write_error", exc);
}

// The failed download that `_failed_at` remembers, as the cause of the error
// that repeats it; null when there is none. It goes out without the frames
// of the call that met it: they belong to that call, and the failure may be
// repeated for a minute.
py::object remembered_failure() {
    py::object failure = mod_attr("_failure_error");
    if (!PyExceptionInstance_Check(failure.ptr())) return py::object();
    if (PyException_SetTraceback(failure.ptr(), Py_None) < 0) throw_py();
    return failure;
}

Task<py::object> ensure_loaded(py::object force_refresh) {
    const bool force = truthy(force_refresh);
    py::object lock = mod_attr("_lock");
    co_await lock.attr("acquire")();
    LockHold hold(lock);

    if (!force && truthy(mod_attr("_loaded_at"))) co_return py::none();
    if (!force && truthy(mod_attr("_failed_at"))) {
        py::object since = steal_checked(PyNumber_Subtract(now().ptr(), mod_attr("_failed_at").ptr()));
        int recent = PyObject_RichCompareBool(since.ptr(), mod_attr("_FAILURE_COOLDOWN_SECONDS").ptr(), Py_LT);
        if (recent < 0) throw_py();
        if (recent) {
            // The failure repeated is the cause, so that what it stood for (a
            // missing key, a refused one) is told again, not only quoted.
            raise(PyExc_RuntimeError,
                  std::string(kRecentFailure) + to_utf8(mod_attr("_failure_reason")) + kTryLater,
                  remembered_failure());
        }
    }
    py::object path = call_own("_cache_path");
    // Temporary files of a write that a killed process left beside the cache
    // file (tens of MB each) go at the next load, whether or not it writes.
    failed_ordinarily([&] { fs::remove_stale_temps(path); });
    std::optional<Parsed> fresh, stale;
    if (!force) {
        std::optional<Parsed> parsed = read_cache(path);
        // A file that yields no companies does not count as a cache.
        if (parsed && truthy(parsed->records)) {
            if (truthy(call_own("_is_cache_fresh", path))) {
                fresh = std::move(parsed);
            } else {
                stale = std::move(parsed);
            }
        }
    }
    if (!fresh) {
        py::object document;
        try {
            py::object pending = call_own("_download_firmindex");
            document = co_await pending;
            Parsed parsed = parse_for_load(document);
            if (!truthy(parsed.records)) raise(PyExc_RuntimeError, kNoCompanies);
            fresh = std::move(parsed);
        } catch (py::error_already_set& e) {
            // Cancellation, interrupts and exits pass through unchanged and are
            // no failed download: only an ordinary failure is remembered.
            if (!is_ordinary(e)) throw;
            set_mod_attr("_failed_at", now());
            set_mod_attr("_failure_reason", from_utf8(failure_reason(e.value())));
            set_mod_attr("_failure_error", e.value());
            if (!stale) throw;
            // Kept, not raised: nothing needs the frames it holds.
            if (PyException_SetTraceback(e.value().ptr(), Py_None) < 0) throw_py();
            install(*stale);
            set_mod_attr("_loaded_at", now());
            co_return py::none();
        }
        // A cache file that cannot be written does not cost the download: the
        // directory is loaded from it all the same, the failure is kept for the
        // diagnosis, and the next load that downloads writes again.
        try {
            fs::replace_file(path, document, {.owner_only = true});
            set_mod_attr("_cache_write_error", py::none());
        } catch (py::error_already_set& e) {
            if (!is_ordinary(e)) throw;
            remember_write_failure(e);
        }
    }
    install(*fresh);
    set_mod_attr("_loaded_at", now());
    set_mod_attr("_failed_at", py::float_(0.0));
    set_mod_attr("_failure_reason", py::str(""));
    set_mod_attr("_failure_error", py::none());
    co_return py::none();
}

// ---------------------------------------------------------------- queries

Task<void> await_loaded() {
    py::object pending = mod_attr("ensure_loaded")();
    co_await pending;
}

py::object index_get(const char* index, py::handle key) {
    py::object d = mod_attr(index);
    if (PyDict_Check(d.ptr())) {
        PyObject* hit = PyDict_GetItemWithError(d.ptr(), key.ptr());
        if (hit) return py::reinterpret_borrow<py::object>(hit);
        if (PyErr_Occurred()) throw_py();
        return py::none();
    }
    return d.attr("get")(key);
}

Task<py::object> lookup_by_code(py::object code, const char* index, const char* what) {
    co_await await_loaded();
    co_return index_get(index, strip_blanks(require_text(code, what)));
}

// The search's result as it is taken: each company (by code) once, at most
// `limit` of them, unlisted ones only when asked for.
struct Taken {
    size_t limit;
    bool only_listed;
    py::set codes;
    py::list out;
    bool full() const { return py::len(out) >= limit; }
    void take(py::handle entry) {
        py::object code = entry_field(entry.ptr(), kCorpCode);
        if (contains(codes, code)) return;
        codes.add(code);
        out.append(entry);
    }
};

// Every match is ranked before the result is cut: the exact name's records,
// then the listed companies among the names that contain the query, then
// (unless only listed ones are asked for) the other companies of those names;
// each group in directory order.
Task<py::object> search_by_name(py::object query, py::object listed_only, py::object limit) {
    co_await await_loaded();
    py::str q = require_text(query, "query");
    py::object key = steal_checked(PyObject_CallMethod(strip_blanks(q).ptr(), "lower", nullptr));
    Py_ssize_t cap = PyNumber_AsSsize_t(steal_checked(PyNumber_Index(limit.ptr())).ptr(), nullptr);
    if (cap == -1 && PyErr_Occurred()) throw_py();
    Taken taken{static_cast<size_t>(std::max<Py_ssize_t>(cap, 0)), truthy(listed_only), py::set(), py::list()};
    if (PyUnicode_GET_LENGTH(key.ptr()) == 0 || taken.full()) co_return taken.out;
    py::object by_name = mod_attr("_by_name_lower");
    if (!PyDict_Check(by_name.ptr())) raise(PyExc_TypeError, "_by_name_lower must be a dict");
    py::dict names = py::reinterpret_borrow<py::dict>(by_name);

    PyObject* found = PyDict_GetItemWithError(names.ptr(), key.ptr());
    if (!found && PyErr_Occurred()) throw_py();
    if (found) {
        py::object exact = py::reinterpret_borrow<py::object>(found);
        for (py::handle entry : exact) {
            if (taken.only_listed && !entry_is_listed(entry.ptr())) continue;
            taken.take(entry);
            if (taken.full()) co_return taken.out;
        }
    }
    py::list rest;
    for (py::handle entry : partial_matches(names, py::str(key))) {
        if (entry_is_listed(entry.ptr())) {
            taken.take(entry);
            if (taken.full()) co_return taken.out;
        } else if (!taken.only_listed) {
            rest.append(entry);
        }
    }
    for (py::handle entry : rest) {
        taken.take(entry);
        if (taken.full()) break;
    }
    co_return taken.out;
}

Task<py::object> all_listed() {
    co_await await_loaded();
    py::object by_code = mod_attr("_by_firmindex");
    py::list out;
    py::object values = steal_checked(PyObject_CallMethod(by_code.ptr(), "values", nullptr));
    for (py::handle entry : values)
        if (entry_is_listed(entry.ptr())) out.append(entry);
    co_return out;
}

// corp_name_map (basic false) and corp_basic_map (basic true).
Task<py::object> code_map(py::object corp_codes, bool basic) {
    co_await await_loaded();
    py::dict out;
    for (py::handle given : corp_codes) {
        py::object entry = index_get("_by_firmindex", strip_blanks(require_text(given, "corp_code")));
        if (entry.is_none()) continue;
        py::object name = entry_field(entry.ptr(), kCorpName);
        if (basic) {
            out[given] = py::make_tuple(name, entry_field(entry.ptr(), kStockCode));
        } else if (truthy(name)) {
            out[given] = name;
        }
    }
    co_return out;
}

Task<py::object> resolve_identifier(py::object identifier) {
    py::str s = strip_blanks(require_text(identifier, "identifier"));
    const Py_ssize_t n = PyUnicode_GET_LENGTH(s.ptr());
    if (n == 8 && truthy(s.attr("isdigit")())) {
        py::object pending = mod_attr("lookup_by_firmindex")(s);
        co_return co_await pending;
    }
    if (n == 6 && truthy(s.attr("isalnum")())) {
        py::object pending = mod_attr("lookup_by_stock_code")(s);
        co_return co_await pending;
    }
    co_return py::none();
}

// ---------------------------------------------------------------- diagnosis and repair

py::dict cache_diagnosis() {
    py::object path = module_attr("pathlib", "Path")(call_own("_cache_path"));
    py::object folder = path.attr("parent");
    const bool exists = truthy(module_attr("os.path", "exists")(path));
    const bool writable = truthy(module_attr("os.path", "isdir")(folder)) &&
                          truthy(os_attr("access")(folder, os_attr("W_OK")));
    py::dict d = ordered_dict({{"exists", py::bool_(exists)},
                               {"last_updated", py::none()},
                               {"is_fresh", py::bool_(false)},
                               {"entry_count", py::none()},
                               {"parseable", py::none()},
                               {"writable", py::bool_(writable)}});
    if (!exists) return d;
    py::object mtime = os_attr("stat")(path).attr("st_mtime");
    d["last_updated"] = module_attr("datetime", "datetime")
                            .attr("fromtimestamp")(mtime)
                            .attr("isoformat")(py::arg("timespec") = "seconds");
    d["is_fresh"] = py::bool_(truthy(call_own("_is_cache_fresh", path)));
    try {
        py::object entries = call_own("_parse_xml", read_file(path));
        d["parseable"] = py::bool_(true);
        d["entry_count"] = py::int_(py::len(entries));
    } catch (py::error_already_set& e) {
        if (!file_failure(e)) throw;
        d["parseable"] = py::bool_(false);
        d["entry_count"] = py::int_(0);
    }
    return d;
}

// Copies the file `from` over `to` with its modification time and its owner's
// permission bits (group and others get none, as for every file of the cache
// folder), `to` replaced whole and atomically: an interrupted copy leaves the
// earlier file as it was.
void copy_whole(py::handle from, py::handle to) {
    py::object st = os_attr("stat")(from);
    py::object data = read_file(from);
    fs::Replace how;
    how.mode = module_attr("stat", "S_IMODE")(st.attr("st_mode")).cast<int>() & 0700;
    fs::replace_file(to, data, how);
    os_attr("utime")(to, py::arg("ns") = py::make_tuple(st.attr("st_atime_ns"), st.attr("st_mtime_ns")));
}

// After a failed repair the cache file is what it was before: it is put back
// from the backup unless it still holds the same bytes.
void restore_from_backup(py::handle path, py::handle backup) {
    try {
        if (truthy(module_attr("os.path", "exists")(path)) &&
            truthy(module_attr("filecmp", "cmp")(path, backup, py::arg("shallow") = false)))
            return;
        copy_whole(backup, path);
    } catch (py::error_already_set& e) {
        if (!is_ordinary(e)) throw;  // the backup stays beside it for a later repair
    }
}

py::dict repair_firmindex_cache(py::object yes) {
    if (!truthy(yes)) return ordered_dict({{"repaired", py::bool_(false)}, {"message", py::str(kNeedsYes)}});
    py::object path = module_attr("pathlib", "Path")(call_own("_cache_path"));
    py::object backup = path.attr("with_suffix")(py::object(path.attr("suffix")) + py::str(".bak"));
    bool backed_up = false;
    try {
        if (truthy(module_attr("os.path", "exists")(path))) {
            copy_whole(path, backup);
            backed_up = true;
        }
        set_mod_attr("_cache_write_error", py::none());
        py::object loop = module_attr("asyncio", "new_event_loop")();
        py::object reload = mod_attr("ensure_loaded")(py::arg("force_refresh") = true);
        try {
            loop.attr("run_until_complete")(reload);
        } catch (py::error_already_set&) {
            // A loop that refuses to run it (one runs on this thread already)
            // leaves the reload unstarted: close it rather than let it warn.
            try {
                py::object close = py::getattr(reload, "close", py::none());
                if (!close.is_none()) close();
            } catch (py::error_already_set& e) {
                if (!is_ordinary(e)) throw;
            }
            loop.attr("close")();
            throw;
        }
        loop.attr("close")();
        // The reload is done, but a repair is about the file: one that could
        // not be written is a failed repair.
        py::object write_error = mod_attr("_cache_write_error");
        if (!write_error.is_none()) raise(write_error);
    } catch (py::error_already_set& e) {
        if (!is_ordinary(e)) throw;
        if (backed_up) restore_from_backup(path, backup);
        py::object exc = e.value();
        py::object detail = module_attr("velquin._metrics", "_error_detail")(exc);
        // Masked here too: the detail helper is replaceable, the message is ours.
        std::string message = state->masker(std::string(kRepairFailed) + type_name(exc) + ": " + str(detail));
        return ordered_dict({{"repaired", py::bool_(false)}, {"message", from_utf8(message)}});
    }
    py::object diagnosis = mod_attr("cache_diagnosis")();
    return ordered_dict({{"repaired", py::bool_(true)},
                         {"entry_count", diagnosis[py::str("entry_count")]},
                         {"last_updated", diagnosis[py::str("last_updated")]}});
}

// The module's names, defined at import.
void define_module(py::module_& m) {
    m.doc() = "DART's company-code directory: download, cache file, indexes and look-ups.";
    aio::init();
    init_parser();
    init_search();
    state.init([&] {
        py::object xml_error = new_exception_class(
            m, "XMLSyntaxError", PyExc_SyntaxError,
            "The company-code document is not well-formed XML (the parser's message and position).");
        re::Twins patterns = re::twins(m, {{"_BODY_SECRET_RE", kBodySecretPattern, re::IGNORECASE}});
        return State{py::reinterpret_borrow<py::object>(m), py::object(), py::object(), xml_error,
                     std::move(patterns), mask::KeyMasker(),
                     make_corp_entry_class(m), SideIndex()};
    });

    m.attr("CorpEntry") = state->entry.type;
    m.attr("_CACHE_FILE") = py::str(kCacheFile);
    m.attr("_TTL_SECONDS") = py::int_(kTtlSeconds);
    m.attr("_FAILURE_COOLDOWN_SECONDS") = py::float_(kFailureCooldownSeconds);

    m.attr("_lock") = aio::new_lock();
    m.attr("_loaded_at") = py::float_(0.0);
    m.attr("_failed_at") = py::float_(0.0);
    m.attr("_failure_reason") = py::str("");
    // The failed download that `_failed_at` remembers (an exception), or None;
    // the error that repeats it within the cool-down is raised from it.
    m.attr("_failure_error") = py::none();
    m.attr("_by_firmindex") = py::dict();
    m.attr("_by_stock_code") = py::dict();
    m.attr("_by_name_lower") = py::dict();
    // The last failure to write the cache file after a download (an exception),
    // or None; cleared by the next successful write.
    m.attr("_cache_write_error") = py::none();

    m.def("_cache_path", &cache_path, "The cache file's path; creates its folder when missing.");
    m.def("_is_cache_fresh", &is_cache_fresh, py::arg("path"),
          "Whether the file exists and was modified less than _TTL_SECONDS ago.");
    m.def("_parse_xml", &parse_xml, py::arg("xml_bytes"),
          "The CorpEntry records of a company-code document, in document order (strict XML).");
    m.def("_build_indexes", &build_indexes_into_module, py::arg("entries"),
          "Replaces the three indexes by those of the given records.");
    state->parse_xml = m.attr("_parse_xml");
    state->build_indexes = m.attr("_build_indexes");
    m.def("_error_detail_from_bytes", &error_detail_from_bytes, py::arg("raw"), py::arg("limit") = 200,
          "A short, one-line, key-masked text of a reply that is not the archive.");
    aio::def_async(m, "_download_firmindex", {}, &download_firmindex,
                   "The company-code document from DART's archive (bytes).");
    aio::def_async(m, "ensure_loaded", {Param("force_refresh", py::bool_(false))}, &ensure_loaded,
                   "Loads the directory once per process: fresh cache file, else DART, else a stale cache file.");

    aio::def_async(
        m, "lookup_by_firmindex", {"corp_code"},
        [](py::object code) { return lookup_by_code(std::move(code), "_by_firmindex", "corp_code"); },
        "The company of an 8-digit company code, or None.");
    aio::def_async(
        m, "lookup_by_stock_code", {"stock_code"},
        [](py::object code) { return lookup_by_code(std::move(code), "_by_stock_code", "stock_code"); },
        "The listed company of a stock code, or None.");
    aio::def_async(m, "search_by_name", {"query", "*", Param("listed_only", py::bool_(true)), Param("limit", py::int_(20))},
                   &search_by_name,
                   "Companies by name: the exact name first, then listed companies whose name contains the "
                   "query, then the others (unless listed_only).");
    aio::def_async(m, "all_listed", {}, &all_listed, "Every listed company, in directory order.");
    aio::def_async(
        m, "corp_name_map", {"corp_codes"},
        [](py::object codes) { return code_map(std::move(codes), false); },
        "Each given company code that the directory knows, mapped to the company's name.");
    aio::def_async(
        m, "corp_basic_map", {"corp_codes"},
        [](py::object codes) { return code_map(std::move(codes), true); },
        "Each given company code that the directory knows, mapped to (name, stock code).");
    aio::def_async(m, "resolve_identifier", {"identifier"}, &resolve_identifier,
                   "The company of an 8-digit company code or a 6-character stock code, or None.");

    m.def("cache_diagnosis", &cache_diagnosis, "The state of the company-code cache file (no download).");
    m.def("repair_firmindex_cache", &repair_firmindex_cache, py::kw_only(), py::arg("yes"),
          "Backs the cache file up and downloads it anew (only with yes=True).");
}

}  // namespace
}  // namespace velquin::firmindex

PYBIND11_MODULE(_firmindex, m) { velquin::firmindex::define_module(m); }
