/*
 * Exposes C++ coroutine frames to Python as coroutine objects, exposes C++ coroutine functions as
 * callable Python objects, and lets C++ coroutines await Python awaitables. Python drives a
 * coroutine object through am_send, send, throw or __next__. Each step resumes the C++ frame,
 * which then either finishes with a result or error in its promise, or suspends on a Python
 * awaiter whose iterator becomes the promise's delegate. While a delegate is set, later steps
 * forward sends and throws to it. When it returns or raises, the outcome goes back to the awaiter
 * and the frame resumes. Coroutine object memory, frame memory and the finishing StopIteration are
 * recycled through process-wide caches, and Binder maps vectorcall arguments onto declared
 * parameters with the host's error messages.
 */
#include "velquin/core/aio.hpp"

#include "velquin/core/state.hpp"

#include <cstddef>
#include <new>

namespace velquin::aio {
namespace {

// The coroutine object ---------------------------------------------------------

struct CoroObject {
    // Python object wrapping one C++ coroutine frame; only the functions in this file read or
    // write its fields, and make_coroutine resets all of them, including on recycled memory.
    PyObject_HEAD
    std::coroutine_handle<> frame;     // null once finished or closed
    detail::PromiseBase* promise;      // valid while frame is
    PyObject* owner;                   // kept alive for the frame (strong, may be null)
    // Head of the weak reference list, located by the host through tp_weaklistoffset and cleared
    // in coro_dealloc.
    PyObject* weakrefs;
    // Set by the first step. Before it, a throw destroys the frame without running it, a send must
    // pass None, and finalisation warns that the coroutine was never awaited.
    bool started;
    // Re-entry guard: set while the frame is resumed, while its delegate is sent to, thrown into
    // or closed, and while the frame's destructors run; any step or close seen during that time
    // gets ValueError.
    bool running;
    bool finalized;  // tp_finalize ran (the host marks it so: no reuse of the memory)
};

// Python object for a coroutine function: calls reach impl through the vectorcall slot, and impl
// is owned by this object and deleted in func_dealloc.
struct FunctionObject {
    PyObject_HEAD
    PyObject* dict;
    PyObject* weakrefs;
    // Slot the host finds through tp_vectorcall_offset; make_function sets it to func_vectorcall.
    vectorcallfunc vectorcall;
    // Owned pointer; func_dealloc deletes it after the instance dict is cleared.
    detail::FunctionImpl* impl;
};

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
// Static type objects, zeroed apart from the header and filled in by ensure_types on first use.
PyTypeObject CoroType = {PyVarObject_HEAD_INIT(nullptr, 0)};
PyTypeObject FunctionType = {PyVarObject_HEAD_INIT(nullptr, 0)};
#pragma GCC diagnostic pop
// Set only as the last step of ensure_types, so a throw during setup leaves it false.
bool types_ready = false;

void ensure_types();

// Destroys the frame (runs the destructors of its live locals). No Python error may
// be pending: destructors release Python objects, which can run Python code.
void destroy_frame(CoroObject* self) {
    if (!self->frame) return;
    // The frame handle is cleared before destroy() runs, so anything that checks self->frame while
    // the destructors run sees the coroutine as finished.
    auto frame = std::exchange(self->frame, {});
    self->promise = nullptr;
    bool was_running = self->running;
    self->running = true;  // no re-entry while the destructors run
    frame.destroy();
    self->running = was_running;
}

// Closes an iterator as `yield from` does on close(): calls its close() if it has one.
// Returns false with an error set when that raised.
bool close_iter(PyObject* iter) {
    PyObject* meth = nullptr;
    // A negative result means the lookup raised; an iterator without a close attribute is closed
    // trivially and counts as success.
    if (lookup_attr(iter, "close", &meth) < 0) return false;
    if (!meth) return true;
    PyObject* r = PyObject_CallNoArgs(meth);
    Py_DECREF(meth);
    if (!r) return false;
    Py_DECREF(r);
    return true;
}

// Takes the value out of a pending StopIteration (None when it has none). Returns
// false when the pending error is not StopIteration (left pending).
bool fetch_stop_value(PyObject** value) {
    if (!PyErr_ExceptionMatches(PyExc_StopIteration)) return false;
    PyObject* exc = PyErr_GetRaisedException();
    // The StopIteration's value field may be null, and that case is reported as None.
    PyObject* v = reinterpret_cast<PyStopIterationObject*>(exc)->value;
    *value = Py_NewRef(v ? v : Py_None);
    Py_DECREF(exc);
    return true;
}

// Body of coro_step. It returns PYGEN_NEXT with a new reference to a yielded value, PYGEN_RETURN
// with a new reference to the result, or PYGEN_ERROR with an error set. The first step resumes the
// frame directly. A later step first drives p->delegate, the iterator of the Python awaitable the
// frame is suspended on, and resumes the frame only once that iterator has returned or raised.
PySendResult coro_step_impl(CoroObject* self, PyObject* arg, PyObject* exc, PyObject** out) {
    *out = nullptr;
    // A finished or closed coroutine: a throw re-raises the given exception unchanged, and a send
    // or next raises RuntimeError.
    if (!self->frame) {
        if (exc) {
            PyErr_SetRaisedException(Py_NewRef(exc));
        } else {
            PyErr_SetString(PyExc_RuntimeError, "cannot reuse already awaited coroutine");
        }
        return PYGEN_ERROR;
    }
    if (self->running) {
        PyErr_SetString(PyExc_ValueError, "coroutine already executing");
        return PYGEN_ERROR;
    }
    // Kept locally because destroy_frame clears self->promise while the result and error still
    // have to be read from it.
    detail::PromiseBase* p = self->promise;
    if (!self->started) {
        if (exc) {
            // Thrown before the first step: the body never runs.
            destroy_frame(self);
            PyErr_SetRaisedException(Py_NewRef(exc));
            return PYGEN_ERROR;
        }
        // As for a native coroutine, the first step must send None. The frame stays unstarted, so
        // a later correct send still runs it.
        if (arg != Py_None) {
            PyErr_SetString(PyExc_TypeError, "can't send non-None value to a just-started coroutine");
            return PYGEN_ERROR;
        }
        self->started = true;
    } else {
        // Set while the delegate runs, so a send into this coroutine from inside the delegate
        // fails with ValueError instead of resuming the frame.
        self->running = true;
        PyObject* d = p->delegate;
        PyObject* val = nullptr;
        PyObject* err = nullptr;
        PySendResult r;
        if (!exc) {
            r = PyIter_Send(d, arg, &val);
            // The delegate's error is taken out of the indicator here; it is delivered to the
            // awaiter and raised inside the frame, not returned to the caller.
            if (r == PYGEN_ERROR) err = PyErr_GetRaisedException();
        } else if (PyErr_GivenExceptionMatches(exc, PyExc_GeneratorExit)) {
            // As yield from: close the inner iterator, then raise in the frame.
            r = PYGEN_ERROR;
            err = close_iter(d) ? Py_NewRef(exc) : PyErr_GetRaisedException();
        } else {
            // Any other exception is passed to the delegate's throw() method, as yield from does.
            PyObject* meth = nullptr;
            if (lookup_attr(d, "throw", &meth) < 0) {
                r = PYGEN_ERROR;
                err = PyErr_GetRaisedException();
            } else if (!meth) {
                r = PYGEN_ERROR;  // no throw(): raise it in the frame
                err = Py_NewRef(exc);
            } else {
                val = PyObject_CallOneArg(meth, exc);
                Py_DECREF(meth);
                if (val) {
                    r = PYGEN_NEXT;
                } else if (fetch_stop_value(&val)) {
                    r = PYGEN_RETURN;
                } else {
                    r = PYGEN_ERROR;
                    err = PyErr_GetRaisedException();
                }
            }
        }
        // The delegate yielded again, so its value is passed up to the caller and the frame stays
        // suspended.
        if (r == PYGEN_NEXT) {
            self->running = false;
            *out = val;
            return PYGEN_NEXT;
        }
        // The delegate is finished in either case. The promise drops it, and the awaiter takes
        // ownership of the value or error, which the frame picks up when it resumes below.
        p->delegate = nullptr;
        Py_DECREF(d);
        detail::PyAwaiterBase* w = std::exchange(p->awaiter, nullptr);
        if (r == PYGEN_RETURN) {
            w->value = val;
        } else {
            w->error = err;
        }
    }
    // Runs the frame until its next suspension or its end.
    self->running = true;
    self->frame.resume();
    self->running = false;
    // Not done means the frame suspended on another awaitable, whose first yielded value goes up.
    // A suspension that left no yielded value passes None up.
    if (!p->done) {
        *out = std::exchange(p->yielded, nullptr);
        if (!*out) *out = Py_NewRef(Py_None);
        return PYGEN_NEXT;
    }
    // Both are moved out before destroy_frame, because the promise's destructor releases whatever
    // is still stored in them.
    PyObject* result = std::exchange(p->result, nullptr);
    PyObject* error = std::exchange(p->error, nullptr);
    destroy_frame(self);
    if (error || !result) {
        if (!error) {
            // Reached only if the frame ended with neither a result nor an error.
            PyErr_SetString(PyExc_SystemError, "coroutine finished without a result");
            return PYGEN_ERROR;
        }
        if (PyErr_GivenExceptionMatches(error, PyExc_StopIteration)) {
            // As for a native coroutine: StopIteration must not leak out of it.
            PyObject* msg = PyUnicode_FromString("coroutine raised StopIteration");
            // If the message string could not be built, no RuntimeError is made, and the error
            // from that failure stays pending.
            PyObject* rt = msg ? PyObject_CallOneArg(PyExc_RuntimeError, msg) : nullptr;
            Py_XDECREF(msg);
            if (rt) {
                // SetCause steals a reference, hence the extra one. SetContext then takes over the
                // reference held in error, so rt replaces error without a leak.
                PyException_SetCause(rt, Py_NewRef(error));
                PyException_SetContext(rt, error);
                error = rt;
            } else {
                // Building the RuntimeError failed: the original error is dropped and the error
                // from the failed call is the one raised.
                Py_DECREF(error);
                return PYGEN_ERROR;
            }
        }
        PyErr_SetRaisedException(error);
        return PYGEN_ERROR;
    }
    *out = result;
    return PYGEN_RETURN;
}

// One step of the frame: send `arg` (borrowed) or throw `exc` (borrowed exception
// instance, or null). A C++ task awaiting a C++ task nests one call of this per
// level (to start it, and for every value passed up and sent down), so each step
// counts as a C-level recursion: a chain past the host's limit ends in
// RecursionError rather than a C stack overflow. A coroutine refused at its first
// step ends there (its body never runs), as a native one would.
PySendResult coro_step(CoroObject* self, PyObject* arg, PyObject* exc, PyObject** out) {
    // Every step, including a step that throws or resumes the frame, is counted against the host's
    // recursion limit until Py_LeaveRecursiveCall.
    if (Py_EnterRecursiveCall(" while awaiting a C++ coroutine")) {
        *out = nullptr;
        // The RecursionError is pulled out around destroy_frame, because destructors must run with
        // no error pending, and it is then restored as the result.
        if (self->frame && !self->started && !self->running) {
            PyObject* err = PyErr_GetRaisedException();
            destroy_frame(self);
            PyErr_SetRaisedException(err);
        }
        return PYGEN_ERROR;
    }
    PySendResult r = coro_step_impl(self, arg, exc, out);
    Py_LeaveRecursiveCall();
    return r;
}

// The finishing StopIteration. An `await` in Python code drives a coroutine that
// is not a native one through __next__, which must raise StopIteration(result);
// the interpreter takes the value out and drops the exception at once. Making a
// new exception each time costs more than the rest of an await, so the last one
// is kept and reused when nothing but this cache refers to it any more (nothing
// can observe the reuse then). Its value is released when the coroutine goes.
// Kept for the life of the process (state.hpp: never released after finalisation).
Lazy<py::object> spare_slot;
Lazy<py::module_> asyncio_module;

// Returns the process-wide cached StopIteration, which is null until raise_stop stores the first
// one.
py::object& spare() {
    return spare_slot.get([] { return py::object(); });
}

// The cache may reuse the exception only if it and its args tuple have no other holder, the tuple
// has exactly one item, and it carries no dict, notes, traceback, context, cause or suppress flag.
// It is then indistinguishable from a fresh StopIteration(value).
bool stop_is_spare(PyObject* exc) {
    auto* e = reinterpret_cast<PyBaseExceptionObject*>(exc);
    return Py_REFCNT(exc) == 1 && e->args && Py_REFCNT(e->args) == 1 && PyTuple_GET_SIZE(e->args) == 1 &&
           !e->dict && !e->notes && !e->traceback && !e->context && !e->cause && !e->suppress_context;
}

// Replaces both args[0] and the value field, since either can be read as the result. Writing into
// the tuple in place is only done once stop_is_spare has shown that nothing else holds it.
void set_stop_value(PyObject* exc, PyObject* value) {
    auto* e = reinterpret_cast<PyStopIterationObject*>(exc);
    PyObject* old_arg = PyTuple_GET_ITEM(e->args, 0);
    PyTuple_SET_ITEM(e->args, 0, Py_NewRef(value));
    Py_XDECREF(old_arg);
    Py_XSETREF(e->value, Py_NewRef(value));
}

// Lets go of the spare's value once nothing else holds the spare.
void release_spare_value() {
    PyObject* stop = spare().ptr();
    // The check for a None value avoids rewriting the cached exception when it holds nothing to
    // release.
    if (stop && stop_is_spare(stop) && reinterpret_cast<PyStopIterationObject*>(stop)->value != Py_None) {
        set_stop_value(stop, Py_None);
    }
}

// Raises StopIteration(value), built with exactly one argument; steals value.
PyObject* raise_stop(PyObject* value) {
    py::object& kept = spare();
    // Reuse path: the value's reference is stolen, while set_stop_value takes its own references.
    // The indicator gets a new reference, so the cache keeps its own. Once the interpreter drops
    // the exception, the reference count is back to 1 and the next call can reuse it.
    if (kept && stop_is_spare(kept.ptr())) {
        set_stop_value(kept.ptr(), value);
        Py_DECREF(value);
        PyErr_SetRaisedException(Py_NewRef(kept.ptr()));
        return nullptr;
    }
    PyObject* exc = PyObject_CallOneArg(PyExc_StopIteration, value);
    Py_DECREF(value);
    if (!exc) return nullptr;
    // Only an object of exactly type StopIteration is cached. Assigning to kept takes a new
    // reference and releases the previously cached exception.
    if (Py_IS_TYPE(exc, reinterpret_cast<PyTypeObject*>(PyExc_StopIteration))) {
        kept = py::reinterpret_borrow<py::object>(exc);
    }
    PyErr_SetRaisedException(exc);
    return nullptr;
}

// am_send slot: the host's await on this object gets the result straight from the step, with no
// StopIteration built.
PySendResult coro_am_send(PyObject* self, PyObject* arg, PyObject** out) {
    return coro_step(reinterpret_cast<CoroObject*>(self), arg, nullptr, out);
}

// The send() method path: a finished coroutine reports its result through StopIteration(result),
// which reuses the cached exception when raise_stop can.
PyObject* coro_send(PyObject* self, PyObject* arg) {
    PyObject* out = nullptr;
    PySendResult r = coro_step(reinterpret_cast<CoroObject*>(self), arg, nullptr, &out);
    if (r == PYGEN_NEXT) return out;
    if (r == PYGEN_RETURN) return raise_stop(out);
    return nullptr;
}

PyObject* coro_iternext(PyObject* self) { return coro_send(self, Py_None); }

// Accepts the generator throw() forms: throw(exc), throw(type), throw(type, value), or either of
// these with a traceback as the third argument.
PyObject* coro_throw(PyObject* self, PyObject* const* args, Py_ssize_t nargs) {
    if (nargs < 1 || nargs > 3) {
        PyErr_Format(PyExc_TypeError, "throw expected at least 1 argument, got %zd", nargs);
        if (nargs > 3) {
            PyErr_Format(PyExc_TypeError, "throw expected at most 3 arguments, got %zd", nargs);
        }
        return nullptr;
    }
    PyObject* typ = args[0];
    PyObject* val = nargs > 1 ? args[1] : Py_None;
    PyObject* tb = nargs > 2 ? args[2] : Py_None;
    if (tb != Py_None && !PyTraceBack_Check(tb)) {
        PyErr_SetString(PyExc_TypeError, "throw() third argument must be a traceback object");
        return nullptr;
    }
    PyObject* exc = nullptr;
    // An exception instance cannot be combined with a separate value.
    if (PyExceptionInstance_Check(typ)) {
        if (val != Py_None) {
            PyErr_SetString(PyExc_TypeError, "instance exception may not have a separate value");
            return nullptr;
        }
        exc = Py_NewRef(typ);
    } else if (PyExceptionClass_Check(typ)) {
        PyObject* t = Py_NewRef(typ);
        PyObject* v = Py_NewRef(val);
        PyObject* b = nullptr;
        // Normalisation turns a class and value into an instance; a failure leaves v null or an
        // error pending, and that is reported as the result.
        PyErr_NormalizeException(&t, &v, &b);
        Py_XDECREF(t);
        Py_XDECREF(b);
        if (!v || PyErr_Occurred()) {
            Py_XDECREF(v);
            return nullptr;
        }
        exc = v;
    } else {
        PyErr_Format(PyExc_TypeError,
                     "exceptions must be classes or instances deriving from BaseException, not %s",
                     Py_TYPE(typ)->tp_name);
        return nullptr;
    }
    // The traceback is attached to the exception instance before the instance is thrown into the
    // frame.
    if (tb != Py_None && PyException_SetTraceback(exc, tb) < 0) {
        Py_DECREF(exc);
        return nullptr;
    }
    PyObject* out = nullptr;
    // The step borrows exc, so this function's reference is released afterwards whatever the
    // outcome.
    PySendResult r = coro_step(reinterpret_cast<CoroObject*>(self), Py_None, exc, &out);
    Py_DECREF(exc);
    if (r == PYGEN_NEXT) return out;
    if (r == PYGEN_RETURN) return raise_stop(out);
    return nullptr;
}

// close(): unwinds the frame without awaiting. Returns false with an error set when
// closing the inner iterator raised.
bool coro_close_impl(CoroObject* self) {
    if (!self->frame) return true;
    if (self->running) {
        PyErr_SetString(PyExc_ValueError, "coroutine already executing");
        return false;
    }
    PyObject* err = nullptr;
    detail::PromiseBase* p = self->promise;
    // The delegate is taken out of the promise before being closed, so a traversal or a cr_await
    // read during the close no longer sees it.
    if (PyObject* d = std::exchange(p->delegate, nullptr)) {
        self->running = true;
        if (!close_iter(d)) err = PyErr_GetRaisedException();
        self->running = false;
        Py_DECREF(d);
    }
    destroy_frame(self);
    if (err) {
        PyErr_SetRaisedException(err);
        return false;
    }
    return true;
}

PyObject* coro_close(PyObject* self, PyObject*) {
    if (!coro_close_impl(reinterpret_cast<CoroObject*>(self))) return nullptr;
    Py_RETURN_NONE;
}

// The object is its own iterator, so __await__ returns itself; tp_iter does the same.
PyObject* coro_await(PyObject* self) { return Py_NewRef(self); }

// Names come from the owner when there is one and it has the attribute; otherwise the fallback is
// the string "coroutine".
PyObject* coro_name_of(CoroObject* self, const char* attr) {
    if (self->owner) {
        PyObject* r = nullptr;
        if (lookup_attr(self->owner, attr, &r) < 0) return nullptr;
        if (r) return r;
    }
    return PyUnicode_FromString("coroutine");
}

PyObject* coro_get_name(PyObject* self, void*) {
    return coro_name_of(reinterpret_cast<CoroObject*>(self), "__name__");
}
PyObject* coro_get_qualname(PyObject* self, void*) {
    return coro_name_of(reinterpret_cast<CoroObject*>(self), "__qualname__");
}
PyObject* coro_get_running(PyObject* self, void*) {
    return PyBool_FromLong(reinterpret_cast<CoroObject*>(self)->running);
}
PyObject* coro_get_await(PyObject* self, void*) {
    auto* c = reinterpret_cast<CoroObject*>(self);
    // cr_await shows the Python iterator the frame is suspended on, and None when there is none or
    // the frame is gone.
    if (c->frame && c->promise->delegate) return Py_NewRef(c->promise->delegate);
    Py_RETURN_NONE;
}
// Used for cr_frame and cr_code, because no Python frame or code object exists for a C++ body.
PyObject* coro_get_none(PyObject*, void*) { Py_RETURN_NONE; }

PyObject* coro_repr(PyObject* self) {
    PyObject* q = coro_get_qualname(self, nullptr);
    if (!q) return nullptr;
    PyObject* r = PyUnicode_FromFormat("<velquin coroutine object %U at %p>", q, self);
    Py_DECREF(q);
    return r;
}

// Promise fields are visited only while the frame exists, since the promise pointer becomes
// invalid once the frame is destroyed.
int coro_traverse(PyObject* self, visitproc visit, void* arg) {
    auto* c = reinterpret_cast<CoroObject*>(self);
    Py_VISIT(c->owner);
    if (c->frame) {
        detail::PromiseBase* p = c->promise;
        Py_VISIT(p->delegate);
        Py_VISIT(p->yielded);
        Py_VISIT(p->result);
        Py_VISIT(p->error);
    }
    return 0;
}

// Breaks reference cycles: closing the frame releases the promise's references and the locals of
// the frame, and the owner reference is dropped. A running frame is left as it is.
int coro_clear(PyObject* self) {
    auto* c = reinterpret_cast<CoroObject*>(self);
    if (c->frame && !c->running) {
        if (!coro_close_impl(c)) PyErr_WriteUnraisable(self);
    }
    Py_CLEAR(c->owner);
    return 0;
}

// Marks the object as finalised before anything else, so coro_dealloc will not recycle its memory.
void coro_finalize(PyObject* self) {
    auto* c = reinterpret_cast<CoroObject*>(self);
    c->finalized = true;
    if (!c->frame || c->running) return;
    // A pending exception is saved, because the warning and the close both run Python code and
    // must start with no error set.
    PyObject* saved = PyErr_GetRaisedException();
    if (!c->started) {
        PyObject* q = coro_get_qualname(self, nullptr);
        if (q) {
            if (PyErr_WarnFormat(PyExc_RuntimeWarning, 1, "coroutine '%U' was never awaited", q) < 0) {
                PyErr_WriteUnraisable(self);
            }
            Py_DECREF(q);
        } else {
            // A failed name lookup is cleared so that the close below runs with no error pending.
            PyErr_Clear();
        }
    }
    if (!coro_close_impl(c)) PyErr_WriteUnraisable(self);
    PyErr_SetRaisedException(saved);
}

// Memory of finished coroutine objects, reused by the next ones (most awaits make
// one coroutine object and drop it at once).
constexpr int kFreeMax = 32;
CoroObject* free_coros[kFreeMax];
int free_count = 0;

void coro_dealloc(PyObject* self) {
    auto* c = reinterpret_cast<CoroObject*>(self);
    // Only an unfinished frame needs the finaliser (a finished one is gone already).
    if (c->frame && PyObject_CallFinalizerFromDealloc(self) < 0) return;  // resurrected
    PyObject_GC_UnTrack(self);
    if (c->weakrefs) PyObject_ClearWeakRefs(self);
    // The frame can still be here if the finaliser returned early because the frame was running,
    // or if it had already run on an earlier pass.
    if (c->frame) {
        PyObject* saved = PyErr_GetRaisedException();
        destroy_frame(c);
        PyErr_SetRaisedException(saved);
    }
    Py_CLEAR(c->owner);
    // Only objects that were never finalised go back to the free list. make_coroutine
    // re-initialises recycled memory with PyObject_Init.
    if (free_count < kFreeMax && !c->finalized) {
        free_coros[free_count++] = c;
    } else {
        PyObject_GC_Del(self);
    }
    // Runs on every deallocation, so the last result kept in the cached StopIteration does not
    // outlive the coroutine that produced it.
    release_spare_value();
}

// Fills am_await and am_send; am_aiter and am_anext stay empty.
PyAsyncMethods coro_async = {coro_await, nullptr, nullptr, coro_am_send};

PyMethodDef coro_methods[] = {
    {"send", coro_send, METH_O, "send(arg) -> send 'arg' into coroutine,\nreturn next yielded value or raise StopIteration."},
    {"throw", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(coro_throw)), METH_FASTCALL,
     "throw(value)\nthrow(type[,value[,traceback]])\n\nRaise exception in coroutine."},
    {"close", coro_close, METH_NOARGS, "close() -> raise GeneratorExit inside coroutine."},
    {nullptr, nullptr, 0, nullptr}};

// All entries are read-only (no setters).
PyGetSetDef coro_getset[] = {
    {"__name__", coro_get_name, nullptr, nullptr, nullptr},
    {"__qualname__", coro_get_qualname, nullptr, nullptr, nullptr},
    {"cr_running", coro_get_running, nullptr, nullptr, nullptr},
    {"cr_await", coro_get_await, nullptr, nullptr, nullptr},
    {"cr_frame", coro_get_none, nullptr, nullptr, nullptr},
    {"cr_code", coro_get_none, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr}};

// The coroutine-function object --------------------------------------------------

PyObject* func_vectorcall(PyObject* self, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
    // The offset flag is stripped from nargsf; keyword values follow the positional ones in args
    // and are named by kwnames.
    auto* f = reinterpret_cast<FunctionObject*>(self);
    return f->impl->call(self, args, PyVectorcall_NARGS(nargsf), kwnames);
}

// Binds like a Python function. Access through the class (obj null or None) returns the function
// itself, and access through an instance returns a bound method.
PyObject* func_descr_get(PyObject* self, PyObject* obj, PyObject*) {
    if (!obj || obj == Py_None) return Py_NewRef(self);
    return PyMethod_New(self, obj);
}

PyObject* func_repr(PyObject* self) {
    PyObject* q = nullptr;
    if (lookup_attr(self, "__qualname__", &q) < 0) return nullptr;
    if (!q) return PyUnicode_FromFormat("<velquin coroutine function at %p>", self);
    PyObject* r = PyUnicode_FromFormat("<velquin coroutine function %S at %p>", q, self);
    Py_DECREF(q);
    return r;
}

// Only the instance dict is visited; references held inside impl are not reported to the
// collector.
int func_traverse(PyObject* self, visitproc visit, void* arg) {
    Py_VISIT(reinterpret_cast<FunctionObject*>(self)->dict);
    return 0;
}

int func_clear(PyObject* self) {
    Py_CLEAR(reinterpret_cast<FunctionObject*>(self)->dict);
    return 0;
}

void func_dealloc(PyObject* self) {
    auto* f = reinterpret_cast<FunctionObject*>(self);
    PyObject_GC_UnTrack(self);
    if (f->weakrefs) PyObject_ClearWeakRefs(self);
    Py_CLEAR(f->dict);
    // The impl is deleted after the dict is cleared and before the object's memory is freed.
    delete std::exchange(f->impl, nullptr);  // may release captured Python objects
    PyObject_GC_Del(self);
}

PyGetSetDef func_getset[] = {
    {"__dict__", PyObject_GenericGetDict, PyObject_GenericSetDict, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr}};

// Sets up both types once, on first use through make_coroutine, make_function or init. A failing
// PyType_Ready throws with the Python error set.
void ensure_types() {
    if (types_ready) return;
    CoroType.tp_name = "velquin.coroutine";
    CoroType.tp_basicsize = sizeof(CoroObject);
    CoroType.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC;
    CoroType.tp_as_async = &coro_async;
    CoroType.tp_dealloc = coro_dealloc;
    CoroType.tp_finalize = coro_finalize;
    CoroType.tp_traverse = coro_traverse;
    CoroType.tp_clear = coro_clear;
    CoroType.tp_repr = coro_repr;
    // Iteration returns the object itself, and __next__ is a send of None, so generator-style
    // await machinery can drive it.
    CoroType.tp_iter = PyObject_SelfIter;
    CoroType.tp_iternext = coro_iternext;
    CoroType.tp_methods = coro_methods;
    CoroType.tp_getset = coro_getset;
    CoroType.tp_weaklistoffset = offsetof(CoroObject, weakrefs);
    CoroType.tp_doc = "Coroutine running a C++ coroutine frame.";
    if (PyType_Ready(&CoroType) < 0) throw py::error_already_set();

    FunctionType.tp_name = "velquin.coroutine_function";
    FunctionType.tp_basicsize = sizeof(FunctionObject);
    // METHOD_DESCRIPTOR lets the host call the function with the instance as first argument
    // without building a bound method object.
    FunctionType.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_HAVE_VECTORCALL |
                            Py_TPFLAGS_METHOD_DESCRIPTOR;
    FunctionType.tp_vectorcall_offset = offsetof(FunctionObject, vectorcall);
    FunctionType.tp_call = PyVectorcall_Call;
    FunctionType.tp_descr_get = func_descr_get;
    FunctionType.tp_dealloc = func_dealloc;
    FunctionType.tp_traverse = func_traverse;
    FunctionType.tp_clear = func_clear;
    FunctionType.tp_repr = func_repr;
    FunctionType.tp_getset = func_getset;
    FunctionType.tp_dictoffset = offsetof(FunctionObject, dict);
    FunctionType.tp_weaklistoffset = offsetof(FunctionObject, weakrefs);
    FunctionType.tp_doc = "Coroutine function implemented in C++.";
    if (PyType_Ready(&FunctionType) < 0) throw py::error_already_set();

    // Registration makes isinstance checks against collections.abc.Coroutine accept these objects.
    py::module_::import("collections.abc").attr("Coroutine").attr("register")(
        py::handle(reinterpret_cast<PyObject*>(&CoroType)));
    types_ready = true;
}

}  // namespace

