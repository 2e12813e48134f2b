// Reading JSON Lines files exactly as the host would: a file opened as UTF-8
// text with universal newlines, each line handed to json.loads (the core's
// reader, velquin/core/json.hpp), and what the usage summary makes of the
// values: their texts and their integers. Everything here except the making of
// Python objects runs without the GIL.
#pragma once
#include <pybind11/pybind11.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "velquin/core/json.hpp"

namespace velquin::tally {

// The core's JSON reader, under the names this module's files use.
using json::check_utf8;
using json::Doc;
using json::Kind;
using json::raise_decode_error;
using json::Utf8Fault;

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
