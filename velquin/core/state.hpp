// Module state: one idiom for every module.
//
//     struct State { py::object module; py::object loads; re::Regex query{R"(\?\S*)"}; };
//     velquin::ModuleState<State> state;                   // namespace scope, one per module
//     py::object parse(py::object s) { return state->loads(s); }
//     PYBIND11_MODULE(_x, m) {
//         state.init([&] { return State{m, import("json").attr("loads")}; }); }
//
// `init` builds the state while the module executes (the GIL held, as always at
// import); every function of the module reaches it through `state.get()`,
// `*state` or `state->`. Executing the module again (imported anew after its
// removal from sys.modules) builds a fresh state in place of the old one.
//
// The state lives in static storage and is never destroyed at exit: releasing
// Python objects after the interpreter has been finalised would crash, and a
// coroutine object or a callback that dies late in finalisation may still reach
// it. There is nothing else to clean up: no raw global PyObject*, no `new State`,
// no atexit hook, no function-local static holding a Python object. A core helper
// shared by many modules keeps its objects in a `Lazy<T>`, made at first use.
//
// Everything here runs with the GIL held (which also orders the accesses).
#pragma once
#include <pybind11/pybind11.h>

#include <new>
#include <utility>

namespace velquin {

template <class S>
class ModuleState {
  public:
    constexpr ModuleState() noexcept = default;
    ModuleState(const ModuleState&) = delete;
    ModuleState& operator=(const ModuleState&) = delete;
    // Intentionally trivial: the state outlives the interpreter (see above).
    ~ModuleState() = default;

    // Builds the state from `make()` (which returns an S, moved into place). An
    // exception from `make` leaves the earlier state, if any, as it was; the
    // module's import fails with that exception.
    template <class F>
    S& init(F&& make) {
        S fresh = std::forward<F>(make)();
        if (ptr_) std::exchange(ptr_, nullptr)->~S();
        ptr_ = ::new (static_cast<void*>(storage_)) S(std::move(fresh));
        return *ptr_;
    }

    bool ready() const noexcept { return ptr_ != nullptr; }

    // The state; RuntimeError when the module never finished its import.
    S& get() {
        if (!ptr_) not_ready();
        return *ptr_;
    }
    S& operator*() { return get(); }
    S* operator->() { return &get(); }

  private:
    [[noreturn]] static void not_ready() {
        PyErr_SetString(PyExc_RuntimeError, "velquin: module state used before the module was imported");
        throw pybind11::error_already_set();
    }
    alignas(S) unsigned char storage_[sizeof(S)] = {};
    S* ptr_ = nullptr;
};

// A value of a core helper, made by `make()` the first time it is asked for and
// kept for the life of the process (same storage rules as ModuleState).
template <class T>
class Lazy {
  public:
    constexpr Lazy() noexcept = default;
    Lazy(const Lazy&) = delete;
    Lazy& operator=(const Lazy&) = delete;
    ~Lazy() = default;

    // `make` may call into Python (and so let another thread in): the first
    // value stored wins, a second one made meanwhile is dropped.
    template <class F>
    T& get(F&& make) {
        if (ptr_) return *ptr_;
        T fresh = std::forward<F>(make)();
        if (!ptr_) ptr_ = ::new (static_cast<void*>(storage_)) T(std::move(fresh));
        return *ptr_;
    }

  private:
    alignas(T) unsigned char storage_[sizeof(T)] = {};
    T* ptr_ = nullptr;
};

}  // namespace velquin
