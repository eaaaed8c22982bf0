"""LabelEncoderWithOOV: unseen labels coded as the out-of-vocabulary token."""

import copy
import importlib
import inspect
import pickle
import warnings

import numpy as np
import pandas as pd
import pytest
from sklearn.base import clone
from sklearn.exceptions import NotFittedError
from sklearn.preprocessing import LabelEncoder

from conftest import PKG
from oracle.brindle import PerLabelEncoder as Reference

brindle = importlib.import_module("module.dataprocess.brindle")
E = brindle.LabelEncoderWithOOV


def test_unseen_labels_keep_one_code_across_calls():
    e = E().fit(["l0", "l1"])
    assert e.transform(["l0", "u"]).tolist() == [0, 2]
    assert e.classes_.tolist() == ["l0", "l1", "OOV"]
    # The token joins the classes once: later calls code unseen labels the same way.
    assert e.transform(["u"]).tolist() == [2]
    assert e.transform(["v", "l1"]).tolist() == [2, 1]
    assert e.classes_.tolist() == ["l0", "l1", "OOV"]
    assert e.inverse_transform([2, 0]).tolist() == ["OOV", "l0"]


def test_stored_encoder_with_repeated_tokens_does_not_grow():
    # Encoders written by earlier versions can hold the token several times; text labels
    # are coded by their last position.
    e = E().fit(["a", "b"])
    e.classes_ = np.array(["a", "b", "OOV", "OOV"], dtype=object)
    assert e.transform(["zz", "OOV", "a"]).tolist() == [3, 3, 0]
    assert len(e.classes_) == 4


@pytest.mark.parametrize("y", [
    [1, 5, 2, 5.5],
    [1, np.float32(5), 2, 5.5],  # a label the hash tables cannot place: the base's own path
    pd.Series([1, 5, 2, 6]),
])
def test_numeric_codes_are_positions_when_the_token_sorts_first(y):
    e = E(oov_token=-1).fit([2, 1])
    codes = e.transform(y)
    assert e.classes_.tolist() == [1, 2, -1]
    assert codes.tolist() == [0, 2, 1, 2]
    assert e.inverse_transform(codes).tolist() == [1, -1, 2, -1]


@pytest.mark.parametrize("fit_y,classes", [
    ([0.5, np.nan, 1.0], [0.5, 1.0, np.nan]),  # fitted with a NaN: the token is held already
    ([1.0, 0.5], [0.5, 1.0, np.nan]),          # joins once
])
@pytest.mark.parametrize("token", [np.nan, float("nan"), np.float32("nan")])
def test_nan_token_joins_once(fit_y, classes, token):
    e = E(oov_token=token).fit(fit_y)
    for _ in range(3):
        assert e.transform([7.0, np.nan, 1.0, np.float32(0.5)]).tolist() == [2, 2, 1, 0]
        np.testing.assert_array_equal(e.classes_, classes)


REPEATED = np.tile([3, 1, 2, -1], 5).tolist()  # every class five times, the last copies at 16..19


@pytest.mark.parametrize("classes,y,codes", [
    ([1, 2, -1, -1], [5, 2], [3, 1]),
    ([1, 2, -1, -1], [np.float32(5), 2], [3, 1]),
    (REPEATED, [3, 1, 2, 7], [16, 17, 18, 19]),
    # A label the hash tables cannot place: the classes are sorted, and only a stable
    # sort keeps each class's copies in the order that leaves the last one last.
    (REPEATED, [np.float32(3), 1, 2, 7], [16, 17, 18, 19]),
])
def test_stored_numeric_classes_with_repeated_entries_code_the_last_position(classes, y, codes):
    e = E(oov_token=-1).fit([1, 2])
    e.classes_ = np.array(classes)
    assert e.transform(y).tolist() == codes
    assert e.classes_.tolist() == classes


@pytest.mark.parametrize("y,codes", [([], []), (["OOV", "a"], [2, 0])])
def test_empty_input_and_label_equal_to_token(y, codes):
    e = E().fit(["a", "b"])
    out = e.transform(y)
    assert isinstance(out, np.ndarray) and out.tolist() == codes
    assert e.classes_.tolist() == ["a", "b", "OOV"]


