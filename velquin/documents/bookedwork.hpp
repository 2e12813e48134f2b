// Backlog table layer of `_bookedwork`: the C++ view of document tables and the
// readers that the series (bookedwork_read.cpp) and the snapshot
// (bookedwork_snapshot*.cpp) share.
//
// Conventions
// - Texts are UTF-8 views. A table or row is converted from Python once per
//   top-level call (load_table / load_row); everything below works on the
//   converted form and never calls back into Python, except where noted.
// - "Space-free" means every U+0020 removed and nothing else changed.
// - "None" results are std::nullopt; a unit is a view of one of the static
//   canonical unit literals (never dangling).
// - Row positions are size_t indexes into Rows; the Python row objects are kept
//   in Table::row_objs so a reader can hand back "the row itself".
#pragma once
#include <array>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "velquin/core/py.hpp"
#include "velquin/core/regex.hpp"
#include "velquin/core/state.hpp"

namespace velquin::bookedwork {

// A keyword table as the tuple of str the module exposes.
template <size_t N>
pybind11::tuple words_tuple(const std::array<std::string_view, N>& words) {
    pybind11::tuple t(N);
    for (size_t k = 0; k < N; ++k) t[k] = from_utf8(words[k]);
    return t;
}

// ----------------------------------------------------------------------------
// Keyword tables (module constants, same order as the Python tuples)

inline constexpr std::array<std::string_view, 5> BACKLOG_KEYWORDS = {
    "수주잔고", "수주잔액", "계약잔액", "계약잔고", "남은 수행의무"};
inline constexpr std::array<std::string_view, 4> ENDING_BALANCE_KEYWORDS = {
    "기말계약잔액", "기말공사계약잔액", "기말공사 계약잔액", "기말잔액"};
inline constexpr std::array<std::string_view, 4> TOTAL_LABELS = {"합계", "총계", "계", "소계"};
inline constexpr std::array<std::string_view, 10> ROLLFORWARD_STAGE_WORDS = {
    "기초", "증감", "수익인식", "이월", "취득", "처분", "상각", "설정", "환입", "대체"};
inline constexpr std::array<std::string_view, 10> ROLLFORWARD_NOISE = {
    "손실충당금", "대손충당금", "충당부채", "이연법인세", "상각누계액",
    "감가상각",   "손상차손",   "사용권자산", "리스부채",   "주식선택권"};
inline constexpr std::array<std::string_view, 3> OPENING_BALANCE_KEYWORDS = {"기초", "전기이월",
                                                                             "기초잔액"};
inline constexpr std::array<std::string_view, 10> PERIOD_HEADER_WORDS = {
    "당기", "전기", "당반기", "전반기", "당분기", "전분기", "당해", "전년", "기초", "기말"};
inline constexpr std::array<std::string_view, 11> METRIC_HEADER_WORDS = {
    "수주총액", "기납품액", "수량",   "금액",   "일자", "납기",
    "진행률",   "비고",     "발주처", "공사명", "품목"};
inline constexpr int HEADER_SEARCH_DEPTH = 6;
inline constexpr std::array<std::string_view, 13> BARE_UNIT_TOKENS = {
    "백만원", "천원", "억원", "원", "백만달러", "천달러", "달러",
    "백만불", "천불", "USD",  "US$", "천USD",   "백만USD"};
struct UnitAlias {
    std::string_view alias;
    std::string_view unit;
};
inline constexpr std::array<UnitAlias, 11> FOREIGN_UNITS = {{
    {"백만달러", "백만달러"}, {"백만불", "백만달러"}, {"백만US$", "백만달러"}, {"백만USD", "백만달러"},
    {"천달러", "천달러"},     {"천불", "천달러"},     {"천USD", "천달러"},     {"천US$", "천달러"},
    {"USD", "달러"},          {"달러", "달러"},       {"US$", "달러"},
}};

// Pattern texts of the module's compiled-pattern constants. Python sees the
// host's re.Pattern of each; the C++ readers match with its PCRE2 twin.
inline constexpr const char* UNIT_CONTEXT_PATTERN = "단위[:：]?([^)\\]]{0,24})";
inline constexpr const char* NUMBER_PATTERN = "-?\\d+(?:,\\d{3})*(?:\\.\\d+)?";
inline constexpr const char* PLAIN_NUMBER_PATTERN =
    "^-?\\d{1,3}(?:,\\d{3})*(?:\\.\\d+)?$|^-?\\d+(?:\\.\\d+)?$";
inline constexpr const char* PAREN_NUMBER_PATTERN =
    "^\\((\\d{1,3}(?:,\\d{3})*(?:\\.\\d+)?|\\d+(?:\\.\\d+)?)\\)$";
inline constexpr const char* COMPOUND_AMOUNT_PATTERN =
    "^(?:약)?((?:\\d[\\d,]*(?:\\.\\d+)?(?:조|억원|억))+)(?:원)?$";
inline constexpr const char* COMPOUND_PART_PATTERN = "(\\d[\\d,]*(?:\\.\\d+)?)(조|억원|억)";
inline constexpr const char* PERIOD_PATTERN =
    "(?P<year>20\\d{2})(?:[./-]?(?P<month>0[1-9]|1[0-2]))?";
inline constexpr const char* TOTAL_REF_PATTERN = "\\([^()]*\\)$";

// The module's patterns: each is compiled once, at the module's init, by
// re::twins (its re.Pattern attribute for Python, its PCRE2 twin for the
// readers, read by pattern()).
enum class Pat : size_t {
    unit_context, number, plain_number, paren_number, compound_amount, compound_part, period, total_ref
};
inline constexpr re::TwinSpec PATTERNS[] = {
    {"_UNIT_CONTEXT_RE", UNIT_CONTEXT_PATTERN},       {"_NUMBER_RE", NUMBER_PATTERN},
    {"_PLAIN_NUMBER_RE", PLAIN_NUMBER_PATTERN},       {"_PAREN_NUMBER_RE", PAREN_NUMBER_PATTERN},
    {"_COMPOUND_AMOUNT_RE", COMPOUND_AMOUNT_PATTERN}, {"_COMPOUND_PART_RE", COMPOUND_PART_PATTERN},
    {"_PERIOD_RE", PERIOD_PATTERN},                   {"_TOTAL_REF_RE", TOTAL_REF_PATTERN},
};

// ----------------------------------------------------------------------------
// Module state

struct State {
    py::module_ module;
    re::Twins patterns;  // in the order of PATTERNS
    // The records (set by the module's init once they are made).
    py::object point_cls;     // BookedworkPoint
    py::object snapshot_cls;  // BacklogSnapshot
    py::object series_cls;    // BookedworkSeries
    // The module's own functions as first defined: a reader asks the module for
    // the function at call time and reads in C++ while it is still this one, so
    // that a stand-in put in its place is honoured.
    py::object extract_fn;         // _extract_from_table
    py::object detail_extract_fn;  // _contract_detail_extract
    py::object choose_ending_fn;   // _choose_ending_table
    py::object context_fn;         // _table_has_backlog_context
    py::object intangible_fn;      // _is_intangible_backlog_table
    py::object fallback_fn;        // _fallback_value_from_table
    py::object ending_fn;          // _ending_value_from_table
    py::object opening_fn;         // _opening_value_from_table
};
extern ModuleState<State> state;

inline const re::Regex& pattern(Pat p) { return state->patterns[static_cast<size_t>(p)]; }

// ----------------------------------------------------------------------------
// Converted rows and tables

using Row = std::span<const std::string_view>;

// The rows of one table: cells stored flat, row k is cells[starts[k]..starts[k+1]).
class Rows {
  public:
    size_t size() const { return starts_.empty() ? 0 : starts_.size() - 1; }
    bool empty() const { return size() == 0; }
    Row operator[](size_t k) const {
        return Row(cells_.data() + starts_[k], starts_[k + 1] - starts_[k]);
    }

