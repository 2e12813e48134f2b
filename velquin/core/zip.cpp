#include "velquin/core/zip.hpp"

#include <lzma.h>
#include <zip.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include "velquin/core/text.hpp"

namespace velquin::zip {

struct Archive::Impl {
    zip_t* za = nullptr;
    // The end record's fields after its signature, mended (see Archive::open).
    unsigned char end_record[18] = {};
    ~Impl() {
        if (za) zip_discard(za);
    }
};

Archive::~Archive() = default;

namespace {

// A call of libzip, made with errno cleared (see out_of_memory).
template <class F>
auto zip_call(F&& call) {
    errno = 0;
    return call();
}

// Whether a libzip call (zip_call) that failed ran out of memory, read right
// after it failed: then the failure is a bad_alloc, not a damaged archive
// (which would read as no members at all). libzip 1.7 does not always say so:
// where it cannot allocate its source over the buffer it leaves no error at
// all, and where it cannot allocate an entry of the central directory or the
// bytes of a name it leaves the error of an archive that is none. The
// allocator sets errno to ENOMEM whenever it finds no memory (an archive
// refused by a call in which memory ran out is taken as memory running out).
bool out_of_memory(const zip_error_t* err) {
    int code = zip_error_code_zip(err);
    return errno == ENOMEM || code == ZIP_ER_MEMORY ||
           (code == ZIP_ER_ZLIB && zip_error_code_system(err) == Z_MEM_ERROR);
}
void throw_if_out_of_memory(const zip_error_t* err) {
    if (out_of_memory(err)) throw std::bad_alloc();
}

// liblzma found no memory (for the decoder or its dictionary): a bad_alloc,
// not damaged data.
lzma_ret lzma_checked(lzma_ret r) {
    if (r == LZMA_MEM_ERROR) throw std::bad_alloc();
    return r;
}

std::optional<size_t> end_record_to_mend(std::string_view b, unsigned char fields[18]);

std::atomic<uint64_t> opened{0};
}  // namespace

uint64_t archives_opened() { return opened.load(std::memory_order_relaxed); }

std::unique_ptr<Archive> Archive::open(std::string_view buffer) {
    if (buffer.empty()) return nullptr;
    std::unique_ptr<Archive> archive(new Archive());
    archive->impl_ = std::make_unique<Impl>();
    // zipfile ignores the disk numbers and the entry counts of the end
    // record (it walks the central directory by its size) and takes a comment
    // cut short. libzip trusts them and refuses an archive where they are
    // wrong, so such an archive is shown to libzip with them mended: the
    // buffer in three pieces, the middle one the mended record (nothing is
    // copied).
    zip_buffer_fragment_t pieces[3];
    zip_uint64_t npieces = 1;
    auto* base = reinterpret_cast<zip_uint8_t*>(const_cast<char*>(buffer.data()));
    pieces[0] = {base, buffer.size()};
    if (std::optional<size_t> at_fields = end_record_to_mend(buffer, archive->impl_->end_record)) {
        const size_t at = *at_fields, n = sizeof archive->impl_->end_record;
        pieces[0] = {base, at};
        pieces[1] = {archive->impl_->end_record, n};
        pieces[2] = {base + at + n, buffer.size() - at - n};
        npieces = 3;
    }
    zip_error_t err;
    zip_error_init(&err);
    zip_source_t* src = zip_call([&] { return zip_source_buffer_fragment_create(pieces, npieces, 0, &err); });
    if (!src) {
        const bool no_memory = out_of_memory(&err);
        zip_error_fini(&err);
        if (no_memory) throw std::bad_alloc();
        return nullptr;
    }
    zip_t* za = zip_call([&] { return zip_open_from_source(src, ZIP_RDONLY, &err); });
    if (!za) {
        const bool no_memory = out_of_memory(&err);
        zip_source_free(src);
        zip_error_fini(&err);
        if (no_memory) throw std::bad_alloc();
        return nullptr;
    }
    zip_error_fini(&err);
    archive->impl_->za = za;  // owns src from here on
    zip_int64_t count = zip_get_num_entries(za, 0);
    if (count < 0) return nullptr;
    archive->entries_.reserve(static_cast<size_t>(count));
    for (zip_int64_t i = 0; i < count; ++i) {
        zip_stat_t st;
        zip_stat_init(&st);
        if (zip_call([&] { return zip_stat_index(za, static_cast<zip_uint64_t>(i), ZIP_FL_ENC_RAW, &st); }) != 0) {
            throw_if_out_of_memory(zip_get_error(za));
            return nullptr;
        }
        Entry e;
        if (st.valid & ZIP_STAT_NAME && st.name) e.name = st.name;
        if (st.valid & ZIP_STAT_SIZE) e.size = st.size;
        if (st.valid & ZIP_STAT_COMP_SIZE) e.compressed_size = st.comp_size;
        if (st.valid & ZIP_STAT_COMP_METHOD) e.method = st.comp_method;
        if (st.valid & ZIP_STAT_ENCRYPTION_METHOD) e.encrypted = st.encryption_method != ZIP_EM_NONE;
        if (st.valid & ZIP_STAT_CRC) e.crc = st.crc;
        e.is_dir = !e.name.empty() && e.name.back() == '/';
        archive->entries_.push_back(std::move(e));
    }
    opened.fetch_add(1, std::memory_order_relaxed);
    return archive;
}

bool zipfile_reads_method(uint16_t m) {
    // What Python's zipfile decompresses: stored, deflate, bzip2, lzma.
    return m == ZIP_CM_STORE || m == ZIP_CM_DEFLATE || m == ZIP_CM_BZIP2 || m == ZIP_CM_LZMA;
}

// LZMA members are inflated here when this libzip cannot inflate them.
static bool lzma_here(uint16_t m) { return m == ZIP_CM_LZMA && zip_compression_method_supported(m, 0) == 0; }

bool method_readable(uint16_t m) {
    return zipfile_reads_method(m) && (m == ZIP_CM_STORE || lzma_here(m) || zip_compression_method_supported(m, 0) != 0);
}

namespace {

struct FileClose {
    void operator()(zip_file_t* f) const noexcept { zip_fclose(f); }
};

uint32_t crc_of(std::string_view data) {
    uLong crc = crc32(0, nullptr, 0);
    for (size_t at = 0; at < data.size();) {
        uInt n = static_cast<uInt>(std::min<size_t>(data.size() - at, 1u << 30));
        crc = crc32(crc, reinterpret_cast<const Bytef*>(data.data() + at), n);
        at += n;
    }
    return static_cast<uint32_t>(crc);
}

// The member's data as zipfile's LZMA decompressor reads it: a version (two
// bytes), the size of the properties (two), the properties of a raw LZMA1
// stream, then the stream, which ends at its end marker or with the data.
// Inflated in pieces of 64 KB, like every other member, and no further than
// the declared size; nullopt when the data is damaged or the checksum of what
// was read is bad.
class LzmaReader {
  public:
    LzmaReader() = default;
    ~LzmaReader() {
        lzma_end(&stream_);
        std::free(filters_[0].options);
    }
    LzmaReader(const LzmaReader&) = delete;
    LzmaReader& operator=(const LzmaReader&) = delete;

