#include "velquin/core/xml_sax.hpp"

#include <libxml/SAX2.h>
#include <libxml/entities.h>
#include <libxml/parserInternals.h>
#include <libxml/uri.h>
#include <libxml/xmlerror.h>

#include <algorithm>
#include <climits>
#include <exception>
#include <new>

#include "velquin/core/xml.hpp"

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

// Runs an event of the reader's from inside libxml2, whose frames nothing may
// be thrown through: what it throws (memory running out) is kept and the
// parser stopped; feed() or finish() throws it again.
template <class F>
void guarded(StrictSax* r, F&& event) noexcept {
    if (r->broken()) return;  // nothing more reaches a reader whose event failed
    try {
        event();
    } catch (...) {
        r->keep(std::current_exception());
    }
}

void on_start(void* ctx, const xmlChar* local, const xmlChar* prefix, const xmlChar* uri, int nb_ns,
              const xmlChar** ns, int nb_attributes, int nb_defaulted, const xmlChar** attributes) {
    if (StrictSax* r = reader_of(ctx))
        return guarded(r, [&] { r->events().start(chars(local), chars(prefix), chars(uri)); });
    xmlSAX2StartElementNs(ctx, local, prefix, uri, nb_ns, ns, nb_attributes, nb_defaulted, attributes);
}
void on_end(void* ctx, const xmlChar* local, const xmlChar* prefix, const xmlChar* uri) {
    if (StrictSax* r = reader_of(ctx)) return guarded(r, [&] { r->events().end(); });
    xmlSAX2EndElementNs(ctx, local, prefix, uri);
}
void on_characters(void* ctx, const xmlChar* ch, int len) {
    if (StrictSax* r = reader_of(ctx)) {
        if (len > 0) guarded(r, [&] { r->events().text(chars(ch), static_cast<size_t>(len)); });
        return;
    }
    xmlSAX2Characters(ctx, ch, len);
}
void on_cdata(void* ctx, const xmlChar* ch, int len) {
    if (StrictSax* r = reader_of(ctx)) {
        if (len > 0) guarded(r, [&] { r->events().text(chars(ch), static_cast<size_t>(len)); });
        return;
    }
    xmlSAX2CDataBlock(ctx, ch, len);
}
void on_comment(void* ctx, const xmlChar* value) {
    if (StrictSax* r = reader_of(ctx)) return guarded(r, [&] { r->events().other_child(); });
    xmlSAX2Comment(ctx, value);
}
void on_pi(void* ctx, const xmlChar* target, const xmlChar* data) {
    if (StrictSax* r = reader_of(ctx)) return guarded(r, [&] { r->events().other_child(); });
    xmlSAX2ProcessingInstruction(ctx, target, data);
}
void on_reference(void* ctx, const xmlChar* name) {
    if (StrictSax* r = reader_of(ctx)) return guarded(r, [&] { r->events().other_child(); });
    auto* c = static_cast<xmlParserCtxtPtr>(ctx);
    if (c && c->myDoc && name && xmlGetDocEntity(c->myDoc, name)) xmlSAX2Reference(ctx, name);
}

xmlParserInputPtr refuse_entity(void*, const xmlChar*, const xmlChar*) { return nullptr; }
void ignore_external_subset(void*, const xmlChar*, const xmlChar*, const xmlChar*) {}
void silent(void*, const char*, ...) {}
void keep_error(void* ctx, xmlErrorPtr err) {
    auto* c = static_cast<xmlParserCtxtPtr>(ctx);
    auto* r = c ? static_cast<StrictSax*>(c->_private) : nullptr;
    if (!r) return;
    if (err && err->code == XML_ERR_NO_MEMORY) return r->note_no_memory();
    try {
        r->record(err);
    } catch (...) {  // no memory for the message
        r->note_no_memory();
    }
}