// Awaiters and promises ------------------------------------------------------------

namespace detail {

// Turns an awaitable into the iterator that will be driven, following the await expression's
// rules. Native coroutines and this module's coroutines are used directly, and so are generators
// flagged as iterable coroutines. Any other object goes through __await__, which must return an
// iterator that is not a coroutine. Every other case throws with a TypeError set.
PyAwaiterBase::PyAwaiterBase(py::object awaitable) {
    PyObject* o = awaitable.ptr();
    PyTypeObject* t = Py_TYPE(o);
    if (PyCoro_CheckExact(o) || t == &CoroType) {
        // The awaiter takes over the caller's reference instead of adding one.
        iter = awaitable.release().ptr();
        return;
    }
    if (PyGen_CheckExact(o)) {
        PyCodeObject* code = PyGen_GetCode(reinterpret_cast<PyGenObject*>(o));
        // The flag tells a generator decorated with types.coroutine apart from a plain generator,
        // which is not awaitable and falls through to the checks below.
        bool iterable_coroutine = code->co_flags & CO_ITERABLE_COROUTINE;
        Py_DECREF(code);
        if (iterable_coroutine) {  // @types.coroutine generator
            iter = awaitable.release().ptr();
            return;
        }
    }
    if (t->tp_as_async && t->tp_as_async->am_await) {
        PyObject* it = t->tp_as_async->am_await(o);
        if (!it) throw py::error_already_set();
        if (PyCoro_CheckExact(it) || Py_TYPE(it) == &CoroType) {
            Py_DECREF(it);
            PyErr_SetString(PyExc_TypeError, "__await__() returned a coroutine");
            throw py::error_already_set();
        }
        if (!PyIter_Check(it)) {
            PyErr_Format(PyExc_TypeError, "__await__() returned non-iterator of type '%.100s'",
                         Py_TYPE(it)->tp_name);
            Py_DECREF(it);
            throw py::error_already_set();
        }
        iter = it;
        return;
    }
    PyErr_Format(PyExc_TypeError, "object %.100s can't be used in 'await' expression", t->tp_name);
    throw py::error_already_set();
}

// Moving transfers every reference and leaves the source empty, so its destructor releases nothing
// twice.
PyAwaiterBase::PyAwaiterBase(PyAwaiterBase&& o) noexcept
    : iter(std::exchange(o.iter, nullptr)),
      yielded(std::exchange(o.yielded, nullptr)),
      value(std::exchange(o.value, nullptr)),
      error(std::exchange(o.error, nullptr)) {}

// Releases each reference still held: the iterator if never driven to the end, a yielded value not
// passed on, or a result that was never taken.
PyAwaiterBase::~PyAwaiterBase() {
    // Unwound by a thread ended at interpreter exit: left as it is.
    if (!holds_gil()) return;
    Py_XDECREF(iter);
    Py_XDECREF(yielded);
    Py_XDECREF(value);
    Py_XDECREF(error);
}

// Makes the first send eagerly. If the awaitable finishes without yielding, the frame does not
// suspend and the outcome is stored at once. A second call after an outcome returns true straight
// away because iter is null.
bool PyAwaiterBase::await_ready() {
    if (!iter) return true;  // already has an outcome
    PyObject* out = nullptr;
    PySendResult r = PyIter_Send(iter, Py_None, &out);
    if (r == PYGEN_NEXT) {
        yielded = out;
        return false;
    }
    // The iterator is finished, so it is released; value or error now holds the outcome.
    Py_CLEAR(iter);
    if (r == PYGEN_RETURN) {
        value = out;
    } else {
        error = PyErr_GetRaisedException();
    }
    return true;
}

// Called after await_ready returned false. It moves the iterator and its first yielded value into
// the promise, so coro_step_impl can pass the value up and drive the iterator, and it records this
// awaiter as the place to deliver the outcome.
void PyAwaiterBase::suspend_on(PromiseBase& p) noexcept {
    p.delegate = std::exchange(iter, nullptr);
    p.yielded = std::exchange(yielded, nullptr);
    p.awaiter = this;
}

// Delivers the outcome once. An error is re-raised as error_already_set, and a second take finds
// both fields empty and raises RuntimeError.
py::object PyAwaiterBase::take() {
    if (error) {
        PyErr_SetRaisedException(std::exchange(error, nullptr));
        throw py::error_already_set();
    }
    if (!value) {
        PyErr_SetString(PyExc_RuntimeError, "awaited result taken twice");
        throw py::error_already_set();
    }
    return py::reinterpret_steal<py::object>(std::exchange(value, nullptr));
}

// Frames of up to 512 bytes are kept on free lists by 16-byte size class: a
// coroutine function's frames all have one size, so the next call reuses the
// block the last one left.
namespace {
// A size maps to class ceil(size / 16), so classes 1 to 32 cover frames of up to 512 bytes, and
// each class keeps at most 16 blocks. For example, a 200-byte frame is class 13 and is allocated
// as 208 bytes, so any later frame of 193 to 208 bytes can reuse the block.
constexpr std::size_t kFrameClass = 16, kFrameClasses = 32, kFramesKept = 16;
struct FreeFrame {
    FreeFrame* next;
};
// One extra entry, so that class index 32 is valid.
FreeFrame* free_frames[kFrameClasses + 1];
unsigned free_frame_count[kFrameClasses + 1];
}  // namespace

void* PromiseBase::operator new(std::size_t size) {
    std::size_t cls = (size + kFrameClass - 1) / kFrameClass;
    if (cls <= kFrameClasses) {
        if (FreeFrame* f = free_frames[cls]) {
            free_frames[cls] = f->next;
            --free_frame_count[cls];
            return f;
        }
        // Rounds the size up to the class size, so a block handed back in this class is large
        // enough for any size that maps to it.
        size = cls * kFrameClass;
    }
    void* p = PyObject_Malloc(size);
    if (!p) throw std::bad_alloc();
    return p;
}

// Sized delete receives the size passed to operator new, so the block returns to the class it came
// from. Blocks above 512 bytes, or beyond 16 kept in a class, are freed.
void PromiseBase::operator delete(void* frame, std::size_t size) noexcept {
    std::size_t cls = (size + kFrameClass - 1) / kFrameClass;
    if (cls <= kFrameClasses && free_frame_count[cls] < kFramesKept) {
        auto* f = static_cast<FreeFrame*>(frame);
        f->next = free_frames[cls];
        free_frames[cls] = f;
        ++free_frame_count[cls];
        return;
    }
    PyObject_Free(frame);
}

// Raises TypeError naming the function by its __qualname__ when it has one; it throws on every
// path.
void no_keywords(PyObject* function) {
    PyObject* name = nullptr;
    if (lookup_attr(function, "__qualname__", &name) < 0) throw py::error_already_set();
    if (name) {
        PyErr_Format(PyExc_TypeError, "%U() takes no keyword arguments", name);
        Py_DECREF(name);
    } else {
        PyErr_SetString(PyExc_TypeError, "coroutine function takes no keyword arguments");
    }
    throw py::error_already_set();
}

PromiseBase::~PromiseBase() {
    Py_XDECREF(delegate);
    Py_XDECREF(yielded);
    Py_XDECREF(result);
    Py_XDECREF(error);
}

// Must be called while an exception is being handled. It leaves that exception as the pending
// Python error: an error_already_set gives its own exception, and any other type goes through
// pybind11's registered translators, with SystemError as the last resort.
void translate_current_exception() noexcept {
    try {
        throw;
    } catch (py::error_already_set& e) {
        // inc_ref adds the reference that SetRaisedException steals, so the error_already_set
        // keeps its own.
        PyErr_SetRaisedException(e.value().inc_ref().ptr());
    } catch (...) {
        try {
            py::detail::try_translate_exceptions();
        } catch (...) {
            PyErr_SetString(PyExc_SystemError, "untranslatable C++ exception");
        }
    }
}

// Stores the frame's escaping exception as the promise's error, replacing any error stored
// earlier.
void PromiseBase::unhandled_exception() {
    try {
        throw;
    } catch (abi::__forced_unwind&) {
        throw;  // the thread is being ended without the GIL: out through resume()
    } catch (...) {
        translate_current_exception();
        Py_XSETREF(error, PyErr_GetRaisedException());
    }
}

// Replaces any earlier result, releasing it.
void PromiseBase::set_result(py::object value) noexcept {
    Py_XSETREF(result, value.release().ptr());
}

// Takes ownership of the frame: if no object can be allocated, the frame is destroyed before the
// throw. The owner, when given, is kept alive for as long as the object holds it.
py::object make_coroutine(std::coroutine_handle<> frame, PromiseBase* promise, PyObject* owner) {
    ensure_types();
    CoroObject* c;
    if (free_count > 0) {
        c = free_coros[--free_count];
        // Recycled memory was untracked and deallocated, so PyObject_Init sets the type and a
        // fresh reference count again.
        PyObject_Init(reinterpret_cast<PyObject*>(c), &CoroType);
    } else {
        c = PyObject_GC_New(CoroObject, &CoroType);
        if (!c) {
            frame.destroy();
            throw py::error_already_set();
        }
    }
    c->frame = frame;
    c->promise = promise;
    c->owner = Py_XNewRef(owner);
    c->weakrefs = nullptr;
    c->started = false;
    c->running = false;
    c->finalized = false;
    // Tracking starts only after every field is valid, because the collector may call
    // coro_traverse from this point on.
    PyObject_GC_Track(c);
    return py::reinterpret_steal<py::object>(reinterpret_cast<PyObject*>(c));
}

// Copies the positional arguments into a new tuple; kwnames is not used.
py::tuple vector_args(PyObject* const* args, size_t nargs, PyObject*) {
    PyObject* t = PyTuple_New(static_cast<Py_ssize_t>(nargs));
    if (!t) throw py::error_already_set();
    for (size_t i = 0; i < nargs; ++i) PyTuple_SET_ITEM(t, i, Py_NewRef(args[i]));
    return py::reinterpret_steal<py::tuple>(t);
}

// Keyword values sit in args after the nargs positional values, in the order of kwnames.
py::dict vector_kwargs(PyObject* const* args, size_t nargs, PyObject* kwnames) {
    py::dict d;
    if (kwnames) {
        Py_ssize_t n = PyTuple_GET_SIZE(kwnames);
        for (Py_ssize_t i = 0; i < n; ++i) {
            if (PyDict_SetItem(d.ptr(), PyTuple_GET_ITEM(kwnames, i), args[nargs + i]) < 0) {
                throw py::error_already_set();
            }
        }
    }
    return d;
}

py::object make_function(FunctionImpl* impl, const char* name, const char* qualname,
                         py::handle module, const char* doc) {
    // Held in a unique_ptr until the object exists, so the impl is deleted if the allocation
    // throws.
    std::unique_ptr<FunctionImpl> owned(impl);
    ensure_types();
    auto* f = PyObject_GC_New(FunctionObject, &FunctionType);
    if (!f) throw py::error_already_set();
    f->dict = nullptr;
    f->weakrefs = nullptr;
    f->vectorcall = func_vectorcall;
    f->impl = owned.release();
    PyObject_GC_Track(f);
    py::object fn = py::reinterpret_steal<py::object>(reinterpret_cast<PyObject*>(f));
    fn.attr("__name__") = py::str(name);
    fn.attr("__qualname__") = py::str(qualname);
    if (module) {
        // A module object contributes its __name__; any other handle is used as the module name
        // itself.
        py::object modname = PyModule_Check(module.ptr()) ? module.attr("__name__")
                                                          : py::reinterpret_borrow<py::object>(module);
        fn.attr("__module__") = modname;
    } else {
        fn.attr("__module__") = py::none();
    }
    fn.attr("__doc__") = doc ? py::object(py::str(doc)) : py::object(py::none());
    // Both coroutine-function tests: inspect's marker and asyncio's flag.
    py::module_::import("inspect").attr("markcoroutinefunction")(fn);
    fn.attr("_is_coroutine") = py::module_::import("asyncio.coroutines").attr("_is_coroutine");
    return fn;
}

// Bound signatures --------------------------------------------------------------------

Binder::Binder(std::string qualname, const Param* params, size_t count)
    : qualname_(std::move(qualname)) {
    // Checks the parameter list against the rules of a Python def and builds one slot per named
    // parameter. A name of "*" is a bare marker, "*name" collects extra positionals, and "**name"
    // must be last. For example, a, b (with a default), *, c, **kw gives positional_ 2, defaults_
    // 1, kinds POSITIONAL, POSITIONAL, KEYWORD_ONLY and VAR_KEYWORD, and var_keyword_ 3.
    bool keyword_only = false;
    bool bare_star = false;  // a "*" still waiting for the keyword-only parameter it announces
    auto bad = [&](const char* name, const char* why) {
        raise(PyExc_TypeError, qualname_ + ": parameter '" + name + "' " + why);
    };
    for (size_t i = 0; i < count; ++i) {
        std::string_view n = params[i].name;
        // Nothing may follow a **kwargs parameter.
        if (var_keyword_ >= 0) bad(params[i].name, "follows **kwargs");
        if (n == "*") {
            if (keyword_only) bad(params[i].name, "repeats the keyword-only marker");
            keyword_only = bare_star = true;
            continue;
        }
        // A bare "*" directly followed by **kwargs announces no keyword-only parameter, so it is
        // rejected.
        if (n.starts_with("**") && bare_star) bad("*", "is not followed by a named parameter");
        bare_star = false;
        Kind kind = keyword_only ? KEYWORD_ONLY : POSITIONAL;
        if (n.starts_with("**")) {
            kind = VAR_KEYWORD;
            n.remove_prefix(2);
            var_keyword_ = static_cast<int>(slots_.size());
        } else if (n.starts_with("*")) {
            // A *args parameter after the marker, or after another *args, is rejected because it
            // would be a second variadic marker.
            if (keyword_only) bad(params[i].name, "follows the keyword-only marker");
            kind = VAR_POSITIONAL;
            n.remove_prefix(1);
            keyword_only = true;
            var_positional_ = static_cast<int>(slots_.size());
        } else if (kind == POSITIONAL) {
            ++positional_;
            if (params[i].default_value) {
                ++defaults_;
            } else if (defaults_) {
                bad(params[i].name, "without a default follows one with a default");
            }
        }
        // Tested after the prefix is stripped, so "*" followed by nothing and a bare "**" are both
        // caught.
        if (n.empty()) bad(params[i].name, "has no name");
        if (kind == VAR_POSITIONAL || kind == VAR_KEYWORD) {
            if (params[i].default_value) bad(params[i].name, "cannot have a default");
        }
        PyObject* name = PyUnicode_FromStringAndSize(n.data(), static_cast<Py_ssize_t>(n.size()));
        if (!name) throw_py();
        PyUnicode_InternInPlace(&name);  // keywords written in calls are interned too: a pointer match
        // Slot indices match the order of the named parameters, and bind writes out[] by these
        // indices.
        slots_.push_back(Slot{py::reinterpret_steal<py::str>(name), kind, params[i].default_value});
    }
    // As the host's `def f(*)`: a marker with nothing after it says nothing.
    if (bare_star) bad("*", "is not followed by a named parameter");
}

// Prefixes the message with the qualified name and "()", as in the host's own argument errors.
void Binder::fail(const std::string& message) const { raise(PyExc_TypeError, qualname_ + "() " + message); }

// "'a'", "'a' and 'b'", "'a', 'b', and 'c'": the host's list of missing names.
void Binder::missing(const py::object* out, Kind kind) const {
    // Collects the names of still-empty slots of one kind and formats them as the host does. For
    // example, three missing names give "missing 3 required positional arguments: 'a', 'b', and
    // 'c'". Nothing is raised when none are missing.
    std::vector<std::string> names;
    for (size_t i = 0; i < slots_.size(); ++i) {
        if (slots_[i].kind == kind && !out[i]) names.push_back("'" + to_utf8(slots_[i].name) + "'");
    }
    if (names.empty()) return;
    std::string list;
    for (size_t i = 0; i < names.size(); ++i) {
        if (i) list += names.size() == 2 ? " and " : (i + 1 == names.size() ? ", and " : ", ");
        list += names[i];
    }
    fail("missing " + std::to_string(names.size()) + " required " +
         (kind == POSITIONAL ? "positional" : "keyword-only") + " argument" +
         (names.size() == 1 ? "" : "s") + ": " + list);
}

// Fills out[] (one entry per slot, all empty on entry) from a vectorcall argument vector.
// Positional arguments come first, then extra positionals go to *args and keywords to their slots
// or to **kwargs. Then the count of positional arguments is checked, defaults are filled in, and
// missing arguments are reported, positional before keyword-only.
void Binder::bind(PyObject* const* args, size_t nargs, PyObject* kwnames, py::object* out) const {
    size_t given = std::min(nargs, positional_);
    for (size_t i = 0; i < given; ++i) out[i] = py::reinterpret_borrow<py::object>(args[i]);
    if (var_positional_ >= 0) {
        // Only reached with a *args slot; it receives the arguments beyond positional_, and an
        // empty tuple when there are none.
        size_t extra = nargs - given;
        PyObject* t = PyTuple_New(static_cast<Py_ssize_t>(extra));
        if (!t) throw_py();
        for (size_t i = 0; i < extra; ++i) PyTuple_SET_ITEM(t, i, Py_NewRef(args[given + i]));
        out[var_positional_] = py::reinterpret_steal<py::object>(t);
    }
    if (var_keyword_ >= 0) out[var_keyword_] = py::dict();
    Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
    for (Py_ssize_t k = 0; k < nkw; ++k) {
        PyObject* key = PyTuple_GET_ITEM(kwnames, k);
        PyObject* value = args[nargs + k];
        size_t found = slots_.size();
        // Fast path: call keywords are usually interned, as the slot names are, so pointer
        // equality usually finds the slot.
        for (size_t i = 0; i < slots_.size() && found == slots_.size(); ++i) {
            if (slots_[i].name.ptr() == key && (slots_[i].kind == POSITIONAL || slots_[i].kind == KEYWORD_ONLY)) found = i;
        }
        // Fallback for keywords that are not interned: a string comparison. Variadic slots are
        // skipped in both searches.
        for (size_t i = 0; i < slots_.size() && found == slots_.size(); ++i) {
            if (slots_[i].kind != POSITIONAL && slots_[i].kind != KEYWORD_ONLY) continue;
            int eq = PyObject_RichCompareBool(slots_[i].name.ptr(), key, Py_EQ);
            if (eq < 0) throw_py();
            if (eq) found = i;
        }
        if (found < slots_.size()) {
            // A keyword naming a slot already filled by position or by an earlier keyword is
            // rejected.
            if (out[found]) fail("got multiple values for argument '" + to_utf8(slots_[found].name) + "'");
            out[found] = py::reinterpret_borrow<py::object>(value);
        } else if (var_keyword_ >= 0) {
            if (PyDict_SetItem(out[var_keyword_].ptr(), key, value) < 0) throw_py();
        } else {
            fail("got an unexpected keyword argument '" + str(key) + "'");
        }
    }
    // Checked after the keywords, so a duplicate keyword is reported first. For example,
    // positional_ 3, defaults_ 1 and nargs 4 give "takes from 2 to 3 positional arguments but 4
    // were given".
    if (nargs > positional_ && var_positional_ < 0) {
        std::string takes = defaults_ ? "from " + std::to_string(positional_ - defaults_) + " to " +
                                            std::to_string(positional_)
                                      : std::to_string(positional_);
        fail("takes " + takes + " positional argument" + (positional_ == 1 && !defaults_ ? "" : "s") +
             " but " + std::to_string(nargs) + (nargs == 1 ? " was" : " were") + " given");
    }
    for (size_t i = 0; i < slots_.size(); ++i) {
        // Defaults fill only slots still empty; the slot's default object itself is shared, not
        // copied.
        if (!out[i] && slots_[i].default_value) out[i] = slots_[i].default_value;
    }
    missing(out, POSITIONAL);
    missing(out, KEYWORD_ONLY);
}

py::object Binder::signature() const {
    py::object parameter = module_attr("inspect", "Parameter");
    py::list params;
    for (const Slot& slot : slots_) {
        if (slot.default_value) {
            params.append(parameter(slot.name, static_cast<int>(slot.kind), py::arg("default") = slot.default_value));
        } else {
            params.append(parameter(slot.name, static_cast<int>(slot.kind)));
        }
    }
    return module_attr("inspect", "Signature")(params);
}

}  // namespace detail

