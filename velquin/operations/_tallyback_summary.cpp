// The daily usage summary and the readers and helpers under it.
//
// A day's files are read, parsed and tallied with the GIL released; the thread
// takes the GIL again only to turn the finished tallies into rows.
#include <Python.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <optional>
#include <unordered_map>

#include "velquin/core/gil.hpp"
#include "velquin/core/num.hpp"
#include "velquin/core/py.hpp"
#include "velquin/core/text.hpp"
#include "velquin/operations/_tallyback.hpp"
#include "velquin/operations/_tallyback_json.hpp"

namespace velquin::tally {

namespace {

// ================================================================== constants

constexpr std::array<std::string_view, 27> kSettingKeys = {
    "timeframe", "count", "market", "page", "sort_by", "sort", "days", "period", "freq",
    "interval", "refine", "refine_top", "preset", "reprt_code", "sj_div", "fs_div", "limit", "hours",
    "window", "exclude", "bars", "category", "type", "mode", "format", "link_body", "tier"};
constexpr std::array<std::string_view, 18> kNotSymbols = {"KOSPI", "KOSDAQ", "KONEX", "ALL", "KR", "US",
                                                     "NYSE", "NASDAQ", "AMEX", "ETF", "ETN", "CFS",
                                                     "OFS", "IS", "BS", "CF", "CIS", "SCE"};
struct LimitMetric {
    std::string_view counter;
    std::string_view short_name;
    const char* label;  // nullptr: no detail label
};
constexpr std::array<LimitMetric, 4> kLimitMetrics = {{
    {"quill_coverage_truncated_total", "truncated", "reason"},
    {"quill_incomplete_bar_total", "incomplete_bar", "timeframe"},
    {"quill_mixed_period_total", "mixed_period", nullptr},
    {"quill_unknown_adjustment_total", "unknown_adjustment", nullptr},
}};

constexpr int64_t kSeqGapUs = 1800LL * 1'000'000;   // _SEQ_GAP_SECONDS
constexpr int64_t kBurstGapUs = 300LL * 1'000'000;  // _BURST_GAP_SECONDS
constexpr size_t kToolCut = 80, kHostCut = 60, kErrorCut = 60, kVersionCut = 40, kDetailCut = 40;
constexpr size_t kTopSettings = 40, kTopSeqs = 60, kTopHostTools = 300, kTopHostVersions = 30,
                 kTopBursts = 300, kTopLimits = 100;
constexpr size_t kSettingMaxLen = 24;

int setting_index(std::string_view name) {
    for (size_t i = 0; i < kSettingKeys.size(); ++i)
        if (name == kSettingKeys[i]) return static_cast<int>(i);
    return -1;
}

bool is_not_symbol(std::string_view s) {
    for (std::string_view w : kNotSymbols)
        if (s == w) return true;
    return false;
}

// A text that looks like a security symbol or a company code.
bool looks_like_symbol(std::string_view s, const re::Regex& symbol) {
    return symbol.match(s).has_value() && !is_not_symbol(s);
}

// The settings rule for a text value: its trimmed form, or nothing. A value
// holding any character outside ASCII (a company name, a Korean search word)
// is never counted, so it never leaves the machine.
std::optional<std::string_view> setting_text(std::string_view raw, const re::Regex& symbol) {
    std::string_view t = text::strip(raw);
    if (t.empty() || text::cp_len(raw) > kSettingMaxLen) return std::nullopt;
    if (!text::is_ascii(t)) return std::nullopt;
    if (looks_like_symbol(t, symbol)) return std::nullopt;
    return t;
}

const char* burst_label(size_t n) {
    if (n == 1) return "1";
    if (n == 2) return "2";
    if (n <= 5) return "3-5";
    if (n <= 10) return "6-10";
    return "11+";
}

// ================================================================== tallies

struct Hash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

// A map that remembers the order in which its keys were first counted.
template <class V>
class Ordered {
  public:
    V& at(std::string_view key) { return items[index(key)].second; }
    // The position of the key, added at the end when new.
    uint32_t index(std::string_view key) {
        // Records of a day repeat their hosts, versions and tools: the last
        // key is checked before the table.
        if (last_ < items.size() && items[last_].first == key) return last_;
        auto it = index_.find(key);
        if (it != index_.end()) return last_ = it->second;
        uint32_t i = static_cast<uint32_t>(items.size());
        index_.emplace(std::string(key), i);
        items.emplace_back(std::string(key), V());
        return last_ = i;
    }
    std::vector<std::pair<std::string, V>> items;

  private:
    std::unordered_map<std::string, uint32_t, Hash, std::equal_to<>> index_;
    uint32_t last_ = UINT32_MAX;
};

// Keys of several texts, packed with length prefixes (texts may hold any character).
class Packer {
  public:
    std::string_view pack(std::initializer_list<std::string_view> parts) {
        buf_.clear();
        for (auto p : parts) {
            uint32_t n = static_cast<uint32_t>(p.size());
            buf_.append(reinterpret_cast<const char*>(&n), sizeof n);
            buf_.append(p);
        }
        return buf_;
    }
    static std::vector<std::string_view> unpack(std::string_view key) {
        std::vector<std::string_view> out;
        size_t i = 0;
        while (i + sizeof(uint32_t) <= key.size()) {
            uint32_t n;
            std::memcpy(&n, key.data() + i, sizeof n);
            i += sizeof n;
            out.push_back(key.substr(i, n));
            i += n;
        }
        return out;
    }