    // Sets the flat cells and the row starts (starts.size() == rows + 1).
    void assign(std::vector<std::string_view> cells, std::vector<size_t> starts) {
        cells_ = std::move(cells);
        starts_ = std::move(starts);
    }

  private:
    std::vector<std::string_view> cells_;
    std::vector<size_t> starts_;
};

// A DocumentTable read once: caption, basis, unit_hint as text, rows converted.
// `obj` is the table object itself (e.g. for reading `intro`, see intro()),
// `row_objs[k]` the Python object of row k (identity kept for results).
struct Table {
    py::object obj;
    std::string caption;
    std::string basis;
    std::string unit_hint;
    Rows rows;
    std::vector<py::object> row_objs;

    Table() = default;
    Table(const Table&) = delete;
    Table& operator=(const Table&) = delete;
    Table(Table&&) = default;
    Table& operator=(Table&&) = default;

    // The table's `intro` attribute as text (read from `obj` on demand).
    std::string intro() const;

    std::vector<char> arena;  // storage behind every cell view (a vector: moves keep it in place)
};

// Reads `caption`, `rows`, `basis` and `unit_hint` of any object that has them
// (duck-typed). Raises TypeError (error_already_set) for a non-text cell or field.
Table load_table(py::handle table);

// A free-standing list of rows (e.g. the `rows` argument of a header search),
// converted once; row_objs as in Table.
struct RowsBuf {
    Rows rows;
    std::vector<py::object> row_objs;
    std::vector<char> arena;
};
RowsBuf load_rows(py::handle rows);

// One Python row (list of str) converted; `cells` views into `arena`.
struct RowBuf {
    std::vector<char> arena;
    std::vector<std::string_view> cells;
    Row row() const { return Row(cells.data(), cells.size()); }
};
RowBuf load_row(py::handle row);

// ----------------------------------------------------------------------------
// Small text helpers

std::string space_free(std::string_view s);
// Appends `s` without its U+0020 characters.
void append_space_free(std::string& out, std::string_view s);
bool contains_any(std::string_view text, std::span<const std::string_view> words);

// ----------------------------------------------------------------------------
// Units and amounts

using Unit = std::optional<std::string_view>;  // nullopt: no unit declared

// The canonical unit that a text declares (after the word 단위, or a bare unit token).
Unit unit_from_text(std::string_view text);
// First canonical unit contained in the text (dollar aliases first).
Unit match_unit(std::string_view normalized);
// Caption, then each cell of the first three rows, then unit_hint.
Unit table_unit(const Table& table);
bool is_foreign_unit(Unit unit);
bool is_foreign_unit(std::string_view unit);
std::string foreign_unit_warning(std::string_view unit);

// Why an amount was refused; the text is the ValueError message of the Python entry.
enum class AmountError { none, empty, not_found, label };
const char* amount_error_text(AmountError err);
// The amount of a cell in 억원 (dollar units and undeclared units leave the
// number as written). nullopt when refused; `err` (optional) tells why.
std::optional<double> amount_to_eok(std::string_view value, Unit default_unit,
                                    AmountError* err = nullptr);
// A two-or-more-part amount such as '3조2474억' (text already space-free).
std::optional<double> compound_amount(std::string_view text);
bool looks_numeric(std::string_view value);
// One plain signed number; '(1,234)' is -1234.0; None for everything else.
std::optional<double> plain_number(std::string_view cell);
// The row's cells joined contain a won word (조, 억원, 억, 백만원, 천원, 원).
bool row_has_inline_unit(Row row);
// '12,345' for integral values, else one decimal ('1,234.6'); calls the host.
std::string format_value(double value);

// ----------------------------------------------------------------------------
// Periods and header rows

// 'YYYY' or 'YYYY.MM' of a label, nullopt when it names no period.
std::optional<std::string> normalize_period(std::string_view value);
// The period axis, the current-period column and the header axis also count a
// header's fiscal-period ordinals ("제55기", "제 55(당)기", "제56기 3분기") as
// periods where they stand as a filing's periods: one of them marked 당/전/전전
// or naming a part of the fiscal year (3분기, 반기, 연간, 누적, 3개월, 말), or
// their numbers falling by one from left to right. A period word (당기, 전기말)
// counts where it stands as a word of the cell, not inside a longer word
// (전기차). A column headed by a change (증감, 차이, 전년대비, 전기비) or by a rate
// or a share (증감률, 비중, 구성비, YoY, '(%)') is never the current column, and
// the header axis leaves it out (balance_value_from_row never sums it, nor a
// column whose figures are the difference of two periods).
bool is_label_row(Row row);
bool is_period_axis(Row header);
// Header searches over rows above `before` (only indexes < before, >= 0, < rows.size()).
std::optional<size_t> nearest_period_header(const Rows& rows, long long before);
std::optional<size_t> nearest_header(const Rows& rows, long long before);
std::optional<size_t> current_period_index(Row header);

// ----------------------------------------------------------------------------
// Words of a header cell

// A column that compares rather than states an amount: a change between
// periods (증감, 전기비, 증가(감소)) or a rate or a share (증감률, 회전율, 환율,
// 비중, 구성비, YoY, '(%)'). A word that names a thing is none whatever its
// last syllable (산업설비, 항공정비, 에너지효율, 법률: a closed list, not
// 건설비 nor 현장경비), where the cell says its name and nothing more (not
// 경비(비율), 장비(대), 전년비 경비).
enum class Comparing { none, change, rate };
Comparing comparing(std::string_view cell);
// The same, and where the words name neither a ratio nor a thing, that they
// leave the reading open (`open`: 한율, 투자율, 대환율), so that the table's
// figures read it; `rate_like`: its word ends as words of ratios do (율, 률,
// 비), whatever it names; `as_before`: a line by the mark of a company's name
// on a word of no ratio (나비(주), 한율 (주)), its figures read as such a
// column's always were.
struct Compared {
    Comparing kind = Comparing::none;
    bool open = false;
    bool rate_like = false;
    bool as_before = false;
    // The cell is one of the closed list of things whose word ends as a
    // ratio's does (산업설비, 의료장비, 에너지효율), whole and alone.
    bool listed = false;
};
Compared compared(std::string_view cell);
// How a header block reads a column (`marks` below, one per column): as its
// words say, a change (its figures are the difference of two periods,
// whatever its words), or, of a column whose words leave it open, a rate (its
// figures are percentages beside amounts) or a line whose figures written
// after a mark of a negative (▼427,093) are amounts.
inline constexpr char kAsWorded = 0;
inline constexpr char kChangeByFigures = 1;
inline constexpr char kRateByFigures = 2;
inline constexpr char kAmountsByFigures = 3;
// What the column of `cell` compares, read with its mark (absent: as worded;
// a column left open reads as a line).
Comparing column_comparing(std::string_view cell, std::span<const char> marks, size_t k);
// How a header cell names a period among the cells it stands with (an ordinal
// stands as a period only among others): by a date, an ordinal or a period
// word (`period`), by 기초 or 기말 alone (`balance`: a stage of a roll-forward
// as much as a period), or not at all.
enum class PeriodName { none, balance, period };
std::vector<PeriodName> period_names(std::span<const std::string_view> cells);
// Cells (as written) that all name periods and are not the lines of one period
// ('조선 당분기 | 해양 당분기').
bool cells_name_periods(std::span<const std::string_view> cells);
// The cell says more than a period would: a word of its own outside
// parentheses ('조선'), where '3개월', '누적' and '(2024년)' say no more.
bool says_more(std::string_view cell);
// A label row holding 구분, 합계 or a backlog word: the rows below it are read under it.
bool is_named_header_row(Row row);

// ----------------------------------------------------------------------------
// Header axis, value column and balance-row value

enum class AxisKind { none, period, segment };

// What a reading of a balance leaves to check: the business lines it added up
// differ from the table's own total beyond the table's rounding (amounts in
// 억원, or in the table's foreign unit).
struct LineCheck {
    double lines = 0.0;
    double total = 0.0;
};
// Where the header names the current period and the balances chain to another
// column as the latest: the header's column kept, the chain's set aside (the
// two header cells as written).
struct OrderCheck {
    std::string named;
    std::string chained;
};
// What a reading leaves to say: either, both or none.
struct Check {
    std::optional<LineCheck> lines;
    std::optional<OrderCheck> order;
};

// A header row read with the rows it governs (bookedwork_columns.cpp).
class HeaderBlock;
// The header blocks of one table, each read once, when first asked for.
class HeaderBlocks {
  public:
    explicit HeaderBlocks(const Rows& rows);
    ~HeaderBlocks();
    HeaderBlocks(const HeaderBlocks&) = delete;
    HeaderBlocks& operator=(const HeaderBlocks&) = delete;
    const HeaderBlock& at(size_t header_index);

