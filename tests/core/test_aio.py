"""The async bridge: C++ coroutines driven by asyncio as native coroutines."""
import asyncio
import collections.abc
import functools
import gc
import inspect
import shutil
import subprocess
import threading
import traceback
import types
import weakref

import pytest

from support.scripts import run_python
from velquin import _aiotest as t


class Step:
    """Awaitable that yields `token` once, records its own unwinding, returns what is sent."""

    def __init__(self, log, token="tick"):
        self.log = log
        self.token = token

    def __await__(self):
        try:
            return (yield self.token)
        finally:
            self.log.append("inner closed")


class Recorder:
    """Async context manager recording what __aexit__ received."""

    def __init__(self, suppress=False):
        self.seen = []
        self.suppress = suppress

    async def __aenter__(self):
        await asyncio.sleep(0)
        return "entered"

    async def __aexit__(self, typ, exc, tb):
        await asyncio.sleep(0)
        self.seen.append((typ, exc, tb is not None))
        return self.suppress


async def boom(exc):
    await asyncio.sleep(0)
    raise exc


@pytest.mark.parametrize("value", [5, None, (1, 2), (None,), (), [1], "text"])
def test_run_returns_value_unchanged(value):
    assert asyncio.run(t.returns(value)) == value
    assert type(asyncio.run(t.returns(value))) is type(value)


def test_is_a_native_style_coroutine():
    c = t.returns(1)
    assert asyncio.iscoroutine(c)
    assert isinstance(c, collections.abc.Coroutine)
    assert c.__await__() is c and iter(c) is c
    with pytest.raises(StopIteration) as info:
        c.send(None)
    assert info.value.args == (1,)
    with pytest.raises(RuntimeError, match="cannot reuse already awaited coroutine"):
        c.send(None)


def test_manual_driving_passes_yields_and_sends_through():
    log = []
    token = object()
    c = t.guarded(Step(log, token), log)
    with pytest.raises(TypeError, match="just-started"):
        c.send(1)
    assert next(c) is token
    assert c.cr_await is not None
    with pytest.raises(StopIteration) as info:
        c.send((3, 4))
    assert info.value.value == (3, 4) and info.value.args == ((3, 4),)
    assert log == ["inner closed", "after", "cleanup"]


@pytest.mark.parametrize("form", ["one", "three"])
def test_throw_reaches_the_inner_awaitable(form):
    log = []
    c = t.catch_value_error(Step(log))
    assert c.send(None) == "tick"
    exc = ValueError("thrown")
    args = (exc,) if form == "one" else (ValueError, exc, None)
    with pytest.raises(StopIteration) as info:
        c.throw(*args)
    assert info.value.value == ("caught", exc)
    assert log == ["inner closed"]


def test_throw_argument_checks_and_unstarted():
    c = t.returns(1)
    with pytest.raises(TypeError):
        c.throw(ValueError("x"), 1)
    with pytest.raises(TypeError):
        c.throw(1)
    with pytest.raises(KeyError):
        c.throw(KeyError)  # thrown before the first step: the body never runs
    with pytest.raises(RuntimeError, match="cannot reuse"):
        c.send(None)


def test_works_under_create_task_gather_and_wait_for():
    async def main():
        task = asyncio.create_task(t.sleep_then(0.01, "a"))
        got = await asyncio.gather(task, t.sleep_then(0, (1,)), t.nested("x", "y"))
        assert got == ["a", (1,), (("x", "y"), 15)]
        assert await asyncio.wait_for(t.sleep_then(0, "w"), 1) == "w"
        with pytest.raises(TimeoutError):
            await asyncio.wait_for(t.sleep_then(5, "late"), 0.01)
        with pytest.raises(TimeoutError):
            await t.wait_for(asyncio.sleep(5), 0.01)
        return await t.gather_all(t.returns(1), asyncio.sleep(0, 2))

    assert asyncio.run(main()) == [1, 2]
    loop = asyncio.new_event_loop()
    try:
        assert loop.run_until_complete(t.sleep_then(0, "r")) == "r"
    finally:
        loop.close()


def test_cancellation_is_caught_recorded_reraised_and_cleans_up():
    log = []

    async def main():
        task = asyncio.create_task(t.record_cancel(asyncio.sleep(10), log))
        await asyncio.sleep(0.01)
        task.cancel()
        with pytest.raises(asyncio.CancelledError):
            await task
        assert task.cancelled()

    asyncio.run(main())
    assert log == ["cancelled", "raii"]


