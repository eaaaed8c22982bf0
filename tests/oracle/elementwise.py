"""pandas 1.5.3 references of the element-wise and pairwise operators.

Each function is the operator written as the plain pandas/NumPy expression that defines
it: it changes the table it is given and returns it, like the operator, and builds the
column name before it reads any column. Tests and the
benchmark run the operator and its reference on copies of the same table.
"""

import math

import numpy as np
from scipy import stats
from sklearn.preprocessing import LabelEncoder

HEAD, SEP, TAIL = "###", "|||", "$$$"


def _name2(token, a, b):
    return token + HEAD + SEP.join([a, b]) + TAIL


def _name1(token, a):
    return (token + HEAD + "{}" + TAIL).format(a)


def _standardise(df, name):
    df[name] = (df[name] - df[name].mean()) / df[name].std()
    return df


def add(df, a, b):
    name = _name2("add", a, b)
    df[name] = df[a] + df[b]
    return _standardise(df, name)


def subtract(df, a, b):
    name = _name2("subtract", a, b)
    df[name] = df[a] - df[b]
    return _standardise(df, name)


def multiply(df, a, b):
    name = _name2("multiply", a, b)
    df[name] = df[a] * df[b]
    return _standardise(df, name)


def divide(df, a, b):
    name = _name2("divide", a, b)
    df[name] = df[a] / df[b]
    # Only the gaps are found through the module's `np`.
    df[name] = df[name].replace(math.inf, 1e12)
    df[name] = df[name].replace(-math.inf, -1e12)
    df[name] = df[name].replace(np.nan, 0)
    return _standardise(df, name)


def minimize(df, a, b):
    name = _name2("minimize", a, b)
    df[name] = np.min([df[a], df[b]], axis=0)
    return df


def maximize(df, a, b):
    name = _name2("maximize", a, b)
    df[name] = np.max([df[a], df[b]], axis=0)
    return df


def sine(df, a):
    name = _name1("sine", a)
    df[name] = np.sin(df[a])
    return df


def cosine(df, a):
    name = _name1("cosine", a)
    df[name] = np.cos(df[a])
    return df


def round(df, a):  # noqa: A001 - the operator's own name
    name = _name1("round", a)
    df[name] = np.round(df[a])
    return df


def quadratic(df, a):
    name = _name1("quadratic", a)
    df[name] = df[a] ** 2
    return df


def residual(df, a):
    name = _name1("residual", a)
    decimal_parts, integer_parts = np.modf(df[a])
    df[name] = decimal_parts
    return df


def square_root(df, a):
    name = _name1("square_root", a)
    df[name] = np.sqrt(df[a] - np.min(df[a]))
    return df


def log(df, a):
    name = _name1("log", a)
    df[name] = np.log(1e-6 + df[a] - np.min(df[a]))
    return df


def percentile(df, a):
    name = _name1("percentile", a)
    df[name] = df[a].rank(pct=True)
    return df


def sigmoid(df, a):
    def _sigmoid(x):
        return 1 / (1 + np.exp(-x))

    name = _name1("sigmoid", a)
    df[name] = df[a].apply(lambda x: _sigmoid(x))
    return df


def softmax(df, a):
    def _softmax(x):
        e_x = np.exp(x - np.max(x))
        return e_x / e_x.sum()

    name = _name1("softmax", SEP.join([a]))
    df[name] = _softmax(df[a].values)
    return df


def entropy(df, a):
    name = _name1("entropy", a)
    temp = LabelEncoder().fit_transform(df[a])
    df[name] = stats.entropy(temp)
    return df


def combine(df, a, b):
    name = _name1("combine", SEP.join([a, b]))
    df[name] = df[a].agg(lambda x: str(x)) + "_" + df[b].agg(lambda x: str(x))
    return df


def bigger(df, a, b):
    name = _name1("bigger", SEP.join([a, b]))
    df[name] = df[a] > df[b]
    return df


def smaller(df, a, b):
    name = _name1("smaller", SEP.join([a, b]))
    df[name] = df[a] < df[b]
    return df


def equal(df, a, b):
    name = _name1("equal", SEP.join([a, b]))
    df[name] = df[a] == df[b]
    return df


def orop(df, a, b):
    name = _name1("orop", SEP.join([a, b]))
    mean_val = np.mean(df[a] + df[b])
    df[name] = (df[a] > mean_val) | (df[b] > mean_val)
    return df


UNARY = ["sine", "cosine", "round", "quadratic", "residual", "square_root", "log", "percentile",
         "sigmoid", "softmax", "entropy"]
BINARY = ["add", "subtract", "multiply", "divide", "minimize", "maximize", "combine", "bigger",
          "smaller", "equal", "orop"]