    // Into `out` (room for the declared size); false when it cannot be read.
    template <class Out>
    bool read(zip_file_t* f, const Entry& e, Out& out) {
        std::vector<unsigned char> buffers(2 << 16);
        unsigned char* in = buffers.data();
        unsigned char* piece = in + (1 << 16);
        bool input_done = false;
        for (;;) {
            if (stream_.avail_in == 0 && !input_done) {
                zip_int64_t got = zip_call([&] { return zip_fread(f, in, 1 << 16); });
                if (got < 0) {
                    throw_if_out_of_memory(zip_file_get_error(f));
                    return false;
                }
                input_done = got == 0;
                stream_.next_in = in;
                stream_.avail_in = static_cast<size_t>(got);
            }
            if (!started_) {
                take_header();
                // zipfile starts the decoder at the first byte after the
                // properties: a member that ends before it inflates to nothing.
                if (!header_complete() || stream_.avail_in == 0) {
                    if (input_done) break;
                    continue;
                }
                if (!start(e.size)) return false;
            }
            const size_t in_before = stream_.avail_in;
            stream_.next_out = piece;
            stream_.avail_out = 1 << 16;
            lzma_ret r = lzma_checked(lzma_code(&stream_, LZMA_RUN));
            size_t made = (1 << 16) - stream_.avail_out;
            if (r != LZMA_OK && r != LZMA_BUF_ERROR && r != LZMA_STREAM_END) return false;
            // As zipfile, no more than the declared size is read.
            out.append(reinterpret_cast<const char*>(piece), std::min<size_t>(made, e.size - out.size()));
            if (r == LZMA_STREAM_END) break;  // what follows the end marker is not read
            if (made > 0 && out.size() == e.size) break;
            if (made == 0 && stream_.avail_in == in_before) {
                if (stream_.avail_in == 0 && !input_done) continue;
                break;  // the data ends: what was inflated is the member
            }
        }
        return crc_of(out.view()) == e.crc;
    }

