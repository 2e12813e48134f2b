#include "velquin/core/fs.hpp"

#include <utility>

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

py::object cache_file(py::handle name) {
    py::object data_dir = module_attr("velquin._metrics", "get_data_dir")();
    py::object folder = module_attr("pathlib", "Path")(data_dir) / py::str("cache");
    folder.attr("mkdir")(py::arg("parents") = true, py::arg("exist_ok") = true);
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
