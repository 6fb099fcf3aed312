import pytest

HEALTH_INFO = '{"info":"Call engine.analyze_health() to get a full HealthReport for the current session."}'


def test_fixed_text(cc):
    first = cc.py_analyze_health_info()
    assert first == HEALTH_INFO
    assert len(first.encode()) == 91
    assert cc.py_analyze_health_info() == first


def test_signature_and_docstring(cc):
    f = cc.py_analyze_health_info
    assert f.__name__ == "py_analyze_health_info"
    assert f.__text_signature__ == "()"
    assert "analyze_health()" in f.__doc__


@pytest.mark.parametrize("args, kwargs", [((1,), {}), ((None,), {}), ((), {"x": 1})])
def test_refuses_any_argument(cc, args, kwargs):
    with pytest.raises(TypeError, match="py_analyze_health_info"):
        cc.py_analyze_health_info(*args, **kwargs)
