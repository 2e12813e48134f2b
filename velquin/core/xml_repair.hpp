// Members as DART serves them, mended on their way into libxml2.
//
// Many XML members of DART's document service are CP949 (EUC-KR) bytes under
// an `encoding="utf-8"` declaration, and they carry habits that a recovering
// XML parser turns into lost text:
//   * `&cr;`, DART's line break, an entity no DTD declares (it vanishes);
//   * a bare `&` in text ("R&D", "S&P");
//   * `<` used as a bracket in headings and notes: "<당기>", "<주3,4,5>",
//     "<CE 부문 주요제품 시장점유율 추이>". libxml2 takes "<CE" for a broken
//     start tag and drops what follows; XML accepts Hangul in names, so
//     "<당기>" becomes an element and its text is lost;
//   * start tags with unquoted attribute values (`<IMG WIDTH=600>`), an HTML
//     habit that libxml2 cannot read.
// And once libxml2 has met any error in a document, it drops every later
// reference to a predefined entity in content (`&lt;`, `&amp;`, ...), while
// character references (`&#60;`) still read: what this pass writes is
// therefore always a character reference.
//
// `MemberReader` reads a member once, linearly, and hands libxml2 the bytes
// it should parse, piece by piece as the parser asks for them, so that no
// mended copy of the member is ever held whole.
//
// Encoding. A member that declares UTF-8 or no encoding (and has no byte-order
// mark) and is not valid UTF-8, but decodes as the host's `cp949` codec
// decodes without error (the whole member), is written out as UTF-8 (found
// while it is read; see not_cp949()). Every
// other member keeps its bytes: valid UTF-8, a declared encoding (read as
// declared), bytes neither UTF-8 nor CP949, a byte-order mark. A reader
// hands out the bytes of a member in an encoding outside UTF-8 and the EUC-KR
// family untouched; a recovering parse gives it no such member: it decodes
// one to UTF-8 first (MemberEncoding below) and reads that.
//
// Markup, in UTF-8 members and members declared in the EUC-KR family (where
// the bytes '&', '<', '>', '=', quotes and blanks never occur inside a
// multi-byte character). The reader judges the markup by XML's rules as it
// goes (a start tag whose name or attribute names are not ASCII included;
// every reference names an entity that can be declared, `&cr;` counting as
// undeclared unless the internal DTD subset declares it; every end tag closes
// the innermost open element). A member that is well-formed by them is read
// as it is (or only transcoded). In a member that is not:
//   * a `<` begins markup only where a complete start tag follows (an ASCII
//     name, then attributes each written name="value", name='value',
//     name=value or as a bare name, with an ASCII name, then '>' or "/>"), or
//     an end tag (`</`, an ASCII name, blanks, '>') that closes an open
//     element, a comment, a CDATA section or a processing instruction that is
//     closed later, or the document type declaration; every other `<` is text (a character
//     reference);
//   * an end tag closes the innermost open element of its name and every
//     element opened after it, which are each given an end tag there; the end
//     tag of a start tag that was made text is text as well;
//   * an unquoted attribute value is quoted, and a bare attribute name is
//     given HTML's empty value (`NOWRAP=""`);
//   * a start tag of more than 256 attributes, or one whose namespace
//     declarations would bring the member's past 256, is no markup (by XML's
//     rules a fault; mending, text): libxml2's parse of such tags grows with
//     the square of their number (xml_repair.cpp);
//   * `&cr;` becomes a line feed (unless the internal subset declares `cr`),
//     a reference to a predefined entity becomes a character reference, and a
//     `&` that does not begin a reference is text. A reference is `&#`
//     decimal digits `;`, `&#x` hex digits `;`, or `&` name `;` where the name
//     is ASCII ([A-Za-z_:][A-Za-z0-9._:-]*), or is declared in the internal
//     subset, or may be declared outside it (an external subset or a parameter
//     entity reference: libxml2 cannot tell then either).
// The member is read once: what comes before its first fault reads alike
// under both sets of rules and is handed out as it is (references to
// predefined entities included: libxml2 has met no error before them); a
// start tag that only XML takes (a name beyond ASCII) is decided by a look
// ahead to the next fault, if any (made once at most).
// Nothing is touched inside comments, CDATA sections, processing instructions
// (the XML declaration among them) and the document type declaration, which
// are skipped whole; attribute values are read as text is.
//
// Never reads outside the buffer, never expands an entity, and every scan is
// linear in the member. Touches no Python object; use it without the GIL.
#pragma once
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

namespace velquin::xml {

class MemberReader {
  public:
    struct Counts {
        size_t line_breaks = 0;  // `&cr;` made line feeds
        size_t ampersands = 0;   // bare '&' made text
        size_t brackets = 0;     // '<' made text
        size_t quoted = 0;       // unquoted attribute values quoted, bare names given a value
        size_t closed = 0;       // end tags given to elements an outer end tag closes
        size_t references = 0;   // references to predefined entities made character references
    };

