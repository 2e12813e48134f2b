// Test-only module: C++ coroutines exposed to Python through the async bridge.
#include <stdexcept>

#include "velquin/core/aio.hpp"
#include "velquin/core/py.hpp"

namespace py = pybind11;
namespace aio = velquin::aio;
using aio::Task;

namespace {

// Appends `tag` to a Python list when it goes out of scope (RAII cleanup witness).
struct Witness {
    // The list that receives `tag`; when it is null the destructor returns at once and appends
    // nothing.
    py::object log;
    const char* tag;
    // Runs when the coroutine frame is destroyed, which can happen while a Python exception is
    // already set, for example on error or cancellation.
    ~Witness() {
        if (!log) return;
        PyObject* saved = PyErr_GetRaisedException();
        PyObject* r = PyObject_CallMethod(log.ptr(), "append", "s", tag);
        // A destructor cannot pass an error on, so a failed append is reported as unraisable with
        // the list as context.
        if (!r) PyErr_WriteUnraisable(log.ptr());
        Py_XDECREF(r);
        PyErr_SetRaisedException(saved);
    }
};

// The smallest bridge case: awaits one Python awaitable and hands back its result unchanged.
Task<py::object> await_one(py::object aw) { co_return co_await aw; }

Task<py::object> inner_tuple(py::object a, py::object b) {
    // sleep(0) makes the task suspend once through the loop, so the result is produced after a
    // real resume rather than on the first step.
    co_await aio::sleep(0);
    co_return py::make_tuple(a, b);
}

Task<long> plus(long a, long b) {
    co_await aio::sleep(0);
    co_return a + b;
}

Task<long> typed_add(long a, long b) {
    long x = co_await plus(a, b);
    // asyncio.sleep(0, 10) resolves to 10 after one loop turn and await_as<long> converts it, so
    // typed_add(2, 3) gives 5 + 10 = 15.
    long y = co_await aio::await_as<long>(aio::asyncio().attr("sleep")(0, 10));
    co_return x + y;
}

// A void task that finishes without ever suspending.
Task<void> nothing() { co_return; }

Task<py::object> guarded(py::object aw, py::object log) {
    // Declared before the await, so it is destroyed as the frame ends: a normal run logs "after"
    // and then "cleanup", while a raise or cancellation in `aw` logs only "cleanup".
    Witness w{log, "cleanup"};
    py::object r = co_await aw;
    log.attr("append")("after");
    co_return r;
}

Task<py::object> catch_value_error(py::object aw) {
    try {
        co_return co_await aw;
    } catch (py::error_already_set& err) {
        // Only ValueError becomes a result; any other exception is rethrown as it is.
        if (!err.matches(PyExc_ValueError)) throw;
        // The result is ("caught", the exception instance).
        co_return py::make_tuple("caught", err.value());
    }
}

Task<py::object> record_cancel(py::object aw, py::object log) {
    // Destroyed after the catch block has run, so a cancelled run logs "cancelled" and then
    // "raii".
    Witness w{log, "raii"};
    try {
        co_return co_await aw;
    } catch (py::error_already_set& err) {
        // Logs only for a cancellation and always rethrows, so the task still ends with the same
        // exception.
        if (aio::is_cancelled(err)) log.attr("append")("cancelled");
        throw;
    }
}

Task<py::object> with_steps(py::object manager, py::object aw) {
    // enter() is awaited first and exit() afterwards, on both the normal path and the error path.
    aio::AsyncWith cm(manager);
    py::object entered = co_await cm.enter();
    py::object r = py::none();
    try {
        r = co_await aw;
    } catch (...) {
        // The exception from `aw` is caught here and handed to `cm`, so exit() is still awaited;
        // `r` stays None in that case.
        cm.capture();
    }
    bool suppressed = co_await cm.exit();
    // The result is (value from enter, result of `aw` or None, result of exit).
    co_return py::make_tuple(entered, r, suppressed);
}

// Does the same job as with_steps through aio::async_with, which passes the entered value to
// `body`.
Task<py::object> with_body(py::object manager, py::object aw) {
    // Lambdas are named before the co_await (see aio.hpp on GCC 12).
    auto body = [aw](py::object entered) -> Task<py::object> {
        py::object r = co_await aw;
        co_return py::make_tuple(entered, r);
    };
    co_return co_await aio::async_with(manager, std::move(body));
}

Task<py::object> finally_call(py::object aw, py::object cleanup) {
    // `aw` and `cleanup` are captured by value, so each lambda holds its own reference.
    auto body = [aw]() -> Task<py::object> { co_return co_await aw; };
    auto after = [cleanup]() -> Task<void> { co_await cleanup(); };
    co_return co_await aio::try_finally(std::move(body), std::move(after));
}

Task<py::object> locked(py::object lock, py::object log, py::object tag) {
    // The entered value of the lock is ignored; the two sleeps let other tasks run while this one
    // is inside, so the log shows whether an "in" of another tag falls between this tag's "in" and
    // "out".
    auto body = [log, tag](py::object) -> Task<void> {
        log.attr("append")(py::make_tuple("in", tag));
        co_await aio::sleep(0);
        co_await aio::sleep(0);
        log.attr("append")(py::make_tuple("out", tag));
    };
    co_return co_await aio::async_with(lock, std::move(body));
}

Task<py::object> gather_all(py::args aws) {
    std::vector<py::object> items;
    // reinterpret_borrow adds a reference, so each vector element owns one.
    for (auto a : aws) items.push_back(py::reinterpret_borrow<py::object>(a));
    py::object r = co_await aio::gather(items);
    co_return r;
}

Task<py::object> semaphore_run(long limit, py::object fns) {
    py::object sem = aio::new_semaphore(limit);
    std::vector<py::object> items;
    for (auto fn : fns) {
        // Each call of `fn` is awaited inside `async with sem`; to_python turns the task into a
        // Python object so it can be passed to gather.
        items.push_back(aio::async_with(sem, [fn = py::reinterpret_borrow<py::object>(fn)](
                                                  py::object) -> Task<py::object> {
                            co_return co_await fn();
                        }).to_python());
    }
    co_return co_await aio::gather(items);
}

// n C++ tasks, each awaiting the next; the last one suspends once.
Task<long> chain(long n) {
    // Base case: chain(3) builds four nested tasks, and the result is 0 + 1 + 1 + 1 = 3.
    if (n == 0) {
        co_await aio::sleep(0);
        co_return 0;
    }
    // Recursion through co_await keeps n + 1 frames alive at once, and each is resumed when the
    // one below it finishes.
    long below = co_await chain(n - 1);
    co_return below + 1;
}

template <class F>
void def_raw(py::module_& m, const char* name, F f) {
    // The coroutine-function object becomes a module attribute under `name`.
    m.attr(name) = aio::coroutine_function(name, std::move(f), m);
}

}  // namespace

