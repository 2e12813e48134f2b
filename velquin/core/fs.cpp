#include "velquin/core/fs.hpp"

#include <utility>
#include <vector>

#include "velquin/core/gil.hpp"

namespace velquin::fs {
namespace {

// Closes a descriptor on the way out of a failure: whatever closing raises
// would hide the failure being handled.
void close_on_error(py::handle os, py::handle fd) {
    try {
        os.attr("close")(fd);
    } catch (py::error_already_set&) {
    }
}

// O_WRONLY | O_CREAT | O_EXCL, and where the platform has them O_NOFOLLOW,
// O_CLOEXEC and O_BINARY: creation fails on any existing name, a link included.
py::object exclusive_flags(py::handle os) {
    py::object flags = os.attr("O_WRONLY") | os.attr("O_CREAT") | os.attr("O_EXCL");
    for (const char* extra : {"O_NOFOLLOW", "O_CLOEXEC", "O_BINARY"}) {
        py::object bit = attr_or_none(os, extra);
        if (!bit.is_none()) flags = flags | bit;
    }
    return flags;
}

struct Temp {
    py::object path;
    py::object fd;
};

Temp create_temp(py::handle os, py::handle target, const Replace& how) {
    py::object ospath = os.attr("path");
    if (!how.temp) remove_stale_temps(target);
    py::object flags = exclusive_flags(os);
    py::int_ mode(how.mode.value_or(0666));
    if (how.temp) {
        py::object path = os.attr("fspath")(how.temp);
        try {
            return {path, os.attr("open")(path, flags, mode)};
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_FileExistsError)) throw;
        }
        // Left by an earlier run, or planted: the name itself goes, whatever
        // it points to.
        os.attr("unlink")(path);
        return {path, os.attr("open")(path, flags, mode)};
    }
    py::object folder = ospath.attr("dirname")(target);
    py::object prefix = py::str(".") + ospath.attr("basename")(target) + py::str(".");
    for (int attempt = 0;; ++attempt) {
        py::object path = ospath.attr("join")(folder, prefix + os.attr("urandom")(6).attr("hex")() + py::str(".tmp"));
        try {
            return {path, os.attr("open")(path, flags, mode)};
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_FileExistsError) || attempt >= 100) throw;
        }
    }
}

// Writes all of `data` to the descriptor, flushes it (and syncs it) and
// closes it; the descriptor is closed in every case.
void write_and_close(py::handle os, py::object fd, py::handle data, bool sync) {
    py::object file;
    try {
        file = os.attr("fdopen")(fd, "wb");
    } catch (...) {
        close_on_error(os, fd);
        throw;
    }
    try {
        file.attr("write")(data);
        file.attr("flush")();
        if (sync) os.attr("fsync")(file.attr("fileno")());
    } catch (...) {
        try {
            file.attr("close")();
        } catch (py::error_already_set&) {
        }
        throw;
    }
    file.attr("close")();
}

// Makes the rename durable: syncs the folder (POSIX only; a failure there
// leaves the new file in place and is not reported).
void sync_folder(py::handle os, py::object folder) {
    if (equals(os.attr("name"), py::str("nt"))) return;
    if (!truthy(folder)) folder = py::str(".");
    failed_ordinarily([&] {
        py::object fd = os.attr("open")(folder, os.attr("O_RDONLY"));
        try {
            os.attr("fsync")(fd);
        } catch (...) {
            close_on_error(os, fd);
            throw;
        }
        os.attr("close")(fd);
    });
}

}  // namespace

