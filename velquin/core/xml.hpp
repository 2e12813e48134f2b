// XML documents on libxml2 with lxml's element model.
//
// Parsing
//   A recovering parse mends the member as DART serves it (CP949 under a
//   UTF-8 declaration, `&cr;`, bare '&', '<' before headings; see
//   xml_repair.hpp) in one linear pass that hands libxml2 the bytes as its
//   parser pulls them: the member is held once (by the caller), never copied
//   whole, and a well-formed member is read untouched. A member in an
//   encoding whose markup that pass cannot read in the bytes (UTF-16, UCS-4,
//   EBCDIC, ISO-8859-1, UTF-7, ...: none that DART serves) is decoded to
//   UTF-8 first with libxml2's converter, and that copy is mended and parsed
//   as UTF-8: the bounds of the pass (a tag's attributes, the namespaces
//   declared) hold whatever a member declares.
//   One parser context per call, nothing process-global: no global entity
//   loader, no global error handler (other libraries in the process share
//   libxml2). Options are always NONET | NOCDATA | COMPACT (+ RECOVER | HUGE
//   when asked), never NOENT / DTDLOAD / DTDATTR / XINCLUDE. External entities
//   and external DTDs are never read, user-declared entities are never expanded
//   (they stay entity-reference nodes), a reference to an undeclared entity
//   vanishes, and every error or warning is silenced on the context itself.
//   The parse functions touch no Python object: call them with the GIL released.
//
// Element model (what lxml shows of a libxml2 tree)
//   * Element-like nodes are elements, comments, processing instructions and
//     entity references. Only elements have children; text and CDATA nodes are
//     never nodes of the model, they make up .text and .tail.
//   * text(e): the run of adjacent text/CDATA nodes before e's first child node
//     of any other kind; tail(n): the run right after n, up to its next sibling
//     that is not text. Both are "" when there is no such run (lxml: None).
//   * parent(root) is null; the root's siblings are the document-level comments
//     and processing instructions around it.
//   * Attributes are read without a namespace (xmlGetNoNsProp), by exact name.
//     An entity that a value names reads "&name;", unexpanded, in both tree
//     models, and so does one in a default that the DTD declares.
//
// Walks
//   Every walk here is iterative and uses the tree's own parent/sibling links,
//   so a document nested 100,000 deep costs no C++ stack. Walks never descend
//   into entity references (their children belong to the entity declaration).
//
// Two tree models share one set of walks (namespace `generic`):
//   * the libxml2 tree (`Doc`, `Node*`, model `Dom`), for general use;
//   * the compact `Tree` built straight from the parser's events, for bulk
//     reading (documents of tens of MB): a fraction of libxml2's memory.
// The reading rules of document tables over these models (spans, cell texts,
// owner tables) live with their users, in velquin/documents.
//
// Thread-safety: pure functions over a tree the caller owns; any number of
// threads may work on different trees at once. Nothing here needs the GIL or
// raises a Python error; parse failures are reported as a null document, and
// running out of memory (libxml2's, or the compact tree's) as std::bad_alloc,
// never as a document read in part.
#pragma once
#include <libxml/tree.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace velquin::xml {

using Node = xmlNode;

struct DocFree {
    void operator()(xmlDoc* doc) const noexcept;
};
// Owns a parsed document; frees it (and every node in it) when it goes.
using Doc = std::unique_ptr<xmlDoc, DocFree>;

// ---------------------------------------------------------------------------
// Parsing
// ---------------------------------------------------------------------------

