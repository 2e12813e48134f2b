// Diagnostics of the DART API key, of recent tool failures and of the latest
// published version: what the three source files of the module share.
#pragma once
#include <string>
#include <string_view>
#include <utility>

#include "velquin/core/aio.hpp"
#include "velquin/core/mask.hpp"
#include "velquin/core/py.hpp"
#include "velquin/core/regex.hpp"
#include "velquin/core/state.hpp"

namespace velquin::diagnostics {
namespace py = pybind11;

// The detail cleaner's patterns. The module attributes are the host's
// re.Pattern objects; the cleaning runs on the PCRE2 twins of the same texts.
inline constexpr const char* kUrlPattern = R"(https?://\S+|\?\S*)";
inline constexpr const char* kPathPattern = R"([A-Za-z]:\\\S*|(?<![\w.])/(?:[\w.-]+/)+[\w.-]*)";
inline constexpr const char* kSecretChunkPattern =
    R"(\b[0-9A-Fa-f]{32,}\b|\b[A-Z2-7]{24,}\b|\b[A-Z2-7]{4,}(?:-[A-Z2-7]{2,}){3,}\b)";

inline constexpr const char* kEllipsis = "…";

struct State {
    py::module_ module;  // names that callers and tests may replace are read from it
    re::Twins patterns;  // _URL_RE, _PATH_RE, _SECRET_CHUNK_RE
    mask::KeyMasker masker;
    py::object diagnosis_cls;  // DartApiDiagnosis
    py::object recent_cls;     // RecentFailuresDiagnosis
    py::object fromisoformat;  // datetime.datetime.fromisoformat
    py::object mapping_abc;    // collections.abc.Mapping

    const re::Regex& url() const { return patterns[0]; }
    const re::Regex& path() const { return patterns[1]; }
    const re::Regex& secret() const { return patterns[2]; }
};
extern ModuleState<State> state;

// `module.name`, read now.
py::object attr(const char* name);

// A text with every crtfc_key value, the environment's key and `key` masked.
std::string mask_keys(std::string_view text, std::string_view key = {});
// The cleaned raw part of a detail line (may be empty); see `_detail_line`.
std::string clean_detail(std::string_view raw);
// `korean`, or `korean (cleaned raw)`.
py::object detail_line(py::object korean, std::string_view raw);
// Key-like chunks (and crtfc_key values, the environment's key) as "***".
std::string mask_secrets(std::string_view text);

// DartApiDiagnosis(...) with keyword arguments; null handles stay at their defaults.
struct Verdict {
    py::object status, storage, key_tail_masked, error_code, message, category, detail;
};
py::object make_diagnosis(const Verdict& v);

// `a, b = value` with the host's errors for a value that does not unpack in two.
std::pair<py::object, py::object> unpack2(py::handle value);

// Registration of each part's names on the module (called in this order).
void define_offline(py::module_& m);
void define_online(py::module_& m);
void define_recent(py::module_& m);
void define_version_lookup(py::module_& m);

}  // namespace velquin::diagnostics