  private:
    std::string buf_;
};

// A parsed timestamp: ordering key in microseconds (UTC for a time with an
// offset, wall time without), and the hour as written.
struct Stamp {
    bool aware = false;
    int64_t key = 0;
    int hour = 0;
};

struct Event {
    Stamp at;
    uint32_t tool;  // index into the tool tallies
};

struct ToolTally {
    int64_t calls = 0, fails = 0, cancels = 0, cache_hits = 0;
    std::vector<double> ms;
    IntSum tokens;
    Ordered<int64_t> kinds;
    Ordered<int64_t> settings;  // packed (argument name, value)
    // Percentiles, worked out before the GIL is taken back.
    bool pct_ready = false;
    double p50 = 0, p90 = 0;
};

// An error the host would raise, kept until the GIL is back.
struct Pending {
    PyObject* type = nullptr;  // borrowed exception class
    std::string message;
    int error_number = 0;  // OSError
    std::string filename;
    std::optional<std::string> int_text;  // ValueError of int(text)
    explicit operator bool() const { return type != nullptr; }
    void set(PyObject* t, std::string m) {
        if (!type) {
            type = t;
            message = std::move(m);
        }
    }
};

// The "metric" member of a counters record, which the reader keys the record
// by: its index, or -1 when the record has none. A list or an object there
// cannot be a key: the host's TypeError goes into `error`, and false.
bool metric_of(const Doc& doc, int64_t& metric, Pending& error) {
    metric = doc.find(0, "metric");
    if (metric < 0) return true;
    Kind mk = doc.kind(static_cast<uint32_t>(metric));
    if (mk != Kind::Array && mk != Kind::Object) return true;
    error.set(PyExc_TypeError, std::string("unhashable type: '") + (mk == Kind::Array ? "list" : "dict") + "'");
    return false;
}

// The limit metric a counters record counts, or null.
const LimitMetric* limit_metric(const Doc& doc, uint32_t metric) {
    if (doc.kind(metric) != Kind::String) return nullptr;
    for (const auto& m : kLimitMetrics)
        if (doc.text(metric) == m.counter) return &m;
    return nullptr;
}

// ================================================================== timestamps

bool two(std::string_view s, size_t p, int& v) {
    if (p + 2 > s.size() || s[p] < '0' || s[p] > '9' || s[p + 1] < '0' || s[p + 1] > '9') return false;
    v = (s[p] - '0') * 10 + (s[p + 1] - '0');
    return true;
}

bool four(std::string_view s, size_t p, int& v) {
    int a, b;
    if (!two(s, p, a) || !two(s, p + 2, b)) return false;
    v = a * 100 + b;
    return true;
}

int64_t days_from_civil(int y, int m, int d) {
    y -= m <= 2;
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const int64_t yoe = y - era * 400;
    const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + doe - 719468;
}

int days_in_month(int y, int m) {
    static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (m == 2 && ((y % 4 == 0 && y % 100 != 0) || y % 400 == 0)) return 29;
    return kDays[m - 1];
}

// hh, hh:mm, hh:mm:ss (extended) or hhmm, hhmmss (basic) at p; false when malformed.
bool clock(std::string_view s, size_t& p, int& h, int& mi, int& sec) {
    mi = sec = 0;
    if (!two(s, p, h)) return false;
    p += 2;
    if (p < s.size() && s[p] == ':') {
        if (!two(s, p + 1, mi)) return false;
        p += 3;
        if (p < s.size() && s[p] == ':') {
            if (!two(s, p + 1, sec)) return false;
            p += 3;
        }
    } else if (two(s, p, mi)) {
        p += 2;
        if (two(s, p, sec)) p += 2;
    }
    return h <= 23 && mi <= 59 && sec <= 59;
}

// The ISO 8601 spellings read as timestamps (each also read by the host's
// datetime.fromisoformat, with the same time): a calendar date as YYYY-MM-DD
// or YYYYMMDD, alone (midnight) or followed by "T", "t" or a blank and a time
// hh[:mm[:ss[.f…]]] or hhmm[ss][.f…] (a fraction after seconds, point or
// comma, digits past six ignored), then optionally "Z" or an offset ±hh,
// ±hh:mm, ±hh:mm:ss, ±hhmm or ±hhmmss of less than a day.
bool parse_stamp(std::string_view s, Stamp& out) {
    int y, mo, d;
    size_t p;
    if (s.size() >= 10 && s[4] == '-') {
        if (!four(s, 0, y) || !two(s, 5, mo) || s[7] != '-' || !two(s, 8, d)) return false;
        p = 10;
    } else {
        if (!four(s, 0, y) || !two(s, 4, mo) || !two(s, 6, d)) return false;
        p = 8;
    }
    if (y < 1 || mo < 1 || mo > 12 || d < 1 || d > days_in_month(y, mo)) return false;
    int64_t day_us = days_from_civil(y, mo, d) * 86'400'000'000LL;
    out = Stamp();
    if (p == s.size()) {
        out.key = day_us;
        return true;
    }
    if (s[p] != 'T' && s[p] != 't' && s[p] != ' ') return false;
    ++p;
    int h, mi, sec;
    size_t before = p;
    if (!clock(s, p, h, mi, sec)) return false;
    int64_t micro = 0;
    if (p < s.size() && (s[p] == '.' || s[p] == ',')) {
        if (p - before != 8 && p - before != 6) return false;  // a fraction only after seconds
        size_t q = p + 1, n = 0;
        while (q < s.size() && s[q] >= '0' && s[q] <= '9') {
            if (n < 6) {
                micro = micro * 10 + (s[q] - '0');
                ++n;
            }
            ++q;
        }
        if (q == p + 1) return false;
        while (n++ < 6) micro *= 10;
        p = q;
    }
    int64_t offset_us = 0;
    if (p < s.size()) {
        if (s[p] == 'Z') {
            ++p;
        } else if (s[p] == '+' || s[p] == '-') {
            bool neg = s[p] == '-';
            ++p;
            int oh, om, os;
            if (!clock(s, p, oh, om, os)) return false;
            offset_us = ((oh * 60LL + om) * 60 + os) * 1'000'000;
            if (neg) offset_us = -offset_us;
        } else {
            return false;
        }
        if (p != s.size()) return false;
        out.aware = true;
    }
    out.hour = h;
    out.key = day_us + ((h * 60LL + mi) * 60 + sec) * 1'000'000 + micro - offset_us;
    return true;
}

// ================================================================== the day

// The percentile of sorted values, as _pct computes it before truncation.
double cut_point(const std::vector<double>& x, int64_t k) {
    if (x.size() == 1) return x[0];
    int64_t m = static_cast<int64_t>(x.size()) - 1;
    int64_t p = k * m, j = p / 100, d = p % 100;
    return (x[j] * (100 - d) + x[j + 1] * d) / 100;
}

bool has_nan(const std::vector<double>& v) {
    for (double x : v)
        if (std::isnan(x)) return true;
    return false;
}

// Stable order by count, highest first; the first `limit` positions.
template <class Items>
std::vector<size_t> top(const Items& items, size_t limit) {
    std::vector<size_t> order(items.size());
    for (size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::stable_sort(order.begin(), order.end(),
                     [&](size_t a, size_t b) { return items[a].second > items[b].second; });
    if (order.size() > limit) order.resize(limit);
    return order;
}

struct Paths {
    NativePath metrics, counters, lifecycle;
    std::string metrics_name, counters_name, lifecycle_name;  // for error texts
};

class DayScan {
  public:
    DayScan(const Paths& paths, std::string day_text, size_t max_digits, std::shared_ptr<const re::Twins> twins)
        : paths_(paths), day_(std::move(day_text)), max_digits_(max_digits), twins_(std::move(twins)),
          symbol_((*twins_)[0]) {}

    // Everything that needs no Python object. Runs with the GIL released.
    void run() {
        if (!read_metrics()) return;
        sessions_pass();
        if (error_) return;
        if (!read_counters()) return;
        if (!lifecycle()) return;
        finish();
    }

    py::object build(py::handle quill, py::handle quill_version);

  private:
    // Hands each line of a JSON Lines file to `on_line` (false stops): false
    // when the day cannot be summarised. `own` is an error of on_line's own,
    // which a decoding fault of the file comes before.
    template <class F>
    bool read_lines(const NativePath& path, const std::string& name, F&& on_line, const Pending* own = nullptr);
    bool read_metrics();
    void record(const Doc& doc);
    void sessions_pass();
    bool read_counters();
    void counter(const Doc& doc, uint32_t metric);
    // The health entry; any problem with the file gives none. False only for
    // a failure of the moment, which ends the summary.
    bool lifecycle();
    void finish();
    void raise_pending();
    // setting_text, remembered per value (a day repeats its argument values).
    const std::optional<std::string>& setting_of(std::string_view raw) {
        auto it = settings_seen_.find(raw);
        if (it != settings_seen_.end()) return it->second;
        if (settings_seen_.size() >= 4096) settings_seen_.clear();
        auto kept = setting_text(raw, symbol_);
        std::optional<std::string> value;
        if (kept) value = std::string(*kept);
        return settings_seen_.emplace(std::string(raw), std::move(value)).first->second;
    }
    // A file that exists but cannot be opened or read to its end (a FIFO or a
    // socket under a log's name, no permission, an input error) gives fewer
    // records or none, like a missing one. Only a failure of the moment (no file
    // descriptor or memory left) ends the summary, so that the day comes again
    // at a later start instead of going out without its records: true then.
    bool failed_for_now(int error_number, const std::string& name) {
        if (!transient_errno(error_number)) return false;
        error_.type = PyExc_OSError;
        error_.error_number = error_number;
        error_.filename = name;
        return true;
    }

    const Paths& paths_;
    std::string day_;
    size_t max_digits_;
    std::shared_ptr<const re::Twins> twins_;
    const re::Regex& symbol_;

    Pending error_;
    std::string bad_block_;
    Utf8Fault fault_;

    Ordered<ToolTally> tools_;
    Ordered<int64_t> versions_, hosts_, host_tools_, host_versions_;
    std::vector<int> hour_order_;
    std::array<int64_t, 24> hours_{};
    Ordered<std::vector<Event>> sessions_;
    Ordered<int64_t> seqs_, bursts_;
    Ordered<IntSum> limits_;
    bool health_ = false;
    BigInt starts_, unclean_;
    Packer packer_;
    std::string scratch_, store_, tool_store_, host_store_, chain_;
    std::unordered_map<std::string, std::optional<std::string>, Hash, std::equal_to<>> settings_seen_;

    // Results of finish().
    std::optional<std::string> day_version_;
    std::vector<size_t> top_seqs_, top_host_tools_, top_host_versions_, top_bursts_, top_limits_;
    bool limits_exact_ = true;
};

// A value's text form, cut to n code points (0: whole). A text is handed out
// as it is; the form of any other value is made in `store`.
std::string_view text_of(const Doc& doc, uint32_t v, size_t n, std::string& store) {
    if (doc.kind(v) == Kind::String) return n ? cut(doc.text(v), n) : doc.text(v);
    store = text_form(doc, v, n);
    return store;
}

template <class F>
bool DayScan::read_lines(const NativePath& path, const std::string& name, F&& on_line, const Pending* own) {
    LineReader reader(path);
    if (reader.opened() == LineReader::Opened::Failed) return !failed_for_now(reader.error_number(), name);
    if (reader.opened() != LineReader::Opened::Ok) return true;  // no file: no records
    auto ended = reader.lines(std::forward<F>(on_line));
    if (ended == LineReader::Ended::BadUtf8) {
        // The reader gives nothing for a file that is not UTF-8.
        error_ = Pending();
        error_.type = PyExc_UnicodeDecodeError;
        bad_block_ = reader.bad_block();
        fault_ = reader.fault();
        return false;
    }
    if (own && *own) {
        error_ = *own;
        return false;
    }
    // A read that failed part-way keeps the records read before it.
    if (ended == LineReader::Ended::ReadFailed && !error_) failed_for_now(reader.error_number(), name);
    return !error_;
}

bool DayScan::read_metrics() {
    Doc doc;
    return read_lines(paths_.metrics, paths_.metrics_name, [&](std::string_view line) {
        if (!doc.parse(line, max_digits_) || doc.kind(0) != Kind::Object) return true;
        record(doc);
        return !error_;
    });
}

void DayScan::record(const Doc& doc) {
    enum { Tool, Version, Error, CacheHit, Duration, OutTokens, OutChars, Kwargs, Host, HostVersion, Timestamp,
           Session, Fields };
    std::array<int64_t, Fields> f;
    f.fill(-1);
    doc.members(0, [&](uint32_t k, uint32_t v) {
        std::string_view key = doc.text(k);
        int slot = -1;
        switch (key.size()) {
            case 4: slot = key == "tool" ? Tool : key == "host" ? Host : -1; break;
            case 5: slot = key == "error" ? Error : -1; break;
            case 6: slot = key == "kwargs" ? Kwargs : -1; break;
            case 7: slot = key == "version" ? Version : key == "session" ? Session : -1; break;
            case 9: slot = key == "cache_hit" ? CacheHit : key == "timestamp" ? Timestamp : -1; break;
            case 11: slot = key == "duration_ms" ? Duration : -1; break;
            case 12: slot = key == "output_chars" ? OutChars : key == "host_version" ? HostVersion : -1; break;
            case 13: slot = key == "output_tokens" ? OutTokens : -1; break;
        }
        if (slot >= 0) f[slot] = v;  // a later duplicate wins, as in a dict
    });
    auto set = [&](int field) { return f[field] >= 0 && doc.truthy(static_cast<uint32_t>(f[field])); };
    auto at = [&](int field) { return static_cast<uint32_t>(f[field]); };
    if (!set(Tool)) return;

    std::string_view tool = text_of(doc, at(Tool), kToolCut, tool_store_);
    uint32_t tool_index = tools_.index(tool);
    ToolTally& t = tools_.items[tool_index].second;
    if (set(Version)) versions_.at(text_of(doc, at(Version), kVersionCut, store_)) += 1;
    if (f[Error] >= 0 && doc.kind(at(Error)) == Kind::String && doc.text(at(Error)) == "CancelledError") {
        t.cancels += 1;
        return;
    }
    t.calls += 1;
    if (set(Error)) {
        t.fails += 1;
        t.kinds.at(text_of(doc, at(Error), kErrorCut, store_)) += 1;
    }
    if (set(CacheHit)) t.cache_hits += 1;
    if (f[Duration] >= 0) {
        uint32_t v = at(Duration);
        Kind k = doc.kind(v);
        if (k == Kind::True || k == Kind::False) {
            t.ms.push_back(k == Kind::True ? 1.0 : 0.0);
        } else if (k == Kind::Int || k == Kind::Float) {
            double d;
            if (!doc.as_double(v, d)) {
                error_.set(PyExc_OverflowError, "int too large to convert to float");
                return;
            }
            t.ms.push_back(d);
        }
    }
    auto integer = [&](int field) {
        if (f[field] < 0) return false;
        Kind k = doc.kind(at(field));
        return k == Kind::Int || k == Kind::True || k == Kind::False;
    };
    if (integer(OutTokens) || integer(OutChars)) {
        bool tokens = integer(OutTokens);
        BigInt v;
        IntError unused;
        to_int(doc, at(tokens ? OutTokens : OutChars), max_digits_, v, unused);
        v.floordiv3 = !tokens;
        t.tokens.add(v);
    }
    if (set(Kwargs)) {
        uint32_t kw = at(Kwargs);
        if (doc.kind(kw) != Kind::Object) {
            static const char* names[] = {"NoneType", "bool", "bool", "int", "float", "str", "list", "dict"};
            error_.set(PyExc_AttributeError,
                       std::string("'") + names[static_cast<int>(doc.kind(kw))] + "' object has no attribute 'items'");
            return;
        }
        // Only the names of SETTING_KEYS are looked at: each once, at its first
        // place in the object, with its last value (a dict's view of it).
        std::array<uint32_t, kSettingKeys.size()> last;
        std::array<int, kSettingKeys.size()> order;
        size_t seen = 0;
        uint32_t present = 0;  // bit per setting name
        doc.members(kw, [&](uint32_t k, uint32_t v) {
            int s = setting_index(doc.text(k));
            if (s < 0) return;
            if (!(present & (1u << s))) {
                present |= 1u << s;
                order[seen++] = s;
            }
            last[static_cast<size_t>(s)] = v;
        });
        for (size_t o = 0; o < seen; ++o) {
            int s = order[o];
            uint32_t v = last[static_cast<size_t>(s)];
            scratch_.clear();
            switch (doc.kind(v)) {
                case Kind::True: scratch_ = "true"; break;
                case Kind::False: scratch_ = "false"; break;
                case Kind::Int: scratch_ = text_form(doc, v, 0); break;
                case Kind::Float: {
                    double d = 0;
                    doc.as_double(v, d);
                    num::append_float_repr(scratch_, d);
                    break;
                }
                case Kind::String: {
                    const std::optional<std::string>& kept = setting_of(doc.text(v));
                    if (!kept) continue;
                    scratch_ = *kept;
                    break;
                }
                default:
                    continue;
            }
            t.settings.at(packer_.pack({kSettingKeys[static_cast<size_t>(s)], scratch_})) += 1;
        }
    }
    if (set(Host)) {
        std::string_view host = text_of(doc, at(Host), kHostCut, host_store_);
        hosts_.at(host) += 1;
        host_tools_.at(packer_.pack({host, tool})) += 1;
        if (set(HostVersion)) {
            std::string_view hv = text_of(doc, at(HostVersion), kVersionCut, store_);
            host_versions_.at(packer_.pack({host, hv})) += 1;
        }
    }
    if (f[Timestamp] < 0) return;
    Stamp stamp;
    if (!parse_stamp(text_of(doc, at(Timestamp), 0, store_), stamp)) return;
    if (hours_[stamp.hour]++ == 0) hour_order_.push_back(stamp.hour);
    if (set(Session)) {
        sessions_.at(text_of(doc, at(Session), 0, store_)).push_back(Event{stamp, tool_index});
    }
}

void DayScan::sessions_pass() {
    for (auto& [name, events] : sessions_.items) {
        if (events.size() > 1) {
            bool aware = events[0].at.aware;
            for (const auto& e : events) {
                if (e.at.aware != aware) {
                    error_.set(PyExc_TypeError, "can't compare offset-naive and offset-aware datetimes");
                    return;
                }
            }
        }
        auto tool_of = [&](const Event& e) -> const std::string& { return tools_.items[e.tool].first; };
        std::stable_sort(events.begin(), events.end(), [&](const Event& a, const Event& b) {
            if (a.at.key != b.at.key) return a.at.key < b.at.key;
            return tool_of(a) < tool_of(b);
        });
        // Bursts: runs of calls with pauses of at most five minutes.
        size_t run_start = 0;
        for (size_t i = 1; i <= events.size(); ++i) {
            if (i == events.size() || events[i].at.key - events[i - 1].at.key > kBurstGapUs) {
                bursts_.at(packer_.pack({tool_of(events[run_start]), burst_label(i - run_start)})) += 1;
                run_start = i;
            }
        }
        // Sequences of two and three tools within half an hour of each other.
        for (size_t i = 1; i < events.size(); ++i) {
            if (events[i].at.key - events[i - 1].at.key > kSeqGapUs) continue;
            chain_.assign(tool_of(events[i - 1])).append(">").append(tool_of(events[i]));
            seqs_.at(chain_) += 1;
            if (i >= 2 && events[i - 1].at.key - events[i - 2].at.key <= kSeqGapUs) {
                chain_.insert(0, ">").insert(0, tool_of(events[i - 2]));
                seqs_.at(chain_) += 1;
            }
        }
    }
}

bool DayScan::read_counters() {
    // The reader's own failure (a metric name that cannot be a key) comes
    // before any failure of the limit pass over the records it kept.
    Pending reader_error;
    Doc doc;
    auto on_line = [&](std::string_view line) {
        if (!doc.parse(line, max_digits_) || doc.kind(0) != Kind::Object) return true;
        int64_t metric = -1;
        if (!metric_of(doc, metric, reader_error)) return false;
        if (metric >= 0 && !error_) counter(doc, static_cast<uint32_t>(metric));
        return true;
    };
    return read_lines(paths_.counters, paths_.counters_name, on_line, &reader_error);
}

void DayScan::counter(const Doc& doc, uint32_t metric) {
    const LimitMetric* lm = limit_metric(doc, metric);
    if (!lm) return;
    int64_t labels = doc.find(0, "labels");
    if (labels < 0 || doc.kind(static_cast<uint32_t>(labels)) != Kind::Object) return;
    uint32_t lab = static_cast<uint32_t>(labels);
    int64_t tool = doc.find(lab, "tool");
    if (tool < 0 || !doc.truthy(static_cast<uint32_t>(tool))) return;
    std::string detail;
    if (lm->label) {
        int64_t d = doc.find(lab, lm->label);
        if (d >= 0 && doc.truthy(static_cast<uint32_t>(d))) detail = text_of(doc, static_cast<uint32_t>(d), kDetailCut, store_);
    }
    if (!detail.empty() && looks_like_symbol(detail, symbol_)) detail.clear();
    BigInt add;
    add.small = 1;
    int64_t value = doc.find(0, "value");
    if (value >= 0 && doc.truthy(static_cast<uint32_t>(value))) {
        IntError err;
        if (!to_int(doc, static_cast<uint32_t>(value), max_digits_, add, err)) {
            error_.set(err.type, err.message);
            if (err.from_text) error_.int_text = err.text;
            return;
        }
    }
    std::string_view tool_text = text_of(doc, static_cast<uint32_t>(tool), kToolCut, tool_store_);
    limits_.at(packer_.pack({tool_text, lm->short_name, detail})).add(add);
}

bool DayScan::lifecycle() {
    std::string body;
    int err = 0;
    LineReader::Opened opened = read_whole(paths_.lifecycle, body, err);
    if (opened == LineReader::Opened::Failed) return !failed_for_now(err, paths_.lifecycle_name);
    if (opened != LineReader::Opened::Ok) return true;
    if (check_utf8(body, true, nullptr)) return true;
    Doc doc;
    if (!doc.parse(body, max_digits_) || doc.kind(0) != Kind::Object) return true;
    int64_t entry = doc.find(0, day_);
    if (entry < 0 || doc.kind(static_cast<uint32_t>(entry)) != Kind::Object) return true;
    uint32_t e = static_cast<uint32_t>(entry);
    auto count = [&](const char* key, BigInt& out) {
        int64_t v = doc.find(e, key);
        out = BigInt();
        if (v < 0) return true;
        IntError unused;
        return to_int(doc, static_cast<uint32_t>(v), max_digits_, out, unused);
    };
    if (!count("starts", starts_) || !count("unclean_exits", unclean_)) return true;
    health_ = true;
    return true;
}

void DayScan::finish() {
    // The day's version: the most frequent, the first counted among equals.
    int64_t best = 0;
    for (const auto& [text, n] : versions_.items) {
        if (n > best) {
            best = n;
            day_version_ = text;
        }
    }
    for (auto& [name, t] : tools_.items) {
        if (t.ms.empty() || has_nan(t.ms)) continue;  // NaN: the host sorts them
        std::vector<double> x = t.ms;
        std::stable_sort(x.begin(), x.end());
        t.p50 = cut_point(x, 50);
        t.p90 = cut_point(x, 90);
        t.pct_ready = true;
    }
    top_seqs_ = top(seqs_.items, kTopSeqs);
    top_host_tools_ = top(host_tools_.items, kTopHostTools);
    top_host_versions_ = top(host_versions_.items, kTopHostVersions);
    top_bursts_ = top(bursts_.items, kTopBursts);
    for (const auto& [k, sum] : limits_.items) limits_exact_ = limits_exact_ && sum.exact();
    if (limits_exact_) {
        std::vector<size_t> order(limits_.items.size());
        for (size_t i = 0; i < order.size(); ++i) order[i] = i;
        std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
            return limits_.items[a].second.small > limits_.items[b].second.small;
        });
        if (order.size() > kTopLimits) order.resize(kTopLimits);
        top_limits_ = std::move(order);
    }
}

void DayScan::raise_pending() {
    if (error_.type == PyExc_UnicodeDecodeError) raise_decode_error(bad_block_, fault_);
    if (error_.type == PyExc_OSError) {
        // OSError(errno, text, filename) is the matching subclass (PermissionError, ...).
        py::object exc = builtin("OSError")(error_.error_number, from_utf8(std::strerror(error_.error_number)),
                                            from_utf8(error_.filename));
        raise(exc);
    }
    if (error_.int_text) {
        builtin("int")(from_utf8(*error_.int_text));  // raises the host's own ValueError
    }
    raise(error_.type, error_.message);
}

// int(v) of a percentile, as the host truncates it (inf and NaN raise).
py::object int_of(double v) { return steal_checked(PyLong_FromDouble(v)); }

// The percentile of values holding NaN: sorted by the host, whose order for
// them is what the summary must follow.
double host_cut_point(const std::vector<double>& values, int64_t k) {
    py::list items;
    for (double v : values) items.append(py::float_(v));
    py::list sorted = builtin("sorted")(items);
    std::vector<double> x;
    x.reserve(values.size());
    for (auto item : sorted) x.push_back(PyFloat_AS_DOUBLE(item.ptr()));
    return cut_point(x, k);
}

py::object DayScan::build(py::handle quill, py::handle quill_version) {
    if (error_) raise_pending();
    py::str day = from_utf8(day_);
    auto row = [&](std::initializer_list<std::pair<const char*, py::object>> rest) {
        py::dict d;
        d["day"] = day;
        d["quill"] = quill;
        for (const auto& [k, v] : rest) d[k] = v;
        return d;
    };
    auto s = [](std::string_view t) { return py::object(from_utf8(t)); };
    auto n = [](int64_t v) { return py::object(py::int_(v)); };

    py::object version = day_version_ ? s(*day_version_) : py::reinterpret_borrow<py::object>(quill_version);
    py::list usage;
    for (auto& [name, t] : tools_.items) {
        py::object p50 = py::none(), p90 = py::none();
        if (!t.ms.empty()) {
            double a = t.pct_ready ? t.p50 : host_cut_point(t.ms, 50);
            p50 = int_of(a);
            double b = t.pct_ready ? t.p90 : host_cut_point(t.ms, 90);
            p90 = int_of(b);
        }
        py::dict kinds;
        for (const auto& [text, count] : t.kinds.items) kinds[from_utf8(text)] = n(count);
        py::list settings;
        for (size_t i : top(t.settings.items, kTopSettings)) {
            auto parts = Packer::unpack(t.settings.items[i].first);
            py::dict one;
            one["key"] = s(parts[0]);
            one["value"] = s(parts[1]);
            one["count"] = n(t.settings.items[i].second);
            settings.append(one);
        }
        usage.append(row({{"tool", s(name)}, {"quill_version", version}, {"calls", n(t.calls)},
                          {"fails", n(t.fails)}, {"cancels", n(t.cancels)}, {"cache_hits", n(t.cache_hits)},
                          {"p50_ms", p50}, {"p90_ms", p90}, {"out_tokens", t.tokens.to_python()},
                          {"error_kinds", kinds}, {"settings", settings}}));
    }
    py::list hosts;
    for (const auto& [host, count] : hosts_.items) hosts.append(row({{"host", s(host)}, {"calls", n(count)}}));
    py::list hours;
    for (int h : hour_order_) hours.append(row({{"hour", n(h)}, {"calls", n(hours_[h])}}));
    py::list sequences;
    for (size_t i : top_seqs_) {
        sequences.append(row({{"seq", s(seqs_.items[i].first)}, {"count", n(seqs_.items[i].second)}}));
    }
    py::list health;
    if (health_) health.append(row({{"starts", starts_.to_python()}, {"unclean_exits", unclean_.to_python()}}));
    py::list host_tools;
    for (size_t i : top_host_tools_) {
        auto parts = Packer::unpack(host_tools_.items[i].first);
        host_tools.append(row({{"host", s(parts[0])}, {"tool", s(parts[1])}, {"calls", n(host_tools_.items[i].second)}}));
    }
    py::list host_versions;
    for (size_t i : top_host_versions_) {
        auto parts = Packer::unpack(host_versions_.items[i].first);
        host_versions.append(
            row({{"host", s(parts[0])}, {"version", s(parts[1])}, {"calls", n(host_versions_.items[i].second)}}));
    }
    py::list bursts;
    for (size_t i : top_bursts_) {
        auto parts = Packer::unpack(bursts_.items[i].first);
        bursts.append(
            row({{"first_tool", s(parts[0])}, {"size", s(parts[1])}, {"count", n(bursts_.items[i].second)}}));
    }
    // Limits: sums past 64 bits are ranked by the host's integers.
    std::vector<py::object> sums;
    sums.reserve(limits_.items.size());
    for (const auto& [k, sum] : limits_.items) sums.push_back(sum.to_python());
    std::vector<size_t> order = top_limits_;
    if (!limits_exact_) {
        order.resize(sums.size());
        for (size_t i = 0; i < order.size(); ++i) order[i] = i;
        std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
            return PyObject_RichCompareBool(sums[a].ptr(), sums[b].ptr(), Py_GT) > 0;  // ints: cannot fail
        });
        if (order.size() > kTopLimits) order.resize(kTopLimits);
    }
    py::list limits;
    for (size_t i : order) {
        auto parts = Packer::unpack(limits_.items[i].first);
        limits.append(row({{"tool", s(parts[0])}, {"metric", s(parts[1])}, {"detail", s(parts[2])},
                           {"count", sums[i]}}));
    }
    py::dict out;
    out["usage"] = usage;
    out["hosts"] = hosts;
    out["hours"] = hours;
    out["sequences"] = sequences;
    out["health"] = health;
    out["host_tools"] = host_tools;
    out["host_versions"] = host_versions;
    out["bursts"] = bursts;
    out["limits"] = limits;
    return out;
}