def test_custom_token_and_none_token():
    e = E(oov_token="<unk>").fit(["x", "y"])
    assert e.transform(["q", "y"]).tolist() == [2, 1]
    assert e.inverse_transform([2]).tolist() == ["<unk>"]

    n = E(oov_token=None).fit(["x", "y"])
    assert n.transform(["y", "x"]).tolist() == [1, 0]
    assert n.classes_.tolist() == ["x", "y"]
    with pytest.raises(ValueError, match="previously unseen labels"):
        n.transform(["q"])


OBJECT_WITH_NAN = pd.Series(["a", np.nan], dtype=object)

# Without a token the encoder is the base encoder: an unseen label is refused, for every
# dtype of classes. Where scikit-learn's own encoder refuses the labels too, both say the
# same; elsewhere it converts the labels to the classes' dtype first and codes what the
# conversion makes of them (True for "zz", 2 for 2.5, the text "None" for None).
UNSEEN = [
    # fit_y, y, what the message shows, whether scikit-learn refuses alike
    ([False, True], [True, "zz"], "['zz']", False),
    ([False, True], [True, 2], "[2]", False),
    ([1, 2], [2, 7], "[7]", True),
    ([1, 2], [2, 2.5], "[2.5]", False),
    ([1, 2], [2, "zz"], "['zz']", False),
    ([1.0, 2.0], [5.0, 2.0, 3.0, 5.0], "[3.0, 5.0]", True),
    ([0.0, np.nan], [np.nan, 5.0], "[5.0]", True),
    ([0.0, 1.0], [np.nan, 0.0], "[nan]", True),
    (["None", "a"], ["zz"], "'zz'", True),
    (["a", "b"], ["a", None], "None", False),
    (["ab", "cd"], ["ab", "zz", "yy"], "'zz'", True),
    (OBJECT_WITH_NAN, ["a", "zz", np.nan], "'zz'", True),
]


@pytest.mark.parametrize("fit_y,y,shown,as_base", UNSEEN)
def test_no_token_refuses_unseen_labels(fit_y, y, shown, as_base):
    e = E(oov_token=None).fit(fit_y)
    before = e.classes_
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", FutureWarning)  # NumPy comparing numbers with a text
        with pytest.raises(ValueError) as ours:
            e.transform(y)
    assert str(ours.value) == f"y contains previously unseen labels: {shown}"
    assert e.classes_ is before
    if as_base:
        with pytest.raises(ValueError) as base:
            LabelEncoder().fit(fit_y).transform(y)
        assert str(base.value) == str(ours.value)


@pytest.mark.parametrize("fit_y,y", [
    ([False, True], [True, False, 1, 0.0]),
    ([1, 2], [2, 1, 2.0, True]),
    ([0.0, np.nan], [np.nan, 0.0, -0.0, np.float32("nan")]),
    (OBJECT_WITH_NAN, [np.nan, "a"]),
    (["x", "y"], pd.Series(["y", "x"])),
    (["x", "y"], []),
])
def test_no_token_codes_known_labels_as_the_base(fit_y, y):
    e = E(oov_token=None).fit(fit_y)
    before = e.classes_
    codes, base = e.transform(y), LabelEncoder().fit(fit_y).transform(y)
    assert codes.tolist() == base.tolist()
    assert e.classes_ is before


def test_fit_and_fit_transform_add_no_token():
    e = E()
    assert e.fit(["b", "a"]) is e
    assert e.classes_.tolist() == ["a", "b"]
    assert E().fit_transform(["b", "a", "b"]).tolist() == [1, 0, 1]


@pytest.mark.parametrize("token,y,error", [
    ("OOV", ["a"], AttributeError),
    ("OOV", [], AttributeError),
    (None, ["a"], AttributeError),
    # Without a token nothing reads the classes before the labels: the base decides.
    (None, [], NotFittedError),
    (None, None, TypeError),
])
def test_unfitted_transform(token, y, error):
    with pytest.raises(error):
        E(token).transform(y)


@pytest.mark.parametrize("fit_y,stored", [
    (["a", "b"], "5"),           # fixed-width text classes hold the integer as a text
    (pd.Series(["a", "b"]), 5),  # object classes hold it as it is
])
def test_token_of_another_type_joins_once(fit_y, stored):
    e = E(5).fit(fit_y)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", FutureWarning)  # NumPy comparing texts with an integer
        for _ in range(3):
            assert e.transform(["zz", "a", 5]).tolist() == [2, 0, 2]
    assert e.classes_.tolist() == ["a", "b", stored]


