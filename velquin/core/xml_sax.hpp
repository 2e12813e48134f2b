// A strict, streaming XML reader: libxml2's push parser with the document's
// events handed to an object of the caller, no tree built.
//
// Strict: the first error of well-formedness ends the parse (no recovery, no
// lifting of libxml2's size limits). Closed: no network, no DTD loading, no
// external entity of any kind, no entity substitution; a reference to an
// entity the document declares stays a child node of its own (other_child)
// and adds no text, as in core/xml's trees. The parser checks a declared
// entity's text once, on a context of its own: those events belong to the
// entity, not to the document, and never reach the caller.
//
// No Python object is touched: feed() and finish() may run without the GIL.
#pragma once
#include <libxml/parser.h>

#include <exception>
#include <string>
#include <string_view>
#include <vector>

namespace velquin::xml {

// The document's events. Names are UTF-8 and valid only during the call; a
// null `prefix` or `uri` means none. From StrictSax, names come out of the
// parser's dictionary: the same name comes with the same pointer for the whole
// parse (PlainSax makes no such promise).
class SaxEvents {
  public:
    virtual ~SaxEvents() = default;
    virtual void start(const char* local, const char* prefix, const char* uri) = 0;
    virtual void end() = 0;
    // Character data: text, CDATA sections and white space between elements.
    virtual void text(const char* data, size_t size) = 0;
    // A comment, a processing instruction or an entity reference.
    virtual void other_child() {}
};

struct SaxError {
    std::string message;  // libxml2's text of the first error, without the final line break
    int line = 0;
    int column = 0;
};

class StrictSax {
  public:
    explicit StrictSax(SaxEvents& events);
    ~StrictSax();
    StrictSax(const StrictSax&) = delete;
    StrictSax& operator=(const StrictSax&) = delete;

    // Parses the next piece of the document; false once the document is known
    // not to be well-formed (or the parser could not be made); later calls do
    // nothing and return false. What an event threw is thrown here, and
    // std::bad_alloc when libxml2 ran out of memory; later calls return false.
    bool feed(std::string_view piece);
    // Ends the document: true when it was well-formed and complete (throws
    // as feed() does).
    bool finish();
    // Stops the parse from inside an event: no further event comes, and
    // feed() and finish() return false (with the error "stopped").
    void stop();
    bool stopped() const { return stopped_; }
    const SaxError& error() const { return error_; }

    // The parser's own business (libxml2's callbacks reach it through these).
    void record(const xmlError* err);
    // What an event threw, kept until feed() or finish() throws it again; the
    // parser is stopped and no further event comes.
    void keep(std::exception_ptr error) noexcept;
    // libxml2 ran out of memory: feed() or finish() throws std::bad_alloc.
    void note_no_memory() noexcept { no_memory_ = true; }
    bool broken() const noexcept { return raised_ || no_memory_; }
    SaxEvents& events() { return events_; }
    xmlParserCtxtPtr context() const { return ctxt_; }

  private:
    bool make(std::string_view first);
    bool check();

    SaxEvents& events_;
    xmlParserCtxtPtr ctxt_ = nullptr;
    SaxError error_;
    bool failed_ = false;
    bool finished_ = false;
    bool stopped_ = false;
    std::exception_ptr raised_;
    bool no_memory_ = false;
    std::string head_;  // the first bytes, held until encoding detection has four
};

// A quick reader of plain, machine-written XML (a worksheet, a list of
// records) for the same events as StrictSax, several times faster than
// libxml2. It reads only what it can check to the letter: UTF-8 under an
// optional declaration, elements and attributes with ASCII names and declared
// prefixes, text with the five predefined entities and character references,
// no more than 200 levels deep. At anything else (a comment, a processing
// instruction, CDATA, a DOCTYPE, a carriage return, another encoding, an
// error of any kind) it gives up: the caller then reads the document again,
// from its start, with StrictSax, whose verdict and events count. Events
// given before it gave up are to be thrown away.
//
// When it does not give up, its events and its verdict (well-formed) are the
// ones StrictSax gives for the same bytes, except that it may split a text
// differently (adjacent text events are one text).
class PlainSax {
  public:
    explicit PlainSax(SaxEvents& events) : events_(events) {}

    // Reads the next piece; false once it gave up (later calls do nothing).
    bool feed(std::string_view piece);
    // Ends the document: true when it was read whole and found well-formed.
    bool finish();
    bool gave_up() const { return gave_up_; }

  private:
    struct Open {
        std::string qname;  // as written, for the end tag
        size_t local = 0;   // where the local name begins in qname
        size_t scopes = 0;  // namespace declarations it made
    };
    struct Binding {
        std::string prefix;  // "" for the default namespace
        std::string uri;     // "" undeclares the default namespace
    };

    size_t step(std::string_view buf, bool last);
    size_t declaration(std::string_view buf, bool last);
    size_t start_tag(std::string_view buf, size_t at, bool last);
    size_t end_tag(std::string_view buf, size_t at, bool last);
    size_t text_run(std::string_view buf, size_t at, bool last);
    const std::string* uri_of(std::string_view prefix) const;
    bool give_up();

    SaxEvents& events_;
    std::string carry_;  // the unread end of the last piece
    std::vector<Open> open_;
    std::vector<Binding> bindings_;
    std::string scratch_, decoded_;
    size_t text_length_ = 0;  // of the text run being read
    bool started_ = false;    // past the declaration (or the point where one could be)
    bool root_seen_ = false;
    bool root_closed_ = false;
    bool gave_up_ = false;
};

}  // namespace velquin::xml