// What libxml2 raises with no context at all (its input buffers, for one)
// goes to a handler of the thread's, by default one that prints it on
// standard error, and from there into code that may read a buffer the error
// left half made. For the length of one call of the reader's on this thread,
// such errors are silent, and memory running out is noted on the reader;
// then the thread's handler is put back. The handler is one of libxml2's
// globals of the thread, taken first (core/xml.hpp).
void note_here(void* reader, xmlErrorPtr err) {
    if (err && err->code == XML_ERR_NO_MEMORY) static_cast<StrictSax*>(reader)->note_no_memory();
}
class ThreadErrors {
  public:
    explicit ThreadErrors(StrictSax& r) {
        take_thread_state();
        handler_ = xmlStructuredError;
        context_ = xmlStructuredErrorContext;
        xmlSetStructuredErrorFunc(&r, note_here);
    }
    ~ThreadErrors() { xmlSetStructuredErrorFunc(context_, handler_); }
    ThreadErrors(const ThreadErrors&) = delete;
    ThreadErrors& operator=(const ThreadErrors&) = delete;

  private:
    xmlStructuredErrorFunc handler_ = nullptr;
    void* context_ = nullptr;
};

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
    failed_ = true;  // until the parser is made: a throw below leaves it failed
    xmlInitParser();
    ctxt_ = xmlCreatePushParserCtxt(nullptr, nullptr, first.data(), static_cast<int>(first.size()), nullptr);
    if (!ctxt_ || !ctxt_->sax) throw std::bad_alloc();  // libxml2 found no memory for it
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
    failed_ = false;
    return true;
}

void StrictSax::stop() {
    if (stopped_ || !ctxt_) return;
    stopped_ = true;
    xmlStopParser(ctxt_);
}

void StrictSax::keep(std::exception_ptr error) noexcept {
    if (!raised_) raised_ = std::move(error);
    if (ctxt_) xmlStopParser(ctxt_);
}

