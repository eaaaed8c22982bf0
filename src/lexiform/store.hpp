// The record store: statistics kept from training, and the outer merges that combine
// them with the statistics of the table at hand. These merges run over one row per
// distinct key, never over the rows of the table.
#pragma once

#include <string>

#include "lexiform/keys.hpp"
#include "lexiform/rows.hpp"

namespace lexiform {

// store.get(name, None): a store given as None fails here, as a mapping would.
py::object stored_entry(py::handle store, py::handle name);
// store[name] = value.
void store_put(py::handle store, py::handle name, py::handle value);

// Outer merge of stored and current statistics on the key label(s), stored first.
py::object outer(py::handle stored, py::handle current, py::handle on);
// A stored frequency table may hold several missing keys (a counter keeps NaN objects
// apart): they are one key, with the sum of their counts.
py::object one_missing_key(py::handle table, py::handle key, py::handle count);
// Stored + current counts of the frequency encoders (current named name_2).
py::object add_counts(py::handle stored, py::handle current, py::handle on, py::handle name);
// Combining rule of `stat` for stored and current statistics (current named name_2); the
// mean's rule also keeps its weights in the store.
py::object combine_stat(const std::string &stat, py::handle stored, py::handle current, py::handle group_col,
                        py::handle name, const Keys &gkeys, py::handle store);

// The key columns of `table` as the merge that attached statistics left them
// (attach's merged_keys): a key the merge cast to another type is cast alike, as
// DataFrame.merge returns it. True when a key column was cast.
bool keep_merged_keys(py::handle table, const Columns &merged);

}  // namespace lexiform