class RecordingNumpy:
    """NumPy, with `append` recorded and its result passed through `make`."""

    def __init__(self, make):
        self.calls, self.make = [], make

    def __getattr__(self, name):
        return getattr(np, name)

    def append(self, arr, value):
        self.calls.append(value)
        return self.make(np.append(arr, value))


@pytest.mark.parametrize("make,outcome", [
    (lambda grown: grown, [0, 2]),
    # A list for classes: membership is the list's, and the base then finds no dtype.
    (lambda grown: grown.tolist(), AttributeError),
])
def test_token_is_appended_by_the_module_numpy(monkeypatch, make, outcome):
    rebound = RecordingNumpy(make)
    monkeypatch.setattr(brindle, "np", rebound)
    e = E("T").fit(["a", "b"])
    if outcome is AttributeError:
        with pytest.raises(AttributeError, match="dtype"):
            e.transform(["a", "zz"])
    else:
        assert e.transform(["a", "zz"]).tolist() == outcome
    assert rebound.calls == ["T"]
    assert list(e.classes_) == ["a", "b", "T"]


def test_own_methods_take_their_argument_by_keyword():
    e = E(oov_token="T").fit(y=["b", "a"])
    assert e.transform(y=["a", "zz"]).tolist() == [0, 2]
    assert e.classes_.tolist() == ["a", "b", "T"]
    for call in (lambda: e.transform(), lambda: e.transform(X=["a"]), lambda: e.fit()):
        with pytest.raises(TypeError, match=r"^(transform|fit)\(\) takes exactly 2 positional arguments \(1 given\)$"):
            call()


def test_scikit_learn_parameter_machinery():
    assert str(inspect.signature(E)) == "(oov_token='OOV')"
    assert E().get_params() == {"oov_token": "OOV"}
    assert repr(E()) == "LabelEncoderWithOOV()"
    assert repr(E("UNK")) == "LabelEncoderWithOOV(oov_token='UNK')"
    token = ["not", "a", "text"]
    c = clone(E(oov_token=token))
    assert type(c) is E and c.oov_token == token
    assert E().set_params(oov_token="X").oov_token == "X"
    assert (E.__module__, E.__qualname__, E.__bases__) == (
        "orbilux.module.dataprocess.brindle", "LabelEncoderWithOOV", (LabelEncoder,))


def test_pickles_under_both_module_names(py_run, tmp_path):
    e = E().fit(["a", "b"])
    e.transform(["c"])
    data = pickle.dumps(e, protocol=0)
    qualified = b"corbilux.module.dataprocess.brindle\nLabelEncoderWithOOV\n"
    assert qualified in data
    (tmp_path / "qualified.pkl").write_bytes(pickle.dumps(e))
    (tmp_path / "short.pkl").write_bytes(
        data.replace(qualified, b"cmodule.dataprocess.brindle\nLabelEncoderWithOOV\n"))
    check = """
        import pickle, sys
        def load(name):
            with open(name, "rb") as fh:
                return pickle.load(fh)
        """
    # Only the package importable: the qualified name resolves.
    out = py_run(check + """
        e = load("qualified.pkl")
        print(type(e).__module__, e.classes_.tolist(), e.transform(["zz"]).tolist())
        """, cwd=tmp_path)
    assert out.stdout.strip() == "orbilux.module.dataprocess.brindle ['a', 'b', 'OOV'] [2]"
    # The package folder on the search path (as the main module arranges): both resolve,
    # to one class.
    out = py_run(check + """
        sys.path.append(sys.argv[1])
        s = load("short.pkl")
        q = load("qualified.pkl")
        assert type(s) is type(q)
        assert sys.modules["module.dataprocess.brindle"] is sys.modules["orbilux.module.dataprocess.brindle"]
        print(s.oov_token, s.transform(["a", "zz"]).tolist(), len(s.classes_))
        """, cwd=tmp_path, args=[PKG])
    assert out.stdout.strip() == "OOV [0, 2] 3"


# --- the hashed transform against the per-label path


class Odd:
    """Equal to everything: no hash can predict it."""

    def __eq__(self, other):
        return True

    __hash__ = object.__hash__


