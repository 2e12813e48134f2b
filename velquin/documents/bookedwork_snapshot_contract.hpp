// Contract-detail reader of the backlog snapshot: one contract list of a
// periodic report read into its backlog amount, with the evidence of how it was
// read and a warning for every row or total it set aside or reinterpreted.
// Plain C++ over a converted table; bookedwork_snapshot.cpp turns the result
// into the module's record.
#pragma once
#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "velquin/documents/bookedwork.hpp"

namespace velquin::bookedwork::snapshot {

// Texts that the contract reader and the single-row snapshot share (the first
// two are also module constants).
inline constexpr std::array<std::string_view, 7> kDetailHeaderWords = {"품목",   "발주처", "구분",  "현장명",
                                                                       "공사명", "사업명", "계약명"};
inline constexpr const char* kAssumedUnitWarning =
    "표에 단위 표기가 없어 억원으로 가정했습니다. 원문 대조가 필요합니다.";
inline constexpr const char* kAssumedUnitLabel = "표기 없음(억원 가정)";
inline constexpr const char* kUntitled = "무제";

// What the reader makes of one table: nothing, a list whose amount columns
// fail the identity check, or the table's amount with its evidence.
struct DetailResult {
    enum Kind { None, Failed, Record } kind = None;
    std::vector<std::string> keys;  // distinct, in the order found
    std::string caption;            // cut to 80
    std::string unit;
    bool unit_declared = false;
    bool foreign = false;
    long long source_rows = 0;
    long long rows_used = 0;
    double raw_sum = 0.0;
    double eok_sum = 0.0;
    bool stated_total = false;
    double max_detail = 0.0;
    std::vector<std::string> warnings;
};

DetailResult contract_detail(const Table& table, bool allow_rollforward);

}  // namespace velquin::bookedwork::snapshot
