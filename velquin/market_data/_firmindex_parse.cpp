// Reading DART's company-code archive and its XML document, without the GIL.
//
// The document (tens of MB, about 100,000 `list` elements) is read with the
// core's strict SAX reader: no tree is built, only the five texts of each
// `list` child of the root are kept, in one arena. A document that is not
// well-formed fails with the parser's first error, and nothing of it is used.
#include <libxml/parser.h>

#include <algorithm>
#include <climits>
#include <cstring>

#include "velquin/core/text.hpp"
#include "velquin/core/xml_sax.hpp"
#include "velquin/core/zip.hpp"
#include "velquin/market_data/_firmindex.hpp"

namespace velquin::firmindex {
namespace {

// The events of one parse, kept in chunks of entries.
struct Reader final : xml::SaxEvents {
    xml::StrictSax* sax = nullptr;
    Entries* out = nullptr;  // the chunk being filled
    size_t chunk_items = 0;
    const std::function<void(Entries&&)>* publish = nullptr;
    const std::atomic<bool>* stop = nullptr;

    // Names as the parser's dictionary holds them, once met: a tag is one of
    // these when the pointers are equal.
    const char* list_name = nullptr;
    const char* field_names[kFieldCount] = {};

    int depth = 0;          // open elements of the document
    bool in_list = false;   // depth >= 2 inside a `list` child of the root
    bool seen[kFieldCount] = {};
    int field = -1;         // the field element open at depth 3, or -1
    bool text_open = false; // still in the field's own text (before any child)
    size_t text_start = 0;

    static bool is(const char* name, const char*& interned, const char* plain) {
        if (interned) return name == interned;
        if (std::strcmp(name, plain) != 0) return false;
        interned = name;
        return true;
    }

    void start(const char* local, const char* prefix, const char* uri) override {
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

    void end() override {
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
            sax->stop();
            return;
        }
        Entries full = std::move(*out);
        *out = Entries{};
        out->arena.reserve(full.arena.capacity());
        out->items.reserve(chunk_items + 1);
        (*publish)(std::move(full));
    }

    void text(const char* data, size_t size) override {
        if (text_open && depth == 3) out->arena.append(data, size);
    }

    // A comment, a processing instruction or an entity reference is a child
    // node: it ends the field's own text as an element does.
    void other_child() override {
        if (depth == 3) text_open = false;
    }
};

// The document reaches the parser in pieces of this size: its input buffer
// stays small whatever the document's.
constexpr size_t kPiece = 256 * 1024;

}  // namespace

bool parse_entries(std::string_view xml, size_t chunk_items, const std::function<void(Entries&&)>& publish,
                   const std::atomic<bool>& stop, ParseError& error) {
    if (xml.empty()) {
        error.message = "Document is empty, line 1, column 1";
        error.line = error.column = 1;
        return false;
    }
    Entries chunk;
    Reader reader;
    xml::StrictSax sax(reader);
    reader.sax = &sax;
    reader.out = &chunk;
    reader.chunk_items = chunk_items ? chunk_items : 1;
    reader.publish = &publish;
    reader.stop = &stop;
    const size_t expected = std::min(xml.size() / 200 + 16, reader.chunk_items + 1);
    chunk.items.reserve(expected);
    chunk.arena.reserve(expected * 64);

    bool ok = true;
    for (size_t at = 0; ok && at < xml.size(); at += kPiece) ok = sax.feed(xml.substr(at, kPiece));
    if (ok) ok = sax.finish();
    if (!ok) {
        const xml::SaxError& e = sax.error();
        std::string msg = sax.stopped() ? "Stopped" : e.message;
        if (e.line > 0) {
            msg += ", line " + std::to_string(e.line);
            if (e.column > 0) msg += ", column " + std::to_string(e.column);
        }
        error.message = std::move(msg);
        error.line = e.line;
        error.column = e.column;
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
