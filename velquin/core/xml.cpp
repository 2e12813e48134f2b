#include "velquin/core/xml.hpp"

#include <libxml/HTMLparser.h>
#include <libxml/SAX2.h>
#include <libxml/encoding.h>
#include <libxml/entities.h>
#include <libxml/parser.h>
#include <libxml/parserInternals.h>
#include <libxml/valid.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <map>
#include <new>
#include <utility>

#include "velquin/core/text.hpp"
#include "velquin/core/thread_state.hpp"
#include "velquin/core/xml_repair.hpp"

// unexpanded_in_attribute reads libxml2 2.9's entity record and parser state.
#if LIBXML_VERSION < 20900 || LIBXML_VERSION >= 21000
#error "velquin builds on libxml2 2.9 only"
#endif

namespace velquin::xml {

void DocFree::operator()(xmlDoc* doc) const noexcept {
    if (doc) xmlFreeDoc(doc);
}

void take_thread_state() {
    velquin::take_thread_state();  // what throwing below needs
    // Once a thread has its globals, nothing more is made: the block is not
    // asked for again. A request of its size makes the allocator first sort
    // the small blocks freed on the thread's heap, which after another
    // library has freed a large tree there (lxml's of a report) costs as much
    // as a third of a reading.
    static ThreadMark taken;
    if (taken.on_this_thread()) return;
    // A block larger than libxml2's globals, given back at once: they are
    // then made from it.
    void* room = std::malloc(32 * 1024);
    if (!room) throw std::bad_alloc();
    std::free(room);
    (void)xmlGetLastError();
    taken.set_on_this_thread();
}

// ---------------------------------------------------------------------------
// Parsing
// ---------------------------------------------------------------------------
struct TreeBuilder;

namespace {

void silent_generic(void*, const char*, ...) {}

// Strings of the parser's dictionary by address, each with a number. Every
// occurrence of a name in one parse is the same string of that dictionary,
// so a name is known again by its address alone, with no comparison of its
// bytes: open addressing, a power of two of slots at most half full.
class AddressTable {
  public:
    static constexpr uint32_t kAbsent = 0xFFFFFFFFu;
    // The number kept for `p`; kAbsent when `p` is not in the table.
    uint32_t find(const void* p) const {
        for (size_t i = start(p);; i = (i + 1) & mask_) {
            const Slot& s = slots_[i];
            if (s.key == p) return s.value;
            if (!s.key) return kAbsent;
        }
    }
    // Adds `p` (not null, not in the table) with `value`. Throws
    // std::bad_alloc.
    void insert(const void* p, uint32_t value = 0) {
        if (2 * (size_ + 1) > slots_.size()) grow();
        size_t i = start(p);
        while (slots_[i].key) i = (i + 1) & mask_;
        slots_[i] = Slot{p, value};
        ++size_;
    }
    size_t size() const { return size_; }

  private:
    struct Slot {
        const void* key = nullptr;
        uint32_t value = 0;
    };
    size_t start(const void* p) const {
        return static_cast<size_t>((reinterpret_cast<uintptr_t>(p) * 0x9E3779B97F4A7C15ull) >> 32) & mask_;
    }
    void grow() {
        std::vector<Slot> old(2 * slots_.size());
        old.swap(slots_);
        mask_ = slots_.size() - 1;
        size_ = 0;
        for (const Slot& s : old)
            if (s.key) insert(s.key, s.value);
    }
    std::vector<Slot> slots_ = std::vector<Slot>(16);
    size_t mask_ = 15;
    size_t size_ = 0;
};

// A default value that the internal subset declares for an attribute is
// handed to every element that does not carry the attribute (and read there
// as its own): a default of 1 MB on 20,000 cells made 20 GB. The bytes that
// elements take that way may come to as much as a member may hold (64 MB);
// past that the parse stops and yields nothing, as past kTreeNodeBudget.
constexpr uint64_t kDefaultValueBudget = 64ull << 20;

// What one parse notes on its context (`_private`): whether libxml2 reported
// running out of memory, and the compact tree's builder, if any.
struct Watch {
    bool no_memory = false;
    TreeBuilder* builder = nullptr;
    // The tree's nodes, counted as the parser reports them (see
    // kTreeNodeBudget, kNameBudget); past a budget the parse stops and yields
    // nothing. An element that the compact tree's builder takes counts only
    // the attributes the tree keeps (one node each) and no namespace
    // declarations: the builder notes them here as it takes the element.
    uint64_t nodes_left = kTreeNodeBudget;
    bool compact_start = false;
    uint64_t kept_attributes = 0;
    AddressTable names;  // distinct strings of the parser's dictionary seen (kNameBudget)
    xmlEntity in_attribute{};  // an entity as an attribute value names it (unexpanded_in_attribute)
    AddressTable attribute_entities;  // entities an attribute value has named so far
    uint64_t default_bytes_left = kDefaultValueBudget;  // the defaults elements take
    bool over_budget = false;
    bool in_text = false;  // the last event was text: more text joins its node
    bool element_met = false;  // first_element(): the parser took a start tag
    // The handlers the counting passes each event on to.
    startElementNsSAX2Func start = nullptr;
    endElementNsSAX2Func end = nullptr;
    charactersSAXFunc characters = nullptr, blanks = nullptr;
    commentSAXFunc comment = nullptr;
    processingInstructionSAXFunc pi = nullptr;
    referenceSAXFunc reference = nullptr;
    entityDeclSAXFunc entity_decl = nullptr;
    elementDeclSAXFunc element_decl = nullptr;
    attributeDeclSAXFunc attribute_decl = nullptr;
    notationDeclSAXFunc notation_decl = nullptr;
    unparsedEntityDeclSAXFunc unparsed_decl = nullptr;
};

// Every error and warning of a context is silent; running out of memory is
// noted. libxml2 reports it here even where it does not leave it on the
// context (a later error overwrites errNo) and parses on without what it
// could not allocate.
void note_error(void*, xmlErrorPtr err) {
    if (!err || err->code != XML_ERR_NO_MEMORY) return;
    auto* ctxt = static_cast<xmlParserCtxtPtr>(err->ctxt);
    if (ctxt && ctxt->_private) static_cast<Watch*>(ctxt->_private)->no_memory = true;
}

// What libxml2 raises with no context at all while a parse runs (the nodes
// and strings it allocates for the tree: a comment, a processing
// instruction or a reference it cannot make is left out without a word to
// the context) goes to the structured handler of the thread, of which
// libxml2 keeps one per thread. For the length of one parse on this thread
// it notes running out of memory on the parse's Watch (and keeps the rest
// silent), then the handler the thread had is put back.
void note_error_here(void* watch, xmlErrorPtr err) {
    if (err && err->code == XML_ERR_NO_MEMORY) static_cast<Watch*>(watch)->no_memory = true;
}
class WatchThisThread {
  public:
    explicit WatchThisThread(Watch& watch) : handler_(xmlStructuredError), context_(xmlStructuredErrorContext) {
        xmlSetStructuredErrorFunc(&watch, note_error_here);
    }
    ~WatchThisThread() { xmlSetStructuredErrorFunc(context_, handler_); }
    WatchThisThread(const WatchThisThread&) = delete;
    WatchThisThread& operator=(const WatchThisThread&) = delete;