// ================================================================== Python-facing

int64_t int_attr(py::handle obj, const char* name) {
    py::object v = obj.attr(name);
    long long out = PyLong_AsLongLong(v.ptr());
    if (out == -1 && PyErr_Occurred()) throw_py();
    return out;
}

// The day's three files under `home`/logs, as pathlib names them. pathlib
// is Python code, which may let the GIL go: called through the C API, with
// KeptRefs (core/gil.hpp).
Paths day_paths(py::handle home, const std::string& stamp) {
    KeptRef path_class(module_attr("pathlib", "Path"));
    KeptRef base = KeptRef::steal(PyObject_CallOneArg(path_class.ptr(), home.ptr()));
    auto join = [](const KeptRef& dir, const std::string& name) {
        KeptRef part(from_utf8(name));
        return KeptRef::steal(PyNumber_TrueDivide(dir.ptr(), part.ptr()));
    };
    auto shown = [](const KeptRef& path) { return to_utf8(KeptRef::steal(PyObject_Str(path.ptr())).get()); };
    KeptRef logs = join(base, "logs");
    Paths paths;
    KeptRef metrics = join(logs, "metrics_" + stamp + ".jsonl");
    KeptRef counters = join(logs, "counters_" + stamp + ".jsonl");
    paths.metrics = NativePath::from(metrics.get());
    paths.counters = NativePath::from(counters.get());
    KeptRef lifecycle = join(logs, "lifecycle.json");
    paths.lifecycle = NativePath::from(lifecycle.get());
    paths.metrics_name = shown(metrics);
    paths.counters_name = shown(counters);
    paths.lifecycle_name = shown(lifecycle);
    return paths;
}