// The nodes one parse may build: elements, attributes (two: the attribute
// and its value), namespace declarations, runs of text, comments, processing
// instructions, entity references and declarations of the internal subset,
// each counted as the parser reports it (whichever tree is built, and whether
// or not the member was mended on its way in). libxml2's tree costs 100 to
// 250 bytes a node, some 50 times the markup of the smallest ones ("<a/>x"):
// a member of tiny elements within the archive caps (64 MB) would build
// gigabytes. The largest report measured (6 MB) makes 855,000 such nodes,
// one per 7 bytes; past this budget, about 6 times that, a parse stops and
// yields no document, so that no tree passes some 700 MB.
// The compact tree (parse_tree) keeps no attribute but the few a reader asks
// for (at most one per name asked for, on an element) and no namespace
// declaration, so its parse counts only the attributes it keeps, one node
// each. Real filings carry three or four attributes on every element: without
// them they make one node per 19 bytes or more (a report whose tables are
// repeated to 61 MB: one per 20), so every real filing within the member cap
// (some 3.5 million nodes at 64 MB) is read by the compact tree, while
// members of the smallest nodes stop where they did. libxml2's own tree
// keeps every attribute and counts them all: real markup passes its budget
// from some 33 MB on.
inline constexpr uint64_t kTreeNodeBudget = 5'000'000;
// The distinct names one parse may meet: of elements, attributes, namespaces
// (prefixes and URIs), entities, declarations and processing instructions,
// and the short runs of blanks that libxml2's tree keeps with them. libxml2
// keeps each in one dictionary, whose table stops growing at 16,384 chains:
// past some 100,000 names every further lookup walks long chains, and a
// member of distinct names (`<e0000001/><e0000002/>`...) takes minutes. The
// reports measured use fewer than 100 names; past 10,000 a parse stops and
// yields no document, as past kTreeNodeBudget.
inline constexpr size_t kNameBudget = 10'000;

// Takes libxml2's globals for this thread before a parse needs them. libxml2
// makes them on a thread's first use (every thread but the one that set it up)
// and cannot do without them: when it finds no memory for them it calls itself
// until the stack runs out. Every parse here takes them as it starts; throws
// std::bad_alloc when there is no room to make them.
void take_thread_state();

// Parses one XML document held in memory (any encoding libxml2 detects: BOM,
// XML declaration, else UTF-8). `recover_huge`: lxml's recover=True and
// huge_tree=True (malformed markup is repaired as far as libxml2 goes; no limit
// on depth or text size); a recovering parse also reads the member as DART
// serves it, CP949 under a UTF-8 declaration, `&cr;`, bare '&' and '<'
// (xml_repair.hpp: a well-formed member is read unchanged). `encoding`,
// when not null, is the encoding the bytes are read in whatever they declare
// (as lxml reads a str: "UTF-8"). Returns null when the parse fails, yields no
// root element, passes kTreeNodeBudget or kNameBudget, or the encoding asked
// for has no converter. Throws std::bad_alloc when memory runs out, nothing
// else.
Doc parse_xml(std::string_view bytes, bool recover_huge = true, const char* encoding = nullptr);

// What a recovering parse makes of a member, found by reading it only as far
// as its first element: the member read as parse_xml() and parse_tree() read
// it (the same mending, encodings and budgets), the parser stopped at the
// first start tag it takes. `Element`: the member has at least one element
// (a parse of it has a root); `NoElement`: none at all (text, comments, an
// XML declaration, nothing), so that no reader finds anything in it;
// `Refused`: the parse passed a budget or a size limit before it met one.
// An element met while a member is read as CP949 counts, even if a later
// byte pair shows that the member is no CP949 (the full parse then reads it
// again as it is). Bounded by the member; touches no Python object; throws
// std::bad_alloc when memory runs out, nothing else.
enum class Markup { Element, NoElement, Refused };
Markup first_element(std::string_view bytes, const char* encoding = nullptr);

// Parses an HTML document (libxml2's HTML parser, recovering, no network,
// silent). `encoding` (e.g. "euc-kr") overrides detection when not null; null
// is returned when it has no converter, as when nothing could be parsed.
// Throws std::bad_alloc when memory runs out, nothing else. (libxml2 2.9's
// HTML parser may loop for ever when one of its first allocations fails: no
// reader of DART documents uses it.)
Doc parse_html(std::string_view bytes, const char* encoding = nullptr);