  private:
    xmlStructuredErrorFunc handler_;
    void* context_;
};

// Counting the nodes of a tree as the parser reports them, whichever handlers
// build it: every event is passed on first, then counted; the event that
// passes the budget stops the parser (libxml2 makes no further call).
Watch* watch_of(void* ctx) {
    auto* ctxt = static_cast<xmlParserCtxtPtr>(ctx);
    return ctxt ? static_cast<Watch*>(ctxt->_private) : nullptr;
}
void stop_over_budget(void* ctx, Watch* w) {
    w->over_budget = true;
    xmlStopParser(static_cast<xmlParserCtxtPtr>(ctx));
}
void spend(void* ctx, Watch* w, uint64_t nodes) {
    if (nodes <= w->nodes_left) {
        w->nodes_left -= nodes;
        return;
    }
    w->nodes_left = 0;
    stop_over_budget(ctx, w);
}
// A string of the parser's dictionary (a name: every occurrence of a name is
// the same string there).
inline void note_name(void* ctx, Watch* w, const xmlChar* name) {
    if (!name || w->over_budget || w->names.find(name) != AddressTable::kAbsent) return;
    try {
        w->names.insert(name);
        if (w->names.size() > kNameBudget) stop_over_budget(ctx, w);
    } catch (...) {  // no exception may cross libxml2's frames
        w->no_memory = true;
        xmlStopParser(static_cast<xmlParserCtxtPtr>(ctx));
    }
}
// The defaulted attributes come last, each value its start and end.
void spend_defaults(void* ctx, Watch* w, int nb_attributes, int nb_defaulted, const xmlChar** attributes) {
    if (nb_defaulted <= 0 || !attributes) return;
    for (int i = std::max(nb_attributes - nb_defaulted, 0); i < nb_attributes && !w->over_budget; ++i) {
        const xmlChar* value = attributes[5 * i + 3];
        const xmlChar* end = attributes[5 * i + 4];
        uint64_t bytes = value && end > value ? static_cast<uint64_t>(end - value) : 0;
        if (bytes <= w->default_bytes_left) {
            w->default_bytes_left -= bytes;
        } else {
            w->default_bytes_left = 0;
            stop_over_budget(ctx, w);
        }
    }
}
void counted_start(void* ctx, const xmlChar* local, const xmlChar* prefix, const xmlChar* uri, int nb_ns,
                   const xmlChar** ns, int nb_attributes, int nb_defaulted, const xmlChar** attributes) {
    Watch* w = watch_of(ctx);
    if (!w) return;
    w->in_text = false;
    if (w->start) w->start(ctx, local, prefix, uri, nb_ns, ns, nb_attributes, nb_defaulted, attributes);
    nb_ns = std::max(nb_ns, 0);
    nb_attributes = std::max(nb_attributes, 0);
    // An attribute is two nodes of libxml2's tree: itself and its value.
    uint64_t attribute_nodes = static_cast<uint64_t>(nb_ns) + 2 * static_cast<uint64_t>(nb_attributes);
    if (std::exchange(w->compact_start, false)) attribute_nodes = std::exchange(w->kept_attributes, 0);
    spend(ctx, w, 1 + attribute_nodes);
    spend_defaults(ctx, w, nb_attributes, nb_defaulted, attributes);
    note_name(ctx, w, local);
    note_name(ctx, w, prefix);
    for (int i = 0; i < 2 * nb_ns && ns; ++i) note_name(ctx, w, ns[i]);  // prefixes and their URIs
    for (int i = 0; i < nb_attributes && attributes; ++i) {
        note_name(ctx, w, attributes[5 * i]);
        note_name(ctx, w, attributes[5 * i + 1]);
    }
}
void counted_end(void* ctx, const xmlChar* local, const xmlChar* prefix, const xmlChar* uri) {
    Watch* w = watch_of(ctx);
    if (!w) return;
    w->in_text = false;
    if (w->end) w->end(ctx, local, prefix, uri);
}
void counted_text(void* ctx, const xmlChar* ch, int len, charactersSAXFunc Watch::*inner) {
    Watch* w = watch_of(ctx);
    if (!w) return;
    if (w->*inner) (w->*inner)(ctx, ch, len);
    if (w->in_text) return;
    w->in_text = true;
    spend(ctx, w, 1);  // a new run of text
    // libxml2's tree keeps a short run of blanks as a string of the
    // dictionary.
    auto* ctxt = static_cast<xmlParserCtxtPtr>(ctx);
    xmlNodePtr last = ctxt->node ? ctxt->node->last : nullptr;
    if (last && last->type == XML_TEXT_NODE && last->content && ctxt->dict &&
        xmlDictOwns(ctxt->dict, last->content) == 1)
        note_name(ctx, w, last->content);
}
void counted_characters(void* ctx, const xmlChar* ch, int len) { counted_text(ctx, ch, len, &Watch::characters); }
void counted_blanks(void* ctx, const xmlChar* ch, int len) { counted_text(ctx, ch, len, &Watch::blanks); }
// One node of any other kind, its event passed on to `Inner`; with `Named`,
// its first argument is a name (a string of the parser's dictionary).
template <auto Inner, bool Named, class First, class... A>
void counted_node(void* ctx, First first, A... args) {
    Watch* w = watch_of(ctx);
    if (!w) return;
    w->in_text = false;
    if (w->*Inner) (w->*Inner)(ctx, first, args...);
    spend(ctx, w, 1);
    if constexpr (Named) note_name(ctx, w, first);
}

// Puts the counting between the parser and the handlers now set on the
// context; call it last, right before the parse (with the Watch on
// `_private`).
void count_nodes(xmlParserCtxtPtr ctxt, Watch& w) {
    xmlSAXHandlerPtr sax = ctxt->sax;
    if (!sax) return;
    w.start = sax->startElementNs;
    w.end = sax->endElementNs;
    w.characters = sax->characters;
    w.blanks = sax->ignorableWhitespace;
    w.comment = sax->comment;
    w.pi = sax->processingInstruction;
    w.reference = sax->reference;
    w.entity_decl = sax->entityDecl;
    w.element_decl = sax->elementDecl;
    w.attribute_decl = sax->attributeDecl;
    w.notation_decl = sax->notationDecl;
    w.unparsed_decl = sax->unparsedEntityDecl;
    sax->startElementNs = counted_start;
    sax->endElementNs = counted_end;
    sax->characters = counted_characters;
    sax->ignorableWhitespace = counted_blanks;
    sax->comment = counted_node<&Watch::comment, false, const xmlChar*>;
    sax->processingInstruction = counted_node<&Watch::pi, true, const xmlChar*, const xmlChar*>;
    sax->reference = counted_node<&Watch::reference, true, const xmlChar*>;
    sax->entityDecl =
        counted_node<&Watch::entity_decl, true, const xmlChar*, int, const xmlChar*, const xmlChar*, xmlChar*>;
    sax->elementDecl = counted_node<&Watch::element_decl, true, const xmlChar*, int, xmlElementContentPtr>;
    sax->attributeDecl = counted_node<&Watch::attribute_decl, true, const xmlChar*, const xmlChar*, int, int,
                                      const xmlChar*, xmlEnumerationPtr>;
    sax->notationDecl = counted_node<&Watch::notation_decl, true, const xmlChar*, const xmlChar*, const xmlChar*>;
    sax->unparsedEntityDecl =
        counted_node<&Watch::unparsed_decl, true, const xmlChar*, const xmlChar*, const xmlChar*, const xmlChar*>;
}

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

// An entity named in an attribute value (a start tag's, or a default that the
// internal subset declares) stays the reference it is, "&name;", as in text.
// Yet libxml2 expands it whole the first time it meets it there, only to check
// it, with no bound under XML_PARSE_HUGE: entities of ten references a level
// grow tenfold a level (600 bytes made 3 GB). There the parser is given a copy
// taken as checked, its own '<' noted as that check notes it, so nothing is
// expanded; the entity itself stays as it was for references in text, which
// read its content once. The parser uses the entity it gets only until it asks
// for the next, so one copy serves a parse.
// Every reference then costs the same whatever the entity holds: its text is
// looked through for '<' the first time an attribute value names it, and the
// parser's own look for '<' (at every reference that finds one there) reports
// it that first time only; later references get a copy without the mark.
xmlEntityPtr unexpanded_in_attribute(void* ctx, const xmlChar* name) {
    xmlEntityPtr ent = xmlSAX2GetEntity(ctx, name);
    auto* ctxt = static_cast<xmlParserCtxtPtr>(ctx);
    if (!ent || !ctxt || ctxt->instate != XML_PARSER_ATTRIBUTE_VALUE || ent->etype != XML_INTERNAL_GENERAL_ENTITY ||
        !ent->content)
        return ent;
    Watch* w = watch_of(ctx);
    if (!w) {
        // no copy at hand: as checked for text too (each reference there reads it)
        if (ent->checked == 0) ent->checked = 2 | (xmlStrchr(ent->content, '<') ? 1 : 0);
        return ent;
    }
    int checked = 2;  // met before: its '<', if any, is reported
    if (w->attribute_entities.find(ent) == AddressTable::kAbsent) {
        try {
            w->attribute_entities.insert(ent);
        } catch (...) {  // no exception may cross libxml2's frames
            w->no_memory = true;
            xmlStopParser(ctxt);
        }
        if (ent->checked != 0) return ent;  // checked in text: the parser reports its '<' itself
        checked |= xmlStrchr(ent->content, '<') ? 1 : 0;
    }
    w->in_attribute = *ent;
    w->in_attribute.checked = checked;
    return &w->in_attribute;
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
        sax->serror = note_error;
        sax->resolveEntity = refuse_entity;
        sax->externalSubset = ignore_external_subset;
        sax->reference = declared_reference;
        sax->getEntity = unexpanded_in_attribute;
    }
}

void ensure_init() {
    static const bool done = [] {
        xmlInitParser();
        return true;
    }();
    (void)done;
    take_thread_state();
}

// Options, the encoding asked for and the silencing on a fresh context; false
// when libxml2 refuses an option or has no converter for the encoding.
bool prepare(xmlParserCtxtPtr ctxt, int options, const char* encoding, bool html) {
    if (encoding) {
        xmlCharEncodingHandlerPtr handler = xmlFindCharEncodingHandler(encoding);
        if (!handler || xmlSwitchToEncoding(ctxt, handler) != 0) return false;
        if (!html) options |= XML_PARSE_IGNORE_ENC;  // what the document declares no longer counts
    }
    int refused = html ? htmlCtxtUseOptions(ctxt, options) : xmlCtxtUseOptions(ctxt, options);
    // libxml2's HTML parser reads nothing from outside and does not take the
    // no-network option; any other option it does not know fails the parse.
    if (html) refused &= ~HTML_PARSE_NONET;
    if (refused != 0) return false;
    make_silent_and_closed(ctxt);
    return true;
}

int xml_options(bool recover_huge) {
    int options = XML_PARSE_NONET | XML_PARSE_NOCDATA | XML_PARSE_COMPACT | XML_PARSE_NOERROR | XML_PARSE_NOWARNING;
    if (recover_huge) options |= XML_PARSE_RECOVER | XML_PARSE_HUGE;
    return options;
}

struct CtxtFree {
    void operator()(xmlParserCtxtPtr ctxt) const noexcept { xmlFreeParserCtxt(ctxt); }
};
using Ctxt = std::unique_ptr<xmlParserCtxt, CtxtFree>;

// libxml2 ran out of memory (its own buffers, names and nodes) and ended the
// parse with what it had, or went on without it: that document is no reading
// of the input, and the parse fails as any allocation does.
void check_memory(xmlParserCtxtPtr ctxt, const Watch& watch) {
    if (watch.no_memory || ctxt->errNo == XML_ERR_NO_MEMORY) throw std::bad_alloc();
    if (ctxt->input && ctxt->input->buf && ctxt->input->buf->error == XML_ERR_NO_MEMORY) throw std::bad_alloc();
}

// No context for options or an encoding libxml2 refused: no document, unless
// it refused for want of memory.
std::nullptr_t refused(const Watch& watch) {
    if (watch.no_memory) throw std::bad_alloc();
    return nullptr;
}

// A context that could not be made for bytes it takes: libxml2 found no
// memory for it.
Ctxt made(Ctxt ctxt) {
    if (!ctxt) throw std::bad_alloc();
    return ctxt;
}

// What our own code called from inside the parser raised (no exception may
// cross libxml2's frames): kept there, the parse stopped, raised again after.
struct Raised {
    std::exception_ptr error;
    void keep(xmlParserCtxtPtr ctxt) {
        if (!error) error = std::current_exception();
        if (ctxt) xmlStopParser(ctxt);
    }
    void rethrow() const {
        if (error) std::rethrow_exception(error);
    }
};

// A context over the bytes, ready to parse; null when the bytes are none libxml2
// takes (empty, past 2 GiB) or the options or encoding are refused.
Ctxt xml_context(std::string_view bytes, bool recover_huge, const char* encoding) {
    if (bytes.empty() || bytes.size() > static_cast<size_t>(INT_MAX)) return nullptr;
    ensure_init();
    Ctxt ctxt = made(Ctxt(xmlCreateMemoryParserCtxt(bytes.data(), static_cast<int>(bytes.size()))));
    if (!prepare(ctxt.get(), xml_options(recover_huge), encoding, false)) return nullptr;
    return ctxt;
}

// Takes the document the context built.
Doc take_doc(xmlParserCtxtPtr ctxt) {
    Doc doc(ctxt->myDoc);
    ctxt->myDoc = nullptr;
    return doc;
}

// A recovering parse reads a member as DART serves it (xml_repair.hpp): the
// context pulls the member through a MemberReader, piece by piece as the
// parser asks, so that neither a mended copy nor libxml2's own copy of the
// member is ever made whole. A parse that is not recovering reads the bytes
// as they are, from memory (libxml2 lifts its limits on lookahead only for
// memory or huge-tree input). Null when there is no context, as for
// xml_context.
struct Feed {
    MemberReader& reader;
    Raised raised;
};
int read_member(void* context, char* buffer, int len) {
    auto* feed = static_cast<Feed*>(context);
    if (len <= 0) return 0;
    try {
        size_t got = feed->reader.read(buffer, static_cast<size_t>(len));
        return feed->reader.too_large() || feed->reader.not_cp949() ? -1 : static_cast<int>(got);
    } catch (...) {
        feed->raised.keep(nullptr);  // libxml2 ends the parse at the failed read
        return -1;
    }
}
int close_member(void*) { return 0; }

Ctxt member_context(std::string_view bytes, bool recover_huge, const char* encoding, Feed& feed) {
    if (!recover_huge) return xml_context(bytes, false, encoding);
    if (bytes.empty() || bytes.size() > static_cast<size_t>(INT_MAX)) return nullptr;
    ensure_init();
    Ctxt ctxt = made(Ctxt(xmlCreateIOParserCtxt(nullptr, nullptr, read_member, close_member, &feed, XML_CHAR_ENCODING_NONE)));
    if (!prepare(ctxt.get(), xml_options(true), encoding, false)) return nullptr;
    return ctxt;
}

// A member in an encoding whose markup the pass cannot see in the bytes is
// decoded to UTF-8 first, and that text is read as UTF-8 (xml_repair.hpp,
// MemberEncoding): libxml2 then parses exactly what the pass has read, whatever
// the member declares or the parser would have made of it.
struct Member {
    std::string_view bytes;
    const char* reader_encoding = nullptr;  // what the MemberReader is told
    const char* parser_encoding = nullptr;  // what the parser is told
    bool decoded = false;  // read `text` instead of `bytes`
    bool refused = false;  // no document: the text would pass what libxml2 reads (2 GiB)
    std::string text;
    std::string_view view() const { return decoded ? std::string_view(text) : bytes; }
};

struct HandlerClose {
    void operator()(xmlCharEncodingHandler* h) const noexcept { xmlCharEncCloseFunc(h); }
};
using Handler = std::unique_ptr<xmlCharEncodingHandler, HandlerClose>;

// The converter libxml2 takes for what it finds from the first bytes.
Handler detected_handler(MemberEncoding::Detected d) {
    using D = MemberEncoding::Detected;
    xmlCharEncoding e = XML_CHAR_ENCODING_NONE;
    switch (d) {
        case D::Utf16Le: e = XML_CHAR_ENCODING_UTF16LE; break;
        case D::Utf16Be: e = XML_CHAR_ENCODING_UTF16BE; break;
        case D::Ucs4Be: e = XML_CHAR_ENCODING_UCS4BE; break;
        case D::Ucs4Le: e = XML_CHAR_ENCODING_UCS4LE; break;
        case D::Ucs4_2143: e = XML_CHAR_ENCODING_UCS4_2143; break;
        case D::Ucs4_3412: e = XML_CHAR_ENCODING_UCS4_3412; break;
        case D::Ebcdic: e = XML_CHAR_ENCODING_EBCDIC; break;
        case D::None: return nullptr;
    }
    return Handler(xmlGetCharEncodingHandler(e));
}
Handler named_handler(std::string_view name) { return Handler(xmlFindCharEncodingHandler(std::string(name).c_str())); }

struct BufferFree {
    void operator()(xmlBuffer* b) const noexcept { xmlBufferFree(b); }
};
using Buffer = std::unique_ptr<xmlBuffer, BufferFree>;

// The bytes decoded by the handler, up to the first it cannot decode (where
// libxml2's reading ends too), into `out` (emptied first); false past what
// libxml2 reads (2 GiB). Runs under a watch (running out of memory).
bool decode(xmlCharEncodingHandler* handler, std::string_view bytes, std::string& out) {
    constexpr size_t kPiece = 1 << 16;
    out.clear();
    Buffer in(xmlBufferCreate()), conv(xmlBufferCreate());
    if (!in || !conv) throw std::bad_alloc();
    size_t at = 0;
    for (;;) {
        if (at < bytes.size() && static_cast<size_t>(xmlBufferLength(in.get())) < kPiece) {
            size_t k = std::min(kPiece, bytes.size() - at);
            if (xmlBufferAdd(in.get(), reinterpret_cast<const xmlChar*>(bytes.data() + at), static_cast<int>(k)) != 0)
                throw std::bad_alloc();
            at += k;
        }
        int before = xmlBufferLength(in.get());
        if (before == 0) break;
        int got = xmlCharEncInFunc(handler, conv.get(), in.get());
        int used = before - xmlBufferLength(in.get());
        out.append(reinterpret_cast<const char*>(xmlBufferContent(conv.get())),
                   static_cast<size_t>(xmlBufferLength(conv.get())));
        xmlBufferEmpty(conv.get());
        if (out.size() > static_cast<size_t>(INT_MAX)) return false;
        if (got < 0) break;  // bytes the encoding does not have
        // No progress: a character cut short at the end, or no converter.
        if (used == 0 && (at >= bytes.size() || static_cast<size_t>(xmlBufferLength(in.get())) >= kPiece)) break;
    }
    return true;
}

Member take_member(std::string_view bytes, bool recover_huge, const char* encoding) {
    Member m;
    m.bytes = bytes;
    m.reader_encoding = m.parser_encoding = encoding;
    if (!recover_huge || bytes.empty() || bytes.size() > static_cast<size_t>(INT_MAX)) return m;
    MemberEncoding e = member_encoding(bytes, encoding);
    if (e.kind == MemberEncoding::Kind::Bytes) return m;
    // (Not forced) libxml2 reads the bytes as UTF-8, or nothing of them: a
    // member declared UTF-16 over ASCII bytes; one whose first bytes or
    // declaration name an encoding without a converter (the parse ends at
    // such a declaration when libxml2 reads it there; without one for the
    // first bytes it reads them as UTF-8).
    auto as_utf8 = [&] {
        if (!encoding) m.reader_encoding = "UTF-8";
        return m;
    };
    if (e.kind == MemberEncoding::Kind::AsUtf8) return as_utf8();
    Watch watch;
    WatchThisThread here(watch);
    Handler handler = e.name.empty() ? detected_handler(e.detected) : named_handler(e.name);
    if (watch.no_memory) throw std::bad_alloc();
    if (!handler) return as_utf8();  // forced: the parser refuses it
    std::string_view rest = bytes.substr(e.skip);
    bool fits = decode(handler.get(), rest, m.text);
    if (fits && e.detected == MemberEncoding::Detected::Ebcdic) {
        // EBCDIC is a family: its declaration names which.
        MemberEncoding declared = member_encoding(m.text, nullptr);
        if (declared.kind == MemberEncoding::Kind::Decode && !declared.name.empty()) {
            if (Handler own = named_handler(declared.name)) fits = decode(own.get(), rest, m.text);
        }
    }
    if (watch.no_memory) throw std::bad_alloc();
    m.decoded = true;
    m.refused = !fits;
    m.reader_encoding = m.parser_encoding = "UTF-8";
    return m;
}

}  // namespace

