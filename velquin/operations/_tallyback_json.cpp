// JSON Lines files, and the texts and integers of their values. See _tallyback_json.hpp.
#include "velquin/operations/_tallyback_json.hpp"

#include <Python.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <climits>
#include <charconv>
#include <cmath>
#include <algorithm>
#include <cstring>

#ifdef _WIN32
#include <io.h>
#ifndef S_ISDIR
// The Windows headers may lack the POSIX file-type macros, so they are built from _S_IFMT;
// open_regular can then sort files into folders, regular files and the rest the same way on both
// platforms.
#define S_ISDIR(m) (((m) & _S_IFMT) == _S_IFDIR)
#define S_ISREG(m) (((m) & _S_IFMT) == _S_IFREG)
#endif
#else
#include <unistd.h>
#endif

#include "velquin/core/gil.hpp"
#include "velquin/core/num.hpp"
#include "velquin/core/py.hpp"
#include "velquin/core/text.hpp"

namespace velquin::tally {

namespace py = pybind11;

// ================================================================== texts

namespace {

// repr() of a str, as the host writes it.
void append_str_repr(std::string& out, std::string_view s) {
    // The quote is a single one unless the text holds a single quote and no double quote. "it's"
    // is written inside double quotes; a text holding both kinds keeps single quotes and escapes
    // its single quotes.
    bool single = s.find('\'') != std::string_view::npos;
    bool dbl = s.find('"') != std::string_view::npos;
    char quote = single && !dbl ? '"' : '\'';
    out.push_back(quote);
    char buf[16];
    // next_cp reads one code point and moves i past all of its bytes, so the escapes below work on
    // characters, not bytes.
    for (size_t i = 0; i < s.size();) {
        char32_t c = text::next_cp(s, i);
        // Only the chosen quote and the backslash are escaped; the other quote character is
        // written as it is.
        if (c == static_cast<char32_t>(quote) || c == '\\') {
            out.push_back('\\');
            out.push_back(static_cast<char>(c));
        } else if (c == '\t') {
            out += "\\t";
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else if (c < 0x20 || c == 0x7F) {
            // Control characters without a short escape, and DEL, become two hex digits; for
            // example 0x1B becomes \x1b.
            std::snprintf(buf, sizeof buf, "\\x%02x", static_cast<unsigned>(c));
            out += buf;
        } else if (c < 0x7F) {
            out.push_back(static_cast<char>(c));
        } else if (Py_UNICODE_ISPRINTABLE(static_cast<Py_UCS4>(c))) {
            text::append_cp(out, c);
        } else {
            if (c <= 0xFF) {
                std::snprintf(buf, sizeof buf, "\\x%02x", static_cast<unsigned>(c));
            } else if (c <= 0xFFFF) {
                std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(c));
            } else {
                std::snprintf(buf, sizeof buf, "\\U%08x", static_cast<unsigned>(c));
            }
            out += buf;
        }
    }
    out.push_back(quote);
}

// A JSON "-0" is the integer 0, which the host writes as "0"; every other literal is written as it
// stands.
void append_int_text(std::string& out, std::string_view literal) {
    out += literal == "-0" ? std::string_view("0") : literal;
}

}  // namespace

// byte_offset gives the byte length of the first n code points, so the cut never splits a UTF-8
// character.
std::string_view cut(std::string_view s, size_t n) { return s.substr(0, text::byte_offset(s, n)); }

std::string text_form(const Doc& doc, uint32_t i, size_t max_cps) {
    std::string out;
    switch (doc.kind(i)) {
        case Kind::String:
            // At the top level a text is its own str(), without quotes; texts inside lists and
            // dicts get repr quotes through append_str_repr.
            out = doc.text(i);
            break;
        case Kind::Null:
            out = "None";
            break;
        case Kind::True:
            out = "True";
            break;
        case Kind::False:
            out = "False";
            break;
        case Kind::Int:
            append_int_text(out, doc.text(i));
            break;
        case Kind::Float: {
            double v = 0;
            doc.as_double(i, v);
            num::append_float_repr(out, v);
            break;
        }
        case Kind::Array:
        case Kind::Object: {
            // repr of nested lists and dicts, with an explicit stack.
            struct Frame {
                // A frame holds the container's items and the position of the next one. The
                // explicit stack means a deeply nested value cannot exhaust the C++ call stack.
                bool object;
                std::vector<std::pair<uint32_t, uint32_t>> items;  // (key, value) or (0, element)
                size_t next = 0;
            };
            std::vector<Frame> stack;
            // open writes the opening bracket before the frame is pushed, so the matching close is
            // written when that frame runs out of items.
            auto open = [&](uint32_t node) {
                Frame f;
                f.object = doc.kind(node) == Kind::Object;
                if (f.object) {
                    f.items = doc.dict_members(node);
                } else {
                    doc.elements(node, [&](uint32_t e) { f.items.emplace_back(0, e); });
                }
                out.push_back(f.object ? '{' : '[');
                stack.push_back(std::move(f));
            };
            auto scalar = [&](uint32_t v) {
                switch (doc.kind(v)) {
                    case Kind::String: append_str_repr(out, doc.text(v)); break;
                    case Kind::Null: out += "None"; break;
                    case Kind::True: out += "True"; break;
                    case Kind::False: out += "False"; break;
                    case Kind::Int: append_int_text(out, doc.text(v)); break;
                    case Kind::Float: {
                        double d = 0;
                        doc.as_double(v, d);
                        num::append_float_repr(out, d);
                        break;
                    }
                    default: break;
                }
            };
            open(i);
            while (!stack.empty()) {
                // A code point takes at most 4 UTF-8 bytes, so 4*max_cps+4 bytes hold more than
                // max_cps code points. With max_cps 80, the walk stops once 324 bytes are written,
                // and the final cut trims the rest.
                if (max_cps && out.size() >= 4 * max_cps + 4) break;  // enough is written
                Frame& f = stack.back();
                // When a container's items are used up, its closing bracket is written and the
                // walk returns to the enclosing container.
                if (f.next == f.items.size()) {
                    out.push_back(f.object ? '}' : ']');
                    stack.pop_back();
                    continue;
                }
                auto [k, v] = f.items[f.next++];
                // next was already incremented, so every item except the first is preceded by ",
                // ".
                if (f.next > 1) out += ", ";
                if (f.object) {
                    append_str_repr(out, doc.text(k));
                    out += ": ";
                }
                Kind kind = doc.kind(v);
                if (kind == Kind::Array || kind == Kind::Object) {
                    // Pushing can reallocate the stack, leaving f dangling; the loop takes
                    // stack.back() afresh on each turn.
                    open(v);  // invalidates f
                } else {
                    scalar(v);
                }
            }
            break;
        }
    }
    // The result is trimmed to whole code points. For example, "[1, 2, 3]" with max_cps 4 gives
    // "[1, ".
    if (max_cps) out.resize(cut(out, max_cps).size());
    return out;
}

// ================================================================== integers

py::object BigInt::to_python() const {
    // Each form has its own maker. Small is exact from int64, Digits is a decimal literal read by
    // the C API, Text goes through the host's int(), and Double through PyLong_FromDouble.
    // floordiv3 is then applied with the host's floor division, so large values are divided
    // exactly.
    py::object v;
    switch (form) {
        case Small: v = steal_checked(PyLong_FromLongLong(small)); break;
        case Digits: v = steal_checked(PyLong_FromString(digits.c_str(), nullptr, 10)); break;
        case Text: v = builtin("int")(from_utf8(digits)); break;
        case Double: v = steal_checked(PyLong_FromDouble(real)); break;
    }
    if (floordiv3) {
        py::object three = steal_checked(PyLong_FromLong(3));
        v = steal_checked(PyNumber_FloorDivide(v.ptr(), three.ptr()));
    }
    return v;
}

namespace {

int64_t floordiv3(int64_t v) {
    // C++ division truncates toward zero, while the host's // rounds down. For -7, q is -2 and the
    // remainder is -1, so q becomes -3, which equals -7 // 3.
    int64_t q = v / 3;
    if (v % 3 != 0 && v < 0) --q;
    return q;
}

const char* type_name(Kind k) {
    switch (k) {
        case Kind::Null: return "NoneType";
        case Kind::False: case Kind::True: return "bool";
        case Kind::Int: return "int";
        case Kind::Float: return "float";
        case Kind::String: return "str";
        case Kind::Array: return "list";
        case Kind::Object: return "dict";
    }
    return "object";
}

}  // namespace

bool to_int(const Doc& doc, uint32_t i, size_t int_max_digits, BigInt& out, IntError& error) {
    // out is reset first, so every path starts from a Small zero.
    out = BigInt();
    switch (doc.kind(i)) {
        case Kind::True:
            out.small = 1;
            return true;
        case Kind::False:
            out.small = 0;
            return true;
        case Kind::Int: {
            std::string_view lit = doc.text(i);
            // from_chars leaves small untouched when the literal is out of range; that literal is
            // then kept whole as Digits for the host to read.
            auto r = std::from_chars(lit.data(), lit.data() + lit.size(), out.small);
            if (r.ec != std::errc()) {
                out.form = BigInt::Digits;
                out.digits = std::string(lit);
            }
            return true;
        }
        case Kind::Float: {
            double d = 0;
            doc.as_double(i, d);
            if (std::isnan(d)) {
                error.type = PyExc_ValueError;
                error.message = "cannot convert float NaN to integer";
                return false;
            }
            if (std::isinf(d)) {
                error.type = PyExc_OverflowError;
                error.message = "cannot convert float infinity to integer";
                return false;
            }
            // int() truncates toward zero, so 3.9 gives 3 and -3.9 gives -3. The bound 9.2e18 lies
            // below 2^63 (about 9.223e18), so the cast is always defined; larger whole numbers
            // stay a double for the host.
            double t = std::trunc(d);
            if (std::fabs(t) < 9.2e18) {
                out.small = static_cast<int64_t>(t);
            } else {
                out.form = BigInt::Double;
                out.real = t;
            }
            return true;
        }
        case Kind::String: {
            // int(text): the core reads it; a value at or past 64 bits is left
            // to the host, whose integers have no bound.
            std::string_view t = doc.text(i);
            // A saturated result reads as LLONG_MAX or LLONG_MIN. Either value, including the
            // exact limits themselves, is handed to the host as text, which yields the exact
            // integer.
            auto v = num::parse_int(t, num::Overflow::saturate);
            if (!v) {
                error.type = PyExc_ValueError;
                error.from_text = true;
                error.text = std::string(t);
                return false;
            }
            if (*v == LLONG_MAX || *v == LLONG_MIN) {
                out.form = BigInt::Text;
                out.digits = std::string(t);
            } else {
                out.small = *v;
            }
            return true;
        }
        default:
            error.type = PyExc_TypeError;
            error.message = std::string("int() argument must be a string, a bytes-like object or a real number, not '") +
                            type_name(doc.kind(i)) + "'";
            return false;
    }
}

// Values that are not Small are kept as they are. When adding x would overflow, the running sum
// moves to big and small restarts at 0. For example, with small at INT64_MAX-1 and x of 5,
// INT64_MAX-1 is kept and small becomes 5.
void IntSum::add(const BigInt& v) {
    if (v.form != BigInt::Small) {
        big.push_back(v);
        return;
    }
    int64_t x = v.floordiv3 ? floordiv3(v.small) : v.small;
    if ((x > 0 && small > INT64_MAX - x) || (x < 0 && small < INT64_MIN - x)) {
        BigInt kept;
        kept.small = small;
        big.push_back(kept);
        small = 0;
    }
    small += x;
}

py::object IntSum::to_python() const {
    // The total starts from small, and each kept value is added with the host's addition, so the
    // sum is exact at any size.
    py::object total = steal_checked(PyLong_FromLongLong(small));
    for (const auto& b : big) total = steal_checked(PyNumber_Add(total.ptr(), b.to_python().ptr()));
    return total;
}

// ================================================================== files

NativePath NativePath::from(py::handle path_like) {
    // On Windows, fsdecode gives a str, and the wide copy made by PyUnicode_AsWideCharString is
    // freed with PyMem_Free after it has been assigned.
    NativePath out;
#ifdef _WIN32
    py::object text = module_attr("os", "fsdecode")(path_like);
    Py_ssize_t size = 0;
    wchar_t* w = PyUnicode_AsWideCharString(text.ptr(), &size);
    if (!w) throw_py();
    out.path.assign(w, static_cast<size_t>(size));
    PyMem_Free(w);
#else
    // os.fsencode is Python code, which may let the GIL go: called through
    // the C API, with KeptRefs (core/gil.hpp).
    KeptRef fsencode(module_attr("os", "fsencode"));
    KeptRef raw = KeptRef::steal(PyObject_CallOneArg(fsencode.ptr(), path_like.ptr()));
    out.path = std::string(py::bytes(raw.take()));
    // open() reads the path as a C string and would stop at a NUL, so such a path is refused with
    // the host's own ValueError text.
    if (out.path.find('\0') != std::string::npos) {
        raise(PyExc_ValueError, "embedded null byte");
    }
#endif
    return out;
}

namespace {

// Each fill reads at most 1 MiB.
constexpr size_t kBlock = 1 << 20;

// Only a regular file gives a descriptor. ENOENT and ENOTDIR count as Missing; a folder gives
// Folder with EISDIR; any other file type, or a failed fstat, gives Failed. The descriptor is
// closed on each of these paths.
int open_regular(const NativePath& p, LineReader::Opened& opened, int& err) {
#ifdef _WIN32
    int fd = _wopen(p.path.c_str(), _O_RDONLY | _O_BINARY | _O_NOINHERIT);
#else
    // Non-blocking, so that a FIFO planted under a log name cannot stall the reader.
    int fd = ::open(p.path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
#endif
    if (fd < 0) {
        err = errno;
        opened = (err == ENOENT || err == ENOTDIR) ? LineReader::Opened::Missing : LineReader::Opened::Failed;
        return -1;
    }
    struct stat st;
    if (fstat(fd, &st) != 0) {
        err = errno;
        opened = LineReader::Opened::Failed;
    } else if (S_ISDIR(st.st_mode)) {
        err = EISDIR;
        opened = LineReader::Opened::Folder;
    } else if (!S_ISREG(st.st_mode)) {
        err = EINVAL;  // a device or pipe is no log file
        opened = LineReader::Opened::Failed;
    } else {
        opened = LineReader::Opened::Ok;
        return fd;
    }
#ifdef _WIN32
    _close(fd);
#else
    ::close(fd);
#endif
    return -1;
}

// Appends up to `want` bytes; returns bytes read, 0 at the end, -1 on error.
long read_some(int fd, Block& into, size_t want) {
    // Room is reserved first so read() writes straight into the block, and only the bytes actually
    // read are committed. A read interrupted by a signal is retried.
    char* at = into.reserve(want);
    for (;;) {
#ifdef _WIN32
        long got = _read(fd, at, static_cast<unsigned>(want));
#else
        long got = static_cast<long>(::read(fd, at, want));
#endif
        if (got < 0 && errno == EINTR) continue;
        if (got > 0) into.commit(static_cast<size_t>(got));
        return got;
    }
}

void close_fd(int fd) {
#ifdef _WIN32
    _close(fd);
#else
    ::close(fd);
#endif
}

}  // namespace

char* Block::reserve(size_t n) {
    if (cap_ - size_ < n) {
        // The block grows to at least twice its capacity. For example, with a capacity of 1 MiB,
        // 300 KiB held and 1 MiB wanted, it grows to 2 MiB; only the bytes held are copied.
        size_t cap = std::max(cap_ * 2, size_ + n);
        std::unique_ptr<char[]> grown(new char[cap]);
        if (size_) std::memcpy(grown.get(), data_.get(), size_);
        data_ = std::move(grown);
        cap_ = cap;
    }
    return data_.get() + size_;
}

// The file is opened at once. A failure is recorded in opened_ and errno_, and fd_ stays -1, so
// fill() later returns false immediately.
LineReader::LineReader(const NativePath& path) { fd_ = open_regular(path, opened_, errno_); }

LineReader::~LineReader() {
    if (fd_ >= 0) close_fd(fd_);
}

// The search for \r covers only the bytes before the first \n, so the earlier of the two is found
// without scanning further. In "ab\r\ncd", the \n is at 3 and the \r at 2, so the result is 2.
size_t LineReader::line_end(const char* base, size_t from, size_t to) {
    const void* nl = std::memchr(base + from, '\n', to - from);
    size_t end = nl ? static_cast<size_t>(static_cast<const char*>(nl) - base) : to;
    const void* cr = std::memchr(base + from, '\r', end - from);
    return cr ? static_cast<size_t>(static_cast<const char*>(cr) - base) : end;
}

bool LineReader::fill() {
    // errno_ is cleared so that a clean end reads as 0. A failed read with errno 0 is given EIO so
    // that it still counts as an error; in both cases the descriptor is closed.
    errno_ = 0;
    if (fd_ < 0) return false;
    long got = read_some(fd_, block_, kBlock);
    if (got > 0) return true;
    if (got < 0) errno_ = errno ? errno : EIO;
    close_fd(fd_);
    fd_ = -1;
    return false;
}

// The whole file is gathered in one block and out is assigned only when the file has been read to
// its end. A failed read closes the descriptor and reports Failed with its error number.
LineReader::Opened read_whole(const NativePath& path, std::string& out, int& error_number) {
    LineReader::Opened opened;
    error_number = 0;
    int fd = open_regular(path, opened, error_number);
    if (fd < 0) return opened;
    Block block;
    for (;;) {
        long got = read_some(fd, block, kBlock);
        if (got == 0) break;
        if (got < 0) {
            error_number = errno ? errno : EIO;
            close_fd(fd);
            return LineReader::Opened::Failed;
        }
    }
    close_fd(fd);
    out.assign(block.view());
    return LineReader::Opened::Ok;
}

}  // namespace velquin::tally
