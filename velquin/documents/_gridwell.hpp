// Document tables of DART disclosure documents: the span-aware text grid of
// every table (nested ones included) with the context read around it. The C++
// side works without the GIL; only the record objects need the host.
#pragma once
#include <memory>
#include <string>
#include <unordered_map>
#include <string_view>
#include <vector>

#include "velquin/core/regex.hpp"
#include "velquin/core/xml.hpp"

namespace velquin::gridwell {

using Row = std::vector<std::string>;

struct Table {
    std::string caption;
    std::vector<Row> rows;
    std::string basis;
    std::string unit_hint;
    std::string intro;
};

// `_UNIT_NOTE_RE`. Python sees the host's re.Pattern; the walk matches with
// its PCRE2 twin, compiled once by the module's init (init_patterns, with the
// GIL) and only read afterwards (GIL-free, any number of threads).
inline constexpr const char* kUnitNotePattern = "\\(\\s*단위\\s*[:：][^)]{0,40}\\)";
void init_patterns();
const re::Regex& unit_note_re();
// The first (leftmost) unit note in `s`, as matched; "" when there is none.
std::string unit_note_search(std::string_view s);
// `s` with every unit note removed (re.sub with "").
std::string unit_note_remove(std::string_view s);

// The payloads of the input: the input itself unless it starts with "PK";
// else the ".xml" members of the archive in order, or nothing at all when the
// archive cannot be read whole. `needs_host`: see zip::read_members.
std::vector<std::string> xml_payloads(std::string_view raw, bool& is_archive, bool& needs_host);

// Documents are read into the compact tree of core/xml.
using Tree = xml::Tree;
using Ref = xml::Tree::Ref;

std::vector<Row> extract_rows(const Tree& t, Ref table);
bool holds_data_table(const Tree& t, Ref element);
std::string table_caption(const Tree& t, Ref table);
std::string nearby_unit_note(const Tree& t, Ref table);
std::string intro_text(const Tree& t, Ref table);
std::string document_label(const Tree& t, Ref root);

// Section titles are looked up for every table of a document; the finder
// remembers what it has seen, so the lookups of one document cost linear time
// however deep or wide the document is.
class SectionTitles {
  public:
    explicit SectionTitles(const Tree& t) : t_(t) {}
    std::string nearest(Ref element);

  private:
    const std::string* scan_back(Ref from);  // from and its preceding siblings
    const Tree& t_;
    std::vector<std::unique_ptr<std::string>> store_;
    std::unordered_map<Ref, const std::string*> back_;
    std::unordered_map<Ref, const std::string*> up_;
};
std::string financial_basis(std::string_view section_title, std::string_view document_label);

// Tables of one parsed payload, in document order.
void extract_document(const Tree& t, std::vector<Table>& out);
// Parses one payload (recover, huge tree) and appends its tables; false when
// it does not parse.
bool extract_payload(std::string_view payload, std::vector<Table>& out);

}  // namespace velquin::gridwell
