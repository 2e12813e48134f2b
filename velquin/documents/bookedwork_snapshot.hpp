// Backlog snapshot side of _bookedwork: contract-list rows, the column finders,
// the total and twin judgements, and the amount comparisons. The table readers
// it builds on live in bookedwork.hpp.
#pragma once
#include <optional>
#include <span>
#include <string_view>
#include <string>
#include <utility>
#include <vector>

namespace velquin::bookedwork::snapshot {

// Numbers of one table row: (column position, value), in the row's own order
// (ascending position when built from a table row).
using NumRow = std::vector<std::pair<long long, double>>;

// One contract or total row below a contract-list header.
struct DetailRow {
    std::vector<std::string> labels;  // non-number cells, stripped, empty ones left out
    NumRow nums;
    long long width = 0;              // number of cells of the table row
    std::string first;                // first label or ""
};

// The number at `col`, or null.
const double* num_at(const NumRow& row, long long col);

// |l - r| <= max(|l| * 1e-9, 0.01)
bool same_amount(double left, double right);
// false when either is <= 0; else |l - r| <= max(|l| * 1e-4, 0.01)
bool same_amount_rel(double left, double right);

// Position (in `values`) of the confirmed grand total, or nullopt.
inline constexpr int kMaxTotalRowsToCombine = 12;
std::optional<size_t> grand_total(const std::vector<double>& values);

bool total_cell_is_broken(const NumRow& total, const std::vector<const DetailRow*>& detail_rows,
                          long long col);

bool is_scenario_twin(const std::vector<std::string>& left, const std::vector<std::string>& right);

// Identity vote: (column or nullopt, rows examined).
inline constexpr double kIdentityMinValue = 100.0;
struct Vote {
    std::optional<long long> col;
    long long examined = 0;
};
Vote identity_backlog_column(const std::vector<const NumRow*>& rows);

extern const std::vector<std::string> kEndingColumnKeywords;
std::optional<long long> ending_column_index(std::span<const std::string_view> header);

std::optional<long long> named_backlog_column(size_t header_width, std::optional<long long> index,
                                              const std::vector<const DetailRow*>& detail_rows);

}  // namespace velquin::bookedwork::snapshot
