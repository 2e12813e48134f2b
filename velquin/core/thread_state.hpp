// What a thread keeps in thread-local storage that glibc makes on its first
// use, and ends the whole process when it cannot.
#pragma once
#include <cstdlib>
#include <exception>

namespace velquin {

// Takes this thread's state in the C++ runtime (the exception being thrown,
// the count of uncaught ones), which libstdc++ keeps in thread-local storage.
// libstdc++ comes into the process with the first extension module, through
// dlopen, so glibc gives a thread that storage on the thread's first use of
// it, a throw, and ends the whole process when it cannot ("cannot allocate
// memory for thread-local data: ABORT"): a new thread's first bad_alloc,
// thrown when the memory has run out, never became a MemoryError. A call that
// may run out takes the state as it starts, before it has used any memory
// (where pybind11's dispatcher has just taken the module's own), and
// without_gil() takes it before the work it runs.
inline void take_thread_state() noexcept {
    // std::uncaught_exceptions is declared pure: the result is kept, or the
    // call would be left out.
    [[maybe_unused]] volatile int uncaught = std::uncaught_exceptions();
}

// What a thread of our own does first: takes its state, unless the memory has
// run out before it ran (its stack alone can take the last of it), when taking
// the state would end the process. The thread asks its heap for a block larger
// than that state first, with nothing that can end the process, and gives it
// back at once, where the state's few bytes are then found. False when there
// was no block: the thread must then give up at once, touching nothing
// thread-local (no throw, nothing that allocates), and leave the work to the
// thread that started it.
inline bool take_new_thread_state() noexcept {
    constexpr size_t kRoom = 32 * 1024;  // under the allocator's mmap threshold: freed into the heap
    void* room = std::malloc(kRoom);
    if (!room) return false;
    std::free(room);
    take_thread_state();
    return true;
}

}  // namespace velquin
