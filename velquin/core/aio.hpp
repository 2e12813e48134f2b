// Async bridge: C++20 coroutines that asyncio runs as native coroutines.
//
// A C++ coroutine returns `aio::Task<T>`. Wrapped into a Python object (by a
// coroutine function, or `aio::to_python(task)`), it is a coroutine that asyncio
// accepts everywhere a native one goes: `asyncio.run`, `create_task`, `gather`,
// `wait_for`, `run_until_complete`, `await` from Python code. The body starts
// lazily, at the first `send(None)`.
//
// Inside the body, `co_await` takes any Python awaitable (a py::object, a
// py::handle, an attribute accessor, or `aio::await(obj)`) and another
// `aio::Task<U>`. It delegates exactly like `yield from`: values sent and
// exceptions thrown go to the inner iterator, every object it yields (futures,
// bare None) passes up unchanged, and its result comes back from StopIteration.
// A Python exception surfaces as `py::error_already_set`, carrying the Python
// exception object with its traceback; catch it, test it with
// `err.matches(PyExc_ValueError)` or `aio::is_cancelled(err)`, and `throw;` to
// re-raise it unchanged. Any other C++ exception leaving the body is translated
// by pybind11's exception translators.
//
// The result of the body becomes `StopIteration(result)` built with exactly one
// argument, so a tuple result stays a tuple. `close()` destroys the suspended
// frame without awaiting anything: destructors of the locals run, catch blocks
// do not. An unfinished coroutine that is garbage collected is closed the same
// way, so RAII cleanup always runs and nothing leaks.
//
// Usage:
//
//     #include "velquin/core/aio.hpp"
//     namespace aio = velquin::aio;
//
//     aio::Task<py::object> fetch_twice(py::object fetch) {
//         py::object a = co_await fetch();                 // any awaitable
//         py::object b = co_await aio::await(fetch());     // same, spelled out
//         co_await aio::sleep(0.1);
//         co_return py::make_tuple(a, b);                  // stays a tuple
//     }
//
//     // A module-level async function (passes inspect.iscoroutinefunction) with
//     // the signature `async def fetch_twice(fetch)`, bound as the host binds it:
//     aio::def_async(m, "fetch_twice", {"fetch"}, &fetch_twice, "Fetches twice.");
//
//     // Catching and re-raising a Python exception (CancelledError included):
//     try {
//         co_await something();
//     } catch (py::error_already_set& err) {
//         if (aio::is_cancelled(err)) record_cancel();
//         throw;                                           // re-raise unchanged
//     }
//
//     // C++ forbids co_await inside catch. For async cleanup, capture first:
//     aio::Caught caught;
//     try { co_await work(); } catch (...) { caught.capture(); }
//     co_await cleanup();            // runs on success, error and cancellation
//     caught.rethrow();              // no-op when nothing was captured
//
//     // async with:
//     aio::AsyncWith cm(lock);
//     co_await cm.enter();           // value of __aenter__ is returned
//     try { co_await work(); } catch (...) { cm.capture(); }
//     co_await cm.exit();            // awaits __aexit__ with the captured error; re-raises
//                                    // it unless __aexit__ returned a true value
//     // or, with a body (named first, see the caveat below):
//     auto body = [x](py::object entered) -> aio::Task<void> { ... };
//     co_await aio::async_with(lock, std::move(body));
//
// Task<T> converts its co_return value with py::cast (Task<long>, Task<std::string>
// ...); Task<void> finishes with None. Awaiting a named Task needs std::move:
// `co_await std::move(task)`. `aio::await_as<T>(obj)` awaits and converts.
//
// Lifetime rules (as for any C++ coroutine): the body's parameters are copied
// into the frame, so take Python objects by value (py::object, py::args), never
// py::handle or references to temporaries. A lambda coroutine's captures live in
// the lambda object; `coroutine_function` keeps that object alive for as long as
// any coroutine it created exists. Objects held only by frame locals are not
// visible to Python's cycle collector; a cycle through such a local is broken
// when the coroutine finishes or is closed.
//
// COMPILER CAVEAT (g++ 12): a lambda or a brace-initialised aggregate that is a
// temporary inside a co_await expression is destroyed twice (its captured Python
// objects are released twice: a crash). Name such objects in a statement of
// their own and move them in:
//
//     auto body = [x](py::object v) -> aio::Task<void> { ... };     // fine
//     co_await aio::async_with(cm, std::move(body));
//     co_await aio::async_with(cm, [x](py::object v) -> aio::Task<void> { ... });  // NOT fine
//
// Temporaries made by constructors or function calls (py::object, py::str(...),
// f(...), py::make_tuple(...)) are not affected.
//
// Cost: an await of a trivial coroutine through a C++ wrapper is about 1.5x to
// 1.7x the same wrapper written with `async def` (bench/aio_await.py); a bound
// signature (def_async) is the cheaper of the two, as it builds no args tuple
// and no kwargs dict. With a (py::args) wrapper in a very hot path, prefer
// borrowing from the args tuple (the frame keeps it alive:
// `PyTuple_GET_ITEM(args.ptr(), 0)`) over pybind11 accessors such as `args[0]`,
// which cost a conversion and two checked reference-count changes each.
//
// All of this runs with the GIL held, on the event loop's thread.
#pragma once
#include <pybind11/pybind11.h>

