// XML documents on libxml2 with lxml's element model.
//
// Parsing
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
//
// Walks
//   Every walk here is iterative and uses the tree's own parent/sibling links,
//   so a document nested 100,000 deep costs no C++ stack. Walks never descend
//   into entity references (their children belong to the entity declaration).
//
// Thread-safety: pure functions over a tree the caller owns; any number of
// threads may work on different trees at once. Nothing here raises a Python
// error; parse failures are reported as a null document.
#pragma once
#include <libxml/tree.h>

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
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

// Parses one XML document held in memory (any encoding libxml2 detects: BOM,
// XML declaration, else UTF-8). `recover_huge`: lxml's recover=True and
// huge_tree=True (malformed markup is repaired as far as libxml2 goes; no limit
// on depth or text size). Returns null when the parse fails or yields no root
// element. Never throws.
Doc parse_xml(std::string_view bytes, bool recover_huge = true);

// Parses an HTML document (libxml2's HTML parser, recovering, no network,
// silent). `encoding` (e.g. "euc-kr") overrides detection when not null.
// Returns null when nothing could be parsed. Never throws.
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
// The pieces of itertext(n), each stripped (Python str.strip), empty ones
// dropped, joined by one blank.
std::string itertext_joined(const Node* n);

// ---------------------------------------------------------------------------
// Shared element helpers (document tables and material-matters forms)
// ---------------------------------------------------------------------------

// The raw tag of an element: its local name (namespace dropped; an unbound
// prefix stays, 'x:TD'); "" for any node that is not an element.
std::string_view local_name(const Node* n);

// `_tag_name`: the local tag name lower-cased as the host does (str.lower);
// "" for comments, processing instructions, entity references and null.
std::string tag_name(const Node* n);

// tag_name(n) == lower_name, without building a string. `lower_name` must be
// the lower-case form (e.g. "table", "document-name").
bool tag_is(const Node* n, std::string_view lower_name);

// `_owner_table`: the nearest ancestor (parent first; never n itself) whose
// tag name is "table"; null when there is none.
Node* owner_table(const Node* n);

// An attribute read without namespace by exact name; nullopt when absent.
std::optional<std::string> attr(const Node* n, const char* name);

// `_span`: caps of `_MAX_SPAN`.
inline constexpr int kMaxColspan = 40;
inline constexpr int kMaxRowspan = 200;
enum class Span { Col, Row };
// The cell's "COLSPAN"/"ROWSPAN" attribute, else "colspan"/"rowspan" when the
// first is missing or empty, else 1; stripped and read as Python int() reads a
// base-10 integer (sign, Unicode decimal digits, single underscores between
// digits); anything else gives 1; the value clamped to [1, cap].
int span(const Node* cell, Span which);
// Parses a span text as above (exposed for tests); `cap` is the upper bound.
int parse_span_text(std::string_view text, int cap);

// `_cell_text`: "" for a node that is not an element; otherwise the non-blank
// text pieces of the element (each stripped of Python white space), joined by
// one blank, in document order: its own text, then for every child node the
// child's pieces followed by the child's tail. A "table" element nested inside
// contributes nothing of its own subtree (its tail still counts); comments,
// PIs and entity references contribute only their tails. The element itself
// may be a table: it is read whole but for the tables nested in it.
std::string cell_text(const Node* n);
// Appends cell_text(n) to `out`; returns true when anything was appended.
// `sep_needed`: whether a blank must precede the first piece.
bool append_cell_text(const Node* n, std::string& out, bool sep_needed = false);
// `_collect_text(node, parts, root=root)`: appends the stripped pieces of
// `node` (as cell_text reads them, `root` being the element whose text is
// collected: only tables other than `root` are left out).
void collect_text(const Node* node, std::vector<std::string>& parts, const Node* root);

// ---------------------------------------------------------------------------
// Iteration
// ---------------------------------------------------------------------------

enum class Walk { Descend, Skip, Stop };

// Pre-order over `start` and every element-like node inside it (lxml's
// iter()): a node before its children, children in order. `visit(node)`
// returns Descend to enter the node's children, Skip to pass them over, Stop
// to end the walk. Iterative.
template <class Visit>
void walk(Node* start, Visit&& visit) {
    if (!start) return;
    Node* n = start;
    for (;;) {
        Walk w = visit(n);
        if (w == Walk::Stop) return;
        Node* c = (w == Walk::Descend) ? first_child(n) : nullptr;
        if (c) {
            n = c;
            continue;
        }
        for (;;) {
            if (n == start) return;
            Node* s = next_sibling(n);
            if (s) {
                n = s;
                break;
            }
            n = n->parent;
        }
    }
}

// As walk(), with `leave(node)` called after a node's subtree is done (also for
// nodes that were not descended into), `start` included. `enter` may not stop.
template <class Enter, class Leave>
void walk2(Node* start, Enter&& enter, Leave&& leave) {
    if (!start) return;
    Node* n = start;
    for (;;) {
        bool down = enter(n);
        Node* c = down ? first_child(n) : nullptr;
        if (c) {
            n = c;
            continue;
        }
        for (;;) {
            leave(n);
            if (n == start) return;
            Node* s = next_sibling(n);
            if (s) {
                n = s;
                break;
            }
            n = n->parent;
        }
    }
}

}  // namespace velquin::xml
