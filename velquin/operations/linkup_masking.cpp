// Copies of a client configuration that leave no DART key in clear where setup
// took it out of the file.
//
// A backup is the user's way back to the file as it was, so every byte stays
// but the key's own text, which reads as `_profile.mask_tail` shows a key
// everywhere else in the product (the setup record's and the doctor's
// `key_tail_masked`): its last four characters, the rest hidden.
// - A change that takes a plaintext key out of the file (a move to the
//   keychain, another key, a removed entry) leaves that key masked in the
//   copies it made of the file: the backup, and the stamped copy of a file
//   that did not parse (Backups::hide_taken_out).
// - A removal leaves no DART_API_KEY text in clear in any copy velquin keeps
//   beside the file, whatever state the file is in (hide_keys_beside).
// A configuration that parses is edited by its reader's own rules and checked
// by parsing it again: in JSON only the key's string token is replaced
// (spacing, escapes, member order, duplicates and byte-order mark kept), TOML
// goes through tomlkit, which gives back every item it was not asked to change
// (comments, layout, quoting, line endings). Bytes that parse as neither are
// searched as a person reads them (find_key_values).
#include "velquin/operations/linkup.hpp"

#include "velquin/core/fs.hpp"

#include <algorithm>
#include <utility>
#include <vector>

