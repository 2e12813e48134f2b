"""Cost of awaiting through a C++ async wrapper against a pure-Python one.

Each iteration awaits wrapper(trivial): the wrapper awaits trivial() and returns
its result. Prints both times (best of several interleaved rounds) and their
ratio (goal: C++ <= 1.5x Python).
Run with the installed package or PYTHONPATH=build/dev-<name>/pkg.
"""
import asyncio
import time

from velquin import _aiotest

N = 100_000
ROUNDS = 9


async def trivial():
    return 1


async def py_wrap(f):
    return await f()


async def loop(wrap, n):
    for _ in range(n):
        await wrap(trivial)


def once(wrap):
    start = time.perf_counter()
    asyncio.run(loop(wrap, N))
    return time.perf_counter() - start


def main():
    once(py_wrap)
    once(_aiotest.wrap)
    py_t = cpp_t = float("inf")
    for _ in range(ROUNDS):  # interleaved, so load from elsewhere hits both alike
        py_t = min(py_t, once(py_wrap))
        cpp_t = min(cpp_t, once(_aiotest.wrap))
    print(f"awaits: {N:,}")
    print(f"python async def wrapper: {py_t * 1e3:8.1f} ms ({py_t / N * 1e9:6.0f} ns/await)")
    print(f"C++ coroutine wrapper:    {cpp_t * 1e3:8.1f} ms ({cpp_t / N * 1e9:6.0f} ns/await)")
    print(f"ratio C++/Python: {cpp_t / py_t:.2f}")


if __name__ == "__main__":
    main()