Doc parse_xml(std::string_view raw, bool recover_huge, const char* encoding) {
    // A member read as CP949 that turns out not to be is read again as it is.
    ensure_init();
    Member member = take_member(raw, recover_huge, encoding);
    if (member.refused) return nullptr;
    std::string_view bytes = member.view();
    for (bool try_cp949 : {true, false}) {
        Watch watch;
        WatchThisThread here(watch);
        MemberReader reader(bytes, member.reader_encoding, recover_huge, try_cp949);
        Feed feed{reader, {}};
        Ctxt ctxt = member_context(bytes, recover_huge, member.parser_encoding, feed);
        if (!ctxt) return refused(watch);
        ctxt->_private = &watch;
        count_nodes(ctxt.get(), watch);
        xmlParseDocument(ctxt.get());
        ctxt->_private = nullptr;
        Doc doc = take_doc(ctxt.get());
        feed.raised.rethrow();
        check_memory(ctxt.get(), watch);
        if (reader.not_cp949()) continue;
        if (watch.over_budget || reader.too_large() || !(ctxt->wellFormed || recover_huge) ||
            !xmlDocGetRootElement(doc.get()))
            return nullptr;
        return doc;
    }
    return nullptr;
}

namespace {

// The parse of first_element() ends at the first start tag the parser takes.
void stop_at_element(void* ctx, const xmlChar*, const xmlChar*, const xmlChar*, int, const xmlChar**, int, int,
                     const xmlChar**) {
    if (Watch* w = watch_of(ctx)) w->element_met = true;
    xmlStopParser(static_cast<xmlParserCtxtPtr>(ctx));
}

}  // namespace

