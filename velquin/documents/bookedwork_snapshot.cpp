// Backlog snapshot of one report and period, with an evidence record per
// counted table and a warning per decision. extract_snapshot runs its stages in
// this order:
//   A     the ending balance of a roll-forward table; when no table gives one,
//   B, C  the contract-detail tables, read as they stand (B) and, a list that
//         fails the identity check, as a roll-forward (C); then
//   D     the records of B/C summed with de-duplication and guards, or, when
//         B/C give no record,
//   E     one row value.
#include "velquin/documents/bookedwork_snapshot.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <unordered_map>
#include <unordered_set>

#include "velquin/core/gil.hpp"
#include "velquin/core/num.hpp"
#include "velquin/core/py.hpp"
#include "velquin/core/text.hpp"
#include "velquin/documents/bookedwork.hpp"
#include "velquin/documents/bookedwork_snapshot_contract.hpp"

namespace velquin::bookedwork::snapshot {

namespace {

// ---------------------------------------------------------------------------
// Module constants of the snapshot side

// (_DETAIL_HEADER_WORDS and _ASSUMED_UNIT_WARNING stand in bookedwork_snapshot_contract.hpp,
// beside the contract reader that reads them.)
constexpr std::array<std::string_view, 7> kPartialScopeMarkers = {
    "주요수주", "주요계약", "주요공사", "주요도급", "주요사업", "5%이상", "5%이상인"};
constexpr const char* kMethodDetailSum = "contract_detail(항등식 검증 열)";
constexpr const char* kMethodStatedTotal = "contract_detail(원문 합계행)";

// The module's `name` as it stands now, or null when it is still `original`
// (then the caller reads the table in C++).
py::object replaced(const char* name, const py::object& original) {
    py::object fn = state->module.attr(name);
    if (fn.is(original)) return py::object();
    return fn;
}

// float(x) / int(x) of a number given from Python, TypeError for anything else.
double as_double(py::handle v) {
    const double d = PyFloat_AsDouble(v.ptr());
    if (d == -1.0 && PyErr_Occurred()) throw py::error_already_set();
    return d;
}
long long as_index(py::handle v) {
    const long long i = PyLong_AsLongLong(v.ptr());
    if (i == -1 && PyErr_Occurred()) throw py::error_already_set();
    return i;
}

std::string without_blanks(std::string_view s) { return text::replace_all(s, " ", ""); }

// `intro` of a table object: none or absent reads as empty.
std::string intro_of(py::handle table) {
    py::object intro = py::getattr(table, "intro", py::none());
    if (intro.is_none()) return {};
    return to_utf8(intro);
}

std::string scope_note_of(py::handle table) {
    std::string intro = intro_of(table);
    if (contains_any(without_blanks(intro), kPartialScopeMarkers)) return intro;
    return {};
}

// Identity of a table's rows, cell for cell (length-prefixed, so unambiguous).
std::string row_key(const Rows& rows) {
    std::string key;
    for (size_t k = 0; k < rows.size(); ++k) {
        Row row = rows[k];
        key += std::to_string(row.size());
        key += '[';
        for (std::string_view c : row) {
            key += std::to_string(c.size());
            key += ':';
            key += c;
        }
        key += ']';
    }
    return key;
}

// ---------------------------------------------------------------------------
// Contract-detail records (the reader is in bookedwork_snapshot_contract.cpp)

// The reader's result as the module gives it: None, the failure record, or
// the evidence record with its working keys.
py::object detail_result_to_py(DetailResult&& r, const Table& table) {
    if (r.kind == DetailResult::None) return py::none();
    py::dict d;
    if (r.kind == DetailResult::Failed) {
        d["_failed"] = py::bool_(true);
        d["caption"] = from_utf8(r.caption);
        return d;
    }
    py::set keys;
    for (const auto& k : r.keys) keys.add(from_utf8(k));
    py::list warnings;
    for (const auto& w : r.warnings) warnings.append(from_utf8(w));
    d["_keys"] = keys;
    d["caption"] = from_utf8(r.caption);
    d["unit"] = from_utf8(r.unit);
    d["unit_source"] = py::str(r.unit_declared ? "declared" : "assumed");
    d["basis"] = from_utf8(table.basis);
    d["scope_note"] = from_utf8(scope_note_of(table.obj));
    d["currency"] = py::str(r.foreign ? "foreign" : "KRW");
    d["source_rows"] = py::int_(r.source_rows);
    d["rows_used"] = py::int_(r.rows_used);
    d["raw_sum"] = py::float_(r.raw_sum);
    d["eok_sum"] = py::float_(r.eok_sum);
    d["method"] = py::str(r.stated_total ? kMethodStatedTotal : kMethodDetailSum);
    d["_max_detail"] = py::float_(r.max_detail);
    d["_warnings"] = warnings;
    return d;
}

// ---------------------------------------------------------------------------
// Ending-balance choice and single-row snapshots

// The warnings on a reading, where the row is one of the table's and the
// table's readers read it so: the header's current period kept over the
// column a chain of balances makes the latest, and business lines that, added
// up, differ from the table's own total.
struct ReadingWarnings {
    std::optional<std::string> order;
    std::optional<std::string> lines;
};

ReadingWarnings reading_warnings(const Table& table, const py::object& row_obj, const py::object& value,
                                 std::string_view value_unit) {
    ReadingWarnings out;
    if (!PyFloat_Check(value.ptr()) && !PyLong_Check(value.ptr())) return out;
    for (size_t i = 0; i < table.row_objs.size(); ++i) {
        if (!table.row_objs[i].is(row_obj)) continue;
        const Check check = reading_check(table, i, as_double(value));
        const std::string caption =
            text::head(table.caption.empty() ? std::string_view(kUntitled) : table.caption, 40);
        const std::string name = "표 '" + caption + "'";
        if (check.order)
            out.order = name + (text::ends_closed(caption) ? "은" : "는") + " 기초·기말잔액을 이어 보면 '" + text::head(check.order->chained, 20) +
                        "' 열이 가장 최근이지만, 머리글대로 '" + text::head(check.order->named, 20) +
                        "' 열을 읽었습니다.";
        if (check.lines) {
            auto amount = [&](double v) { return format_value(num::round(v, 2)) + std::string(value_unit); };
            out.lines = name + "의 합계(" + amount(check.lines->total) + ")와 사업부문을 더한 값(" +
                        amount(check.lines->lines) + ")이 다릅니다. 원문 명시값인 합계를 사용합니다.";
        }
        return out;
    }
    return out;
}

py::object single_row_snapshot(const Table& table, py::handle found, py::handle period, py::handle method) {
    // found: (value, row); both pass through unchanged.
    py::object value = found[py::int_(0)];
    py::object row_obj = found[py::int_(1)];
    RowBuf row = load_row(row_obj);
    const Unit unit = table_unit(table);
    std::string label;
    std::string_view value_unit = "억원";
    bool declared = true;
    py::list warnings;
    const ReadingWarnings said =
        reading_warnings(table, row_obj, value, is_foreign_unit(unit) ? *unit : std::string_view("억원"));
    if (said.order) warnings.append(from_utf8(*said.order));
    if (said.lines) warnings.append(from_utf8(*said.lines));
    if (unit && is_foreign_unit(unit)) {
        label = *unit;
        value_unit = *unit;
        warnings.append(from_utf8(foreign_unit_warning(*unit)));
    } else if (unit && !unit->empty()) {
        label = *unit;
    } else if (row_has_inline_unit(row.row())) {
        label = "셀 표기";
    } else {
        label = kAssumedUnitLabel;
        declared = false;
        warnings.append(py::str(kAssumedUnitWarning));
    }
    const py::str source(declared ? "declared" : "assumed");
    py::dict rec;
    rec["caption"] = from_utf8(text::head(table.caption, 80));
    rec["unit"] = from_utf8(label);
    rec["unit_source"] = source;
    rec["basis"] = from_utf8(table.basis);
    rec["scope_note"] = from_utf8(scope_note_of(table.obj));
    rec["row_label"] = from_utf8(row.cells.empty() ? std::string() : text::head(row.cells[0], 40));
    rec["source_rows"] = py::int_(table.rows.size());
    rec["rows_used"] = py::int_(1);
    rec["raw_sum"] = py::none();
    rec["eok_sum"] = value;
    rec["method"] = method;
    // The reading is no complete one where the table contradicts itself: the
    // record says so, for the reply's completeness.
    if (said.lines) rec["lines_total_differs"] = py::bool_(true);
    py::list tables;
    tables.append(rec);
    py::object point = state->point_cls(py::arg("period") = period, py::arg("value") = value);
    return state->snapshot_cls(py::arg("point") = point, py::arg("tables") = tables,
                               py::arg("warnings") = warnings, py::arg("max_single_detail") = value,
                               py::arg("value_unit") = from_utf8(value_unit), py::arg("unit_source") = source,
                               py::arg("basis") = from_utf8(table.basis), py::arg("method") = method);
}

// (position of the chosen table, its (value, row) reading) or nullopt.
std::optional<std::pair<size_t, py::object>> choose_ending(const std::vector<Table>& tables) {
    struct Candidate {
        size_t index;
        py::object found;
        double value;
        std::optional<double> opening;
    };
    const py::object ending_fn = replaced("_ending_value_from_table", state->ending_fn);
    const py::object opening_fn = replaced("_opening_value_from_table", state->opening_fn);
    std::vector<Candidate> candidates;
    for (size_t i = 0; i < tables.size(); ++i) {
        const Table& t = tables[i];
        py::object found;
        if (ending_fn) {
            found = ending_fn(t.obj);
            if (found.is_none()) continue;
        } else {
            auto r = ending_value_from_table(t);
            if (!r) continue;
            found = reading_tuple(t, *r);
        }
        const double value = as_double(found[py::int_(0)]);
        std::optional<double> opening;
        if (opening_fn) {
            py::object o = opening_fn(t.obj);
            if (!o.is_none()) opening = as_double(o);
        } else {
            opening = opening_value_from_table(t);
        }
        candidates.push_back(Candidate{i, std::move(found), value, opening});
    }
    if (candidates.empty()) return std::nullopt;
    std::vector<const Candidate*> pool;
    for (std::string_view basis : {std::string_view("연결"), std::string_view("별도")}) {
        for (const auto& c : candidates)
            if (tables[c.index].basis == basis) pool.push_back(&c);
        if (!pool.empty()) break;
    }
    if (pool.empty())
        for (const auto& c : candidates) pool.push_back(&c);
    std::vector<double> openings;
    for (const Candidate* c : pool)
        if (c->opening) openings.push_back(*c->opening);
    const Candidate* chosen = pool.front();
    for (const Candidate* c : pool) {
        const bool carried =
            std::any_of(openings.begin(), openings.end(), [&](double o) { return same_amount(c->value, o); });
        if (!carried) {
            chosen = c;
            break;
        }
    }
    return std::make_pair(chosen->index, chosen->found);
}

std::vector<Table> load_tables(py::handle tables) {
    std::vector<Table> out;
    for (py::handle t : tables) out.push_back(load_table(t));
    return out;
}

// ---------------------------------------------------------------------------
// Snapshot assembly (records are the reader's mappings, owned from here on)

py::object get_or_none(py::handle rec, const char* key) {
    return py::reinterpret_borrow<py::object>(rec).attr("get")(key);
}
py::object item(py::handle rec, const char* key) { return py::reinterpret_borrow<py::object>(rec)[key]; }
double num_item(py::handle rec, const char* key) { return as_double(item(rec, key)); }
bool is_failure(py::handle rec) { return !rec.is_none() && truthy(get_or_none(rec, "_failed")); }
bool str_eq(py::handle obj, const char* s) { return equals(obj, py::str(s)); }
// A record's caption as warnings show it.
std::string shown_caption(py::handle rec, size_t n) {
    py::object c = get_or_none(rec, "caption");
    if (!truthy(c)) return text::head(kUntitled, n);
    return text::head(to_utf8(c), n);
}
py::list sorted_distinct(const std::vector<py::object>& items) {
    py::set s;
    for (const auto& x : items) s.add(x);
    return builtin("sorted")(s);
}
std::string join_texts(const py::list& items) { return to_utf8(py::str(", ").attr("join")(items)); }

py::object call_detail_extract(const Table& table, bool allow_rollforward) {
    py::object fn = state->module.attr("_contract_detail_extract");
    if (fn.is(state->detail_extract_fn)) return detail_result_to_py(contract_detail(table, allow_rollforward), table);
    if (allow_rollforward) return fn(table.obj, py::arg("allow_rollforward") = true);
    return fn(table.obj);
}

bool backlog_context(const Table& t) {
    if (py::object fn = replaced("_table_has_backlog_context", state->context_fn)) return truthy(fn(t.obj));
    return table_has_backlog_context(t);
}

bool intangible(const Table& t) {
    if (py::object fn = replaced("_is_intangible_backlog_table", state->intangible_fn)) return truthy(fn(t.obj));
    return is_intangible_backlog_table(t);
}

// (value, row) or None.
py::object fallback_reading(const Table& t) {
    if (py::object fn = replaced("_fallback_value_from_table", state->fallback_fn)) return fn(t.obj);
    auto found = fallback_value_from_table(t);
    if (!found) return py::none();
    return reading_tuple(t, *found);
}

py::object call_single_row(py::handle table, py::handle found, py::handle period, const char* method) {
    py::object fn = state->module.attr("_single_row_snapshot");
    return fn(table, found, py::arg("period") = period, py::arg("method") = method);
}

// Where the evidence records of a snapshot were read: for each record (by
// its identity: the reader's mapping, which the snapshot keeps whole), the
// position of its table among the tables given.
using Sources = std::unordered_map<const PyObject*, size_t>;

// The snapshot of a single row read from table `at`, its record's source noted.
py::object single_row_from(const std::vector<Table>& tables, size_t at, py::handle found, py::handle period,
                           const char* method, Sources* sources) {
    py::object snap = call_single_row(tables[at].obj, found, period, method);
    if (sources && !snap.is_none())
        for (py::handle r : snap.attr("tables")) (*sources)[r.ptr()] = at;
    return snap;
}

// Stage A: the ending balance of a roll-forward table. nullopt when no table
// gives one; else the snapshot of its row (what a stand-in `_single_row_snapshot`
// gives, None included).
std::optional<py::object> ending_balance_snapshot(const std::vector<Table>& tables, py::handle period,
                                                  Sources* sources) {
    py::object fn = state->module.attr("_choose_ending_table");
    std::optional<size_t> at;
    py::object found;
    if (fn.is(state->choose_ending_fn)) {
        if (auto c = choose_ending(tables)) {
            at = c->first;
            found = c->second;
        }
    } else {
        py::list all;
        for (const auto& t : tables) all.append(t.obj);
        py::object chosen = fn(all);
        if (!chosen.is_none()) {
            py::object table = chosen[py::int_(0)];
            found = chosen[py::int_(1)];
            for (size_t i = 0; i < tables.size() && !at; ++i)
                if (tables[i].obj.is(table)) at = i;
            if (!at) return call_single_row(table, found, period, "ending_balance");  // a table not given
        }
    }
    if (at) return single_row_from(tables, *at, found, period, "ending_balance", sources);
    return std::nullopt;
}

// Stages B and C: the contract-detail tables, each distinct list of rows read
// once. A list that fails the identity check is read again as a roll-forward;
// those readings count only when no list was read as it stands. Failing both,
// the list is named in a warning and its rows are kept out of the single-value
// stage (E).
class ContractTables {
public:
    ContractTables(const std::vector<Table>& tables, Sources* sources) : tables_(tables), sources_(sources) {}