void replace_file(py::handle path, py::handle data, const Replace& how) {
    py::module_ os = import("os");
    py::object ospath = os.attr("path");
    py::object target = os.attr("fsdecode")(os.attr("fspath")(path));
    if (how.follow_link && truthy(ospath.attr("islink")(target))) target = ospath.attr("realpath")(target);

    py::object st = py::none();
    try {
        st = os.attr("stat")(target);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_OSError)) throw;  // no file (or none to be seen): nothing to keep
    }
    std::optional<long> mode = how.mode;
    if (!mode && !st.is_none()) mode = st.attr("st_mode").cast<long>() & 07777;  // stat.S_IMODE
    if (!how.mode && how.owner_only) mode = st.is_none() ? kOwnerFile : (*mode & 0700);

    Temp temp = create_temp(os, target, how);
    py::object fd = std::move(temp.fd);  // ours until the writer takes it
    try {
        if (mode) {
            if (py::hasattr(os, "fchmod")) {
                os.attr("fchmod")(fd, *mode);
            } else {
                os.attr("chmod")(temp.path, *mode);
            }
        }
        if (how.keep_owner && !st.is_none() && py::hasattr(os, "fchown")) {
            // Only root can hand the file back to its owner; others keep theirs.
            failed_ordinarily([&] {
                if (!equals(st.attr("st_uid"), os.attr("getuid")()) || !equals(st.attr("st_gid"), os.attr("getgid")()))
                    os.attr("fchown")(fd, st.attr("st_uid"), st.attr("st_gid"));
            });
        }
        write_and_close(os, std::exchange(fd, py::object()), data, how.sync);
        if (how.before_rename) how.before_rename();
        os.attr("replace")(temp.path, target);
    } catch (...) {
        // The original is untouched until the rename.
        if (fd) close_on_error(os, fd);
        if (how.remove_temp_on_error) failed_ordinarily([&] { os.attr("unlink")(temp.path); });
        throw;
    }
    if (how.sync) sync_folder(os, ospath.attr("dirname")(target));
}

bool create_file(py::handle path, py::handle data, int mode, bool sync) {
    py::module_ os = import("os");
    py::object fd;
    try {
        fd = os.attr("open")(path, exclusive_flags(os), mode);
    } catch (py::error_already_set& e) {
        if (e.matches(PyExc_FileExistsError)) return false;
        throw;
    }
    try {
        write_and_close(os, std::move(fd), data, sync);
    } catch (...) {
        failed_ordinarily([&] { os.attr("unlink")(path); });
        throw;
    }
    if (sync) sync_folder(os, os.attr("path").attr("dirname")(os.attr("fspath")(path)));
    return true;
}

bool is_temp_name(std::string_view name, std::string_view base) {
    constexpr std::string_view suffix = ".tmp";
    constexpr size_t hex_digits = 12;
    if (name.size() != 1 + base.size() + 1 + hex_digits + suffix.size()) return false;
    if (name[0] != '.' || name.substr(1, base.size()) != base || name[1 + base.size()] != '.') return false;
    std::string_view hex = name.substr(2 + base.size(), hex_digits);
    for (char c : hex)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return name.substr(name.size() - suffix.size()) == suffix;
}

// os.scandir, a directory entry's stat() and os.unlink let the GIL go, and a
// thread may be ended there at interpreter exit: references are KeptRefs and
// calls go through the C API (core/gil.hpp).
int remove_stale_temps_in(py::handle folder, const std::function<bool(std::string_view)>& ours, double min_age) {
    int removed = 0;
    failed_ordinarily([&] {
        KeptRef os(import("os")), stat(import("stat"));
        double now = module_attr("time", "time")().cast<double>();
        KeptRef where(truthy(folder) ? py::reinterpret_borrow<py::object>(folder) : py::object(py::str(".")));
        KeptRef entries = KeptRef::steal(PyObject_CallMethod(os.ptr(), "scandir", "O", where.ptr()));
        with_closing_kept(entries.get(), [&] {
            KeptRef listing = KeptRef::steal(PyObject_GetIter(entries.ptr()));
            while (PyObject* next = PyIter_Next(listing.ptr())) {
                KeptRef entry = KeptRef::steal(next);
                KeptRef text = KeptRef::steal(PyObject_GetAttrString(entry.ptr(), "name"));
                KeptRef encoded = KeptRef::steal(PyObject_CallMethod(os.ptr(), "fsencode", "O", text.ptr()));
                const std::string name = py::bytes(encoded.take());
                if (!ours(name)) continue;
                failed_ordinarily([&] {
                    KeptRef stat_of = KeptRef::steal(PyObject_GetAttrString(entry.ptr(), "stat"));
                    KeptRef no_args = KeptRef::steal(PyTuple_New(0));
                    KeptRef no_follow = KeptRef::steal(Py_BuildValue("{s:O}", "follow_symlinks", Py_False));
                    KeptRef st = KeptRef::steal(PyObject_Call(stat_of.ptr(), no_args.ptr(), no_follow.ptr()));
                    KeptRef mode = KeptRef::steal(PyObject_GetAttrString(st.ptr(), "st_mode"));
                    auto is = [&](const char* test) {
                        return truthy(KeptRef::steal(PyObject_CallMethod(stat.ptr(), test, "O", mode.ptr())).get());
                    };
                    if (!is("S_ISREG") && !is("S_ISLNK")) return;
                    KeptRef mtime = KeptRef::steal(PyObject_GetAttrString(st.ptr(), "st_mtime"));
                    if (now - mtime.get().cast<double>() <= min_age) return;
                    KeptRef path = KeptRef::steal(PyObject_GetAttrString(entry.ptr(), "path"));
                    KeptRef unlinked = KeptRef::steal(PyObject_CallMethod(os.ptr(), "unlink", "O", path.ptr()));
                    ++removed;
                });
            }
            if (PyErr_Occurred()) throw py::error_already_set();
        });
    });
    return removed;
}

