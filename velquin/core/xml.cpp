#include "velquin/core/xml.hpp"

#include <Python.h>
#include <libxml/HTMLparser.h>
#include <libxml/SAX2.h>
#include <libxml/entities.h>
#include <libxml/parser.h>
#include <libxml/parserInternals.h>

#include <climits>
#include <cstring>

#include "velquin/core/text.hpp"

namespace velquin::xml {

void DocFree::operator()(xmlDoc* doc) const noexcept {
    if (doc) xmlFreeDoc(doc);
}

// ---------------------------------------------------------------------------
// Parsing
// ---------------------------------------------------------------------------
namespace {

void silent_generic(void*, const char*, ...) {}
void silent_structured(void*, xmlErrorPtr) {}

// External entities, external DTD subsets and external parameter entities all
// reach the network or the file system through resolveEntity: refuse them all.
xmlParserInputPtr refuse_entity(void*, const xmlChar*, const xmlChar*) { return nullptr; }
void ignore_external_subset(void*, const xmlChar*, const xmlChar*, const xmlChar*) {}

// Keeps a reference node only for an entity the document declares: a
// reference to an undeclared entity vanishes, as with lxml's recovering parser.
void declared_reference(void* ctx, const xmlChar* name) {
    auto* ctxt = static_cast<xmlParserCtxtPtr>(ctx);
    if (!ctxt || !ctxt->myDoc || !name) return;
    if (!xmlGetDocEntity(ctxt->myDoc, name)) return;
    xmlSAX2Reference(ctx, name);
}

void make_silent_and_closed(xmlParserCtxtPtr ctxt) {
    ctxt->vctxt.error = silent_generic;
    ctxt->vctxt.warning = silent_generic;
    ctxt->replaceEntities = 0;
    ctxt->loadsubset = 0;
    ctxt->validate = 0;
    ctxt->pedantic = 0;
    ctxt->keepBlanks = 1;
    if (xmlSAXHandlerPtr sax = ctxt->sax) {
        sax->error = silent_generic;
        sax->warning = silent_generic;
        sax->fatalError = silent_generic;
        sax->serror = silent_structured;
        sax->resolveEntity = refuse_entity;
        sax->externalSubset = ignore_external_subset;
        sax->reference = declared_reference;
    }
}

void ensure_init() {
    static const bool done = [] {
        xmlInitParser();
        return true;
    }();
    (void)done;
}

}  // namespace

Doc parse_xml(std::string_view bytes, bool recover_huge) {
    if (bytes.empty() || bytes.size() > static_cast<size_t>(INT_MAX)) return nullptr;
    ensure_init();
    xmlParserCtxtPtr ctxt = xmlCreateMemoryParserCtxt(bytes.data(), static_cast<int>(bytes.size()));
    if (!ctxt) return nullptr;
    int options = XML_PARSE_NONET | XML_PARSE_NOCDATA | XML_PARSE_COMPACT | XML_PARSE_NOERROR |
                  XML_PARSE_NOWARNING;
    if (recover_huge) options |= XML_PARSE_RECOVER | XML_PARSE_HUGE;
    xmlCtxtUseOptions(ctxt, options);
    make_silent_and_closed(ctxt);
    xmlParseDocument(ctxt);
    xmlDocPtr raw = ctxt->myDoc;
    ctxt->myDoc = nullptr;
    bool ok = ctxt->wellFormed || recover_huge;
    xmlFreeParserCtxt(ctxt);
    Doc doc(raw);
    if (!ok || !doc || !xmlDocGetRootElement(doc.get())) return nullptr;
    return doc;
}

Doc parse_html(std::string_view bytes, const char* encoding) {
    if (bytes.empty() || bytes.size() > static_cast<size_t>(INT_MAX)) return nullptr;
    ensure_init();
    htmlParserCtxtPtr ctxt = htmlCreateMemoryParserCtxt(bytes.data(), static_cast<int>(bytes.size()));
    if (!ctxt) return nullptr;
    if (encoding) {
        if (xmlCharEncodingHandlerPtr handler = xmlFindCharEncodingHandler(encoding)) {
            xmlSwitchToEncoding(ctxt, handler);
        }
    }
    htmlCtxtUseOptions(ctxt, HTML_PARSE_RECOVER | HTML_PARSE_NONET | HTML_PARSE_NOERROR |
                                 HTML_PARSE_NOWARNING | HTML_PARSE_COMPACT);
    make_silent_and_closed(ctxt);
    htmlParseDocument(ctxt);
    xmlDocPtr raw = ctxt->myDoc;
    ctxt->myDoc = nullptr;
    htmlFreeParserCtxt(ctxt);
    Doc doc(raw);
    if (!doc || !xmlDocGetRootElement(doc.get())) return nullptr;
    return doc;
}

Node* root(const Doc& doc) { return doc ? xmlDocGetRootElement(doc.get()) : nullptr; }

// ---------------------------------------------------------------------------
// Kinds and navigation
// ---------------------------------------------------------------------------

bool is_element(const Node* n) { return n && n->type == XML_ELEMENT_NODE; }

bool is_element_like(const Node* n) {
    if (!n) return false;
    switch (n->type) {
        case XML_ELEMENT_NODE:
        case XML_COMMENT_NODE:
        case XML_PI_NODE:
        case XML_ENTITY_REF_NODE:
            return true;
        default:
            return false;
    }
}

bool is_comment_or_pi(const Node* n) { return n && (n->type == XML_COMMENT_NODE || n->type == XML_PI_NODE); }
bool is_entity_ref(const Node* n) { return n && n->type == XML_ENTITY_REF_NODE; }

Node* parent(const Node* n) {
    if (!n) return nullptr;
    Node* p = n->parent;
    return (p && p->type == XML_ELEMENT_NODE) ? p : nullptr;
}

Node* first_child(const Node* n) {
    if (!is_element(n)) return nullptr;
    for (Node* c = n->children; c; c = c->next)
        if (is_element_like(c)) return c;
    return nullptr;
}

Node* next_sibling(const Node* n) {
    if (!n) return nullptr;
    for (Node* s = n->next; s; s = s->next)
        if (is_element_like(s)) return s;
    return nullptr;
}

Node* prev_sibling(const Node* n) {
    if (!n) return nullptr;
    for (Node* s = n->prev; s; s = s->prev)
        if (is_element_like(s)) return s;
    return nullptr;
}

// ---------------------------------------------------------------------------
// Text
// ---------------------------------------------------------------------------
namespace {

inline bool is_text_node(const Node* n) {
    return n->type == XML_TEXT_NODE || n->type == XML_CDATA_SECTION_NODE;
}
inline bool is_skipped_in_run(const Node* n) {
    return n->type == XML_XINCLUDE_START || n->type == XML_XINCLUDE_END;
}

// Appends the run of text nodes starting at `p`.
void append_run(const Node* p, std::string& out) {
    for (; p; p = p->next) {
        if (is_text_node(p)) {
            if (p->content) out.append(reinterpret_cast<const char*>(p->content));
        } else if (!is_skipped_in_run(p)) {
            break;
        }
    }
}

// The run starting at `p` as a view: no copy for the usual single text node;
// `scratch` holds the joined text otherwise.
std::string_view run_view(const Node* p, std::string& scratch) {
    while (p && is_skipped_in_run(p)) p = p->next;
    if (!p || !is_text_node(p)) return {};
    const Node* q = p->next;
    while (q && is_skipped_in_run(q)) q = q->next;
    if (!q || !is_text_node(q)) {
        return p->content ? std::string_view(reinterpret_cast<const char*>(p->content)) : std::string_view();
    }
    scratch.clear();
    append_run(p, scratch);
    return scratch;
}

inline std::string_view text_view(const Node* n, std::string& scratch) {
    return is_element(n) ? run_view(n->children, scratch) : std::string_view();
}
inline std::string_view tail_view(const Node* n, std::string& scratch) {
    return n ? run_view(n->next, scratch) : std::string_view();
}

// Appends the stripped piece (when not blank), preceded by a blank when `sep`.
inline void add_piece(std::string_view raw, std::string& out, bool& sep) {
    std::string_view s = text::strip(raw);
    if (s.empty()) return;
    if (sep) out.push_back(' ');
    out.append(s);
    sep = true;
}

}  // namespace

void append_text(const Node* n, std::string& out) {
    if (is_element(n)) append_run(n->children, out);
}
std::string text(const Node* n) {
    std::string out;
    append_text(n, out);
    return out;
}
void append_tail(const Node* n, std::string& out) {
    if (n) append_run(n->next, out);
}
std::string tail(const Node* n) {
    std::string out;
    append_tail(n, out);
    return out;
}

std::string node_text(const Node* n) {
    if (!n) return {};
    if (is_element(n)) return text(n);
    if (n->type == XML_ENTITY_REF_NODE) {
        std::string out = "&";
        if (n->name) out += reinterpret_cast<const char*>(n->name);
        out += ";";
        return out;
    }
    if (is_comment_or_pi(n) && n->content) return reinterpret_cast<const char*>(n->content);
    return {};
}

void itertext(const Node* n, std::vector<std::string>& pieces) {
    if (!is_element(n)) return;
    Node* start = const_cast<Node*>(n);
    walk2(
        start,
        [&](Node* x) {
            if (is_element(x)) {
                std::string t = text(x);
                if (!t.empty()) pieces.push_back(std::move(t));
                return true;
            }
            if (x->type == XML_ENTITY_REF_NODE) pieces.push_back(node_text(x));
            return false;
        },
        [&](Node* x) {
            if (x == start) return;
            std::string t = tail(x);
            if (!t.empty()) pieces.push_back(std::move(t));
        });
}

std::string itertext_joined(const Node* n) {
    std::string out;
    if (!is_element(n)) return out;
    Node* start = const_cast<Node*>(n);
    std::string scratch;
    bool sep = false;
    walk2(
        start,
        [&](Node* x) {
            if (is_element(x)) {
                add_piece(text_view(x, scratch), out, sep);
                return true;
            }
            if (x->type == XML_ENTITY_REF_NODE) add_piece(node_text(x), out, sep);
            return false;
        },
        [&](Node* x) {
            if (x != start) add_piece(tail_view(x, scratch), out, sep);
        });
    return out;
}

// ---------------------------------------------------------------------------
// Element helpers
// ---------------------------------------------------------------------------

std::string_view local_name(const Node* n) {
    if (!is_element(n) || !n->name) return {};
    std::string_view name(reinterpret_cast<const char*>(n->name));
    size_t brace = name.rfind('}');
    if (brace != std::string_view::npos) name.remove_prefix(brace + 1);
    return name;
}

std::string tag_name(const Node* n) {
    std::string_view name = local_name(n);
    if (name.empty()) return {};
    return text::lower(name);
}

bool tag_is(const Node* n, std::string_view lower_name) {
    std::string_view name = local_name(n);
    if (name.empty()) return lower_name.empty();
    bool ascii = true;
    for (unsigned char c : name)
        if (c >= 0x80) {
            ascii = false;
            break;
        }
    if (!ascii) return text::lower(name) == lower_name;
    if (name.size() != lower_name.size()) return false;
    for (size_t i = 0; i < name.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(name[i]);
        if (c >= 'A' && c <= 'Z') c = static_cast<unsigned char>(c + 32);
        if (c != static_cast<unsigned char>(lower_name[i])) return false;
    }
    return true;
}

Node* owner_table(const Node* n) {
    for (Node* p = parent(n); p; p = parent(p))
        if (tag_is(p, "table")) return p;
    return nullptr;
}

std::optional<std::string> attr(const Node* n, const char* name) {
    if (!is_element(n)) return std::nullopt;
    xmlChar* v = xmlGetNoNsProp(n, reinterpret_cast<const xmlChar*>(name));
    if (!v) return std::nullopt;
    std::string out(reinterpret_cast<const char*>(v));
    xmlFree(v);
    return out;
}

int parse_span_text(std::string_view raw, int cap) {
    std::string_view s = text::strip(raw);
    size_t i = 0;
    bool negative = false;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
        negative = s[i] == '-';
        ++i;
    }
    long long value = 0;
    bool any = false;
    bool last_underscore = false;
    while (i < s.size()) {
        if (s[i] == '_') {
            if (!any || last_underscore) return 1;
            last_underscore = true;
            ++i;
            continue;
        }
        char32_t cp = text::next_cp(s, i);
        int d = cp < 0x80 ? ((cp >= '0' && cp <= '9') ? static_cast<int>(cp - '0') : -1)
                          : Py_UNICODE_TODECIMAL(static_cast<Py_UCS4>(cp));
        if (d < 0) return 1;
        any = true;
        last_underscore = false;
        if (value <= cap) value = value * 10 + d;  // saturates well above any cap
    }
    if (!any || last_underscore) return 1;
    if (negative || value < 1) return 1;
    return value > cap ? cap : static_cast<int>(value);
}