Markup first_element(std::string_view raw, const char* encoding) {
    ensure_init();
    Member member = take_member(raw, true, encoding);
    if (member.refused) return Markup::Refused;
    std::string_view bytes = member.view();
    if (bytes.empty()) return Markup::NoElement;
    if (bytes.size() > static_cast<size_t>(INT_MAX)) return Markup::Refused;
    for (bool try_cp949 : {true, false}) {
        Watch watch;
        WatchThisThread here(watch);
        MemberReader reader(bytes, member.reader_encoding, true, try_cp949);
        Feed feed{reader, {}};
        Ctxt ctxt = member_context(bytes, true, member.parser_encoding, feed);
        if (!ctxt) {
            refused(watch);  // throws when for want of memory
            return Markup::NoElement;
        }
        ctxt->_private = &watch;
        count_nodes(ctxt.get(), watch);
        if (ctxt->sax) ctxt->sax->startElementNs = stop_at_element;
        xmlParseDocument(ctxt.get());
        ctxt->_private = nullptr;
        Doc holder = take_doc(ctxt.get());  // the comments and declarations before any element
        feed.raised.rethrow();
        check_memory(ctxt.get(), watch);
        if (watch.element_met) return Markup::Element;
        if (reader.not_cp949()) continue;
        if (watch.over_budget || reader.too_large()) return Markup::Refused;
        return Markup::NoElement;
    }
    return Markup::NoElement;
}