bool StrictSax::check() {
    if (raised_ || no_memory_) {
        failed_ = true;
        if (raised_) std::rethrow_exception(raised_);
        throw std::bad_alloc();
    }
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
    ThreadErrors quiet(*this);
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
    ThreadErrors quiet(*this);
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

// ---------------------------------------------------------------------------
// PlainSax
// ---------------------------------------------------------------------------
namespace velquin::xml {
namespace {

constexpr size_t kMore = std::string_view::npos;  // a token runs past the piece: wait for the next
constexpr size_t kMaxDepth = 200;                 // libxml2 refuses past 256 without its huge option
constexpr size_t kMaxName = 1000;
constexpr size_t kMaxCarry = 1 << 20;             // an attribute or tag longer than this: give up
constexpr size_t kMaxTextRun = 8'000'000;         // libxml2's own limit is 10,000,000

bool name_start(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; }
bool name_char(char c) { return name_start(c) || (c >= '0' && c <= '9') || c == '.' || c == '-'; }
bool blank(char c) { return c == ' ' || c == '\t' || c == '\n'; }

// A character XML allows, as a code point.
bool xml_char(uint32_t cp) {
    return cp == 0x9 || cp == 0xA || (cp >= 0x20 && cp <= 0xD7FF) || (cp >= 0xE000 && cp <= 0xFFFD) ||
           (cp >= 0x10000 && cp <= 0x10FFFF);
}

// The UTF-8 sequence at `at` (lead byte >= 0x80): its length when it is a
// well-formed sequence of a character XML allows; 0 when it is not; kMore
// when the piece ends inside it.
size_t utf8_char(std::string_view s, size_t at) {
    const auto b = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
    const unsigned char lead = b(at);
    size_t len;
    uint32_t cp;
    if (lead >= 0xC2 && lead <= 0xDF) {
        len = 2, cp = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        len = 3, cp = lead & 0x0F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        len = 4, cp = lead & 0x07;
    } else {
        return 0;
    }
    if (at + len > s.size()) {
        for (size_t i = at + 1; i < s.size(); ++i)
            if ((b(i) & 0xC0) != 0x80) return 0;
        return kMore;
    }
    for (size_t i = 1; i < len; ++i) {
        if ((b(at + i) & 0xC0) != 0x80) return 0;
        cp = (cp << 6) | (b(at + i) & 0x3F);
    }
    const uint32_t least = len == 2 ? 0x80 : len == 3 ? 0x800 : 0x10000;
    if (cp < least || (cp >= 0xD800 && cp <= 0xDFFF) || !xml_char(cp)) return 0;
    return len;
}

void append_utf8(std::string& out, uint32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

// The reference at `at` ('&'): appends its character to `out` and gives its
// length; 0 when it is no predefined entity or character reference of an
// allowed character; kMore when the piece ends inside it.
size_t reference(std::string_view s, size_t at, std::string& out) {
    constexpr size_t longest = 12;  // "&#x10FFFF;" and a little more
    const size_t semi = s.find(';', at);
    if (semi == std::string_view::npos || semi - at > longest) {
        return s.size() - at > longest ? 0 : kMore;
    }
    const std::string_view body = s.substr(at + 1, semi - at - 1);
    const size_t len = semi - at + 1;
    static constexpr std::pair<std::string_view, char> kNamed[] = {
        {"amp", '&'}, {"lt", '<'}, {"gt", '>'}, {"quot", '"'}, {"apos", '\''}};
    for (const auto& [name, c] : kNamed)
        if (body == name) {
            out += c;
            return len;
        }
    if (body.size() < 2 || body[0] != '#') return 0;
    const bool hex = body[1] == 'x';
    const std::string_view digits = body.substr(hex ? 2 : 1);
    if (digits.empty() || digits.size() > 7) return 0;
    uint32_t cp = 0;
    for (char c : digits) {
        int d;
        if (c >= '0' && c <= '9') d = c - '0';
        else if (hex && c >= 'a' && c <= 'f') d = c - 'a' + 10;
        else if (hex && c >= 'A' && c <= 'F') d = c - 'A' + 10;
        else return 0;
        cp = cp * (hex ? 16 : 10) + static_cast<uint32_t>(d);
    }
    if (!xml_char(cp) || cp == 0xD) return 0;  // a carriage return is left to the full reader
    append_utf8(out, cp);
    return len;
}

// Whether libxml2 takes `uri` as a namespace name without a complaint it
// counts as an error: it must parse as a URI reference (its own parser says).
bool plain_uri(std::string_view uri) {
    const std::string text(uri);
    xmlURIPtr parsed = xmlParseURI(text.c_str());
    if (!parsed) return false;
    xmlFreeURI(parsed);
    return true;
}

// An ASCII qualified name at `at`: its length, with the colon's offset in
// `colon` (npos when none); 0 when it is no such name; kMore at the piece's end.
size_t qname(std::string_view s, size_t at, size_t& colon) {
    colon = std::string_view::npos;
    if (at >= s.size()) return kMore;
    if (!name_start(s[at])) return 0;
    size_t i = at + 1;
    for (;; ++i) {
        if (i >= s.size()) return kMore;
        if (i - at > kMaxName) return 0;
        const char c = s[i];
        if (name_char(c)) continue;
        if (c == ':' && colon == std::string_view::npos) {
            if (i + 1 >= s.size()) return kMore;
            if (!name_start(s[i + 1])) return 0;
            colon = i - at;
            continue;
        }
        return i - at;
    }
}

}  // namespace

bool PlainSax::give_up() {
    gave_up_ = true;
    return false;
}

const std::string* PlainSax::uri_of(std::string_view prefix) const {
    for (auto it = bindings_.rbegin(); it != bindings_.rend(); ++it)
        if (it->prefix == prefix) return &it->uri;
    return nullptr;
}

size_t PlainSax::declaration(std::string_view s, bool last) {
    constexpr std::string_view open = "<?xml";
    if (s.size() < open.size() + 1) {
        if (!last && std::string_view(open).starts_with(s)) return kMore;
        return 0;  // no declaration
    }
    if (!s.starts_with(open) || !blank(s[open.size()])) return 0;
    const size_t close = s.find("?>");
    if (close == std::string_view::npos) return (last || s.size() > 200) ? (give_up(), 0) : kMore;
    // version, then optionally encoding and standalone, each name="value" or name='value'.
    std::string_view rest = s.substr(open.size(), close - open.size());
    const auto blanks = [&] {
        size_t n = 0;
        while (n < rest.size() && blank(rest[n])) ++n;
        rest.remove_prefix(n);
        return n;
    };
    const auto pseudo = [&](std::string_view name, std::string_view& value) {
        if (!rest.starts_with(name)) return false;
        rest.remove_prefix(name.size());
        blanks();
        if (rest.empty() || rest[0] != '=') return false;
        rest.remove_prefix(1);
        blanks();
        if (rest.empty() || (rest[0] != '"' && rest[0] != '\'')) return false;
        const size_t end = rest.find(rest[0], 1);
        if (end == std::string_view::npos) return false;
        value = rest.substr(1, end - 1);
        rest.remove_prefix(end + 1);
        return true;
    };
    std::string_view value;
    if (!blanks() || !pseudo("version", value) || value != "1.0") return give_up(), 0;
    const size_t before = blanks();
    if (before && rest.starts_with("encoding")) {
        if (!pseudo("encoding", value)) return give_up(), 0;
        std::string lowered(value);
        for (char& c : lowered) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
        if (lowered != "utf-8") return give_up(), 0;
        if (blanks() && rest.starts_with("standalone")) {
            if (!pseudo("standalone", value) || (value != "yes" && value != "no")) return give_up(), 0;
            blanks();
        }
    } else if (before && rest.starts_with("standalone")) {
        if (!pseudo("standalone", value) || (value != "yes" && value != "no")) return give_up(), 0;
        blanks();
    }
    if (!rest.empty()) return give_up(), 0;
    return close + 2;
}

size_t PlainSax::text_run(std::string_view s, size_t at, bool last) {
    const bool inside = !open_.empty();
    size_t i = at, span = at;
    const auto flush = [&](size_t to) {
        if (inside && to > span) events_.text(s.data() + span, to - span);
    };
    while (i < s.size()) {
        const unsigned char c = static_cast<unsigned char>(s[i]);
        if (c == '<') break;
        if (!inside) {  // between the declaration and the root, or after it: blanks only
            if (!blank(static_cast<char>(c))) return give_up(), 0;
            ++i;
            continue;
        }
        if (c >= 0x20 && c < 0x80 && c != '&' && c != ']') {
            ++i;
            continue;
        }
        if (c == '\t' || c == '\n') {
            ++i;
            continue;
        }
        if (c == ']') {
            if (i + 2 >= s.size() && !last) break;  // "]]>" may run into the next piece
            if (i + 2 < s.size() && s[i + 1] == ']' && s[i + 2] == '>') return give_up(), 0;
            ++i;
            continue;
        }
        if (c == '&') {
            decoded_.clear();
            const size_t n = reference(s, i, decoded_);
            if (n == kMore && !last) break;
            if (n == 0 || n == kMore) return give_up(), 0;
            flush(i);
            events_.text(decoded_.data(), decoded_.size());
            i += n;
            span = i;
            continue;
        }
        if (c >= 0x80) {
            const size_t n = utf8_char(s, i);
            if (n == kMore && !last) break;
            if (n == 0 || n == kMore) return give_up(), 0;
            i += n;
            continue;
        }
        return give_up(), 0;  // a control character, or a carriage return (left to the full reader)
    }
    flush(i);
    text_length_ += i - at;
    if (text_length_ > kMaxTextRun) return give_up(), 0;
    return i;
}

size_t PlainSax::start_tag(std::string_view s, size_t at, bool last) {
    if (open_.size() >= kMaxDepth || root_closed_) return give_up(), 0;
    size_t colon;
    const size_t n = qname(s, at + 1, colon);
    if (n == kMore) return last ? (give_up(), 0) : kMore;
    if (n == 0) return give_up(), 0;
    Open element{std::string(s.substr(at + 1, n)), colon == std::string_view::npos ? 0 : colon + 1, 0};
    // Attributes: their names (for duplicates and prefixes) and the namespaces declared.
    struct Attr {
        std::string_view name;
        size_t colon;
    };
    std::vector<Attr> attrs;
    std::vector<Binding> declared;
    size_t i = at + 1 + n;
    bool empty = false;
    for (;;) {
        size_t ws = 0;
        while (i < s.size() && blank(s[i])) ++i, ++ws;
        if (i >= s.size()) return last ? (give_up(), 0) : kMore;
        if (s[i] == '>') {
            ++i;
            break;
        }
        if (s[i] == '/') {
            if (i + 1 >= s.size()) return last ? (give_up(), 0) : kMore;
            if (s[i + 1] != '>') return give_up(), 0;
            i += 2;
            empty = true;
            break;
        }
        if (ws == 0) return give_up(), 0;
        size_t acolon;
        const size_t an = qname(s, i, acolon);
        if (an == kMore) return last ? (give_up(), 0) : kMore;
        if (an == 0) return give_up(), 0;
        const std::string_view aname = s.substr(i, an);
        i += an;
        while (i < s.size() && blank(s[i])) ++i;
        if (i >= s.size()) return last ? (give_up(), 0) : kMore;
        if (s[i] != '=') return give_up(), 0;
        ++i;
        while (i < s.size() && blank(s[i])) ++i;
        if (i >= s.size()) return last ? (give_up(), 0) : kMore;
        const char quote = s[i];
        if (quote != '"' && quote != '\'') return give_up(), 0;
        const size_t value_start = ++i;
        bool plain = true;  // no reference and no blank other than ' ' (a namespace name is used as written)
        for (;;) {
            if (i >= s.size()) return last ? (give_up(), 0) : kMore;
            const unsigned char c = static_cast<unsigned char>(s[i]);
            if (c == static_cast<unsigned char>(quote)) break;
            if (c == '<') return give_up(), 0;
            if (c == '&') {
                scratch_.clear();
                const size_t r = reference(s, i, scratch_);
                if (r == kMore) return last ? (give_up(), 0) : kMore;
                if (r == 0) return give_up(), 0;
                plain = false;
                i += r;
            } else if (c >= 0x80) {
                const size_t u = utf8_char(s, i);
                if (u == kMore) return last ? (give_up(), 0) : kMore;
                if (u == 0) return give_up(), 0;
                i += u;
            } else if (c >= 0x20) {
                ++i;
            } else if (c == '\t' || c == '\n') {
                plain = false;
                ++i;
            } else {
                return give_up(), 0;
            }
        }
        const std::string_view value = s.substr(value_start, i - value_start);
        ++i;  // the closing quote
        for (const Attr& a : attrs) {
            // The same name twice, or the same local name under two prefixes
            // (perhaps of one namespace): the full reader judges.
            const std::string_view l1 = a.colon == std::string_view::npos ? a.name : a.name.substr(a.colon + 1);
            const std::string_view l2 = acolon == std::string_view::npos ? aname : aname.substr(acolon + 1);
            if (a.name == aname || (a.colon != std::string_view::npos && acolon != std::string_view::npos && l1 == l2))
                return give_up(), 0;
        }
        attrs.push_back({aname, acolon});
        if (aname == "xmlns" || (acolon == 5 && aname.starts_with("xmlns:"))) {
            const std::string_view prefix = acolon == 5 ? aname.substr(6) : std::string_view();
            // The two reserved namespace names belong to their own prefixes alone.
            if (!plain || prefix == "xml" || prefix == "xmlns" || (!prefix.empty() && value.empty()) ||
                (!value.empty() && !plain_uri(value)) || value == "http://www.w3.org/XML/1998/namespace" ||
                value == "http://www.w3.org/2000/xmlns/")
                return give_up(), 0;
            declared.push_back({std::string(prefix), std::string(value)});
        } else if (acolon != std::string_view::npos) {
            const std::string_view prefix = aname.substr(0, acolon);
            if (prefix == "xmlns") return give_up(), 0;
            if (prefix != "xml") {
                bool bound = false;
                for (const Binding& b : declared) bound = bound || b.prefix == prefix;
                if (!bound && !uri_of(prefix)) return give_up(), 0;
            }
        }
        if (i - at > kMaxCarry) return give_up(), 0;
    }
    element.scopes = declared.size();
    for (Binding& b : declared) bindings_.push_back(std::move(b));
    const std::string_view prefix =
        element.local ? std::string_view(element.qname).substr(0, element.local - 1) : std::string_view();
    if (prefix == "xml" || prefix == "xmlns") return give_up(), 0;
    const std::string* uri = uri_of(prefix);
    if (!prefix.empty() && !uri) return give_up(), 0;  // an undeclared prefix
    if (uri && uri->empty()) uri = nullptr;            // xmlns="": no namespace
    scratch_.assign(prefix);
    root_seen_ = true;
    text_length_ = 0;
    events_.start(element.qname.c_str() + element.local, prefix.empty() ? nullptr : scratch_.c_str(),
                  uri ? uri->c_str() : nullptr);
    if (empty) {
        events_.end();
        bindings_.resize(bindings_.size() - element.scopes);
        if (open_.empty()) root_closed_ = true;
    } else {
        open_.push_back(std::move(element));
    }
    return i;
}

size_t PlainSax::end_tag(std::string_view s, size_t at, bool last) {
    size_t colon;
    const size_t n = qname(s, at + 2, colon);
    if (n == kMore) return last ? (give_up(), 0) : kMore;
    if (n == 0 || open_.empty()) return give_up(), 0;
    size_t i = at + 2 + n;
    while (i < s.size() && blank(s[i])) ++i;
    if (i >= s.size()) return last ? (give_up(), 0) : kMore;
    if (s[i] != '>' || s.substr(at + 2, n) != open_.back().qname) return give_up(), 0;
    text_length_ = 0;
    events_.end();
    bindings_.resize(bindings_.size() - open_.back().scopes);
    open_.pop_back();
    if (open_.empty()) root_closed_ = true;
    return i + 1;
}

size_t PlainSax::step(std::string_view s, bool last) {
    size_t i = 0;
    if (!started_) {
        if (s.starts_with("\xEF\xBB\xBF")) return give_up(), 0;  // a byte-order mark: the full reader
        const size_t d = declaration(s, last);
        if (gave_up_) return 0;
        if (d == kMore) return 0;
        started_ = true;
        i = d;
    }
    while (i < s.size()) {
        size_t next;
        if (s[i] != '<') {
            next = text_run(s, i, last);
            if (gave_up_) return 0;
            if (next == i) return i;  // waits for the rest of a character or reference
            i = next;
            continue;
        }
        if (i + 1 >= s.size()) return last ? (give_up(), 0) : i;
        const char c = s[i + 1];
        if (c == '/') {
            next = end_tag(s, i, last);
        } else if (name_start(c)) {
            next = start_tag(s, i, last);
        } else {
            return give_up(), 0;  // a comment, CDATA, a processing instruction, a DOCTYPE, or an error
        }
        if (gave_up_) return 0;
        if (next == kMore) return i;
        i = next;
    }
    return i;
}

bool PlainSax::feed(std::string_view piece) {
    if (gave_up_) return false;
    if (carry_.empty()) {
        const size_t used = step(piece, false);
        if (gave_up_) return false;
        carry_.assign(piece.substr(used));
    } else {
        carry_.append(piece);
        const size_t used = step(carry_, false);
        if (gave_up_) return false;
        carry_.erase(0, used);
    }
    if (carry_.size() > kMaxCarry) return give_up();
    return true;
}

bool PlainSax::finish() {
    if (gave_up_) return false;
    const size_t used = step(carry_, true);
    if (gave_up_ || used != carry_.size()) return give_up();
    carry_.clear();
    if (!root_seen_ || !root_closed_ || !open_.empty()) return give_up();
    return true;
}

}  // namespace velquin::xml
