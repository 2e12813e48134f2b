// Reading DART's company-code archive and its XML document, without the GIL.
//
// The document (tens of MB, about 100,000 `list` elements) is read with
// libxml2's SAX interface: no tree is built, only the five texts of each
// `list` child of the root are kept, in one arena. The parse is strict: a
// document that is not well-formed fails with the parser's first error, and
// nothing of it is used.
#include <libxml/SAX2.h>
#include <libxml/entities.h>
#include <libxml/parser.h>
#include <libxml/parserInternals.h>
#include <libxml/xmlerror.h>

#include <algorithm>
#include <climits>
#include <cstring>

#include "velquin/core/text.hpp"
#include "velquin/core/zip.hpp"
#include "velquin/market_data/_firmindex.hpp"

namespace velquin::firmindex {
namespace {

// The SAX side of one parse. The parser runs the same handlers for the text
// of an entity declaration when it first checks it (on a context of its own,
// which shares ours through `_private`): those events belong to the entity,
// not to the document, and go to libxml2's own tree builder.
struct Reader {
    xmlParserCtxtPtr ctxt = nullptr;
    Entries* out = nullptr;  // the chunk being filled
    size_t chunk_items = 0;
    const std::function<void(Entries&&)>* publish = nullptr;
    const std::atomic<bool>* stop = nullptr;
    bool stopped = false;
    bool has_error = false;
    int error_line = 0, error_column = 0;
    std::string error_message;

    // Names as the parser's dictionary holds them: a tag is one of these when
    // the pointers are equal.
    const xmlChar* list_name = nullptr;
    const xmlChar* field_names[kFieldCount] = {};

    int depth = 0;          // open elements of the document
    bool in_list = false;   // depth >= 2 inside a `list` child of the root
    bool seen[kFieldCount] = {};
    int field = -1;         // the field element open at depth 3, or -1
    bool text_open = false; // still in the field's own text (before any child)
    size_t text_start = 0;

    static Reader* of(void* ctx) {
        auto* c = static_cast<xmlParserCtxtPtr>(ctx);
        auto* r = c ? static_cast<Reader*>(c->_private) : nullptr;
        return (r && r->ctxt == c) ? r : nullptr;
    }

    // The first error of the parse, as the strict parser reports it.
    void record(const xmlError* err) {
        if (has_error || !err || err->level < XML_ERR_ERROR) return;
        has_error = true;
        std::string msg = err->message ? err->message : "unknown error";
        while (!msg.empty() && (msg.back() == '\n' || msg.back() == '\r' || msg.back() == ' ')) msg.pop_back();
        error_message = std::move(msg);
        error_line = err->line;
        error_column = err->int2;
    }

    bool is(const xmlChar* name, const xmlChar* interned, const char* plain) const {
        return interned ? name == interned : std::strcmp(reinterpret_cast<const char*>(name), plain) == 0;
    }

    void start(const xmlChar* local, const xmlChar* prefix, const xmlChar* uri) {
        ++depth;
        if (depth == 2) {
            in_list = !prefix && !uri && is(local, list_name, "list");
            if (in_list) {
                out->items.push_back(RawEntry{});
                std::fill(std::begin(seen), std::end(seen), false);
            }
            return;
        }
        if (!in_list) return;
        if (depth == 3) {
            field = -1;
            if (prefix || uri) return;
            for (int f = 0; f < kFieldCount; ++f) {
                if (!is(local, field_names[f], kFieldNames[f])) continue;
                if (!seen[f]) {
                    seen[f] = true;
                    field = f;
                    text_open = true;
                    text_start = out->arena.size();
                }
                break;
            }
            return;
        }
        if (depth == 4) text_open = false;  // the field's own text ends at its first child
    }

    void end() {
        if (depth == 3 && field >= 0) {
            std::string_view all = std::string_view(out->arena).substr(text_start);
            std::string_view kept = text::strip(all);
            RawEntry& e = out->items.back();
            e.off[field] = static_cast<uint32_t>(text_start + (kept.data() - all.data()));
            e.len[field] = static_cast<uint32_t>(kept.size());
            // Only the kept text stays in the arena.
            out->arena.resize(e.off[field] + e.len[field]);
            field = -1;
            text_open = false;
        }
        if (depth == 2 && in_list) {
            in_list = false;
            if (out->items.size() >= chunk_items) hand_over();
        }
        --depth;
    }