// The day is read without the GIL, nothing of Python's held meanwhile.
py::object summarize_day(py::handle day, py::handle quill, py::handle quill_version, py::handle home) {
    char buf[32];
    int64_t y = int_attr(day, "year"), m = int_attr(day, "month"), d = int_attr(day, "day");
    std::snprintf(buf, sizeof buf, "%04lld-%02lld-%02lld", static_cast<long long>(y), static_cast<long long>(m),
                  static_cast<long long>(d));
    std::string day_text = buf;
    std::snprintf(buf, sizeof buf, "%04lld%02lld%02lld", static_cast<long long>(y), static_cast<long long>(m),
                  static_cast<long long>(d));
    std::string stamp = buf;
    const Paths paths = day_paths(home, stamp);
    DayScan scan(paths, day_text, int_max_digits(), state->twins);
    without_gil([&] { scan.run(); });
    return scan.build(quill, quill_version);
}

// _read_jsonl and _read_counters. The records are kept in a KeptRef: the
// file is read without the GIL (see core/gil.hpp).
py::list read_records(py::handle path, bool counters) {
    NativePath np = NativePath::from(path);
    size_t max_digits = int_max_digits();
    KeptRef out = KeptRef::steal(PyList_New(0));
    std::optional<LineReader> reader;
    without_gil([&] { reader.emplace(np); });
    if (reader->opened() != LineReader::Opened::Ok) return py::list(out.take());
    Pending type_error;
    Doc doc;
    KeptRef raised;  // the error of keeping a record, which ends the reading
    // Lines are parsed without the GIL; the GIL is taken only to keep a record.
    LineReader::Ended ended = without_gil([&] {
        return reader->lines([&](std::string_view line) {
            if (!doc.parse(line, max_digits) || doc.kind(0) != Kind::Object) return true;
            if (counters) {
                int64_t metric = -1;
                if (!metric_of(doc, metric, type_error)) return false;
                if (metric < 0 || !limit_metric(doc, static_cast<uint32_t>(metric))) return true;
                int64_t labels = doc.find(0, "labels");
                if (labels < 0 || doc.kind(static_cast<uint32_t>(labels)) != Kind::Object) return true;
            } else {
                int64_t tool = doc.find(0, "tool");
                if (tool < 0 || !doc.truthy(static_cast<uint32_t>(tool))) return true;
            }
            return with_gil([&] {
                try {
                    py::object record = json::to_python(doc, 0);
                    if (PyList_Append(out.ptr(), record.ptr()) < 0) throw_py();
                    return true;
                } catch (py::error_already_set& err) {
                    err.restore();
                    raised = KeptRef::steal(PyErr_GetRaisedException());
                    return false;
                }
            });
        });
    });
    if (raised.ptr()) {
        PyErr_SetRaisedException(raised.take().release().ptr());
        throw py::error_already_set();
    }
    if (ended == LineReader::Ended::BadUtf8) raise_decode_error(reader->bad_block(), reader->fault());
    if (type_error) raise(type_error.type, type_error.message);
    return py::list(out.take());  // a read that failed part-way keeps what was read
}

