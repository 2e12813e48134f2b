// The MCP server class and what it does to every tool listing and tool call:
// client-safe input schemas with read/write annotations on the way out, and
// argument normalisation (null drop, alias folding, refusal of undeclared,
// conflicting or wrongly typed arguments, integer-to-text coercion) on the
// way in; and every DART key masked in each message the server sends, where
// it leaves the server.
#include "velquin/core/aio.hpp"
#include "velquin/core/mask.hpp"
#include "velquin/core/py.hpp"
#include "velquin/core/state.hpp"
#include "velquin/core/text.hpp"

#include <algorithm>

namespace velquin::callshape {
namespace {

struct State {
    py::object module;       // this module, for call-time lookups of its attributes
    py::object mapping_abc;  // collections.abc.Mapping
    py::object cls;          // QuillFastMCP, once made
    py::object masked_stream;  // _MaskedSendStream
    py::object masked_run;     // the sessions' run, bound to each server's protocol server
    mask::KeyMasker masker;
};
ModuleState<State> state;

py::object attr_of_module(const char* name) { return state->module.attr(name); }

bool is_mapping(py::handle obj) { return PyDict_Check(obj.ptr()) || is_instance(obj, state->mapping_abc); }

// mapping.get(key): None when absent.
py::object mget(py::handle mapping, py::handle key) {
    if (PyDict_CheckExact(mapping.ptr())) {
        PyObject* v = PyDict_GetItemWithError(mapping.ptr(), key.ptr());
        if (v) return py::reinterpret_borrow<py::object>(v);
        if (PyErr_Occurred()) throw py::error_already_set();
        return py::none();
    }
    return mapping.attr("get")(key);
}
py::object mget(py::handle mapping, const char* key) { return mget(mapping, py::str(key)); }

// A snapshot of mapping.items() as a list of (key, value) tuples.
py::list items_of(py::handle mapping) { return steal_checked(PyMapping_Items(mapping.ptr())); }

py::set required_set(py::handle schema) {
    py::object req = mget(schema, "required");
    if (!truthy(req)) return py::set();
    return py::set(req);
}

// dict(obj): a new dict, always (py::dict(obj) would hand back obj itself).
py::dict new_dict(py::handle obj) {
    return steal_checked(PyObject_CallOneArg(reinterpret_cast<PyObject*>(&PyDict_Type), obj.ptr()));
}

bool is_plain_int(py::handle v) { return PyLong_Check(v.ptr()) && !PyBool_Check(v.ptr()); }

// An integer's decimal notation: digits, "-" before a negative number.
py::str decimal_text(py::handle v) { return steal_checked(PyNumber_ToBase(v.ptr(), 10)); }

py::str fmt(py::handle v) { return steal_checked(PyObject_Format(v.ptr(), py::str("").ptr())); }

// Client-safe schemas ------------------------------------------------------------

bool is_null_branch(py::handle branch) {
    if (!is_mapping(branch)) return false;
    return equals(mget(branch, "type"), py::str("null"));
}

py::object collapse_nullable(py::object prop) {
    py::object any_of = mget(prop, "anyOf");
    if (!PyList_Check(any_of.ptr())) return prop;
    py::list branches = py::reinterpret_borrow<py::list>(any_of);
    py::list remaining;
    bool had_null = false;
    py::list snapshot = steal_checked(PySequence_List(branches.ptr()));  // the test runs host code
    for (py::handle b : snapshot) {
        if (is_null_branch(b)) {
            had_null = true;
        } else {
            remaining.append(b);
        }
    }
    if (!had_null) return prop;
    py::str any_of_key("anyOf");
    if (remaining.size() == 1 && is_mapping(remaining[0])) {
        py::dict out;
        for (py::handle kv : items_of(remaining[0])) out[kv[py::int_(0)]] = kv[py::int_(1)];
        for (py::handle kv : items_of(prop)) {
            py::object k = kv[py::int_(0)];
            if (equals(k, any_of_key)) continue;
            out[k] = kv[py::int_(1)];
        }
        return out;
    }
    py::dict out;
    for (py::handle kv : items_of(prop)) {
        py::object k = kv[py::int_(0)];
        if (equals(k, any_of_key)) continue;
        out[k] = kv[py::int_(1)];
    }
    out[any_of_key] = remaining;
    return out;
}

// Whether a property schema accepts values of a JSON type, looking through
// "anyOf" branches to any depth (an explicit stack: no recursion on input).
bool accepts(py::handle prop, py::handle json_type) {
    std::vector<py::object> stack{py::reinterpret_borrow<py::object>(prop)};
    size_t visited = 0;
    while (!stack.empty()) {
        py::object p = std::move(stack.back());
        stack.pop_back();
        if (++visited > 1000000) break;  // a self-referencing schema cannot hang the call
        if (!is_mapping(p)) continue;
        py::object type = mget(p, "type");
        if (equals(type, json_type)) return true;
        if (PyList_Check(type.ptr()) && contains(type, json_type)) return true;
        py::object any_of = mget(p, "anyOf");
        if (PyList_Check(any_of.ptr()) || PyTuple_Check(any_of.ptr())) {
            py::list branches(any_of);
            for (size_t i = branches.size(); i-- > 0;) stack.push_back(branches[i]);
        }
    }
    return false;
}

py::object client_safe_input_schema(py::object schema) {
    if (!is_mapping(schema)) return schema;
    if (!is_mapping(mget(schema, "properties"))) return schema;
    py::object copy = module_attr("copy", "deepcopy")(schema);
    py::set required = required_set(copy);
    py::object props = copy[py::str("properties")];
    py::str default_key("default");
    for (py::handle kv : items_of(props)) {
        py::object name = kv[py::int_(0)];
        py::object prop = kv[py::int_(1)];
        if (!is_mapping(prop)) continue;
        py::object result = collapse_nullable(prop);
        if (!contains(required, name) && contains(result, default_key)) {
            result.attr("__delitem__")(default_key);
        }
        props[name] = result;
    }
    return copy;
}

py::object coerce_integer_strings(py::object schema, py::object arguments) {
    if (!is_mapping(schema)) return arguments;
    py::object props = mget(schema, "properties");
    if (!is_mapping(props)) return arguments;
    py::str string_t("string"), integer_t("integer"), number_t("number");
    py::object out;
    for (py::handle kv : items_of(arguments)) {
        py::object name = kv[py::int_(0)];
        py::object value = kv[py::int_(1)];
        if (!is_plain_int(value)) continue;
        py::object prop = mget(props, name);
        if (!accepts(prop, string_t)) continue;
        if (accepts(prop, integer_t) || accepts(prop, number_t)) continue;
        if (!out) out = new_dict(arguments);
        out[name] = decimal_text(value);
    }
    return out ? out : arguments;
}

// Argument normalisation ------------------------------------------------------------

bool same_value(py::handle a, py::handle b) {
    if (equals(a, b)) return true;
    if (PyBool_Check(a.ptr()) || PyBool_Check(b.ptr())) return false;
    auto text_form = [](py::handle v) -> py::object {
        if (is_plain_int(v)) return decimal_text(v);
        if (PyUnicode_Check(v.ptr())) return py::reinterpret_borrow<py::object>(v);
        return py::object();
    };
    py::object ta = text_form(a), tb = text_form(b);
    if (!ta || !tb) return false;
    return equals(ta.attr("strip")(), tb.attr("strip")());
}

py::str fmt_names(py::handle names) {
    py::list parts;
    for (py::handle n : names) parts.append(py::str("`") + fmt(n) + py::str("`"));
    return py::str(", ").attr("join")(parts);
}

py::str accepted_line(py::handle props, py::handle required) {
    if (!truthy(props)) return from_utf8("사용할 수 있는 인자: 없음 (인자 없이 호출해 주세요)");
    py::list parts;
    for (py::handle n : props) {
        py::str piece = py::str("`") + fmt(n) + py::str("`");
        if (contains(required, n)) piece = piece + from_utf8("(필수)");
        parts.append(piece);
    }
    return from_utf8("사용할 수 있는 인자: ") + py::str(", ").attr("join")(parts);
}

[[noreturn]] void refuse(const py::object& text) {
    raise(attr_of_module("ToolError")(text));
}

py::object normalize_arguments(py::object tool_name, py::object schema, py::object arguments,
                               py::object extra_aliases, py::object arg_hints) {
    if (!is_mapping(schema)) return arguments;
    py::object props = mget(schema, "properties");
    if (!is_mapping(props)) return arguments;
    py::set required = required_set(schema);

    py::dict work;
    for (py::handle kv : items_of(arguments)) {
        py::object k = kv[py::int_(0)];
        py::object v = kv[py::int_(1)];
        if (v.is_none() && !contains(props, k)) continue;
        work[k] = v;
    }

    std::vector<std::pair<py::object, std::vector<py::object>>> rules;
    if (!extra_aliases.is_none() && truthy(extra_aliases)) {
        for (py::handle kv : items_of(extra_aliases)) {
            py::object alias = kv[py::int_(0)];
            py::object target = kv[py::int_(1)];
            if (contains(props, target) && !contains(props, alias)) rules.push_back({target, {alias}});
        }
    }
    for (py::handle group : attr_of_module("ALIAS_GROUPS")) {
        std::vector<py::object> members;
        for (py::handle m : group) members.push_back(py::reinterpret_borrow<py::object>(m));
        py::object declared;
        int count = 0;
        for (auto& m : members) {
            if (contains(props, m)) {
                ++count;
                declared = m;
            }
        }
        if (count != 1) continue;
        std::vector<py::object> aliases;
        for (auto& m : members) {
            if (!equals(m, declared)) aliases.push_back(m);
        }
        rules.push_back({declared, std::move(aliases)});
    }

    for (auto& [target, aliases] : rules) {
        std::vector<py::object> given;
        for (auto& a : aliases) {
            if (contains(work, a)) given.push_back(a);
        }
        if (given.empty()) continue;
        bool has_target = contains(work, target);
        std::vector<py::object> names;
        if (has_target) names.push_back(target);
        names.insert(names.end(), given.begin(), given.end());
        py::object first = work[names[0]];
        for (size_t i = 1; i < names.size(); ++i) {
            if (same_value(first, work[names[i]])) continue;
            py::list pairs;
            for (auto& n : names) {
                py::object v = work[n];
                pairs.append(py::str("`") + fmt(n) + py::str("`=") + py::repr(v));
            }
            py::str text = from_utf8("⚠️ `") + fmt(tool_name) +
                           from_utf8("` 도구에 같은 뜻의 인자가 서로 다른 값으로 입력됐어요(") +
                           py::str(", ").attr("join")(pairs) +
                           from_utf8("). 어느 값이 맞는지 정할 수 없어 실행하지 않았어요. `") + fmt(target) +
                           from_utf8("` 하나만 입력해 다시 호출해 주세요.");
            refuse(text);
        }
        py::object folded = has_target ? py::object(work[target]) : py::object(work[given[0]]);
        for (auto& a : given) {
            if (PyDict_DelItem(work.ptr(), a.ptr()) < 0) throw py::error_already_set();
        }
        work[target] = folded;
    }

    py::list undeclared;
    for (auto kv : work) {
        if (!contains(props, kv.first)) undeclared.append(kv.first);
    }
    if (undeclared.size() == 0) return work;

    py::list lines;
    lines.append(from_utf8("⚠️ `") + fmt(tool_name) + from_utf8("` 도구에는 ") + fmt_names(undeclared) +
                 from_utf8(" 인자가 없어요. 요청과 다른 조건의 결과가 표시되지 않도록 실행하지 않았어요."));
    lines.append(accepted_line(props, required));
    if (!arg_hints.is_none()) {
        for (py::handle n : undeclared) {
            py::object hint = mget(arg_hints, n);
            if (truthy(hint)) lines.append(hint);
        }
    }
    lines.append(from_utf8("사용할 수 있는 인자로 고쳐 다시 호출해 주세요."));
    refuse(py::str("\n").attr("join")(lines));
}

// Values the tool cannot take ------------------------------------------------------------

// What a property schema takes, as the refusal names it: the values of its
// "enum" (as the host's repr shows them), else its types ("type", or those of
// its "anyOf" branches one level down; a null branch left out, as the listing
// leaves it out), each a Korean word with the JSON type beside it, an array's
// item type before it.
std::string type_word(py::handle type, py::handle items) {
    static const std::pair<const char*, const char*> words[] = {
        {"string", "문자열"}, {"integer", "정수"}, {"number", "숫자"}, {"boolean", "true/false"},
        {"object", "객체"}, {"array", "목록"}};
    if (!PyUnicode_Check(type.ptr())) return {};
    std::string name = to_utf8(type);
    if (name == "null") return name;
    for (auto& [json, word] : words) {
        if (name != json) continue;
        std::string shown = std::string(word) + "(" + name + ")";
        if (name == "array" && is_mapping(items)) {
            std::string item = type_word(mget(items, "type"), py::none());
            if (!item.empty()) shown = item + " " + shown;
        }
        return shown;
    }
    return "`" + name + "`";
}

std::string takes_text(py::handle prop) {
    if (!is_mapping(prop)) return {};
    py::object values = mget(prop, "enum");
    if (PyList_Check(values.ptr()) && PyList_GET_SIZE(values.ptr()) > 0) {
        py::list shown;
        for (py::handle v : values) shown.append(py::repr(v));
        return to_utf8(py::str(", ").attr("join")(shown)) + " 중 하나";
    }
    std::vector<std::string> words;
    auto add_types = [&](py::handle schema) {
        if (!is_mapping(schema)) return;
        py::object type = mget(schema, "type");
        py::object items = mget(schema, "items");
        if (PyList_Check(type.ptr())) {
            for (py::handle t : py::list(type)) words.push_back(type_word(t, items));
        } else {
            words.push_back(type_word(type, items));
        }
    };
    add_types(prop);
    py::object any_of = mget(prop, "anyOf");
    if (PyList_Check(any_of.ptr())) {
        for (py::handle branch : py::list(any_of)) add_types(branch);
    }
    std::vector<std::string> kept;
    bool null_taken = false;
    for (auto& w : words) {
        if (w.empty() || std::find(kept.begin(), kept.end(), w) != kept.end()) continue;
        if (w == "null") {
            null_taken = true;
            continue;
        }
        kept.push_back(w);
    }
    if (kept.empty() && null_taken) kept.push_back("null");
    std::string out;
    for (auto& w : kept) out += (out.empty() ? "" : " 또는 ") + w;
    return out;
}

// The SDK checks a call's arguments against the parameters of the tool's own
// function (pydantic, lax mode) and answers a value it cannot take with
// pydantic's English report. The same check, made first with the SDK's own
// reader and model: the arguments it refuses are refused like undeclared ones,
// in Korean, each named with what it takes. Whatever it accepts goes on
// unchanged (the SDK converts it itself); a missing required argument, and a
// tool without that reader or model, are left to the SDK.
void refuse_mistyped(py::handle tool, py::handle tool_name, py::handle arguments) {
    if (!is_mapping(arguments)) return;
    py::object meta = attr_or_none(tool, "fn_metadata");
    py::object model = meta.is_none() ? py::none() : attr_or_none(meta, "arg_model");
    py::object pre_parse = meta.is_none() ? py::none() : attr_or_none(meta, "pre_parse_json");
    if (model.is_none() || pre_parse.is_none()) return;
    py::object errors;
    try {
        model.attr("model_validate")(pre_parse(new_dict(arguments)));
        return;
    } catch (py::error_already_set& e) {
        if (!is_ordinary(e)) throw;
        if (!e.matches(module_attr("pydantic", "ValidationError"))) return;  // the SDK answers it
        errors = e.value().attr("errors")(py::arg("include_url") = false, py::arg("include_input") = false);
    }
    py::set refused;
    for (py::handle error : errors) {
        if (equals(mget(error, "type"), py::str("missing"))) continue;
        py::object loc = mget(error, "loc");
        if (!PyTuple_Check(loc.ptr()) || PyTuple_GET_SIZE(loc.ptr()) == 0) continue;
        refused.add(py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(loc.ptr(), 0)));
    }
    py::list names;  // in the order the client sent them
    for (py::handle kv : items_of(arguments)) {
        py::object name = kv[py::int_(0)];
        if (contains(refused, name)) names.append(name);
    }
    if (names.size() == 0) return;