int span(const Node* cell, Span which) {
    const char* upper = which == Span::Col ? "COLSPAN" : "ROWSPAN";
    const char* lower = which == Span::Col ? "colspan" : "rowspan";
    int cap = which == Span::Col ? kMaxColspan : kMaxRowspan;
    std::optional<std::string> v = attr(cell, upper);
    if (!v || v->empty()) v = attr(cell, lower);
    if (!v || v->empty()) return 1;
    return parse_span_text(*v, cap);
}

bool append_cell_text(const Node* n, std::string& out, bool sep_needed) {
    if (!is_element(n)) return false;
    Node* start = const_cast<Node*>(n);
    std::string scratch;
    bool sep = sep_needed;
    size_t before = out.size();
    walk2(
        start,
        [&](Node* x) {
            if (x != start && (!is_element(x) || tag_is(x, "table"))) return false;
            add_piece(text_view(x, scratch), out, sep);
            return true;
        },
        [&](Node* x) {
            if (x != start) add_piece(tail_view(x, scratch), out, sep);
        });
    return out.size() != before;
}

std::string cell_text(const Node* n) {
    std::string out;
    append_cell_text(n, out);
    return out;
}

void collect_text(const Node* node, std::vector<std::string>& parts, const Node* root) {
    if (!node) return;
    Node* start = const_cast<Node*>(node);
    std::string scratch;
    auto add = [&](std::string_view raw) {
        std::string_view s = text::strip(raw);
        if (!s.empty()) parts.emplace_back(s);
    };
    walk2(
        start,
        [&](Node* x) {
            if (!is_element(x)) return false;
            if (x != root && tag_is(x, "table")) return false;
            add(text_view(x, scratch));
            return true;
        },
        [&](Node* x) {
            if (x != start) add(tail_view(x, scratch));
        });
}

}  // namespace velquin::xml