    // Publishes the filled chunk and starts the next one.
    void hand_over() {
        if (stop->load(std::memory_order_relaxed)) {
            stopped = true;
            xmlStopParser(ctxt);
            return;
        }
        Entries full = std::move(*out);
        *out = Entries{};
        out->arena.reserve(full.arena.capacity());
        out->items.reserve(chunk_items + 1);
        (*publish)(std::move(full));
    }

    void characters(const xmlChar* ch, int len) {
        if (text_open && depth == 3 && len > 0) out->arena.append(reinterpret_cast<const char*>(ch), len);
    }

    // A comment, a processing instruction or an entity reference is a child
    // node: it ends the field's own text as an element does.
    void other_child() {
        if (depth == 3) text_open = false;
    }
};

void on_start(void* ctx, const xmlChar* local, const xmlChar* prefix, const xmlChar* uri, int nb_ns,
              const xmlChar** ns, int nb_attributes, int nb_defaulted, const xmlChar** attributes) {
    if (Reader* r = Reader::of(ctx)) return r->start(local, prefix, uri);
    xmlSAX2StartElementNs(ctx, local, prefix, uri, nb_ns, ns, nb_attributes, nb_defaulted, attributes);
}
void on_end(void* ctx, const xmlChar* local, const xmlChar* prefix, const xmlChar* uri) {
    if (Reader* r = Reader::of(ctx)) return r->end();
    xmlSAX2EndElementNs(ctx, local, prefix, uri);
}
void on_characters(void* ctx, const xmlChar* ch, int len) {
    if (Reader* r = Reader::of(ctx)) return r->characters(ch, len);
    xmlSAX2Characters(ctx, ch, len);
}
void on_cdata(void* ctx, const xmlChar* ch, int len) {
    if (Reader* r = Reader::of(ctx)) return r->characters(ch, len);
    xmlSAX2CDataBlock(ctx, ch, len);
}
void on_comment(void* ctx, const xmlChar* value) {
    if (Reader* r = Reader::of(ctx)) return r->other_child();
    xmlSAX2Comment(ctx, value);
}
void on_pi(void* ctx, const xmlChar* target, const xmlChar* data) {
    if (Reader* r = Reader::of(ctx)) return r->other_child();
    xmlSAX2ProcessingInstruction(ctx, target, data);
}
// User-declared entities are never expanded: a reference stays a child node
// of its own (a reference to an undeclared entity is an error of the parse).
void on_reference(void* ctx, const xmlChar* name) {
    if (Reader* r = Reader::of(ctx)) return r->other_child();
    auto* c = static_cast<xmlParserCtxtPtr>(ctx);
    if (c && c->myDoc && name && xmlGetDocEntity(c->myDoc, name)) xmlSAX2Reference(ctx, name);
}

// External entities, the external DTD subset and external parameter entities
// would reach the file system or the network: none is ever read.
xmlParserInputPtr refuse_entity(void*, const xmlChar*, const xmlChar*) { return nullptr; }
void ignore_external_subset(void*, const xmlChar*, const xmlChar*, const xmlChar*) {}
void silent(void*, const char*, ...) {}
// Errors are kept (the first one is the parse's error), never printed.
void keep_error(void* ctx, xmlErrorPtr err) {
    auto* c = static_cast<xmlParserCtxtPtr>(ctx);
    auto* r = c ? static_cast<Reader*>(c->_private) : nullptr;
    if (r && r->out) r->record(err);
}

}  // namespace

bool parse_entries(std::string_view xml, size_t chunk_items, const std::function<void(Entries&&)>& publish,
                   const std::atomic<bool>& stop, ParseError& error) {
    if (xml.empty()) {
        error.message = "Document is empty, line 1, column 1";
        error.line = error.column = 1;
        return false;
    }
    if (xml.size() > static_cast<size_t>(INT_MAX)) {
        error.message = "Document is too large";
        return false;
    }
    xmlParserCtxtPtr ctxt = xmlCreateMemoryParserCtxt(xml.data(), static_cast<int>(xml.size()));
    if (!ctxt) {
        error.message = "Cannot create the XML parser";
        return false;
    }
    // Strict: no recovery, no lifting of the size limits; and closed: no
    // network, no DTD loading, no entity substitution, no default attributes.
    xmlCtxtUseOptions(ctxt, XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
    ctxt->replaceEntities = 0;
    ctxt->loadsubset = 0;
    ctxt->validate = 0;
    ctxt->pedantic = 0;
    ctxt->keepBlanks = 1;
    ctxt->vctxt.error = silent;
    ctxt->vctxt.warning = silent;

    Entries chunk;
    Reader reader;
    reader.ctxt = ctxt;
    reader.out = &chunk;
    reader.chunk_items = chunk_items ? chunk_items : 1;
    reader.publish = &publish;
    reader.stop = &stop;
    if (ctxt->dict) {
        reader.list_name = xmlDictLookup(ctxt->dict, BAD_CAST "list", -1);
        for (int f = 0; f < kFieldCount; ++f)
            reader.field_names[f] = xmlDictLookup(ctxt->dict, BAD_CAST kFieldNames[f], -1);
    }
    ctxt->_private = &reader;
    const size_t expected = std::min(xml.size() / 200 + 16, reader.chunk_items + 1);
    chunk.items.reserve(expected);
    chunk.arena.reserve(expected * 64);

    xmlSAXHandlerPtr sax = ctxt->sax;
    sax->error = silent;
    sax->warning = silent;
    sax->fatalError = silent;
    sax->serror = keep_error;
    sax->resolveEntity = refuse_entity;
    sax->externalSubset = ignore_external_subset;
    sax->startElementNs = on_start;
    sax->endElementNs = on_end;
    sax->characters = on_characters;
    sax->ignorableWhitespace = on_characters;
    sax->cdataBlock = on_cdata;
    sax->comment = on_comment;
    sax->processingInstruction = on_pi;
    sax->reference = on_reference;

    xmlParseDocument(ctxt);
    bool ok = ctxt->wellFormed && !reader.has_error && !reader.stopped;
    if (!ok && !reader.has_error && !reader.stopped) reader.record(&ctxt->lastError);
    ctxt->_private = nullptr;
    if (ctxt->myDoc) {  // holds the DTD and its entity declarations only
        xmlFreeDoc(ctxt->myDoc);
        ctxt->myDoc = nullptr;
    }
    xmlFreeParserCtxt(ctxt);
    if (ok && reader.depth != 0) ok = false;  // never with a well-formed document
    if (!ok) {
        std::string msg = reader.stopped ? "Stopped" : reader.error_message.empty() ? "Malformed document"
                                                                                    : reader.error_message;
        if (reader.error_line > 0) {
            msg += ", line " + std::to_string(reader.error_line);
            if (reader.error_column > 0) msg += ", column " + std::to_string(reader.error_column);
        }
        error.message = std::move(msg);
        error.line = reader.error_line;
        error.column = reader.error_column;
        return false;
    }
    if (!chunk.items.empty()) publish(std::move(chunk));
    return true;
}

void init_parser() { xmlInitParser(); }

MemberRead read_first_member(std::string_view archive) {
    MemberRead r;
    auto opened = zip::Archive::open(archive);
    if (!opened) {
        r.status = MemberRead::NotZip;
        return r;
    }
    const auto& entries = opened->entries();
    if (entries.empty()) {
        r.status = MemberRead::Empty;
        return r;
    }
    r.name = entries.front().name;
    if (entries.front().size > kMemberLimit) {
        r.status = MemberRead::TooLarge;
        return r;
    }
    opened.reset();
    size_t seen = 0;
    bool needs_host = false;
    auto members = zip::read_members(
        archive, [&](const zip::Entry&) { return seen++ == 0; }, kMemberLimit, &needs_host);
    if (!members || members->empty()) {
        r.status = needs_host ? MemberRead::NeedsHost : MemberRead::Unreadable;
        return r;
    }
    r.data = std::move(members->front());
    r.status = MemberRead::Ok;
    return r;
}

}  // namespace velquin::firmindex