    void read() {
        for (size_t at = 0; at < tables_.size(); ++at) read_table(at);
        // Roll-forward readings count only when no ordinary record exists.
        if (records_.empty() && !rf_records_.empty()) {
            records_ = std::move(rf_records_);
            for (py::handle w : rf_warnings_) warnings_.append(w);
        }
    }

    // The row keys of the lists that failed both readings.
    const std::unordered_set<std::string>& failed() const { return failed_; }
    std::vector<py::object>& records() { return records_; }
    py::list& warnings() { return warnings_; }

private:
    void read_table(size_t at) {
        const Table& t = tables_[at];
        if (!backlog_context(t)) return;
        if (intangible(t)) return;
        std::string key = row_key(t.rows);
        if (read_.count(key)) return;
        py::object first = call_detail_extract(t, false);
        const bool first_failed = is_failure(first);
        if (first_failed && read_as_rollforward(t, at, key)) return;
        if (first.is_none()) return;
        read_.insert(key);
        if (first_failed) {
            failed_.insert(std::move(key));
            warnings_.append(from_utf8("표 '" + text::head(to_utf8(item(first, "caption")), 40) +
                                       "'는 수주총액=기납품액+수주잔고 검산이 성립하지 않아 값을 추출하지 "
                                       "않았습니다(열 구성 확인 필요)."));
            return;
        }
        note_source(first, at);
        records_.push_back(first);
        for (py::handle w : first.attr("pop")("_warnings", py::list())) warnings_.append(w);
    }

