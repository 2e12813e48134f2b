// The document argument of the document readers (_gridwell, _holdermotive,
// _keyfiling's form), taken as lxml's parser takes it. The bytes go to
// core/xml's recovering parse, which reads them as DART serves them (CP949
// under a UTF-8 declaration, `&cr;`, bare '&' and '<'; xml_repair.hpp); a
// str is read by its own characters, so only the markup is mended there.
#pragma once
#include <pybind11/pybind11.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "velquin/core/zip.hpp"

namespace velquin::documents {
namespace py = pybind11;

// The most one XML member of a document archive may hold inflated. DART's
// document members are a few MB (the largest seen, the main body of a
// Samsung Electronics annual report with 1,900 tables, is 6.2 MB), and a
// member is held whole while it is parsed (core/xml mends it as libxml2
// reads, without a copy), so ten times the largest leaves room for any real
// filing while a member built to explode is refused from its declared size,
// before anything is inflated, or as soon as it inflates past what it
// declared.
inline constexpr uint64_t kDocumentMemberLimit = 64ull << 20;
// The most the XML members of one document archive may hold inflated
// together: two members at the cap, some twenty times the largest real filing
// (the three members of that Samsung report come to 5.3 MB, of a 2023 one to
// 7.4 MB). A small archive of many members, each under the member cap, is
// refused from the sizes they declare before anything is inflated, and no
// member read inflates past what is left of it.
inline constexpr uint64_t kDocumentArchiveLimit = 2 * kDocumentMemberLimit;

// The ".xml" members of a document archive (the name's case aside), one at a
// time in archive order, held to the member and archive caps: what a reader
// of documents reads of an archive. nullopt when the archive cannot be read
// as a whole; `needs_host`: see zip::read_members.
inline std::optional<zip::Members> document_members(std::string_view raw, bool* needs_host = nullptr) {
    return zip::Members::open(
        raw, [](const zip::Entry& e) { return zip::name_ends_with(e.name, ".xml"); }, kDocumentArchiveLimit,
        needs_host, kDocumentMemberLimit);
}

struct DocumentBytes {
    enum class Kind {
        Bytes,    // bytes, or any object with the buffer protocol
        Text,     // a str, as UTF-8
        Refused,  // a str that declares an encoding: lxml refuses it (ValueError)
        Other,    // no document at all
    };
    Kind kind = Kind::Other;

    // The bytes to parse (Bytes and Text). They stay put while the GIL is
    // released: a bytes object is viewed in place (the caller's reference keeps
    // it alive; it is immutable); anything else is copied first.
    std::string_view bytes() const { return owned_ ? std::string_view(copy_) : view_; }
    // The encoding the parser must read them in, whatever they declare: lxml
    // parses a str by its own characters; null: detected as for bytes.
    const char* encoding() const { return kind == Kind::Text ? "UTF-8" : nullptr; }
    // Whether there is anything to parse (Bytes or Text).
    bool parseable() const { return kind == Kind::Bytes || kind == Kind::Text; }

  private:
    friend DocumentBytes read_document(py::handle obj);
    std::string_view view_;
    std::string copy_;
    bool owned_ = false;
};

// Takes what the calling thread keeps for a reading that glibc or libxml2
// would otherwise make on its first use, in the middle of the reading, where
// failing to make it ends the process: the C++ runtime's state (core/gil.hpp)
// and libxml2's per-thread globals (which libxml2 allocates for every thread
// but the one that set it up, and cannot do without). read_document takes
// them before anything else; a thread that reads without it (a reading
// thread of its own) takes them as it starts. std::bad_alloc when there is
// no room for them (xml::take_thread_state).
void take_thread_state();

// Reads the argument: bytes, a str (refused when lxml's test for an encoding
// declaration matches it: the host's re with lxml's pattern), or an object
// with the buffer protocol. An error of the buffer protocol propagates.
DocumentBytes read_document(py::handle obj);
// As read_document, for readers that report what the parser does not take as
// a value: an ordinary error of the buffer protocol gives kind Other (an
// error that is no Exception, such as KeyboardInterrupt, propagates).
DocumentBytes read_parseable(py::handle obj);

}  // namespace velquin::documents
