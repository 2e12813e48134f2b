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

#include <string>
#include <string_view>

namespace velquin::xml {

// The document's events. Names are UTF-8 and valid only during the call (the
// parser's dictionary holds them: the same name comes with the same pointer
// for the whole parse); a null `prefix` or `uri` means none.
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
    // nothing and return false.
    bool feed(std::string_view piece);
    // Ends the document: true when it was well-formed and complete.
    bool finish();
    // Stops the parse from inside an event: no further event comes, and
    // feed() and finish() return false (with the error "stopped").
    void stop();
    bool stopped() const { return stopped_; }
    const SaxError& error() const { return error_; }

    // The parser's own business (libxml2's callbacks reach it through these).
    void record(const xmlError* err);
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
    std::string head_;  // the first bytes, held until encoding detection has four
};

}  // namespace velquin::xml