    py::object params = tool.attr("parameters");
    py::object props = is_mapping(params) ? mget(params, "properties") : py::none();
    py::list lines;
    lines.append(from_utf8("⚠️ `") + fmt(tool_name) + from_utf8("` 도구의 ") + fmt_names(names) +
                 from_utf8(" 인자에 형식이 맞지 않는 값이 입력돼 실행하지 않았어요."));
    for (py::handle name : names) {
        std::string takes = takes_text(is_mapping(props) ? mget(props, name) : py::none());
        if (takes.empty()) takes = "도구 설명에 적힌 형식";
        lines.append(py::str("`") + fmt(name) + from_utf8("` 인자가 받는 값: " + takes));
    }
    lines.append(from_utf8("형식에 맞는 값으로 고쳐 다시 호출해 주세요."));
    refuse(py::str("\n").attr("join")(lines));
}

// The server class ---------------------------------------------------------------------

py::object super_of(py::handle self) {
    return builtin("super")(state->cls, self);
}

void quill_init(py::args args, py::kwargs kwargs) {
    if (args.size() < 1) raise(PyExc_TypeError, "__init__() missing 'self'");
    py::object self = args[0];
    py::object write_tools = py::tuple();
    py::object tool_aliases = py::none();
    py::object arg_hints = py::none();
    py::dict rest;
    for (auto kv : kwargs) {
        std::string key = py::str(kv.first);
        if (key == "write_tools") {
            write_tools = py::reinterpret_borrow<py::object>(kv.second);
        } else if (key == "tool_aliases") {
            tool_aliases = py::reinterpret_borrow<py::object>(kv.second);
        } else if (key == "arg_hints") {
            arg_hints = py::reinterpret_borrow<py::object>(kv.second);
        } else {
            rest[kv.first] = kv.second;
        }
    }
    py::tuple base_args(args[py::slice(1, static_cast<py::ssize_t>(args.size()), 1)]);
    steal_checked(PyObject_Call(super_of(self).attr("__init__").ptr(), base_args.ptr(), rest.ptr()));
    if (write_tools.is_none()) write_tools = py::tuple();
    self.attr("_quill_write_tools") = py::frozenset(write_tools);
    self.attr("_quill_tool_aliases") = truthy(tool_aliases) ? new_dict(tool_aliases) : py::dict();
    self.attr("_quill_arg_hints") = truthy(arg_hints) ? new_dict(arg_hints) : py::dict();
    // Every session of this server runs with its messages masked.
    py::object protocol = self.attr("_mcp_server");
    protocol.attr("run") = module_attr("types", "MethodType")(state->masked_run, protocol);
}

py::str list_notation(py::list names) { return py::repr(names); }

void check_write_tools(py::object self) {
    py::object manager = self.attr("_tool_manager");
    py::set registered;
    for (py::handle t : manager.attr("list_tools")()) registered.add(t.attr("name"));
    py::list unknown;
    for (py::handle n : self.attr("_quill_write_tools")) {
        if (!contains(registered, n)) unknown.append(n);
    }
    if (unknown.size() > 0) {
        if (PyList_Sort(unknown.ptr()) < 0) throw py::error_already_set();
        raise(PyExc_RuntimeError, to_utf8(from_utf8("write_tools 에 없는 도구 이름: ") + list_notation(unknown)));
    }
    py::dict tools;
    for (py::handle t : manager.attr("list_tools")()) tools[t.attr("name")] = t;
    py::object aliases = self.attr("_quill_tool_aliases");
    py::object hints = self.attr("_quill_arg_hints");
    py::list bad;
    py::str star("*");
    for (py::handle name : aliases) {
        if (!contains(tools, name)) bad.append(name);
    }
    for (py::handle name : hints) {
        if (!equals(name, star) && !contains(tools, name)) bad.append(name);
    }
    for (py::handle kv : items_of(aliases)) {
        py::object name = kv[py::int_(0)];
        py::object amap = kv[py::int_(1)];
        py::object declared = py::dict();
        py::object tool = mget(tools, name);
        if (!tool.is_none()) {
            py::object params = tool.attr("parameters");
            if (is_mapping(params)) {
                py::object props = mget(params, "properties");
                if (truthy(props)) declared = props;
            }
        }
        for (py::handle target : amap.attr("values")()) {
            if (!contains(declared, target)) bad.append(fmt(name) + py::str(".") + fmt(target));
        }
    }
    if (bad.size() > 0) {
        if (PyList_Sort(bad.ptr()) < 0) throw py::error_already_set();
        raise(PyExc_RuntimeError,
              to_utf8(from_utf8("tool_aliases/arg_hints 에 없는 도구·인자 이름: ") + list_notation(bad)));
    }
}

py::dict hints_for(py::object self, py::object name) {
    py::object hints = self.attr("_quill_arg_hints");
    py::dict merged;
    py::object star = mget(hints, "*");
    if (!star.is_none()) {
        for (py::handle kv : star.attr("items")()) merged[kv[py::int_(0)]] = kv[py::int_(1)];
    }
    py::object own = mget(hints, name);
    if (!own.is_none()) {
        for (py::handle kv : own.attr("items")()) merged[kv[py::int_(0)]] = kv[py::int_(1)];
    }
    return merged;
}

aio::Task<py::object> list_tools(py::object self) {
    py::object tools = co_await super_of(self).attr("list_tools")();
    py::object safe = attr_of_module("client_safe_input_schema");
    py::object write_tools = self.attr("_quill_write_tools");
    for (py::handle t : tools) {
        t.attr("inputSchema") = safe(t.attr("inputSchema"));
        if (py::object(t.attr("annotations")).is_none()) {
            const char* which =
                contains(write_tools, t.attr("name")) ? "_WRITE_ANNOTATIONS" : "_READ_ONLY_ANNOTATIONS";
            py::dict hints = new_dict(attr_of_module(which));
            t.attr("annotations") = steal_checked(PyObject_Call(
                module_attr("mcp.types", "ToolAnnotations").ptr(), py::tuple().ptr(), hints.ptr()));
        }
    }
    co_return tools;
}

aio::Task<py::object> call_tool(py::object self, py::object name, py::object arguments,
                                py::tuple rest_args, py::dict rest_kw) {
    py::object tool = self.attr("_tool_manager").attr("get_tool")(name);
    if (!tool.is_none() && is_mapping(arguments)) {
        py::object params = tool.attr("parameters");
        py::object own_aliases = mget(self.attr("_quill_tool_aliases"), name);
        py::object hints = self.attr("_hints_for")(name);
        arguments = attr_of_module("normalize_arguments")(name, params, arguments,
                                                          py::arg("extra_aliases") = own_aliases,
                                                          py::arg("arg_hints") = hints);
        arguments = attr_of_module("coerce_integer_strings")(params, arguments);
        refuse_mistyped(tool, name, arguments);
    }
    py::tuple base_args(2 + rest_args.size());
    base_args[0] = name;
    base_args[1] = arguments;
    for (size_t i = 0; i < rest_args.size(); ++i) base_args[2 + i] = rest_args[i];
    py::object pending = steal_checked(
        PyObject_Call(super_of(self).attr("call_tool").ptr(), base_args.ptr(), rest_kw.ptr()));
    co_return co_await pending;
}

// What the server writes ------------------------------------------------------------

// Every message a session sends leaves through the session's write stream;
// each server's protocol server runs its sessions with that stream wrapped
// (_MaskedSendStream), so every text a message carries (the result of a reply,
// the error of an error reply, the parameters of a notification or of a request
// to the client) is masked with the keys this process knows before it is
// written. The JSON-RPC envelope (`jsonrpc`, `id`, `method`) and the ids a
// notification refers to (`requestId`, `progressToken`) are never touched: the
// client matches its replies by them, whatever they hold. The keys are learned
// as a session starts (mask::learn_keys): DART_API_KEY's, else the keychain's,
// so that the first reply, even one refusing a request that names the key, is
// masked before any tool has looked the key up; then every key a lookup hands
// out.

std::string masked_text(std::string_view s) { return state->masker(s); }

// The names of the parameters that carry the ids of other messages.
bool names_an_id(py::handle name) {
    return PyUnicode_Check(name.ptr()) && (py::str("requestId").equal(name) || py::str("progressToken").equal(name));
}

// A message's parameters (a dict) with their texts masked, the ids they refer
// to (also under the parameters' `_meta`) and the parameters' own names kept;
// the very object when nothing changed.
py::object masked_params(py::handle params, bool top = true) {
    if (!PyDict_CheckExact(params.ptr())) return mask::mask_texts(params, masked_text);
    py::dict out;
    bool changed = false;
    for (auto [name, value] : py::reinterpret_borrow<py::dict>(params)) {
        py::object kept = py::reinterpret_borrow<py::object>(value);
        if (!names_an_id(name)) {
            kept = top && py::str("_meta").equal(name) ? masked_params(value, false)
                                                       : mask::mask_texts(value, masked_text);
        }
        changed = changed || !kept.is(value);
        out[name] = kept;
    }
    return changed ? py::object(std::move(out)) : py::reinterpret_borrow<py::object>(params);
}

// A JSON-RPC message (mcp.types.JSONRPCMessage) with the texts of its body
// masked: a reply's `result`, an error reply's `error`, a notification's or
// request's `params`; the envelope as it is. The very object when nothing
// changed.
py::object masked_jsonrpc(py::handle inner) {
    py::object root = inner.attr("root");
    for (const char* field : {"result", "error", "params"}) {
        py::object fields = builtin("type")(root).attr("model_fields");
        if (!fields.contains(field)) continue;
        py::object body = root.attr(field);
        py::object masked = std::string_view(field) == "params" ? masked_params(body)
                                                                : mask::mask_texts(body, masked_text);
        if (masked.is(body)) return py::reinterpret_borrow<py::object>(inner);
        py::dict update;
        update[field] = masked;
        py::object new_root = root.attr("model_copy")(py::arg("update") = update);
        return builtin("type")(inner)(new_root);
    }
    return py::reinterpret_borrow<py::object>(inner);
}

// A message the session sends (an SDK SessionMessage) with the texts of its
// JSON-RPC message masked; the very object when nothing changed. A message
// whose texts cannot be masked is not sent as it is: an error reply in its
// place answers a request (its id kept), and anything else goes unsent (None).
py::object masked_message(py::handle message) {
    py::object original = py::reinterpret_borrow<py::object>(message);
    py::object inner;
    try {
        inner = original.attr("message");
    } catch (py::error_already_set& e) {
        if (!is_ordinary(e)) throw;
        return original;  // not a session message: nothing of ours to mask
    }
    try {
        py::object masked = masked_jsonrpc(inner);
        if (masked.is(inner)) return original;
        return module_attr("dataclasses", "replace")(original, py::arg("message") = masked);
    } catch (py::error_already_set& e) {
        if (!is_ordinary(e)) throw;
    }
    py::object id = attr_or_none(attr_or_none(inner, "root"), "id");
    if (id.is_none()) return py::none();
    py::object types = import("mcp.types");
    py::object error = types.attr("JSONRPCError")(
        py::arg("jsonrpc") = "2.0", py::arg("id") = id,
        py::arg("error") = types.attr("ErrorData")(py::arg("code") = types.attr("INTERNAL_ERROR"),
                                                  py::arg("message") = "reply withheld: it could not be masked"));
    return original.attr("__class__")(py::arg("message") = types.attr("JSONRPCMessage")(error));
}

aio::Task<py::object> masked_send(py::object self, py::object message) {
    py::object masked = masked_message(message);
    if (masked.is_none()) co_return py::none();
    py::object pending = self.attr("_stream").attr("send")(masked);
    co_return co_await pending;
}

aio::Task<py::object> masked_enter(py::object self) {
    py::object pending = self.attr("_stream").attr("__aenter__")();
    co_await pending;
    co_return self;
}

aio::Task<py::object> masked_exit(py::object self, py::tuple exc_info) {
    py::object exit = self.attr("_stream").attr("__aexit__");
    py::object pending = steal_checked(PyObject_CallObject(exit.ptr(), exc_info.ptr()));
    co_return co_await pending;
}

// What else a session asks of its write stream is the stream's own.
py::object masked_getattr(py::object self, py::object name) {
    py::object own = builtin("vars")(self);
    py::object stream = mget(own, "_stream");
    if (stream.is_none()) raise(PyExc_AttributeError, to_utf8(name));
    return builtin("getattr")(stream, name);
}

void masked_init(py::object self, py::object stream) { self.attr("_stream") = stream; }

py::object make_masked_stream(py::module_& m) {
    py::dict ns;
    ns["__module__"] = m.attr("__name__");
    ns["__qualname__"] = "_MaskedSendStream";
    ns["__doc__"] = "A session's write stream that masks every DART key in each message it sends.";
    ns["__init__"] = aio::instance_method(
        py::cpp_function(&masked_init, py::name("_masked_init"), py::arg("self"), py::arg("stream")));
    ns["__getattr__"] = aio::instance_method(
        py::cpp_function(&masked_getattr, py::name("__getattr__"), py::arg("self"), py::arg("name")));
    ns["send"] = aio::async_function("send", {"self", "message"}, &masked_send, m, "Sends the message, masked.",
                                     "_MaskedSendStream.send");
    ns["__aenter__"] = aio::async_function("__aenter__", {"self"}, &masked_enter, m, nullptr,
                                           "_MaskedSendStream.__aenter__");
    ns["__aexit__"] = aio::async_function("__aexit__", {"self", "*exc_info"}, &masked_exit, m, nullptr,
                                          "_MaskedSendStream.__aexit__");
    return py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(&PyType_Type))(
        "_MaskedSendStream", py::make_tuple(py::handle(reinterpret_cast<PyObject*>(&PyBaseObject_Type))), ns);
}