def test_python_exception_caught_by_class_with_traceback():
    async def main():
        kind, exc = await t.catch_value_error(boom(ValueError("bad")))
        assert kind == "caught" and str(exc) == "bad"
        assert "boom" in "".join(traceback.format_tb(exc.__traceback__))
        with pytest.raises(KeyError) as info:
            await t.catch_value_error(boom(KeyError("k")))
        assert "boom" in "".join(traceback.format_tb(info.value.__traceback__))

    asyncio.run(main())


@pytest.mark.parametrize(
    "name, exc_type, text",
    [("raise_stop", RuntimeError, "coroutine raised StopIteration"), ("raise_cpp", RuntimeError, "from C++")],
)
def test_errors_leaving_the_body(name, exc_type, text):
    with pytest.raises(exc_type, match=text):
        asyncio.run(getattr(t, name)())


def test_close_unwinds_without_awaiting():
    log = []
    c = t.guarded(Step(log), log)
    c.send(None)
    assert c.close() is None
    assert log == ["inner closed", "cleanup"]
    assert c.close() is None
    with pytest.raises(RuntimeError, match="cannot reuse"):
        c.send(None)


def test_gc_of_unfinished_coroutine_runs_cleanup():
    log = []
    c = t.guarded(Step(log), log)
    c.send(None)
    ref = weakref.ref(c)
    del c
    assert ref() is None and log == ["inner closed", "cleanup"]


def _hold(box):
    yield "tick"
    return box


class Detached:
    """Awaitable whose iterator alone holds `box` (the awaitable itself lets go)."""

    def __init__(self, box):
        self.box = box

    def __await__(self):
        return _hold(self.__dict__.pop("box"))


def test_cycle_through_the_awaited_iterator_is_collected():
    log = []
    box = []
    c = t.guarded(Detached(box), log)
    box.append(c)  # coroutine -> awaited iterator -> box -> coroutine
    assert c.send(None) == "tick"
    ref = weakref.ref(c)
    del c, box
    gc.collect()
    assert ref() is None and log == ["cleanup"]


def test_never_awaited_warns_and_frees():
    with pytest.warns(RuntimeWarning, match="was never awaited"):
        c = t.returns(1)
        del c
        gc.collect()


def test_no_leak_over_many_abandoned_and_finished_coroutines():
    def churn(n):
        for _ in range(n):
            log = []
            c = t.guarded(Step(log), log)
            c.send(None)
            del c
            asyncio.run(t.nested("a", "b"))
            c = t.guarded(Step(log), log)
            c.send(None)
            c.close()

    churn(50)
    gc.collect()
    before = len(gc.get_objects())
    churn(500)
    gc.collect()
    assert len(gc.get_objects()) - before < 50


@pytest.mark.parametrize("helper", ["with_steps", "with_body"])
def test_async_with_awaits_aexit_on_success_error_and_cancel(helper):
    run = getattr(t, helper)

    async def main():
        ok = Recorder()
        got = await run(ok, asyncio.sleep(0, "r"))
        assert got[:2] == ("entered", "r")
        assert ok.seen == [(None, None, False)]

        bad = Recorder()
        with pytest.raises(ValueError, match="v"):
            await run(bad, boom(ValueError("v")))
        assert bad.seen[0][0] is ValueError and bad.seen[0][2]

        quiet = Recorder(suppress=True)
        got = await run(quiet, boom(KeyError("k")))
        assert got is None or got == ("entered", None, True)

        cancel = Recorder()
        task = asyncio.create_task(run(cancel, asyncio.sleep(10)))
        await asyncio.sleep(0.01)
        task.cancel()
        with pytest.raises(asyncio.CancelledError):
            await task
        assert cancel.seen[0][0] is asyncio.CancelledError

    asyncio.run(main())


def test_try_finally_helper():
    async def main():
        log = []

        async def cleanup():
            await asyncio.sleep(0)
            log.append("clean")

        assert await t.finally_call(asyncio.sleep(0, 1), cleanup) == 1
        with pytest.raises(ValueError):
            await t.finally_call(boom(ValueError()), cleanup)
        assert log == ["clean", "clean"]

    asyncio.run(main())


def test_asyncio_primitives_from_cpp():
    async def main():
        lock = asyncio.Lock()
        log = []
        await asyncio.gather(*(t.locked(lock, log, i) for i in range(3)))
        assert [e[0] for e in log] == ["in", "out"] * 3
        assert all(log[i][1] == log[i + 1][1] for i in range(0, 6, 2))

        running = 0
        peak = 0

        async def job():
            nonlocal running, peak
            running += 1
            peak = max(peak, running)
            await asyncio.sleep(0.01)
            running -= 1
            return peak

        await t.semaphore_run(2, [job] * 6)
        assert peak == 2

        main_thread = threading.get_ident()
        tid = await t.in_thread(lambda x: (threading.get_ident(), x), "arg")
        assert tid[0] != main_thread and tid[1] == "arg"

    asyncio.run(main())


