"""Cost of awaiting through a C++ async wrapper against a pure-Python one.

Each iteration awaits wrapper(trivial): the wrapper awaits trivial() and returns
its result. Prints the times (best of several interleaved rounds) of a Python
wrapper, a C++ wrapper taking its arguments as they come, and a C++ wrapper with
a bound signature (aio::def_async), and the ratios (goal: C++ <= 1.5x Python).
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
    wrappers = {
        "python async def wrapper": py_wrap,
        "C++ coroutine wrapper": _aiotest.wrap,
        "C++ bound-signature wrapper": _aiotest.wrap_bound,
    }
    best = {name: float("inf") for name in wrappers}
    for wrap in wrappers.values():
        once(wrap)
    for _ in range(ROUNDS):  # interleaved, so load from elsewhere hits all alike
        for name, wrap in wrappers.items():
            best[name] = min(best[name], once(wrap))
    print(f"awaits: {N:,}")
    for name, t in best.items():
        print(f"{name + ':':29} {t * 1e3:8.1f} ms ({t / N * 1e9:6.0f} ns/await)")
    py_t = best["python async def wrapper"]
    print(f"ratio C++/Python: {best['C++ coroutine wrapper'] / py_t:.2f}")
    print(f"ratio bound C++/Python: {best['C++ bound-signature wrapper'] / py_t:.2f}")


if __name__ == "__main__":
    main()
