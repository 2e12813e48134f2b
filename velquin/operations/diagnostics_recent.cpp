// The recent tool-failure diagnosis: tool-call metric records of the last two
// days condensed into one verdict, with a line per failing tool and per tool
// with cancelled calls.
#include <algorithm>
#include <unordered_map>
#include <vector>

#include "velquin/core/text.hpp"
#include "velquin/operations/diagnostics.hpp"

namespace velquin::diagnostics {
namespace {

// Cap on the lines of a verdict; it is applied after ordering, so still-failing tools come first,
// then tools that recovered, then tools with cancelled calls, and the eighth line is the last
// kept. It is also exported as _RECENT_LINES_MAX.
constexpr size_t kLinesMax = 8;
// Length passed to text::head for an error_detail preview; exported as _RECENT_DETAIL_PREVIEW.
constexpr size_t kDetailPreview = 120;

// One failed call: the record kept with the kind classify_error gave it, so a tool's line and the
// tally both use its last failure's kind.
struct Failure {
    py::object record;
    py::object kind;
};

// What one tool gathered. trailing holds the kinds of the failures since that tool's last
// successful call. A success empties it and a cancelled call leaves it as it is. still_failing
// judges it.
struct ToolEntry {
    std::string name;
    std::vector<Failure> failed;
    std::vector<py::object> cancelled;
    std::vector<py::object> trailing;
};

// record.get(key): a dict directly, any other mapping through its own `get`.
py::object field(py::handle record, const char* key) {
    // Only an exact dict takes the direct lookup; a dict subclass or another mapping goes through
    // its own get, so an overridden get is honoured.
    if (PyDict_CheckExact(record.ptr())) {
        PyObject* v = PyDict_GetItemString(record.ptr(), key);  // borrowed; str keys cannot fail
        return v ? py::reinterpret_borrow<py::object>(v) : py::none();
    }
    return record.attr("get")(key);
}

// str(value) when value is truthy, else `fallback`.
std::string text_or(py::handle value, const char* fallback) {
    return truthy(value) ? velquin::str(value) : std::string(fallback);
}

// Parses str(timestamp) with fromisoformat. An ordinary exception, such as a missing timestamp
// whose text "None" is not ISO, gives "?". Any other exception propagates.
std::string hhmm(py::handle timestamp) {
    try {
        py::object parsed = state->fromisoformat(py::str(timestamp));
        return to_utf8(parsed.attr("strftime")("%H:%M"));
    } catch (py::error_already_set& e) {
        if (!is_ordinary(e)) throw;
        return "?";
    }
}

// Builds the line "tool: count, 마지막 HH:MM, 분류 category, error", with ": detail" added when there
// is a detail.
std::string line(const std::string& tool, const std::string& count_text, py::handle row,
                 const std::string& category) {
    // Masking runs before the 120-character cut, so a key is matched whole rather than as a
    // cut-off piece.
    std::string detail = mask_secrets(text_or(field(row, "error_detail"), ""));
    detail = text::head(detail, kDetailPreview);
    std::string error = mask_keys(velquin::str(field(row, "error")));
    std::string out = tool + ": " + count_text + ", 마지막 " + hhmm(field(row, "timestamp")) + ", 분류 " +
                      category + ", " + error;
    // A missing or falsy error_detail leaves detail empty, and then the line ends at the error
    // text.
    if (!detail.empty()) out += ": " + detail;
    return out;
}

// The key that orders tools: the text of the last failure's timestamp.
std::string last_failed_at(const ToolEntry& entry) {
    // Reads failed.back(), so the entry must hold at least one failure.
    return text_or(field(entry.failed.back().record, "timestamp"), "");
}

// Orders by timestamp text, descending. ISO timestamps of one format sort by time as text, so a
// tool last failing at "…T10:05" comes before one at "…T09:59".
void sort_newest_first(std::vector<ToolEntry*>& entries) {
    std::vector<std::pair<std::string, ToolEntry*>> keyed;
    keyed.reserve(entries.size());
    for (ToolEntry* e : entries) keyed.emplace_back(last_failed_at(*e), e);
    // Texts compare by code point, which is UTF-8 byte order; equal keys keep
    // the order in which the tools were first seen.
    std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
    // The reordered pointers are written back into the caller's vector in place.
    for (size_t i = 0; i < keyed.size(); ++i) entries[i] = keyed[i].second;
}

// Makes one pass over the records, in the given order. The trailing logic relies on that order
// being oldest first.
py::object diagnose_recent_tool_failures(py::object records) {
    // Collaborators are read from the module on each call, so a replaced _faultkind or QUILL takes
    // effect.
    py::object still_failing = attr("_faultkind").attr("still_failing");
    py::object classify = attr("_faultkind").attr("classify_error");
    std::string quill = velquin::str(attr("QUILL"));

    std::vector<ToolEntry> per_tool;
    std::unordered_map<std::string, size_t> index;
    size_t total = 0;
    size_t failure_count = 0;

    // Any iterable is accepted. PyIter_Next returns null both at the end and on an error, and the
    // check after the loop tells the two apart.
    py::object it = steal_checked(PyObject_GetIter(records.ptr()));
    while (PyObject* raw = PyIter_Next(it.ptr())) {
        py::object record = py::reinterpret_steal<py::object>(raw);
        // A record that is not a mapping is skipped and not counted in total.
        if (!PyDict_Check(record.ptr()) && !is_instance(record, state->mapping_abc)) continue;
        ++total;
        // A missing or falsy tool name gathers under "unknown".
        std::string tool = text_or(field(record, "tool"), "unknown");
        // index stores positions rather than pointers, because per_tool can reallocate while it
        // grows; it also keeps tools in first-seen order.
        auto [at, fresh] = index.try_emplace(tool, per_tool.size());
        if (fresh) per_tool.push_back(ToolEntry{tool, {}, {}, {}});
        ToolEntry& entry = per_tool[at->second];

        py::object error = field(record, "error");
        // A success clears the failures trailing it, so a tool that failed and then succeeded is
        // no longer judged as still failing.
        if (!truthy(error)) {
            entry.trailing.clear();
            continue;
        }
        py::object kind = classify(py::str(error), field(record, "error_detail"));
        // A cancelled call is not counted as a failure and leaves trailing untouched; it only
        // earns the tool a cancelled line.
        if (equals(kind, py::str("cancelled"))) {
            entry.cancelled.push_back(record);
            continue;
        }
        ++failure_count;
        entry.failed.push_back(Failure{record, kind});
        entry.trailing.push_back(kind);
    }
    // Raises the iteration error, if any, instead of treating it as the end of the records.
    if (PyErr_Occurred()) throw_py();

    // Builds the RecentFailuresDiagnosis through the class stored by define_recent, converting
    // each line to str.
    auto make = [&](const char* status, const std::string& summary, py::object action, py::object code,
                    const std::vector<std::string>& lines) {
        py::list out;
        for (const auto& l : lines) out.append(from_utf8(l));
        return state->recent_cls(py::arg("status") = status, py::arg("summary") = from_utf8(summary),
                                 py::arg("action") = action, py::arg("error_code") = code,
                                 py::arg("lines") = out);
    };
    // Reached when no mapping records were seen at all, including when records is empty.
    if (total == 0) {
        return make("ok", "최근 이틀 동안 AI 앱이 " + text::with_particle(quill, "을", "를") + " 사용한 기록이 없어요.", py::none(),
                    py::none(), {});
    }

    // per_tool no longer grows from here on, so pointers into it stay valid. A tool that is
    // neither still failing nor has any failure (successes or cancellations only) joins neither
    // group.
    std::vector<ToolEntry*> outstanding, resolved;
    for (ToolEntry& entry : per_tool) {
        py::list trailing;
        for (const auto& k : entry.trailing) trailing.append(k);
        if (truthy(still_failing(trailing))) {
            outstanding.push_back(&entry);
        } else if (!entry.failed.empty()) {
            resolved.push_back(&entry);
        }
    }
    sort_newest_first(outstanding);
    sort_newest_first(resolved);

    std::vector<std::string> lines;
    // Still-failing tools are listed first, each group newest failure first. The count and kind
    // shown come from the tool's last failure.
    for (const auto* group : {&outstanding, &resolved}) {
        for (const ToolEntry* e : *group) {
            const Failure& last = e->failed.back();
            lines.push_back(line(e->name, "실패 " + std::to_string(e->failed.size()) + "번", last.record,
                                 velquin::str(last.kind)));
        }
    }
    // Cancelled lines follow in first-seen order, unsorted, and are marked as not counted as
    // failures.
    for (const ToolEntry& e : per_tool) {
        if (e.cancelled.empty()) continue;
        lines.push_back(line(e.name, "취소 " + std::to_string(e.cancelled.size()) + "번(실패로 안 셈)",
                             e.cancelled.back(), "cancelled"));
    }
    if (lines.size() > kLinesMax) lines.resize(kLinesMax);

    std::string counted = "최근 이틀 동안 조회 " + std::to_string(total);
    // With no failures the verdict is ok, but cancelled lines may still be attached.
    if (failure_count == 0) {
        return make("ok", counted + "번이 모두 정상이었어요.", py::none(), py::none(), lines);
    }
    // There were failures, but every tool's trailing run was judged finished, so the verdict stays
    // ok.
    if (outstanding.empty()) {
        return make("ok", counted + "번 중 " + std::to_string(failure_count) + "번이 실패했지만, 계속 실패하고 있지는 않아요.",
                    py::none(), py::none(), lines);
    }

    // Each outstanding tool counts once, with the kind of its last failure.
    struct Tally {
        // The kind object is kept for action_for; text is the key used to compare kinds.
        py::object kind;
        std::string text;
        size_t count = 0;
        // The newest timestamp text among the tools of this kind; it breaks ties in count.
        std::string latest;
    };
    std::vector<Tally> tally;
    for (const ToolEntry* e : outstanding) {
        const Failure& last = e->failed.back();
        std::string kind = velquin::str(last.kind);
        std::string at = text_or(field(last.record, "timestamp"), "");
        // Kinds are matched by their text with a linear search, in the order of the newest-first
        // outstanding list.
        auto found = std::find_if(tally.begin(), tally.end(), [&](const Tally& t) { return t.text == kind; });
        if (found == tally.end()) {
            tally.push_back(Tally{last.kind, kind, 1, at});
        } else {
            ++found->count;
            found->latest = std::max(found->latest, at);
        }
    }
    // tally is not empty here, because outstanding is not empty. The main kind is the one covering
    // the most tools; a tie goes to the later latest, and a further tie keeps the earlier entry.
    // With timeouts of two tools and auth failures of two tools, where auth is newer, auth wins.
    const Tally* main = &tally.front();
    for (const Tally& t : tally) {
        if (t.count > main->count || (t.count == main->count && t.latest > main->latest)) main = &t;
    }
    py::object action = attr("_faultkind").attr("action_for")(main->kind, attr("QUILL"));
    // The code is built from the kind's upper-cased text, so the kind "other" gives
    // RECENT_TOOL_FAILURES_OTHER.
    std::string code = "RECENT_TOOL_FAILURES_" + velquin::str(main->kind.attr("upper")());
    // The count in the summary is the number of still-failing tools, not the number of failed
    // calls.
    return make("warn", "최근 조회 중 아직 실패로 남아 있는 것이 " + std::to_string(outstanding.size()) + "가지 있어요.",
                action, from_utf8(code), lines);
}

}  // namespace

void define_recent(py::module_& m) {
    py::object none = py::none();
    // action and error_code default to None, and lines gets a fresh list from the list builtin.
    py::object cls = make_record(m, "RecentFailuresDiagnosis",
                                 {
                                     {"status", {}, {}, "str"},
                                     {"summary", {}, {}, "str"},
                                     {"action", none, {}, "str | None"},
                                     {"error_code", none, {}, "str | None"},
                                     {"lines", {}, builtin("list"), "list[str]"},
                                 },
                                 false, "The verdict on recent tool failures.");
    m.attr("RecentFailuresDiagnosis") = cls;
    // Stored so that make can build verdicts without a module lookup.
    state->recent_cls = cls;

    m.attr("_RECENT_LINES_MAX") = kLinesMax;
    m.attr("_RECENT_DETAIL_PREVIEW") = kDetailPreview;
    m.def("diagnose_recent_tool_failures", &diagnose_recent_tool_failures, py::arg("records"),
          "One verdict on tool-call metric records given oldest first.");
    // Exposes the same masking that line() applies to error_detail.
    m.def(
        "_mask_secrets", [](py::object text) { return from_utf8(mask_secrets(to_utf8(text))); },
        py::arg("text"), "The text with key-like chunks (and DART API keys) as \"***\".");
    m.def(
        "_hhmm", [](py::object timestamp) { return from_utf8(hhmm(timestamp)); }, py::arg("timestamp"),
        "The clock time of an ISO 8601 text as HH:MM, or \"?\".");
}

}  // namespace velquin::diagnostics
