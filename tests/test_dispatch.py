"""name2feature and name2timefeature, with spy operators patched into the module."""

import inspect
import re

import pandas as pd
import pytest

import lexiform as L

ONE = ["entropy", "sine", "cosine", "square_root", "percentile", "round", "log", "sigmoid",
       "residual", "quadratic", "softmax"]
TWO = ["add", "subtract", "histstat", "multiply", "divide", "combine", "maximize", "minimize",
       "delay", "delta", "ts_rank", "ts_argmax", "ts_argmin", "ts_max", "ts_min", "stddev",
       "decay_linear", "tsum", "product", "crossrank", "bigger", "smaller", "equal", "orop",
       "ts_o", "ts_mean"]
THREE = ["tcorvariance", "tcorrelation"]
STORE_TAKERS = ["aggregate", "crosscount", "nunique", "count"]  # these return a new table
DATE = ["day_of_year", "day_of_week", "month", "year"]


class Spies:
    """Operators that record their calls and keep the naming contract of the real ones."""

    def __init__(self, monkeypatch, tokens=ONE + TWO + THREE + STORE_TAKERS + DATE):
        self.calls = []
        for token in tokens:
            monkeypatch.setattr(L, token, self._make(token), raising=False)

    def _make(self, token):
        def op(df, *args):
            self.calls.append((token, args))
            if token == "aggregate":
                operands = [args[2][0], args[0], args[1]]
            elif token == "crosscount":
                operands = list(args[0])
            elif token in ("nunique", "count"):
                operands = list(args[:-1])
            else:
                operands = list(args)
            if token in DATE:
                name = token + "@@@" + operands[0]
            else:
                name = token + "###" + "|||".join(operands) + "$$$"
            out = df.copy() if token in STORE_TAKERS else df
            out[name] = float(len(self.calls))
            return out

        return op

    def tokens(self):
        return [c[0] for c in self.calls]


@pytest.fixture
def spies(monkeypatch):
    return Spies(monkeypatch)


@pytest.fixture
def df():
    return pd.DataFrame({"x": [1.0, 2.0], "y": [3.0, 4.0], "g": [1, 1]})


def test_empty_list_returns_the_table_untouched(df):
    assert L.name2feature(df, []) is df
    assert df.columns.tolist() == ["x", "y", "g"]


@pytest.mark.parametrize(
    "name, args",
    [(f"{t}###x$$$", ("x",)) for t in ONE]
    + [(f"{t}###x|||y$$$", ("x", "y")) for t in TWO]
    + [(f"{t}###x|||y|||10$$$", ("x", "y", "10")) for t in THREE]
    # operands beyond the group's pattern are ignored
    + [("add###x|||y|||g$$$", ("x", "y")), ("sine###x|||y$$$", ("x",)),
       ("tsum###x|||5$$$", ("x", "5"))],
)
def test_operand_groups_get_the_name_texts(spies, df, name, args):
    out = L.name2feature(df, [name])
    assert spies.calls == [(name.split("###")[0], args)]
    assert out is df  # operators that write in place hand back the same table


def test_store_takers_get_their_patterns(spies, df):
    store = {}
    out = L.name2feature(
        df,
        ["aggregate###mean|||x|||g$$$", "crosscount###x|||y$$$", "nunique###x|||g$$$", "count###x$$$"],
        store,
    )
    agg, cross, nun, cnt = spies.calls
    assert agg == ("aggregate", ("x", "g", ["mean"], store)) and type(agg[1][2]) is list
    assert cross == ("crosscount", (["x", "y"], store)) and type(cross[1][0]) is list
    assert nun == ("nunique", ("x", "g", store))
    assert cnt == ("count", ("x", store))
    assert all(c[1][-1] is store for c in spies.calls)
    # each returned a new table and the replay went on with it
    assert out is not df and df.columns.tolist() == ["x", "y", "g"]
    assert out.columns.tolist()[3:] == [
        "aggregate###mean|||x|||g$$$", "crosscount###x|||y$$$", "nunique###x|||g$$$", "count###x$$$"]


