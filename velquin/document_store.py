"""The filed documents that the document tools read: kept a while in this process, read off the event
loop one member at a time, and told apart when they cannot be read.

- ``Keeper``: the last few values under a key, bounded in number, in bytes and in age, the least
  recently used let go of first; under a lock, since readings are kept from the document threads.
- ``DocumentStore``: the last few filed documents and what the tools derived from them (``readings``),
  each in a keeper. Concurrent calls for one filing share one download.
- The document threads: at most ``DOCUMENT_THREADS`` readings at once, off the event loop, so that the
  server's other tools are answered while a document is read; a document call past them waits for one.
- ``Members``: a filed document's XML members, the filing's own document first
  (``own_document_first``), read from the archive one at a time, each let go of before the next is
  read; ``each_member`` reads them so, or (name, bytes) pairs.
- ``Unreadable``: a document that could not be read, found part-way; ``unreadable_cause`` tells why
  from the archive, and ``unreadable_sentence`` is what a document tool answers for it.
- ``read_document``: a document tool's reading of a filing, from what is kept where it can be.
"""
from __future__ import annotations

import asyncio
import collections
import concurrent.futures
import contextvars
import functools
import os
import threading
import time

DOCUMENT_KEEP_COUNT = 8
DOCUMENT_KEEP_BYTES = 32 * 1024 * 1024
DOCUMENT_KEEP_S = 15 * 60.0
# What document_tables derived from a document is kept for this many documents and this many bytes at
# most (as ``table_reply.Reading`` estimates them: some three times what it holds; Samsung Electronics'
# FY2023 annual report, 1,784 tables, holds 6 MB and is estimated at 18 MB), as long as a document.
READING_KEEP_COUNT = 4
READING_KEEP_BYTES = 128 * 1024 * 1024
_clock = time.monotonic


class Keeper:
    """The last few values, each under a key with its size in bytes: at most `count()` values and
    `size()` bytes, each for `age()` seconds from when it was kept (the bounds are read at each use);
    the least recently used is let go of first, and a value larger than the byte bound is never kept.
    Safe to use from several threads."""

    def __init__(self, count, size, age) -> None:
        self._count, self._size, self._age = count, size, age
        self._kept: collections.OrderedDict[object, tuple[object, int, float]] = collections.OrderedDict()
        self._bytes = 0
        self._lock = threading.Lock()

    def _drop(self, key) -> None:
        _, size, _ = self._kept.pop(key)
        self._bytes -= size

    def _drop_expired(self) -> None:
        now, age = _clock(), self._age()
        for key in [k for k, (_, _, at) in self._kept.items() if now - at >= age]:
            self._drop(key)

    @property
    def kept(self) -> list:
        """The keys kept now, least recently used first."""
        with self._lock:
            self._drop_expired()
            return list(self._kept)

    def get(self, key):
        """The value kept under `key`, or None."""
        with self._lock:
            self._drop_expired()
            found = self._kept.get(key)
            if found is None:
                return None
            self._kept.move_to_end(key)
            return found[0]

    def keep(self, key, value, size: int) -> None:
        """Keeps `value` (of `size` bytes) under `key`, letting go of the least recently used to make room."""
        with self._lock:
            if key in self._kept:
                self._drop(key)
            if size > self._size():
                return
            self._drop_expired()
            while self._kept and (len(self._kept) >= self._count() or self._bytes + size > self._size()):
                self._drop(next(iter(self._kept)))
            self._kept[key] = (value, size, _clock())
            self._bytes += size

    def forget(self, key) -> None:
        with self._lock:
            if key in self._kept:
                self._drop(key)


class DocumentStore:
    """The last few filed documents, kept a while in this process, and what the tools derived from them.

    A client that works on one filing calls several document tools on it; each finds the archive here
    instead of downloading it again, and paging through document_tables finds its reading (``readings``:
    a filing's document never changes under its receipt number, so a reading outlives the document's
    bytes here, and a document too large to keep is not downloaded again for it). Concurrent calls for
    one filing share one download; when every caller has gone away, the download is cancelled. A failed
    download is not kept: the next call asks DART again.
    """

    class _Download:
        __slots__ = ("loop", "task", "waiters")

        def __init__(self, loop, task):
            self.loop, self.task, self.waiters = loop, task, 0

    def __init__(self) -> None:
        self._documents = Keeper(lambda: DOCUMENT_KEEP_COUNT, lambda: DOCUMENT_KEEP_BYTES, lambda: DOCUMENT_KEEP_S)
        self.readings = Keeper(lambda: READING_KEEP_COUNT, lambda: READING_KEEP_BYTES, lambda: DOCUMENT_KEEP_S)
        self._downloads: dict[str, DocumentStore._Download] = {}

    @property
    def kept(self) -> list[str]:
        """The receipt numbers of the documents kept now, least recently used first."""
        return self._documents.kept

    async def _download(self, rno: str, fetch) -> bytes:
        body = await fetch(rno)
        self._documents.keep(rno, body, len(body))
        return body

    def _finished(self, rno: str, download: _Download) -> None:
        if self._downloads.get(rno) is download:
            del self._downloads[rno]
        if not download.task.cancelled():
            download.task.exception()  # retrieved here, whether or not a caller still waits for it

    def forget(self, rno: str) -> None:
        """Lets go of a document and its reading (one that could not be read: the next call downloads it anew)."""
        self.readings.forget(rno)
        self._documents.forget(rno)

    async def get(self, rno: str, fetch) -> bytes:
        """The document of `rno`: kept, being downloaded for another call, or downloaded by `fetch(rno)`."""
        body = self._documents.get(rno)
        if body is not None:
            return body
        loop = asyncio.get_running_loop()
        download = self._downloads.get(rno)
        if download is None or download.loop is not loop:
            download = self._Download(loop, loop.create_task(self._download(rno, fetch)))
            download.task.add_done_callback(lambda _task: self._finished(rno, download))
            self._downloads[rno] = download
        download.waiters += 1
        try:
            return await asyncio.shield(download.task)
        finally:
            download.waiters -= 1
            if download.waiters == 0 and not download.task.done():
                # Every caller went away (cancelled): nobody needs the download any more.
                if self._downloads.get(rno) is download:
                    del self._downloads[rno]
                download.task.cancel()