// The root element of a document; null for a null document.
Node* root(const Doc& doc);

// ---------------------------------------------------------------------------
// Node kinds and navigation (element-like nodes only)
// ---------------------------------------------------------------------------

bool is_element(const Node* n);       // an element (a "node whose tag is a text")
bool is_element_like(const Node* n);  // element, comment, PI or entity reference
bool is_comment_or_pi(const Node* n);
bool is_entity_ref(const Node* n);

Node* parent(const Node* n);        // the parent element; null for the root
Node* first_child(const Node* n);   // first element-like child; null for non-elements
Node* next_sibling(const Node* n);  // next element-like sibling
Node* prev_sibling(const Node* n);  // preceding element-like sibling (lxml getprevious)

// ---------------------------------------------------------------------------
// Text
// ---------------------------------------------------------------------------

// lxml .text of an element: the run of text/CDATA children before the first
// other child; "" when there is none. For comments/PIs/entity references
// lxml's .text is their content / "&name;"; that is given by `node_text`.
std::string text(const Node* n);
void append_text(const Node* n, std::string& out);
// lxml .tail of any element-like node.
std::string tail(const Node* n);
void append_tail(const Node* n, std::string& out);
// lxml .text for every element-like kind: element text; comment/PI content;
// "&name;" for an entity reference.
std::string node_text(const Node* n);

// Text pieces of lxml's itertext() over `n`, in document order: the text of
// `n` and of every element inside it, the text "&name;" of every entity
// reference inside it, and the tail of every element-like node inside it
// (comment and PI contents excluded; n's own tail excluded). A node that is
// not an element (comment, PI, entity reference) yields no piece: it has no
// text of its own here (lxml would raise for a comment).
void itertext(const Node* n, std::vector<std::string>& pieces);

// ---------------------------------------------------------------------------
// Tags and attributes
// ---------------------------------------------------------------------------

// The raw tag of an element: its local name (namespace dropped; an unbound
// prefix stays, 'x:TD'); "" for any node that is not an element.
std::string_view local_name(const Node* n);

// The local tag name lower-cased exactly as str.lower() does (needs no GIL);
// "" for comments, processing instructions, entity references and null.
std::string tag_name(const Node* n);

// tag_name(n) == lower_name, without building a string. `lower_name` must be
// the lower-case form (e.g. "table", "document-name").
bool tag_is(const Node* n, std::string_view lower_name);

// An attribute read without namespace by exact name; nullopt when absent. An
// entity the value names reads "&name;" (libxml2's lookup would expand it).
std::optional<std::string> attr(const Node* n, const char* name);

// ---------------------------------------------------------------------------
// Tree models and walks
// ---------------------------------------------------------------------------
// Walks and element helpers are written once, as templates over a tree model,
// and serve both the libxml2 tree above (model `Dom`) and the compact `Tree`
// below. A model M provides:
//   using Ref; static constexpr Ref none;
//   bool is_element(Ref), is_entity_ref(Ref);
//   Ref parent(Ref), first_child(Ref), next_sibling(Ref), prev_sibling(Ref);
//   bool tag_is(Ref, std::string_view lower_name);
//   std::string_view text_view(Ref, std::string& scratch), tail_view(...);
//   std::string entity_text(Ref);                        // "&name;"
//   std::optional<std::string> attr(Ref, const char* name);

// The libxml2 tree as a model.
struct Dom {
    using Ref = Node*;
    static constexpr Node* none = nullptr;
    bool is_element(Ref n) const { return xml::is_element(n); }
    bool is_entity_ref(Ref n) const { return xml::is_entity_ref(n); }
    Ref parent(Ref n) const { return xml::parent(n); }
    Ref first_child(Ref n) const { return xml::first_child(n); }
    Ref next_sibling(Ref n) const { return xml::next_sibling(n); }
    Ref prev_sibling(Ref n) const { return xml::prev_sibling(n); }
    bool tag_is(Ref n, std::string_view lower_name) const { return xml::tag_is(n, lower_name); }
    std::string_view text_view(Ref n, std::string& scratch) const;
    std::string_view tail_view(Ref n, std::string& scratch) const;
    std::string entity_text(Ref n) const { return node_text(n); }
    std::optional<std::string> attr(Ref n, const char* name) const { return xml::attr(n, name); }
};