def test_coroutine_function_object():
    fn = t.returns
    assert inspect.iscoroutinefunction(fn)
    assert asyncio.iscoroutinefunction(fn)
    assert fn.__name__ == "returns" and fn.__module__ == "velquin._aiotest"

    async def model(a, b=2):
        "Model doc."

    functools.update_wrapper(t.echo_args, model)
    try:
        assert t.echo_args.__name__ == "model" and t.echo_args.__doc__ == "Model doc."
        assert t.echo_args.__wrapped__ is model
        assert str(inspect.signature(t.echo_args)) == "(a, b=2)"
        assert inspect.iscoroutinefunction(t.echo_args)
    finally:
        t.echo_args.__name__ = "echo_args"
        del t.echo_args.__wrapped__

    bound = fn.__get__(object())
    assert isinstance(bound, types.MethodType) and inspect.iscoroutinefunction(bound)
    assert fn.__get__(None, object) is fn


def test_class_built_with_type_has_working_async_methods():
    Greeter = t.make_class(t)

    async def main():
        g = Greeter("hi")
        assert inspect.iscoroutinefunction(g.greet)
        return await g.greet("!"), await Greeter.greet(g, "?")

    assert asyncio.run(main()) == ("hi!", "hi?")


def test_result_is_not_kept_alive_after_the_await():
    class Result:
        pass

    async def main():
        r = await t.returns(Result())
        ref = weakref.ref(r)
        del r
        return ref

    ref = asyncio.run(main())
    gc.collect()
    assert ref() is None


def test_stop_iteration_held_by_a_caller_is_not_reused():
    first = t.returns(1)
    second = t.returns(2)
    with pytest.raises(StopIteration) as one:
        first.send(None)
    with pytest.raises(StopIteration) as two:
        second.send(None)
    assert one.value is not two.value
    assert (one.value.args, two.value.args) == ((1,), (2,))


def test_positional_only_coroutine_function_refuses_keywords():
    with pytest.raises(TypeError, match="takes no keyword arguments"):
        t.wrap(f=None)


def _host_error(call, model):
    """The TypeError text the host gives for `call(model)`, under the model's bare name."""
    with pytest.raises(TypeError) as host:
        call(model).close()
    return str(host.value).replace(model.__qualname__, model.__name__)


def _bound_cases():
    ok = [
        ((1,), {"k": 3}, (1, 2, (), 3, None, {})),
        ((1, 5, 6, 7), {"k": 3, "z": 9}, (1, 5, (6, 7), 3, None, {"z": 9})),
        ((), {"a": 1, "b": 4, "k": 3, "opt": 0}, (1, 4, (), 3, 0, {})),
    ]
    return ok


@pytest.mark.parametrize("args, kwargs, expected", _bound_cases())
def test_bound_signature_binds_like_async_def(args, kwargs, expected):
    async def model(a, b=2, *rest, k, opt=None, **kw):
        return (a, b, rest, k, opt, kw)

    assert asyncio.run(t.bound(*args, **kwargs)) == expected == asyncio.run(model(*args, **kwargs))
    assert str(inspect.signature(t.bound)) == str(inspect.signature(model))
    assert inspect.iscoroutinefunction(t.bound)


@pytest.mark.parametrize(
    "call, model",
    [
        (lambda f: f(1), "missing 1 required keyword-only argument: 'k'"),
        (lambda f: f(k=1), "missing 1 required positional argument: 'a'"),
        (lambda f: f(1, a=2, k=3), "got multiple values for argument 'a'"),
    ],
)
def test_bound_signature_refuses_like_async_def(call, model):
    async def bound(a, b=2, *rest, k, opt=None, **kw):
        pass

    with pytest.raises(TypeError) as ours:
        call(t.bound)
    assert model in str(ours.value)
    assert str(ours.value) == _host_error(call, bound)


@pytest.mark.parametrize(
    "call",
    [
        lambda f: f(1, 2, 3),
        lambda f: f(1),
        lambda f: f(),
        lambda f: f(1, 2, z=3),
        lambda f: f(1, x=2),
    ],
)
def test_plain_bound_signature_errors_read_as_the_host_s(call):
    async def pair(x, y):
        pass

    with pytest.raises(TypeError) as ours:
        call(t.pair)
    assert str(ours.value) == _host_error(call, pair)