    // The second reading of a list that failed the identity check, kept
    // aside with its warnings when it gives a record.
    bool read_as_rollforward(const Table& t, size_t at, const std::string& key) {
        py::object second = call_detail_extract(t, true);
        if (second.is_none() || is_failure(second)) return false;
        read_.insert(key);
        note_source(second, at);
        rf_records_.push_back(second);
        for (py::handle w : second.attr("pop")("_warnings", py::list())) rf_warnings_.append(w);
        return true;
    }

    void note_source(const py::object& record, size_t at) {
        if (sources_) (*sources_)[record.ptr()] = at;
    }

    const std::vector<Table>& tables_;
    Sources* sources_;
    std::unordered_set<std::string> read_, failed_;  // row keys of the lists read; of those that failed
    std::vector<py::object> records_, rf_records_;
    py::list warnings_, rf_warnings_;
};

// Stage D: the contract records summed. Each step drops the records that
// would count a list twice (or cannot be added), with a warning; what remains
// makes the snapshot.
class RecordSum {
public:
    RecordSum(std::vector<py::object>& records, py::list& warnings) : records_(records), warnings_(warnings) {}

    py::object snapshot(py::handle period) {
        drop_separate_twins();
        drop_excerpts();
        drop_summary_twins();
        drop_foreign();
        note_assumed_units();
        drop_combined();
        return total(period);
    }

private:
    void warn(const std::string& s) { warnings_.append(from_utf8(s)); }

