// The company-code directory: DART's list of every company with its 8-digit
// code, names, stock code and date of last change, read from DART's
// company-code archive, kept as a cache file and held as three indexes.
//
// Pieces shared by the module's source files:
//   * reading the archive and the XML document, without the GIL
//     (_firmindex_parse.cpp);
//   * the CorpEntry record, the indexes and the name search
//     (_firmindex_index.cpp);
//   * the module itself: state, loading, cache file, queries, diagnosis and
//     repair (_firmindex.cpp).
#pragma once
#include <pybind11/pybind11.h>

#include "velquin/core/mask.hpp"
#include "velquin/core/regex.hpp"
#include "velquin/core/state.hpp"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velquin::firmindex {
namespace py = pybind11;

// ---------------------------------------------------------------------------
// Parsing (no Python objects; run with the GIL released)
// ---------------------------------------------------------------------------

enum Field : int { kCorpCode = 0, kCorpName, kCorpEngName, kStockCode, kModifyDate, kFieldCount };
// The fields' names: CorpEntry's fields and the document's element tags.
inline constexpr const char* kFieldNames[kFieldCount] = {"corp_code", "corp_name", "corp_eng_name", "stock_code",
                                                         "modify_date"};

// One `list` element: each field's own text, stripped of white space, as a
// slice of the arena of its Entries.
struct RawEntry {
    uint32_t off[kFieldCount];
    uint32_t len[kFieldCount];
};

struct Entries {
    std::string arena;
    std::vector<RawEntry> items;
    std::string_view field(const RawEntry& e, int f) const {
        return std::string_view(arena).substr(e.off[f], e.len[f]);
    }
};

// Why a document could not be read: the parser's message with its line and
// column ("..., line L, column C"), as the strict parser reports it.
struct ParseError {
    std::string message;
    int line = 0, column = 0;
};

// Parses the company-code document strictly (no recovery, no DTD loading, no
// entity expansion, no network, the parser's default size limits) and
// collects every `list` child of the root, handing them over in document
// order, in chunks of about `chunk_items` entries, to `publish` (called on the
// parsing thread). Stops early once `stop` is set. Returns false and fills
// `error` on a malformed document (what was published is then to be dropped).
// Initialises the XML library; once, before any parse (module import).
void init_parser();
bool parse_entries(std::string_view xml, size_t chunk_items, const std::function<void(Entries&&)>& publish,
                   const std::atomic<bool>& stop, ParseError& error);

// The archive's first member (central-directory order), read whole.
struct MemberRead {
    enum Status { Ok, NotZip, Empty, Unreadable, TooLarge, NeedsHost } status = NotZip;
    std::string data;
    std::string name;  // the member's name as stored (Unreadable, TooLarge)
};
// The cap on the unpacked document (DART's is a few tens of MB).
inline constexpr uint64_t kMemberLimit = 256ull * 1024 * 1024;
MemberRead read_first_member(std::string_view archive);

// ---------------------------------------------------------------------------
// Records, indexes and the module state (GIL held)
// ---------------------------------------------------------------------------

// Where CorpEntry keeps its five fields.
struct EntryLayout {
    py::object type;  // the class
    Py_ssize_t offset[kFieldCount] = {};
};

// The name search's side index: the keys of one `_by_name_lower` dict, in its
// order, as one buffer of code units (2 bytes each, or 4 when a key needs
// them), each key followed by a 0 unit. The dict is watched while held: any
// change to it makes the side index stale.
struct SideIndex {
    py::object dict;
    bool stale = true;
    bool wide = false;                 // 4-byte units
    std::vector<uint16_t> units16;
    std::vector<uint32_t> units32;
    std::vector<uint32_t> starts;      // first unit of each key (+ one past the last)
    std::vector<PyObject*> values;     // the dict's lists, borrowed while not stale
    SideIndex() = default;
    SideIndex(SideIndex&&) = default;
    SideIndex& operator=(SideIndex&&) = default;
    ~SideIndex();
    void clear();  // unwatches the dict and drops everything
};

struct State {
    py::object module;
    py::object parse_xml, build_indexes;  // the module's own (callers may replace the attributes)
    py::object xml_error;  // XMLSyntaxError
    re::Twins patterns;    // _BODY_SECRET_RE
    mask::KeyMasker masker;
    EntryLayout entry;
    SideIndex side;
};
extern ModuleState<State> state;

// Makes the CorpEntry class (a frozen, slotted dataclass made by the host,
// with `is_listed` and `to_dict`) and finds where its fields live.
EntryLayout make_corp_entry_class(py::module_& m);

// The three indexes of a directory, built record by record.
struct Indexes {
    py::dict by_code, by_stock, by_name;
};
class IndexBuilder {
  public:
    // Adds one record (any object with the five fields and is_listed).
    void add(PyObject* entry);
    Indexes finish() { return std::move(ix_); }

  private:
    Indexes ix_;
};

// Turns parsed entries into CorpEntry records, chunk by chunk; texts that
// repeat (dates, stock codes) share one object. With an IndexBuilder, each
// new record goes into it as well.
class RecordMaker {
  public:
    RecordMaker();
    ~RecordMaker();
    RecordMaker(const RecordMaker&) = delete;
    RecordMaker& operator=(const RecordMaker&) = delete;
    void add(const Entries& chunk, IndexBuilder* also = nullptr);
    // The records made so far, in order, as a new list.
    py::list finish();

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// Keeps the cyclic collector from running while a directory's objects are
// made (nothing among them is garbage); restores its state on every way out.
class CollectorPaused {
  public:
    CollectorPaused() : was_on_(PyGC_Disable()) {}
    ~CollectorPaused() {
        if (was_on_) PyGC_Enable();
    }
    CollectorPaused(const CollectorPaused&) = delete;
    CollectorPaused& operator=(const CollectorPaused&) = delete;

  private:
    int was_on_;
};

// `is_listed` of any record: the stock code is a non-empty text that is not
// all white space.
bool entry_is_listed(PyObject* entry);
// A field of any record (fast for CorpEntry itself).
py::object entry_field(PyObject* entry, Field f);

// The three new indexes of a sequence of records.
Indexes build_indexes(py::handle entries);
// Makes the side index of a name index about to be installed (so that the
// first search is as fast as the next ones).
void prepare_search(const py::dict& by_name);

// The name search's partial matches in `by_name` (the dict read from the
// module now) for the lower-cased query `key` (non-empty): the records of
// every name other than `key` that contains it, names in the dict's order,
// each name's records in theirs. Runs no Python code of a record's (the
// ranking that reads them comes after, on a list of its own).
py::list partial_matches(py::dict by_name, py::str key);

// Registers the dict watcher that keeps side indexes honest (once per process).
void init_search();

}  // namespace velquin::firmindex