Doc parse_html(std::string_view bytes, const char* encoding) {
    if (bytes.empty() || bytes.size() > static_cast<size_t>(INT_MAX)) return nullptr;
    ensure_init();
    Watch watch;
    WatchThisThread here(watch);
    Ctxt ctxt = made(Ctxt(htmlCreateMemoryParserCtxt(bytes.data(), static_cast<int>(bytes.size()))));
    int options = HTML_PARSE_RECOVER | HTML_PARSE_NONET | HTML_PARSE_NOERROR | HTML_PARSE_NOWARNING | HTML_PARSE_COMPACT;
    if (!prepare(ctxt.get(), options, encoding, true)) return refused(watch);
    ctxt->_private = &watch;
    htmlParseDocument(ctxt.get());
    ctxt->_private = nullptr;
    Doc doc = take_doc(ctxt.get());
    check_memory(ctxt.get(), watch);
    if (!xmlDocGetRootElement(doc.get())) return nullptr;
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

}  // namespace

static std::string_view text_view(const Node* n, std::string& scratch) {
    return is_element(n) ? run_view(n->children, scratch) : std::string_view();
}
static std::string_view tail_view(const Node* n, std::string& scratch) {
    return n ? run_view(n->next, scratch) : std::string_view();
}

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
    generic::itertext(Dom{}, const_cast<Node*>(n), [&](std::string_view p) { pieces.emplace_back(p); });
}

