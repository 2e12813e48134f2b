// Copies of a client configuration that leave no DART key in clear where setup
// took it out of the file.
//
// A backup is the user's way back to the file as it was, so every byte stays
// but the key's own text, which reads as `_profile.mask_tail` shows a key
// everywhere else in the product (the setup record's and the doctor's
// `key_tail_masked`): its last four characters, the rest hidden.
// The keys setup knows of a configuration: the texts of DART_API_KEY members
// in any letter case (Windows reads its environment so) and the values of our
// entry's --api-key argument; the key being registered, under any name; and
// the key in use. Each is searched for trimmed of white space.
// - A change that takes such a key out of the file (a move to the keychain,
//   another key, a removed entry) sweeps every copy setup keeps beside it: the
//   backup and the stamped copies of files that did not parse
//   (Backups::hide_taken_out, sweep_copies).
// - A removal sweeps them too, whatever state the file is in
//   (hide_keys_beside).
// In a copy each key is masked where its member stands and then, in any
// letter case, wherever else it stands. A configuration that parses is edited
// by its reader's own rules and checked by parsing it again: in JSON only the
// key's string token is replaced (spacing, escapes, member order, duplicates
// and byte-order mark kept), TOML goes through tomlkit, which gives back every
// item it was not asked to change (comments, layout, quoting, line endings).
// Bytes that parse as neither are searched as a person reads them
// (find_key_values).
#include "velquin/operations/linkup.hpp"

#include "velquin/core/fs.hpp"

#include <algorithm>
#include <map>
#include <optional>
#include <set>
#include <utility>
#include <vector>

namespace velquin::linkup {
namespace {

constexpr std::string_view kBom = "\xef\xbb\xbf";
constexpr std::string_view kName = "DART_API_KEY";
constexpr std::string_view kFoldedName = "dart_api_key";
// The option by which a client may hand the key to the server: "--api-key=KEY",
// or "--api-key" and the key as the next argument.
constexpr std::string_view kOption = "--api-key";

py::object mask_of(py::handle key) { return attr("_profile").attr("mask_tail")(key); }

std::string_view bytes_view(py::handle data) {
    char* buffer = nullptr;
    Py_ssize_t size = 0;
    if (PyBytes_AsStringAndSize(data.ptr(), &buffer, &size) != 0) throw_py();
    return {buffer, static_cast<size_t>(size)};
}

// `s` with ASCII capitals made small, byte for byte: every offset is kept, so
// a search of the folded text finds a key in any letter case where it stands.
std::string folded(std::string_view s) {
    std::string out(s);
    for (char& c : out) c = text::ascii_lower(c);
    return out;
}

bool same_folded(std::string_view a, std::string_view b) { return a.size() == b.size() && folded(a) == folded(b); }

// The ASCII text of `text` (a str), or nothing when it holds any other character.
std::optional<std::string_view> ascii_of(py::handle text) {
    if (!PyUnicode_Check(text.ptr()) || !PyUnicode_IS_ASCII(text.ptr())) return std::nullopt;
    return std::string_view(static_cast<const char*>(PyUnicode_DATA(text.ptr())),
                            static_cast<size_t>(PyUnicode_GET_LENGTH(text.ptr())));
}

}  // namespace

bool is_key_name(py::handle name) {
    auto text = ascii_of(name);
    return text && same_folded(*text, kName);
}

namespace {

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

// Calls visit(table, name, text) for every member named DART_API_KEY (in any
// letter case: Windows reads its environment so) whose value is a text, at any depth of `root` (a plain value or a tomlkit
// document: tables, arrays, arrays of tables). The text is a plain str. The
// walk keeps its own stack; `visit` may replace the member's value.
template <class Visit>
void each_key_text(py::handle root, Visit&& visit) {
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
                if (is_key_name(key)) visit(node, key, steal_checked(PyUnicode_FromObject(value.ptr())));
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
    if (token.find('\\') != std::string_view::npos) return is_key_name(string_value(token));
    return token.size() == kName.size() + 2 && same_folded(token.substr(1, kName.size()), kName);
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
    Hidden out{py::reinterpret_borrow<py::object>(raw), py::list(), true, py::list()};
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
    Hidden out{py::reinterpret_borrow<py::object>(raw), py::list(), true, py::list()};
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
// reads them: the name, in any letter case, standing alone (no letter, digit, '_' or '-' next to
// it; in quotes when opened by one), then on the same line ':' or '=' with
// blanks or tabs around it, then the value: a quoted text up to its closing
// quote (a text not closed, up to the line's end), or a bare word up to a
// blank, quote or separator. A bare word shorter than mask::kExactKeyMin is
// taken for a word of the file (null, true, a number), not a key. Any other
// text is left alone.
std::vector<Found> find_named_values(std::string_view s, std::string_view low) {
    std::vector<Found> found;
    // From where a search for a closing """ or ''' found none to the end: not
    // searched again, so a file of texts never closed is read once.
    size_t unclosed[2] = {std::string_view::npos, std::string_view::npos};
    size_t at = low.find(kFoldedName);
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
        at = low.find(kFoldedName, next);
    }
    return found;
}

size_t skip_spaces(std::string_view s, size_t i) {
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || line_break(s[i]))) ++i;
    return i;
}