_DOCUMENTS = DocumentStore()


# ---------------------------------------------------------------- the document threads


DOCUMENT_THREADS = 2
_document_threads: tuple[int, concurrent.futures.ThreadPoolExecutor] | None = None


async def _on_document_thread(func, *args):
    """`func(*args)` (with this context's variables, as asyncio.to_thread runs it) on one of the
    server's document threads: at most DOCUMENT_THREADS readings at once, the others queued.

    The C allocator gives every thread that allocates a heap of its own and keeps what each heap
    freed for that heap's next use, so readings spread over asyncio's many worker threads held a
    document's worth of memory on each (paging a large filing reached 122 MB, 73 MB on one thread).
    A child made by fork has none of its parent's threads: it makes its own pool."""
    global _document_threads
    if _document_threads is None or _document_threads[0] != os.getpid():
        _document_threads = (os.getpid(), concurrent.futures.ThreadPoolExecutor(
            DOCUMENT_THREADS, thread_name_prefix="velquin-documents"))
    call = functools.partial(contextvars.copy_context().run, func, *args)
    return await asyncio.get_running_loop().run_in_executor(_document_threads[1], call)


# ---------------------------------------------------------------- the members


def own_document_first(members, rno: str) -> list[tuple[str, bytes]]:
    """The archive's members with the filing's own document (``{rno}.xml``, in any folder of the
    archive) first and its attachments (``{rno}_00760.xml`` the audit report, …) after it, each
    part in archive order; in one pass over the members, however many of them bear the name. DART's
    archives mostly list the filing's own document first, but not always."""
    members = list(members)
    own = f"{rno}.xml".lower()
    is_own = [m[0].replace("\\", "/").rsplit("/", 1)[-1].lower() == own for m in members]
    return [m for m, mine in zip(members, is_own) if mine] + [m for m, mine in zip(members, is_own) if not mine]


def each_member(members, read):
    """`read(name, payload)` of each member in turn, its results as they come: through the members' own
    ``each`` where they have one (the document store's, which lets each member go before the next is
    read from the archive), else over (name, bytes) pairs."""
    each = getattr(members, "each", None)
    if each is not None:
        return each(read)
    return (read(name, payload) for name, payload in members)


class Members:
    """A filed document's XML members, the filing's own document first (ordered once, when the archive
    is opened), each read from the archive only when a reader reaches it: ``each`` hands a reader one
    member at a time and lets it go before the next is read, so that a reading holds one member at a
    time. A member that cannot be read raises ``Unreadable`` (what was read before it counts for
    nothing), and so does an archive with nothing to read, once every member is read: no XML member, or
    none whose markup reads into a single element (cause "no_document")."""

    def __init__(self, archive, rno: str) -> None:
        self._archive = archive  # _gridwell's reader of the archive's members
        # (name, position in the archive), in reading order.
        self._order = own_document_first([(name, at) for at, name in enumerate(archive.names)], rno)

    @property
    def names(self) -> list[str]:
        """The members' names, in reading order."""
        return [name for name, _ in self._order]

    def each(self, read):
        """`read(name, payload)` of each member in reading order, its results as they come (a generator):
        a member's bytes are let go of before its result is handed on, and neither is held here while
        the next member is read."""
        from velquin import _gridwell

        document = False  # a member whose markup reads into an element was read
        for name, at in self._order:
            payload = self._archive.read(at)
            if payload is None:
                raise Unreadable(name)
            # Read up to its first element only, and only until one member has one: a filing's own
            # document has one in its first bytes. A member past a budget counts (its reader tells).
            document = document or _gridwell._holds_element(payload) is not False
            found = read(name, payload)
            del payload
            yield found
            del found
        if not document:
            raise Unreadable("", "no_document")


