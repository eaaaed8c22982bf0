"""ABSAutoML and flamlTuner: empty stage frames."""

import importlib

import pytest

tarvolt = importlib.import_module("module.automl.flaml.tarvolt")


@pytest.mark.parametrize("cls", [tarvolt.ABSAutoML, tarvolt.flamlTuner])
def test_stage_operations_do_nothing(cls):
    stage = cls()
    assert stage.stage_name == "automl"
    before = dict(vars(stage))
    assert stage.start(object()) is None
    assert stage.start(data=[1, 2]) is None
    assert stage.save_results() is None
    assert vars(stage) == before


def test_class_layout():
    ABSAutoML, flamlTuner = tarvolt.ABSAutoML, tarvolt.flamlTuner
    assert flamlTuner.__bases__ == (ABSAutoML,) and ABSAutoML.__bases__ == (object,)
    assert [(c.__module__, c.__qualname__) for c in (ABSAutoML, flamlTuner)] == [
        ("orbilux.module.automl.flaml.tarvolt", "ABSAutoML"),
        ("orbilux.module.automl.flaml.tarvolt", "flamlTuner"),
    ]
    # flamlTuner inherits everything unchanged.
    assert set(vars(flamlTuner)) <= {"__module__", "__qualname__", "__doc__", "__dict__", "__weakref__"}
    assert ABSAutoML.__doc__ is None


@pytest.mark.parametrize("call,message", [
    (lambda s: s.start(), "start() takes exactly 2 positional arguments (1 given)"),
    (lambda s: s.save_results(1), "save_results() takes exactly 1 positional argument (2 given)"),
    (lambda s: s.__init__(1), "__init__() takes exactly 1 positional argument (2 given)"),
])
def test_wrong_argument_counts(call, message):
    with pytest.raises(TypeError) as exc:
        call(tarvolt.flamlTuner())
    assert str(exc.value) == message