std::string_view Dom::text_view(Ref n, std::string& scratch) const { return xml::text_view(n, scratch); }
std::string_view Dom::tail_view(Ref n, std::string& scratch) const { return xml::tail_view(n, scratch); }

// ---------------------------------------------------------------------------
// Tags and attributes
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
    return text::lower_equals(name, lower_name);
}

std::optional<std::string> attr(const Node* n, const char* name) {
    if (!is_element(n)) return std::nullopt;
    // The attribute's own value: its text, and "&name;" for an entity it names
    // (libxml2's lookup would expand it, without bound).
    for (const xmlAttr* a = n->properties; a; a = a->next) {
        if (a->ns || !xmlStrEqual(a->name, reinterpret_cast<const xmlChar*>(name))) continue;
        std::string out;
        for (const Node* c = a->children; c; c = c->next) {
            if (is_text_node(c) && c->content) {
                out += reinterpret_cast<const char*>(c->content);
            } else if (c->type == XML_ENTITY_REF_NODE) {
                out += node_text(c);
            }
        }
        return out;
    }
    // Not carried: the default the document's DTD declares, as written.
    xmlChar* v = xmlGetNoNsProp(n, reinterpret_cast<const xmlChar*>(name));
    if (!v) return std::nullopt;
    std::string out(reinterpret_cast<const char*>(v));
    xmlFree(v);
    return out;
}

// ---------------------------------------------------------------------------
// Compact tree
// ---------------------------------------------------------------------------

std::optional<std::string> Tree::attr(Ref n, const char* name) const {
    if (!is_element(n)) return std::nullopt;
    const Rec& r = recs_[n];
    for (uint32_t i = 0; i < r.attr_count; ++i) {
        const Attr& a = attrs_[r.attr_begin + i];
        if (names_[a.name] == name) return arena_.substr(a.off, a.len);
    }
    return std::nullopt;
}

namespace {

// Attribute values reach the SAX layer with "&#38;" for an escaped ampersand
// and user entity references left as written: decode character references
// and the predefined entities; anything else stays as it is.
std::string decode_attr_value(std::string_view v) {
    if (v.find('&') == std::string_view::npos) return std::string(v);
    std::string out;
    for (size_t i = 0; i < v.size();) {
        if (v[i] != '&') {
            out.push_back(v[i++]);
            continue;
        }
        size_t semi = v.find(';', i);
        if (semi == std::string_view::npos || semi - i > 12) {
            out.push_back(v[i++]);
            continue;
        }
        std::string_view ref = v.substr(i + 1, semi - i - 1);
        char32_t cp = 0;
        bool ok = true;
        if (ref == "amp") cp = '&';
        else if (ref == "lt") cp = '<';
        else if (ref == "gt") cp = '>';
        else if (ref == "quot") cp = '"';
        else if (ref == "apos") cp = '\'';
        else if (ref.size() > 1 && ref[0] == '#') {
            bool hex = ref[1] == 'x';
            std::string_view digits = ref.substr(hex ? 2 : 1);
            if (digits.empty()) ok = false;
            for (char c : digits) {
                int d = text::is_ascii_digit(c) ? c - '0'
                        : (hex && text::ascii_lower(c) >= 'a' && text::ascii_lower(c) <= 'f') ? text::ascii_lower(c) - 'a' + 10
                        : -1;
                if (d < 0 || cp > 0x10FFFF) {
                    ok = false;
                    break;
                }
                cp = cp * (hex ? 16 : 10) + static_cast<char32_t>(d);
            }
            if (cp > 0x10FFFF) ok = false;
        } else {
            ok = false;
        }
        if (!ok) {
            out.push_back(v[i++]);
            continue;
        }
        text::append_cp(out, cp);
        i = semi + 1;
    }
    return out;
}

}  // namespace

struct TreeBuilder {
    using Ref = Tree::Ref;
    xmlParserCtxtPtr ctxt = nullptr;
    Tree* tree = nullptr;
    const TreeOptions* options = nullptr;
    bool failed = false;
    Raised raised;  // what a callback raised (no memory for the tree)
    struct Open {
        Ref node;
        Ref last;
    };
    std::vector<Open> stack;
    Ref top_last = Tree::none;  // last node at document level
    AddressTable plain_names;  // names of the parser's dictionary -> their ids
    std::map<std::pair<const void*, const void*>, uint32_t> prefixed_names;
    // Attribute names met (strings of the parser's dictionary) -> the id of
    // a kept one, or kNotKept.
    AddressTable attribute_names;
    static constexpr uint32_t kNotKept = AddressTable::kAbsent - 1;

    static TreeBuilder* of(void* ctx) {
        auto* c = static_cast<xmlParserCtxtPtr>(ctx);
        auto* w = c ? static_cast<Watch*>(c->_private) : nullptr;
        TreeBuilder* b = w ? w->builder : nullptr;
        return (b && b->ctxt == c) ? b : nullptr;
    }

    void fail() {
        failed = true;
        xmlStopParser(ctxt);
    }

    // The parser sometimes closes an element without an end event (a start
    // tag that never finds its ">": libxml2 pops its own stacks directly).
    // Its name stack is the truth: at every event, as many elements are open
    // as it holds names.
    void sync() {
        size_t open = ctxt->nameNr > 0 ? static_cast<size_t>(ctxt->nameNr) : 0;
        while (stack.size() > open) stack.pop_back();
    }

