// The market lists: the exchange's listed-company page read into the market map
// (_market_parse.cpp) and the map's loading, cache and queries (_market.cpp).
#pragma once
#include <pybind11/pybind11.h>

#include <cstddef>
#include <string>
#include <vector>

namespace velquin::market {
namespace py = pybind11;

// `parse_corp_list(text, market_name)`: the stock code -> {"market", "sector",
// "product"} mapping of one page. `parser_error` is the class raised when the
// HTML parser builds no document from the text.
py::dict parse_corp_list(py::handle text, py::handle market_name, py::handle parser_error);

// One record read from a page (UTF-8), before it becomes Python objects.
struct Listing {
    std::string code, sector, product;
};

// Reading a page is bounded by its size: parsing, walking and the texts built
// from cells each have a budget proportional to the page. A page past one of
// them is unreadable and gives no listings (`readable` false).
struct PageRead {
    bool parsed = false;    // false: the parser built no document
    bool readable = true;   // false: a budget ran out
    std::vector<Listing> listings;
};

// An upper bound of the work libxml2's HTML parser spends on the attributes of
// the start tags of a text of `length` code points stored as PEP 393 `kind`.
double attribute_work(const void* data, int kind, size_t length);

}  // namespace velquin::market
