// The backup that a removal leaves: the configuration as it was, but with the
// DART key of every entry the removal takes out shown masked.
//
// Unregistering must leave no copy of the key it removes, yet the backup is
// the user's way back to the file as it was, so every other byte stays: a
// JSON file's spacing, escapes, member order and byte-order mark (the key's
// string token is the only thing replaced), a TOML file's comments, layout and
// line endings (tomlkit gives back every item it was not asked to change). The
// key reads as `_profile.mask_tail` shows a key everywhere else in the product
// (the setup record's and the doctor's `key_tail_masked`): its last four
// characters, the rest hidden. Copies of an unparsable configuration kept
// under stamped names beside the backup lose the removed key the same way.
#include "velquin/operations/linkup.hpp"

#include "velquin/core/fs.hpp"

#include <utility>
#include <vector>

namespace velquin::linkup {
namespace {

constexpr std::string_view kBom = "\xef\xbb\xbf";

py::object mask_of(py::handle key) { return attr("_profile").attr("mask_tail")(key); }

std::string_view bytes_view(py::handle data) {
    char* buffer = nullptr;
    Py_ssize_t size = 0;
    if (PyBytes_AsStringAndSize(data.ptr(), &buffer, &size) != 0) throw_py();
    return {buffer, static_cast<size_t>(size)};
}

bool is_mapping(py::handle value) { return is_instance(value, module_attr("collections.abc", "Mapping")); }

// root["mcp_servers" or "mcpServers"][name]["env"] when each step is a table
// (a tomlkit table or a plain one); a null object otherwise.
py::object env_of(py::handle root, const char* servers_key, py::handle name) {
    py::object value = py::reinterpret_borrow<py::object>(root);
    py::str servers(servers_key), env("env");
    for (py::handle key : {py::handle(servers), name, py::handle(env)}) {
        if (!is_mapping(value)) return {};
        value = value.attr("get")(key);
    }
    return is_mapping(value) ? value : py::object();
}

// ------------------------------------------------------------------ JSON

// A container being read, and where it stands on the path mcpServers / <an
// entry removed> / env / DART_API_KEY: `level` 0 for the top-level object, 1
// the server table, 2 an entry, 3 its env; -1 off the path.
struct Frame {
    bool object;
    int level;
    bool want_key = true;  // an object's next string is a member name
    bool on_path = false;  // the member being read continues the path
};

bool json_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool json_stop(char c) { return json_space(c) || c == ',' || c == ':' || c == ']' || c == '}'; }

// The end (one past the closing quote) of the string token opening at s[i].
size_t string_end(std::string_view s, size_t i) {
    for (++i; i < s.size(); ++i) {
        if (s[i] == '\\') {
            ++i;
        } else if (s[i] == '"') {
            return i + 1;
        }
    }
    return s.size();
}

// The text a string token stands for, as json.loads reads it.
py::object string_value(std::string_view token) {
    if (token.size() >= 2 && token.find('\\') == std::string_view::npos) {
        return from_utf8(token.substr(1, token.size() - 2));
    }
    return module_attr("json", "loads")(from_utf8(token));
}

// Whether the member name `token` continues the path at `level`.
bool continues_path(int level, std::string_view token, py::handle entries) {
    static constexpr const char* kSteps[] = {"mcpServers", nullptr, "env", kKeyName};
    py::object name = string_value(token);
    if (level == 1) return contains(entries, name);
    return equals(name, py::str(kSteps[level]));
}

// The string tokens [begin, end) of the text `s` (a configuration json.loads
// took) that give DART_API_KEY in the env of an entry named in `entries`: every
// one, also where a later member of the same name overrides it for the parser.
// One pass with a stack of its own; names are decoded only along the path.
std::vector<std::pair<size_t, size_t>> key_tokens(std::string_view s, py::handle entries) {
    std::vector<std::pair<size_t, size_t>> found;
    std::vector<Frame> stack;
    size_t i = s.substr(0, kBom.size()) == kBom ? kBom.size() : 0;
    while (i < s.size()) {
        char c = s[i];
        Frame* parent = stack.empty() ? nullptr : &stack.back();
        if (json_space(c) || c == ':') {
            ++i;
        } else if (c == ',') {
            if (parent && parent->object) {
                parent->want_key = true;
                parent->on_path = false;
            }
            ++i;
        } else if (c == '}' || c == ']') {
            if (parent) stack.pop_back();
            ++i;
        } else if (c == '{' || c == '[') {
            int level = -1;
            if (c == '{' && !parent) {
                level = 0;
            } else if (c == '{' && parent->object && parent->on_path && parent->level < 3) {
                level = parent->level + 1;
            }
            stack.push_back(Frame{c == '{', level});
            ++i;
        } else if (c == '"') {
            size_t end = string_end(s, i);
            std::string_view token = s.substr(i, end - i);
            if (parent && parent->object && parent->want_key) {
                parent->want_key = false;
                parent->on_path = parent->level >= 0 && continues_path(parent->level, token, entries);
            } else if (parent && parent->object && parent->on_path && parent->level == 3) {
                found.emplace_back(i, end);
            }
            i = end;
        } else {
            // A number or a constant (null, true, NaN, …): up to the next separator.
            size_t start = i;
            while (i < s.size() && !json_stop(s[i])) ++i;
            if (i == start) ++i;
        }
    }
    return found;
}

// The configuration parsed from `raw` with each removed entry's key masked:
// what the masked backup must read back as.
py::object masked_json_config(py::handle raw, py::handle entries) {
    py::object config = parse_json_bytes(raw).config;
    for (py::handle name : entries) {
        py::object env = env_of(config, "mcpServers", name);
        if (!env) continue;
        py::object key = env.attr("get")(kKeyName);
        if (PyUnicode_Check(key.ptr())) env[kKeyName] = mask_of(key);
    }
    return config;
}

[[noreturn]] void not_masked(py::handle path) {
    raise(PyExc_RuntimeError, text_of(path) +
                                  ": its backup would not hold the configuration with the removed key masked; "
                                  "the file was left as it is.");
}

// ------------------------------------------------------------------ kept copies

bool digits(std::string_view s, size_t from, size_t count) {
    if (s.size() < from + count) return false;
    for (size_t i = from; i < from + count; ++i) {
        if (s[i] < '0' || s[i] > '9') return false;
    }
    return true;
}

// keep_unparsable's stamp: "20250101T120000Z", then "-1", "-2" … when taken.
bool is_stamp(std::string_view s) {
    if (!digits(s, 0, 8) || s.size() < 16 || s[8] != 'T' || !digits(s, 9, 6) || s[15] != 'Z') return false;
    if (s.size() == 16) return true;
    return s[16] == '-' && s.size() > 17 && digits(s, 17, s.size() - 17);
}

}  // namespace

py::object masked_json_backup(py::handle raw, py::handle entries, py::list& keys, py::handle path) {
    if (py::len(entries) == 0) return py::reinterpret_borrow<py::object>(raw);
    std::string_view s = bytes_view(raw);
    auto tokens = key_tokens(s, entries);
    if (tokens.empty()) return py::reinterpret_borrow<py::object>(raw);

    py::object dumps = module_attr("json", "dumps");
    std::string data;
    data.reserve(s.size());
    size_t pos = 0;
    for (auto [begin, end] : tokens) {
        py::object key = string_value(s.substr(begin, end - begin));
        // Written as the writers write a text: non-ASCII as itself, a lone
        // surrogate as its escape.
        py::object shown = dumps(mask_of(key), py::arg("ensure_ascii") = false)
                               .attr("encode")("utf-8", "backslashreplace");
        data.append(s.substr(pos, begin - pos));
        data.append(bytes_view(shown));
        pos = end;
        keys.append(key);
    }
    data.append(s.substr(pos));
    py::bytes masked(data);

    // The backup must read back as the configuration with only the key masked.
    py::object got = parse_json_bytes(masked).config;
    if (!got || !equals(json_bytes(got), json_bytes(masked_json_config(raw, entries)))) not_masked(path);
    return masked;
}

py::object masked_toml_backup(py::handle raw, py::handle entries, bool strict, py::list& keys, py::handle path) {
    if (py::len(entries) == 0) return py::reinterpret_borrow<py::object>(raw);
    py::object tomlkit = attr("tomlkit");
    bool bom = bytes_view(raw).substr(0, kBom.size()) == kBom;

    // The text with the file's own line endings, which tomlkit gives back byte
    // for byte; a text it would not (a lone CR) is edited as registration reads
    // it, LF only, and its line ending put back as the writers put it back.
    py::object doc, newline;
    failed_ordinarily([&] {
        py::object text = py::reinterpret_borrow<py::object>(raw).attr("decode")("utf-8-sig");
        py::object parsed = tomlkit.attr("parse")(text);
        if (strict) module_attr("tomllib", "loads")(text);
        if (equals(tomlkit.attr("dumps")(parsed), text)) doc = parsed;
    });
    if (!doc) {
        doc = parse_toml_bytes(raw).doc;
        if (!doc) return py::reinterpret_borrow<py::object>(raw);  // the removal read it: not reached
        newline = line_ending(raw);
    }

    py::object expected = doc.attr("unwrap")();
    bool changed = false;
    for (py::handle name : entries) {
        py::object env = env_of(doc, "mcp_servers", name);
        if (!env) continue;
        py::object value = env.attr("get")(kKeyName);
        if (!PyUnicode_Check(value.ptr())) continue;
        py::object plain_env = env_of(expected, "mcp_servers", name);
        if (!plain_env) not_masked(path);
        py::object key = steal_checked(PyUnicode_FromObject(value.ptr()));  // a str, not tomlkit's item
        py::object shown = mask_of(key);
        env.attr("__setitem__")(kKeyName, shown);
        plain_env.attr("__setitem__")(kKeyName, shown);
        keys.append(key);
        changed = true;
    }
    if (!changed) return py::reinterpret_borrow<py::object>(raw);

    py::object text = render_checked(doc, expected, strict, path);
    if (newline) text = text.attr("replace")("\n", newline);
    py::object data = text.attr("encode")("utf-8");
    return bom ? py::object(py::bytes(std::string(kBom)) + data) : data;
}

void mask_in_kept_copies(py::handle backup, py::handle keys) {
    // Passed over when it fails, as the clean-up of temporary files is: the
    // removal itself is done by now.
    failed_ordinarily([&] {
        // Only a text long enough not to be an ordinary word is taken for the
        // key in a file that no parser reads (DART keys have 40 characters).
        std::vector<std::pair<std::string, std::string>> swaps;
        for (py::handle key : keys) {
            if (!PyUnicode_Check(key.ptr()) ||
                PyUnicode_GET_LENGTH(key.ptr()) < static_cast<Py_ssize_t>(mask::kExactKeyMin))
                continue;
            swaps.emplace_back(to_utf8(key), to_utf8(mask_of(key)));
        }
        if (swaps.empty()) return;
        py::object file = to_path(backup);
        py::object folder = file.attr("parent");
        std::string prefix = to_utf8(file.attr("name")) + ".";
        py::object is_regular = module_attr("stat", "S_ISREG");
        for (py::handle name : module_attr("os", "listdir")(folder)) {
            std::string text = to_utf8(name);
            std::string_view rest(text);
            if (rest.substr(0, prefix.size()) != prefix || !is_stamp(rest.substr(prefix.size()))) continue;
            failed_ordinarily([&] {
                py::object kept = folder.attr("joinpath")(name);
                if (!truthy(is_regular(module_attr("os", "lstat")(kept).attr("st_mode")))) return;
                std::string data(bytes_view(fs::read_regular_file(kept)));
                bool found = false;
                for (const auto& [needle, shown] : swaps) {
                    for (size_t at = data.find(needle); at != std::string::npos;
                         at = data.find(needle, at + shown.size())) {
                        data.replace(at, needle.size(), shown);
                        found = true;
                    }
                }
                if (found) write_backup(kept, py::bytes(data));
            });
        }
    });
}

}  // namespace velquin::linkup
