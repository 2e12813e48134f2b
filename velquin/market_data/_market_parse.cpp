// Reading the exchange's listed-company page into the market map.
//
// The page is parsed as lxml's html.fromstring() parses a str: libxml2's HTML
// parser with lxml's options (recover, no network, compact; every error and
// warning silenced on the context), fed with the str's own PEP 393 buffer under
// the encoding name lxml gives that buffer. A charset in the page's meta tags is
// therefore ignored, and broken markup is repaired exactly as lxml repairs it.
// The rows are then read as the XPath walk "//table//tr", ".//th", ".//td" and
// text_content() read them, on the tree the parser's SAX events describe.
//
// Bounds. The tree stops at the depth where libxml2's DOM builder stops it
// (256 levels: no huge-tree option, as lxml's HTML parser), so a 100,000-deep
// page is cut where lxml cuts it. The parser's duplicate-attribute check is
// quadratic in the attributes of one start tag: a linear pre-scan bounds that
// work, and a page past the bound is unreadable. Scanning and copying cell texts
// each have a budget proportional to the page; past it the page is unreadable
// too. An unreadable page gives no listings.
#include <Python.h>
#include <libxml/HTMLparser.h>
#include <libxml/parser.h>
#include <libxml/parserInternals.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <new>

#include "velquin/core/budget.hpp"
#include "velquin/core/gil.hpp"
#include "velquin/core/py.hpp"
#include "velquin/core/text.hpp"
#include "velquin/market_data/_market.hpp"

namespace velquin::market {
namespace {

// The header texts that name the columns read, and the columns of the list's
// standard layout used when a name is missing.
constexpr std::string_view kCodeHeader = "종목코드";
constexpr std::string_view kSectorHeader = "업종";
constexpr std::string_view kProductHeader = "주요제품";
constexpr size_t kCodeColumn = 2, kSectorColumn = 3, kProductColumn = 4;
constexpr size_t kCodeWidth = 6;

// ---------------------------------------------------------------- the source

// A str's characters as lxml hands them to libxml2.
struct Source {
    const void* data;
    size_t bytes;
    const char* encoding;
    int kind;
    size_t length;  // code points
};

Source source_of(PyObject* text) {
    Source s{};
    s.kind = PyUnicode_KIND(text);
    s.length = static_cast<size_t>(PyUnicode_GET_LENGTH(text));
    s.data = PyUnicode_DATA(text);
    switch (s.kind) {
        case PyUnicode_1BYTE_KIND:
            s.encoding = PyUnicode_MAX_CHAR_VALUE(text) <= 127 ? "UTF-8" : "ISO-8859-1";
            s.bytes = s.length;
            break;
        case PyUnicode_2BYTE_KIND:
            s.encoding = PY_BIG_ENDIAN ? "UTF-16BE" : "UTF-16LE";
            s.bytes = s.length * 2;
            break;
        default:
            s.encoding = PY_BIG_ENDIAN ? "UTF-32BE" : "UTF-32LE";
            s.bytes = s.length * 4;
            break;
    }
    return s;
}

// Calls f(const C* chars, size_t length) with the buffer's code-unit type.
template <class F>
decltype(auto) with_chars(const Source& s, F&& f) {
    switch (s.kind) {
        case PyUnicode_1BYTE_KIND:
            return f(static_cast<const Py_UCS1*>(s.data), s.length);
        case PyUnicode_2BYTE_KIND:
            return f(static_cast<const Py_UCS2*>(s.data), s.length);
        default:
            return f(static_cast<const Py_UCS4*>(s.data), s.length);
    }
}

// lxml refuses a str that opens with an XML declaration naming an encoding
// (ValueError): the match of ^(<\?xml[^>]+)\s+encoding\s*=\s*["'][^"']*["'],
// with \s as Python's str patterns read it.
template <class C>
bool has_encoding_declaration(const C* s, size_t n) {
    static constexpr char kOpen[] = "<?xml";
    static constexpr char kWord[] = "encoding";
    if (n < 5) return false;
    for (size_t i = 0; i < 5; ++i)
        if (s[i] != static_cast<C>(kOpen[i])) return false;
    auto quote = [](char32_t c) { return c == '"' || c == '\''; };
    size_t last_quote = 0;  // one past the last quote character, 0 for none
    for (size_t i = n; i > 0; --i) {
        if (quote(s[i - 1])) {
            last_quote = i;
            break;
        }
    }
    // [^>]+ takes s[5, i) with i >= 6; \s+ then ends right before "encoding".
    for (size_t i = 5; i < n && s[i] != '>'; ++i) {
        if (i < 6 || !text::is_space(s[i]) || i + 1 + 8 > n) continue;
        size_t k = i + 1;
        bool word = true;
        for (size_t j = 0; j < 8 && word; ++j) word = s[k + j] == static_cast<C>(kWord[j]);
        if (!word) continue;
        size_t p = k + 8;
        while (p < n && text::is_space(s[p])) ++p;
        if (p >= n || s[p] != '=') continue;
        ++p;
        while (p < n && text::is_space(s[p])) ++p;
        if (p >= n || !quote(s[p])) continue;
        // [^"']*["']: any later quote character closes it.
        if (last_quote > p + 1) return true;
    }
    return false;
}

// ---------------------------------------------------------------- attribute work

// libxml2 (2.9) parses the attributes of a start tag one by one and compares
// each name with every earlier one of the same tag (then appends it to the
// element's attribute list, walking that list): k attributes cost about
// k * (k + the lengths of their names). This follows the parser's start-tag
// syntax (htmlParseStartTag) from every "<" + name character of the text,
// wherever it stands, so every tag the parser really reads is among them and
// counted in full; tags read from the same point on share their work. The sum
// over all of them is an upper bound of the parser's attribute work.
enum State : uint8_t {
    TagName,    // in the element name
    AttrName,   // in an attribute name
    AfterName,  // blanks after an attribute name
    AfterEq,    // blanks after "="
    DQuoted,    // in a "..." value
    SQuoted,    // in a '...' value
    Unquoted,   // in an unquoted value
    Bogus,      // skipping a token that is not an attribute
    Blanks,     // blanks before the next attribute
    Head,       // at the next attribute, or the tag's end
};

// Every tag followed from its "<" is a member; members in the same state at the
// same place behave alike from there on, so a group keeps only sums: members
// n, attributes K = sum k, name weight W = sum w, and KW = sum k*w (the bound
// of one tag's work is k*w).
struct Group {
    State state = TagName;
    int len = 0;  // characters of the current name (TagName, AttrName)
    double n = 0, k = 0, w = 0, kw = 0;

