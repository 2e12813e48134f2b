// A budget of work for a reader of outside input: positions of a grid, bytes
// of text built or copied, steps of a scan. Every reader sizes its budgets in
// proportion to its input (where it states why) and takes from them while its
// output grows, so that no input can make it run out of memory or time; past
// a budget the input counts as unreadable.
#pragma once
#include <cstdint>

namespace velquin {

struct Budget {
    uint64_t left;
    bool exceeded = false;  // a step has asked for more than was left
    // Takes `n`; false (and nothing left) when that is more than is left.
    bool take(uint64_t n) {
        if (n > left) {
            exceeded = true;
            left = 0;
            return false;
        }
        left -= n;
        return true;
    }
};

}  // namespace velquin
