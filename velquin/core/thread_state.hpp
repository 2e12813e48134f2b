// Threads and what they keep in thread-local storage, which glibc makes on a
// thread's first use of it and ends the whole process when it cannot: taking
// a thread's state before it can run out (take_thread_state,
// take_new_thread_state), a mark a thread carries without such storage
// (ThreadMark), and threads of our own kept for the life of the process, each
// running one piece of work for a caller that waits for it (KeptThreads: the
// reading threads of the document tables).
#pragma once
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <exception>
#include <functional>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>
#include <vector>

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

// Whether this thread has done something once, told without thread-local
// storage of our own (glibc makes a module's on the thread's first use of it
// and ends the process when it cannot): a pthread key of the process, whose
// value glibc keeps inside the thread's own descriptor for the first 32 keys,
// so that setting it allocates nothing (past them it may allocate, and fails
// quietly: the thread is then never marked). A thread that ends takes its
// mark with it. Without a key (none left) no thread is ever marked.
class ThreadMark {
  public:
    ThreadMark() noexcept { made_ = pthread_key_create(&key_, nullptr) == 0; }
    ThreadMark(const ThreadMark&) = delete;
    ThreadMark& operator=(const ThreadMark&) = delete;
    bool on_this_thread() const noexcept { return made_ && pthread_getspecific(key_) != nullptr; }
    void set_on_this_thread() noexcept {
        static char marked;
        if (made_) (void)pthread_setspecific(key_, &marked);
    }

  private:
    pthread_key_t key_{};
    bool made_ = false;
};

// Threads of our own kept for the life of the process, each running one piece
// of work at a time for a caller that waits for it. A thread started anew for
// every piece took a heap (the C allocator's arena) over from a thread that
// had ended, or had one made, and its start handed that heap's free memory
// back to the system (the block take_new_thread_state frees merges with the
// heap's top, which is then trimmed), to be faulted in again by the piece;
// with calls on several threads at once the heaps multiplied. A kept thread
// keeps its heap from one piece to the next. At most `most` threads are kept;
// a caller that finds none idle and the count reached waits for one. Every
// thread starts as take_new_thread_state says; one that finds no memory to
// start with ends, and the caller does the work itself. The threads are never
// joined (they wait for work when the process ends), and a child made by fork
// starts with none.
class KeptThreads {
  public:
    explicit KeptThreads(size_t most) : most_(most) {}
    KeptThreads(const KeptThreads&) = delete;
    KeptThreads& operator=(const KeptThreads&) = delete;

    // Runs `work` on a kept thread and waits for it. False, with nothing done,
    // when no thread could be started or the one started had no memory to
    // begin with. `work` must not throw; it may end its thread (a thread that
    // asks for the GIL at interpreter exit is ended there): the caller then
    // returns true and the thread is not kept.
    bool run(const std::function<void()>& work) {
        Pool* pool = current();
        if (!pool) return false;
        Worker* w = nullptr;
        bool start = false;
        {
            std::unique_lock<std::mutex> lock(pool->mu);
            pool->idle_cv.wait(lock, [&] { return !pool->idle.empty() || pool->count < most_; });
            if (!pool->idle.empty()) {
                w = pool->idle.back();
                pool->idle.pop_back();
            } else {
                ++pool->count;
                start = true;
            }
        }
        if (start && !(w = started())) {
            std::lock_guard<std::mutex> lock(pool->mu);
            --pool->count;
            pool->idle_cv.notify_one();
            return false;
        }
        bool kept;
        {
            std::unique_lock<std::mutex> lock(w->mu);
            w->work = &work;
            w->cv.notify_all();
            w->cv.wait(lock, [&] { return w->work == nullptr; });
            kept = w->alive;
        }
        std::lock_guard<std::mutex> lock(pool->mu);
        if (kept) {
            pool->idle.push_back(w);  // the last used first: its heap is the warmest
        } else {
            --pool->count;  // its thread ended: the Worker is left to it
        }
        pool->idle_cv.notify_one();
        return true;
    }

  private:
    struct Worker {
        std::mutex mu;
        std::condition_variable cv;
        const std::function<void()>* work = nullptr;  // the piece being run; null when idle or done
        enum class Start { Waiting, Ready, Failed } start = Start::Waiting;
        bool alive = true;
    };
    struct Pool {
        std::mutex mu;
        std::condition_variable idle_cv;
        std::vector<Worker*> idle;
        size_t count = 0;  // threads kept or being started
        pid_t pid = getpid();
    };

    // The pool of this process: a child made by fork has none of its parent's
    // threads, and a lock held in the parent as it forked stays held in the
    // child, so the child leaves the parent's pool alone and makes its own.
    // Pools are never freed: the threads outlive every static destructor.
    Pool* current() noexcept {
        Pool* pool = pool_.load(std::memory_order_acquire);
        if (pool && pool->pid == getpid()) return pool;
        Pool* fresh = new (std::nothrow) Pool;
        if (!fresh) return nullptr;
        if (pool_.compare_exchange_strong(pool, fresh, std::memory_order_acq_rel)) return fresh;
        delete fresh;  // another thread made this process's pool first
        return pool;
    }

    // Not noexcept: a thread ended inside the work unwinds through it.
    static void loop(Worker* w) {
        bool ok = take_new_thread_state();
        {
            std::lock_guard<std::mutex> lock(w->mu);
            w->start = ok ? Worker::Start::Ready : Worker::Start::Failed;
            w->cv.notify_all();
        }
        if (!ok) return;  // touching nothing thread-local; the caller frees the Worker
        for (;;) {
            const std::function<void()>* work;
            {
                std::unique_lock<std::mutex> lock(w->mu);
                w->cv.wait(lock, [&] { return w->work != nullptr; });
                work = w->work;
            }
            // Hands the piece back however it ends: also when the thread is
            // ended inside it (an unwinding that nothing may catch), which
            // leaves the Worker to the caller, not kept.
            struct Done {
                Worker* w;
                bool finished = false;
                ~Done() {
                    std::lock_guard<std::mutex> lock(w->mu);
                    w->alive = finished;
                    w->work = nullptr;
                    w->cv.notify_all();
                }
            } done{w};
            (*work)();
            done.finished = true;
        }
    }

    // A new kept thread, ready for work; null when none could be started.
    static Worker* started() noexcept {
        Worker* w = new (std::nothrow) Worker;
        if (!w) return nullptr;
        try {
            std::thread(&KeptThreads::loop, w).detach();
        } catch (...) {  // std::system_error: no thread; nothing else throws here
            delete w;
            return nullptr;
        }
        Worker::Start start;
        {
            std::unique_lock<std::mutex> lock(w->mu);
            w->cv.wait(lock, [&] { return w->start != Worker::Start::Waiting; });
            start = w->start;
        }
        if (start == Worker::Start::Ready) return w;
        // The thread has given up and touches the Worker no more once it has
        // let go of its lock, which this thread then took.
        delete w;
        return nullptr;
    }

    size_t most_;
    std::atomic<Pool*> pool_{nullptr};
};

}  // namespace velquin
