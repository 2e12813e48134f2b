// Work without the GIL that lets its thread be ended at interpreter exit.
//
// A thread that asks for the GIL back while the interpreter is finalizing is
// ended on the spot: CPython 3.12 calls pthread_exit from PyEval_RestoreThread,
// which unwinds the thread's stack. pybind11's gil_scoped_release asks in its
// destructor, and a destructor is noexcept: the unwinding stops there and the
// process aborts ("terminate called without an active exception"), which is
// what a daemon thread inside such a call did at exit. without_gil() asks in
// an ordinary function, so the unwinding goes on through pybind11's dispatcher
// (which lets it pass) and the interpreter's own frames, and the thread ends as
// any other daemon thread ends then.
//
// Whatever that unwinding passes runs without the GIL: a frame must not hold a
// Python reference across without_gil() as a py::object (nor take its
// arguments as py::object: take py::handle). Hold it as a KeptRef, which lets
// go of it only with the GIL held, or as a raw pointer that is given up after
// the call. The same holds for a call into Python code that may let the GIL go
// (any bytecode may, at the interpreter's switch interval; zipfile's
// decompressors do): the thread can be ended inside it, so such a call is
// made with the C API on KeptRefs, without py::object temporaries.
#pragma once
#include <pybind11/pybind11.h>

#include <cxxabi.h>

#include <exception>
#include <new>
#include <optional>
#include <type_traits>
#include <utility>

#include "velquin/core/thread_state.hpp"

namespace velquin {
namespace py = pybind11;

// Whether this thread holds the GIL: it has a current thread state, which
// the interpreter takes away whenever the thread lets the GIL go (and which a
// thread ended while it waits for the GIL never gets back). Unlike
// PyGILState_Check, this stays exact at the very end of interpreter exit.
inline bool holds_gil() {
#if PY_VERSION_HEX >= 0x030D0000
    return PyThreadState_GetUnchecked() != nullptr;
#else
    return _PyThreadState_UncheckedGet() != nullptr;
#endif
}

// Runs `work()` with the GIL released and takes the GIL back, then returns
// what it returned or throws what it threw. `work` must touch no Python object.
template <class F>
auto without_gil(F&& work) -> std::invoke_result_t<F&> {
    using R = std::invoke_result_t<F&>;
    take_thread_state();
    std::optional<std::conditional_t<std::is_void_v<R>, bool, R>> result;
    std::exception_ptr error;
    PyThreadState* saved = PyEval_SaveThread();
    try {
        if constexpr (std::is_void_v<R>) {
            work();
        } else {
            result.emplace(work());
        }
    } catch (abi::__forced_unwind&) {
        throw;  // the thread is being ended without the GIL
    } catch (...) {
        error = std::current_exception();
    }
    PyEval_RestoreThread(saved);  // at interpreter exit the thread ends here
    if (error) std::rethrow_exception(error);
    if constexpr (!std::is_void_v<R>) return std::move(*result);
}

// Runs `work()` with the GIL taken back, from inside without_gil()'s work;
// lets the GIL go again however it ends. At interpreter exit the thread ends
// where it asks for the GIL, or inside `work` where Python code lets the GIL
// go: what its frames hold is then left as it is (nothing of Python's may be
// dropped without the GIL).
template <class F>
auto with_gil(F&& work) -> std::invoke_result_t<F&> {
    struct Release {
        PyGILState_STATE taken;
        ~Release() {
            if (holds_gil()) PyGILState_Release(taken);
        }
    } release{PyGILState_Ensure()};  // at interpreter exit the thread ends here
    return work();
}

// A Python reference that a frame keeps while without_gil() runs inside it:
// dropped with the GIL as a py::object is dropped, but left alone when the
// frame is unwound by a thread that was ended while it waited for the GIL.
class KeptRef {
  public:
    KeptRef() = default;
    explicit KeptRef(py::object obj) : obj_(obj.release().ptr()) {}
    KeptRef(KeptRef&& other) noexcept : obj_(std::exchange(other.obj_, nullptr)) {}
    KeptRef& operator=(KeptRef&& other) noexcept {
        std::swap(obj_, other.obj_);
        return *this;
    }
    KeptRef(const KeptRef&) = delete;
    KeptRef& operator=(const KeptRef&) = delete;
    ~KeptRef() {
        if (obj_ && holds_gil()) Py_DECREF(obj_);
    }
    // A new reference from the C API (throws the pending error for null).
    static KeptRef steal(PyObject* obj) {
        if (!obj) throw py::error_already_set();
        KeptRef kept;
        kept.obj_ = obj;
        return kept;
    }
    py::handle get() const { return obj_; }
    PyObject* ptr() const { return obj_; }
    // The reference, as a py::object (with the GIL held).
    py::object take() { return py::reinterpret_steal<py::object>(std::exchange(obj_, nullptr)); }

  private:
    PyObject* obj_ = nullptr;
};

// An object that holds Python references (or needs the GIL to go away: a
// buffer view, the collector paused), kept by a frame that calls
// without_gil(): destroyed with the GIL as usual, and left alone when the
// frame is unwound by a thread that was ended while it waited for the GIL.
template <class T>
class Kept {
  public:
    template <class... A>
    explicit Kept(A&&... args) {
        ::new (static_cast<void*>(store_)) T(std::forward<A>(args)...);
    }
    Kept(const Kept&) = delete;
    Kept& operator=(const Kept&) = delete;
    ~Kept() {
        if (holds_gil()) get().~T();
    }
    T& operator*() { return get(); }
    T* operator->() { return &get(); }

  private:
    T& get() { return *std::launder(reinterpret_cast<T*>(store_)); }
    alignas(T) unsigned char store_[sizeof(T)];
};

// `with obj:` for an object that closes on the way out, in a frame that calls
// without_gil() or Python code that may let the GIL go (the host's zipfile):
// as with_closing() in core/py, with close() called through the C API and the
// body's error kept as a KeptRef while close() runs.
template <class F>
void with_closing_kept(py::handle obj, F&& body) {
    KeptRef raised;
    try {
        body();
    } catch (py::error_already_set& err) {
        err.restore();
        raised = KeptRef::steal(PyErr_GetRaisedException());
    }
    PyObject* closed = PyObject_CallMethod(obj.ptr(), "close", nullptr);
    if (!closed) {
        if (raised.ptr()) {
            PyObject* close_error = PyErr_GetRaisedException();
            PyException_SetContext(close_error, raised.take().release().ptr());
            PyErr_SetRaisedException(close_error);
        }
        throw py::error_already_set();
    }
    Py_DECREF(closed);
    if (raised.ptr()) {
        PyErr_SetRaisedException(raised.take().release().ptr());
        throw py::error_already_set();
    }
}

}  // namespace velquin