int remove_stale_temps(py::handle path, double min_age) {
    py::module_ os = import("os");
    py::object ospath = os.attr("path");
    py::object target = os.attr("fsdecode")(os.attr("fspath")(path));
    std::string base = py::bytes(os.attr("fsencode")(ospath.attr("basename")(target)));
    if (base.empty()) return 0;
    return remove_stale_temps_in(ospath.attr("dirname")(target),
                                 [&](std::string_view name) { return is_temp_name(name, base); }, min_age);
}

py::bytes read_regular_file(py::handle path) {
    py::module_ os = import("os");
    py::object flags = os.attr("O_RDONLY");
    for (const char* extra : {"O_NONBLOCK", "O_CLOEXEC", "O_BINARY", "O_NOCTTY"}) {
        py::object bit = attr_or_none(os, extra);
        if (!bit.is_none()) flags = flags | bit;
    }
    py::object fd = os.attr("open")(path, flags);
    py::object file;
    try {
        py::object st = os.attr("fstat")(fd);
        if (!truthy(module_attr("stat", "S_ISREG")(st.attr("st_mode")))) {
            py::object error = builtin("OSError")(module_attr("errno", "EINVAL"), py::str("not a regular file"), path);
            PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(error.ptr())), error.ptr());
            throw py::error_already_set();
        }
        file = os.attr("fdopen")(fd, "rb");
    } catch (...) {
        close_on_error(os, fd);
        throw;
    }
    py::object data;
    with_closing(file, [&] { data = file.attr("read")(); });
    return py::reinterpret_steal<py::bytes>(data.release());
}

// pathlib's recursion, walked with a stack: a folder whose parent is missing
// waits while the parents are made, then is tried once more. Each level of the
// path has at most one entry, so the work is bounded by the path's length.
void make_owner_folders(py::handle folder) {
    struct Pending {
        py::object path;
        bool parents_made;
    };
    std::vector<Pending> pending{{module_attr("pathlib", "Path")(folder), false}};
    while (!pending.empty()) {
        Pending at = std::move(pending.back());
        pending.pop_back();
        try {
            at.path.attr("mkdir")(py::arg("mode") = kOwnerFolder);
        } catch (py::error_already_set& e) {
            if (e.matches(PyExc_FileNotFoundError)) {
                py::object parent = at.path.attr("parent");
                if (at.parents_made || equals(parent, at.path)) throw;
                pending.push_back({at.path, true});
                pending.push_back({parent, false});
                continue;
            }
            // Already there (or made meanwhile by another process): as good as ours.
            if (!e.matches(PyExc_OSError) || !truthy(at.path.attr("is_dir")())) throw;
        }
    }
}

py::object cache_file(py::handle name) {
    py::object data_dir = module_attr("velquin._metrics", "get_data_dir")();
    py::object folder = module_attr("pathlib", "Path")(data_dir) / py::str("cache");
    make_owner_folders(folder);
    return folder / py::reinterpret_borrow<py::object>(name);
}

bool is_fresh(py::handle path, py::handle ttl) {
    if (!truthy(module_attr("os.path", "exists")(path))) return false;
    py::object mtime = module_attr("os", "stat")(path).attr("st_mtime");
    py::object age = steal_checked(PyNumber_Subtract(module_attr("time", "time")().ptr(), mtime.ptr()));
    int fresh = PyObject_RichCompareBool(age.ptr(), ttl.ptr(), Py_LT);
    if (fresh < 0) throw_py();
    return fresh == 1;
}

void replace_file(py::handle path, std::string_view data, const Replace& how) {
    replace_file(path, py::bytes(data.data(), data.size()), how);
}

}  // namespace velquin::fs