double as_real(py::handle v) {
    double d = PyFloat_AsDouble(v.ptr());
    if (d == -1.0 && PyErr_Occurred()) throw_py();
    return d;
}

py::object pct(py::object values, py::object q) {
    std::vector<double> x;
    for (auto item : values) x.push_back(as_real(item));
    if (x.empty()) return py::none();
    double kq = as_real(q) * 100;
    if (!(kq >= 1 && kq < 100)) raise(PyExc_ValueError, "the percentile must lie between 1 and 99");
    int64_t k = static_cast<int64_t>(kq);
    if (has_nan(x)) return int_of(host_cut_point(x, k));
    std::stable_sort(x.begin(), x.end());
    return int_of(cut_point(x, k));
}

py::object burst_size(py::object n) {
    auto eq = [&](long v) {
        int r = PyObject_RichCompareBool(n.ptr(), py::int_(v).ptr(), Py_EQ);
        if (r < 0) throw_py();
        return r == 1;
    };
    auto le = [&](long v) {
        int r = PyObject_RichCompareBool(n.ptr(), py::int_(v).ptr(), Py_LE);
        if (r < 0) throw_py();
        return r == 1;
    };
    if (eq(1)) return py::str("1");
    if (eq(2)) return py::str("2");
    if (le(5)) return py::str("3-5");
    if (le(10)) return py::str("6-10");
    return py::str("11+");
}

