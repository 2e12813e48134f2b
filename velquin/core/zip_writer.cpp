#include "velquin/core/zip_writer.hpp"

#include <sys/stat.h>
#include <zip.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <memory>
#include <new>
#include <system_error>
#include <thread>

#include "velquin/core/thread_state.hpp"

namespace velquin::zip {

namespace {

constexpr size_t kWindow = 32 * 1024;        // deflate's window: the dictionary of a block
constexpr size_t kMinBlock = 256 * 1024;     // smaller blocks cost more in ratio than they save in time
constexpr size_t kMaxBlock = 64u << 20;      // one zlib call's input stays far below its 4 GiB limit
constexpr unsigned kMaxThreads = 4;
constexpr size_t kPieces = 4;                // blocks of a large member

struct Block {
    size_t begin = 0, end = 0;
    std::string out;
    uint32_t crc = 0;
    bool ok = false;
    bool no_memory = false;  // not ok for want of memory
};

// Deflates data[b.begin, b.end) primed with the 32 KiB before it; every block
// but the last ends with a sync flush (on a byte boundary, stream not final).
bool deflate_block(std::string_view data, Block& b, bool last, int level) {
    z_stream zs{};
    const int init = deflateInit2(&zs, level, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
    if (init != Z_OK) {
        b.no_memory = init == Z_MEM_ERROR;
        return false;
    }
    struct End {
        z_stream* zs;
        ~End() { deflateEnd(zs); }
    } end{&zs};
    const auto* base = reinterpret_cast<const Bytef*>(data.data());
    if (b.begin > 0) {
        size_t from = b.begin > kWindow ? b.begin - kWindow : 0;
        if (deflateSetDictionary(&zs, base + from, static_cast<uInt>(b.begin - from)) != Z_OK) return false;
    }
    const size_t n = b.end - b.begin;
    b.out.resize(deflateBound(&zs, static_cast<uLong>(n)) + 64);
    zs.next_in = const_cast<Bytef*>(base + b.begin);
    zs.avail_in = static_cast<uInt>(n);
    const int flush = last ? Z_FINISH : Z_SYNC_FLUSH;
    size_t produced = 0;
    for (;;) {
        zs.next_out = reinterpret_cast<Bytef*>(b.out.data() + produced);
        zs.avail_out = static_cast<uInt>(std::min<size_t>(b.out.size() - produced, UINT_MAX));
        const uInt room = zs.avail_out;
        int rc = deflate(&zs, flush);
        produced += room - zs.avail_out;
        if (rc == Z_STREAM_ERROR) return false;
        const bool done = last ? rc == Z_STREAM_END : (zs.avail_in == 0 && zs.avail_out != 0);
        if (done) break;
        if (zs.avail_out == 0) b.out.resize(b.out.size() * 2);
    }
    b.out.resize(produced);
    b.crc = static_cast<uint32_t>(crc32(0L, base + b.begin, static_cast<uInt>(n)));
    b.ok = true;
    return true;
}

// A member whose bytes are already deflated: libzip stores them unchanged.
struct Deflated {
    std::string bytes;
    uint64_t size = 0;
    uint32_t crc = 0;
    std::time_t mtime = 0;
    zip_uint64_t offset = 0;
    zip_error_t error;
    Deflated() { zip_error_init(&error); }
    ~Deflated() { zip_error_fini(&error); }
    Deflated(const Deflated&) = delete;
    Deflated& operator=(const Deflated&) = delete;
};

zip_int64_t deflated_source(void* user, void* data, zip_uint64_t len, zip_source_cmd_t cmd) {
    auto* d = static_cast<Deflated*>(user);
    switch (cmd) {
        case ZIP_SOURCE_OPEN:
            d->offset = 0;
            return 0;
        case ZIP_SOURCE_READ: {
            zip_uint64_t left = d->bytes.size() - d->offset;
            zip_uint64_t n = std::min(len, left);
            if (n) std::copy_n(d->bytes.data() + d->offset, n, static_cast<char*>(data));
            d->offset += n;
            return static_cast<zip_int64_t>(n);
        }
        case ZIP_SOURCE_CLOSE:
            return 0;
        case ZIP_SOURCE_STAT: {
            zip_stat_t* st = ZIP_SOURCE_GET_ARGS(zip_stat_t, data, len, &d->error);
            if (!st) return -1;
            zip_stat_init(st);
            st->valid = ZIP_STAT_SIZE | ZIP_STAT_COMP_SIZE | ZIP_STAT_COMP_METHOD | ZIP_STAT_CRC | ZIP_STAT_MTIME;
            st->size = d->size;
            st->comp_size = d->bytes.size();
            st->comp_method = ZIP_CM_DEFLATE;
            st->crc = d->crc;
            st->mtime = d->mtime;
            return sizeof(zip_stat_t);
        }
        case ZIP_SOURCE_ERROR:
            return zip_error_to_data(&d->error, data, len);
        case ZIP_SOURCE_FREE:
            return 0;  // the Deflated belongs to write_file's frame
        case ZIP_SOURCE_SUPPORTS:
            return zip_source_make_command_bitmap(ZIP_SOURCE_OPEN, ZIP_SOURCE_READ, ZIP_SOURCE_CLOSE, ZIP_SOURCE_STAT,
                                                  ZIP_SOURCE_ERROR, ZIP_SOURCE_FREE, ZIP_SOURCE_SUPPORTS, -1);
        default:
            zip_error_set(&d->error, ZIP_ER_OPNOTSUPP, 0);
            return -1;
    }
}

WriteError from_zip_error(zip_error_t* err) {
    if (zip_error_code_zip(err) == ZIP_ER_MEMORY) throw std::bad_alloc();
    WriteError out;
    out.zip_code = zip_error_code_zip(err);
    if (zip_error_system_type(err) == ZIP_ET_SYS) out.sys_errno = zip_error_code_system(err);
    const char* text = zip_error_strerror(err);
    out.message = text ? text : "zip error";
    if (out.zip_code == 0 && out.sys_errno == 0) out.zip_code = ZIP_ER_INTERNAL;
    return out;
}

WriteError from_archive(zip_t* za) { return from_zip_error(zip_get_error(za)); }

WriteError invalid(const char* message) {
    WriteError out;
    out.zip_code = ZIP_ER_INVAL;
    out.message = message;
    return out;
}

// An archive opened for writing; discarded (nothing written) unless committed.
struct Open {
    zip_t* za = nullptr;
    ~Open() {
        if (za) zip_discard(za);
    }
};

}  // namespace

bool deflate_blocks(std::string_view data, int level, unsigned threads, size_t parallel_min, std::string& out,
                    uint32_t& crc) {
    if (threads == 0) threads = std::min(kMaxThreads, std::max(1u, std::thread::hardware_concurrency()));
    // The blocks depend on the data alone, not on the threads at hand: the same
    // members give the same archive on every machine.
    size_t block = kMaxBlock;
    if (data.size() >= parallel_min)
        block = std::clamp((data.size() + kPieces - 1) / kPieces, kMinBlock, kMaxBlock);
    std::vector<Block> blocks;
    for (size_t at = 0; at < data.size() || blocks.empty(); at += block) {
        const size_t end = std::min(data.size(), at + block);
        blocks.emplace_back().begin = at;
        blocks.back().end = end;
        if (end == data.size()) break;
    }
    std::atomic<size_t> next{0};
    auto work = [&]() noexcept {
        for (size_t i; (i = next.fetch_add(1)) < blocks.size();) {
            try {
                deflate_block(data, blocks[i], i + 1 == blocks.size(), level);
            } catch (...) {  // no memory for the block's output: it stays not ok
                blocks[i].ok = false;
                blocks[i].no_memory = true;
            }
        }
    };
    std::vector<std::thread> helpers;
    helpers.reserve(threads);  // no thread is left unjoined by a failing growth
    for (unsigned t = 1; t < threads && t < blocks.size(); ++t) {
        try {
            helpers.emplace_back([&work] {
                if (take_new_thread_state()) work();  // else the other threads do its share
            });
        } catch (...) {
            break;  // no thread (or no memory for one) to be had: the calling thread does the rest
        }
    }
    work();
    for (std::thread& h : helpers) h.join();

    size_t total = 0;
    for (const Block& b : blocks) {
        if (b.no_memory) throw std::bad_alloc();
        if (!b.ok) return false;
        total += b.out.size();
    }
    out.clear();
    out.reserve(total);
    crc = 0;
    for (size_t i = 0; i < blocks.size(); ++i) {
        out += blocks[i].out;
        const uint32_t part = blocks[i].crc;
        crc = i == 0 ? part
                     : static_cast<uint32_t>(crc32_combine(crc, part, static_cast<z_off_t>(blocks[i].end - blocks[i].begin)));
    }
    return true;
}

WriteError write_file(const std::string& path, const std::vector<MemberView>& members,
                      const WriteOptions& options) {
    if (members.empty()) return invalid("an archive needs at least one member");
    if (path.empty() || path.find('\0') != std::string::npos) {
        WriteError out;
        out.zip_code = ZIP_ER_OPEN;
        out.sys_errno = ENOENT;
        out.message = "No such file or directory";
        return out;
    }
    // libzip reports a folder in the way as an unsupported operation; say what it is.
    struct stat st;
    if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
        WriteError out;
        out.zip_code = ZIP_ER_OPEN;
        out.sys_errno = EISDIR;
        out.message = "Is a directory";
        return out;
    }
    const int level = options.level < 1 ? 1 : options.level > 9 ? 9 : options.level;
    const std::time_t mtime = options.mtime < 0 ? std::time(nullptr) : options.mtime;
    for (const MemberView& m : members) {
        // The name must be a C string: a NUL inside would cut it silently.
        if (m.name.empty() || m.name.find('\0') != std::string_view::npos)
            return invalid("a member name must be a non-empty text without NUL");
    }