  private:
    const Rows& rows_;
    std::unordered_map<size_t, std::unique_ptr<HeaderBlock>> blocks_;
};

// Amount of rows[row_index] in 억원 (row_index must be a valid index).
std::optional<double> balance_value_from_row(const Rows& rows, size_t row_index, Unit default_unit);
// The same under a known header, its block read once for every row of the table.
std::optional<double> balance_value_under(const Rows& rows, size_t row_index, std::optional<size_t> header_index,
                                          Unit default_unit, HeaderBlocks& blocks, Check* check = nullptr);
std::optional<size_t> preferred_value_index(Row header, Row row);
size_t amount_column(const Rows& rows, std::optional<size_t> header_index, size_t index);
// The row below a header names an amount sub-column: a label row whose cells,
// joined without their blanks, hold "금액".
bool names_amount(Row sub);
// In such a row, the "금액" cell at `index` or one to its right, else `index`.
// `index` may be any Py_ssize_t; a negative one counts from the end when
// `python_indexing` (IndexError below the row's start), else is passed over.
long long amount_column_in(Row sub, long long index, bool python_indexing);
AxisKind header_axis_kind(Row header);
// The axis and the current column with the columns read as `marks` say.
AxisKind header_axis_kind(Row header, std::span<const char> marks);
std::optional<size_t> current_period_index(Row header, std::span<const char> marks);
// The current column where the header's own words name it: a current-period
// word (당기, 당분기), an ordinal marked 당, or, where every column is an ordinal
// or every column a date, the highest ordinal or the latest date that no other
// column shares; nullopt where the header leaves it open (9월말 | 6월말).
std::optional<size_t> named_current_period(Row header, std::span<const char> marks);
// The cell holds a current-period word (당기, 당반기, 당분기, 당해) as a word of its own.
bool names_current_period_word(std::string_view cell);

// ----------------------------------------------------------------------------
// Table and row tests

bool table_has_backlog_context(const Table& table);
bool is_intangible_backlog_table(const Table& table);
bool is_opening_balance_row(Row row);
bool is_ending_balance_row(Row row);
bool is_total_row(std::span<const std::string_view> labels);
// A total of everything above it, not of a part: some label, its trailing note
// removed, reads 합계, 총계, 계 or 총합계 with nothing before it (not 소계,
// 제품합계, 국내 합계).
bool is_grand_total_row(std::span<const std::string> labels);
bool is_rollforward_header(std::span<const std::string_view> normalized);
bool is_rollforward_header(std::span<const std::string> normalized);
bool is_header_backlog_value_row(const Rows& rows, size_t row_index);
// The same under a header already found (`header`: its index, or none).
bool is_header_backlog_value_row_under(const Rows& rows, size_t row_index, std::optional<size_t> header);

// ----------------------------------------------------------------------------
// Balance readers of a table (bookedwork_columns.cpp, but the itemized sum)

struct Reading {
    double value;
    size_t row;  // index into table.rows / table.row_objs
};
std::optional<Reading> ending_value_from_table(const Table& table);
// The ending balance of a roll-forward laid out by columns (구분 | 기초 수주잔고 |
// 신규 수주 | 매출 인식 | 기말 수주잔고, one row per business line): the ending
// column of its grand-total row.
std::optional<Reading> column_rollforward_ending(const Table& table, Unit unit, Check* check = nullptr);
// What the reading (value, row `row_index`) of a table leaves to check, if
// that is how the table's readers read it.
Check reading_check(const Table& table, size_t row_index, double value);
std::optional<Reading> fallback_value_from_table(const Table& table);
std::optional<double> opening_value_from_table(const Table& table);
std::optional<double> itemized_backlog_sum(const Table& table, Unit default_unit);  // bookedwork_read.cpp
// The (value, row) pair of a reading as Python sees it.
py::tuple reading_tuple(const Table& table, const Reading& reading);

// ----------------------------------------------------------------------------
// Series

// The first BACKLOG_KEYWORDS word in the row's cells joined with one space.
std::optional<std::string_view> metric_name(Row row);

struct RawPoint {
    std::string period;
    double value;
};
// The (period, amount) pairs of a value row under a period header of its width.
std::vector<RawPoint> points_from_row(Row header, Row row, Unit default_unit);
// The points as a list of BookedworkPoint.
py::list point_list(const std::vector<RawPoint>& points);
// A unit as Python sees it: str, or None.
py::object unit_obj(Unit u);
// The series of one table, or None. `limit` is applied as points[-limit:].
// With a series, `dated` (when given) tells whether every period column of its
// header names a date (no fiscal ordinal without a year among them).
py::object extract_from_table(const Table& t, py::handle limit, bool* dated = nullptr);

// Markdown of a series (bookedwork_report.cpp).
// "[기간]" when some point's period holds a full stop, else "[연간]".
const char* period_scope(py::handle points);
py::str format_series(py::handle corp_code, py::handle report_name, py::handle rcept_no, py::handle series,
                      py::handle sources);

// ----------------------------------------------------------------------------
// Records of the module

// BookedworkPoint(period=period, value=value)
py::object new_point(py::handle period, double value);

// Defined by the snapshot side; called at the end of the module's init.
void register_snapshot(py::module_& m);
// The value of one of the snapshot side's module constants (_DETAIL_HEADER_WORDS,
// _ASSUMED_UNIT_WARNING, _IDENTITY_MIN_VALUE, _MAX_TOTAL_ROWS_TO_COMBINE,
// _ENDING_COLUMN_KEYWORDS, _PARTIAL_SCOPE_MARKERS), for the module's init.
py::object snapshot_constant(const char* name);
// The Python entries of the table readers and the series (bookedwork_read_py.cpp).
void register_read(py::module_& m);

}  // namespace velquin::bookedwork
