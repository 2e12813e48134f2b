// Writing ZIP archives to files on libzip (reading is zip.hpp's).
//
// `write_file` creates the archive at a path, replacing a file already there:
// the members in the order given, each compressed with deflate. libzip builds
// the archive in a temporary file beside the target and renames it into place
// only when everything was written, so a failed write leaves the target as it
// was (absent, or an earlier file of that name) and no temporary file behind.
// The new file gets the mode a plain open() would give it (0666 less the umask).
//
// Deflate is zlib's, run here rather than inside libzip so that a large member
// is compressed in blocks on several threads at once (as pigz does: each block
// primed with the 32 KiB before it and ended on a byte boundary, the blocks
// joined into one deflate stream, their CRC-32s combined); libzip then stores
// the compressed bytes as they are. Readers see one ordinary deflate member.
//
// Nothing here touches Python: call it with the GIL released. Never throws
// (allocation failure aside).
#pragma once
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>
#include <vector>

namespace velquin::zip {

// One member to write: its name (UTF-8) and its bytes, both owned by the
// caller until write_file returns.
struct MemberView {
    std::string_view name;
    std::string_view data;
};

struct WriteOptions {
    // zlib's level, 1 (fastest) to 9 (smallest).
    int level = 6;
    // Modification time of every member, a Unix time stored as local DOS
    // time; -1 takes the current time.
    std::time_t mtime = -1;
    // Threads for one member's blocks (the calling thread included); 0 takes
    // the processor count, at most 4. The bytes written do not depend on it.
    unsigned threads = 0;
    // Members of this size or more are cut into (up to 4) blocks; smaller ones
    // are one block, compressed on the calling thread.
    size_t parallel_min = 512 * 1024;
};

// Why a write failed. `sys_errno` is the operating system's error number when
// the failure came from the file system (no folder, no permission, disk
// full), else 0; `message` is libzip's (or zlib's) description.
struct WriteError {
    int zip_code = 0;
    int sys_errno = 0;
    std::string message;
    explicit operator bool() const noexcept { return zip_code != 0 || sys_errno != 0; }
};

// Writes the archive; returns an empty WriteError on success. `path` is the
// file system's own encoding of the name (os.fsencode). An archive without
// members is refused (libzip would write no file at all). Throws
// std::bad_alloc when memory runs out (no file is then left behind).
WriteError write_file(const std::string& path, const std::vector<MemberView>& members,
                      const WriteOptions& options = {});

// The raw deflate stream of `data` as write_file stores it (its blocks on up
// to `threads` threads), and its CRC-32. False when zlib fails; std::bad_alloc
// when memory runs out.
bool deflate_blocks(std::string_view data, int level, unsigned threads, size_t parallel_min, std::string& out,
                    uint32_t& crc);

}  // namespace velquin::zip
