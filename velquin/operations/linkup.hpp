// The setup command: registration of the MCP server in AI-client
// configuration files and storage of the DART API key. What the module's
// source files share.
//
// This command edits files that belong to other programs (Claude Desktop's and
// Claude Code's JSON, Codex's TOML) and that hold the user's other servers and
// sometimes secrets. Every write goes through `write_file`: a temporary file in
// the same folder, synced, then renamed over the target, so an interrupted run
// leaves either the old or the new file, never a cut one. A client may rewrite
// its file while setup runs: a configuration is replaced only while it still
// holds what was read (`update_config`), else read and changed again.
#pragma once
#include <functional>
#include <string>
#include <string_view>

#include "velquin/core/mask.hpp"
#include "velquin/core/py.hpp"
#include "velquin/core/state.hpp"
#include "velquin/core/text.hpp"

namespace velquin::linkup {
namespace py = pybind11;

inline constexpr const char* kServerKey = "velquin";
inline constexpr const char* kPackage = "velquin";
inline constexpr const char* kKeyName = "DART_API_KEY";
// Set to True on an error that leaves run_setup_noninteractive after the key
// was stored, so the command's failure record can say so.
inline constexpr const char* kKeySavedMark = "api_key_saved";

struct State {
    py::module_ module;     // names that callers and tests may replace are read from it
    mask::KeyMasker masker;
};
extern ModuleState<State> state;

// ------------------------------------------------------------------ small helpers

// `module.name`, read now.
py::object attr(const char* name);
// os.environ.get(name) as text, "" when unset.
std::string env_text(const char* name);
// A line to sys.stdout / sys.stderr (as they are now), the line feed added,
// lone surrogates shown as escapes (text::escape_surrogates).
void out(std::string_view line);
void err(std::string_view line);
// str(obj) as UTF-8.
inline std::string text_of(py::handle obj) { return velquin::str(obj); }
// text[-4:]
py::object last4(py::handle text);
// `text` with crtfc_key values, the environment's key and `key` masked.
std::string masked(std::string_view text, std::string_view key = {});
// pathlib.Path(p)
py::object to_path(py::handle p);
bool path_exists(py::handle p);
// The path's last suffix is exactly ".toml".
bool is_toml(py::handle path);
// LEGACY_KEYS, read now.
py::list legacy_keys();
// TARGETS[target] as (path function, label); the mapping's KeyError otherwise.
std::pair<py::object, py::object> target_row(py::handle target);

// ------------------------------------------------------------------ safe file writes

// Writes `data` (bytes) over `path`: a temporary file beside the real file
// (a symbolic link is followed, the link itself kept), written, flushed and
// synced, then moved over it with os.replace. The file keeps its mode (and, when
// run as root, its owner); with `secret` it is readable by its owner only (0600).
// A file without write permission is refused with the PermissionError an
// in-place write would give, and nothing is written. Whatever happens before the
// rename, the earlier file stays as it was and the temporary file is removed.
void write_file(py::handle path, py::handle data, bool secret);
// The same, but only while the file still holds `expected` (its bytes as the
// caller read them; None: there was no file), checked right before the rename.
// False, with nothing written, when another program changed it meanwhile. To
// keep the time from the read to the rename short, the new file is synced
// after the rename (the backup is synced before anything changes).
bool write_file_if(py::handle path, py::handle data, bool secret, py::handle expected);
// Runs `attempt(n)` (n = 0, 1, ...) until it returns true: an attempt reads the
// configuration, builds its new content from what it read and writes it with
// write_file_if, returning false when the file changed under it. A client that
// rewrites its own configuration while setup runs thus keeps its edits and gets
// ours on top. After a few tries (each after a short pause) it gives up with a
// RuntimeError, the file left as the other program last wrote it.
void update_config(py::handle path, const std::function<bool(int)>& attempt);
// The PermissionError of write_file for an existing file without write
// permission; nothing for a writable or missing one. Writers call it before
// their backups, so a refused file leaves no trace.
void refuse_read_only(py::handle path);
// A backup copy: written atomically too, always 0600 (it may hold a key), never
// refused for being read-only (it is ours). A link or any other file at its
// name is replaced, never followed: a planted link cannot make setup write
// the configuration into another file.
void write_backup(py::handle path, py::handle data);
// The bytes of a configuration that does not parse, kept under `backup` plus a
// UTC stamp ("….backup.20250101T120000Z", "-1", "-2" … when taken): a name no
// later run writes to, created exclusively, 0600. Returns that path (text).
std::string keep_unparsable(py::handle backup, py::handle data);
// keep_unparsable, skipped when `kept` already holds these very bytes (an
// update that is tried again meets the same file); `kept` is updated.
void keep_unparsable_once(py::handle backup, py::handle data, py::object& kept);
// The backups of one update of a configuration: the file as first read, a
// byte copy beside it (backup_path), written once however often the update
// is tried again; and every content read that does not parse, kept under a
// stamped name (keep_unparsable_once) before it is replaced. A key the
// update takes out of the file is then masked in them (hide_taken_out).
struct Backups {
    Backups(py::handle config_path, bool toml);
    // Keeps `raw` when it did not parse, then writes the backup unless this
    // update already wrote one. True when this call wrote it.
    bool take(py::handle raw, bool parsed);
    // The JSON configuration in `raw` (undecodable bytes raise) after take():
    // the parsed value, or {} for bytes that are not JSON.
    py::object json_config(py::handle raw);
    // Once the new content is built from `raw` (the bytes read; None: no
    // file), before it is written: when `raw` holds a DART key in clear
    // (key_texts) that `now` (the new content's plain value) no longer
    // holds, or holds `in_use` (the key being registered) under any name,
    // in any letter case, where no text of `now` holds it any more, every
    // copy beside the file, the backup and the stamped copies, is swept as
    // a removal sweeps them (sweep_copies), the keys `now` still holds kept:
    // the keys taken out and `in_use` are masked wherever they stand. A
    // change that keeps the key (the same key in plain text again) leaves
    // the copies as they are.
    void hide_taken_out(py::handle raw, py::handle now, py::handle in_use);

