// Text that the setup and doctor commands print, made printable whatever it
// holds.
//
// A path under a folder whose name is not UTF-8 reaches Python with each
// undecodable byte as a lone surrogate (U+DC80..U+DCFF, os.fsdecode), and a
// JSON text may hold a lone surrogate escape ("\ud83d"). Neither has a UTF-8
// form, so an output stream in UTF-8 refuses them. The commands show every
// lone surrogate as an escape instead: an undecodable byte as "\xNN" of that
// byte, any other as "\uXXXX", which is Python's backslashreplace of a path's
// own bytes. A name that itself holds a backslash, an x and two hex digits
// reads the same: the escapes are for a person and the manager app to read,
// not to be parsed back into bytes.
#pragma once
#include <string>
#include <string_view>

namespace velquin::operations {

// `utf8` (lone surrogates in their three-byte forms, as to_utf8 gives them)
// with every lone surrogate written as its escape. With `in_json`, `utf8` is a
// JSON text whose strings hold the surrogates (json.dumps with
// ensure_ascii=False leaves them so): each escape's backslash is then escaped
// too, so the string reads as the same text that a text line shows.
inline std::string escape_surrogates(std::string_view utf8, bool in_json = false) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    size_t done = 0;
    for (size_t i = 0; i + 2 < utf8.size(); ++i) {
        auto b0 = static_cast<unsigned char>(utf8[i]);
        auto b1 = static_cast<unsigned char>(utf8[i + 1]);
        auto b2 = static_cast<unsigned char>(utf8[i + 2]);
        // U+D800..U+DFFF: 0xED, then 0xA0..0xBF, then a continuation byte.
        if (b0 != 0xED || b1 < 0xA0 || b1 > 0xBF || (b2 & 0xC0) != 0x80) continue;
        unsigned cp = 0xD000u | ((b1 & 0x3Fu) << 6) | (b2 & 0x3Fu);
        out.append(utf8, done, i - done);
        out += in_json ? "\\\\" : "\\";
        if (cp >= 0xDC80 && cp <= 0xDCFF) {
            out += 'x';
            out += kHex[(cp >> 4) & 0xF];
            out += kHex[cp & 0xF];
        } else {
            out += 'u';
            for (int shift = 12; shift >= 0; shift -= 4) out += kHex[(cp >> shift) & 0xF];
        }
        i += 2;
        done = i + 1;
    }
    if (done == 0) return std::string(utf8);
    out.append(utf8, done, std::string_view::npos);
    return out;
}

}  // namespace velquin::operations
