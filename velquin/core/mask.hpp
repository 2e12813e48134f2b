// Masking of DART API keys in every text that shows a failure: error texts,
// diagnosis details, reports, logs. One place, used by every module that shows
// such a text (Python callers reach it through `_safe._mask_keys`).
#pragma once
#include <functional>
#include <string>
#include <string_view>

#include "velquin/core/py.hpp"
#include "velquin/core/regex.hpp"

namespace velquin::mask {

// A `crtfc_key` value in any of the forms a failure text may quote it in: a
// query or form parameter (`crtfc_key=V`, also URL-encoded `crtfc_key%3DV`), a
// keyword argument (`crtfc_key='V'`) or a mapping entry (`'crtfc_key': 'V'`,
// JSON's `"crtfc_key": "V"`); any letter case, blanks allowed around the sign.
// The value runs up to white space, a quote or a separator.
extern const char* const kKeyValuePattern;
constexpr int kKeyValueFlags = re::IGNORECASE;

// An exact key is masked only when it is long enough not to be an ordinary
// word (DART keys have 40 characters).
constexpr size_t kExactKeyMin = 16;

// The keys in use in this process: a key read from the keychain or from a
// client's configuration is masked like the one in DART_API_KEY, wherever the
// text is made. The key lookups call `remember` with each key they hand out;
// the keys are kept in memory only (never written anywhere), shared by every
// module of the process (the interpreter's dictionary for extension state,
// accessed under the GIL), and bounded: the kRememberedMax most recently
// handed out. A key shorter than kExactKeyMin is not kept (it is never masked
// as an exact key). Needs the GIL; never raises an ordinary exception.
constexpr size_t kRememberedMax = 8;
void remember(py::handle key);
void remember(std::string_view key);
// Forgets every remembered key (a process that starts anew, for tests).
void forget_all();

// Learns the keys a session of this process is to mask before any lookup has
// handed one out: DART_API_KEY's, read now; and only when DART_API_KEY gives
// nothing, the keychain's, read once through `load` (the `load` of
// velquin._keyring, as the caller looks it up). A key in the environment hides
// the keychain: with one set, the keychain is not read. Both are remembered
// for the masking only; nothing of the keychain's answer is kept otherwise.
// Needs the GIL; what `load` raises ordinarily adds nothing, anything else
// passes.
void learn_keys(py::handle load);

// `text` with every `crtfc_key` value (found by `key_value`, the compiled
// kKeyValuePattern, e.g. a module's twin), the key of DART_API_KEY (read now),
// the keys remembered in this process and `key` (when given) reading "***".
// A key is found in any letter case (ASCII: DART keys are hexadecimal, and DART
// may echo one in capitals); runs to hide that overlap are hidden as one run, so
// nothing of the longer is left. Beside a shortening mark ("…" or "..."), where
// a text cut inside a key would leave a piece of it, each run shaped like a
// piece of a key (cut_piece_shaped) reads "***" once any key is known, whatever
// key it is a piece of, or none: what is shown never tells which characters of
// a key a piece matches. Every other byte of the text is kept, in its order.
// Needs the GIL.
std::string mask_keys(const re::Regex& key_value, std::string_view text, std::string_view key = {});

// `value` with every text in it read through `mask`: a str, the keys and items
// of the lists, tuples and dicts it holds, and the fields of the models in it
// (pydantic's: a type with `model_fields`, copied with `model_copy(update=...)`),
// to any depth, without recursion. A part holding nothing that `mask` changes is
// the very object given; a part that holds itself is kept where it recurs.
// Needs the GIL; what `mask` or a model raises passes.
py::object mask_texts(py::handle value, const std::function<std::string(std::string_view)>& mask);

// A piece of a key as it may stand beside a shortening mark: a run of at least
// kCutPieceMin ASCII hexadecimal digits (DART keys are hexadecimal, echoed in
// either letter case) holding both a letter and a digit. The shape alone
// decides: a number or a word beside a mark is no such run.
constexpr size_t kCutPieceMin = 8;
bool cut_piece_shaped(std::string_view run);

// `text` with every place `key` stands, in any ASCII letter case, reading
// "***"; every other byte kept. Needs nothing of Python.
std::string hide_key(std::string_view text, std::string_view key);

// Makes `parser` (an argparse.ArgumentParser) show its argument errors with
// every known key masked: argparse names the argument it refuses, and a key
// typed in the wrong place is such an argument. The text and exit status are
// argparse's own otherwise. `before` runs first when an error is shown (a
// lookup that remembers a stored key); what it raises ordinarily is passed
// over. Needs the GIL.
void mask_argument_errors(py::handle parser, std::function<void()> before = {});

// For modules that expose no pattern of their own: owns the compiled pattern.
class KeyMasker {
  public:
    KeyMasker();  // compiles the pattern; needs the GIL
    // `text` with every `crtfc_key` value, the key of DART_API_KEY (read now),
    // the remembered keys and `key` (when given) reading "***". Needs the GIL.
    std::string operator()(std::string_view text, std::string_view key = {}) const;
    const re::Regex& key_value() const { return key_value_; }

  private:
    re::Regex key_value_;
};

}  // namespace velquin::mask
