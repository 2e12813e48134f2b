// Reading JSON Lines files exactly as the host would: a file opened as UTF-8
// text with universal newlines, each line handed to json.loads. Everything here
// except the conversion to Python objects runs without the GIL.
#pragma once
#include <pybind11/pybind11.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace velquin::tally {

// ------------------------------------------------------------------ UTF-8

// The first fault the host's strict UTF-8 decoder would report in `s`.
struct Utf8Fault {
    size_t start = 0, end = 0;  // byte range of the fault
    const char* reason = nullptr;  // nullptr: no fault
    explicit operator bool() const { return reason != nullptr; }
};
// `final`: the data ends here, so a character cut off at the end is a fault
// ("unexpected end of data"); otherwise such a tail is left for the next call
// and `*tail` gets its length.
Utf8Fault check_utf8(std::string_view s, bool final, size_t* tail);

// ------------------------------------------------------------------ values

enum class Kind : uint8_t { Null, False, True, Int, Float, String, Array, Object };
enum Special : uint8_t { kFinite = 0, kNaN = 1, kInf = 2, kNegInf = 3 };

// One value of a parsed document. Containers are followed by their contents:
// an array by its elements, an object by key, value, key, value, ... Every
// node knows the index one past its last descendant, so siblings are found
// without recursion.
struct Node {
    Kind kind = Kind::Null;
    uint8_t special = kFinite;  // Float: NaN or an infinity written as such
    bool in_arena = false;      // String: text decoded into the arena
    uint32_t count = 0;         // Array: elements; Object: members
    uint32_t end = 0;           // index past the last descendant
    uint32_t off = 0, len = 0;  // String: text; Int and Float: literal
};

// The deepest nesting the host's reader goes before it gives up with a
// RecursionError (its C recursion limit, less the frames of the call). A line
// nested deeper does not parse.
constexpr size_t kMaxDepth = 1497;

class Doc {
  public:
    // Parses `text` as json.loads does (surrounding JSON white space allowed,
    // NaN and the infinities accepted, strings strict about control
    // characters). False when the host would raise. `int_max_digits` is the
    // host's limit on the digits of an integer (0: none).
    bool parse(std::string_view text, size_t int_max_digits);

    size_t size() const { return nodes_.size(); }
    const Node& at(uint32_t i) const { return nodes_[i]; }
    Kind kind(uint32_t i) const { return nodes_[i].kind; }
    // String: the decoded text (lone surrogates as ED xx xx); Int/Float: the literal.
    std::string_view text(uint32_t i) const {
        const Node& n = nodes_[i];
        return n.in_arena ? std::string_view(arena_).substr(n.off, n.len) : src_.substr(n.off, n.len);
    }
    // Members of the object at `obj`: calls fn(key_index, value_index) in order,
    // duplicates included.
    template <class Fn>
    void members(uint32_t obj, Fn&& fn) const {
        uint32_t k = obj + 1;
        for (uint32_t m = 0; m < nodes_[obj].count; ++m) {
            fn(k, k + 1);
            k = nodes_[k + 1].end;
        }
    }
    template <class Fn>
    void elements(uint32_t arr, Fn&& fn) const {
        uint32_t k = arr + 1;
        for (uint32_t m = 0; m < nodes_[arr].count; ++m) {
            fn(k);
            k = nodes_[k].end;
        }
    }
    // The value of `key` in the object at `obj` (the last one, as a dict keeps
    // it), or -1.
    int64_t find(uint32_t obj, std::string_view key) const;
    // The members of a dict made from the object: each key once, at the place
    // it first appeared, with the value it was given last.
    std::vector<std::pair<uint32_t, uint32_t>> dict_members(uint32_t obj) const;

    // Python truthiness of the value.
    bool truthy(uint32_t i) const;
    // The value as a Python float: Float as the host parses it; Int converted
    // as float(int) does (false when it is too large). Bools are not numbers here.
    bool as_double(uint32_t i, double& out) const;

  private:
    bool string(size_t& p, Node& node);
    bool number(size_t& p, Node& node, size_t int_max_digits);
    std::string_view src_;
    std::vector<Node> nodes_;
    std::vector<uint32_t> stack_;
    std::string arena_;
};

// float(literal) for a JSON number literal, as the host computes it (correctly
// rounded; too large gives an infinity, too small a zero).
double literal_to_double(std::string_view literal);

// ------------------------------------------------------------------ texts

// str() of the value as the host writes it for the value json.loads gives
// ("True", "[1, 'a']", "{'k': None}"), stopping once `max_cps` code points are
// written (0: no limit). Iterative, however deep the value.
std::string text_form(const Doc& doc, uint32_t i, size_t max_cps);
// The first `n` code points of `s`.
std::string_view cut(std::string_view s, size_t n);

// ------------------------------------------------------------------ integers

// An integer value that may exceed 64 bits: small ones are exact here, larger
// ones are made by the host when the summary is built.
struct BigInt {
    enum Form : uint8_t { Small, Digits, Text, Double } form = Small;
    int64_t small = 0;
    std::string digits;  // Digits: a JSON integer literal; Text: a text int() reads
    double real = 0;     // Double: a finite whole number beyond 64 bits
    bool floordiv3 = false;  // the value // 3
    pybind11::object to_python() const;
};

