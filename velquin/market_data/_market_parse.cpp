// Reading the exchange's listed-company page into the market map.
//
// The page is parsed as lxml's html.fromstring() parses a str: libxml2's HTML
// parser with lxml's options (recover, no network, compact; every error and
// warning silenced on the context), fed with the str's own PEP 393 buffer under
// the encoding name lxml gives that buffer. A charset in the page's meta tags is
// therefore ignored, and broken markup is repaired exactly as lxml repairs it.
// The rows are then read as the XPath walk "//table//tr", ".//th", ".//td" with
// text_content() reads them.
//
// Bounds. libxml2 stops building at 256 levels of nesting (no huge-tree option,
// as lxml's HTML parser), so a 100,000-deep page is cut there, as lxml cuts it.
// The parser's duplicate-attribute check is quadratic in the attributes of one
// start tag: a linear pre-scan bounds that work, and a page past the bound is
// unreadable. Walking rows and building cell texts each have a budget
// proportional to the page; past it the page is unreadable too (no listings).
#include <Python.h>
#include <libxml/HTMLparser.h>
#include <libxml/parser.h>

#include <climits>
#include <cstring>

#include "velquin/core/py.hpp"
#include "velquin/core/text.hpp"
#include "velquin/core/xml.hpp"
#include "velquin/market_data/_market.hpp"

namespace velquin::market {
namespace {

using xml::Node;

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
// k * (k + their name lengths). This follows the start-tag syntax of the
// parser (htmlParseStartTag) from every "<" + name character of the text,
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
    kStates
};

// Every tag followed from its "<" is a member; members in the same state at the
// same place behave alike from there on, so a group keeps only sums: members
// n, attributes K = sum k, name weight W = sum w, and KW = sum k*w (the bound
// of one tag's work is k*w).
struct Group {
    double n = 0, k = 0, w = 0, kw = 0;
    int len = 0;  // characters of the current name (all members alike)
    bool live = false;