    uint32_t intern(std::string name) {
        tree->names_.push_back(name);
        tree->lower_.push_back(text::lower(name));
        tree->classes_.push_back(tree->classify_ ? tree->classify_(tree->lower_.back()) : 0);
        return static_cast<uint32_t>(tree->names_.size() - 1);
    }

    uint32_t name_id(const xmlChar* local, const xmlChar* prefix, bool prefixed) {
        if (!prefixed) {
            uint32_t id = plain_names.find(local);
            if (id != AddressTable::kAbsent) return id;
            id = intern(reinterpret_cast<const char*>(local));
            plain_names.insert(local, id);
            return id;
        }
        auto key = std::make_pair(static_cast<const void*>(prefix), static_cast<const void*>(local));
        auto it = prefixed_names.find(key);
        if (it != prefixed_names.end()) return it->second;
        std::string full = reinterpret_cast<const char*>(prefix);
        full += ':';
        full += reinterpret_cast<const char*>(local);
        uint32_t id = intern(std::move(full));
        prefixed_names.emplace(key, id);
        return id;
    }

    Ref add(Tree::Kind kind, uint32_t name) {
        auto& recs = tree->recs_;
        if (recs.size() >= Tree::none - 1) {
            fail();
            return Tree::none;
        }
        Ref id = static_cast<Ref>(recs.size());
        Ref parent = stack.empty() ? Tree::none : stack.back().node;
        Ref& last = stack.empty() ? top_last : stack.back().last;
        uint8_t name_class = kind == Tree::Kind::Element ? tree->classes_[name] : 0;
        recs.push_back(Tree::Rec{parent, Tree::none, Tree::none, last, name, 0, 0, 0, 0, 0, 0, kind, name_class});
        if (last != Tree::none) {
            recs[last].next = id;
        } else if (parent != Tree::none) {
            recs[parent].first = id;
        }
        last = id;
        if (kind == Tree::Kind::Element && parent == Tree::none && tree->root_ == Tree::none) tree->root_ = id;
        return id;
    }

    bool arena_room(size_t more) {
        if (tree->arena_.size() + more >= 0xFFFFFFFFull) {
            fail();
            return false;
        }
        return true;
    }

    void characters(const xmlChar* ch, int len) {
        sync();
        if (stack.empty() || len <= 0 || failed) return;
        Open& top = stack.back();
        Tree::Rec& r = tree->recs_[top.last == Tree::none ? top.node : top.last];
        uint32_t& off = top.last == Tree::none ? r.text_off : r.tail_off;
        uint32_t& cur = top.last == Tree::none ? r.text_len : r.tail_len;
        std::string& arena = tree->arena_;
        if (!arena_room(static_cast<size_t>(len) + cur)) return;
        if (cur == 0) {
            off = static_cast<uint32_t>(arena.size());
        } else if (static_cast<size_t>(off) + cur != arena.size()) {
            // Keep the run in one piece.
            std::string run = arena.substr(off, cur);
            off = static_cast<uint32_t>(arena.size());
            arena += run;
        }
        arena.append(reinterpret_cast<const char*>(ch), static_cast<size_t>(len));
        cur += static_cast<uint32_t>(len);
    }

    void start(const xmlChar* local, const xmlChar* prefix, const xmlChar* uri, int nb_attributes,
               const xmlChar** attributes) {
        if (failed) return;
        sync();
        Ref id = add(Tree::Kind::Element, name_id(local, prefix, prefix && !uri));
        if (id == Tree::none) return;
        if (!options->attributes.empty() && nb_attributes > 0) {
            auto& attrs = tree->attrs_;
            uint32_t begin = static_cast<uint32_t>(attrs.size());
            uint16_t count = 0;
            for (int i = 0; i < nb_attributes && count < 0xFFFF; ++i) {
                const xmlChar** a = attributes + 5 * i;
                if (a[1] || a[2]) continue;  // namespaced or prefixed: not read by plain name
                uint32_t kept = kept_attribute(a[0]);
                if (kept == kNotKept) continue;
                std::string value = decode_attr_value(std::string_view(
                    reinterpret_cast<const char*>(a[3]), static_cast<size_t>(a[4] - a[3])));
                if (!arena_room(value.size())) return;
                uint32_t off = static_cast<uint32_t>(tree->arena_.size());
                tree->arena_ += value;
                attrs.push_back(Tree::Attr{kept, off, static_cast<uint32_t>(value.size())});
                ++count;
            }
            tree->recs_[id].attr_begin = begin;
            tree->recs_[id].attr_count = count;
        }
        if (!options->attributes.empty()) add_dtd_defaults(id, local, prefix);
        if (Watch* w = watch_of(ctxt)) {  // what the parse counts for the element
            w->compact_start = true;
            w->kept_attributes = tree->recs_[id].attr_count;
        }
        stack.push_back(Open{id, Tree::none});
    }

    // The name id of an attribute kept by that name, else kNotKept; each name
    // is compared with those asked for once per parse.
    uint32_t kept_attribute(const xmlChar* name) {
        uint32_t kept = attribute_names.find(name);
        if (kept != AddressTable::kAbsent) return kept;
        std::string_view n(reinterpret_cast<const char*>(name));
        kept = kNotKept;
        for (const auto& w : options->attributes)
            if (w == n) kept = name_id(name, nullptr, false);
        attribute_names.insert(name, kept);
        return kept;
    }