py::object setting_value(py::object value) {
    if (PyBool_Check(value.ptr())) return py::str(value.ptr() == Py_True ? "true" : "false");
    if (PyLong_Check(value.ptr()) || PyFloat_Check(value.ptr())) return from_utf8(str(value));
    if (PyUnicode_Check(value.ptr())) {
        std::string raw = to_utf8(value);
        auto kept = setting_text(raw, state->symbol());
        if (!kept) return py::none();
        return from_utf8(*kept);
    }
    return py::none();
}

py::frozenset frozen(const auto& words) {
    py::set s;
    for (std::string_view w : words) s.add(from_utf8(w));
    return py::frozenset(s);
}

}  // namespace

void bind_summary(py::module_& m) {
    m.attr("SETTING_KEYS") = frozen(kSettingKeys);
    m.attr("_NOT_SYMBOLS") = frozen(kNotSymbols);
    m.attr("_SEQ_GAP_SECONDS") = 1800;
    m.attr("_BURST_GAP_SECONDS") = 300;
    py::dict limit_metrics;
    for (const auto& lm : kLimitMetrics) {
        limit_metrics[from_utf8(lm.counter)] =
            py::make_tuple(from_utf8(lm.short_name), lm.label ? py::object(py::str(lm.label)) : py::none());
    }
    m.attr("_LIMIT_METRICS") = limit_metrics;

    m.def("_read_jsonl", [](py::handle path) { return read_records(path, false); }, py::arg("path"),
          "The records of a metric file whose `tool` is set, in file order; [] when it cannot be opened.");
    m.def("_read_counters", [](py::handle path) { return read_records(path, true); }, py::arg("path"),
          "The limit-counter records of a counter file, in file order; [] when it cannot be opened.");
    m.def("_burst_size", &burst_size, py::arg("n"), "The size class of a burst of n calls.");
    m.def("_pct", &pct, py::arg("values"), py::arg("q"),
          "The q-quantile of the values (linear between neighbours), truncated to an integer; None when empty.");
    m.def("_setting_value", &setting_value, py::arg("value"),
          "The text under which an argument value counts as a setting, or None.");
    m.def("summarize_day", &summarize_day, py::arg("day"), py::arg("quill"), py::arg("quill_version"),
          py::arg("home"), "One day's usage summary: nine lists of rows.");
}

}  // namespace velquin::tally
