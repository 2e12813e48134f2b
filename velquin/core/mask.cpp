#include "velquin/core/mask.hpp"

#include "velquin/core/py.hpp"
#include "velquin/core/text.hpp"

namespace velquin::mask {

const char* const kKeyValuePattern =
    R"re((crtfc_key['"]?\s*(?:[=:]|%3D)\s*['"]?)[^\s&'"#,;)\]}>%\u2026]+)re";

namespace {

void mask_exact(std::string& out, std::string_view key) {
    if (text::cp_len(key) < kExactKeyMin) return;
    std::string masked;
    size_t at = 0;
    for (size_t hit; (hit = out.find(key, at)) != std::string::npos; at = hit + key.size()) {
        masked.append(out, at, hit - at);
        masked += "***";
    }
    masked.append(out, at);
    out = std::move(masked);
}

}  // namespace

KeyMasker::KeyMasker() : key_value_(kKeyValuePattern, kKeyValueFlags) {}

std::string KeyMasker::operator()(std::string_view s, std::string_view key) const {
    return mask_keys(key_value_, s, key);
}

std::string mask_keys(const re::Regex& key_value, std::string_view s, std::string_view key) {
    std::string out = key_value.sub("\\g<1>***", s);
    std::string env_key;
    try {
        py::object env = env_get("DART_API_KEY");
        if (PyUnicode_Check(env.ptr())) env_key = text::strip(to_utf8(env));
    } catch (py::error_already_set& e) {
        if (!is_ordinary(e)) throw;
    }
    mask_exact(out, env_key);
    mask_exact(out, text::strip(key));
    return out;
}

}  // namespace velquin::mask