namespace velquin::linkup {
namespace {

constexpr std::string_view kBom = "\xef\xbb\xbf";
constexpr std::string_view kName = "DART_API_KEY";

py::object mask_of(py::handle key) { return attr("_profile").attr("mask_tail")(key); }

std::string_view bytes_view(py::handle data) {
    char* buffer = nullptr;
    Py_ssize_t size = 0;
    if (PyBytes_AsStringAndSize(data.ptr(), &buffer, &size) != 0) throw_py();
    return {buffer, static_cast<size_t>(size)};
}

// Whether a DART_API_KEY text is to be shown masked: it is none of `keep`, and
// not shown as the mask shows it already (the mask of a mask is itself).
bool to_hide(py::handle value, py::handle keep) {
    return !contains(keep, value) && !equals(mask_of(value), value);
}

bool is_scalar(PyObject* p) {
    return PyUnicode_Check(p) || PyLong_Check(p) || PyFloat_Check(p) || p == Py_None;
}

// A table of a plain value (dict) or of a tomlkit document (its containers,
// tables, inline tables and the proxies of tables split across the file).
bool is_table(py::handle value) {
    if (PyDict_Check(value.ptr())) return true;
    if (is_scalar(value.ptr()) || PyList_Check(value.ptr())) return false;
    return is_instance(value, module_attr("collections.abc", "Mapping"));
}

bool holds_values(py::handle value) { return PyList_Check(value.ptr()) || is_table(value); }

// Calls visit(table, name, text) for every member named DART_API_KEY whose
// value is a text, at any depth of `root` (a plain value or a tomlkit
// document: tables, arrays, arrays of tables). The text is a plain str. The
// walk keeps its own stack; `visit` may replace the member's value.
template <class Visit>
void each_key_text(py::handle root, Visit&& visit) {
    py::str name{std::string(kName)};
    std::vector<py::object> todo{py::reinterpret_borrow<py::object>(root)};
    while (!todo.empty()) {
        py::object node = std::move(todo.back());
        todo.pop_back();
        if (PyList_Check(node.ptr())) {
            for (py::handle item : node) {
                if (holds_values(item)) todo.push_back(py::reinterpret_borrow<py::object>(item));
            }
            continue;
        }
        if (!is_table(node)) continue;
        for (py::handle key : py::list(node.attr("keys")())) {
            py::object value = node.attr("__getitem__")(key);
            if (PyUnicode_Check(value.ptr())) {
                if (equals(key, name)) visit(node, key, steal_checked(PyUnicode_FromObject(value.ptr())));
            } else if (holds_values(value)) {
                todo.push_back(value);
            }
        }
    }
}

// `root` with every DART_API_KEY text to hide (not in `keep`) shown masked, in place.
void mask_plain(py::handle root, py::handle keep) {
    each_key_text(root, [&](py::handle table, py::handle name, py::handle text) {
        if (to_hide(text, keep)) table.attr("__setitem__")(name, mask_of(text));
    });
}

[[noreturn]] void not_masked(py::handle path) {
    raise(PyExc_RuntimeError, text_of(path) +
                                  ": its backup would not hold the configuration with the DART key masked; "
                                  "the file was left as it is.");
}

// ------------------------------------------------------------------ JSON

// An object or array being read: an object's next string is a member name
// (`want_name`), and `key_member` says the member being read is DART_API_KEY.
struct Frame {
    bool object;
    bool want_name = true;
    bool key_member = false;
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

bool names_the_key(std::string_view token) {
    if (token.size() == kName.size() + 2 && token.substr(1, kName.size()) == kName) return true;
    if (token.find('\\') == std::string_view::npos) return false;  // another name, written plainly
    return equals(string_value(token), py::str(std::string(kName)));
}

// The string tokens [begin, end) of the text `s` (a configuration json.loads
// took) that are the value of a member named DART_API_KEY, at any depth: every
// one, also where a later member of the same name overrides it for the parser.
// One pass with a stack of its own; only names with an escape are decoded.
std::vector<std::pair<size_t, size_t>> key_tokens(std::string_view s) {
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
                parent->want_name = true;
                parent->key_member = false;
            }
            ++i;
        } else if (c == '}' || c == ']') {
            if (parent) stack.pop_back();
            ++i;
        } else if (c == '{' || c == '[') {
            stack.push_back(Frame{c == '{'});
            ++i;
        } else if (c == '"') {
            size_t end = string_end(s, i);
            std::string_view token = s.substr(i, end - i);
            if (parent && parent->object && parent->want_name) {
                parent->want_name = false;
                parent->key_member = names_the_key(token);
            } else if (parent && parent->object && parent->key_member) {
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

Hidden hide_json(py::handle raw, py::handle keep, py::handle path) {
    Hidden out{py::reinterpret_borrow<py::object>(raw), py::list(), true};
    std::string_view s = bytes_view(raw);
    py::object dumps = module_attr("json", "dumps");
    std::string data;
    data.reserve(s.size());
    size_t pos = 0;
    for (auto [begin, end] : key_tokens(s)) {
        py::object key = string_value(s.substr(begin, end - begin));
        if (!to_hide(key, keep)) continue;
        // Written as the writers write a text: non-ASCII as itself, a lone
        // surrogate as its escape.
        py::object shown = dumps(mask_of(key), py::arg("ensure_ascii") = false)
                               .attr("encode")("utf-8", "backslashreplace");
        data.append(s.substr(pos, begin - pos));
        data.append(bytes_view(shown));
        pos = end;
        out.keys.append(key);
    }
    if (py::len(out.keys) == 0) return out;
    data.append(s.substr(pos));
    py::bytes masked(data);

    // It must read back as the configuration with only those texts masked.
    py::object expected = parse_json_bytes(raw).config;
    mask_plain(expected, keep);
    py::object got = parse_json_bytes(masked).config;
    if (!got || !equals(json_bytes(got), json_bytes(expected))) not_masked(path);
    out.data = masked;
    return out;
}

// ------------------------------------------------------------------ TOML

Hidden hide_toml(py::handle raw, const TomlFile& file, py::handle keep, py::handle path) {
    Hidden out{py::reinterpret_borrow<py::object>(raw), py::list(), true};
    py::object tomlkit = attr("tomlkit");
    bool bom = bytes_view(raw).substr(0, kBom.size()) == kBom;

    // The text with the file's own line endings, which tomlkit gives back byte
    // for byte; a text it would not (a lone CR) is edited as registration reads
    // it, LF only, and its line ending put back as the writers put it back.
    py::object doc, newline;
    failed_ordinarily([&] {
        py::object text = py::reinterpret_borrow<py::object>(raw).attr("decode")("utf-8-sig");
        py::object parsed = tomlkit.attr("parse")(text);
        if (file.strict) module_attr("tomllib", "loads")(text);
        if (equals(tomlkit.attr("dumps")(parsed), text)) doc = parsed;
    });
    if (!doc) {
        doc = file.doc;
        newline = line_ending(raw);
    }

    py::object expected = doc.attr("unwrap")();
    each_key_text(doc, [&](py::handle table, py::handle name, py::handle text) {
        if (!to_hide(text, keep)) return;
        table.attr("__setitem__")(name, mask_of(text));  // tomlkit keeps the quoting
        out.keys.append(text);
    });
    if (py::len(out.keys) == 0) return out;
    mask_plain(expected, keep);

    py::object text = render_checked(doc, expected, file.strict, path);
    if (newline) text = text.attr("replace")("\n", newline);
    py::object data = text.attr("encode")("utf-8");
    out.data = bom ? py::object(py::bytes(std::string(kBom)) + data) : data;
    return out;
}

// ------------------------------------------------------------------ bytes no reader takes

// A value found after DART_API_KEY in bytes that do not parse: its text is
// [begin, end); `quote` is '"' or '\'' for a quoted one (""" and ''' too),
// 0 for a bare word.
struct Found {
    size_t begin, end;
    char quote;
};

bool name_char(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}
bool line_break(char c) { return c == '\n' || c == '\r'; }
bool bare_stop(char c) {
    return c == ' ' || c == '\t' || line_break(c) || c == ',' || c == '}' || c == ']' || c == '#' || c == '"' ||
           c == '\'';
}

size_t skip_blanks(std::string_view s, size_t i) {
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
    return i;
}

size_t line_end(std::string_view s, size_t i) {
    while (i < s.size() && !line_break(s[i])) ++i;
    return i;
}

// The end of a one-line quoted text opening before s[i]: its closing quote (a
// backslash escapes the next character in a '"' text), else the line's end.
size_t quoted_end(std::string_view s, size_t i, char quote) {
    while (i < s.size() && s[i] != quote && !line_break(s[i])) {
        if (quote == '"' && s[i] == '\\' && i + 1 < s.size() && !line_break(s[i + 1])) ++i;
        ++i;
    }
    return i;
}

// The values of DART_API_KEY in bytes that parse as neither JSON nor TOML (a
// file cut short, a trailing comma, a header not closed), found as a person
// reads them: the name standing alone (no letter, digit, '_' or '-' next to
// it; in quotes when opened by one), then on the same line ':' or '=' with
// blanks or tabs around it, then the value: a quoted text up to its closing
// quote (a text not closed, up to the line's end), or a bare word up to a
// blank, quote or separator. A bare word shorter than mask::kExactKeyMin is
// taken for a word of the file (null, true, a number), not a key. Any other
// text is left alone.
std::vector<Found> find_key_values(std::string_view s) {
    std::vector<Found> found;
    // From where a search for a closing """ or ''' found none to the end: not
    // searched again, so a file of texts never closed is read once.
    size_t unclosed[2] = {std::string_view::npos, std::string_view::npos};
    size_t at = s.find(kName);
    while (at != std::string_view::npos) {
        size_t next = at + kName.size();
        char before = at > 0 ? s[at - 1] : ' ';
        size_t i = next;
        bool alone = !name_char(before) && (i >= s.size() || !name_char(s[i]));
        if (alone && (before == '"' || before == '\'')) {
            alone = i < s.size() && s[i] == before;
            ++i;
        }
        if (alone) i = skip_blanks(s, i);
        if (alone && i < s.size() && (s[i] == ':' || s[i] == '=')) {
            i = skip_blanks(s, i + 1);
            char quote = i < s.size() ? s[i] : '\0';
            if (quote == '"' || quote == '\'') {
                std::string three(3, quote);
                if (s.substr(i, 3) == three) {
                    size_t& none_from = unclosed[quote == '"' ? 0 : 1];
                    size_t close = i + 3 >= none_from ? std::string_view::npos : s.find(three, i + 3);
                    if (close == std::string_view::npos) none_from = std::min(none_from, i + 3);
                    size_t end = close == std::string_view::npos ? line_end(s, i + 3) : close;
                    found.push_back({i + 3, end, quote});
                } else {
                    found.push_back({i + 1, quoted_end(s, i + 1, quote), quote});
                }
                next = found.back().end;
            } else if (quote != '\0') {
                size_t end = i;
                while (end < s.size() && !bare_stop(s[end])) ++end;
                if (end - i >= mask::kExactKeyMin) {
                    found.push_back({i, end, '\0'});
                    next = end;
                }
            }
        }
        at = s.find(kName, next);
    }
    return found;
}

// The text of a found value: a '"' text with an escape as JSON reads it (when
// it does), any other as its bytes, undecodable ones kept as escapes.
py::object found_text(std::string_view content, char quote) {
    py::object text = py::bytes(std::string(content)).attr("decode")("utf-8", "surrogateescape");
    if (quote == '"' && content.find('\\') != std::string_view::npos) {
        py::object decoded;
        if (!failed_ordinarily([&] { decoded = module_attr("json", "loads")(py::str("\"") + text + py::str("\"")); }))
            return decoded;
    }
    return text;
}

// The bytes that show `masked` in place of `content`: the text itself, or, in
// a '"' text that held an escape, written with JSON's escapes (which TOML's
// basic texts share), so no quote or backslash of the tail can end it early.
py::object shown_bytes(py::handle masked, std::string_view content, char quote) {
    if (quote == '"' && content.find('\\') != std::string_view::npos) {
        py::object dumped = module_attr("json", "dumps")(masked, py::arg("ensure_ascii") = false);
        py::object inner = dumped[py::slice(1, -1, 1)];
        return inner.attr("encode")("utf-8", "backslashreplace");
    }
    return masked.attr("encode")("utf-8", "surrogateescape");
}

Hidden hide_found(py::handle raw, py::handle keep) {
    Hidden out{py::reinterpret_borrow<py::object>(raw), py::list(), false};
    std::string_view s = bytes_view(raw);
    std::string data;
    size_t pos = 0;
    for (const Found& f : find_key_values(s)) {
        std::string_view content = s.substr(f.begin, f.end - f.begin);
        py::object text = found_text(content, f.quote);
        if (!to_hide(text, keep)) continue;
        data.append(s.substr(pos, f.begin - pos));
        data.append(bytes_view(shown_bytes(mask_of(text), content, f.quote)));
        pos = f.end;
        out.keys.append(text);
    }
    if (py::len(out.keys) == 0) return out;
    data.append(s.substr(pos));
    out.data = py::bytes(data);
    return out;
}

// ------------------------------------------------------------------ copies beside a configuration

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

// The copies setup keeps beside a configuration whose backup is `backup`: the
// backup itself and the stamped copies of configurations that did not parse;
// regular files only (anything else at such a name is not ours to read).
std::vector<py::object> copies_beside(py::handle backup) {
    std::vector<py::object> copies;
    py::object file = to_path(backup);
    py::object folder = file.attr("parent");
    std::string own = to_utf8(file.attr("name"));
    std::string prefix = own + ".";
    py::object is_regular = module_attr("stat", "S_ISREG");
    for (py::handle name : module_attr("os", "listdir")(folder)) {
        std::string text = to_utf8(name);
        std::string_view rest(text);
        if (text != own && (rest.substr(0, prefix.size()) != prefix || !is_stamp(rest.substr(prefix.size()))))
            continue;
        py::object copy = folder.attr("joinpath")(name);
        failed_ordinarily([&] {
            if (truthy(is_regular(module_attr("os", "lstat")(copy).attr("st_mode")))) copies.push_back(copy);
        });
    }
    return copies;
}

}  // namespace

Hidden hide_keys(py::handle raw, bool toml, py::handle keep, py::handle path) {
    if (toml) {
        TomlFile file = parse_toml_bytes(raw);
        if (file.doc) return hide_toml(raw, file, keep, path);
    } else {
        JsonFile file;
        if (!failed_ordinarily([&] { file = parse_json_bytes(raw); }) && file.config) return hide_json(raw, keep, path);
    }
    return hide_found(raw, keep);
}

py::set key_texts(py::handle plain) {
    py::set texts;
    each_key_text(plain, [&](py::handle, py::handle, py::handle text) { texts.add(text); });
    return texts;
}

void Backups::hide_taken_out(py::handle raw, py::handle now) {
    if (raw.is_none()) return;
    Hidden hidden = hide_keys(raw, toml, key_texts(now), path);
    if (py::len(hidden.keys) == 0) return;
    for (const py::object& copy : copies_beside(backup)) {
        py::object held;
        if (failed_ordinarily([&] { held = fs::read_regular_file(copy); })) continue;  // none of ours to mend
        if (equals(held, raw)) write_backup(copy, hidden.data);
    }
}

void hide_keys_beside(py::handle config_path, bool toml, py::list keys) {
    // Passed over when it fails, as the clean-up of temporary files is: the
    // removal itself is done by now.
    failed_ordinarily([&] {
        struct Copy {
            py::object path, raw;
            Hidden hidden;
        };
        std::vector<Copy> copies;
        py::set none;
        for (py::object& path : copies_beside(backup_path(config_path, toml))) {
            failed_ordinarily([&] {
                py::object raw = fs::read_regular_file(path);
                Hidden hidden = hide_keys(raw, toml, none, path);
                for (py::handle key : hidden.keys) keys.append(key);
                copies.push_back({path, raw, hidden});
            });
        }
        // In bytes no reader takes, a key found anywhere (also outside
        // DART_API_KEY's place) is masked wherever it stands: only a text long
        // enough not to be an ordinary word (DART keys have 40 characters),
        // each once, the removal's own first; the search is bounded to
        // kSearchedKeys of them, as a file of many keys would make it long.
        constexpr size_t kSearchedKeys = 16;
        std::vector<std::pair<std::string, std::string>> swaps;
        py::set seen;
        for (py::handle key : keys) {
            if (swaps.size() == kSearchedKeys) break;
            if (PyUnicode_GET_LENGTH(key.ptr()) < static_cast<Py_ssize_t>(mask::kExactKeyMin)) continue;
            if (contains(seen, key)) continue;
            seen.add(key);
            failed_ordinarily([&] {  // a lone surrogate of an escape: no bytes of the file spell it
                py::object needle = key.attr("encode")("utf-8", "surrogateescape");
                py::object shown = mask_of(key).attr("encode")("utf-8", "surrogateescape");
                swaps.emplace_back(bytes_view(needle), bytes_view(shown));
            });
        }
        for (Copy& copy : copies) {
            failed_ordinarily([&] {
                std::string data(bytes_view(copy.hidden.data));
                if (!copy.hidden.parsed) {
                    for (const auto& [needle, shown] : swaps) {
                        std::string swapped;
                        size_t pos = 0;
                        for (size_t at = data.find(needle); at != std::string::npos; at = data.find(needle, pos)) {
                            swapped.append(data, pos, at - pos);
                            swapped += shown;
                            pos = at + needle.size();
                        }
                        if (pos == 0) continue;  // not in this copy
                        swapped.append(data, pos, std::string::npos);
                        data.swap(swapped);
                    }
                }
                if (data != bytes_view(copy.raw)) write_backup(copy.path, py::bytes(data));
            });
        }
    });
}

}  // namespace velquin::linkup
