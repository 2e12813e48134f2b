"""Memory running out inside a document reader: under address-space ceilings from nothing to what the reading
needs, each reader either reads the whole input or raises MemoryError, on a thread of its own (what
asyncio.to_thread gives) as on the calling thread, and the process goes on. Each case runs in a child
interpreter, so that a process that ends shows as a failure."""
import os
import textwrap

import pytest

from support.scripts import run_python

# The inputs and the readers, made in the child; `call(name)` runs one reader on its input.
READERS = """
import io, zipfile
from velquin import _bookedwork as B, _gridwell as G, _holdermotive as H, _keyfiling as K

doc = b"<D>" + b"".join(b"<P>%d</P><TABLE><TR><TD>%d</TD><TD>x%d</TD></TR></TABLE>" % (i, i, i)
                        for i in range(10000)) + b"</D>"
buf = io.BytesIO()
with zipfile.ZipFile(buf, "w", zipfile.ZIP_DEFLATED) as z:
    z.writestr("a.xml", doc)
    z.writestr("b.xml", doc)
archive = buf.getvalue()
buf = io.BytesIO()
with zipfile.ZipFile(buf, "w", zipfile.ZIP_DEFLATED) as z:
    z.writestr("large.xml", doc * 20)
large = buf.getvalue()
del buf
ownership = b"<D>" + b"".join(
    b"<TABLE-GROUP ACLASS='RPT_RSN'><TABLE><TR><TD AUNIT='RPT_RSN'>r%d</TD><TD AUNIT='RMK'>x</TD></TR>"
    b"</TABLE></TABLE-GROUP>" % i for i in range(6000)) + b"</D>"
backlog = ("<D><P>수주현황</P><TABLE><TR><TD>(단위 : 백만원)</TD></TR></TABLE><TABLE><TR><TD>품목</TD>"
           "<TD>수주총액</TD><TD>기납품액</TD><TD>수주잔고</TD></TR>"
           + "".join(f"<TR><TD>계약{i}</TD><TD>{i * 10}</TD><TD>{i}</TD><TD>{i * 9}</TD></TR>" for i in range(400))
           + "<TR><TD>합계</TD><TD>1</TD><TD>2</TD><TD>3</TD></TR></TABLE></D>").encode()
tables = G.extract_gridwell(backlog) * 100
calls = {
    "extract_gridwell": lambda: G.extract_gridwell(doc),
    "extract_gridwell, archive": lambda: G.extract_gridwell(archive),
    "_xml_payloads": lambda: G._xml_payloads(archive),
    "_xml_member_reader": lambda: G._xml_member_reader(large).read(0),
    "parse_change_details": lambda: H.parse_change_details(ownership),
    "parse_form": lambda: K.parse_form(doc),
    "extract_bookedwork_snapshot": lambda: B.extract_bookedwork_snapshot(tables, period="2023"),
}
"""


@pytest.mark.parametrize("where", ["own thread", "calling thread"])
@pytest.mark.parametrize("reader", ["extract_gridwell", "extract_gridwell, archive", "_xml_payloads",
                                    "_xml_member_reader", "parse_change_details", "parse_form",
                                    "extract_bookedwork_snapshot"])
def test_memory_running_out_in_a_reader(reader, where):
    # Each ceiling leaves the reader what the process holds now plus a few KB to 160 MB (a thread of its
    # own needs its stack first: below that, none starts). A reader's first use of what a thread keeps
    # for it (the C++ runtime's exception state, libxml2's globals, the pattern matcher's state) once
    # came after the memory had run out there, and the process ended ("cannot allocate memory for
    # thread-local data"); an archive member past what was left raised RuntimeError.
    code = READERS + textwrap.dedent(f"""
        import resource, threading
        call = calls[{reader!r}]
        outcomes, done = set(), []
        def outcome():
            try:
                done.append(call())
            except MemoryError:
                outcomes.add("MemoryError")
            except BaseException as e:
                outcomes.add(repr(e))
        # The input is read first under the ceilings, so that the heap holds nothing of an earlier reading;
        # each reading is compared (as its repr) with an unbounded one made at the end, once the ceiling is
        # lifted.
        vm = [int(l.split()[1]) for l in open("/proc/self/status") if l.startswith("VmSize:")][0] << 10
        hard = resource.getrlimit(resource.RLIMIT_AS)[1]
        for kb in [*range(0, 24 << 10, 512), 32 << 10, 64 << 10, 128 << 10, 256 << 10]:
            resource.setrlimit(resource.RLIMIT_AS, (vm + (kb << 10), hard))
            try:
                if {where!r} == "calling thread":
                    outcome()
                else:
                    reading = threading.Thread(target=outcome)
                    try:
                        reading.start()
                    except RuntimeError:
                        continue  # no thread can start under this ceiling
                    reading.join()
            finally:
                resource.setrlimit(resource.RLIMIT_AS, (hard, hard))
            if done:
                outcomes.add(repr(done.pop()))
        want = repr(call())
        print(sorted("read" if x == want else x[:200] for x in outcomes))
    """)
    proc = run_python(code, cwd=os.path.dirname(__file__), timeout=300)
    assert proc.returncode == 0, proc.stderr[-2000:]
    assert proc.stdout.split("\n")[0] == "['MemoryError', 'read']", proc.stdout


