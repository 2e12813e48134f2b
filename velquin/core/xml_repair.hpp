// Members as DART serves them, mended before libxml2 reads them.
//
// Many XML members of DART's document service are CP949 (EUC-KR) bytes under
// an `encoding="utf-8"` declaration, and they carry three habits that a
// recovering XML parser turns into lost text:
//   * `&cr;`, DART's line break, an entity no DTD declares (it vanishes);
//   * a bare `&` in text ("R&D", "S&P");
//   * `<` before Korean text used as a bracket ("<당기>", "<주3,4,5>"): XML
//     accepts Hangul in names, so "<당기>" becomes an element and its text is
//     lost.
// `repair_member` reads a member once, linearly, and gives the bytes libxml2
// should parse instead, or says that the member is to be parsed as it is.
//
// Encoding. A member that declares UTF-8 or no encoding (and has no byte-order
// mark) and is not valid UTF-8, but decodes as the host's `cp949` codec
// decodes without error (the whole member), is written out as UTF-8. Every
// other member keeps its bytes: valid UTF-8, a declared encoding (read as
// declared), bytes neither UTF-8 nor CP949, a byte-order mark.
//
// Markup, in UTF-8 members and members declared in the EUC-KR family (where
// the bytes '&', '<' and ';' never occur inside a multi-byte character):
//   * `&cr;` becomes a line feed, unless the document's internal DTD subset
//     declares an entity `cr` (then it stays a reference);
//   * a `&` that does not begin a reference is escaped. A reference is `&#`
//     decimal digits `;`, `&#x` hex digits `;`, or `&` name `;` where the name
//     is ASCII ([A-Za-z_:][A-Za-z0-9._:-]*), or is declared in the internal
//     subset, or may be declared outside it (an external subset or a parameter
//     entity reference: libxml2 cannot tell then either);
//   * a `<` followed by anything but an ASCII letter, '_', '/', '!' or '?' is
//     escaped, except a complete start tag whose name is not ASCII (such as
//     "<당기>") that is empty ("<당기/>") or whose end tag ("</당기>") follows
//     later: that one is markup, as in a well-formed document.
// Nothing is touched inside comments, CDATA sections, processing instructions
// (the XML declaration among them) and the document type declaration, which
// are skipped whole. Tags are read as text is: the attribute values of a
// well-formed member hold no '<' and a reference at every '&', so nothing in
// them changes, and a malformed value ("R&D") is mended as text would be.
// A well-formed UTF-8 member is therefore never changed: none of its '&' or
// '<' meets a rule above.
//
// Never reads outside the buffer and never expands an entity. Touches no
// Python object; call it without the GIL.
#pragma once
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

namespace velquin::xml {

struct Repair {
    enum class Outcome {
        Unchanged,  // parse the member as it is
        Changed,    // parse bytes() instead (UTF-8 when `cp949`)
        TooLarge,   // the mended member would exceed what libxml2 reads (2 GiB)
    };
    Outcome outcome = Outcome::Unchanged;
    bool cp949 = false;       // read as CP949
    size_t line_breaks = 0;   // `&cr;` made line feeds
    size_t ampersands = 0;    // bare '&' escaped
    size_t brackets = 0;      // '<' escaped
    std::unique_ptr<char[]> buffer;  // the mended member (Changed)
    size_t size = 0;
    std::string_view bytes() const { return {buffer.get(), size}; }
};

// `forced_encoding`: the encoding the parser will read the bytes in whatever
// they declare (null: what they declare). A forced encoding is never second-
// guessed: no CP949 reading then, only the markup repairs when it is UTF-8 or
// of the EUC-KR family.
Repair repair_member(std::string_view bytes, const char* forced_encoding);

// The bytes decode as UTF-8 exactly as the host's strict decoder accepts them
// (sixteen bytes at a time where the processor has SSSE3).
bool is_valid_utf8(std::string_view bytes);
// The same test byte by byte, whatever the processor (for tests).
bool is_valid_utf8_scalar(std::string_view bytes);

}  // namespace velquin::xml
