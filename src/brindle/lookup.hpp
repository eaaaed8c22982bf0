// Label lookup of LabelEncoderWithOOV.transform: one hash lookup per label over the
// known classes instead of a NumPy membership scan, with NumPy's equality rules kept.
#pragma once

#include <pybind11/pybind11.h>

namespace brindle {

namespace py = pybind11;

// What transform hands to the base encoder, or what the base would have returned.
struct Substitution {
    py::list labels;   // each label of y when it is among classes, else the token
    py::object codes;  // set when the codes could be computed here exactly (text classes)
    py::list unseen;   // without a token: the labels that are not among classes, in y's order
};

// The labels of `y` in the order `for label in y` visits them.
py::list gather(py::handle y);

// Replaces every label (gathered from y) that `label in classes` would not find by
// `token`. Labels whose type cannot be matched exactly by hashing go through the
// interpreter's own membership test, one by one. A None token replaces nothing: the
// labels not found are listed in `unseen` instead, a NaN label counting as found when
// the classes hold a NaN (the base encoder knows NaN as one value).
Substitution substitute(py::handle classes, py::handle token, py::list labels);

// Raises the base encoder's ValueError for labels it has not seen, worded as the base
// words it for classes of this kind.
[[noreturn]] void raise_unseen(py::handle classes, py::list unseen);

// The base encoder's transform of `labels` with every code the label's last position in
// `classes`. The base finds numeric codes by a binary search that takes classes sorted, which
// an appended token need not keep; it still checks and converts the labels here, against the
// classes sorted with one entry per value. Empty for text classes, whose codes the base
// already takes by position.
py::object encode_by_position(py::object classes, py::handle labels);

// A float NaN (Python's or NumPy's).
bool is_nan_scalar(py::handle o);
// Whether a NumPy array of classes holds a NaN entry.
bool holds_nan(py::handle classes);

}  // namespace brindle