TEXT = ["a", "b", "na", "é", "\U0001f600"]
CASES = {
    "text column": (pd.Series(TEXT), "OOV", pd.Series(["a", "zz", "na", "\U0001f600", "OOV", "é"] * 3)),
    "text list, fixed-width classes": (TEXT, "OOV", ["b", "zz", "a"]),
    "fixed-width labels": (TEXT, "OOV", np.array(["b", "zz", "a"])),
    "object array": (TEXT, "OOV", np.array(["b", None, 1, np.nan, "a"], dtype=object)),
    "tuple and generator": (TEXT, "OOV", ("a", "q")),
    "trailing NUL": (TEXT, "OOV", ["a\x00", "a", "b\x00\x00", "\x00"]),
    "str subclass": (TEXT, "OOV", [np.str_("a"), np.str_("zz")]),
    "token is a known label": (TEXT, "na", ["zz", "na", "b"]),
    "token None, known labels": (TEXT, None, ["b", "a"]),
    "token None, unseen label": (TEXT, None, ["b", "zz"]),
    "token None, booleans": ([True, False], None, [True, 0, "zz", None]),
    "token None, integers": ([3, 1, 2], None, [1, 2.0, 7, 2.5, np.float32(3)]),
    "token None, floats with NaN": ([0.5, np.nan], None, [np.nan, 0.5, 9.0]),
    "token None, known NaN": ([0.5, np.nan], None, [np.nan, np.float32("nan"), 0.5]),
    "numbers, text token": ([3, 1, 2], "OOV", [1, 2, 7, "1"]),
    "numbers, number token": ([3, 1, 2], -1, [1, 2.0, True, np.int64(3), 7, 2**63, 2**70, 1.5, "1", np.float32(2)]),
    "floats, number token": ([0.5, 0.0, 2.0, np.nan], -1.0,
                             [0.5, -0.0, 2, False, np.float64(0.5), np.nan, 1e300, 2**63, "0.5"]),
    "large integers against floats": ([2**60, 2**60 + 1], -1, [float(2**60), 2**60 + 1, 2.0**60 + 1]),
    "integer column": ([3, 1, 2], -1, pd.Series([1, 5, 3])),
    "categorical column": (TEXT, "OOV", pd.Series(["a", "zz"], dtype="category")),
    "empty": (TEXT, "OOV", []),
    "mixed column, unsorted index": (pd.Series(TEXT, dtype=object), "OOV",
                                     pd.Series(["a", 1, None, np.nan, True, 2.5, "b"], index=[5, 3, 9, 1, 0, 2, 7])),
    "integer token, text classes": (TEXT, 5, ["a", "zz", 5, "5"]),
    "token sorting first": ([3, 1, 2], -1, [1, 7, 3, -1, 2.0, True]),
    "token sorting first, labels the tables cannot place": ([3, 1, 2], -1, [1, 7, np.float32(3), np.int8(2)]),
    "token sorting between floats": ([0.5, 3.0], 1.0, [3.0, 2.0, 0.5, np.nan]),
    "NaN token": ([0.5, np.nan], np.nan, [0.5, np.nan, 9.0]),
    "NaN token, NaN-free classes": ([2.0, 1.0], np.nan, [2.0, np.nan, 9.0, np.float32(1)]),
    "boolean classes": ([True, False], -1, [True, 2, False]),
}


def _run(encoder, y):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        try:
            out = encoder.transform(y)
        except Exception as exc:  # the two paths must fail alike
            return ("error", type(exc), str(exc))
    return ("ok", out.dtype, out.tolist())


@pytest.mark.parametrize("case", list(CASES))
def test_same_codes_and_classes_as_the_per_label_path(case):
    fit_y, token, y = CASES[case]
    ours, ref = E(token).fit(fit_y), Reference(token).fit(fit_y)
    for _ in range(2):  # the second call starts from the classes the first one left
        assert _run(ours, copy.copy(y)) == _run(ref, copy.copy(y))
        assert ours.classes_.dtype == ref.classes_.dtype
        assert ours.classes_.tolist() == ref.classes_.tolist() or (
            pd.isna(ours.classes_).any() and np.array_equal(ours.classes_, ref.classes_, equal_nan=True))


@pytest.mark.parametrize("classes", [
    np.array(["a", 1, None, 2.5, True], dtype=object),
    np.array(["a", Odd()], dtype=object),
    np.array(["a", np.str_("b")], dtype=object),
    np.array([[1, 2]]).ravel().astype(np.int32),
    ["a", 1, None],
])
def test_classes_set_by_hand(classes):
    y = ["a", "b", 1, 2.5, None, "zz", 2]
    ours, ref = E(), Reference()
    ours.classes_, ref.classes_ = classes.copy(), classes.copy()
    assert _run(ours, y) == _run(ref, y)
    assert ours.classes_.tolist() == ref.classes_.tolist()