enum class Walk { Descend, Skip, Stop };

namespace generic {

// Pre-order over `start` and every element-like node inside it (lxml's
// iter()): a node before its children, children in order. `visit(node)`
// returns Descend to enter the node's children, Skip to pass them over, Stop
// to end the walk. As walk2(), with `leave` doing nothing.
template <class M, class Visit>
void walk(const M& m, typename M::Ref start, Visit&& visit);

// Pre-order as walk(), with `leave(node)` called after a node's subtree is done
// (also for nodes that were not entered), `start` included. `enter(node)`
// returns a Walk, or a bool (true: Descend, false: Skip). Iterative.
template <class M, class Enter, class Leave>
void walk2(const M& m, typename M::Ref start, Enter&& enter, Leave&& leave) {
    using Ref = typename M::Ref;
    if (start == M::none) return;
    Ref n = start;
    for (;;) {
        Walk w;
        if constexpr (std::is_same_v<decltype(enter(n)), bool>) {
            w = enter(n) ? Walk::Descend : Walk::Skip;
        } else {
            w = enter(n);
        }
        if (w == Walk::Stop) return;
        Ref c = (w == Walk::Descend) ? m.first_child(n) : M::none;
        if (c != M::none) {
            n = c;
            continue;
        }
        for (;;) {
            leave(n);
            if (n == start) return;
            Ref s = m.next_sibling(n);
            if (s != M::none) {
                n = s;
                break;
            }
            n = m.parent(n);
        }
    }
}

template <class M, class Visit>
void walk(const M& m, typename M::Ref start, Visit&& visit) {
    walk2(m, start, visit, [](typename M::Ref) {});
}

// itertext() pieces: texts of elements, "&name;" of entity references, tails
// of everything inside (not the node's own tail). `f(std::string_view)`.
template <class M, class F>
void itertext(const M& m, typename M::Ref n, F&& f) {
    using Ref = typename M::Ref;
    if (!m.is_element(n)) return;
    std::string scratch;
    walk2(
        m, n,
        [&](Ref x) {
            if (m.is_element(x)) {
                std::string_view t = m.text_view(x, scratch);
                if (!t.empty()) f(t);
                return true;
            }
            if (m.is_entity_ref(x)) f(m.entity_text(x));
            return false;
        },
        [&](Ref x) {
            if (x == n) return;
            std::string_view t = m.tail_view(x, scratch);
            if (!t.empty()) f(t);
        });
}

}  // namespace generic

// ---------------------------------------------------------------------------
// Compact tree
// ---------------------------------------------------------------------------
// A read-only tree of the same element model built straight from libxml2's
// parser events (same parser, same options, same recovery), for documents
// read in bulk: nodes are 44-byte records in one array, all text in one
// buffer, names interned with their lower-case forms, and only the attributes
// asked for are kept. Comment and PI contents are not kept (the element
// helpers never read them). Build it without the GIL; it is immutable after.
class Tree {
  public:
    using Ref = uint32_t;
    static constexpr Ref none = 0xFFFFFFFFu;
    enum class Kind : uint8_t { Element, Comment, PI, EntityRef };

    Ref root() const { return root_; }
    size_t size() const { return recs_.size(); }
    size_t text_size() const { return arena_.size(); }  // bytes of all texts, tails and kept attributes
    Kind kind(Ref n) const { return recs_[n].kind; }