    // Compress first: a failure here leaves the file system untouched.
    std::vector<std::unique_ptr<Deflated>> deflated;
    deflated.reserve(members.size());
    for (const MemberView& m : members) {
        auto d = std::make_unique<Deflated>();
        d->size = m.data.size();
        d->mtime = mtime;
        if (!deflate_blocks(m.data, level, options.threads, options.parallel_min, d->bytes, d->crc)) {
            WriteError out;
            out.zip_code = ZIP_ER_ZLIB;
            out.message = "deflate failed";
            return out;
        }
        deflated.push_back(std::move(d));
    }

    Open archive;
    int code = 0;
    archive.za = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &code);
    if (!archive.za) {
        zip_error_t err;
        zip_error_init_with_code(&err, code);
        WriteError out = from_zip_error(&err);
        zip_error_fini(&err);
        return out;
    }
    for (size_t i = 0; i < members.size(); ++i) {
        std::string name(members[i].name);
        // libzip reads the bytes at commit time; `deflated` outlives the archive.
        zip_source_t* src = zip_source_function(archive.za, deflated_source, deflated[i].get());
        if (!src) return from_archive(archive.za);
        zip_int64_t idx = zip_file_add(archive.za, name.c_str(), src, ZIP_FL_ENC_UTF_8);
        if (idx < 0) {
            zip_source_free(src);
            return from_archive(archive.za);
        }
        auto at = static_cast<zip_uint64_t>(idx);
        if (zip_set_file_compression(archive.za, at, ZIP_CM_DEFLATE, static_cast<zip_uint32_t>(level)) != 0 ||
            zip_file_set_mtime(archive.za, at, mtime, 0) != 0)
            return from_archive(archive.za);
    }
    // Writes every member (its method and the source's agreeing, the bytes are
    // copied as they are) into a temporary file beside the target and renames
    // it into place; on failure libzip removes the temporary file and the
    // archive stays open for zip_discard.
    if (zip_close(archive.za) != 0) return from_archive(archive.za);
    archive.za = nullptr;
    return {};
}

}  // namespace velquin::zip