# In the child: `heap_used_up(room, call)` runs `call` with every block the heap can still give taken
# (address space for 64 MB more, then blocks of every size down to the smallest) but for `room` bytes,
# set aside first and given back just before the call; it answers the reading's repr, or "MemoryError".
HEAP_USED_UP = """
import ctypes, resource
from array import array
libc = ctypes.CDLL(None)
libc.malloc.restype = ctypes.c_void_p
libc.malloc.argtypes = [ctypes.c_size_t]
libc.free.argtypes = [ctypes.c_void_p]
held = array("Q", bytes(8 * 100000))
hard = resource.getrlimit(resource.RLIMIT_AS)[1]
def heap_used_up(room, call):
    vm = [int(l.split()[1]) for l in open("/proc/self/status") if l.startswith("VmSize:")][0] << 10
    n = 0
    resource.setrlimit(resource.RLIMIT_AS, (vm + (64 << 20), hard))
    try:
        aside = libc.malloc(room)
        size = 1 << 20
        while size >= 16 and n < len(held):
            p = libc.malloc(size)
            if p:
                held[n] = p
                n += 1
            else:
                size = size // 2 if size > 1024 else size - 8  # each size the allocator keeps apart
        libc.free(aside)
        try:
            return repr(call())
        except MemoryError:
            return "MemoryError"
    finally:
        resource.setrlimit(resource.RLIMIT_AS, (hard, hard))
        for i in range(n):
            libc.free(held[i])
"""


@pytest.mark.parametrize("reader", ["extract_gridwell", "extract_gridwell, archive"])
def test_reading_thread_started_with_the_heap_used_up(reader):
    # A large document is read on a thread of its own. Here the thread gets its stack and nothing
    # more: the room for the stack (and a little more, a step each round) is set aside, every block
    # the heap can still give is taken, and the room is given back just before the reading. The
    # thread's first allocation, glibc's thread-local storage for the C++ runtime, once failed there
    # and ended the process ("cannot allocate memory for thread-local data").
    code = READERS + HEAP_USED_UP + textwrap.dedent(f"""
        call = calls[{reader!r}]
        stack = resource.getrlimit(resource.RLIMIT_STACK)[0]
        stack = stack if 0 < stack < (1 << 30) else 8 << 20  # what a thread gets for its stack, or a guess
        outcomes = {{heap_used_up(stack + extra, call) for extra in range(0, 1 << 20, 16 << 10)}}
        want = repr(call())
        print(sorted("read" if x == want else x[:200] for x in outcomes))
    """)
    proc = run_python(code, cwd=os.path.dirname(__file__), timeout=300)
    assert proc.returncode == 0, proc.stderr[-2000:]
    assert proc.stdout.split("\n")[0] in ("['MemoryError']", "['MemoryError', 'read']", "['read']"), proc.stdout


@pytest.mark.parametrize("method, rooms", [("ZIP_DEFLATED", range(0, 8 << 10, 16)),
                                           ("ZIP_LZMA", range(0, 256 << 10, 1 << 10))])
def test_archive_read_with_the_heap_used_up(method, rooms):
    # A small archive (read on the calling thread) with the heap used up but for a room that grows in
    # fine steps: each allocation of the archive's opening and of its members' reading comes to fail in
    # turn. libzip says nothing of some of them, or says the archive is none (its source over the
    # bytes, an entry or a name of the central directory), and liblzma's (the decoder, its dictionary)
    # were taken for damaged data: the archive was answered as one without tables.
    code = HEAP_USED_UP + textwrap.dedent(f"""
        import io, zipfile
        from velquin import _gridwell as G
        doc = b"<D>" + b"".join(b"<P>%d</P><TABLE><TR><TD>%d</TD><TD>x</TD></TR></TABLE>" % (i, i)
                                for i in range(50)) + b"</D>"
        buf = io.BytesIO()
        with zipfile.ZipFile(buf, "w", zipfile.{method}) as z:
            z.writestr("a.xml", doc)
            z.writestr("b.xml", doc)
        archive = buf.getvalue()
        tables = G.extract_gridwell(archive)
        assert len(tables) == 100
        want = repr(tables)
        outcomes = {{heap_used_up(room, lambda: G.extract_gridwell(archive)) for room in {rooms!r}}}
        print(sorted("read" if x == want else x[:200] for x in outcomes))
    """)
    proc = run_python(code, cwd=os.path.dirname(__file__), timeout=300)
    assert proc.returncode == 0, proc.stderr[-2000:]
    assert proc.stdout.split("\n")[0] in ("['MemoryError']", "['MemoryError', 'read']"), proc.stdout


def test_readings_at_once_on_more_threads_than_are_kept():
    # Large documents are read on reading threads kept from one call to the next, at most four: the
    # callers past four wait for one, and every caller gets its own document's records.
    from concurrent.futures import ThreadPoolExecutor

    from velquin import _gridwell as G

    docs = [b"<D>" + b"".join(b"<TABLE><TR><TD>%d</TD><TD>%d</TD></TR></TABLE>" % (k, i) for i in range(3000)) + b"</D>"
            for k in range(10)]
    want = [G.extract_gridwell(d) for d in docs]
    with ThreadPoolExecutor(10) as pool:
        for _ in range(3):
            assert list(pool.map(G.extract_gridwell, docs)) == want


def test_a_forked_child_reads_without_its_parents_reading_threads():
    # The child of a fork has none of its parent's threads: it starts reading threads of its own
    # rather than wait for one of the parent's.
    code = READERS + textwrap.dedent("""
        import os
        call = calls["extract_gridwell, archive"]
        want = repr(call())
        pid = os.fork()
        if pid == 0:
            os._exit(0 if repr(call()) == want else 1)
        print(os.waitpid(pid, 0)[1])
    """)
    proc = run_python(code, cwd=os.path.dirname(__file__), timeout=120)
    assert proc.returncode == 0, proc.stderr[-2000:]
    assert proc.stdout.split("\n")[0] == "0", proc.stdout
