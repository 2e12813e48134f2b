#include "velquin/core/xml_sax.hpp"

#include <libxml/SAX2.h>
#include <libxml/entities.h>
#include <libxml/parserInternals.h>
#include <libxml/xmlerror.h>

#include <algorithm>
#include <climits>

namespace velquin::xml {
namespace {

// The reader of `ctx` when it is the document's own context; null on the
// context on which libxml2 checks an entity's text (it shares `_private`):
// those events go to libxml2's tree builder, which discards them.
StrictSax* reader_of(void* ctx) {
    auto* c = static_cast<xmlParserCtxtPtr>(ctx);
    auto* r = c ? static_cast<StrictSax*>(c->_private) : nullptr;
    return (r && r->context() == c) ? r : nullptr;
}

const char* chars(const xmlChar* s) { return reinterpret_cast<const char*>(s); }

void on_start(void* ctx, const xmlChar* local, const xmlChar* prefix, const xmlChar* uri, int nb_ns,
              const xmlChar** ns, int nb_attributes, int nb_defaulted, const xmlChar** attributes) {
    if (StrictSax* r = reader_of(ctx)) return r->events().start(chars(local), chars(prefix), chars(uri));
    xmlSAX2StartElementNs(ctx, local, prefix, uri, nb_ns, ns, nb_attributes, nb_defaulted, attributes);
}
void on_end(void* ctx, const xmlChar* local, const xmlChar* prefix, const xmlChar* uri) {
    if (StrictSax* r = reader_of(ctx)) return r->events().end();
    xmlSAX2EndElementNs(ctx, local, prefix, uri);
}
void on_characters(void* ctx, const xmlChar* ch, int len) {
    if (StrictSax* r = reader_of(ctx)) {
        if (len > 0) r->events().text(chars(ch), static_cast<size_t>(len));
        return;
    }
    xmlSAX2Characters(ctx, ch, len);
}
void on_cdata(void* ctx, const xmlChar* ch, int len) {
    if (StrictSax* r = reader_of(ctx)) {
        if (len > 0) r->events().text(chars(ch), static_cast<size_t>(len));
        return;
    }
    xmlSAX2CDataBlock(ctx, ch, len);
}
void on_comment(void* ctx, const xmlChar* value) {
    if (StrictSax* r = reader_of(ctx)) return r->events().other_child();
    xmlSAX2Comment(ctx, value);
}
void on_pi(void* ctx, const xmlChar* target, const xmlChar* data) {
    if (StrictSax* r = reader_of(ctx)) return r->events().other_child();
    xmlSAX2ProcessingInstruction(ctx, target, data);
}
void on_reference(void* ctx, const xmlChar* name) {
    if (StrictSax* r = reader_of(ctx)) return r->events().other_child();
    auto* c = static_cast<xmlParserCtxtPtr>(ctx);
    if (c && c->myDoc && name && xmlGetDocEntity(c->myDoc, name)) xmlSAX2Reference(ctx, name);
}

xmlParserInputPtr refuse_entity(void*, const xmlChar*, const xmlChar*) { return nullptr; }
void ignore_external_subset(void*, const xmlChar*, const xmlChar*, const xmlChar*) {}
void silent(void*, const char*, ...) {}
void keep_error(void* ctx, xmlErrorPtr err) {
    auto* c = static_cast<xmlParserCtxtPtr>(ctx);
    if (auto* r = c ? static_cast<StrictSax*>(c->_private) : nullptr) r->record(err);
}

constexpr size_t kDetectBytes = 4;  // what libxml2 looks at to tell the encoding
constexpr size_t kMaxPiece = 1 << 30;

}  // namespace

StrictSax::StrictSax(SaxEvents& events) : events_(events) {}

StrictSax::~StrictSax() {
    if (!ctxt_) return;
    ctxt_->_private = nullptr;
    if (ctxt_->myDoc) {  // holds the DTD and its entity declarations only
        xmlFreeDoc(ctxt_->myDoc);
        ctxt_->myDoc = nullptr;
    }
    xmlFreeParserCtxt(ctxt_);
}

void StrictSax::record(const xmlError* err) {
    if (!error_.message.empty() || !err || err->level < XML_ERR_ERROR) return;
    std::string msg = err->message ? err->message : "unknown error";
    while (!msg.empty() && (msg.back() == '\n' || msg.back() == '\r' || msg.back() == ' ')) msg.pop_back();
    error_.message = msg.empty() ? std::string("malformed document") : std::move(msg);
    error_.line = err->line;
    error_.column = err->int2;
}

bool StrictSax::make(std::string_view first) {
    xmlInitParser();
    ctxt_ = xmlCreatePushParserCtxt(nullptr, nullptr, first.data(), static_cast<int>(first.size()), nullptr);
    if (!ctxt_ || !ctxt_->sax) {
        error_.message = "cannot create the XML parser";
        return false;
    }
    if (xmlCtxtUseOptions(ctxt_, XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING) != 0) {
        error_.message = "cannot set up the XML parser";
        return false;
    }
    ctxt_->replaceEntities = 0;
    ctxt_->loadsubset = 0;
    ctxt_->validate = 0;
    ctxt_->pedantic = 0;
    ctxt_->keepBlanks = 1;
    ctxt_->vctxt.error = silent;
    ctxt_->vctxt.warning = silent;
    ctxt_->_private = this;
    xmlSAXHandlerPtr sax = ctxt_->sax;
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
    return true;
}

void StrictSax::stop() {
    if (stopped_ || !ctxt_) return;
    stopped_ = true;
    xmlStopParser(ctxt_);
}

bool StrictSax::check() {
    if (stopped_) {
        error_ = {"stopped", 0, 0};
        failed_ = true;
        return false;
    }
    if (ctxt_->wellFormed && error_.message.empty()) return true;
    record(&ctxt_->lastError);
    if (error_.message.empty()) error_.message = "malformed document";
    failed_ = true;
    return false;
}

bool StrictSax::feed(std::string_view piece) {
    if (failed_ || finished_) return false;
    if (!ctxt_) {
        head_.append(piece);
        if (head_.size() < kDetectBytes) return true;
        if (!make(std::string_view(head_).substr(0, kDetectBytes))) return !(failed_ = true);
        piece = std::string_view(head_).substr(kDetectBytes);
    }
    do {
        const size_t n = std::min(piece.size(), kMaxPiece);
        xmlParseChunk(ctxt_, piece.data(), static_cast<int>(n), 0);
        piece.remove_prefix(n);
        if (!check()) break;
    } while (!piece.empty());
    if (!head_.empty()) std::string().swap(head_);
    return !failed_;
}

bool StrictSax::finish() {
    if (failed_ || finished_) return false;
    if (!ctxt_) {
        if (head_.empty()) {
            error_ = {"Document is empty", 1, 1};
            return !(failed_ = true);
        }
        if (!make(head_)) return !(failed_ = true);
        head_.clear();
    }
    finished_ = true;
    xmlParseChunk(ctxt_, nullptr, 0, 1);
    if (!check()) return false;
    return true;
}

}  // namespace velquin::xml