def test_nested_operand_built_first_then_dropped(spies, df):
    out = L.name2feature(df, ["add###sine###x$$$|||y$$$"])
    assert spies.calls == [("sine", ("x",)), ("add", ("sine###x$$$", "y"))]
    assert out.columns.tolist() == ["x", "y", "g", "add###sine###x$$$|||y$$$"]


def test_listed_operand_is_neither_recomputed_nor_dropped(spies, df):
    out = L.name2feature(df, ["sine###x$$$", "add###sine###x$$$|||y$$$"])
    assert spies.tokens() == ["sine", "add"]
    assert "sine###x$$$" in out.columns
    assert out["sine###x$$$"].tolist() == [1.0, 1.0]


def test_shared_nested_operand_is_built_per_name(spies, df):
    out = L.name2feature(df, ["add###sine###x$$$|||y$$$", "multiply###sine###x$$$|||y$$$"])
    assert spies.tokens() == ["sine", "add", "sine", "multiply"]
    assert "sine###x$$$" not in out.columns


def test_deep_nesting_and_nested_store_takers(spies, df):
    store = {}
    name = "add###count###sine###x$$$$$$|||aggregate###max|||sine###y$$$|||g$$$$$$"
    out = L.name2feature(df, [name], store)
    assert spies.calls == [
        ("sine", ("x",)),
        ("count", ("sine###x$$$", store)),
        ("sine", ("y",)),
        ("aggregate", ("sine###y$$$", "g", ["max"], store)),
        ("add", ("count###sine###x$$$$$$", "aggregate###max|||sine###y$$$|||g$$$")),
    ]
    assert out.columns.tolist() == ["x", "y", "g", name]


def test_nested_names_go_through_the_module_level_dispatcher(spies, df, monkeypatch):
    real = L.name2feature
    nested = []

    def recorder(*args, **kwargs):
        nested.append((args, kwargs))
        return real(*args, **kwargs)

    monkeypatch.setattr(L, "name2feature", recorder)
    store = {}
    real(df, ["add###sine###x$$$|||sine###y$$$$$$"], store)
    assert [(a[1], a[2] is store, len(a), kw) for a, kw in nested] == [
        (["sine###x$$$"], True, 3, {}), (["sine###y$$$"], True, 3, {})]


def test_operand_that_only_looks_generated_is_not_built(spies, df):
    # three '#' and three '$' anywhere make an operand count as generated; being a column
    # already, it is used as it stands
    df["#q#r#s$t$u$"] = 0.0
    L.name2feature(df, ["add####q#r#s$t$u$|||y$$$"])
    assert spies.tokens() == ["add"]
    # not a column: replayed as a name of its own, which has no token
    with pytest.raises(RuntimeError, match=r"^Do not support this OP: #q#r#s\$t\$u\$x$"):
        L.name2feature(df, ["add###y|||#q#r#s$t$u$x$$$"])


@pytest.mark.parametrize(
    "name",
    ["day_of_week@@@date", "target###x$$$", "sum###x|||y$$$", "indneutralize###x|||5$$$", "x",
     "ADD###x|||y$$$", "day_of_year###x$$$"],
)
def test_unsupported_token(spies, df, name):
    with pytest.raises(RuntimeError) as exc:
        L.name2feature(df, ["sine###x$$$", name, "cosine###x$$$"])
    assert str(exc.value) == "Do not support this OP: " + name
    assert spies.tokens() == ["sine"]


def test_unsupported_token_keeps_its_nested_operand(spies, df):
    with pytest.raises(RuntimeError, match=r"^Do not support this OP: target###sine###x\$\$\$\$\$\$$"):
        L.name2feature(df, ["target###sine###x$$$$$$"])
    assert "sine###x$$$" in df.columns


@pytest.mark.parametrize(
    "name",
    ["aggregate###mean|||x$$$", "crosscount###x$$$", "nunique###x$$$", "tcorrelation###x|||y$$$",
     "tcorvariance###x$$$"],
)
def test_short_names_fail_before_the_operator(spies, df, name):
    with pytest.raises(IndexError, match="^list index out of range$"):
        L.name2feature(df, [name])
    assert spies.calls == []


