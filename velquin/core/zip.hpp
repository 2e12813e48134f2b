// ZIP archives in memory on libzip, accepting what Python's zipfile accepts.
//
// Members come in central-directory order. Reading a member fails (and the
// readers below report the archive as unreadable) when its checksum is bad,
// when it is encrypted, or when it is compressed with a method that zipfile
// cannot read (zipfile knows stored, deflate, bzip2 and lzma only). A limit on
// the total decompressed size guards against archives built to explode.
// Members are inflated in pieces and, as zipfile reads them, no further than
// the size they declare; LZMA members, which this libzip may not inflate, are
// inflated with liblzma. As zipfile, the entry counts of the end record are
// not trusted: the central directory is walked by its size.
//
// Nothing here touches Python: call it with the GIL released. Never throws
// (allocation failure aside).
#pragma once
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velquin::zip {

// Default cap on the decompressed bytes read from one archive (128 MiB): the
// most the archives this project reads whole hold, a few times over (a DART
// document archive, documents/document_input.hpp). A reader that knows its
// archives better gives its own.
inline constexpr uint64_t kDefaultTotalLimit = 128ull << 20;

struct Entry {
    std::string name;        // raw name bytes as stored (UTF-8 or CP437)
    uint64_t size = 0;       // declared uncompressed size
    uint64_t compressed_size = 0;
    uint16_t method = 0;     // compression method
    uint32_t crc = 0;        // declared CRC-32 of the uncompressed data
    bool encrypted = false;
    bool is_dir = false;     // name ends with '/'
};

// A read-only archive over a caller-owned buffer, which must outlive it.
class Archive {
  public:
    // Opens `buffer` as an archive; null when it is none (or damaged).
    static std::unique_ptr<Archive> open(std::string_view buffer);
    ~Archive();
    Archive(const Archive&) = delete;
    Archive& operator=(const Archive&) = delete;

    const std::vector<Entry>& entries() const { return entries_; }

    // Reads member `index` whole, as zipfile reads it: no further than its
    // declared size, the checksum of what was read compared. nullopt when it
    // cannot be read so (bad CRC, encrypted, unsupported method, damaged data)
    // or when it declares more than `limit` bytes. The member is held once:
    // room for what it declares is reserved (never more is read), and its
    // pages are paid for only as the data comes.
    std::optional<std::string> read(size_t index, uint64_t limit = kDefaultTotalLimit) const;
    // As read, into the caller's `room`, which holds at least the size the
    // member declares: the size read, or nullopt.
    std::optional<size_t> read_into(size_t index, char* room, uint64_t limit = kDefaultTotalLimit) const;

  private:
    bool readable(size_t index, uint64_t limit) const;
    template <class Out>
    bool read_to(size_t index, Out& out) const;
    Archive() = default;
    struct Impl;
    std::unique_ptr<Impl> impl_;
    std::vector<Entry> entries_;
};

// The archives opened here so far (each module that links this area counts
// its own): what shows that a reader of members opens its archive once,
// however many members it reads.
uint64_t archives_opened();

// True when the name, ASCII-lower-cased, ends with `suffix` (lower case).
bool name_ends_with(std::string_view name, std::string_view suffix);

// True when the method can be decompressed here (libzip, or liblzma for LZMA), and when zipfile can.
bool method_readable(uint16_t method);
bool zipfile_reads_method(uint16_t method);

// The members an archive keeps, read one at a time in central-directory
// order, so that a reader may be done with each before the next is inflated.
// Opening makes every check that does not inflate anything (see read_members):
// an archive zipfile would refuse, a kept member it cannot read, or kept
// members that declare more than `member_limit` each or `total_limit`
// together open as nothing. Each member read is held to what is left of the
// total, so the members read never inflate past it together.
class Members {
  public:
    // nullopt when the archive is unreadable as a whole; `needs_host` as for
    // read_members. `buffer` must outlive the reader.
    static std::optional<Members> open(std::string_view buffer, const std::function<bool(const Entry&)>& keep,
                                       uint64_t total_limit = kDefaultTotalLimit, bool* needs_host = nullptr,
                                       uint64_t member_limit = UINT64_MAX);
    size_t size() const { return chosen_.size(); }  // the members kept
    const Entry& entry(size_t i) const { return archive_->entries()[chosen_[i]]; }
    // The next member whole; nullopt when it cannot be read (the archive is
    // then unreadable: what was read before counts for nothing) or when all
    // have been read.
    std::optional<std::string> next();
    bool done() const { return next_ == chosen_.size(); }
    // Member `i` whole, whatever was read before, into the caller's `room`,
    // which holds at least entry(i).size bytes: held to the member cap and to
    // what it declares (the declared sizes were held to the total when the
    // archive was opened). The size read; nullopt when it cannot be read.
    std::optional<size_t> read_into(size_t i, char* room) const;

  private:
    Members() = default;
    std::unique_ptr<Archive> archive_;
    std::vector<size_t> chosen_;
    size_t next_ = 0;
    uint64_t member_limit_ = UINT64_MAX, left_ = 0;
};

// Opens the archive and reads, in central-directory order, every member for
// which `keep(entry)` is true. nullopt when the archive is unreadable, when any
// kept member cannot be read, when one declares more than `member_limit`
// bytes, or when the kept members would decompress to more than `total_limit`
// bytes together (no partial result in any case; nothing is read when the
// declared sizes are over a limit).
// `needs_host` (optional) is set when the only obstacle is a kept member whose
// method zipfile reads but neither this libzip build nor liblzma inflates (bzip2
// with a libzip built without it): the caller may then read the archive with
// the host's zipfile.
std::optional<std::vector<std::string>> read_members(std::string_view buffer,
                                                     const std::function<bool(const Entry&)>& keep,
                                                     uint64_t total_limit = kDefaultTotalLimit,
                                                     bool* needs_host = nullptr,
                                                     uint64_t member_limit = UINT64_MAX);

// Writes an archive in memory: the members in the given order, each
// deflate-compressed, names flagged UTF-8, every member dated `dos_mtime`
// (a Unix time; the default 315532800 is 1980-01-01, the earliest DOS date,
// so the same members always give the same bytes). nullopt on failure.
struct Member {
    std::string name;
    std::string data;
};
std::optional<std::string> write_archive(const std::vector<Member>& members, int64_t mtime = 315532800);

}  // namespace velquin::zip