#include <cxxabi.h>

#include <array>
#include <concepts>
#include <string>
#include <tuple>
#include <vector>
#include <coroutine>
#include <exception>
#include <type_traits>
#include <utility>

#include "velquin/core/gil.hpp"
#include "velquin/core/py.hpp"

namespace velquin::aio {
namespace py = pybind11;

template <class T = py::object>
class Task;

namespace detail {

struct PromiseBase;

// Base of every awaiter that delegates to a Python iterator.
struct PyAwaiterBase {
    PyObject* iter = nullptr;    // the iterator awaited (strong), until handed to the promise
    PyObject* yielded = nullptr; // first value it yielded (strong), until handed to the promise
    PyObject* value = nullptr;   // its result (strong)
    PyObject* error = nullptr;   // the exception it raised (strong)

    PyAwaiterBase() = default;
    // Takes the awaitable's iterator, as `await` does; raises TypeError for a non-awaitable.
    explicit PyAwaiterBase(py::object awaitable);
    PyAwaiterBase(PyAwaiterBase&& other) noexcept;
    PyAwaiterBase& operator=(PyAwaiterBase&&) = delete;
    ~PyAwaiterBase();

    // Runs the iterator's first step right away: an awaitable that finishes without
    // suspending (a trivial coroutine) costs no suspension of the C++ frame. Python
    // code runs there, so a thread ended at interpreter exit may unwind from it.
    bool await_ready();
    void suspend_on(PromiseBase& promise) noexcept;
    template <class P>
    void await_suspend(std::coroutine_handle<P> h) noexcept {
        suspend_on(h.promise());
    }
    // The result (new reference) or throws py::error_already_set.
    py::object take();
};

struct PromiseBase {
    PyObject* delegate = nullptr;        // iterator the frame is suspended on (strong)
    PyObject* yielded = nullptr;         // value to pass up on suspension (strong)
    PyAwaiterBase* awaiter = nullptr;    // where the delegate's outcome goes
    PyObject* result = nullptr;          // final value (strong)
    PyObject* error = nullptr;           // final exception (strong)
    bool done = false;

    PromiseBase() = default;
    PromiseBase(const PromiseBase&) = delete;
    ~PromiseBase();

    // Frames come from the host's small-object allocator (always with the GIL held).
    static void* operator new(std::size_t size);
    static void operator delete(void* frame, std::size_t size) noexcept;