def open_members(rno: str, raw: bytes) -> Members | None:
    """The document's XML members, the filing's own document first, each read when reached; None when
    the archive cannot be read (its directory, the members' methods or their declared sizes)."""
    from velquin import _gridwell

    archive = _gridwell._xml_member_reader(raw)
    return None if archive is None else Members(archive, rno)


# ---------------------------------------------------------------- a document that cannot be read


class Unreadable(Exception):
    """The filed document could not be read, found while reading it: a member whose data is damaged
    (`cause` "", told from the archive by ``unreadable_cause``), one that passes a budget of the
    reading ("budget"), or an archive that holds no document to read ("no_document": no XML member, or
    none with any markup): nothing of the reading is answered."""

    def __init__(self, name: str, cause: str = "") -> None:
        super().__init__(name)
        self.name, self.cause = name, cause


def unreadable_cause(raw: bytes) -> str:
    """Why an archive could not be read, as far as its directory tells (read by zipfile) against the
    readers' caps and methods: "unsupported", "too_large" or "damaged"."""
    import io
    import zipfile

    from velquin import _gridwell

    try:
        with zipfile.ZipFile(io.BytesIO(raw)) as archive:
            members = [i for i in archive.infolist() if i.filename.lower().endswith(".xml")]
    except (zipfile.BadZipFile, zipfile.LargeZipFile, OSError, ValueError, EOFError):
        return "damaged"
    if any(i.flag_bits & 0x1 or i.compress_type not in _gridwell._READ_METHODS for i in members):
        return "unsupported"
    sizes = [i.file_size for i in members]
    if any(size > _gridwell._MEMBER_LIMIT for size in sizes) or sum(sizes) > _gridwell._ARCHIVE_LIMIT:
        return "too_large"
    return "damaged"


def _megabytes(size: int) -> str:
    return f"{size / (1 << 20):g}MB"


def unreadable_sentence(rno: str, cause: str) -> str:
    """The one Korean sentence a document tool answers for a document that could not be read."""
    from velquin import _gridwell

    why = {
        "damaged": "압축 파일이 손상됐거나 중간에 끊겨",
        "unsupported": "암호가 걸렸거나 지원하지 않는 압축 방식으로 된 파일이라",
        "too_large": (f"읽을 수 있는 크기(문서 하나 {_megabytes(_gridwell._MEMBER_LIMIT)}, "
                      f"모두 {_megabytes(_gridwell._ARCHIVE_LIMIT)})를 넘는 파일이라"),
        "budget": "표와 칸이 한 번에 읽을 수 있는 한도를 넘을 만큼 많은 문서라",
        "no_document": "읽을 수 있는 문서가 들어 있지 않은 파일이라",
    }
    if cause == "budget":
        return (f"⚠️ 이 공시 문서(rcept_no={rno})는 {why[cause]} 읽지 못했어요 (표가 없는 문서라는 뜻은 "
                "아니에요). DART 공시 뷰어에서 직접 확인해 주세요.")
    return (f"⚠️ 이 공시 문서(rcept_no={rno})는 {why.get(cause, why['damaged'])} 읽지 못했으니 "
            "(표가 없는 문서라는 뜻은 아니에요), 잠시 뒤 다시 요청해 DART에서 새로 받아 보세요.")


# ---------------------------------------------------------------- a tool's reading


def _read_kept(store: DocumentStore, rno: str, members: Members, reading, reader, args):
    found = store.readings.get(rno)  # kept by another call meanwhile
    if found is None:
        found, size = reading(members)
        store.readings.keep(rno, found, size)
    return reader(rno, found, *args)


async def read_document(rcept_no, reader, *args, unreadable, reading=None) -> str:
    """The reply of a document tool on the filing `rcept_no` (checked), written on a document thread:
    `reader(rno, members, *args)` over the filed document's ``Members``; or, given `reading`, `reader(rno,
    derived, *args)` over what `reading(members)` derives from them (it gives that and its size in
    bytes), which is kept for the filing (``DocumentStore.readings``), so that the next call needs
    neither the download nor the archive.

    A document that cannot be read, also when that shows only part-way, is answered by `unreadable(rno,
    cause)` (the cause as ``unreadable_sentence`` takes it) and is then not kept, unless it
    passed a budget of the reading ("budget"), which it does however it is fetched."""
    from velquin import _http, _validate

    rno = _validate.normalize_rcept_no(rcept_no)
    store = _DOCUMENTS
    if reading is not None:
        found = store.readings.get(rno)
        if found is not None:
            return await _on_document_thread(reader, rno, found, *args)
    raw = await store.get(rno, _http.get_document)
    members = await _on_document_thread(open_members, rno, raw)
    cause = ""
    if members is not None:
        try:
            if reading is None:
                return await _on_document_thread(reader, rno, members, *args)
            return await _on_document_thread(_read_kept, store, rno, members, reading, reader, args)
        except Unreadable as exc:
            cause = exc.cause  # found part-way: nothing of the reading is answered
    if cause != "budget":  # a download may mend the others
        store.forget(rno)
    return await asyncio.to_thread(lambda: unreadable(rno, cause or unreadable_cause(raw)))