  private:
    bool header_complete() const { return header_.size() >= 4 && header_.size() == 4 + props_size(); }
    size_t props_size() const {
        return static_cast<unsigned char>(header_[2]) | static_cast<size_t>(static_cast<unsigned char>(header_[3])) << 8;
    }
    void take_header() {
        while (stream_.avail_in > 0 && !header_complete()) {
            size_t want = header_.size() < 4 ? 4 - header_.size() : 4 + props_size() - header_.size();
            size_t n = std::min(want, stream_.avail_in);
            header_.append(reinterpret_cast<const char*>(stream_.next_in), n);
            stream_.next_in += n;
            stream_.avail_in -= n;
        }
    }
    bool start(uint64_t declared) {
        started_ = true;
        filters_[0].id = LZMA_FILTER_LZMA1;
        filters_[1].id = LZMA_VLI_UNKNOWN;
        const auto* props = reinterpret_cast<const uint8_t*>(header_.data() + 4);
        if (lzma_checked(lzma_properties_decode(&filters_[0], nullptr, props, props_size())) != LZMA_OK) return false;
        // A dictionary past the member's declared size is never filled (a
        // match reaching past the data read so far is damage either way):
        // the decoder is given no more than that size.
        auto* options = static_cast<lzma_options_lzma*>(filters_[0].options);
        options->dict_size = static_cast<uint32_t>(
            std::min<uint64_t>(options->dict_size, std::max<uint64_t>(declared, LZMA_DICT_SIZE_MIN)));
        return lzma_checked(lzma_raw_decoder(&stream_, filters_)) == LZMA_OK;
    }