def test_two_operand_group_with_one_operand_prints_token(spies, df, capsys):
    with pytest.raises(IndexError, match="^list index out of range$"):
        L.name2feature(df, ["tsum###x$$$"])
    assert capsys.readouterr().out == "tsum\n"
    assert spies.calls == []


def test_nested_operand_written_under_another_name(monkeypatch, df):
    monkeypatch.setattr(L, "sine", lambda d, c: d.assign(other=1.0), raising=False)
    monkeypatch.setattr(L, "add", lambda d, a, b: d, raising=False)
    with pytest.raises(KeyError):
        L.name2feature(df, ["add###sine###x$$$|||y$$$"])


def test_operator_errors_pass_through(monkeypatch, df):
    def broken(d, c):
        raise ZeroDivisionError("inner")

    monkeypatch.setattr(L, "sine", broken, raising=False)
    with pytest.raises(ZeroDivisionError, match="^inner$"):
        L.name2feature(df, ["sine###x$$$"])


def test_length_errors_of_the_parsed_name_pass_through(spies, df, monkeypatch):
    """The two-operand check takes len() of the parsed name again: an error there is raised."""

    class Parts(list):
        lengths = 0

        def __len__(self):
            Parts.lengths += 1
            if Parts.lengths == 2:
                raise ZeroDivisionError("second len")
            return list.__len__(self)

    split = L.split_features
    monkeypatch.setattr(L, "split_features", lambda key: Parts(split(key)))
    with pytest.raises(ZeroDivisionError, match="^second len$"):
        L.name2feature(df, ["add###x|||y$$$"])
    assert spies.calls == []


def test_operator_rebinding_is_seen_at_call_time(spies, df, monkeypatch):
    L.name2feature(df, ["sine###x$$$"])
    monkeypatch.setattr(L, "sine", lambda d, c: d.assign(**{"sine###x$$$": -1.0}))
    out = L.name2feature(df, ["sine###x$$$"])
    assert out["sine###x$$$"].tolist() == [-1.0, -1.0]


def test_feature_space_must_be_a_list(spies, df):
    with pytest.raises(AssertionError) as exc:
        L.name2feature(df, ("sine###x$$$",))
    assert exc.value.args == ()
    assert spies.calls == []

    class Names(list):
        pass

    L.name2feature(df, Names(["sine###x$$$"]))
    assert spies.tokens() == ["sine"]


def test_names_must_be_exact_text(spies, df):
    with pytest.raises(TypeError, match=r"^Argument 'key' has incorrect type \(expected str, got int\)$"):
        L.name2feature(df, [5])


def test_signature_defaults_and_doc(df, spies):
    store, cfg = L.name2feature.__defaults__
    assert type(store) is dict and cfg is None
    assert L.name2feature.__doc__ == "主入口, 根据特征名称, 对特征进行处理"
    assert L.name2timefeature.__doc__ is None
    assert L.name2timefeature.__defaults__ is None
    # every parameter by keyword; cfg is accepted and unused
    L.name2feature(df=df, feature_space=["count###x$$$"], lec_record_dt={}, cfg=object())
    with pytest.raises(TypeError, match=r"takes at most 4 positional arguments \(5 given\)"):
        L.name2feature(df, [], {}, None, None)
    with pytest.raises(TypeError, match=r"takes at least 2 positional arguments \(1 given\)"):
        L.name2feature(df)


def test_calls_without_store_share_one_mapping(py_run):
    out = py_run(
        """
        import sys
        sys.path.append(sys.argv[1])
        import pandas as pd
        import lexiform as L
        seen = []

        def count(df, col, store):
            name = "count###" + col + "$$$"
            seen.append((store, name in store))
            store.setdefault(name, {}).update({1.0: 2})
            df = df.copy()
            df[name] = 1.0
            return df

        L.count = count
        df = pd.DataFrame({"x": [1.0]})
        L.name2feature(df, ["count###x$$$"])
        L.name2feature(df, ["count###x$$$"])
        (s1, had1), (s2, had2) = seen
        assert s1 is s2 is L.name2feature.__defaults__[0]
        assert (had1, had2) == (False, True)
        # a store given explicitly is used instead
        mine = {}
        L.name2feature(df, ["count###x$$$"], mine)
        assert seen[-1] == (mine, False) and seen[-1][0] is mine
        print("ok")
        """,
        args=[L.__file__.rsplit("/", 1)[0]],
    )
    assert out.stdout.strip() == "ok"