    // lxml reads an attribute that the element does not carry from the
    // default or fixed value that the document's internal DTD declares for it
    // (libxml2's attribute lookup); keep those of the wanted attributes too.
    void add_dtd_defaults(Ref id, const xmlChar* local, const xmlChar* prefix) {
        xmlDocPtr doc = ctxt->myDoc;
        if (!doc || !doc->intSubset || !doc->intSubset->attributes) return;
        std::string qname = prefix ? std::string(reinterpret_cast<const char*>(prefix)) + ":" : std::string();
        qname += reinterpret_cast<const char*>(local);
        Tree::Rec& rec = tree->recs_[id];
        auto& attrs = tree->attrs_;
        if (rec.attr_count == 0) rec.attr_begin = static_cast<uint32_t>(attrs.size());
        for (const auto& want : options->attributes) {
            bool present = false;
            for (uint32_t i = 0; i < rec.attr_count; ++i)
                if (tree->names_[attrs[rec.attr_begin + i].name] == want) present = true;
            if (present || rec.attr_count == 0xFFFF) continue;
            xmlAttributePtr decl = xmlGetDtdQAttrDesc(doc->intSubset, reinterpret_cast<const xmlChar*>(qname.c_str()),
                                                      reinterpret_cast<const xmlChar*>(want.c_str()), nullptr);
            if (!decl || !decl->defaultValue) continue;
            std::string_view value(reinterpret_cast<const char*>(decl->defaultValue));
            if (!arena_room(value.size())) return;
            uint32_t off = static_cast<uint32_t>(tree->arena_.size());
            tree->arena_ += value;
            attrs.push_back(Tree::Attr{name_id(reinterpret_cast<const xmlChar*>(want.c_str()), nullptr, false), off,
                                       static_cast<uint32_t>(value.size())});
            ++rec.attr_count;
        }
    }

    void end() {
        sync();
        if (!stack.empty()) stack.pop_back();
    }

    void leaf(Tree::Kind kind, uint32_t name) {
        if (failed) return;
        sync();
        add(kind, name);
    }
};

namespace {

// Each event is given to the builder; what the builder raises is kept and
// stops the parse (see Raised).
template <class F>
void to_builder(TreeBuilder* b, F&& f) {
    if (b->raised.error) return;
    try {
        f();
    } catch (...) {
        b->failed = true;
        b->raised.keep(b->ctxt);
    }
}

void tb_start(void* ctx, const xmlChar* local, const xmlChar* prefix, const xmlChar* uri, int nb_ns,
              const xmlChar** ns, int nb_attributes, int nb_defaulted, const xmlChar** attributes) {
    if (TreeBuilder* b = TreeBuilder::of(ctx))
        return to_builder(b, [&] { b->start(local, prefix, uri, nb_attributes, attributes); });
    xmlSAX2StartElementNs(ctx, local, prefix, uri, nb_ns, ns, nb_attributes, nb_defaulted, attributes);
}
void tb_end(void* ctx, const xmlChar* local, const xmlChar* prefix, const xmlChar* uri) {
    if (TreeBuilder* b = TreeBuilder::of(ctx)) return to_builder(b, [&] { b->end(); });
    xmlSAX2EndElementNs(ctx, local, prefix, uri);
}
void tb_characters(void* ctx, const xmlChar* ch, int len) {
    if (TreeBuilder* b = TreeBuilder::of(ctx)) return to_builder(b, [&] { b->characters(ch, len); });
    xmlSAX2Characters(ctx, ch, len);
}
void tb_comment(void* ctx, const xmlChar* value) {
    if (TreeBuilder* b = TreeBuilder::of(ctx)) return to_builder(b, [&] { b->leaf(Tree::Kind::Comment, 0); });
    xmlSAX2Comment(ctx, value);
}
void tb_pi(void* ctx, const xmlChar* target, const xmlChar* data) {
    if (TreeBuilder* b = TreeBuilder::of(ctx)) return to_builder(b, [&] { b->leaf(Tree::Kind::PI, 0); });
    xmlSAX2ProcessingInstruction(ctx, target, data);
}
void tb_reference(void* ctx, const xmlChar* name) {
    TreeBuilder* b = TreeBuilder::of(ctx);
    if (!b) return declared_reference(ctx, name);
    auto* ctxt = static_cast<xmlParserCtxtPtr>(ctx);
    if (!name || !ctxt->myDoc || !xmlGetDocEntity(ctxt->myDoc, name)) return;
    to_builder(b, [&] {
        b->sync();
        if (b->stack.empty()) return;
        b->leaf(Tree::Kind::EntityRef, b->name_id(name, nullptr, false));
    });
}

}  // namespace

std::unique_ptr<Tree> parse_tree(std::string_view raw, const TreeOptions& options) {
    // A member read as CP949 that turns out not to be is read again as it is.
    ensure_init();
    Member member = take_member(raw, options.recover_huge, options.encoding);
    auto sized_out = [&] {
        if (options.refused_for_size) *options.refused_for_size = true;
        return nullptr;
    };
    if (member.refused) return sized_out();
    std::string_view bytes = member.view();
    for (bool try_cp949 : {true, false}) {
        Watch watch;
        WatchThisThread here(watch);
        MemberReader reader(bytes, member.reader_encoding, options.recover_huge, try_cp949);
        Feed feed{reader, {}};
        Ctxt ctxt = member_context(bytes, options.recover_huge, member.parser_encoding, feed);
        if (!ctxt) return refused(watch);
        auto tree = std::unique_ptr<Tree>(new Tree());
        tree->classify_ = options.classify;
        tree->recs_.reserve(bytes.size() / 48 + 16);
        // Text is at most what the input holds, half as much again when CP949
        // is read as UTF-8 (mended escapes shrink): reserved address space
        // that is only paid for as far as it is used, so the arena hardly
        // ever moves.
        tree->arena_.reserve(bytes.size() + (reader.cp949() ? bytes.size() / 2 : 0) + 16);
        TreeBuilder builder;
        builder.ctxt = ctxt.get();
        builder.tree = tree.get();
        builder.options = &options;
        watch.builder = &builder;
        ctxt->_private = &watch;
        xmlSAXHandlerPtr sax = ctxt->sax;
        sax->startElementNs = tb_start;
        sax->endElementNs = tb_end;
        sax->characters = sax->ignorableWhitespace = tb_characters;
        sax->cdataBlock = nullptr;
        sax->comment = tb_comment;
        sax->processingInstruction = tb_pi;
        sax->reference = tb_reference;
        count_nodes(ctxt.get(), watch);
        xmlParseDocument(ctxt.get());
        bool ok = (ctxt->wellFormed || options.recover_huge) && !builder.failed && !reader.too_large() &&
                  !watch.over_budget;
        ctxt->_private = nullptr;
        Doc holder = take_doc(ctxt.get());  // the DTD and entity declarations only
        feed.raised.rethrow();
        builder.raised.rethrow();
        check_memory(ctxt.get(), watch);
        if (reader.not_cp949()) continue;
        if (builder.failed || reader.too_large() || watch.over_budget) return sized_out();
        if (!ok || tree->root_ == Tree::none) return nullptr;
        tree->recs_.shrink_to_fit();
        return tree;
    }
    return nullptr;
}

}  // namespace velquin::xml
