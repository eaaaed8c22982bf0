"""The feature-name parser: split_features and is_combination_feature."""

import random
from collections import Counter

import pytest

import lexiform as L
from oracle import grammar as ref


@pytest.mark.parametrize(
    "name, parts",
    [
        ("add###a|||b$$$", ["add", "a", "b"]),
        ("sine###x$$$", ["sine", "x"]),
        ("aggregate###mean|||v|||g$$$", ["aggregate", "mean", "v", "g"]),
        # only depth-one separators split
        ("add###sine###x$$$|||b$$$", ["add", "sine###x$$$", "b"]),
        ("add###add###a|||b$$$|||c$$$", ["add", "add###a|||b$$$", "c"]),
        ("add###a|||add###b|||c$$$$$$", ["add", "a", "add###b|||c$$$"]),
        ("tcorrelation###sine###x$$$|||add###a|||b$$$|||10$$$",
         ["tcorrelation", "sine###x$$$", "add###a|||b$$$", "10"]),
        # four or more operands: the third text spans first to last separator
        ("op###a|||b|||c|||d$$$", ["op", "a", "b|||c", "d"]),
        ("op###a|||b|||c|||d|||e$$$", ["op", "a", "b|||c|||d", "e"]),
        # every start of three bars at depth one is a separator
        ("op###a||||b$$$", ["op", "a", "", "b"]),
        ("op###a|||||b$$$", ["op", "a", "", "b"]),
        ("op###a||b$$$", ["op", "a||b"]),
        # no head marker
        ("plain_column", ["", ""]),
        ("", ["", ""]),
        ("###", ["", ""]),
        ("ab###", ["ab", ""]),
        # depth never back to zero
        ("op###a", ["op", ""]),
        ("op###a|||b", ["op", "a", ""]),
        ("op###sine###x$$$", ["op", ""]),
        # trailing text, two top-level lists
        ("op###a$$$xyz", ["op", "a"]),
        ("a###b$$$c###d$$$", ["a", "b$$$c###d"]),
        # single marker characters that do not form a marker
        ("o#p###a$b|||c|d$$$", ["o#p", "a$b", "c|d"]),
        ("add###ä|||日本$$$", ["add", "ä", "日本"]),
        ("op###😀|||b$$$", ["op", "😀", "b"]),
    ],
)
def test_split_features(name, parts):
    out = L.split_features(name)
    assert type(out) is list and out == parts
    assert all(type(p) is str for p in out)


def test_split_features_by_keyword_and_fresh_list():
    a = L.split_features(key="add###a|||b$$$")
    b = L.split_features("add###a|||b$$$")
    assert a == b and a is not b


@pytest.mark.parametrize(
    "name, message",
    [
        ("x$$$", "pop from empty list"),
        ("$$$", "pop from empty list"),
        ("op###a$$$$$$", "pop from empty list"),
        ("op###a$$$b$$$", "pop from empty list"),
        # a marker character that runs into the end of the name
        ("abc#", "string index out of range"),
        ("ab##", "string index out of range"),
        ("ab####", "string index out of range"),
        ("op###a|||b$$$|", "string index out of range"),
        ("op###a|||b$$$||", "string index out of range"),
        ("op###a$", "string index out of range"),
        ("op###a$$$$", "string index out of range"),
        ("op###a||", "string index out of range"),
        # the bars of a separator are examined even at depth zero
        ("a||", "string index out of range"),
        ("#", "string index out of range"),
    ],
)
def test_split_features_index_errors(name, message):
    with pytest.raises(IndexError) as exc:
        L.split_features(name)
    assert str(exc.value) == message


class Text(str):
    pass


@pytest.mark.parametrize("value, type_name", [(Text("add###a|||b$$$"), "Text"), (None, "NoneType"),
                                              (b"add###a$$$", "bytes"), (3, "int")])
def test_split_features_wants_exact_text(value, type_name):
    with pytest.raises(TypeError) as exc:
        L.split_features(value)
    assert str(exc.value) == f"Argument 'key' has incorrect type (expected str, got {type_name})"


def test_split_features_argument_count():
    with pytest.raises(TypeError, match=r"^split_features\(\) takes exactly 1 positional argument \(2 given\)$"):
        L.split_features("a", "b")


def test_split_features_matches_reference_on_random_names():
    rng = random.Random(7)
    alphabet = "#$|ab"
    for _ in range(20000):
        name = "".join(rng.choice(alphabet) for _ in range(rng.randint(0, 18)))
        try:
            want = ref.split_features(name)
        except IndexError as e:
            with pytest.raises(IndexError) as exc:
                L.split_features(name)
            assert str(exc.value) == str(e), name
        else:
            assert L.split_features(name) == want, name


def test_split_features_doc_and_signature():
    assert L.split_features.__doc__ == (
        "解析特征名字\n\n    Args:\n        key (str): 特征名字\n\n    Returns:\n"
        "        list(str): [操作符, 特征1, 特征2, 加权比例]\n    "
    )
    assert L.split_features.__annotations__ == {"key": "str"}
    assert L.is_combination_feature.__doc__ is None


@pytest.mark.parametrize(
    "value, expected",
    [
        ("add###a|||b$$$", True),
        ("a#b#c#d$e$f$", True),
        ("$$$###", True),
        ("###x$$", False),
        ("##x$$$", False),
        ("", False),
        ("plain", False),
        (["#", "#", "#", "$", "$", "$"], True),
        (("#", "$") * 2, False),
        ({"#": 3, "$": 6}, True),  # a mapping is taken as counts
        (None, False),  # Counter(None) counts nothing
    ],
)
def test_is_combination_feature(value, expected):
    assert L.is_combination_feature(value) is expected
    assert L.is_combination_feature(feature_name=value) is expected


def test_is_combination_feature_uncountable():
    with pytest.raises(TypeError, match="'int' object is not iterable"):
        L.is_combination_feature(3)


def test_is_combination_feature_counts_with_module_counter(monkeypatch):
    seen = []

    def counting(x):
        seen.append(x)
        return Counter(x)

    monkeypatch.setattr(L, "Counter", counting)
    assert L.is_combination_feature("count###a$$$") is True
    assert seen == ["count###a$$$"]