    bool same_place(const Group& o) const { return state == o.state && len == o.len; }
    void absorb(const Group& o) {
        n += o.n;
        k += o.k;
        w += o.w;
        kw += o.kw;
    }
    // Every member reads one more attribute (weight 1 for the comparison).
    void attribute() {
        kw += k + w + n;
        k += n;
        w += n;
    }
    // Every member's current name grows by one character.
    void name_char() {
        kw += k;
        w += n;
    }
};

constexpr int kNameMax = 100;  // libxml2 cuts names there (HTML_PARSER_BUFFER_SIZE)

inline bool blank(char32_t c) { return c == 0x20 || c == 0x09 || c == 0x0A || c == 0x0D; }
inline bool ascii_letter(char32_t c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
inline bool name_start(char32_t c) { return ascii_letter(c) || c == '_' || c == ':' || c == '.'; }
inline bool name_char(char32_t c) {
    return ascii_letter(c) || (c >= '0' && c <= '9') || c == ':' || c == '-' || c == '_' || c == '.';
}

// Moves the group over character `c` (`next` follows it), through the states
// the parser passes without reading; false when its tags end here, their work
// then added to `total`.
inline bool step(Group& g, char32_t c, char32_t next, double& total) {
    const bool tag_end = c == 0 || c == '>' || (c == '/' && next == '>');
    for (;;) {
        switch (g.state) {
            case TagName:
                if (name_char(c) && g.len < kNameMax) {
                    ++g.len;
                    return true;
                }
                g.state = Blanks;
                g.len = 0;
                continue;
            case AttrName:
                if (name_char(c) && g.len < kNameMax) {
                    g.name_char();
                    ++g.len;
                    return true;
                }
                g.state = AfterName;
                g.len = 0;
                continue;
            case AfterName:
                if (blank(c)) return true;
                if (c == '=') {
                    g.state = AfterEq;
                    return true;
                }
                g.state = Blanks;
                continue;
            case AfterEq:
                if (blank(c)) return true;
                if (c == '"' || c == '\'') {
                    g.state = c == '"' ? DQuoted : SQuoted;
                    return true;
                }
                g.state = Unquoted;
                continue;
            case DQuoted:
            case SQuoted:
                if (c == 0) {
                    g.state = Blanks;
                    continue;
                }
                if (c == (g.state == DQuoted ? U'"' : U'\'')) g.state = Blanks;
                return true;
            case Unquoted:
                if (c == 0 || c == '>' || blank(c)) {
                    g.state = Blanks;
                    continue;
                }
                return true;
            case Bogus:
                if (tag_end || blank(c)) {
                    g.state = Blanks;
                    continue;
                }
                return true;
            case Blanks:
                if (blank(c)) return true;
                g.state = Head;
                continue;
            case Head:
                if (tag_end) {
                    total += g.kw;
                    return false;
                }
                if (name_start(c)) {
                    g.attribute();
                    g.state = AttrName;
                    g.len = 0;
                } else {
                    g.state = Bogus;
                }
                continue;
            default:
                return true;
        }
    }
}

template <class C>
double attribute_work_of(const C* s, size_t n) {
    std::vector<Group> live, next_live;
    double total = 0;
    auto at = [&](size_t i) -> char32_t { return i < n ? static_cast<char32_t>(s[i]) : 0; };
    size_t p = 0;
    while (p <= n) {
        if (live.empty()) {
            // Outside every tag: on to the next "<" + name character.
            while (p < n && s[p] != '<') ++p;
            if (p >= n) break;
            ++p;
            if (!name_start(at(p))) continue;
        } else if (live.size() == 1) {
            // One tag followed: runs of ordinary characters in one step.
            Group& g = live[0];
            const size_t from = p;
            // (Runs stop at "<"; the character after one is where a tag may start.)
            switch (p > 0 && s[p - 1] == '<' ? Head : g.state) {
                case TagName:
                case AttrName: {
                    size_t room = static_cast<size_t>(kNameMax - g.len);
                    size_t stop = std::min(n, p + room);
                    while (p < stop && name_char(static_cast<char32_t>(s[p]))) ++p;
                    if (g.state == AttrName) {
                        for (size_t i = from; i < p; ++i) g.name_char();
                    }
                    g.len += static_cast<int>(p - from);
                    break;
                }
                case DQuoted:
                    while (p < n && s[p] != '"' && s[p] != '<' && s[p] != 0) ++p;
                    break;
                case SQuoted:
                    while (p < n && s[p] != '\'' && s[p] != '<' && s[p] != 0) ++p;
                    break;
                case Unquoted:
                    while (p < n && s[p] > ' ' && s[p] != '>' && s[p] != '<') ++p;
                    break;
                case Bogus:
                    while (p < n && s[p] > ' ' && s[p] != '>' && s[p] != '/' && s[p] != '<') ++p;
                    break;
                default:
                    break;
            }
            // Without a new tag starting here, the one group moves in place.
            const char32_t c = at(p);
            if (!(p > 0 && s[p - 1] == '<' && name_start(c))) {
                if (!step(g, c, at(p + 1), total)) live.clear();
                ++p;
                continue;
            }
        }
        const char32_t c = at(p);
        if (p > 0 && s[p - 1] == '<' && name_start(c)) {
            Group fresh;
            fresh.n = 1;
            live.push_back(fresh);
        }
        const char32_t following = at(p + 1);
        next_live.clear();
        for (Group& g : live) {
            if (!step(g, c, following, total)) continue;
            bool merged = false;
            for (Group& o : next_live) {
                if (o.same_place(g)) {
                    o.absorb(g);
                    merged = true;
                    break;
                }
            }
            if (!merged) next_live.push_back(g);
        }
        live.swap(next_live);
        ++p;
    }
    return total;
}

// Work the attribute check may spend on a page of `length` code points: about
// a thousand million name comparisons, a fraction of a second of the parser's
// time (a tag of some 13,000 attributes), and more on a larger page. Ordinary
// pages stay far below it (a tag of 1,000 attributes costs some five million);
// a tag made to keep the parser busy for minutes is far above it.
double attribute_budget(size_t length) { return 1e9 + 32.0 * static_cast<double>(length); }

// ---------------------------------------------------------------- parsing

// What the rows need of the tree lxml would build: every element in document
// order with the range of elements inside it, and every text node's content in
// one buffer in document order, so that the text content of an element (XPath
// string()) is the slice between its start and its end.
//
// The tree is gathered from the parser's SAX events instead of libxml2's DOM
// builder, which those events drive; it keeps what the DOM builder would keep:
//   * an element's parent is the element open before it (ctxt->node); text met
//     while no element is open is dropped, as xmlSAX2Characters drops it;
//   * an element that would open past xmlParserMaxDepth levels stops the
//     parser, as nodePush stops it (no huge-tree option, as lxml's HTML parser);
//   * comments and processing instructions add nothing to text content.
// With blank text kept (lxml's default), the HTML parser's own decisions never
// depend on the DOM: its one look at the tree (areBlanks, on blank text) only
// decides whether an implied <p> may open, and it looks only after ruling out
// the open elements (none, html, head) under which one could.
enum Tag : uint8_t { Other, Table, Tr, Td, Th };

struct Element {
    uint32_t end;  // one past the last element inside it
    size_t text_begin, text_end;
    Tag tag;
};

struct Gather {
    htmlParserCtxtPtr ctxt = nullptr;
    std::vector<Element> elements;
    std::vector<uint32_t> open;  // the builder's node stack
    size_t open_tables = 0;
    std::string text;
    std::vector<uint32_t> rows, tds, ths;  // rows: tr elements inside a table
    bool failed = false;                   // out of memory inside a callback
};

Gather& gather_of(void* ctx) {
    return *static_cast<Gather*>(static_cast<htmlParserCtxtPtr>(ctx)->_private);
}

Tag tag_of(const xmlChar* name) {
    const char* n = reinterpret_cast<const char*>(name);
    if (!n) return Other;
    if (std::strcmp(n, "td") == 0) return Td;
    if (std::strcmp(n, "tr") == 0) return Tr;
    if (std::strcmp(n, "th") == 0) return Th;
    if (std::strcmp(n, "table") == 0) return Table;
    return Other;
}

void on_start(void* ctx, const xmlChar* name, const xmlChar**) {
    Gather& g = gather_of(ctx);
    if (g.failed) return;
    if (g.open.size() > xmlParserMaxDepth) {
        xmlStopParser(g.ctxt);
        return;
    }
    try {
        auto index = static_cast<uint32_t>(g.elements.size());
        Tag tag = tag_of(name);
        g.elements.push_back(Element{0, g.text.size(), 0, tag});
        g.open.push_back(index);
        if (tag == Table) ++g.open_tables;
        if (tag == Tr && g.open_tables > 0) g.rows.push_back(index);
        if (tag == Td) g.tds.push_back(index);
        if (tag == Th) g.ths.push_back(index);
    } catch (...) {
        g.failed = true;
        xmlStopParser(g.ctxt);
    }
}

void close_last(Gather& g) {
    Element& e = g.elements[g.open.back()];
    g.open.pop_back();
    e.end = static_cast<uint32_t>(g.elements.size());
    e.text_end = g.text.size();
    if (e.tag == Table) --g.open_tables;
}

void on_end(void* ctx, const xmlChar*) {
    Gather& g = gather_of(ctx);
    if (!g.open.empty()) close_last(g);
}

void on_text(void* ctx, const xmlChar* ch, int len) {
    Gather& g = gather_of(ctx);
    if (g.failed || g.open.empty() || len <= 0) return;
    try {
        g.text.append(reinterpret_cast<const char*>(ch), static_cast<size_t>(len));
    } catch (...) {
        g.failed = true;
        xmlStopParser(g.ctxt);
    }
}

void on_nothing_text(void*, const xmlChar*, int) {}
void on_nothing_pi(void*, const xmlChar*, const xmlChar*) {}
void on_nothing_comment(void*, const xmlChar*) {}
void on_nothing_subset(void*, const xmlChar*, const xmlChar*, const xmlChar*) {}
void silent(void*, const char*, ...) {}
void silent_structured(void*, xmlErrorPtr) {}

// Parses as lxml's HTMLParser() does (HTML_PARSE_RECOVER | HTML_PARSE_NONET |
// HTML_PARSE_COMPACT, htmlCtxtReadMemory with the str's encoding name) and
// gathers the tree. False when the parser built no element (no document).
bool parse(const Source& s, Gather& g) {
    htmlParserCtxtPtr ctxt = htmlNewParserCtxt();
    if (!ctxt) throw std::bad_alloc();
    g.ctxt = ctxt;
    ctxt->_private = &g;
    if (xmlSAXHandlerPtr sax = ctxt->sax) {
        sax->startDocument = nullptr;
        sax->endDocument = nullptr;
        sax->internalSubset = on_nothing_subset;
        sax->externalSubset = on_nothing_subset;
        sax->startElement = on_start;
        sax->endElement = on_end;
        sax->characters = on_text;
        sax->cdataBlock = on_text;
        sax->ignorableWhitespace = on_nothing_text;
        sax->comment = on_nothing_comment;
        sax->processingInstruction = on_nothing_pi;
        sax->reference = nullptr;
        sax->error = silent;
        sax->warning = silent;
        sax->fatalError = silent;
        sax->serror = silent_structured;
    }
    ctxt->vctxt.error = silent;
    ctxt->vctxt.warning = silent;
    xmlDocPtr doc = htmlCtxtReadMemory(ctxt, static_cast<const char*>(s.data), static_cast<int>(s.bytes), nullptr,
                                       s.encoding, HTML_PARSE_RECOVER | HTML_PARSE_NONET | HTML_PARSE_COMPACT);
    if (doc) xmlFreeDoc(doc);  // none is built without the DOM callbacks
    htmlFreeParserCtxt(ctxt);
    g.ctxt = nullptr;
    if (g.failed) throw std::bad_alloc();
    while (!g.open.empty()) close_last(g);
    return !g.elements.empty();
}

// ---------------------------------------------------------------- the rows

// Work on texts: bytes scanned (strip, width, digit test) and bytes copied
// into results, each bounded in proportion to the page.
//
// A character of a cell is copied once for every row around it that takes the
// cell (as its code, sector or product) and scanned about twice as often. Rows
// nest only as deep as the parser lets elements nest: at its depth cap of 256
// levels some 85 rows could take the same text. The budgets let a page's text
// be taken by 32 nested rows -- far more than any real list nests its tables --
// and refuse the pages made to multiply it towards the cap.
constexpr size_t kCopiesPerChar = 32;
struct TextBudget {
    Budget scan;
    Budget copy;
};

// ".//td" / ".//th" of element `e`: the elements of that tag inside it, in
// document order, as a slice of the tag's list.
std::pair<const uint32_t*, const uint32_t*> inside(const Gather& g, uint32_t e, const std::vector<uint32_t>& of) {
    auto first = std::upper_bound(of.begin(), of.end(), e);
    auto last = std::lower_bound(first, of.end(), g.elements[e].end);
    return {of.data() + (first - of.begin()), of.data() + (last - of.begin())};
}

std::string_view content(const Gather& g, uint32_t e) {
    const Element& el = g.elements[e];
    return std::string_view(g.text).substr(el.text_begin, el.text_end - el.text_begin);
}

void read_rows(const Gather& g, size_t length, PageRead& page) {
    if (g.rows.empty()) return;
    TextBudget budget{{2 * kCopiesPerChar * length + (size_t{1} << 20)}, {kCopiesPerChar * length + (size_t{1} << 20)}};
    auto unreadable = [&] {
        page.readable = false;
        page.listings.clear();
    };
    // A cell's text content, stripped; false when the budget ran out.
    auto stripped = [&](uint32_t cell, std::string_view& out) {
        std::string_view raw = content(g, cell);
        out = text::strip(raw);
        return budget.scan.take(raw.size() - out.size() + 1);
    };

    std::vector<std::string> header;
    auto [th_first, th_last] = inside(g, g.rows[0], g.ths);
    for (auto it = th_first; it != th_last; ++it) {
        std::string_view h;
        if (!stripped(*it, h) || !budget.copy.take(h.size())) return unreadable();
        header.emplace_back(h);
    }
    auto idx = [&](std::string_view name, size_t fallback) {
        for (size_t i = 0; i < header.size(); ++i)
            if (header[i] == name) return i;
        return fallback;
    };
    const size_t code_idx = idx(kCodeHeader, kCodeColumn);
    const size_t sector_idx = idx(kSectorHeader, kSectorColumn);
    const size_t product_idx = idx(kProductHeader, kProductColumn);

    // The first row is never data, whether or not it holds th cells.
    for (size_t r = 1; r < g.rows.size(); ++r) {
        auto [first, last] = inside(g, g.rows[r], g.tds);
        size_t count = static_cast<size_t>(last - first);
        if (count <= code_idx) continue;
        std::string_view code;
        if (!stripped(first[code_idx], code)) return unreadable();
        if (code.empty()) continue;
        if (!budget.scan.take(2 * code.size())) return unreadable();
        size_t width = text::cp_len(code);
        Listing listing;
        if (width < kCodeWidth) listing.code.assign(kCodeWidth - width, '0');
        listing.code.append(code);
        if (!text::all_digit(listing.code)) continue;
        std::string_view sector, product;
        if (count > sector_idx && !stripped(first[sector_idx], sector)) return unreadable();
        if (count > product_idx && !stripped(first[product_idx], product)) return unreadable();
        if (!budget.copy.take(listing.code.size() + sector.size() + product.size())) return unreadable();
        listing.sector = sector;
        listing.product = product;
        page.listings.push_back(std::move(listing));
    }
}

PageRead read_page(const Source& src) {
    PageRead page;
    if (with_chars(src, [](const auto* s, size_t n) { return attribute_work_of(s, n); }) >
        attribute_budget(src.length)) {
        page.parsed = true;
        page.readable = false;
        return page;
    }
    Gather g;
    if (!parse(src, g)) return page;
    page.parsed = true;
    read_rows(g, src.length, page);
    return page;
}

py::str utf8_text(const std::string& s) {
    return steal_checked(PyUnicode_DecodeUTF8(s.data(), static_cast<Py_ssize_t>(s.size()), "replace"));
}

}  // namespace

double attribute_work(const void* data, int kind, size_t length) {
    Source s{data, 0, nullptr, kind, length};
    return with_chars(s, [](const auto* p, size_t n) { return attribute_work_of(p, n); });
}

py::dict parse_corp_list(py::handle text, py::handle market_name, py::handle parser_error) {
    if (!PyUnicode_Check(text.ptr())) {
        raise(PyExc_TypeError, std::string("parse_corp_list() argument 'text' must be str, not ") +
                                   Py_TYPE(text.ptr())->tp_name);
    }
    Source src = source_of(text.ptr());
    if (with_chars(src, [](const auto* s, size_t n) { return has_encoding_declaration(s, n); })) {
        raise(PyExc_ValueError,
              "Unicode strings with encoding declaration are not supported. "
              "Please use bytes input or XML fragments without declaration.");
    }
    if (src.bytes > static_cast<size_t>(INT_MAX)) raise(parser_error, "Document is too large");

    // The str is immutable and held by the caller: its buffer is read without
    // the GIL (and this frame holds nothing of Python's meanwhile: see
    // core/gil.hpp).
    PageRead page = without_gil([&] { return read_page(src); });
    if (!page.parsed) raise(parser_error, "Document is empty");

    py::dict out;
    py::str market_key("market"), sector_key("sector"), product_key("product");
    for (const Listing& l : page.listings) {
        py::dict info;
        info[market_key] = market_name;
        info[sector_key] = utf8_text(l.sector);
        info[product_key] = utf8_text(l.product);
        out[utf8_text(l.code)] = std::move(info);
    }
    return out;
}

}  // namespace velquin::market
