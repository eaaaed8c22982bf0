// Key factorisation: codes per row (-1 for a missing key, every missing value one key),
// the first row of every code and, on demand, the order of the key values. Shared by the
// group encoders and the grouped window operators.
#pragma once

#include <pybind11/numpy.h>

#include <cstdint>
#include <vector>

#include "lexiform/column.hpp"

namespace lexiform {

struct Keys {
    py::object values;           // the column's values (ndarray or extension array)
    I64 codes;                   // per row; -1 for a missing key
    int64_t k = 0;               // distinct non-missing keys
    std::vector<int64_t> first;  // first row of every code
    int64_t miss = -1;           // first row with a missing key, or -1
    std::vector<int64_t> perm;   // codes in the order of their key values (empty: code order)
    // Classes the kernels compare exactly as pandas' merge does (float64, int64, texts): a
    // merge against statistics built from these keys keeps them and matches every key.
    bool plain = false;
    // An object column holding other objects than texts: pandas' merge picks its rules
    // from the kinds of objects it sees.
    bool mixed = false;
    py::array objects;                // the contiguous object array of a mixed column
    std::vector<int64_t> rep_rows;    // rows standing for the keys in a merge (empty: first, miss)
    std::vector<int64_t> rep_of_row;  // per row, its entry in rep_rows

    const int64_t *c() const { return codes.data(); }
    int64_t size() const { return static_cast<int64_t>(codes.size()); }
    // Code of the r-th smallest key.
    int64_t at_rank(int64_t r) const { return perm.empty() ? r : perm[r]; }
    // Rank of every code.
    std::vector<int64_t> ranks() const;
    // Per-code values rearranged in key order (the order groupby gives its groups).
    template <typename T>
    std::vector<T> in_key_order(const std::vector<T> &per_code) const {
        std::vector<T> out(k);
        for (int64_t r = 0; r < k; ++r) out[r] = per_code[at_rank(r)];
        return out;
    }
};

// Codes of a column in order of first appearance; with `sorted`, also the order of the
// key values (the order groupby gives its groups). Kernel path: float64, int64 and object
// columns of text and numbers; pandas path (pd.factorize): every other column.
// KeyRows::None leaves `first` and `miss` out where the codes alone are wanted.
// Equality::Counter: the keys of a frequency counter, which the frequency tables hold:
// every hashable object is a key of its own unless equal to another (a Decimal NaN is
// one), only None and float NaN are missing. Where keys are neither texts nor numbers it
// leaves out the order of the key values.
enum class KeyRows { First, None };
enum class Equality { Pandas, Counter };
Keys factorize(const ColumnView &col, bool sorted, KeyRows rows = KeyRows::First, Equality eq = Equality::Pandas);

// What pandas does first with a key column decides its error for a repeated label.
enum class KeyUse {
    Grouper,  // df.groupby([label]): "Grouper for 'k' not 1-dimensional"
    MergeOn,  // df.merge(..., on=label): "The column label 'k' is not unique."
};
// df[label] as a key column: for a repeated label, pandas' own step raises its error.
ColumnView key_column(py::handle df, py::handle label, KeyUse use);

// Rows standing for the keys in a merge: one for every code (and, last, the first missing
// row when there is one); after split_by_kind, one for every key and kind of object.
std::vector<int64_t> representatives(const Keys &keys);
// Per row: its entry in representatives().
I64 rep_codes(const Keys &keys);
// Rows standing for every combination of each column's key (missing ones included) and,
// in a mixed column, kind of object: a merge over them then sees every kind of object the
// whole column holds (lib.infer_dtype decides its checks and casts on them) and matches a
// row missing one of several keys on the others. Left as it is where neither occurs.
void split_by_kind(Keys &keys, const std::vector<const Keys *> &columns);

// Frequency table in the form a frequency counter gives: every key once in order of first
// appearance, all missing keys as one key, then its count.
py::object frequency_table(const Keys &keys, py::handle key_label, py::handle count_label);
// Index of the groups a groupby over `keys` yields, named `label`.
py::object group_index(const Keys &keys, py::handle label);

}  // namespace lexiform