    std::suspend_always initial_suspend() noexcept { return {}; }
    std::suspend_always final_suspend() noexcept {
        done = true;
        return {};
    }
    // Keeps the body's error for the coroutine object to raise; lets the
    // unwinding of a thread ended at interpreter exit go on (see Caught).
    void unhandled_exception();
    void set_result(py::object value) noexcept;
};

// Any value as a Python object: Python handles and accessors as they are, other
// C++ values through py::cast.
template <class U>
py::object to_object(U&& value) {
    if constexpr (std::derived_from<std::remove_cvref_t<U>, py::detail::pyobject_tag>) {
        return py::object(std::forward<U>(value));
    } else {
        return py::cast(std::forward<U>(value));
    }
}

template <class T>
struct ValuePromise : PromiseBase {
    template <class U = T>
    void return_value(U&& value) {
        set_result(to_object(std::forward<U>(value)));
    }
};
template <>
struct ValuePromise<void> : PromiseBase {
    void return_void() { set_result(py::none()); }
};

// Wraps a started-lazily frame into the Python coroutine object. `owner` (may be
// null) is kept alive as long as the coroutine object: the function whose closure
// the frame refers to. Steals the frame: destroys it when the object goes.
py::object make_coroutine(std::coroutine_handle<> frame, PromiseBase* promise, PyObject* owner);

template <class T>
struct is_task : std::false_type {};
template <class T>
struct is_task<Task<T>> : std::true_type {};

// Type-erased callable behind a coroutine-function object.
struct FunctionImpl {
    virtual ~FunctionImpl() = default;
    // Returns a new reference to the coroutine object, or null with an error set.
    virtual PyObject* call(PyObject* owner, PyObject* const* args, size_t nargs,
                           PyObject* kwnames) noexcept = 0;
};
py::object make_function(FunctionImpl* impl, const char* name, const char* qualname,
                         py::handle module, const char* doc);
// Builds args/kwargs from a vectorcall; sets the error from any exception in `fn`.
void translate_current_exception() noexcept;
py::tuple vector_args(PyObject* const* args, size_t nargs, PyObject* kwnames);
[[noreturn]] void no_keywords(PyObject* function);
py::dict vector_kwargs(PyObject* const* args, size_t nargs, PyObject* kwnames);

}  // namespace detail

// Awaiter for any Python awaitable; `co_await aio::await(obj)` gives its result.
template <class T = py::object>
struct Await : detail::PyAwaiterBase {
    using detail::PyAwaiterBase::PyAwaiterBase;
    T await_resume() {
        if constexpr (std::is_void_v<T>) {
            take();
        } else if constexpr (std::is_same_v<T, py::object>) {
            return take();
        } else {
            return take().template cast<T>();
        }
    }
};

inline Await<py::object> await(py::object awaitable) { return Await<py::object>(std::move(awaitable)); }
// Awaits and converts the result with py::cast (e.g. await_as<std::string>(obj)).
template <class T>
Await<T> await_as(py::object awaitable) {
    return Await<T>(std::move(awaitable));
}

// Return type of a C++ coroutine. Move-only; owns the frame until it is handed to
// Python (`to_python`, a coroutine function) or awaited by another Task.
template <class T>
class Task {
public:
    struct promise_type : detail::ValuePromise<T> {
        Task get_return_object() noexcept {
            return Task(std::coroutine_handle<promise_type>::from_promise(*this));
        }
        // co_await on Python objects and accessors.
        template <class O>
            requires std::derived_from<std::remove_cvref_t<O>, py::detail::pyobject_tag>
        Await<py::object> await_transform(O&& obj) {
            return Await<py::object>(py::object(std::forward<O>(obj)));
        }
        // co_await on another C++ coroutine.
        template <class U>
        Await<U> await_transform(Task<U>&& task) {
            return Await<U>(std::move(task).to_python());
        }
        // co_await on awaiters made by this header.
        template <class A>
            requires std::derived_from<std::remove_cvref_t<A>, detail::PyAwaiterBase>
        A&& await_transform(A&& awaiter) noexcept {
            return std::forward<A>(awaiter);
        }
    };

    Task(Task&& other) noexcept : frame_(std::exchange(other.frame_, {})) {}
    Task& operator=(Task&& other) noexcept {
        if (this != &other) {
            if (frame_) frame_.destroy();
            frame_ = std::exchange(other.frame_, {});
        }
        return *this;
    }
    Task(const Task&) = delete;
    ~Task() {
        if (frame_) frame_.destroy();
    }

