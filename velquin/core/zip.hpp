// ZIP archives in memory on libzip, accepting what Python's zipfile accepts.
//
// Members come in central-directory order. Reading a member fails (and the
// readers below report the archive as unreadable) when its checksum is bad,
// when it is encrypted, or when it is compressed with a method that zipfile
// cannot read (zipfile knows stored, deflate, bzip2 and lzma only). A limit on
// the total decompressed size guards against archives built to explode.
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

// Default cap on the decompressed bytes read from one archive (512 MiB).
inline constexpr uint64_t kDefaultTotalLimit = 512ull * 1024 * 1024;

struct Entry {
    std::string name;        // raw name bytes as stored (UTF-8 or CP437)
    uint64_t size = 0;       // declared uncompressed size
    uint64_t compressed_size = 0;
    uint16_t method = 0;     // compression method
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

    // Reads member `index` whole. nullopt when it cannot be read as zipfile
    // would read it (bad CRC, encrypted, unsupported method, damaged data) or
    // when it declares more than `limit` bytes. The member is held once: room
    // for what it declares is reserved (never more is read), and its pages
    // are paid for only as the data comes.
    std::optional<std::string> read(size_t index, uint64_t limit = kDefaultTotalLimit) const;

  private:
    Archive() = default;
    struct Impl;
    std::unique_ptr<Impl> impl_;
    std::vector<Entry> entries_;
};

// True when the name, ASCII-lower-cased, ends with `suffix` (lower case).
bool name_ends_with(std::string_view name, std::string_view suffix);

// True when this libzip can decompress the method, and when zipfile can.
bool method_readable(uint16_t method);
bool zipfile_reads_method(uint16_t method);

// Opens the archive and reads, in central-directory order, every member for
// which `keep(entry)` is true. nullopt when the archive is unreadable, when any
// kept member cannot be read, when one declares more than `member_limit`
// bytes, or when the kept members would decompress to more than `total_limit`
// bytes together (no partial result in any case; nothing is read when the
// declared sizes are over a limit).
// `needs_host` (optional) is set when the only obstacle is a kept member whose
// method zipfile reads but this libzip build does not (LZMA with older
// libzip): the caller may then read the archive with the host's zipfile.
std::optional<std::vector<std::string>> read_members(std::string_view buffer,
                                                     const std::function<bool(const Entry&)>& keep,
                                                     uint64_t total_limit = kDefaultTotalLimit,
                                                     bool* needs_host = nullptr,
                                                     uint64_t member_limit = UINT64_MAX);

// The members read_members reads, one at a time, so that a caller can be done
// with each (and free it) before the next is inflated. open() makes every
// check that read_members makes before it reads anything, and gives nullopt
// (and `needs_host`) where read_members would; next() reads the following kept
// member, in central-directory order, and gives nullopt where read_members
// would give nullopt for it (unreadable, or past `member_limit` or what is left
// of `total_limit`): the archive is unreadable then. Holds `buffer`'s view.
class KeptMembers {
  public:
    static std::optional<KeptMembers> open(std::string_view buffer, const std::function<bool(const Entry&)>& keep,
                                           uint64_t total_limit = kDefaultTotalLimit, bool* needs_host = nullptr,
                                           uint64_t member_limit = UINT64_MAX);
    size_t size() const { return chosen_.size(); }
    bool done() const { return next_ == chosen_.size(); }
    std::optional<std::string> next();

  private:
    KeptMembers() = default;
    std::unique_ptr<Archive> archive_;
    std::vector<size_t> chosen_;
    size_t next_ = 0;
    uint64_t used_ = 0, total_limit_ = 0, member_limit_ = 0;
};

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