// The protocol server's run (bound to it): learns the keys a session masks
// (DART_API_KEY's, else the keychain's: with DART_API_KEY set the keychain is
// not read), then runs the session with its write stream masked.
aio::Task<py::object> masked_run(py::object server, py::object read_stream, py::object write_stream, py::tuple rest,
                                 py::dict options) {
    failed_ordinarily([] { mask::learn_keys(import("velquin._keyring").attr("load")); });
    py::tuple args(3 + rest.size());
    args[0] = server;
    args[1] = read_stream;
    args[2] = state->masked_stream(write_stream);
    for (size_t i = 0; i < rest.size(); ++i) args[3 + i] = rest[i];
    py::object run = builtin("type")(server).attr("run");  // the SDK's own
    py::object pending = steal_checked(PyObject_Call(run.ptr(), args.ptr(), options.ptr()));
    co_return co_await pending;
}

// The module's names, defined at import.
void define_module(py::module_& m) {
    aio::init();
    state.init([&] {
        return State{m, module_attr("collections.abc", "Mapping"), py::none(), py::none(), py::none(), mask::KeyMasker()};
    });
    py::object FastMCP = module_attr("mcp.server.fastmcp", "FastMCP");
    m.attr("FastMCP") = FastMCP;
    m.attr("ToolError") = module_attr("mcp.server.fastmcp.exceptions", "ToolError");
    m.attr("ToolAnnotations") = module_attr("mcp.types", "ToolAnnotations");

    m.def("_is_null_branch", [](py::object b) { return is_null_branch(b); }, py::arg("branch"));
    m.def("_collapse_nullable", &collapse_nullable, py::arg("prop"));
    m.def("_accepts", [](py::object p, py::object t) { return accepts(p, t); }, py::arg("prop"),
          py::arg("json_type"));
    m.def("client_safe_input_schema", &client_safe_input_schema, py::arg("schema"));
    m.def("coerce_integer_strings", &coerce_integer_strings, py::arg("schema"), py::arg("arguments"));
    m.def("_same_value", [](py::object a, py::object b) { return same_value(a, b); }, py::arg("a"),
          py::arg("b"));
    m.def("_fmt_names", [](py::object names) { return fmt_names(names); }, py::arg("names"));
    m.def("_accepted_line", [](py::object p, py::object r) { return accepted_line(p, r); }, py::arg("props"),
          py::arg("required"));
    m.def("normalize_arguments", &normalize_arguments, py::arg("tool_name"), py::arg("schema"),
          py::arg("arguments"), py::kw_only(), py::arg("extra_aliases") = py::none(),
          py::arg("arg_hints") = py::none());

    m.attr("ALIAS_GROUPS") = py::make_tuple(py::make_tuple("code", "symbol", "ticker"),
                                            py::make_tuple("codes", "symbols", "tickers"),
                                            py::make_tuple("date", "event_date"));
    auto annotations = [](bool read_only, bool destructive, bool idempotent, bool open_world) {
        return ordered_dict({{"readOnlyHint", py::bool_(read_only)},
                             {"destructiveHint", py::bool_(destructive)},
                             {"idempotentHint", py::bool_(idempotent)},
                             {"openWorldHint", py::bool_(open_world)}});
    };
    m.attr("_READ_ONLY_ANNOTATIONS") = annotations(true, false, true, true);
    m.attr("_WRITE_ANNOTATIONS") = annotations(false, false, false, true);

    // class QuillFastMCP(FastMCP), made with type() so it is a genuine subclass.
    py::dict ns;
    ns["__module__"] = m.attr("__name__");
    ns["__qualname__"] = "QuillFastMCP";
    ns["__doc__"] = "FastMCP with client-safe tool schemas, read/write annotations and argument normalisation.";
    ns["__init__"] = aio::instance_method(py::cpp_function(&quill_init, py::name("_quill_init")));
    ns["check_write_tools"] =
        aio::instance_method(py::cpp_function(&check_write_tools, py::name("check_write_tools")));
    ns["_hints_for"] = aio::instance_method(
        py::cpp_function(&hints_for, py::name("_hints_for"), py::arg("self"), py::arg("name")));
    ns["list_tools"] = aio::async_function("list_tools", {"self"}, &list_tools, m, "List all available tools.",
                                           "QuillFastMCP.list_tools");
    ns["call_tool"] = aio::async_function("call_tool", {"self", "name", "arguments", "*args", "**kwargs"},
                                          &call_tool, m, "Call a tool by name with arguments.",
                                          "QuillFastMCP.call_tool");
    state->masked_stream = make_masked_stream(m);
    m.attr("_MaskedSendStream") = state->masked_stream;
    state->masked_run = aio::async_function(
        "run", {"self", "read_stream", "write_stream", "*args", "**kwargs"}, &masked_run, m,
        "Runs a session of the protocol server with every message it sends masked.", "_masked_run");
    py::object cls = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(&PyType_Type))(
        "QuillFastMCP", py::make_tuple(FastMCP), ns);
    state->cls = cls;
    m.attr("QuillFastMCP") = cls;
}

}  // namespace
}  // namespace velquin::callshape

PYBIND11_MODULE(_callshape, m) { velquin::callshape::define_module(m); }