    // The same list under both bases: keep the consolidated one.
    void drop_separate_twins() {
        bool consolidated = false, separate = false;
        for (const auto& r : records_) {
            py::object b = get_or_none(r, "basis");
            consolidated = consolidated || str_eq(b, "연결");
            separate = separate || str_eq(b, "별도");
        }
        if (!consolidated || !separate) return;
        warn("같은 표가 연결·별도로 두 벌 실려 연결 기준만 셌습니다.");
        std::vector<py::object> keep;
        for (auto& r : records_)
            if (!str_eq(get_or_none(r, "basis"), "별도")) keep.push_back(r);
        records_ = std::move(keep);
    }

    // Excerpt lists, judged in size order (contract keys, then amount) against
    // the lists kept before them: most of an excerpt's contracts are in a
    // larger list.
    void drop_excerpts() {
        const size_t n = records_.size();
        std::vector<py::set> keysets;
        py::list sort_keys;
        for (const auto& r : records_) {
            py::object k = get_or_none(r, "_keys");
            keysets.push_back(truthy(k) ? py::set(k) : py::set());
            sort_keys.append(py::make_tuple(py::int_(py::len(keysets.back())), item(r, "eok_sum")));
        }
        py::list order = builtin("sorted")(builtin("range")(n), py::arg("key") = sort_keys.attr("__getitem__"),
                                            py::arg("reverse") = true);
        std::vector<bool> dropped(n, false);
        std::vector<size_t> kept_order;
        for (py::handle oi : order) {
            const size_t i = oi.cast<size_t>();
            if (!is_excerpt(keysets, i, kept_order)) {
                kept_order.push_back(i);
                continue;
            }
            dropped[i] = true;
            warn("표 '" + shown_caption(records_[i], 30) +
                 "'의 공사들이 더 큰 표에 그대로 들어 있어 같은 내역을 발췌한 목록으로 보고 합산에서 뺐습니다.");
        }
        std::vector<py::object> keep;
        for (size_t i = 0; i < n; ++i)
            if (!dropped[i]) keep.push_back(records_[i]);
        records_ = std::move(keep);
    }