def test_keyword_only_signature():
    assert asyncio.run(t.keywords_only(key=4)) == 4
    assert str(inspect.signature(t.keywords_only)) == "(*, key)"
    with pytest.raises(TypeError, match=r"takes 0 positional arguments but 1 was given"):
        t.keywords_only(4)


@pytest.mark.parametrize(
    "call", [lambda f: f(), lambda f: f(1), lambda f: f(1, 2), lambda f: f(x=1), lambda f: f(1, x=2)]
)
def test_no_parameters_bind_like_async_def(call):
    async def no_params():
        return "done"

    assert str(inspect.signature(t.no_params)) == "()" and inspect.iscoroutinefunction(t.no_params)
    try:
        want = asyncio.run(call(no_params))
    except TypeError as host:
        with pytest.raises(TypeError) as ours:
            call(t.no_params)
        assert str(ours.value) == str(host).replace(no_params.__qualname__, "no_params")
    else:
        assert asyncio.run(call(t.no_params)) == want


@pytest.mark.parametrize("make", ["bare_star_alone", "bare_star_then_kwargs"])
def test_a_keyword_only_marker_needs_a_named_parameter(make):
    with pytest.raises(TypeError, match=r"parameter '\*' is not followed by a named parameter"):
        getattr(t, make)()


def test_keyword_that_compares_badly_raises_its_own_error():
    class Name(str):
        def __eq__(self, other):
            raise ValueError("cannot compare")

        __hash__ = str.__hash__

    with pytest.raises(ValueError, match="cannot compare"):
        t.pair(1, **{Name("y"): 2})


@pytest.mark.parametrize("helper", ["with_steps", "with_body"])
def test_async_with_raises_the_error_of_aexit_s_truth_value(helper):
    class Falsy:
        def __bool__(self):
            raise ZeroDivisionError("no truth")

    class Manager(Recorder):
        async def __aexit__(self, typ, exc, tb):
            await super().__aexit__(typ, exc, tb)
            return Falsy()

    async def model(manager, aw):
        async with manager:
            return await aw

    async def run(fn):
        with pytest.raises(ZeroDivisionError) as info:
            await fn(Manager(), boom(KeyError("k")))
        return type(info.value.__context__)

    assert asyncio.run(run(getattr(t, helper))) is asyncio.run(run(model)) is KeyError


def test_shallow_chain_of_cpp_tasks():
    assert asyncio.run(t.chain(200)) == 200


def test_deep_chain_of_cpp_tasks_raises_recursion_error(tmp_path):
    # Each C++ task awaiting a C++ task nests one C-level call: a chain far past the
    # recursion limit must end in RecursionError, not in a C stack overflow.
    code = (
        "import asyncio, sys\n"
        "from velquin import _aiotest as t\n"
        "try:\n"
        "    asyncio.run(t.chain(1_000_000))\n"
        "except RecursionError:\n"
        "    print('RecursionError')\n"
        "print(asyncio.run(t.chain(50)))\n"
    )
    done = run_python(code, cwd=tmp_path)
    assert done.returncode == 0, done.stderr[-2000:]
    assert done.stdout.split() == ["RecursionError", "50"]


# What pybind11 itself uses is in every module (the plain one below has it); public
# C-API macros expand to a few more (PyObject_GC_New, Py_True, Py_UNICODE_ISDIGIT ...).
# Anything else with a leading underscore is private API.
def _private_symbols(path):
    out = subprocess.run(["nm", "-D", "--undefined-only", path], capture_output=True, text=True, check=True)
    names = {line.split()[-1] for line in out.stdout.splitlines() if line.strip()}
    macros = {"_PyObject_GC_New", "_Py_TrueStruct", "_Py_FalseStruct"}
    return {
        n for n in names
        if n.startswith("_Py") and n not in macros and not n.startswith(("_PyUnicode_Is", "_PyUnicode_To"))
    }


@pytest.mark.skipif(shutil.which("nm") is None, reason="needs nm")
@pytest.mark.parametrize("name", ["_aiotest", "_safe", "_callshape", "_bulletin", "_provenance", "_keyring"])
def test_no_private_cpython_api_beyond_pybind11_s(name):
    import importlib

    import velquin._faultmarks as plain  # pybind11 and py.hpp only

    module = importlib.import_module(f"velquin.{name}")
    assert _private_symbols(module.__file__) - _private_symbols(plain.__file__) == set()