    // `forced_encoding`: the encoding the parser will read the bytes in
    // whatever they declare (null: what they declare). A forced encoding is
    // never second-guessed: no CP949 reading then, only the markup repairs
    // when it is UTF-8 or of the EUC-KR family. `mend` false: the bytes as
    // they are. `try_cp949` false: never read as CP949. `bytes` must outlive
    // the reader.
    MemberReader(std::string_view bytes, const char* forced_encoding, bool mend = true, bool try_cp949 = true);
    ~MemberReader();
    MemberReader(const MemberReader&) = delete;
    MemberReader& operator=(const MemberReader&) = delete;

    // Whether the bytes go through a reading at all (else they are handed out
    // as they are: declared in another encoding, not ASCII-compatible, or no
    // mending asked for).
    bool reads() const { return pass_ != nullptr; }
    bool cp949() const { return cp949_; }
    // Whether a fault was found in what was read so far (the markup is mended
    // from there on).
    bool mended() const;
    // Writes the next bytes for the parser, at most `cap`, to `out`; 0 at the
    // end. Past 2 GiB in all (what libxml2 reads at most) it writes nothing
    // more and `too_large()` holds.
    size_t read(char* out, size_t cap);
    bool too_large() const { return too_large_; }
    // A member that is not UTF-8 is read as CP949 until a byte pair shows it
    // is not CP949 either: then it writes nothing more, and the member is to
    // be read again (from the start) with `try_cp949` false, as it is.
    bool not_cp949() const { return not_cp949_; }
    // What was done to the bytes read so far.
    const Counts& counts() const;

  private:
    struct Pass;
    std::string_view src_;
    bool cp949_ = false;
    bool too_large_ = false;
    bool not_cp949_ = false;
    size_t at_ = 0;     // Unchanged: bytes handed out
    size_t total_ = 0;  // bytes handed out in all
    char spare_[16];    // what the pass gave for a read smaller than this
    size_t spare_at_ = 0, spare_len_ = 0;
    std::unique_ptr<Pass> pass_;
    Counts none_;
};

// How a recovering parse takes a member so that the pass above sees the
// markup libxml2 will parse. The pass reads bytes in which every markup
// character is its ASCII byte and no such byte stands inside another
// character: UTF-8 (and CP949 under it), the EUC-KR family, and the bytes of
// any member libxml2 reads as UTF-8. A member in any other encoding (UTF-16
// or UCS-4 found from its first bytes, EBCDIC, ISO-8859-1, Shift_JIS, UTF-7,
// ...) is decoded to UTF-8 first, with the converter libxml2 would use, and
// that text is what is mended and parsed (as a str is): the pass then bounds
// its tags in every encoding.
struct MemberEncoding {
    enum class Kind {
        Bytes,   // the pass reads the bytes (MemberReader decides how)
        AsUtf8,  // the pass reads the bytes as UTF-8 (no CP949): libxml2 reads a
                 // member declared UTF-16 over ASCII bytes as UTF-8
        Decode,  // decoded to UTF-8 first: by `name`, else by `detected`
    };
    // What libxml2 finds from the first four bytes (as its own detection).
    enum class Detected { None, Utf16Le, Utf16Be, Ucs4Be, Ucs4Le, Ucs4_2143, Ucs4_3412, Ebcdic };
    Kind kind = Kind::Bytes;
    std::string_view name;  // Decode: the encoding declared or asked for (empty: `detected`)
    Detected detected = Detected::None;
    size_t skip = 0;  // Decode: bytes of a byte-order mark before the text
};
// `forced_encoding` as for MemberReader. A member that libxml2 finds to be
// UTF-16 or UCS-4 from its first bytes is decoded as found, whatever it
// declares; an EBCDIC one as it then declares.
MemberEncoding member_encoding(std::string_view bytes, const char* forced_encoding);

// The whole of what a MemberReader hands out, for tests and benchmarks.
struct Repair {
    enum class Outcome {
        Unchanged,  // parse the member as it is
        Changed,    // parse bytes() instead (a mended member may read as it is)
        TooLarge,   // the mended member would exceed what libxml2 reads (2 GiB)
    };
    Outcome outcome = Outcome::Unchanged;
    bool cp949 = false;  // read as CP949
    size_t line_breaks = 0, ampersands = 0, brackets = 0, quoted = 0, closed = 0;  // MemberReader::Counts
    bool mended = false;  // a fault was found
    std::string data;  // Changed (when kept)
    std::string_view bytes() const { return data; }
};
// `keep`: false to read the member through without keeping the bytes;
// `chunk`: the most bytes asked for at a time (libxml2 asks for 4000).
Repair repair_member(std::string_view bytes, const char* forced_encoding, bool keep = true, size_t chunk = 1 << 16);

// The bytes decode as UTF-8 exactly as the host's strict decoder accepts them
// (sixteen bytes at a time where the processor has SSSE3).
bool is_valid_utf8(std::string_view bytes);
// The same test byte by byte, whatever the processor (for tests).
bool is_valid_utf8_scalar(std::string_view bytes);

}  // namespace velquin::xml