// Public helpers ---------------------------------------------------------------------

void init() { ensure_types(); }

// Tests the error against asyncio.CancelledError.
bool is_cancelled(const py::error_already_set& err) {
    return err.matches(asyncio().attr("CancelledError"));
}

// A null exception_ptr gives None. Otherwise the exception is rethrown and translated, and the
// resulting Python exception object is returned.
py::object exception_object(std::exception_ptr err) {
    if (!err) return py::none();
    try {
        std::rethrow_exception(err);
    } catch (...) {
        detail::translate_current_exception();
    }
    return py::reinterpret_steal<py::object>(PyErr_GetRaisedException());
}

py::object Caught::error() const { return exception_object(error_); }

AsyncWith::AsyncWith(py::object manager) : manager_(std::move(manager)) {
    // As `async with`: both methods are looked up on the type before entering.
    py::object type = py::type::of(manager_);
    // Both methods are looked up on the type, not the instance, so attributes set on the instance
    // do not count.
    if (!py::hasattr(type, "__aenter__") || !py::hasattr(type, "__aexit__")) {
        PyErr_Format(PyExc_TypeError,
                     "'%.200s' object does not support the asynchronous context manager protocol",
                     Py_TYPE(manager_.ptr())->tp_name);
        throw py::error_already_set();
    }
}