    bool is_element(Ref n) const { return n != none && recs_[n].kind == Kind::Element; }
    bool is_entity_ref(Ref n) const { return n != none && recs_[n].kind == Kind::EntityRef; }
    Ref parent(Ref n) const { return n == none ? none : recs_[n].parent; }
    Ref first_child(Ref n) const { return n == none ? none : recs_[n].first; }
    Ref next_sibling(Ref n) const { return n == none ? none : recs_[n].next; }
    Ref prev_sibling(Ref n) const { return n == none ? none : recs_[n].prev; }
    // `_tag_name`: "" for anything but an element.
    const std::string& tag_name(Ref n) const { return is_element(n) ? lower_[recs_[n].name] : empty_; }
    bool tag_is(Ref n, std::string_view lower_name) const { return tag_name(n) == lower_name; }
    // The tag as written (local name; an unbound prefix stays).
    const std::string& raw_name(Ref n) const { return is_element(n) ? names_[recs_[n].name] : empty_; }
    std::string_view text_view(Ref n, std::string&) const {
        return is_element(n) ? std::string_view(arena_).substr(recs_[n].text_off, recs_[n].text_len)
                             : std::string_view();
    }
    std::string_view tail_view(Ref n, std::string&) const {
        return n == none ? std::string_view()
                         : std::string_view(arena_).substr(recs_[n].tail_off, recs_[n].tail_len);
    }
    std::string entity_text(Ref n) const { return is_entity_ref(n) ? "&" + names_[recs_[n].name] + ";" : std::string(); }
    // A kept attribute (see TreeOptions); nullopt when absent or not kept.
    std::optional<std::string> attr(Ref n, const char* name) const;
    // The class that TreeOptions::classify gave an element's name (its
    // lower-case form); 0 for anything but an element, or without classify.
    uint8_t name_class(Ref n) const { return n == none ? 0 : recs_[n].name_class; }
    // Whether the names were sorted by `classify` (not null).
    bool classified_by(uint8_t (*classify)(std::string_view)) const {
        return classify != nullptr && classify_ == classify;
    }

  private:
    friend struct TreeBuilder;
    friend std::unique_ptr<Tree> parse_tree(std::string_view bytes, const struct TreeOptions& options);
    struct Rec {
        Ref parent, first, next, prev;
        uint32_t name;
        uint32_t text_off, text_len, tail_off, tail_len;
        uint32_t attr_begin;
        uint16_t attr_count;
        Kind kind;
        uint8_t name_class;  // an element's, by classify_; else 0
    };
    struct Attr {
        uint32_t name;  // index into names_
        uint32_t off, len;
    };
    std::vector<Rec> recs_;
    std::string arena_;
    std::vector<std::string> names_, lower_;
    std::vector<uint8_t> classes_;  // of each name, by classify_
    uint8_t (*classify_)(std::string_view) = nullptr;
    std::vector<Attr> attrs_;
    Ref root_ = none;
    std::string empty_;
};

struct TreeOptions {
    bool recover_huge = true;
    // The encoding the bytes are read in whatever they declare; null: detected.
    const char* encoding = nullptr;
    // Attributes kept, by exact name, when read without a namespace.
    std::vector<std::string> attributes;
    // Sorts the names into classes (Tree::name_class), each name once as it
    // is first met: a reader tells the tags it looks for apart by a number at
    // every node instead of comparing names. Null: every class is 0.
    uint8_t (*classify)(std::string_view lower_name) = nullptr;
    // Set to true when the parse gives no tree because the document passes
    // a budget or a size limit (not because it is no XML). Null: not told.
    bool* refused_for_size = nullptr;
};

// Parses as parse_xml() does (the same mending when recovering, the same
// budgets) and builds the compact tree. Null when the parse fails, yields no
// root, passes kTreeNodeBudget or kNameBudget, or the document is too large
// for 32-bit offsets; std::bad_alloc when memory runs out.
std::unique_ptr<Tree> parse_tree(std::string_view bytes, const TreeOptions& options = {});

}  // namespace velquin::xml