// The values of the --api-key option (any letter case) in bytes no reader
// takes: "--api-key=VALUE" up to a blank, quote or separator, and, in a list
// of quoted texts, the text that follows the quoted "--api-key" after a comma
// (blanks and line breaks around it), up to its quote or the line's end.
std::vector<Found> find_option_values(std::string_view s, std::string_view low) {
    std::vector<Found> found;
    for (size_t at = low.find(kOption); at != std::string_view::npos; at = low.find(kOption, at + 1)) {
        size_t i = at + kOption.size();
        if ((at > 0 && name_char(s[at - 1])) || i >= s.size()) continue;
        if (s[i] == '=') {
            size_t end = i + 1;
            while (end < s.size() && !bare_stop(s[end])) ++end;
            if (end > i + 1) found.push_back({i + 1, end, '\0'});
            continue;
        }
        if ((s[i] != '"' && s[i] != '\'') || at == 0 || s[at - 1] != s[i]) continue;  // a text of its own
        i = skip_spaces(s, i + 1);
        if (i >= s.size() || s[i] != ',') continue;
        i = skip_spaces(s, i + 1);
        if (i >= s.size() || (s[i] != '"' && s[i] != '\'')) continue;
        size_t end = quoted_end(s, i + 1, s[i]);
        if (end > i + 1) found.push_back({i + 1, end, s[i]});
    }
    return found;
}