def test_assertions_off_walks_any_iterable(py_run):
    out = py_run(
        """
        import sys
        sys.path.append(sys.argv[1])
        import pandas as pd
        import lexiform as L
        calls = []
        L.sine = lambda df, c: calls.append(c) or df
        L.name2feature(pd.DataFrame({"x": [1.0]}), ("sine###x$$$", "sine###y$$$"))
        assert calls == ["x", "y"]
        L.month = lambda df, c: calls.append(c) or df
        try:
            L.name2timefeature(pd.DataFrame(), "month@@@d")
        except RuntimeError as e:
            assert str(e) == "Do not support this timefeature OP:m", str(e)
        else:
            raise SystemExit("no error")
        print("ok")
        """,
        args=[L.__file__.rsplit("/", 1)[0]],
        flags=["-O"],
    )
    assert out.stdout.strip() == "ok"


# ---------------------------------------------------------------------------
# name2timefeature


def test_time_empty_list_returns_the_table(df):
    assert L.name2timefeature(df, []) is df


@pytest.mark.parametrize("token", DATE)
def test_time_tokens(spies, df, token):
    out = L.name2timefeature(df, [f"{token}@@@x"])
    assert spies.calls == [(token, ("x",))]
    assert out is df and f"{token}@@@x" in df.columns


@pytest.mark.parametrize(
    "name, column",
    [("month@@@a@@@b", "a"), ("month@@@", ""), ("year@@@add###a|||b$$$", "add###a|||b$$$")],
)
def test_time_column_is_second_part(spies, df, name, column):
    L.name2timefeature(df, [name])
    assert spies.calls == [("month" if name.startswith("month") else "year", (column,))]


def test_time_names_in_order_on_returned_table(monkeypatch, df):
    seen = []

    def month(d, c):
        seen.append(("month", d.columns.tolist()))
        return d.assign(m=1)

    def year(d, c):
        seen.append(("year", d.columns.tolist()))
        return d

    monkeypatch.setattr(L, "month", month, raising=False)
    monkeypatch.setattr(L, "year", year, raising=False)
    out = L.name2timefeature(df, ["month@@@x", "year@@@x", "month@@@x"])
    assert [s[0] for s in seen] == ["month", "year", "month"]
    assert seen[1][1] == ["x", "y", "g", "m"]
    assert out is not df and "m" in out.columns


@pytest.mark.parametrize("name", ["Month@@@date", "hour@@@date", "add###a|||b$$$", "count@@@x",
                                  ""])
def test_time_unsupported(spies, df, name):
    with pytest.raises(RuntimeError) as exc:
        L.name2timefeature(df, ["year@@@x", name])
    assert str(exc.value) == "Do not support this timefeature OP:" + name
    assert spies.tokens() == ["year"]


def test_time_bare_token_fails_before_the_operator(spies, df):
    with pytest.raises(IndexError, match="^list index out of range$"):
        L.name2timefeature(df, ["month"])
    assert spies.calls == []


def test_time_failures(spies, df):
    with pytest.raises(AssertionError):
        L.name2timefeature(df, "month@@@x")
    with pytest.raises(AttributeError, match="'int' object has no attribute 'split'"):
        L.name2timefeature(df, [3])
    assert spies.calls == []
    with pytest.raises(TypeError, match=r"takes exactly 2 positional arguments \(1 given\)"):
        L.name2timefeature(df)


def test_time_separator_read_from_const(spies, df, monkeypatch):
    monkeypatch.setattr(L.Const, "time_feature_separator", "::")
    L.name2timefeature(df, ["year::x"])
    assert spies.calls == [("year", ("x",))]


