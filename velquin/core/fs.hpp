// Files replaced whole and atomically, for state, cache and configuration
// files that a reader (another process, a later run) must find either as they
// were or as they are now, never cut short.
//
// Every step goes through the host's `os` functions, looked up at call time:
// errors are the host's own exceptions (callers and tests may catch, inject or
// replace them), and paths are whatever `os` takes (str, bytes, os.PathLike).
#pragma once
#include <functional>
#include <optional>
#include <string_view>

#include "velquin/core/py.hpp"

namespace velquin::fs {

// The product's own files under its home (records, state, caches) are the
// user's alone, as a shell keeps its history: files kOwnerFile, and the folders
// velquin makes there kOwnerFolder (less the umask, which may only take more
// away). Folders that exist already, the home itself included, keep theirs.
inline constexpr int kOwnerFile = 0600;
inline constexpr int kOwnerFolder = 0700;

struct Replace {
    // Permission bits of the new file. nullopt keeps an existing file's bits; a
    // new file gets 0666 less the umask. A given mode (0600 for a file that holds
    // a key) is set exactly, and the temporary file is created with it, so the
    // data is never open to others, not even for a moment.
    std::optional<int> mode = std::nullopt;
    // Without a given mode: the file is the user's alone. A new file gets
    // kOwnerFile; an existing one keeps its owner's bits and loses those of
    // group and others (tightened, never widened).
    bool owner_only = false;
    // A symbolic link at the path is followed: the file it points to is
    // replaced and the link stays a link. Otherwise the link itself is replaced.
    bool follow_link = false;
    // An existing file keeps its owner and group (takes effect only where the
    // process may give a file away, i.e. when run as root; else ignored).
    bool keep_owner = false;
    // The temporary file's path. Unset: a fresh name in the target's folder,
    // ".<name>.<12 hex digits>.tmp", and temporary files of that pattern left
    // by a killed run (see remove_stale_temps) are removed first. A file or
    // link already at a given path is removed (never followed or written
    // through) and creation tried once more.
    py::object temp = {};
    // The data is flushed to the disk (os.fsync) before the rename, and the
    // folder after it, so that the rename survives a power loss.
    bool sync = true;
    // What a failure before the rename leaves: the original is always as it
    // was; the temporary file is removed unless this is false.
    bool remove_temp_on_error = true;
    // Runs after the temporary file is written and synced, right before the
    // rename (e.g. a check that the target is still what the caller read, for
    // a file another program rewrites). Whatever it throws is a failure before
    // the rename: the original stays, the temporary file goes.
    std::function<void()> before_rename = {};
};

// Replaces the file at `path` by `data` (a bytes-like object, or bytes given as
// a string_view): the temporary file is created exclusively (O_EXCL, never
// through a link) beside the target, written, flushed and synced, then moved
// over the target with os.replace. Any exception before the rename, a
// KeyboardInterrupt included, propagates unchanged after the clean-up.
void replace_file(py::handle path, py::handle data, const Replace& how = {});
void replace_file(py::handle path, std::string_view data, const Replace& how = {});

// Writes `data` to a new file at `path`, created exclusively (O_EXCL, never
// through a link) with `mode` less the umask, and synced when `sync`. False,
// with nothing written, when the name is taken; a failure while writing
// removes the file again and propagates.
bool create_file(py::handle path, py::handle data, int mode = 0666, bool sync = true);

// Temporary files that a killed process left behind -------------------------
// How old a temporary file must be before a later write takes it for a
// leftover: a live writer touches its file far more often than this.
inline constexpr double kStaleTempSeconds = 60.0;

// Whether `name` is one of replace_file's temporary names for a file called
// `base`: "." + base + "." + 12 lower-case hex digits + ".tmp".
bool is_temp_name(std::string_view name, std::string_view base);

// Removes the temporary files that replace_file gives the file at `path`
// (".<name>.<12 hex>.tmp" beside it), when they are regular files or links
// last modified more than `min_age` seconds ago. Nothing else is touched;
// every failure (a missing folder, a file another process removed first, no
// permission) is passed over. Returns how many were removed.
int remove_stale_temps(py::handle path, double min_age = kStaleTempSeconds);

// The same for any naming: removes the entries of `folder` whose name (UTF-8,
// undecodable bytes escaped as os.fsdecode does) `ours` accepts, under the
// same age and type rules.
int remove_stale_temps_in(py::handle folder, const std::function<bool(std::string_view)>& ours,
                          double min_age = kStaleTempSeconds);

// Reading ---------------------------------------------------------------------
// The whole content of the file at `path` (links followed), as bytes. Only a
// regular file is read: the file is opened without blocking and checked before
// any read, so a FIFO, socket, device or directory at the path raises OSError
// (errno EINVAL, "not a regular file") at once instead of hanging the caller.
// Other failures are the host's own OSErrors (FileNotFoundError, ...).
py::bytes read_regular_file(py::handle path);

// Folders under the product home -----------------------------------------------
// Path(folder).mkdir(parents=True, exist_ok=True), the same steps and the same
// errors, except that every folder made, a missing parent too, gets
// kOwnerFolder; folders that exist (or appear meanwhile) are left as they are.
void make_owner_folders(py::handle folder);

// The product's cache files ---------------------------------------------------
// <data directory>/cache/<name>, the data directory being what
// velquin._metrics.get_data_dir() gives now. The cache folder is made, with any
// missing parents, as make_owner_folders makes them; a failure to make it
// propagates.
py::object cache_file(py::handle name);
// Whether the file at `path` exists and is younger than `ttl` seconds: the
// current time (time.time(), read now) less its modification time is below
// `ttl`, so a time in the future counts as fresh.
bool is_fresh(py::handle path, py::handle ttl);

}  // namespace velquin::fs