    lzma_stream stream_ = LZMA_STREAM_INIT;
    lzma_filter filters_[2] = {{LZMA_VLI_UNKNOWN, nullptr}, {LZMA_VLI_UNKNOWN, nullptr}};
    std::string header_;
    bool started_ = false;
};
}  // namespace

namespace {

// Where a member is inflated: room for its declared size, made before
// anything is inflated, so that it never grows (a growing buffer holds its
// old and new storage at once), and whose pages are paid for only as the data
// comes. A string of our own, or the caller's room.
struct StringOut {
    std::string s;
    explicit StringOut(uint64_t declared) { s.reserve(static_cast<size_t>(declared)); }
    void append(const char* p, size_t n) { s.append(p, n); }
    size_t size() const { return s.size(); }
    std::string_view view() const { return s; }
};
struct RoomOut {
    char* room;
    size_t used = 0;
    void append(const char* p, size_t n) {
        std::memcpy(room + used, p, n);
        used += n;
    }
    size_t size() const { return used; }
    std::string_view view() const { return {room, used}; }
};

}  // namespace

template <class Out>
bool Archive::read_to(size_t index, Out& out) const {
    const Entry& e = entries_[index];
    if (lzma_here(e.method)) {
        std::unique_ptr<zip_file_t, FileClose> raw(
            zip_call([&] { return zip_fopen_index(impl_->za, index, ZIP_FL_COMPRESSED); }));
        if (!raw) {
            throw_if_out_of_memory(zip_get_error(impl_->za));
            return false;
        }
        LzmaReader reader;
        return reader.read(raw.get(), e, out);
    }
    std::unique_ptr<zip_file_t, FileClose> f(zip_call([&] { return zip_fopen_index(impl_->za, index, 0); }));
    if (!f) {
        throw_if_out_of_memory(zip_get_error(impl_->za));
        return false;
    }
    char buf[1 << 16];
    for (;;) {
        zip_int64_t got = zip_call([&] { return zip_fread(f.get(), buf, sizeof buf); });
        if (got < 0) {
            throw_if_out_of_memory(zip_file_get_error(f.get()));
            return false;  // damaged data, bad CRC
        }
        if (got == 0) break;
        // zipfile reads no more than the declared size (e.size <= limit),
        // then compares the checksum of what it read.
        if (static_cast<uint64_t>(got) > e.size - out.size()) {
            out.append(buf, static_cast<size_t>(e.size - out.size()));
            return crc_of(out.view()) == e.crc;
        }
        out.append(buf, static_cast<size_t>(got));
    }
    // zipfile compares the checksum once the whole member is read; libzip does
    // the same at end of data and fails the read above. Like zipfile, a member
    // whose data ends before its declared size is read as it is.
    return true;
}

bool Archive::readable(size_t index, uint64_t limit) const {
    if (index >= entries_.size()) return false;
    const Entry& e = entries_[index];
    return !e.encrypted && method_readable(e.method) && e.size <= limit;
}

std::optional<std::string> Archive::read(size_t index, uint64_t limit) const {
    if (!readable(index, limit)) return std::nullopt;
    StringOut out(entries_[index].size);
    if (!read_to(index, out)) return std::nullopt;
    // In a string of its own size, when it held far less than it declared.
    if (out.s.capacity() / 2 > out.s.size()) out.s.shrink_to_fit();
    return std::move(out.s);
}

std::optional<size_t> Archive::read_into(size_t index, char* room, uint64_t limit) const {
    if (!readable(index, limit)) return std::nullopt;
    RoomOut out{room};
    if (!read_to(index, out)) return std::nullopt;
    return out.size();
}

bool name_ends_with(std::string_view name, std::string_view suffix) {
    if (name.size() < suffix.size()) return false;
    std::string_view tail = name.substr(name.size() - suffix.size());
    for (size_t i = 0; i < tail.size(); ++i)
        if (text::ascii_lower(tail[i]) != suffix[i]) return false;
    return true;
}

// ---------------------------------------------------------------------------
// What zipfile checks beyond libzip
// ---------------------------------------------------------------------------
// zipfile reads the central directory itself and, on opening a member, its
// local header: it refuses an archive whose central directory holds a name
// that is not UTF-8 under the UTF-8 flag or a member needing a version above
// 6.3, and a member whose local name differs from the central one (each
// decoded by its own flag), that is marked as compressed patched data or
// strongly encrypted. The directory is read here as zipfile reads it; when
// that reading does not list the members libzip lists, these checks are not
// made (libzip's judgement stands).
namespace {

constexpr char32_t kCp437High[128] = {
    0x00C7, 0x00FC, 0x00E9, 0x00E2, 0x00E4, 0x00E0, 0x00E5, 0x00E7,
    0x00EA, 0x00EB, 0x00E8, 0x00EF, 0x00EE, 0x00EC, 0x00C4, 0x00C5,
    0x00C9, 0x00E6, 0x00C6, 0x00F4, 0x00F6, 0x00F2, 0x00FB, 0x00F9,
    0x00FF, 0x00D6, 0x00DC, 0x00A2, 0x00A3, 0x00A5, 0x20A7, 0x0192,
    0x00E1, 0x00ED, 0x00F3, 0x00FA, 0x00F1, 0x00D1, 0x00AA, 0x00BA,
    0x00BF, 0x2310, 0x00AC, 0x00BD, 0x00BC, 0x00A1, 0x00AB, 0x00BB,
    0x2591, 0x2592, 0x2593, 0x2502, 0x2524, 0x2561, 0x2562, 0x2556,
    0x2555, 0x2563, 0x2551, 0x2557, 0x255D, 0x255C, 0x255B, 0x2510,
    0x2514, 0x2534, 0x252C, 0x251C, 0x2500, 0x253C, 0x255E, 0x255F,
    0x255A, 0x2554, 0x2569, 0x2566, 0x2560, 0x2550, 0x256C, 0x2567,
    0x2568, 0x2564, 0x2565, 0x2559, 0x2558, 0x2552, 0x2553, 0x256B,
    0x256A, 0x2518, 0x250C, 0x2588, 0x2584, 0x258C, 0x2590, 0x2580,
    0x03B1, 0x00DF, 0x0393, 0x03C0, 0x03A3, 0x03C3, 0x00B5, 0x03C4,
    0x03A6, 0x0398, 0x03A9, 0x03B4, 0x221E, 0x03C6, 0x03B5, 0x2229,
    0x2261, 0x00B1, 0x2265, 0x2264, 0x2320, 0x2321, 0x00F7, 0x2248,
    0x00B0, 0x2219, 0x00B7, 0x221A, 0x207F, 0x00B2, 0x25A0, 0x00A0,
};

uint16_t u16(std::string_view b, size_t at) {
    return static_cast<uint16_t>(static_cast<unsigned char>(b[at]) | static_cast<unsigned char>(b[at + 1]) << 8);
}
uint32_t u32(std::string_view b, size_t at) { return u16(b, at) | static_cast<uint32_t>(u16(b, at + 2)) << 16; }
uint64_t u64(std::string_view b, size_t at) { return u32(b, at) | static_cast<uint64_t>(u32(b, at + 4)) << 32; }

std::u32string decode_cp437(std::string_view s) {
    std::u32string out;
    for (unsigned char c : s) out.push_back(c < 0x80 ? c : kCp437High[c - 0x80]);
    return out;
}

constexpr uint16_t kUtf8Name = 1 << 11;

std::optional<std::u32string> decode_name(std::string_view raw, uint16_t flags) {
    if (flags & kUtf8Name) return text::decode_utf8(raw);
    return decode_cp437(raw);
}

struct CentralEntry {
    uint16_t flags = 0;
    uint16_t extract_version = 0;
    std::string name;  // raw bytes
    uint64_t header_offset = 0;
};

struct Central {
    std::vector<CentralEntry> entries;
    int64_t concat = 0;
    size_t end = 0;  // where the end record is
    bool zip64 = false;
};

// zipfile's _EndRecData and _RealGetContents, as far as the checks need them.
std::optional<Central> read_central(std::string_view b) {
    const size_t n = b.size();
    if (n < 22) return std::nullopt;
    size_t eocd;
    if (b.substr(n - 22, 4) == std::string_view("PK\x05\x06", 4) && b[n - 2] == 0 && b[n - 1] == 0) {
        eocd = n - 22;
    } else {
        size_t from = n > (1u << 16) + 22 ? n - (1u << 16) - 22 : 0;
        size_t at = b.substr(from).rfind(std::string_view("PK\x05\x06", 4));
        if (at == std::string_view::npos) return std::nullopt;
        eocd = from + at;
        if (eocd + 22 > n) return std::nullopt;
    }
    uint64_t size_cd = u32(b, eocd + 12), offset_cd = u32(b, eocd + 16);
    int64_t extra = 0;
    // Zip64: the locator right before the end record, the zip64 end record right before it.
    if (eocd >= 20 && b.substr(eocd - 20, 4) == std::string_view("PK\x06\x07", 4)) {
        if (eocd < 20 + 56) return std::nullopt;
        size_t rec = eocd - 20 - 56;
        if (b.substr(rec, 4) != std::string_view("PK\x06\x06", 4)) return std::nullopt;
        size_cd = u64(b, rec + 40);
        offset_cd = u64(b, rec + 48);
        extra = 56 + 20;
    }
    if (size_cd > n || offset_cd > n) return std::nullopt;
    Central c;
    c.end = eocd;
    c.zip64 = extra != 0;
    c.concat = static_cast<int64_t>(eocd) - static_cast<int64_t>(size_cd) - static_cast<int64_t>(offset_cd) - extra;
    int64_t start = static_cast<int64_t>(offset_cd) + c.concat;
    if (start < 0 || static_cast<uint64_t>(start) + size_cd > n) return std::nullopt;
    std::string_view cd = b.substr(static_cast<size_t>(start), static_cast<size_t>(size_cd));
    size_t pos = 0;
    while (pos < cd.size()) {
        if (cd.size() - pos < 46 || cd.substr(pos, 4) != std::string_view("PK\x01\x02", 4)) return std::nullopt;
        CentralEntry e;
        e.extract_version = static_cast<unsigned char>(cd[pos + 6]);  // the byte after it: the system
        e.flags = u16(cd, pos + 8);
        uint32_t usize = u32(cd, pos + 24), csize = u32(cd, pos + 20);
        size_t name_len = u16(cd, pos + 28), extra_len = u16(cd, pos + 30), comment_len = u16(cd, pos + 32);
        e.header_offset = u32(cd, pos + 42);
        if (cd.size() - pos - 46 < name_len + extra_len + comment_len) return std::nullopt;
        e.name = std::string(cd.substr(pos + 46, name_len));
        std::string_view ex = cd.substr(pos + 46 + name_len, extra_len);
        for (size_t i = 0; i + 4 <= ex.size();) {
            uint16_t id = u16(ex, i), len = u16(ex, i + 2);
            if (i + 4 + len > ex.size()) break;
            if (id == 0x0001) {
                size_t k = i + 4, end = i + 4 + len;
                auto take = [&](uint64_t& v) {
                    if (k + 8 > end) return false;
                    v = u64(ex, k);
                    k += 8;
                    return true;
                };
                uint64_t skip;
                if (usize == 0xFFFFFFFFu && !take(skip)) return std::nullopt;
                if (csize == 0xFFFFFFFFu && !take(skip)) return std::nullopt;
                if (e.header_offset == 0xFFFFFFFFu && !take(e.header_offset)) return std::nullopt;
            }
            i += 4 + len;
        }
        pos += 46 + name_len + extra_len + comment_len;
        c.entries.push_back(std::move(e));
    }
    return c;
}

// When the end record's disk numbers are not 0, its entry counts differ from
// what the central directory holds (zipfile's reading of it), or its comment
// length from what follows it: where its fields after the signature are, and
// in `fields` those fields mended. Only for an archive libzip reads
// otherwise: no zip64 end record, no data before the archive, fewer than
// 0xFFFF entries.
std::optional<size_t> end_record_to_mend(std::string_view b, unsigned char fields[18]) {
    std::optional<Central> c = read_central(b);
    if (!c || c->zip64 || c->concat != 0 || c->entries.size() >= 0xFFFF) return std::nullopt;
    const size_t at = c->end + 4, comment = b.size() - c->end - 22;
    if (comment > 0xFFFF) return std::nullopt;
    const auto n = static_cast<uint16_t>(c->entries.size());
    if (u16(b, at) == 0 && u16(b, at + 2) == 0 && u16(b, at + 4) == n && u16(b, at + 6) == n &&
        u16(b, at + 16) == comment)
        return std::nullopt;
    std::memcpy(fields, b.data() + at, 18);
    auto put = [&](size_t i, uint16_t v) {
        fields[i] = static_cast<unsigned char>(v & 0xFF);
        fields[i + 1] = static_cast<unsigned char>(v >> 8);
    };
    put(0, 0);
    put(2, 0);
    put(4, n);
    put(6, n);
    put(16, static_cast<uint16_t>(comment));
    return at;
}

// The raw name as libzip reports it (up to a NUL byte).
std::string_view c_name(const std::string& raw) { return std::string_view(raw.c_str()); }

}  // namespace

// nullopt when the checks cannot be made; else whether zipfile would accept the
// archive as a whole.
static std::optional<Central> zipfile_view(std::string_view buffer, const std::vector<Entry>& entries, bool& ok) {
    ok = true;
    std::optional<Central> c = read_central(buffer);
    if (!c || c->entries.size() != entries.size()) return std::nullopt;
    for (size_t i = 0; i < entries.size(); ++i)
        if (c_name(c->entries[i].name) != entries[i].name) return std::nullopt;
    for (const auto& e : c->entries) {
        if (e.extract_version > 63 || !decode_name(e.name, e.flags)) ok = false;
    }
    return c;
}

// Whether zipfile opens member `i`: its local header, local name and flags.
static bool zipfile_opens(std::string_view b, const Central& c, size_t i) {
    const CentralEntry& e = c.entries[i];
    if (e.flags & ((1 << 5) | (1 << 6))) return false;
    int64_t at = static_cast<int64_t>(e.header_offset) + c.concat;
    if (at < 0 || static_cast<uint64_t>(at) + 30 > b.size()) return false;
    size_t h = static_cast<size_t>(at);
    if (b.substr(h, 4) != std::string_view("PK\x03\x04", 4)) return false;
    size_t name_len = u16(b, h + 26);
    if (h + 30 + name_len > b.size()) return false;
    auto local = decode_name(b.substr(h + 30, name_len), u16(b, h + 6));
    auto central = decode_name(e.name, e.flags);
    return local && central && *local == *central;
}

std::optional<Members> Members::open(std::string_view buffer, const std::function<bool(const Entry&)>& keep,
                                     uint64_t total_limit, bool* needs_host, uint64_t member_limit) {
    if (needs_host) *needs_host = false;
    Members m;
    m.archive_ = Archive::open(buffer);
    if (!m.archive_) return std::nullopt;
    const auto& entries = m.archive_->entries();
    bool whole_ok = true;
    std::optional<Central> central = zipfile_view(buffer, entries, whole_ok);
    if (!whole_ok) return std::nullopt;
    uint64_t declared = 0;
    for (size_t i = 0; i < entries.size(); ++i) {
        if (!keep(entries[i])) continue;
        if (entries[i].size > member_limit || entries[i].size > total_limit - declared) return std::nullopt;
        declared += entries[i].size;
        m.chosen_.push_back(i);
    }
    if (central) {
        for (size_t i : m.chosen_)
            if (!zipfile_opens(buffer, *central, i)) return std::nullopt;
    }
    for (size_t i : m.chosen_) {
        const Entry& e = entries[i];
        if (!e.encrypted && zipfile_reads_method(e.method) && !method_readable(e.method)) {
            if (needs_host) *needs_host = true;
            return std::nullopt;
        }
    }
    m.member_limit_ = member_limit;
    m.left_ = total_limit;
    return m;
}

std::optional<std::string> Members::next() {
    if (done()) return std::nullopt;
    std::optional<std::string> data = archive_->read(chosen_[next_], std::min(member_limit_, left_));
    if (!data) {
        next_ = chosen_.size();
        return std::nullopt;
    }
    ++next_;
    left_ -= data->size();
    return data;
}

std::optional<size_t> Members::read_into(size_t i, char* room) const {
    if (i >= chosen_.size()) return std::nullopt;
    return archive_->read_into(chosen_[i], room, member_limit_);
}

std::optional<std::vector<std::string>> read_members(std::string_view buffer,
                                                     const std::function<bool(const Entry&)>& keep,
                                                     uint64_t total_limit, bool* needs_host, uint64_t member_limit) {
    std::optional<Members> members = Members::open(buffer, keep, total_limit, needs_host, member_limit);
    if (!members) return std::nullopt;
    std::vector<std::string> out;
    out.reserve(members->size());
    while (!members->done()) {
        std::optional<std::string> data = members->next();
        if (!data) return std::nullopt;
        out.push_back(std::move(*data));
    }
    return out;
}

std::optional<std::string> write_archive(const std::vector<Member>& members, int64_t mtime) {
    // libzip writes nothing for an empty archive: the end record alone is one.
    if (members.empty()) return std::string("PK\x05\x06", 4) + std::string(18, '\0');
    zip_error_t err;
    zip_error_init(&err);
    zip_source_t* src = zip_source_buffer_create(nullptr, 0, 0, &err);
    zip_error_fini(&err);
    if (!src) return std::nullopt;
    zip_source_keep(src);  // kept past zip_close to read the result back
    struct SourceFree {
        void operator()(zip_source_t* s) const noexcept { zip_source_free(s); }
    };
    std::unique_ptr<zip_source_t, SourceFree> holder(src);
    zip_error_init(&err);
    zip_t* za = zip_open_from_source(src, ZIP_TRUNCATE, &err);
    zip_error_fini(&err);
    if (!za) return std::nullopt;
    for (const Member& m : members) {
        zip_source_t* data = zip_source_buffer(za, m.data.data(), m.data.size(), 0);
        if (!data) {
            zip_discard(za);
            return std::nullopt;
        }
        zip_int64_t idx = zip_file_add(za, m.name.c_str(), data, ZIP_FL_ENC_UTF_8 | ZIP_FL_OVERWRITE);
        if (idx < 0) {
            zip_source_free(data);
            zip_discard(za);
            return std::nullopt;
        }
        if (zip_set_file_compression(za, static_cast<zip_uint64_t>(idx), ZIP_CM_DEFLATE, 6) != 0 ||
            zip_file_set_mtime(za, static_cast<zip_uint64_t>(idx), static_cast<time_t>(mtime), 0) != 0) {
            zip_discard(za);
            return std::nullopt;
        }
    }
    if (zip_close(za) != 0) {
        zip_discard(za);
        return std::nullopt;
    }
    zip_stat_t st;
    zip_stat_init(&st);
    if (zip_source_stat(src, &st) != 0 || !(st.valid & ZIP_STAT_SIZE)) return std::nullopt;
    if (zip_source_open(src) != 0) return std::nullopt;
    std::string out(static_cast<size_t>(st.size), '\0');
    zip_int64_t got = out.empty() ? 0 : zip_source_read(src, out.data(), out.size());
    zip_source_close(src);
    if (got < 0 || static_cast<zip_uint64_t>(got) != st.size) return std::nullopt;
    return out;
}

}  // namespace velquin::zip