    void absorb(Group& other) {
        if (!other.live) return;
        if (!live) {
            *this = other;
        } else {
            n += other.n;
            k += other.k;
            w += other.w;
            kw += other.kw;
            len = std::max(len, other.len);
        }
        other = Group{};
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

template <class C>
double attribute_work_of(const C* s, size_t n) {
    Group g[kStates];
    int live = 0;
    double total = 0;
    auto move = [&](State from, State to) {
        g[to].absorb(g[from]);
    };
    for (size_t p = 0; p <= n; ++p) {
        // The end of the text reads as the parser's NUL: every tag ends there.
        char32_t c = p < n ? static_cast<char32_t>(s[p]) : 0;
        if (p > 0 && s[p - 1] == '<' && name_start(c)) {
            Group fresh;
            fresh.n = 1;
            fresh.live = true;
            g[TagName].absorb(fresh);
            g[TagName].len = 0;
            live = 1;
        }
        if (!live) continue;
        char32_t next = p + 1 < n ? static_cast<char32_t>(s[p + 1]) : 0;
        bool tag_end = c == 0 || c == '>' || (c == '/' && next == '>');

        // Moves that read nothing, in the order the parser makes them.
        if (g[TagName].live && !(name_char(c) && g[TagName].len < kNameMax)) move(TagName, Blanks);
        if (g[AttrName].live && !(name_char(c) && g[AttrName].len < kNameMax)) move(AttrName, AfterName);
        if (g[AfterName].live && !blank(c) && c != '=') move(AfterName, Blanks);
        if (g[AfterEq].live && !blank(c) && c != '"' && c != '\'') move(AfterEq, Unquoted);
        if (g[DQuoted].live && c == 0) move(DQuoted, Blanks);
        if (g[SQuoted].live && c == 0) move(SQuoted, Blanks);
        if (g[Unquoted].live && (c == 0 || c == '>' || blank(c))) move(Unquoted, Blanks);
        if (g[Bogus].live && (tag_end || blank(c))) move(Bogus, Blanks);
        if (g[Blanks].live && !blank(c)) move(Blanks, Head);
        if (g[Head].live) {
            if (tag_end) {
                total += g[Head].kw;
                g[Head] = Group{};
            } else if (name_start(c)) {
                g[Head].attribute();
                g[Head].len = 0;
                move(Head, AttrName);
            } else {
                move(Head, Bogus);
            }
        }

        // Reading the character.
        Group out[kStates];
        live = 0;
        for (int st = 0; st < kStates; ++st) {
            Group& grp = g[st];
            if (!grp.live) continue;
            State to = static_cast<State>(st);
            switch (st) {
                case TagName:
                    ++grp.len;
                    break;
                case AttrName:
                    grp.name_char();
                    ++grp.len;
                    break;
                case AfterName:
                    if (c == '=') to = AfterEq;
                    break;
                case AfterEq:
                    if (c == '"') to = DQuoted;
                    else if (c == '\'') to = SQuoted;
                    break;
                case DQuoted:
                    if (c == '"') to = Blanks;
                    break;
                case SQuoted:
                    if (c == '\'') to = Blanks;
                    break;
                default:
                    break;
            }
            out[to].absorb(grp);
            live = 1;
        }
        for (int st = 0; st < kStates; ++st) g[st] = out[st];
    }
    return total;
}

// Work the attribute check may spend on a page of `length` code points.
double attribute_budget(size_t length) { return 32.0 * static_cast<double>(length) + 4194304.0; }

// ---------------------------------------------------------------- parsing

void silent(void*, const char*, ...) {}
void silent_structured(void*, xmlErrorPtr) {}

// lxml's HTMLParser() defaults: HTML_PARSE_RECOVER | HTML_PARSE_NONET |
// HTML_PARSE_COMPACT, through htmlCtxtReadMemory with the str's encoding name.
xml::Doc read_html(const Source& s) {
    htmlParserCtxtPtr ctxt = htmlNewParserCtxt();
    if (!ctxt) return nullptr;
    if (xmlSAXHandlerPtr sax = ctxt->sax) {
        sax->error = silent;
        sax->warning = silent;
        sax->fatalError = silent;
        sax->serror = silent_structured;
    }
    ctxt->vctxt.error = silent;
    ctxt->vctxt.warning = silent;
    htmlDocPtr doc = htmlCtxtReadMemory(ctxt, static_cast<const char*>(s.data), static_cast<int>(s.bytes),
                                        nullptr, s.encoding,
                                        HTML_PARSE_RECOVER | HTML_PARSE_NONET | HTML_PARSE_COMPACT);
    htmlFreeParserCtxt(ctxt);
    return xml::Doc(doc);
}

// ---------------------------------------------------------------- the rows

// An XPath name test on an HTML tree: the element's name exactly (the parser
// has lower-cased it already), no namespace.
inline bool named(const Node* n, const char* name) {
    return n && n->type == XML_ELEMENT_NODE && !n->ns && n->name &&
           std::strcmp(reinterpret_cast<const char*>(n->name), name) == 0;
}

struct Budget {
    size_t visits;  // nodes visited by the row and cell walks
    size_t text;    // bytes of cell text built
    bool visit() {
        if (visits == 0) return false;
        --visits;
        return true;
    }
    bool take_text(size_t n) {
        if (n > text) {
            text = 0;
            return false;
        }
        text -= n;
        return true;
    }
};

// ".//<name>": the elements of that name inside `top`, in document order.
bool descendants_named(Node* top, const char* name, Budget& budget, std::vector<Node*>& out) {
    out.clear();
    bool ok = true;
    xml::walk(top, [&](Node* n) {
        if (!budget.visit()) {
            ok = false;
            return xml::Walk::Stop;
        }
        if (n != top && named(n, name)) out.push_back(n);
        return xml::Walk::Descend;
    });
    return ok;
}

// text_content(): every text node inside `top`, in document order (XPath
// string()). Entity references are not entered (an HTML tree has none).
bool text_content(const Node* top, Budget& budget, std::string& out) {
    out.clear();
    const Node* n = top->children;
    while (n) {
        if (!budget.visit()) return false;
        if (n->type == XML_TEXT_NODE || n->type == XML_CDATA_SECTION_NODE) {
            if (n->content) {
                size_t len = std::strlen(reinterpret_cast<const char*>(n->content));
                if (!budget.take_text(len)) return false;
                out.append(reinterpret_cast<const char*>(n->content), len);
            }
        } else if (n->type == XML_ELEMENT_NODE && n->children) {
            n = n->children;
            continue;
        }
        while (!n->next) {
            n = n->parent;
            if (!n || n == top) return true;
        }
        n = n->next;
    }
    return true;
}

// Reads the listings of a parsed page (no Python object is touched).
void read_rows(const xmlDoc* doc, size_t length, PageRead& page) {
    // Every tr inside a table, in document order ("//table//tr"), over every
    // top-level node of the document.
    std::vector<Node*> rows;
    for (Node* top = doc->children; top; top = top->next) {
        if (top->type != XML_ELEMENT_NODE) continue;
        size_t tables = 0;
        xml::walk2(
            top,
            [&](Node* n) {
                if (n->type != XML_ELEMENT_NODE) return false;
                if (named(n, "table")) {
                    ++tables;
                } else if (tables && named(n, "tr")) {
                    rows.push_back(n);
                }
                return true;
            },
            [&](Node* n) {
                if (named(n, "table")) --tables;
            });
    }
    if (rows.empty()) return;

    Budget budget{32 * length + (size_t{1} << 20), 8 * length + (size_t{1} << 20)};
    auto unreadable = [&] {
        page.readable = false;
        page.listings.clear();
    };
    std::vector<Node*> cells;
    std::string text;

    // The header: the stripped texts of the first row's th cells.
    if (!descendants_named(rows[0], "th", budget, cells)) return unreadable();
    std::vector<std::string> header;
    header.reserve(cells.size());
    for (Node* th : cells) {
        if (!text_content(th, budget, text)) return unreadable();
        header.emplace_back(text::strip(text));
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
    for (size_t r = 1; r < rows.size(); ++r) {
        if (!descendants_named(rows[r], "td", budget, cells)) return unreadable();
        if (cells.size() <= code_idx) continue;
        if (!text_content(cells[code_idx], budget, text)) return unreadable();
        std::string_view code = text::strip(text);
        if (code.empty()) continue;
        size_t width = text::cp_len(code);
        Listing listing;
        if (width < kCodeWidth) listing.code.assign(kCodeWidth - width, '0');
        listing.code.append(code);
        if (!text::all_digit(listing.code)) continue;
        if (cells.size() > sector_idx) {
            if (!text_content(cells[sector_idx], budget, text)) return unreadable();
            listing.sector = text::strip(text);
        }
        if (cells.size() > product_idx) {
            if (!text_content(cells[product_idx], budget, text)) return unreadable();
            listing.product = text::strip(text);
        }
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
    xml::Doc doc = read_html(src);
    if (!doc || !xmlDocGetRootElement(doc.get())) return page;
    page.parsed = true;
    read_rows(doc.get(), src.length, page);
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

    xmlInitParser();  // once per process; its first call must not race
    PageRead page;
    {
        // The str is immutable and held by the caller: its buffer is read
        // without the GIL.
        py::gil_scoped_release unlocked;
        page = read_page(src);
    }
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