    // The Python coroutine object running this task. `owner`: an object to keep
    // alive while the coroutine exists (the function whose closure it uses).
    py::object to_python(py::handle owner = py::handle()) && {
        auto frame = std::exchange(frame_, {});
        detail::PromiseBase* promise = &frame.promise();
        return detail::make_coroutine(frame, promise, owner.ptr());
    }

private:
    explicit Task(std::coroutine_handle<promise_type> frame) : frame_(frame) {}
    std::coroutine_handle<promise_type> frame_;
};

template <class T>
py::object to_python(Task<T>&& task) {
    return std::move(task).to_python();
}

// True for asyncio.CancelledError.
bool is_cancelled(const py::error_already_set& err);
// The Python exception object of a caught exception_ptr (a C++ exception is
// translated as pybind11 would translate it).
py::object exception_object(std::exception_ptr err);

// Captures the exception being handled, to be re-raised after awaiting cleanup
// (C++ forbids co_await inside a catch block).
//
// Not the unwinding of a thread that the interpreter ends at exit: a daemon
// thread running an event loop is ended where a call in the body asks for the
// GIL back (core/gil.hpp), and that unwinding must go on (a catch block that
// ends without rethrowing it aborts the process). capture() rethrows it, so
// `catch (...) { caught.capture(); }` lets it through; the body's frame is
// then unwound without the GIL, so a body that calls without_gil() holds its
// Python references as gil.hpp says.
class Caught {
public:
    // Call inside a catch block.
    void capture() {
        try {
            throw;
        } catch (abi::__forced_unwind&) {
            throw;
        } catch (...) {
            error_ = std::current_exception();
        }
    }
    explicit operator bool() const noexcept { return static_cast<bool>(error_); }
    std::exception_ptr get() const noexcept { return error_; }
    // The Python exception object, or None.
    py::object error() const;
    // Re-raises the captured exception (unchanged C++ type); no-op when none.
    void rethrow() const {
        if (error_) std::rethrow_exception(error_);
    }
    void clear() noexcept { error_ = nullptr; }

private:
    std::exception_ptr error_;
};

// `async with cm:` in steps (see the header comment).
class AsyncWith {
public:
    explicit AsyncWith(py::object manager);
    // Awaits __aenter__; gives its value.
    Await<py::object> enter();
    void capture() { caught_.capture(); }
    // Awaits __aexit__(type, value, traceback) of the captured error, or
    // __aexit__(None, None, None); then re-raises the error unless __aexit__
    // returned a true value. Returns true when an error was suppressed.
    Task<bool> exit();

private:
    py::object manager_;
    py::object aexit_;
    Caught caught_;
    bool entered_ = false;
};

// async with manager as value: co_await body(value)
// Returns the body's result, or None when __aexit__ suppressed its error.
template <class F>
Task<py::object> async_with(py::object manager, F body) {
    AsyncWith cm(std::move(manager));
    py::object entered = co_await cm.enter();
    py::object result = py::none();
    try {
        using R = decltype(body(entered));
        if constexpr (std::is_same_v<R, Task<void>>) {
            co_await body(entered);
        } else {
            result = detail::to_object(co_await body(entered));
        }
    } catch (...) {
        cm.capture();
    }
    if (co_await cm.exit()) co_return py::none();
    co_return result;
}

// try: co_await body()  finally: co_await cleanup()
template <class F, class G>
Task<py::object> try_finally(F body, G cleanup) {
    Caught caught;
    py::object result = py::none();
    try {
        using R = decltype(body());
        if constexpr (std::is_same_v<R, Task<void>>) {
            co_await body();
        } else {
            result = detail::to_object(co_await body());
        }
    } catch (...) {
        caught.capture();
    }
    co_await cleanup();
    caught.rethrow();
    co_return result;
}

namespace detail {

// The coroutine object of the task `make()` returns, `owner` kept alive with it
// (a new reference); null with the Python error set when anything raised.
template <class M>
PyObject* start(PyObject* owner, M&& make) noexcept {
    try {
        auto task = make();
        static_assert(is_task<decltype(task)>::value, "a coroutine function must return aio::Task<T>");
        return std::move(task).to_python(owner).release().ptr();
    } catch (...) {
        translate_current_exception();
        return nullptr;
    }
}

}  // namespace detail

// Coroutine-function objects ----------------------------------------------------
//
// `coroutine_function(name, f, module)` makes a Python callable that returns a
// coroutine object. `f` is called as f(py::args, py::kwargs), or as f(py::args)
// when it takes no keywords (keyword arguments are then a TypeError), and returns
// a Task<T>. The object passes inspect.iscoroutinefunction and
// asyncio.iscoroutinefunction, has a __dict__ (functools.update_wrapper can set
// __name__, __qualname__, __module__, __doc__, __wrapped__; inspect.signature
// follows __wrapped__ or __signature__), and binds as a method through __get__
// (types.MethodType): placed in a class namespace, args[0] is the instance.
template <class F>
py::object coroutine_function(const char* name, F f, py::handle module = py::handle(),
                              const char* doc = nullptr, const char* qualname = nullptr) {
    struct Impl final : detail::FunctionImpl {
        F fn;
        explicit Impl(F&& f) : fn(std::move(f)) {}
        PyObject* call(PyObject* owner, PyObject* const* args, size_t nargs,
                       PyObject* kwnames) noexcept override {
            return detail::start(owner, [&] {
                if constexpr (std::is_invocable_v<F&, py::args, py::kwargs>) {
                    return fn(py::args(detail::vector_args(args, nargs, kwnames)),
                              py::kwargs(detail::vector_kwargs(args, nargs, kwnames)));
                } else {
                    static_assert(std::is_invocable_v<F&, py::args>,
                                  "a coroutine function takes (py::args, py::kwargs) or (py::args)");
                    if (kwnames && PyTuple_GET_SIZE(kwnames)) detail::no_keywords(owner);
                    return fn(py::args(detail::vector_args(args, nargs, kwnames)));
                }
            });
        }
    };
    return detail::make_function(new Impl(std::move(f)), name, qualname ? qualname : name, module,
                                 doc);
}

// Coroutine functions with a bound signature -----------------------------------
//
// A parameter as Python spells it: "name", "*args", "**kwargs", or "*" alone
// (the parameters after it, at least one, are keyword-only); Param("name",
// default) gives one a default value.
struct Param {
    const char* name;
    py::object default_value;  // null: required
    Param(const char* n) : name(n) {}  // NOLINT: implicit, so that {"a", "b"} reads as a list
    Param(const char* n, py::object d) : name(n), default_value(std::move(d)) {}
};

namespace detail {

// A parameter list, parsed once per function; binds the arguments of each call
// as the host binds them to a function written in Python, with its TypeError texts.
class Binder {
public:
    Binder(std::string qualname, const Param* params, size_t count);
    // How many values a call hands to the body: one per named parameter, a tuple
    // for *args, a dict for **kwargs, in the order written.
    size_t slots() const { return slots_.size(); }
    // Fills out[0 .. slots()) from a vectorcall; raises TypeError like the host.
    void bind(PyObject* const* args, size_t nargs, PyObject* kwnames, py::object* out) const;
    // inspect.Signature of the list (set as the function's __signature__).
    py::object signature() const;

private:
    enum Kind { POSITIONAL = 1, VAR_POSITIONAL = 2, KEYWORD_ONLY = 3, VAR_KEYWORD = 4 };
    struct Slot {
        py::str name;
        Kind kind;
        py::object default_value;
    };
    [[noreturn]] void fail(const std::string& message) const;
    void missing(const py::object* out, Kind kind) const;
    std::string qualname_;
    std::vector<Slot> slots_;
    size_t positional_ = 0;   // positional-or-keyword parameters (first in the list)
    size_t defaults_ = 0;     // how many of those have a default
    int var_positional_ = -1;
    int var_keyword_ = -1;
};

template <size_t>
using object_t = py::object;

template <class F, size_t... I>
constexpr bool invocable_with(std::index_sequence<I...>) {
    return std::is_invocable_v<F&, object_t<I>...>;
}

// The number of py::object arguments F takes (at most N), or -1.
template <class F, size_t N>
constexpr long arity() {
    if constexpr (invocable_with<F>(std::make_index_sequence<N>{})) {
        return static_cast<long>(N);
    } else if constexpr (N == 0) {
        return -1;
    } else {
        return arity<F, N - 1>();
    }
}

}  // namespace detail

namespace detail {

template <class F, size_t N>
py::object bound_function(const char* name, const Param* params, F fn, py::handle module, const char* doc,
                          const char* qualname) {
    constexpr long K = arity<F, N>();
    static_assert(K >= 0, "an async function's body takes one py::object per bound parameter");
    const char* qual = qualname ? qualname : name;
    struct Impl final : FunctionImpl {
        Binder binder;
        F fn;
        Impl(Binder&& b, F&& f) : binder(std::move(b)), fn(std::move(f)) {}
        PyObject* call(PyObject* owner, PyObject* const* args, size_t nargs,
                       PyObject* kwnames) noexcept override {
            return start(owner, [&] {
                std::array<py::object, static_cast<size_t>(K)> bound;
                binder.bind(args, nargs, kwnames, bound.data());
                return std::apply(fn, std::move(bound));
            });
        }
    };
    Binder binder(qual, params, N);
    if (binder.slots() != static_cast<size_t>(K)) {
        raise(PyExc_TypeError, std::string(qual) + ": the body takes " + std::to_string(K) +
                                   " values but the parameter list binds " +
                                   std::to_string(binder.slots()));
    }
    py::object signature = binder.signature();
    py::object f = make_function(new Impl(std::move(binder), std::move(fn)), name, qual, module, doc);
    f.attr("__signature__") = signature;
    return f;
}

}  // namespace detail

// The empty parameter list, written `{}`: `async def name()`.
struct NoParams {};

// `async_function(name, {"a", "b", Param("c", py::none()), "*args", "**kw"}, fn, module)`
// makes a coroutine function whose arguments are bound like those of
// `async def name(a, b, c=None, *args, **kw)`: by position or keyword, with the
// host's TypeError for a missing, repeated, unexpected or surplus argument.
// `fn` takes one py::object per bound value (a tuple for *args, a dict for
// **kwargs; typed parameters such as py::tuple or py::dict convert) and returns
// an aio::Task<T>. The function carries that `__signature__`, so
// inspect.signature and FastMCP see the parameters. For an async method placed
// in a class namespace, name the instance first ("self") and give the qualname.
// A function without parameters takes `{}` as its list and a body without any.
template <class F, size_t N>
py::object async_function(const char* name, const Param (&params)[N], F fn,
                          py::handle module = py::handle(), const char* doc = nullptr,
                          const char* qualname = nullptr) {
    return detail::bound_function<F, N>(name, params, std::move(fn), module, doc, qualname);
}
template <class F>
py::object async_function(const char* name, NoParams, F fn, py::handle module = py::handle(),
                          const char* doc = nullptr, const char* qualname = nullptr) {
    return detail::bound_function<F, 0>(name, nullptr, std::move(fn), module, doc, qualname);
}

// The same, set as the module attribute `name`; returns the function.
template <class F, size_t N>
py::object def_async(py::module_& module, const char* name, const Param (&params)[N], F fn,
                     const char* doc = nullptr) {
    py::object f = async_function(name, params, std::move(fn), module, doc);
    module.attr(name) = f;
    return f;
}
template <class F>
py::object def_async(py::module_& module, const char* name, NoParams, F fn, const char* doc = nullptr) {
    py::object f = async_function(name, NoParams{}, std::move(fn), module, doc);
    module.attr(name) = f;
    return f;
}

// Makes a plain C++ callable usable as an instance method in a class namespace
// built with type() (e.g. `__init__`): wraps it in instancemethod.
py::object instance_method(py::object callable);

// asyncio from C++, using the host's objects (looked up at call time) -------------
py::module_ asyncio();
py::object sleep(py::object delay);
inline py::object sleep(double delay) { return sleep(py::float_(delay)); }
py::object new_lock();                              // asyncio.Lock()
py::object new_semaphore(long value);               // asyncio.Semaphore(value)
py::object new_event();                             // asyncio.Event()
py::object create_task(py::object coro);            // asyncio.create_task(coro)
// asyncio.gather(*awaitables, return_exceptions=...)
py::object gather(const std::vector<py::object>& awaitables, bool return_exceptions = false);
py::object gather(py::iterable awaitables, bool return_exceptions = false);
// asyncio.to_thread(fn, *args, **kwargs)
py::object to_thread(py::object fn, py::args args = py::args(), py::kwargs kwargs = py::kwargs());
// asyncio.wait_for(aw, timeout); timeout None waits forever.
py::object wait_for(py::object awaitable, py::object timeout);
inline py::object wait_for(py::object awaitable, double timeout) {
    return wait_for(std::move(awaitable), py::float_(timeout));
}

// Registers the Python types (also done lazily on first use); call from a module's
// init to make `velquin.coroutine` exist before anything is created.
void init();

// Holds an asyncio lock (acquired by the caller) until the end of the scope on
// every way out: return, failure, cancellation, or the coroutine's close(),
// which awaits nothing, so the release is the lock's synchronous one. Use it in
// place of an async-with around a lock that other callers queue on.
// A thread ended at interpreter exit inside the scope (core/gil.hpp) leaves
// the lock as it is: nothing of Python's may be touched without the GIL.
class LockHold {
  public:
    explicit LockHold(py::object lock) : lock_(std::move(lock)) {}
    LockHold(const LockHold&) = delete;
    LockHold& operator=(const LockHold&) = delete;
    ~LockHold() {
        if (!holds_gil()) return;
        PyObject* pending = PyErr_GetRaisedException();
        PyObject* r = PyObject_CallMethod(lock_.ptr(), "release", nullptr);
        if (r) {
            Py_DECREF(r);
        } else {
            PyErr_WriteUnraisable(lock_.ptr());
        }
        PyErr_SetRaisedException(pending);
    }

  private:
    KeptRef lock_;
};

}  // namespace velquin::aio
