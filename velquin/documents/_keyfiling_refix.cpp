// Refixing floor of bond decisions: read from the form's own floor cell, else
// from the wording of the adjustment section and of the report body.
#include "velquin/core/regex.hpp"
#include "velquin/documents/_keyfiling.hpp"

namespace velquin::keyfiling {

// Minimum length, in code points of the cleaned adjustment section, for refix_sources to report
// that section as read. The flag depends only on the section, not on the report body. It picks
// between the "not_found_in_clauses"/"unknown_hint" outcomes and the plain "unknown" one.
constexpr size_t ADJUST_SECTION_MIN_CHARS = 50;
// Window around a matched clause, counted in code points with back_cps/forward_cps. The floor
// patterns search only this window. For a clause match ending at code point 500, the window runs
// from 200 code points before the match start to code point 1400.
constexpr size_t FLOOR_WINDOW_BEFORE = 200;
constexpr size_t FLOOR_WINDOW_AFTER = 900;

// Pasted into the pattern literals by string-literal concatenation. init_refix also exports it as
// _PRICE_WORD.
#define PRICE_WORD R"((?:전환|행사|교환)\s*가(?:액|격))"

// The floor's patterns, compiled with re::twins at module init (State::
// refix_patterns, in this order; the four clause patterns make one tuple).
enum RefixPattern : size_t {
    // Each value indexes State::refix_patterns, so this enum must keep the order of
    // REFIX_PATTERNS. CLAUSE1 to CLAUSE4 are the four "_REFIX_CLAUSE_RES" entries.
    NONE_STATED, NEVER, CLAUSE1, CLAUSE2, CLAUSE3, CLAUSE4, HINT, PCT, FRAC, LIMIT, AMT, PAR, LABEL
};
constexpr re::TwinSpec REFIX_PATTERNS[] = {
    {"_REFIX_NONE_RE",
     R"(시가\s*하락에?\s*따른\s*)" PRICE_WORD
     R"(\s*(?:의\s*)?(?:하향\s*)?조정\s*[:：]?\s*(?:은|을|는)?\s*(?:없(?:음|는|다|으며)|해당\s*사항\s*없|해당\s*없|미적용|적용하지\s*(?:아니|않)|하지\s*(?:아니|않)))"},
    {"_REFIX_NEVER_RE",
     R"(어떠한\s*(?:경우|사유)(?:에도|로도)[^.]{0,40}하향\s*조정(?:되지|하지)\s*(?:아니|않)|시가\s*(?:하락|변동|하회)[^.]{0,40}?조정[^.]{0,20}?(?:적용하지|하지)\s*(?:아니|않))"},
    {"_REFIX_CLAUSE_RES",
     R"(시가\s*하락에?\s*따른\s*)" PRICE_WORD R"(\s*(?:의\s*)?(?:하향\s*)?조정)"},
    {"_REFIX_CLAUSE_RES",
     R"(낮은\s*경우[^.]{0,120}?(?:새로운|조정\s*후)\s*)" PRICE_WORD},
    {"_REFIX_CLAUSE_RES",
     R"(조정\s*한도|시가\s*산정)"},
    {"_REFIX_CLAUSE_RES",
     R"(하향\s*조정(?!\s*(?:되지|하지|된)))"},
    {"_REFIX_HINT_RE",
     R"(시가\s*하락|하향(?!\s*조정된)|리픽싱|시가\s*산정|조정\s*한도|최저\s*한도|낮은\s*경우|하회하는\s*경우|새로운\s*)" PRICE_WORD
     "|" PRICE_WORD R"([^.]{0,40}100\s*분의)"},
    {"_FLOOR_PCT_RE",
     R"((?:발행\s*당시|최초)\s*(?:의\s*)?)" PRICE_WORD R"(\s*(?:\([^)]{0,80}\))?\s*의\s*(\d{2,3}(?:\.\d+)?)\s*%)"},
    {"_FLOOR_FRAC_RE",
     R"((?:발행\s*당시|최초)\s*(?:의\s*)?)" PRICE_WORD R"([^.]{0,40}?100\s*분의\s*(\d{2,3}))"},
    {"_FLOOR_LIMIT_RE",
     R"(조정\s*한도는[^.]{0,60}?)" PRICE_WORD R"([^.%]{0,12}?의\s*(\d{2,3}(?:\.\d+)?)\s*%)"},
    {"_FLOOR_AMT_RE",
     R"(최저\s*조정\s*가(?:액|격)[^0-9.]{0,20}([\d,]{3,})\s*원)"},
    {"_PAR_VALUE_RE",
     R"(액면\s*가(?:액)?\s*(?:보다|이하|미만)[^.]{0,30})"},
    {"_FORM_FLOOR_LABEL_RE",
     R"(시가\s*하락에\s*따른\s*)" PRICE_WORD R"(\s*조정\s*최저\s*조정\s*가액.{0,120}?잔여\s*발행\s*한도\s*\(원\)\s*\S*)"},
};

namespace {

// Reads the twins compiled by init_refix, so it must not be called before that has run.
const re::Regex& pattern(RefixPattern p) { return state().refix_patterns[p]; }

// Up to `n` characters of `s` after byte `at`, cut before the first ".".
std::string_view run_on(std::string_view s, size_t at, size_t n) {
    // forward_cps gives the byte offset n code points past `at`, so the view holds up to n whole
    // code points. For example, at=10 and n=20 over "abc. def" yields "abc".
    std::string_view more = s.substr(at, text::forward_cps(s, at, n) - at);
    size_t dot = more.find('.');
    return dot == std::string_view::npos ? more : more.substr(0, dot);
}

// Builds the dict with the keys in order: value, source, found.
py::dict result(std::string value, const char* source, bool found) {
    return ordered_dict({{"value", from_utf8(value)}, {"source", py::str(source)}, {"found", py::bool_(found)}});
}

std::string price_noun(py::handle form) {
    std::string raw = text_arg(get_field(form, state().s_doc_name));
    std::string name;
    // Whitespace is dropped before the tests, so a spaced name such as "교환 사채" still matches. The
    // 신주인수권 test comes first, and any other name falls back to 전환가액.
    for (auto part : text::split_ws(raw)) name.append(part);
    if (text::contains(name, "신주인수권")) return "행사가액";
    if (text::contains(name, "교환사채")) return "교환가액";
    return "전환가액";
}

std::pair<std::string, bool> refix_sources(py::handle form) {
    auto& st = state();
    py::object adj = find_entry(get_field(form, st.s_entries), {"조정에관한사항"}, {"시가하락", "최저"});
    // With no matching entry, the adjustment part is empty and the reading comes from the body
    // alone.
    std::string adjust = adj.is_none() ? std::string() : clean(text_arg(get_field(adj, st.s_value)));
    std::string whole = text_arg(get_field(form, st.s_text));
    size_t at = whole.find("기타 투자판단에 참고할 사항");
    // The body runs from that heading to the end of the text; without the heading it is empty.
    std::string body = at == std::string::npos ? std::string() : whole.substr(at);
    // The single space keeps the last word of one part from running into the first word of the
    // next.
    std::string reading = adjust + " " + body;
    // Both patterns are blanked with a space before any search. This keeps the form's floor-cell
    // label and the par-value wording out of the clause and floor searches that follow.
    reading = pattern(LABEL).sub(" ", reading);
    reading = pattern(PAR).sub(" ", reading);
    return {reading, text::cp_len(adjust) >= ADJUST_SECTION_MIN_CHARS};
}

// A form's floor cell (an Entry, or None) as the floor reads it.
std::optional<FloorCell> floor_cell(py::handle cell) {
    // None yields nullopt, and refix_floor then reads the body.
    if (cell.is_none()) return std::nullopt;
    return FloorCell{clean(text_arg(get_field(cell, state().s_value))), with_unit(cell)};
}

py::dict refix_floor(py::handle form, const std::optional<FloorCell>& cell) {
    // A form cell that is non-empty and not "-" wins outright, and the body is never read. Order
    // after that: stated none, never, the first matching clause, then the hint test.
    if (cell && !cell->value.empty() && cell->value != "-") return result(cell->shown + " · 서식 칸", "form", true);
    auto [reading, read] = refix_sources(form);
    std::string noun = price_noun(form);
    // One subject for the many searches of the reading text and its windows.
    const re::Subject rt(reading);
    if (auto m = pattern(NONE_STATED).search(rt)) {
        std::string quote = m->str();
        // Unless the match already ends in 음, the quote is extended by up to 20 code points of the
        // following text, stopping before a full stop.
        if (!text::ends_with(quote, "음")) quote += run_on(rt.text(), m->end(), 20);
        return result("시가하락 조정 없음 · 본문 원문: '" + clean(quote) + "'", "body_none", true);
    }
    if (auto m = pattern(NEVER).search(rt)) {
        std::string quote = m->str();
        quote += run_on(rt.text(), m->end(), 10);
        return result("시가하락 조정 없음 · 본문 원문: '" + clean(quote) + "'", "body_none", true);
    }
    // The first clause pattern that matches decides the result, because every branch below
    // returns. Later clause patterns are tried only when earlier ones find nothing.
    for (RefixPattern clause : {CLAUSE1, CLAUSE2, CLAUSE3, CLAUSE4}) {
        auto m = pattern(clause).search(rt);
        if (!m) continue;
        size_t from = text::back_cps(rt.text(), m->start(), FLOOR_WINDOW_BEFORE);
        size_t to = text::forward_cps(rt.text(), m->end(), FLOOR_WINDOW_AFTER);
        const re::Subject window = rt.substr(from, to - from);
        auto p = pattern(PCT).search(window);
        // PCT is tried before FRAC. Group 1 is the number as written, so "…의 70%" gives "70".
        if (!p) p = pattern(FRAC).search(window);
        if (p) return result("발행 당시 " + noun + "의 " + p->str(1) + "% · 본문 조정 조항에서 읽음", "body_clause", true);
        // LIMIT does not state which price the percentage applies to, hence the note asking to
        // check the original.
        if (auto l = pattern(LIMIT).search(window))
            return result(noun + "의 " + l->str(1) + "% · 본문 조정한도 문구에서 읽음(기준 가액은 원문 확인)",
                          "body_clause", true);
        // Group 1 is the amount as written, commas kept, in won.
        if (auto a = pattern(AMT).search(window))
            return result(a->str(1) + " (원) · 본문 조정 조항에서 읽음", "body_clause", true);
        // A clause was found but no floor, so found is false.
        return result(std::string(MISSING) + " · 본문에 하향 조정 조항은 있지만 최저 한도를 찾지 못했어요",
                      "body_clause_no_floor", false);
    }
    // The adjustment section is long enough and holds no hint word. This is reported as a finding
    // (found=true) even though no floor is given.
    if (read && !pattern(HINT).contains(rt))
        return result("하향 조정 조항을 찾지 못했어요 · 본문 조정 조항을 확인했어요. 원문 확인을 권해요",
                      "not_found_in_clauses", true);
    if (read)
        return result(std::string(MISSING) + " · 본문 조정 조항에 하향 조정으로 볼 수 있는 표현이 있어요. find='" +
                          noun + "' 로 확인해 주세요",
                      "unknown_hint", false);
    // The adjustment section is missing or shorter than ADJUST_SECTION_MIN_CHARS, and no clause
    // matched.
    return result(std::string(MISSING) + " · 본문에서 " + noun + " 조정 조항을 찾지 못했어요", "unknown", false);
}

}  // namespace

// Wraps refix_floor's dict into the state's SummaryRow, labelled with f's name.
py::object refix_row(py::handle form, py::handle f, const std::optional<FloorCell>& cell) {
    auto& st = state();
    py::dict res = refix_floor(form, cell);
    return st.SummaryRow(get_field(f, st.s_name), res["value"], res["source"], res["found"]);
}

void init_refix(py::module_& m) {
    m.attr("_ADJUST_SECTION_MIN_CHARS") = ADJUST_SECTION_MIN_CHARS;
    m.attr("_FLOOR_WINDOW_BEFORE") = FLOOR_WINDOW_BEFORE;
    m.attr("_FLOOR_WINDOW_AFTER") = FLOOR_WINDOW_AFTER;
    m.attr("_PRICE_WORD") = from_utf8(PRICE_WORD);
    // Registers each pattern attribute on the module and keeps the compiled twins in order.
    // Everything that calls pattern() depends on this line.
    state().refix_patterns = re::twins(m, REFIX_PATTERNS);

    m.def("refix_floor", [](py::handle form, py::handle cell) { return refix_floor(form, floor_cell(cell)); },
          py::arg("form"), py::arg("cell"));
    m.def("_refix_sources", [](py::handle form) {
        auto [reading, read] = refix_sources(form);
        return py::make_tuple(from_utf8(reading), py::bool_(read));
    }, py::arg("form"));
    m.def("_price_noun", [](py::handle form) { return from_utf8(price_noun(form)); }, py::arg("form"));
    m.def("_refix_row", [](py::handle form, py::handle f) {
        auto& st = state();
        // The floor cell is the form entry picked by f's include and exclude words; None leads to
        // the body reading.
        return refix_row(form, f, floor_cell(find_entry(get_field(form, st.s_entries), words_arg(get_field(f, st.s_include)),
                                                        words_arg(get_field(f, st.s_exclude)))));
    }, py::arg("form"), py::arg("f"));

    // Test hook: the PCRE2 twin of a named pattern attribute, searched over `text`:
    // None, or (start, end, groups) in code points. "_REFIX_CLAUSE_RES0" to "3"
    // name the members of that tuple attribute.
    m.def("_twin_search", [](const std::string& name, py::handle subject) {
        auto& st = state();
        std::string_view attr = name;
        size_t k = 0;
        // Eighteen characters means the seventeen-character tuple name plus one digit. That digit
        // selects the tuple member; every other name uses member 0.
        if (attr.starts_with("_REFIX_CLAUSE_RES") && attr.size() == 18 && text::is_ascii_digit(attr.back())) {
            k = static_cast<size_t>(attr.back() - '0');
            attr.remove_suffix(1);
        }
        const re::Regex* rx = nullptr;
        // Lookup tries the refix twins first, then text_patterns. at() throws out_of_range for an
        // unknown name, and the loop moves on to the next set.
        for (const re::Twins* twins : {&st.refix_patterns, &st.text_patterns}) {
            try {
                rx = &twins->at(attr, k);
                break;
            } catch (const std::out_of_range&) {
            }
        }
        if (!rx) throw py::key_error(name);
        std::string s = to_utf8(subject);
        auto mt = rx->search(s);
        if (!mt) return py::object(py::none());
        py::list groups;
        for (int g = 1; g <= mt->group_count(); ++g)
            groups.append(mt->matched(g) ? py::object(from_utf8(mt->group(g))) : py::object(py::none()));
        // Offsets are code points, not bytes. An unmatched group appears as None.
        return py::object(py::make_tuple(mt->cp_start(), mt->cp_end(), py::tuple(groups)));
    }, py::arg("name"), py::arg("text"));
}

}  // namespace velquin::keyfiling