    py::object path;
    py::object backup;
    bool toml;
    bool written = false;
    py::object kept;  // the unparsable bytes last kept
};
// Our temporary files beside the configuration at `path`, beside the file a
// link there points to, and beside its backup, that a killed run left (see
// fs::remove_stale_temps); they may hold the key in plain text.
void remove_leftover_temps(py::handle path);

// The backup path of a configuration: its last suffix replaced by
// ".json.backup" or ".toml.backup".
py::object backup_path(py::handle path, bool toml);

// ------------------------------------------------------------------ reading

// The bytes of the configuration at `path` (a link followed); None when there
// is none. Only a regular file is read: a FIFO, socket, device or folder there
// raises OSError at once, as any unreadable file does, instead of blocking.
py::object read_raw(py::handle path);

// JSON text of a configuration as the writers write it (indent 2, non-ASCII as
// itself, no final line feed, the platform's line ending), UTF-8 bytes. A
// number read as the file wrote it (see parse_json_bytes) is written back as
// that very text; no other non-JSON token (NaN, Infinity) is ever written.
py::bytes json_bytes(py::handle config);
// Whether a configuration text names DART_API_KEY (then it is written 0600).
bool names_key(py::handle text_or_bytes);

// A JSON configuration read from disk.
struct JsonFile {
    py::object raw;     // the file's bytes
    py::object config;  // the parsed value; null when the text is not JSON
};
// Parses bytes as UTF-8 JSON (a leading byte-order mark is allowed).
// Undecodable bytes raise; only a JSON syntax error leaves `config` null.
// A number whose value the host would write back as another number (1e400,
// 1e-400, a decimal of more digits than a float holds, an integer past the
// host's digit limit) and the constants NaN and Infinity are read as their
// own text, kept to be written back verbatim; every other number is the
// host's int or float, as json.loads gives it.
JsonFile parse_json_bytes(py::handle raw);
// parse_json_bytes of the file at `path`; read errors raise.
JsonFile read_json(py::handle path);
// A TOML document read from disk.
struct TomlFile {
    py::object raw;     // the file's bytes
    py::object doc;     // tomlkit document; null when reading or parsing failed
    py::object before;  // doc's plain value right after parsing; {} when null
    bool strict = false;  // the text also parses with the standard library's reader
};
// Parses bytes as a TOML document; undecodable or unparsable bytes leave
// `doc` null.
TomlFile parse_toml_bytes(py::handle raw);
// parse_toml_bytes of the file at `path`; read errors raise.
TomlFile read_toml(py::handle path);

// ValueError unless `config` is a JSON object (`what` names the file).
void require_object(py::handle config, py::handle path);
// The server table of a JSON configuration, made (or a null one replaced) when
// absent; ValueError when it is something other than an object.
py::dict json_servers(py::handle config, py::handle path);
// The `mcp_servers` table of a TOML document, made when absent; ValueError when
// it is something other than a table.
py::object toml_servers(py::handle doc, py::handle path);

// Renders `doc` and checks that the text, parsed again, holds exactly
// `expected` (a plain value); also by the standard library's reader when the
// original text passed it. Returns the text; raises (writing nothing) otherwise.
py::object render_checked(py::handle doc, py::handle expected, bool strict, py::handle path);

// The line ending of a TOML file's bytes (None: no file): "\r\n" when they hold
// any CR LF, else "\n".
py::object line_ending(py::handle raw);

// The interactive and quiet TOML registration: backups, legacy removal, entry,
// checked rendering, write. Prints the interactive lines when `loud`.
py::object register_toml(py::handle config_path, py::handle label, py::handle api_key, py::handle command,
                         bool plaintext, bool loud);

// ------------------------------------------------------------------ keys in the copies

// A configuration's bytes with DART keys shown masked.
struct Hidden {
    py::object data;  // the bytes; the very bytes given when no key was masked
    py::list keys;    // the key texts masked
    bool parsed;      // the bytes parsed as their kind; else they were searched
    py::list found;   // every key of these bytes to hide: `keys`, and the values of
                      // our entry's --api-key option (not masked in place)
};
// Whether a member name is DART_API_KEY, in any ASCII letter case.
bool is_key_name(py::handle name);
// The configuration `raw` (TOML when `toml`) with each text of a DART_API_KEY
// member, at any depth, shown as _profile.mask_tail shows a key, except the
// texts in `keep` (a set) and those shown so already; every other byte as it
// was. Bytes that parse are edited by their reader's rules and must read back
// as the configuration with only those texts changed, else a RuntimeError
// naming `path` (nothing is written). JSON: every member that gives such a
// text is masked, one that a later member of the same name overrides
// included. TOML: comments, layout, quoting, line endings and a byte-order
// mark are kept. Bytes that parse as neither are searched conservatively: a
// quoted text or a long bare word after DART_API_KEY and ':' or '=' on the
// same line (see find_key_values).
Hidden hide_keys(py::handle raw, bool toml, py::handle keep, py::handle path);
// The keys a plain configuration value hands over: the texts of its members
// named DART_API_KEY (any letter case, any depth) and the values of the
// --api-key option ("--api-key=KEY", or "--api-key" then KEY) in the
// arguments of our entry and the legacy ones.
py::set key_texts(py::handle plain);
// The copies setup keeps beside the configuration at `config_path` (its
// backup and the stamped copies of configurations that did not parse; regular
// files only, a link at such a name never followed): in each, every DART key
// but those of `keep` is masked where hide_keys finds it, and then each of
// `known`, of the keys found in that copy and of those found in the others,
// each trimmed of white space (a key pasted with a blank), at most sixteen of
// each for each copy, wherever it stands and in any letter case
// (in a copy that parses, only while it still parses). Each copy changed is
// replaced atomically, 0600; failures are passed over.
void sweep_copies(py::handle config_path, bool toml, py::handle known, py::handle keep);
// After a removal: no DART key in clear in the copies setup keeps beside the
// configuration at `config_path`, whatever state the configuration is in
// (sweep_copies with nothing kept); `keys` (the keys of the removal's backup)
// and the key in use (DART_API_KEY of the environment, else the keychain's)
// are masked wherever they stand.
void hide_keys_beside(py::handle config_path, bool toml, py::list keys);

// Registration of each part's names on the module (called in this order).
void define_targets(py::module_& m);
void define_files(py::module_& m);
void define_quiet(py::module_& m);
void define_key(py::module_& m);
void define_interactive(py::module_& m);
void define_driver(py::module_& m);

}  // namespace velquin::linkup