def test_token_values_read_at_call_time(spies, df, monkeypatch):
    # the operator is the module function named by the member's current value
    monkeypatch.setattr(L.FeatureType, "ADD", "plus")
    monkeypatch.setattr(L, "plus", lambda d, a, b: d.assign(**{f"plus###{a}|||{b}$$$": 0.0}), raising=False)
    out = L.name2feature(df, ["plus###x|||y$$$"])
    assert "plus###x|||y$$$" in out.columns
    with pytest.raises(RuntimeError, match=r"^Do not support this OP: add###x\|\|\|y\$\$\$$"):
        L.name2feature(df, ["add###x|||y$$$"])
    monkeypatch.setattr(L.TimeFeatureType, "MONTH", "mois")
    monkeypatch.setattr(L, "mois", lambda d, c: d.assign(mois=1), raising=False)
    assert "mois" in L.name2timefeature(df, ["mois@@@x"]).columns
    with pytest.raises(RuntimeError, match="^Do not support this timefeature OP:month@@@x$"):
        L.name2timefeature(df, ["month@@@x"])


# ---------------------------------------------------------------------------
# One operator stands in four places: a member of a token class, an operand group of a
# dispatcher, a row of the formula chain and a module function. All four must name the
# same operators; the exceptions are listed here.

# Module functions that are not operators.
TOOLS = {"split_features", "is_combination_feature", "left_merge", "concat", "name2feature",
         "name2timefeature", "name2formula", "feature2table"}
# Tokens that name no operator.
NO_OPERATOR = {"target", "sum"}
# Operators name2feature does not replay: the date parts (name2timefeature's) and indneutralize.
NOT_REPLAYED = set(DATE) | {"indneutralize"}
# Replayed operators without a formula row: their formula is None.
NO_FORMULA = {"product", "crossrank"}
# Operators whose formula leaves out their last operand, the window length.
UNSHOWN_WINDOW = set(THREE)


def test_operator_tables_agree(monkeypatch, df):
    tokens = {v for cls in (L.FeatureType, L.TimeFeatureType)
              for k, v in vars(cls).items() if not k.startswith("__")}
    functions = {k: v for k, v in vars(L).items() if type(v) is type(L.name2feature)}
    operators = set(functions) - TOOLS
    assert tokens - operators == NO_OPERATOR
    assert operators - tokens == set()

    names = sorted(tokens | operators)
    spies = Spies(monkeypatch, names)

    def handed(dispatch, t, name, refusal):
        # The arguments the dispatcher hands the operator `t`, or None when it refuses the name.
        spies.calls.clear()
        try:
            dispatch(df, [name])
        except RuntimeError as e:
            assert str(e) == refusal + name
            return None
        assert [c[0] for c in spies.calls] == [t]
        return spies.calls[0][1]

    # Operands that capitalising leaves as they are: aggregate shows its statistic capitalised.
    probe = "###P1|||P2|||P3$$$"
    replayed = {t: handed(L.name2feature, t, t + probe, "Do not support this OP: ") for t in names}
    timed = {t: handed(L.name2timefeature, t, t + "@@@P1", "Do not support this timefeature OP:") for t in names}
    replayed, timed = ({t: args for t, args in d.items() if args is not None} for d in (replayed, timed))
    assert set(replayed) == operators - NOT_REPLAYED
    assert set(timed) == set(DATE)
    # Each operand group hands over what its operators take.
    for t, args in [*replayed.items(), *timed.items()]:
        try:
            inspect.signature(functions[t]).bind(df, *args)
        except TypeError as e:
            pytest.fail(f"{t} is handed {args}: {e}")

    formulas = {t: L.name2formula(t + probe) for t in names}
    assert {t for t, f in formulas.items() if f is not None} == set(replayed) - NO_FORMULA
    # A formula shows the operands the operator is handed.
    for t, formula in formulas.items():
        if formula is None:
            continue
        operands = {x for arg in replayed[t] for x in (arg if isinstance(arg, list) else [arg])
                    if isinstance(x, str)}
        if t in UNSHOWN_WINDOW:
            operands.discard("P3")
        assert (t, set(re.findall(r"P\d", formula))) == (t, operands)