// __aexit__ is fetched before __aenter__ is called, as async with does. entered_ is set only after
// that call returned, so a failing call leaves exit() with nothing to do. The caller awaits the
// returned awaitable.
Await<py::object> AsyncWith::enter() {
    py::object type = py::type::of(manager_);
    py::object aenter = type.attr("__aenter__");
    aexit_ = type.attr("__aexit__");
    py::object awaitable = aenter(manager_);
    entered_ = true;
    return Await<py::object>(std::move(awaitable));
}

Task<bool> AsyncWith::exit() {
    // Not entered, or already exited: nothing to do. entered_ is cleared first, so a second exit()
    // returns false.
    if (!entered_) co_return false;
    entered_ = false;
    // No caught error: __aexit__ gets three Nones, and its result is ignored.
    if (!caught_) {
        co_await aexit_(manager_, py::none(), py::none(), py::none());
        co_return false;
    }
    py::object exc = caught_.error();
    // The traceback is taken from the exception itself, with None when it has none.
    py::object tb = py::reinterpret_steal<py::object>(PyException_GetTraceback(exc.ptr()));
    if (!tb) tb = py::none();
    py::object suppress = co_await aexit_(manager_, py::type::of(exc), exc, tb);
    bool suppressed = false;
    try {
        suppressed = truthy(suppress);
    } catch (py::error_already_set& e) {
        // As `async with`: an error of the truth test replaces the one being
        // handled, which becomes its context.
        caught_.clear();
        // release() hands exc's reference to SetContext, which steals it. When the truth test
        // raised the very same exception, no self-context is made.
        if (e.value().ptr() != exc.ptr()) PyException_SetContext(e.value().ptr(), exc.release().ptr());
        throw;
    }
    if (suppressed) {
        caught_.clear();
        co_return true;
    }
    // Not suppressed: the original caught C++ exception is rethrown after caught_ is cleared.
    std::exception_ptr err = caught_.get();
    caught_.clear();
    std::rethrow_exception(err);
}