PYBIND11_MODULE(_aiotest, m) {
    aio::init();
    // Returns its first positional argument without suspending.
    def_raw(m, "returns", [](py::args a, py::kwargs) -> Task<py::object> { co_return a[0]; });
    def_raw(m, "await_one", [](py::args a, py::kwargs) { return await_one(a[0]); });
    // The benchmark's wrapper: awaits f() and returns its result.
    def_raw(m, "wrap", [](py::args a) -> Task<py::object> {
        if (a.size() != 1) velquin::raise(PyExc_TypeError, "wrap() takes exactly one argument");
        PyObject* f = PyTuple_GET_ITEM(a.ptr(), 0);  // borrowed: the frame keeps `a`
        // steal_checked takes over the new reference returned by PyObject_CallNoArgs.
        co_return co_await aio::await(velquin::steal_checked(PyObject_CallNoArgs(f)));
    });
    // The same with a bound signature, `async def wrap_bound(f)`.
    aio::def_async(m, "wrap_bound", {"f"}, [](py::object f) -> Task<py::object> {
        // Same as wrap, but the number and name of arguments come from the bound signature {"f"}.
        co_return co_await aio::await(velquin::steal_checked(PyObject_CallNoArgs(f.ptr())));
    });
    def_raw(m, "sleep_then", [](py::args a, py::kwargs) -> Task<py::object> {
        py::object value = a[1];
        // a[0] is the delay; `value` is read before the task suspends.
        co_await aio::sleep(a[0]);
        co_return value;
    });
    def_raw(m, "nested", [](py::args a, py::kwargs) -> Task<py::object> {
        // nested(x, y) yields ((x, y), 15): the tuple from inner_tuple, then typed_add(2, 3).
        py::object t = co_await inner_tuple(a[0], a[1]);
        long s = co_await typed_add(2, 3);
        co_await nothing();
        co_return py::make_tuple(t, s);
    });
    def_raw(m, "guarded", [](py::args a, py::kwargs) { return guarded(a[0], a[1]); });
    def_raw(m, "catch_value_error", [](py::args a, py::kwargs) { return catch_value_error(a[0]); });
    def_raw(m, "record_cancel", [](py::args a, py::kwargs) { return record_cancel(a[0], a[1]); });
    def_raw(m, "with_steps", [](py::args a, py::kwargs) { return with_steps(a[0], a[1]); });
    def_raw(m, "with_body", [](py::args a, py::kwargs) { return with_body(a[0], a[1]); });
    def_raw(m, "finally_call", [](py::args a, py::kwargs) { return finally_call(a[0], a[1]); });
    def_raw(m, "locked", [](py::args a, py::kwargs) { return locked(a[0], a[1], a[2]); });
    def_raw(m, "gather_all", [](py::args a, py::kwargs) { return gather_all(a); });
    def_raw(m, "semaphore_run", [](py::args a, py::kwargs) {
        return semaphore_run(a[0].cast<long>(), a[1]);
    });
    def_raw(m, "in_thread", [](py::args a, py::kwargs) -> Task<py::object> {
        // a[0] is the callable, and a[1:] becomes its positional arguments.
        co_return co_await aio::to_thread(a[0], py::args(a[py::slice(1, a.size(), 1)]));
    });
    def_raw(m, "wait_for", [](py::args a, py::kwargs) -> Task<py::object> {
        // a[0] is the awaitable and a[1] the timeout, both passed on as given.
        co_return co_await aio::wait_for(a[0], a[1]);
    });
    def_raw(m, "raise_stop", [](py::args, py::kwargs) -> Task<py::object> {
        // The error indicator is set first, so error_already_set captures a StopIteration raised
        // out of a coroutine.
        PyErr_SetString(PyExc_StopIteration, "leak");
        throw py::error_already_set();
        // Never reached, but the co_return makes the lambda a coroutine, since it has no other
        // co_await or co_return.
        co_return py::none();
    });
    def_raw(m, "raise_cpp", [](py::args, py::kwargs) -> Task<py::object> {
        // As in raise_stop, a C++ exception thrown from the first step of the task; the co_return
        // below only makes this a coroutine.
        throw std::runtime_error("from C++");
        co_return py::none();
    });
    def_raw(m, "echo_args", [](py::args a, py::kwargs k) -> Task<py::object> {
        // Echoes the positional tuple and keyword dict exactly as received.
        co_return py::make_tuple(a, k);
    });

    aio::def_async(m, "chain", {"n"}, [](py::object n) { return chain(n.cast<long>()); });

    // Bound signatures: every kind of parameter the binder knows.
    aio::def_async(
        m, "bound", {"a", aio::Param("b", py::int_(2)), "*rest", "k", aio::Param("opt", py::none()), "**kw"},
        [](py::object a, py::object b, py::tuple rest, py::object k, py::object opt,
           py::dict kw) -> Task<py::object> {
            // For example, bound(1, k=3) binds to (1, 2, (), 3, None, {}).
            co_await aio::sleep(0);
            co_return py::make_tuple(a, b, rest, k, opt, kw);
        },
        "Binds like async def bound(a, b=2, *rest, k, opt=None, **kw).");
    aio::def_async(m, "pair", {"x", "y"}, [](py::object x, py::object y) -> Task<py::object> {
        co_return py::make_tuple(x, y);
    });
    // "*" makes `key` keyword-only, so the lambda takes a single argument.
    aio::def_async(m, "keywords_only", {"*", "key"}, [](py::object key) -> Task<py::object> {
        co_return key;
    });
    // An empty parameter list goes with a lambda that takes no arguments.
    aio::def_async(m, "no_params", {}, []() -> Task<py::object> {
        co_await aio::sleep(0);
        co_return py::str("done");
    });
    // Parameter lists the host would not compile: made on demand, they raise.
    m.def("bare_star_alone", [] { return aio::async_function("f", {"*"}, []() -> Task<void> { co_return; }); });
    // async_function runs only when this function is called, so its error appears as a Python
    // exception at call time and not at import.
    m.def("bare_star_then_kwargs", [] {
        // A bare "*" followed only by "**kw", with no keyword-only name between them.
        return aio::async_function("f", {"*", "**kw"}, [](py::object) -> Task<void> { co_return; });
    });

    // A class built with type() whose async method is a coroutine-function object.
    m.def("make_class", [](py::module_ mod) {
        py::dict ns;
        // Gives the class the module's name as its __module__.
        ns["__module__"] = mod.attr("__name__");
        // Wrapped with instance_method so the function receives the instance as `self`.
        ns["__init__"] = aio::instance_method(py::cpp_function([](py::object self, py::object name) {
            self.attr("name") = name;
        }));
        ns["greet"] = aio::coroutine_function(
            "greet",
            [](py::args a, py::kwargs) -> Task<py::object> {
                // a[0] is the instance and a[1] the argument, so Greeter("Hi ").greet("Bob") gives
                // "Hi Bob".
                py::object self = a[0];
                co_await aio::sleep(0);
                co_return py::object(self.attr("name")) + py::object(a[1]);
            },
            mod, "Greets.", "Greeter.greet");
        // Equivalent to type("Greeter", (object,), ns).
        return py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(&PyType_Type))(
            "Greeter", py::make_tuple(py::reinterpret_borrow<py::object>(
                           reinterpret_cast<PyObject*>(&PyBaseObject_Type))),
            ns);
    });
}