    // Record `i` has more than two contract keys and at least 70% of them are
    // keys of a record kept before it.
    static bool is_excerpt(const std::vector<py::set>& keysets, size_t i, const std::vector<size_t>& kept_order) {
        const size_t klen = py::len(keysets[i]);
        if (klen <= 2) return false;
        for (size_t j : kept_order) {
            const size_t common = py::len(keysets[i].attr("__and__")(keysets[j]));
            if (static_cast<double>(common) >= 0.7 * static_cast<double>(klen)) return true;
        }
        return false;
    }

    // Summary and detail twins: same unit, same amount.
    void drop_summary_twins() {
        std::vector<py::object> unique;
        for (auto& r : records_) {
            const py::object unit = item(r, "unit");
            const double amount = num_item(r, "eok_sum");
            const py::object* twin = nullptr;
            for (const auto& u : unique)
                if (equals(item(u, "unit"), unit) && same_amount_rel(num_item(u, "eok_sum"), amount)) {
                    twin = &u;
                    break;
                }
            if (!twin) {
                unique.push_back(r);
                continue;
            }
            warn("표 '" + shown_caption(r, 30) + "'의 합계가 '" + shown_caption(*twin, 30) +
                 "'와 같아 같은 내역을 요약·상세로 두 번 실은 것으로 보고 한 번만 셌습니다.");
        }
        records_ = std::move(unique);
    }

    // Foreign-currency lists beside won lists are left out.
    void drop_foreign() {
        std::vector<py::object> won, other;
        for (auto& r : records_) (str_eq(item(r, "currency"), "KRW") ? won : other).push_back(r);
        if (won.empty() || won.size() >= records_.size()) return;
        std::vector<py::object> units;
        for (auto& r : other) units.push_back(item(r, "unit"));
        warn("외화 표 " + std::to_string(other.size()) + "개(" + join_texts(sorted_distinct(units)) +
             ")는 원화 합계에서 제외했습니다. 통화가 달라 합칠 수 없습니다.");
        records_ = std::move(won);
    }

    // Lists whose unit was assumed: named, and the sum is flagged.
    void note_assumed_units() {
        std::vector<py::object> captions;
        for (auto& r : records_)
            if (str_eq(item(r, "unit_source"), "assumed")) captions.push_back(from_utf8(shown_caption(r, 20)));
        if (captions.empty()) return;
        unit_unknown_ = true;
        warn("표 " + std::to_string(captions.size()) + "개(" + join_texts(sorted_distinct(captions)) +
             ")에 단위 표기가 없어 부문 합계를 만들지 않았습니다. 단위를 잘못 읽으면 100배·10만배 어긋납니다.");
    }