// Both kinds of value, in the order they stand; one inside another's text is
// part of it.
std::vector<Found> find_key_values(std::string_view s) {
    std::string low = folded(s);
    std::vector<Found> all = find_named_values(s, low);
    std::vector<Found> options = find_option_values(s, low);
    all.insert(all.end(), options.begin(), options.end());
    std::sort(all.begin(), all.end(), [](const Found& a, const Found& b) { return a.begin < b.begin; });
    std::vector<Found> found;
    for (const Found& f : all) {
        if (found.empty() || f.begin >= found.back().end) found.push_back(f);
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
    Hidden out{py::reinterpret_borrow<py::object>(raw), py::list(), false, py::list()};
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

// ------------------------------------------------------------------ keys an entry hands over

// Whether `text` (a str) begins with `lowered` in any letter case.
bool starts_folded(py::handle text, std::string_view lowered) {
    if (!PyUnicode_Check(text.ptr()) || PyUnicode_GET_LENGTH(text.ptr()) < static_cast<Py_ssize_t>(lowered.size()))
        return false;
    auto head = ascii_of(text[py::slice(0, static_cast<Py_ssize_t>(lowered.size()), 1)]);
    return head && folded(*head) == lowered;
}

// Calls add(key) for each value of the --api-key option in the arguments of
// our entry and the legacy ones (a plain JSON or TOML value): "--api-key=KEY",
// or "--api-key" and the next argument.
template <class Add>
void each_option_key(py::handle plain, Add&& add) {
    if (!PyDict_Check(plain.ptr())) return;
    py::list entries;  // a list of our own: LEGACY_KEYS stays as it is
    entries.append(py::str(kServerKey));
    for (py::handle key : legacy_keys()) entries.append(key);
    for (const char* table : {"mcpServers", "mcp_servers"}) {
        py::object servers = plain.attr("get")(table);
        if (!PyDict_Check(servers.ptr())) continue;
        for (py::handle name : entries) {
            py::object entry = servers.attr("get")(name);
            py::object args = PyDict_Check(entry.ptr()) ? entry.attr("get")("args") : py::none();
            if (!PyList_Check(args.ptr())) continue;
            Py_ssize_t n = PyList_GET_SIZE(args.ptr());
            for (Py_ssize_t k = 0; k < n; ++k) {
                py::handle arg = PyList_GET_ITEM(args.ptr(), k);
                std::string eq = std::string(kOption) + "=";
                py::object value;
                if (starts_folded(arg, eq)) {
                    value = arg[py::slice(static_cast<Py_ssize_t>(eq.size()), PyUnicode_GET_LENGTH(arg.ptr()), 1)];
                } else if (starts_folded(arg, kOption) && PyUnicode_GET_LENGTH(arg.ptr()) == Py_ssize_t(kOption.size()) &&
                           k + 1 < n && PyUnicode_Check(PyList_GET_ITEM(args.ptr(), k + 1))) {
                    value = py::reinterpret_borrow<py::object>(PyList_GET_ITEM(args.ptr(), k + 1));
                }
                if (value && truthy(value.attr("strip")())) add(value);
            }
        }
    }
}

// ------------------------------------------------------------------ a key wherever it stands

// The keys to search a copy for, in this order, each once (any letter case):
// the ones the caller knows, then the copy's own, then those of the other
// copies; none of `keep`, none too short to be told from a word of the file
// (mask::kExactKeyMin), and at most kSearchedKeys of each of the three, counted
// for this copy alone: a crafted file or copy of many keys makes no run long
// and leaves every copy searched for its own keys.
constexpr size_t kSearchedKeys = 16;

struct Needle {
    std::string folded;  // the key's bytes, ASCII capitals made small
};

// A key as the copies are searched for it: its UTF-8 bytes (an undecodable
// byte that a file's text kept as its escape, as that byte), trimmed of white
// space as str.strip trims it (a key pasted with a blank is the same key
// wherever it stands without one), ASCII capitals made small. Nothing for a
// text that no bytes of a file spell (a lone surrogate of an escape) and, with
// `exact_only`, for one too short to be told from a word of the file
// (mask::kExactKeyMin).
std::optional<std::string> searched_form(py::handle key, bool exact_only) {
    if (!PyUnicode_Check(key.ptr())) return std::nullopt;
    std::optional<std::string> form;
    failed_ordinarily([&] {
        std::string_view trimmed = text::strip(bytes_view(key.attr("encode")("utf-8", "surrogateescape")));
        if (!exact_only || text::cp_len(trimmed) >= mask::kExactKeyMin) form = folded(trimmed);
    });
    return form;
}

std::vector<Needle> needles(std::initializer_list<py::handle> lists, const std::set<std::string>& kept) {
    std::vector<Needle> out;
    std::set<std::string> seen;
    for (py::handle list : lists) {
        size_t taken = 0;
        for (py::handle key : list) {
            if (taken == kSearchedKeys) break;
            std::optional<std::string> needle = searched_form(key, true);
            if (!needle || kept.count(*needle) || !seen.insert(*needle).second) continue;
            out.push_back({std::move(*needle)});
            ++taken;
        }
    }
    return out;
}

std::set<std::string> folded_keys(py::handle keys) {
    std::set<std::string> out;
    for (py::handle key : keys) {
        if (std::optional<std::string> form = searched_form(key, false)) out.insert(std::move(*form));
    }
    return out;
}

// Whether any text of the plain configuration value `plain` (a member's name
// or value, an array's item, at any depth) holds `form` (a searched_form) in
// any letter case. The walk keeps its own stack.
bool holds_form(py::handle plain, const std::string& form) {
    std::vector<py::handle> todo{plain};  // each held by its container, which `plain` holds
    while (!todo.empty()) {
        py::handle node = todo.back();
        todo.pop_back();
        PyObject* p = node.ptr();
        if (PyUnicode_Check(p)) {
            bool holds = false;
            failed_ordinarily([&] {
                holds = folded(bytes_view(node.attr("encode")("utf-8", "surrogateescape"))).find(form) !=
                        std::string::npos;
            });
            if (holds) return true;
        } else if (PyDict_Check(p)) {
            Py_ssize_t pos = 0;
            PyObject *name, *value;
            while (PyDict_Next(p, &pos, &name, &value)) {
                todo.push_back(name);
                todo.push_back(value);
            }
        } else if (PyList_Check(p)) {
            for (Py_ssize_t i = 0; i < PyList_GET_SIZE(p); ++i) todo.push_back(PyList_GET_ITEM(p, i));
        }
    }
    return false;
}

// `data` with each of `needles`, wherever it stands and in any letter case,
// shown as the mask shows the text found there (its tail as written).
std::string swap_keys(std::string data, const std::vector<Needle>& needles) {
    std::map<std::string, std::string> shown;  // a text found -> its mask
    for (const Needle& needle : needles) {
        std::string low = folded(data);
        size_t at = low.find(needle.folded);
        if (at == std::string::npos) continue;
        std::string swapped;
        size_t pos = 0;
        for (; at != std::string::npos; at = low.find(needle.folded, pos)) {
            std::string found = data.substr(at, needle.folded.size());
            auto it = shown.find(found);
            if (it == shown.end()) {
                py::object text = py::bytes(found).attr("decode")("utf-8", "surrogateescape");
                py::object mask = mask_of(text).attr("encode")("utf-8", "surrogateescape");
                it = shown.emplace(found, std::string(bytes_view(mask))).first;
            }
            swapped.append(data, pos, at - pos);
            swapped += it->second;
            pos = at + needle.folded.size();
        }
        swapped.append(data, pos, std::string::npos);
        data.swap(swapped);
    }
    return data;
}

// Whether `data` still parses as its kind (a copy that did before).
bool still_parses(const std::string& data, bool toml) {
    py::bytes raw(data);
    if (toml) return static_cast<bool>(parse_toml_bytes(raw).doc);
    JsonFile file;
    return !failed_ordinarily([&] { file = parse_json_bytes(raw); }) && file.config;
}

// The key in use, as the server's lookup finds it: DART_API_KEY of the
// environment, else the keychain's; None when there is none.
py::object key_in_use() {
    py::object key = py::str(env_text(kKeyName)).attr("strip")();
    if (!truthy(key)) {
        failed_ordinarily([&] {
            py::object loaded = attr("keyring_helper").attr("load")();
            if (PyUnicode_Check(loaded.ptr())) key = loaded.attr("strip")();
            mask::remember(key);
        });
    }
    return truthy(key) ? key : py::none();
}

}  // namespace

Hidden hide_keys(py::handle raw, bool toml, py::handle keep, py::handle path) {
    Hidden out;
    py::object plain;  // the parsed value, for the option's keys
    if (toml) {
        TomlFile file = parse_toml_bytes(raw);
        if (file.doc) {
            out = hide_toml(raw, file, keep, path);
            plain = file.before;
        }
    } else {
        JsonFile file;
        if (!failed_ordinarily([&] { file = parse_json_bytes(raw); }) && file.config) {
            out = hide_json(raw, keep, path);
            plain = file.config;
        }
    }
    if (!plain) out = hide_found(raw, keep);
    out.found = py::list(out.keys);
    if (plain) {
        each_option_key(plain, [&](py::handle key) {
            if (to_hide(key, keep)) out.found.append(key);
        });
    }
    return out;
}

py::set key_texts(py::handle plain) {
    py::set texts;
    each_key_text(plain, [&](py::handle, py::handle, py::handle text) { texts.add(text); });
    each_option_key(plain, [&](py::handle key) { texts.add(key); });
    return texts;
}

void Backups::hide_taken_out(py::handle raw, py::handle now, py::handle in_use) {
    if (raw.is_none()) return;
    py::set keep = key_texts(now);
    // Raises, before anything is written, when the backup could not be
    // masked safely.
    Hidden hidden = hide_keys(raw, toml, keep, path);
    py::object key;  // the key being registered, unless the new content keeps it as a key
    if (PyUnicode_Check(in_use.ptr())) {
        key = in_use.attr("strip")();
        if (!truthy(key) || contains(keep, key)) key = py::object();
    }
    bool taken_out = py::len(hidden.found) > 0;
    if (!taken_out && key) {
        // The key being registered is one setup knows, under whatever name
        // the file held it (another option, another variable): this change
        // takes it out when the file held it and the new content holds it
        // nowhere.
        std::optional<std::string> form = searched_form(key, true);
        taken_out = form && folded(bytes_view(raw)).find(*form) != std::string::npos && !holds_form(now, *form);
    }
    if (!taken_out) return;
    py::list known(hidden.found);
    if (key) known.append(key);
    sweep_copies(path, toml, known, keep);
}

void sweep_copies(py::handle config_path, bool toml, py::handle known, py::handle keep) {
    // Passed over when it fails, as the clean-up of temporary files is: the
    // change itself stands either way.
    failed_ordinarily([&] {
        struct Copy {
            py::object path, raw;
            Hidden hidden;
        };
        std::vector<Copy> copies;
        for (py::object& path : copies_beside(backup_path(config_path, toml))) {
            failed_ordinarily([&] {
                py::object raw = fs::read_regular_file(path);
                copies.push_back({path, raw, hide_keys(raw, toml, keep, path)});
            });
        }
        std::set<std::string> kept = folded_keys(keep);
        for (Copy& copy : copies) {
            failed_ordinarily([&] {
                py::list others;
                for (const Copy& other : copies) {
                    if (&other != &copy) others.attr("extend")(other.hidden.found);
                }
                std::string masked_in_place(bytes_view(copy.hidden.data));
                std::string data = swap_keys(masked_in_place, needles({known, copy.hidden.found, others}, kept));
                // A copy that parsed must still parse: a key's text that
                // stands inside a token of another kind is left to its reader.
                if (copy.hidden.parsed && data != masked_in_place && !still_parses(data, toml)) data = masked_in_place;
                if (data != bytes_view(copy.raw)) write_backup(copy.path, py::bytes(data));
            });
        }
    });
}

void hide_keys_beside(py::handle config_path, bool toml, py::list keys) {
    py::object in_use;
    failed_ordinarily([&] { in_use = key_in_use(); });
    if (in_use && !in_use.is_none()) keys.append(in_use);
    sweep_copies(config_path, toml, keys, py::set());
}

}  // namespace velquin::linkup