// int(value) of a JSON value, as the host converts it. Returns false with
// `error` set to the host's exception (type and message) when int() raises.
struct IntError {
    PyObject* type = nullptr;  // borrowed exception class
    std::string message;
    bool from_text = false;  // a ValueError of int(text): the host words it
    std::string text;
};
bool to_int(const Doc& doc, uint32_t i, size_t int_max_digits, BigInt& out, IntError& error);

// A sum of integers: exact in 64 bits while it fits; contributions beyond that
// (and a running sum about to overflow) are kept for the host to add.
struct IntSum {
    int64_t small = 0;
    std::vector<BigInt> big;
    void add(const BigInt& v);
    bool exact() const { return big.empty(); }  // the sum is `small`
    pybind11::object to_python() const;
};

// ------------------------------------------------------------------ files

// A file path in the form the operating system takes.
struct NativePath {
#ifdef _WIN32
    std::wstring path;
#else
    std::string path;
#endif
    static NativePath from(pybind11::handle path_like);  // needs the GIL
};

// Bytes read from a file and not handed out yet (grown without zero-filling).
class Block {
  public:
    const char* data() const { return data_.get(); }
    size_t size() const { return size_; }
    // Room for `n` more bytes at end(); commit() what was written there.
    char* reserve(size_t n);
    void commit(size_t n) { size_ += n; }
    void drop_front(size_t n) {
        // Nothing to move while the block is empty (and unallocated) or wholly dropped.
        if (n < size_) std::memmove(data_.get(), data_.get() + n, size_ - n);
        size_ -= n;
    }
    std::string_view view() const { return {data_.get(), size_}; }

  private:
    std::unique_ptr<char[]> data_;
    size_t size_ = 0, cap_ = 0;
};

// Reads a file the way a text-mode reader hands out lines: \n, \r\n and a lone
// \r end a line, the last line may lack its end. The file is read in blocks and
// the bytes are checked as UTF-8 as they come; nothing here needs the GIL.
class LineReader {
  public:
    enum class Opened { Ok, Missing, Folder, Failed };
    enum class Ended { Done, BadUtf8, ReadFailed };

    explicit LineReader(const NativePath& path);
    ~LineReader();
    LineReader(const LineReader&) = delete;
    LineReader& operator=(const LineReader&) = delete;

    Opened opened() const { return opened_; }
    int error_number() const { return errno_; }
    // Calls fn(line) for each line, without its end. Once fn returns false no
    // more lines are handed out, but the rest of the file is still read and
    // checked as UTF-8 (a fault anywhere in the file is what the host reports).
    template <class Fn>
    Ended lines(Fn&& fn);
    // The offending block and fault after Ended::BadUtf8.
    std::string_view bad_block() const { return block_.view(); }
    const Utf8Fault& fault() const { return fault_; }

  private:
    // The first \n or \r in [from, to), or `to`.
    static size_t line_end(const char* base, size_t from, size_t to);
    bool fill();  // false at the end or on a read error (errno_ set)
    int fd_ = -1;
    Opened opened_ = Opened::Failed;
    int errno_ = 0;
    Block block_;
    Utf8Fault fault_;
};

// Reads a whole (small) file. Returns Opened::Ok with the bytes, or why not.
LineReader::Opened read_whole(const NativePath& path, std::string& out, int& error_number);

// Raises the host's UnicodeDecodeError for a fault in `bytes`.
[[noreturn]] void raise_decode_error(std::string_view bytes, const Utf8Fault& fault);

// ------------------------------------------------------------------ inline

template <class Fn>
LineReader::Ended LineReader::lines(Fn&& fn) {
    bool handing = true;
    size_t done = 0;     // bytes of block_ already handed out
    size_t checked = 0;  // bytes of block_ known to be valid UTF-8
    size_t scanned = 0;  // bytes of the pending line known to hold no line end
    bool more = true;
    while (true) {
        // Check the new bytes; a character cut at the block's end waits for more.
        size_t tail = 0;
        Utf8Fault f = check_utf8(block_.view().substr(checked), !more, &tail);
        if (f) {
            f.start += checked;
            f.end += checked;
            fault_ = f;
            return Ended::BadUtf8;
        }
        size_t valid_end = block_.size() - tail;
        checked = valid_end;
        // Hand out the complete lines.
        size_t p = done;
        while (p < valid_end) {
            const char* base = block_.data();
            size_t q = line_end(base, p + scanned, valid_end);
            if (q == valid_end) {
                if (more) {  // the line may go on in the next block
                    scanned = q - p;
                    break;
                }
                if (handing && !fn(std::string_view(base + p, q - p))) handing = false;
                p = q;
                break;
            }
            if (base[q] == '\r' && q + 1 == valid_end && more) {  // \r\n may be split
                scanned = q - p;
                break;
            }
            scanned = 0;
            if (handing && !fn(std::string_view(base + p, q - p))) handing = false;
            p = q + 1;
            if (base[q] == '\r' && p < valid_end && base[p] == '\n') ++p;
        }
        done = p;
        if (!more) return Ended::Done;
        // Keep what is left and read on.
        block_.drop_front(done);
        checked -= done;
        done = 0;
        if (!fill()) {
            if (errno_ != 0) return Ended::ReadFailed;
            more = false;
        }
    }
}

}  // namespace velquin::tally