    // A table that combines the others (of three or more): counted alone.
    void drop_combined() {
        if (records_.size() < 3) return;
        std::vector<double> amounts;
        for (auto& r : records_) amounts.push_back(num_item(r, "eok_sum"));
        size_t big = 0;
        for (size_t i = 1; i < amounts.size(); ++i)
            if (amounts[i] > amounts[big]) big = i;
        std::vector<double> others;
        for (size_t i = 0; i < amounts.size(); ++i)
            if (i != big) others.push_back(amounts[i]);
        const double others_sum = num::sum(others);
        if (others_sum > 0 && std::fabs(amounts[big] - others_sum) <= num::max(std::fabs(amounts[big]) * 0.01, 1.0)) {
            warn("표 '" + shown_caption(records_[big], 30) +
                 "'가 나머지 표들의 합과 같아 그 표들을 합친 표로 보고 한 번만 셌습니다.");
            records_ = {records_[big]};
        }
    }

    // The unit of the value: the first foreign unit among the records, else 억원.
    py::object value_unit() const {
        py::object unit = py::str("억원");
        std::vector<py::object> units;
        for (auto& r : records_)
            if (!str_eq(item(r, "currency"), "KRW")) units.push_back(item(r, "unit"));
        if (!units.empty()) unit = sorted_distinct(units)[0];
        return unit;
    }

    // The basis every counted table shares, else empty.
    py::object shared_basis() const {
        py::object basis = py::str("");
        py::set bases;
        for (auto& r : records_) {
            py::object b = get_or_none(r, "basis");
            bases.add(truthy(b) ? b : py::str(""));
        }
        if (py::len(bases) == 1) basis = bases.attr("pop")();
        return basis;
    }

    // The records that remain make the snapshot: their sum, the largest single
    // contract (a total below it is doubted), the unit, basis and unit source.
    py::object total(py::handle period) {
        py::object unit = value_unit();
        std::vector<double> amounts;
        for (auto& r : records_) amounts.push_back(num_item(r, "eok_sum"));
        const double value = num::round(num::sum(amounts), 2);
        double max_detail = num_item(records_[0], "_max_detail");
        for (size_t i = 1; i < records_.size(); ++i) {
            const double m = num_item(records_[i], "_max_detail");
            if (m > max_detail) max_detail = m;
        }
        // The working keys go out.
        for (auto& r : records_) {
            r.attr("pop")("_max_detail", py::none());
            r.attr("pop")("_keys", py::none());
        }
        const bool anomalous = value < 0.999 * max_detail;
        const double max_single = num::round(max_detail, 2);
        if (anomalous)
            warn("추출된 전체 잔고(" + format_value(value) + "억원)가 단일 세부 계약 최대값(" +
                 format_value(max_single) +
                 "억원)보다 작습니다. 표 범위·단위·행 선택 오류 가능성이 있어 전체 잔고로 확정하지 않습니다.");
        py::object basis = shared_basis();
        bool any_assumed = false;
        for (auto& r : records_) any_assumed = any_assumed || str_eq(item(r, "unit_source"), "assumed");
        py::list table_list;
        for (auto& r : records_) table_list.append(r);
        py::object point = new_point(period, value);
        return state->snapshot_cls(
            py::arg("point") = point, py::arg("tables") = table_list, py::arg("warnings") = warnings_,
            py::arg("max_single_detail") = py::float_(max_single), py::arg("anomalous") = py::bool_(anomalous),
            py::arg("unit_unknown") = py::bool_(unit_unknown_), py::arg("value_unit") = unit,
            py::arg("unit_source") = py::str(any_assumed ? "assumed" : "declared"), py::arg("basis") = basis,
            py::arg("method") = py::str("contract_detail"));
    }