// Wraps the callable so that, stored on a class, it binds to instances as a method.
py::object instance_method(py::object callable) {
    return steal_checked(PyInstanceMethod_New(callable.ptr()));
}

// asyncio is imported once and cached in asyncio_module.
py::module_ asyncio() {
    return asyncio_module.get([] { return py::module_::import("asyncio"); });
}

py::object sleep(py::object delay) { return asyncio().attr("sleep")(delay); }
py::object new_lock() { return asyncio().attr("Lock")(); }
py::object new_semaphore(long value) { return asyncio().attr("Semaphore")(value); }
py::object new_event() { return asyncio().attr("Event")(); }
py::object create_task(py::object coro) { return asyncio().attr("create_task")(coro); }

// The awaitables become positional arguments of asyncio.gather, with return_exceptions passed as a
// keyword.
py::object gather(const std::vector<py::object>& awaitables, bool return_exceptions) {
    py::tuple args(awaitables.size());
    for (size_t i = 0; i < awaitables.size(); ++i) args[i] = awaitables[i];
    py::dict kw;
    kw["return_exceptions"] = py::bool_(return_exceptions);
    return steal_checked(PyObject_Call(asyncio().attr("gather").ptr(), args.ptr(), kw.ptr()));
}

py::object gather(py::iterable awaitables, bool return_exceptions) {
    // The iterable is consumed into a tuple first, so a one-shot iterator is read exactly once.
    py::tuple args = py::tuple(py::reinterpret_borrow<py::object>(awaitables));
    py::dict kw;
    kw["return_exceptions"] = py::bool_(return_exceptions);
    return steal_checked(PyObject_Call(asyncio().attr("gather").ptr(), args.ptr(), kw.ptr()));
}

// The positional and keyword arguments are forwarded to asyncio.to_thread unchanged.
py::object to_thread(py::object fn, py::args args, py::kwargs kwargs) {
    return asyncio().attr("to_thread")(fn, *args, **kwargs);
}

py::object wait_for(py::object awaitable, py::object timeout) {
    return asyncio().attr("wait_for")(awaitable, timeout);
}

}  // namespace velquin::aio
