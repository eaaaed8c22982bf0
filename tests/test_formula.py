"""Formula rendering: name2formula and feature2table."""

import sys

import pandas as pd
import pytest

import lexiform as lx

# One case per row of the chain, in chain order; plain and nested operands on either side.
ROWS = [
    ("aggregate###MEAN|||add###a|||b$$$|||g_1$$$", r"AggMean((a+b),g\_1)"),
    ("add###a__b|||sine###x_1$$$$$$", r"a\_\_b+(sin(x\_1))"),
    ("subtract###sine###x$$$|||log###y$$$$$$", "(sin(x))-(Log(y))"),
    ("multiply###a|||b$$$", r"a\times b"),
    ("crosscount###add###a|||b$$$|||c$$$", "CrossCount(a+b,c)"),
    ("nunique###user_id|||add###a|||b$$$$$$", r"Nunique(user\_id,(a+b))"),
    ("histstat###u|||g$$$", "Histstat(u,g)"),
    ("sine###x_1$$$", r"sin(x\_1)"),
    ("cosine###sine###x$$$$$$", "cos(sin(x))"),
    ("square_root###log###x$$$$$$", r"\sqrt{(Log(x))}"),
    ("percentile###p$$$", "Percentile(p)"),
    ("entropy###e_1$$$", r"Entropy(e\_1)"),
    ("count###city_name$$$", r"Count(city\_name)"),
    ("divide###a|||quadratic###b$$$$$$", r"a\div (b^2)"),
    ("combine###sine###a$$$|||b$$$", "Combine((sin(a))b)"),
    ("minimize###a|||sine###b$$$$$$", "Min(a(sin(b)))"),
    ("maximize###a|||b$$$", "Max(ab)"),
    ("quadratic###add###a|||b$$$$$$", "(a+b)^2"),
    ("log###add###a|||b$$$$$$", "Log(a+b)"),
    ("sigmoid###s_1$$$", r"Sigmoid(s\_1)"),
    ("round###r$$$", "Round(r)"),
    ("residual###multiply###a|||b$$$$$$", r"Residual(a\times b)"),
    ("delay###sine###x$$$|||3$$$", "Delay((sin(x)),3)"),
    ("equal###a|||b$$$", "Equal(a,b)"),
    ("tcorrelation###a|||b|||20$$$", "Correlation(a,b)"),
    ("tcorvariance###a|||sine###b$$$|||20$$$", "Covariance(a,(sin(b)))"),
    ("tsum###sine###x$$$|||3$$$", "ts_sum((sin(x)),3)"),
    ("delta###close|||1$$$", "Delta(close,1)"),
    ("decay_linear###x_y|||5$$$", r"Decay(x\_y,5)"),
    ("ts_min###log###x$$$|||5$$$", "ts_min((Log(x)),5)"),
    ("ts_max###x|||5$$$", "ts_max(x,5)"),
    ("ts_argmax###x|||5$$$", "ts_argmax(x,5)"),
    ("ts_argmin###x|||5$$$", "ts_argmin(x,5)"),
    ("ts_rank###x|||5$$$", "ts_rank(x,5)"),
    ("ts_mean###x_1|||10$$$", r"ts_mean(x\_1,10)"),
    ("ts_o###x|||5$$$", "ts_o(x,5)"),
    ("stddev###close|||20$$$", "Stddev(close,20)"),
    ("smaller###a|||sine###b$$$$$$", "a<(sin(b))"),
    ("bigger###sine###a$$$|||c$$$", "(sin(a))>c"),
    ("softmax###log###x$$$$$$", "Softmax((Log(x)))"),
    ("orop###a|||b$$$", r"a\vee b"),
]

# How operands stand beyond the one case per row.
FORMS = [
    ("add###y|||sine###x$$$$$$", "y+(sin(x))"),
    ("crosscount###c|||add###a|||b$$$$$$", "CrossCount(c,(a+b))"),
    ("aggregate###mean|||x|||combine###g|||h$$$$$$", "AggMean(x,Combine(gh))"),
    ("aggregate###std_dev|||x|||g$$$", r"AggStd\_dev(x,g)"),
    # A statistic that is itself a generated name is only capitalised.
    ("aggregate###sine###a_b$$$|||x|||g$$$", "AggSine###a_b$$$(x,g)"),
    ("add###add###a_1|||b$$$|||multiply###c|||d$$$$$$", r"(a\_1+b)+(c\times d)"),
    ("add###a|||b|||c$$$", "a+b"),
    ("delay###a|||3|||9$$$", "Delay(a,3)"),
    ("tcorrelation###a|||b$$$", "Correlation(a,b)"),
    ("softmax###x|||y$$$", "Softmax(x)"),
    ("sine###$$$", "sin()"),
    ("sine###_$$$", r"sin(\_)"),
]


@pytest.mark.parametrize("name, formula", ROWS + FORMS)
def test_renders(name, formula):
    assert lx.name2formula(name) == formula


@pytest.mark.parametrize(
    "name",
    [
        "price",
        "",
        "day_of_week@@@date",
        "product###x|||3$$$",
        "crossrank###a|||g$$$",
        "indneutralize###a|||g$$$",
        "target###y$$$",
        "DELAY###a|||3$$$",
        "Add###a|||b$$$",
    ],
)
def test_no_row_gives_none(name):
    assert lx.name2formula(name) is None