    std::vector<py::object>& records_;
    py::list& warnings_;  // the snapshot's warnings, after those of the readings
    bool unit_unknown_ = false;
};

// Stage E: one row value, from the first table that gives one, skipping the
// lists that failed and their copies; None when no table gives one.
py::object single_value_snapshot(const std::vector<Table>& tables, const std::unordered_set<std::string>& failed,
                                 py::handle period, Sources* sources) {
    for (size_t at = 0; at < tables.size(); ++at) {
        const Table& t = tables[at];
        if (!failed.empty() && failed.count(row_key(t.rows))) continue;
        py::object found = fallback_reading(t);
        if (found.is_none()) continue;
        return single_row_from(tables, at, found, period, "single_value", sources);
    }
    return py::none();
}

// The snapshot of `tables_arg`, and, when `sources` is given, where each of
// its records was read: the ending balance of a roll-forward table (A), else
// the contract-detail tables (B, C) summed (D), else one row value (E).
py::object extract_snapshot(py::handle tables_arg, py::handle period, Sources* sources = nullptr) {
    const std::vector<Table> tables = load_tables(tables_arg);
    if (std::optional<py::object> snap = ending_balance_snapshot(tables, period, sources)) return *snap;
    ContractTables contracts(tables, sources);
    contracts.read();
    if (!contracts.records().empty()) return RecordSum(contracts.records(), contracts.warnings()).snapshot(period);
    return single_value_snapshot(tables, contracts.failed(), period, sources);
}

// ---------------------------------------------------------------------------
// Python-side shapes of the working rows

NumRow num_row_from_py(py::handle mapping) {
    NumRow out;
    py::object items = py::reinterpret_borrow<py::object>(mapping).attr("items")();
    for (py::handle kv : items) {
        py::object pair = py::reinterpret_borrow<py::object>(kv);
        out.emplace_back(as_index(pair[py::int_(0)]), as_double(pair[py::int_(1)]));
    }
    return out;
}

std::vector<std::string> texts_from_py(py::handle seq) {
    std::vector<std::string> out;
    for (py::handle s : seq) out.push_back(to_utf8(s));
    return out;
}

std::vector<DetailRow> detail_rows_from_py(py::handle rows, bool with_width) {
    std::vector<DetailRow> out;
    for (py::handle r : rows) {
        DetailRow d;
        d.nums = num_row_from_py(item(r, "nums"));
        if (with_width) d.width = as_index(item(r, "width"));
        out.push_back(std::move(d));
    }
    return out;
}

std::vector<const DetailRow*> pointers(const std::vector<DetailRow>& rows) {
    std::vector<const DetailRow*> out;
    for (const auto& r : rows) out.push_back(&r);
    return out;
}

py::object opt_int(std::optional<long long> v) { return v ? py::object(py::int_(*v)) : py::object(py::none()); }

}  // namespace

py::object constant(const char* name) {
    const std::string_view n = name;
    if (n == "_DETAIL_HEADER_WORDS") return words_tuple(kDetailHeaderWords);
    if (n == "_ASSUMED_UNIT_WARNING") return from_utf8(kAssumedUnitWarning);
    if (n == "_IDENTITY_MIN_VALUE") return py::float_(kIdentityMinValue);
    if (n == "_MAX_TOTAL_ROWS_TO_COMBINE") return py::int_(kMaxTotalRowsToCombine);
    if (n == "_PARTIAL_SCOPE_MARKERS") return words_tuple(kPartialScopeMarkers);
    if (n == "_ENDING_COLUMN_KEYWORDS") {
        py::tuple t(kEndingColumnKeywords.size());
        for (size_t i = 0; i < kEndingColumnKeywords.size(); ++i) t[i] = from_utf8(kEndingColumnKeywords[i]);
        return t;
    }
    throw std::invalid_argument(std::string("no snapshot constant ") + name);
}

void register_snapshot(py::module_& m) {
    State& st = *state;
    for (const char* name : {"_DETAIL_HEADER_WORDS", "_ASSUMED_UNIT_WARNING", "_IDENTITY_MIN_VALUE",
                             "_MAX_TOTAL_ROWS_TO_COMBINE", "_ENDING_COLUMN_KEYWORDS", "_PARTIAL_SCOPE_MARKERS"})
        if (!py::hasattr(m, name)) m.attr(name) = constant(name);

    m.def(
        "extract_bookedwork_snapshot",
        [](py::object tables, py::object period) {
            take_thread_state();  // core/gil.hpp: before the reading has used any memory
            return extract_snapshot(tables, period);
        },
        py::arg("tables"),
        py::kw_only(), py::arg("period"),
        "The backlog of one period from all tables of one periodic report, or None.");
    m.def(
        "_snapshot_sources",
        [](py::object tables, py::object period) -> py::tuple {
            take_thread_state();
            Sources sources;
            py::object snap = extract_snapshot(tables, period, &sources);
            py::list at;
            if (!snap.is_none())
                for (py::handle r : snap.attr("tables")) {
                    auto found = sources.find(r.ptr());
                    at.append(found == sources.end() ? py::object(py::none()) : py::int_(found->second));
                }
            return py::make_tuple(snap, at);
        },
        py::arg("tables"), py::kw_only(), py::arg("period"),
        "extract_bookedwork_snapshot's snapshot, and for each of its evidence records the position of the "
        "table it was read from among `tables` (None where it cannot be told): (snapshot or None, list).");
    m.def(
        "extract_bookedwork_point",
        [](py::object tables, py::object period) -> py::object {
            py::object snap = state->module.attr("extract_bookedwork_snapshot")(tables, py::arg("period") = period);
            if (snap.is_none()) return py::none();
            return snap.attr("point");
        },
        py::arg("tables"), py::kw_only(), py::arg("period"), "The point of extract_bookedwork_snapshot, or None.");

    m.def(
        "_contract_detail_extract",
        [](py::object table, py::object allow_rollforward) {
            Table t = load_table(table);
            return detail_result_to_py(contract_detail(t, truthy(allow_rollforward)), t);
        },
        py::arg("table"), py::pos_only(), py::kw_only(), py::arg("allow_rollforward") = false);
    st.detail_extract_fn = m.attr("_contract_detail_extract");

    m.def(
        "_scope_note", [](py::object table) { return from_utf8(scope_note_of(table)); }, py::arg("table"));

    m.def(
        "_choose_ending_table",
        [](py::object tables) -> py::object {
            std::vector<Table> loaded = load_tables(tables);
            auto c = choose_ending(loaded);
            if (!c) return py::none();
            return py::make_tuple(loaded[c->first].obj, c->second);
        },
        py::arg("tables"));
    st.choose_ending_fn = m.attr("_choose_ending_table");
    st.context_fn = m.attr("_table_has_backlog_context");
    st.intangible_fn = m.attr("_is_intangible_backlog_table");
    st.fallback_fn = m.attr("_fallback_value_from_table");
    st.ending_fn = m.attr("_ending_value_from_table");
    st.opening_fn = m.attr("_opening_value_from_table");

    m.def(
        "_single_row_snapshot",
        [](py::object table, py::object found, py::object period, py::object method) {
            Table t = load_table(table);
            return single_row_snapshot(t, found, period, method);
        },
        py::arg("table"), py::arg("found"), py::kw_only(), py::arg("period"), py::arg("method"));

    m.def("_same_amount", &same_amount, py::arg("left"), py::arg("right"));
    m.def("_same_amount_rel", &same_amount_rel, py::arg("left"), py::arg("right"));

    m.def(
        "_grand_total",
        [](py::object values) -> py::object {
            std::vector<py::object> objs;
            std::vector<double> nums;
            for (py::handle v : values) {
                objs.push_back(py::reinterpret_borrow<py::object>(v));
                nums.push_back(as_double(v));
            }
            auto g = grand_total(nums);
            return g ? objs[*g] : py::object(py::none());
        },
        py::arg("values"));
    m.def(
        "_total_cell_is_broken",
        [](py::object total, py::object detail_rows, long long col) {
            std::vector<DetailRow> rows = detail_rows_from_py(detail_rows, false);
            return total_cell_is_broken(num_row_from_py(total), pointers(rows), col);
        },
        py::arg("total"), py::arg("detail_rows"), py::arg("col"));
    m.def(
        "_is_scenario_twin",
        [](py::object left, py::object right) { return is_scenario_twin(texts_from_py(left), texts_from_py(right)); },
        py::arg("left"), py::arg("right"));
    m.def(
        "_identity_backlog_column",
        [](py::object numeric_rows) {
            std::vector<NumRow> rows;
            for (py::handle r : numeric_rows) rows.push_back(num_row_from_py(r));
            std::vector<const NumRow*> ptrs;
            for (const auto& r : rows) ptrs.push_back(&r);
            Vote v = identity_backlog_column(ptrs);
            return py::make_tuple(opt_int(v.col), py::int_(v.examined));
        },
        py::arg("numeric_rows"));
    m.def(
        "_ending_column_index",
        [](py::object header) {
            RowBuf row = load_row(header);
            return opt_int(ending_column_index(row.row()));
        },
        py::arg("header"));
    m.def(
        "_named_backlog_column",
        [](py::object header, py::object index, py::object detail_rows) -> py::object {
            std::vector<DetailRow> rows = detail_rows_from_py(detail_rows, true);
            std::optional<long long> idx;
            if (!index.is_none()) idx = as_index(index);
            auto r = named_backlog_column(py::len(header), idx, pointers(rows));
            return r ? index : py::object(py::none());
        },
        py::arg("header"), py::arg("index"), py::arg("detail_rows"));
}

}  // namespace velquin::bookedwork::snapshot

namespace velquin::bookedwork {
void register_snapshot(py::module_& m) { snapshot::register_snapshot(m); }
py::object snapshot_constant(const char* name) { return snapshot::constant(name); }
}  // namespace velquin::bookedwork
