#include "velquin/core/zip.hpp"

#include <zip.h>

namespace velquin::zip {

struct Archive::Impl {
    zip_t* za = nullptr;
    ~Impl() {
        if (za) zip_discard(za);
    }
};

Archive::~Archive() = default;

std::unique_ptr<Archive> Archive::open(std::string_view buffer) {
    if (buffer.empty()) return nullptr;
    zip_error_t err;
    zip_error_init(&err);
    zip_source_t* src = zip_source_buffer_create(buffer.data(), buffer.size(), 0, &err);
    if (!src) {
        zip_error_fini(&err);
        return nullptr;
    }
    zip_t* za = zip_open_from_source(src, ZIP_RDONLY, &err);
    zip_error_fini(&err);
    if (!za) {
        zip_source_free(src);
        return nullptr;
    }
    std::unique_ptr<Archive> archive(new Archive());
    archive->impl_ = std::make_unique<Impl>();
    archive->impl_->za = za;  // owns src from here on
    zip_int64_t count = zip_get_num_entries(za, 0);
    if (count < 0) return nullptr;
    archive->entries_.reserve(static_cast<size_t>(count));
    for (zip_int64_t i = 0; i < count; ++i) {
        zip_stat_t st;
        zip_stat_init(&st);
        if (zip_stat_index(za, static_cast<zip_uint64_t>(i), ZIP_FL_ENC_RAW, &st) != 0) return nullptr;
        Entry e;
        if (st.valid & ZIP_STAT_NAME && st.name) e.name = st.name;
        if (st.valid & ZIP_STAT_SIZE) e.size = st.size;
        if (st.valid & ZIP_STAT_COMP_METHOD) e.method = st.comp_method;
        if (st.valid & ZIP_STAT_ENCRYPTION_METHOD) e.encrypted = st.encryption_method != ZIP_EM_NONE;
        e.is_dir = !e.name.empty() && e.name.back() == '/';
        archive->entries_.push_back(std::move(e));
    }
    return archive;
}

bool zipfile_reads_method(uint16_t m) {
    // What Python's zipfile decompresses: stored, deflate, bzip2, lzma.
    return m == ZIP_CM_STORE || m == ZIP_CM_DEFLATE || m == ZIP_CM_BZIP2 || m == ZIP_CM_LZMA;
}

bool method_readable(uint16_t m) {
    return zipfile_reads_method(m) && (m == ZIP_CM_STORE || zip_compression_method_supported(m, 0) != 0);
}

namespace {

struct FileClose {
    void operator()(zip_file_t* f) const noexcept { zip_fclose(f); }
};
}  // namespace

std::optional<std::string> Archive::read(size_t index, uint64_t limit) const {
    if (index >= entries_.size()) return std::nullopt;
    const Entry& e = entries_[index];
    if (e.encrypted || !method_readable(e.method) || e.size > limit) return std::nullopt;
    std::unique_ptr<zip_file_t, FileClose> f(zip_fopen_index(impl_->za, index, 0));
    if (!f) return std::nullopt;
    std::string out;
    out.reserve(static_cast<size_t>(e.size));
    char buf[1 << 16];
    for (;;) {
        zip_int64_t got = zip_fread(f.get(), buf, sizeof buf);
        if (got < 0) return std::nullopt;  // damaged data, bad CRC, size mismatch
        if (got == 0) break;
        if (out.size() + static_cast<uint64_t>(got) > limit) return std::nullopt;
        out.append(buf, static_cast<size_t>(got));
    }
    // zipfile compares the checksum once the whole member is read; libzip does
    // the same at end of data and fails the read above. A member shorter than
    // declared is damaged as well.
    if (out.size() != e.size) return std::nullopt;
    return out;
}

bool name_ends_with(std::string_view name, std::string_view suffix) {
    if (name.size() < suffix.size()) return false;
    std::string_view tail = name.substr(name.size() - suffix.size());
    for (size_t i = 0; i < tail.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(tail[i]);
        if (c >= 'A' && c <= 'Z') c = static_cast<unsigned char>(c + 32);
        if (c != static_cast<unsigned char>(suffix[i])) return false;
    }
    return true;
}

std::optional<std::vector<std::string>> read_members(std::string_view buffer,
                                                     const std::function<bool(const Entry&)>& keep,
                                                     uint64_t total_limit, bool* needs_host) {
    if (needs_host) *needs_host = false;
    std::unique_ptr<Archive> archive = Archive::open(buffer);
    if (!archive) return std::nullopt;
    const auto& entries = archive->entries();
    std::vector<size_t> chosen;
    uint64_t declared = 0;
    for (size_t i = 0; i < entries.size(); ++i) {
        if (!keep(entries[i])) continue;
        if (entries[i].size > total_limit - declared) return std::nullopt;
        declared += entries[i].size;
        chosen.push_back(i);
    }
    for (size_t i : chosen) {
        const Entry& e = entries[i];
        if (!e.encrypted && zipfile_reads_method(e.method) && !method_readable(e.method)) {
            if (needs_host) *needs_host = true;
            return std::nullopt;
        }
    }
    std::vector<std::string> out;
    out.reserve(chosen.size());
    uint64_t used = 0;
    for (size_t i : chosen) {
        std::optional<std::string> data = archive->read(i, total_limit - used);
        if (!data) return std::nullopt;
        used += data->size();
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