@pytest.mark.parametrize(
    "name, error, message",
    [
        ("add###a$$$", IndexError, "list index out of range"),
        ("aggregate###mean|||x$$$", IndexError, "list index out of range"),
        ("delay###a$$$", IndexError, "list index out of range"),
        ("smaller###a$$$", IndexError, "list index out of range"),
        # The first operand is rendered before the missing second one is reached.
        ("add###sine###x$$$$$$", IndexError, "list index out of range"),
        ("delay###product###a|||3$$$$$$", TypeError, "can only concatenate str"),
        ("add###product###x|||3$$$|||y$$$", TypeError, "can only concatenate str"),
        ("delay###product###a|||3$$$|||2$$$", TypeError, "can only concatenate str"),
        ("add###x|||sine###crossrank###a|||g$$$$$$$$$", TypeError, "can only concatenate str"),
    ],
)
def test_failures_pass_through(name, error, message):
    with pytest.raises(error, match=message):
        lx.name2formula(name)


class Text(str):
    pass


@pytest.mark.parametrize("value, tname", [(None, "NoneType"), (3, "int"), (Text("sine###x$$$"), "Text")])
def test_input_must_be_exact_text(value, tname):
    with pytest.raises(TypeError) as e:
        lx.name2formula(value)
    assert str(e.value) == f"Argument 'key' has incorrect type (expected str, got {tname})"


def test_call_forms():
    assert lx.name2formula(input_str="sine###x$$$") == "sin(x)"
    with pytest.raises(TypeError, match=r"name2formula\(\) takes exactly 1 positional argument \(0 given\)"):
        lx.name2formula()
    with pytest.raises(TypeError, match=r"takes exactly 1 positional argument \(2 given\)"):
        lx.name2formula("a", "b")
    with pytest.raises(TypeError, match="unexpected keyword argument 'name'"):
        lx.name2formula("sine###x$$$", name="y")


def test_nested_operands_render_through_module_binding(monkeypatch):
    original = lx.name2formula
    seen = []

    def stub(name):
        seen.append(name)
        return "N"

    monkeypatch.setattr(lx, "name2formula", stub)
    assert original("add###sine###x_1$$$|||log###y$$$$$$") == "(N)+(N)"
    # Nested operands reach the renderer unescaped, first operand first.
    assert seen == ["sine###x_1$$$", "log###y$$$"]


def test_token_members_are_read_at_each_call(monkeypatch):
    monkeypatch.setattr(lx.FeatureType, "DIVIDE", "ratio")
    monkeypatch.setattr(lx.TimeFeatureType, "OROP", "either")
    assert lx.name2formula("ratio###a|||b$$$") == r"a\div b"
    assert lx.name2formula("divide###a|||b$$$") is None
    assert lx.name2formula("either###a|||b$$$") == r"a\vee b"
    # Rows with fixed tokens do not depend on the classes.
    monkeypatch.setattr(lx.FeatureType, "ADD", "plus")
    assert lx.name2formula("add###a|||b$$$") == "a+b"


def test_grammar_is_looked_up_at_each_call(monkeypatch):
    monkeypatch.setattr(lx, "split_features", lambda key: ["add", "x_y", key])
    assert lx.name2formula("z") == r"x\_y+z"
    monkeypatch.setattr(lx, "is_combination_feature", lambda name: False)
    assert lx.name2formula("sine###x$$$") == "x\\_y+sine###x$$$"


class Shout(str):
    """A text whose own indexing and slicing give upper-case pieces."""

    def __getitem__(self, key):
        return Shout(str.__getitem__(self, key).upper())


def test_text_subclass_operand_is_escaped_with_its_own_indexing(monkeypatch):
    # Only exact texts may be escaped by a plain replace: a subclass is walked with its
    # own length, indexing, slicing and `+`, as any other operand.
    monkeypatch.setattr(lx, "split_features", lambda key: ["sine", Shout("x_y")])
    assert lx.name2formula("z") == r"sin(X\_Y)"


def test_recursion_is_bounded_by_the_interpreter():
    def nest(depth):
        return "sine###" * depth + "x" + "$$$" * depth

    assert lx.name2formula(nest(100)) == "sin(" * 100 + "x" + ")" * 100
    limit = sys.getrecursionlimit()
    with pytest.raises(RecursionError):
        lx.name2formula(nest(limit + 10))


# ---------------------------------------------------------------------------
# feature2table


def test_table_of_names():
    names = ["add###a|||b$$$", "price", "sine###x_1$$$", "add###a|||b$$$"]
    before = list(names)
    table = lx.feature2table(names)
    assert list(table.columns) == ["id", "latex"]
    assert table["id"].tolist() == [1, 2, 3, 4]
    assert table["latex"].tolist() == ["a+b", None, r"sin(x\_1)", "a+b"]
    assert table.index.equals(pd.RangeIndex(4))
    assert names == before


def test_empty_table():
    table = lx.feature2table(names=[])
    assert list(table.columns) == ["id", "latex"]
    assert len(table) == 0


class Names(list):
    pass


@pytest.mark.parametrize(
    "value, tname",
    [(("add###a|||b$$$",), "tuple"), (None, "NoneType"), ("add###a|||b$$$", "str"), (Names(), "Names")],
)
def test_table_needs_exact_list(value, tname):
    with pytest.raises(TypeError) as e:
        lx.feature2table(value)
    assert str(e.value) == f"Argument 'names' has incorrect type (expected list, got {tname})"


@pytest.mark.parametrize(
    "names, error",
    [(["add###a|||b$$$", None], TypeError), (["sine###x$$$", "add###a$$$"], IndexError)],
)
def test_table_passes_rendering_errors(names, error):
    with pytest.raises(error):
        lx.feature2table(names)


def test_table_renders_through_module_binding(monkeypatch):
    monkeypatch.setattr(lx, "name2formula", lambda name: name.upper())
    assert lx.feature2table(["a", "b"])["latex"].tolist() == ["A", "B"]
