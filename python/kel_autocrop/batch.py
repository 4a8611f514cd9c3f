"""Batches of scan files on dask.distributed.

    python3 -m kel_autocrop.batch [--scheduler ADDRESS] [--workers N]
        [--dpi N | --default-dpi N] [--items | --content-box] [--margin MM]
        [--page N] FILES... | --files-from LIST

Every file is one task: the worker that takes it reads the file, runs the
detection and returns the file's record, the same JSON object `autocrop
--json` prints for it with the same options: the items detection by default
(`--items` says so again), the content box of CImageAutoCrop with
`--content-box`. Records go to
standard output as JSON Lines in the order the files finish. A file that
fails gives a record with `error` and does not stop the others; a summary goes
to standard error at the end.

Without --scheduler the batch runs on a local cluster of --workers processes
(default: the number of cores) with one thread each; with --scheduler it runs
on the workers of an existing cluster (`dask scheduler`, `dask worker
tcp://HOST:8786`), which must all be able to read the files under the names
given and have kel_autocrop installed. The address is tcp://HOST:PORT (or
HOST:PORT), or tls://HOST:PORT with dask's TLS settings; a scheduler that does
not answer within a few seconds ends the batch as bad usage.

Ctrl-C, SIGTERM and SIGHUP end the batch: the records of the files finished
so far have been printed whole, the cluster is closed, the summary says
"interrupted" and the exit status is 128 + the signal's number (130 for
Ctrl-C), as autocrop's.

Exit status: 0 every file succeeded (finding no content is success), 1 any file
failed (or the local cluster could not start), 2 bad usage (also a scheduler
address that is malformed or cannot be reached), 128 + N after signal N.
"""

from __future__ import annotations

import argparse
import contextlib
import json
import logging
import math
import numbers
import os
import signal
import socket
import sys
import threading
import time
import urllib.parse
from typing import Any, Dict, Iterable, Iterator, List, Optional, Tuple

PROGRAM = "kel_autocrop.batch"
# The name the usage line gives; the installed program gives its own.
_USAGE_NAME = "python3 -m kel_autocrop.batch"
DEFAULT_MARGIN_MM = 2.0
WORKING_RESOLUTION = 75
MILLIMETRES_PER_INCH = 25.4
MAX_BUFFER_BYTES = 0xFFFFFFFF
# Tasks handed to the scheduler ahead of the workers, per worker thread: enough
# to keep every worker busy, few enough that a list of millions of files is
# never held by the scheduler at once.
TASKS_AHEAD_PER_THREAD = 4
# Seconds a scheduler given with --scheduler has to accept the connection and
# to answer the client: a few, so that a wrong address is reported at once.
CONNECT_TIMEOUT_S = 5.0
# The record's "detection", as autocrop names its two detections.
ITEMS = "items"
CONTENT_BOX = "content-box"
# The signals that end a batch as Ctrl-C does.
STOP_SIGNALS = ("SIGINT", "SIGTERM", "SIGHUP")

Record = Dict[str, Any]


# ---- reading a file ----


class _PillowImage:
    """The reader's interface over Pillow, for a package built without the
    tools' reader: 8-bit grey or RGB, alpha flattened on white, 16-bit samples
    reduced to 8 bits."""

    def __init__(self, path: str, page: int) -> None:
        from PIL import Image, UnidentifiedImageError

        try:
            self._image = Image.open(path)
            if page > 0:
                self._image.seek(page)
        except FileNotFoundError:
            raise OSError("no such file") from None
        except IsADirectoryError:
            raise OSError("is a directory") from None
        except PermissionError as e:
            raise OSError("cannot read: " + (e.strerror or "Permission denied")) from None
        except UnidentifiedImageError:
            raise OSError("not an image file") from None
        except EOFError:
            raise OSError("no page %d" % page) from None
        self.width, self.height = self._image.size
        self.format = self._image.format or ""
        grey = self._image.mode in ("1", "L", "LA", "I", "I;16", "I;16B", "I;16L")
        self.channels = 1 if grey else 3
        dpi = self._image.info.get("dpi")
        self.dpi = None
        if dpi and dpi[0] and dpi[0] > 0:
            self.dpi = int(math.floor(float(dpi[0]) + 0.5))

    def read(self):
        import numpy as np
        from PIL import Image

        image = self._image
        try:
            if image.mode.startswith("I"):
                samples = np.asarray(image).astype(np.uint32)
                return (samples >> 8).clip(0, 255).astype(np.uint8)
            if image.mode in ("LA", "RGBA", "PA", "P"):
                image = image.convert("RGBA" if self.channels == 3 else "LA")
                white = Image.new(image.mode, image.size, (255,) * len(image.mode))
                white.alpha_composite(image)
                image = white
            image = image.convert("L" if self.channels == 1 else "RGB")
            return np.asarray(image)
        except OSError as e:
            raise OSError("truncated or damaged image data (%s)" % e) from None


def _open(path: str, page: int):
    import kel_autocrop

    if kel_autocrop.HAVE_IMAGE_READER:
        return kel_autocrop.open_image(path, page)
    return _PillowImage(path, page)


# ---- one file ----


def _empty_record(file: str, page: int, items: bool) -> Record:
    record: Record = {
        "file": file,
        "page": page,
        "width": None,
        "height": None,
        "dpi": None,
        "dpi_source": None,
        "detection": ITEMS if items else CONTENT_BOX,
        "rect": None,
        "content": None,
        "found": False,
        "crop_size": None,
        "margin_px": None,
        "ms": None,
        "crop": None,
        "overlay": None,
    }
    if items:
        record["items"] = None
        record["split"] = []  # a batch writes no files
    return record


def _item_record(item) -> Record:
    return {
        "corners": [[x, y] for x, y in item.corners],
        "angle": item.angle,
        "box": list(item.box),
        "score": item.score,
        "touches_border": item.touches_border,
        "basis": item.basis,
    }


RESOLUTION_HINT = " (give the scan's resolution with --dpi N)"


def _size_in_mm(width: int, height: int, dpi: int) -> str:
    return "%d x %d pixels are %.3g x %.3g mm" % (
        width, height, width * MILLIMETRES_PER_INCH / dpi, height * MILLIMETRES_PER_INCH / dpi)


def _empty_working_image(width: int, height: int, dpi: int, source: str) -> str:
    """Why an image this small has nothing to look at at dpi: its working
    image (75 dpi) would hold no pixel. The hint names the option only where
    the resolution came from the file or the default."""
    return "the working image would be empty at %d dpi: %s" % (dpi, _size_in_mm(
        width, height, dpi)) + (", not a scan at that resolution" if source == "option"
                                else RESOLUTION_HINT)


def _margin_removes(margin_mm: float, what: str, width: int, height: int, dpi: int) -> str:
    return "--margin %g mm removes the whole rectangle: %s is %.3g x %.3g mm" % (
        margin_mm, what, width * MILLIMETRES_PER_INCH / dpi, height * MILLIMETRES_PER_INCH / dpi)


def _size_refusal(width: int, height: int, dpi: int, source: str, items: bool) -> Optional[str]:
    """Why the detection would refuse a width x height scan at dpi (from
    source: "file", "option" or "default"), told from its working image (the
    scan at 75 dpi, as the native driver derives it) before the file is
    decoded, in autocrop's words; None when it takes it."""
    from kel_autocrop import _native

    working_width, working_height, taken = _native.working_size(width, height, dpi)
    if taken:
        if items or width * height <= _native.MAX_SOURCE_PIXELS:
            return None
        return "too large: %d x %d pixels, more than the detection takes" % (width, height)
    if working_width > 0 and working_height > 0:
        return ("too large at %d dpi: the working image (%d dpi) would be %d x %d pixels, more "
                "than the detection takes" % (dpi, WORKING_RESOLUTION, working_width,
                                              working_height) + RESOLUTION_HINT)
    # The items detection has a working image of its own; it says itself
    # whether it can look at this one.
    if items:
        return None
    return _empty_working_image(width, height, dpi, source)


def _detect(record: Record, pixels, dpi: int, margin_mm: float, items: bool) -> None:
    import kel_autocrop
    from kel_autocrop import _native

    width, height = record["width"], record["height"]
    start = time.perf_counter()
    try:
        if items:
            result = kel_autocrop.find_items(pixels, dpi, margin_mm)
            rect = list(result.rect) if result.rect is not None else [0, 0, 0, 0]
            content = result.content
        else:
            rect = list(_native.detect_rect(pixels, dpi, margin_mm))
            inverted = rect[0] > rect[2] or rect[1] > rect[3]
            whole = rect == [0, 0, width - 1, height - 1]
            content = "none" if inverted else ("whole" if whole else "found")
            # Without the margin: whether a margin that shrinks left nothing
            # of what was found.
            bare = _native.detect_rect(pixels, dpi, 0.0) if inverted and margin_mm < 0.0 \
                else None
    except MemoryError:
        record["error"] = ("the items detection" if items else "the detection") + \
            " failed: memory not available"
        return
    except ValueError as e:
        # Every size was checked before: what the items detection still
        # refuses is the resolution, too high for an image this small.
        record["error"] = _empty_working_image(width, height, dpi, record["dpi_source"]) \
            if items else str(e)
        return
    record["ms"] = round((time.perf_counter() - start) * 1000.0, 3)
    resolution = dpi if items else WORKING_RESOLUTION
    margin_px = margin_mm * resolution / MILLIMETRES_PER_INCH
    # A margin that shrinks may leave nothing of the items.
    if items and margin_px < 0.0 and result.items:
        boxes = [item.box for item in result.items]
        union_width = max(b[2] for b in boxes) - min(b[0] for b in boxes) + 1
        union_height = max(b[3] for b in boxes) - min(b[1] for b in boxes) + 1
        if union_width + 2.0 * margin_px < 1.0 or union_height + 2.0 * margin_px < 1.0:
            record["error"] = _margin_removes(margin_mm, "the items' union", union_width,
                                              union_height, dpi)
            return
    if not items and bare is not None:
        if bare[0] <= bare[2] and bare[1] <= bare[3]:
            record["error"] = _margin_removes(margin_mm, "the content box", bare[2] - bare[0] + 1,
                                              bare[3] - bare[1] + 1, dpi)
            return
    record["rect"] = rect
    record["margin_px"] = margin_px
    record["content"] = content
    record["found"] = content != "none"
    if content == "none":
        record["crop_size"] = [width, height]
    else:
        record["crop_size"] = [rect[2] - rect[0] + 1, rect[3] - rect[1] + 1]
    if items:
        record["items"] = [_item_record(item) for item in result.items]


def process_file(
    file: str,
    dpi: int = 0,
    default_dpi: int = 0,
    margin_mm: float = DEFAULT_MARGIN_MM,
    items: bool = True,
    page: int = 0,
    path: Optional[str] = None,
) -> Record:
    """The record of one file, as `autocrop --json` gives it (items False:
    `autocrop --json --content-box`). dpi replaces the file's resolution;
    default_dpi is used only for files that store none; path, when given, is
    where the file named `file` in the record is read from. Never raises for a
    bad file: the record says what went wrong in `error`. Raises TypeError
    for a dpi, default_dpi or page that is not a whole number and a margin
    that is not a number (bools are neither), ValueError for values out of
    range."""
    _check_options(dpi, default_dpi, margin_mm, page)
    record = _empty_record(file, page, items)
    if "\0" in file or (path is not None and "\0" in path):
        # No file name holds one: the system would read the name only up to it.
        record["error"] = "the name holds a NUL byte"
        return record
    try:
        image = _open(path or file, page)
    except OSError as e:
        record["error"] = str(e) or "cannot read"
        return record
    record["width"], record["height"] = image.width, image.height
    if dpi:
        used, source = dpi, "option"
    elif image.dpi:
        used, source = image.dpi, "file"
    elif default_dpi:
        used, source = default_dpi, "default"
    else:
        record["error"] = "no resolution stored in the file; give one with --dpi N or --default-dpi N"
        return record
    record["dpi"], record["dpi_source"] = used, source
    channels = image.channels
    size = image.width * image.height * channels
    if size > MAX_BUFFER_BYTES:
        record["error"] = (
            "too large: %d x %d pixels x %d bytes = %d bytes, more than fits in 32 bits"
            % (image.width, image.height, channels, size)
        )
        return record
    refusal = _size_refusal(image.width, image.height, used, source, items)
    if refusal is not None:
        record["error"] = refusal
        return record
    try:
        pixels = image.read()
    except OSError as e:
        record["error"] = str(e) or "cannot decode the image"
        return record
    except MemoryError:
        record["error"] = "memory not available"
        return record
    _detect(record, pixels, used, margin_mm, items)
    return record


def _check_options(dpi, default_dpi, margin_mm, page) -> None:
    from kel_autocrop import _is_bool, _whole_number

    for name, value, low in (("dpi", dpi, 0), ("default_dpi", default_dpi, 0), ("page", page, 0)):
        number = _whole_number(value, name, "a whole number")
        if not low <= number <= MAX_BUFFER_BYTES:
            raise ValueError("%s must be from %d to %d, not %d" % (name, low, MAX_BUFFER_BYTES,
                                                                  number))
    if _is_bool(margin_mm) or not isinstance(margin_mm, numbers.Real):
        raise TypeError("margin_mm must be a number of millimetres, not %s"
                        % type(margin_mm).__name__)
    if not math.isfinite(margin_mm):
        raise ValueError("margin_mm must be a finite number of millimetres")


def run_file(file: str, path: str, options: Dict[str, Any]) -> Record:
    """process_file for a worker: anything unforeseen becomes the record's
    error instead of a failed task."""
    try:
        return process_file(file, path=path, **options)
    except MemoryError:
        record = _empty_record(file, options.get("page", 0), options.get("items", True))
        record["error"] = "memory not available"
        return record
    except Exception as e:  # a fault of this package: reported, the batch goes on
        record = _empty_record(file, options.get("page", 0), options.get("items", True))
        record["error"] = "%s: %s" % (type(e).__name__, e)
        return record


# ---- the command line ----


def _whole_number(low: int, high: int, what: str):
    def parse(text: str) -> int:
        try:
            value = int(text, 10)
        except ValueError:
            value = low - 1
        if not low <= value <= high:
            raise argparse.ArgumentTypeError("needs %s, %d or more" % (what, low))
        return value

    return parse


def _millimetres(text: str) -> float:
    try:
        value = float(text)
    except ValueError:
        value = math.nan
    if not math.isfinite(value):
        raise argparse.ArgumentTypeError("needs a number of millimetres")
    return value


def _parser() -> argparse.ArgumentParser:
    parser = argparse.ArgumentParser(
        prog=_USAGE_NAME,
        description="Runs the kel_AutoCrop detection on many scan files on dask.distributed "
        "and prints one JSON record per file and line (the records of autocrop --json), "
        "in the order the files finish.",
        epilog="exit status: 0 every file succeeded, 1 any file failed, 2 bad usage (or a "
        "scheduler that cannot be reached), 128 + N after signal N (SIGINT, SIGTERM, SIGHUP).",
    )
    parser.add_argument("files", nargs="*", metavar="FILE", help="scan files")
    parser.add_argument(
        "--files-from",
        metavar="LIST",
        help="reads the files from LIST, one per line ('-': standard input)",
    )
    parser.add_argument(
        "--scheduler",
        metavar="ADDRESS",
        help="the scheduler of an existing cluster (tcp://HOST:8786, or tls:// with dask's TLS "
        "settings); without it a local cluster is started",
    )
    parser.add_argument(
        "--workers",
        type=_whole_number(1, 4096, "a number of workers"),
        metavar="N",
        help="worker processes of the local cluster, one thread each (default: the cores)",
    )
    dpi = parser.add_mutually_exclusive_group()
    dpi.add_argument(
        "--dpi",
        type=_whole_number(1, MAX_BUFFER_BYTES, "a whole number of dots per inch"),
        default=0,
        metavar="N",
        help="resolution for every file, instead of the stored one",
    )
    dpi.add_argument(
        "--default-dpi",
        type=_whole_number(1, MAX_BUFFER_BYTES, "a whole number of dots per inch"),
        default=0,
        metavar="N",
        help="resolution for files that store none",
    )
    detection = parser.add_mutually_exclusive_group()
    detection.add_argument(
        "--items",
        dest="items",
        action="store_true",
        default=True,
        help="the default: every item on any lid, in the records' items; rect is their union "
        "with the margin",
    )
    detection.add_argument(
        "--content-box",
        dest="items",
        action="store_false",
        help="the library's content rectangle instead of the items (what CImageAutoCrop "
        "returns): the union of everything that stands out from a white lid, with the margin",
    )
    parser.add_argument(
        "--margin",
        type=_millimetres,
        default=DEFAULT_MARGIN_MM,
        metavar="MM",
        help="margin in millimetres (default 2.0)",
    )
    parser.add_argument(
        "--page",
        type=_whole_number(0, 1000000, "a page number counted from 0"),
        default=0,
        metavar="N",
        help="page N of multi-page TIFF files (default 0)",
    )
    return parser


def _read_list(name: str) -> List[str]:
    stream = sys.stdin.buffer if name == "-" else open(name, "rb")
    try:
        lines = stream.read().split(b"\n")
    finally:
        if stream is not sys.stdin.buffer:
            stream.close()
    files = []
    for line in lines:
        if line.endswith(b"\r"):
            line = line[:-1]
        if line:
            files.append(os.fsdecode(line))
    return files


def _write(record: Record) -> None:
    line = json.dumps(record, ensure_ascii=False, separators=(",", ":"))
    # A file name need not be UTF-8: a stray byte is shown as U+FFFD, as
    # autocrop shows it.
    text = line.encode("utf-8", "surrogateescape").decode("utf-8", "replace")
    sys.stdout.buffer.write(text.encode("utf-8") + b"\n")
    sys.stdout.buffer.flush()


def _drop_standard_output() -> None:
    """Standard output on /dev/null, so that the interpreter's own flush at
    exit does not fail on it again."""
    devnull = os.open(os.devnull, os.O_WRONLY)
    os.dup2(devnull, sys.stdout.fileno())
    os.close(devnull)


def dask_setup(worker) -> None:
    """Run in each worker process of the local cluster as it starts (a dask
    preload): Ctrl-C on the terminal (or a signal to the process group)
    reaches every process, and the client, not every worker, is the one to end
    the batch. The nannies stop their workers through a queue, and kill them
    (SIGKILL) only when that fails."""
    for name in STOP_SIGNALS:
        signal.signal(getattr(signal, name), signal.SIG_IGN)


class _Stopped(BaseException):
    """SIGINT, SIGTERM or SIGHUP, raised in the main thread; a BaseException
    so that no `except Exception` inside dask takes it."""

    def __init__(self, signum: int) -> None:
        super().__init__(signum)
        self.signum = signum


class _Stop:
    """The batch's handling of the stop signals: the first one raises _Stopped
    in the main thread, except within held(), which takes it as the block
    ends: a record is written whole, a cluster being started is known to the
    batch before it is closed. After shutting_down() signals are only noted."""

    def __init__(self) -> None:
        self.signum: Optional[int] = None
        self._holds = 0
        self._previous: Dict[int, Any] = {}

    def install(self) -> None:
        # Handlers can be set only in the main thread; main() called from
        # another one keeps the program's.
        if threading.current_thread() is not threading.main_thread():
            return
        for name in STOP_SIGNALS:
            number = getattr(signal, name)
            # A signal ignored by whoever started the batch (nohup, a
            # background job of a shell) stays ignored.
            if signal.getsignal(number) is signal.SIG_IGN:
                continue
            self._previous[number] = signal.signal(number, self._received)

    def restore(self) -> None:
        for number, handler in self._previous.items():
            signal.signal(number, handler)
        self._previous = {}

    def _received(self, signum: int, frame) -> None:
        if self.signum is None:
            self.signum = signum
        if not self._holds:
            raise _Stopped(signum)

    @contextlib.contextmanager
    def held(self):
        self._holds += 1
        try:
            yield
        finally:
            self._holds -= 1
        if not self._holds and self.signum is not None:
            raise _Stopped(self.signum)

    def shutting_down(self) -> None:
        self._holds += 1


class _Unreachable(Exception):
    """A --scheduler address that is malformed or does not answer."""


def _scheduler_address(text: str) -> Tuple[str, str, int]:
    """(the address for dask, host, port) of --scheduler; _Unreachable with
    the reason for an address the batch cannot connect to."""
    scheme, sep, rest = text.partition("://")
    if not sep:
        scheme, rest = "tcp", text  # dask's own default
    if scheme not in ("tcp", "tls"):
        raise _Unreachable("needs tcp://HOST:PORT or tls://HOST:PORT, not %s://" % scheme)
    try:
        parts = urllib.parse.urlsplit("//" + rest)
        host, port = parts.hostname, parts.port
    except ValueError:
        host, port = None, None
    if not host or port is None or port == 0 or parts.path or parts.query or parts.fragment:
        raise _Unreachable("needs %s://HOST:PORT" % scheme)
    if scheme == "tls":
        from distributed.security import Security

        if Security().get_connection_args("client").get("ssl_context") is None:
            raise _Unreachable("tls:// needs dask's TLS settings (distributed.comm.tls.ca-file, "
                               ".client.cert, .client.key)")
    return "%s://%s" % (scheme, rest), host, port


def _probe(host: str, port: int) -> None:
    """A TCP connection to the scheduler, opened and closed: a refused or
    unanswered one is reported at once, where dask's client would keep trying
    until its timeout."""
    try:
        with socket.create_connection((host, port), timeout=CONNECT_TIMEOUT_S):
            pass
    except socket.timeout:
        raise _Unreachable("cannot connect (no answer within %g s)" % CONNECT_TIMEOUT_S) from None
    except OSError as e:
        raise _Unreachable("cannot connect (%s)" % (e.strerror or e)) from None


def _quiet_dask() -> None:
    # Worker processes of the local cluster set up their logging when they
    # import distributed, from the environment they inherit.
    os.environ.setdefault("DASK_LOGGING__DISTRIBUTED", "error")
    logging.getLogger("distributed").setLevel(logging.ERROR)
    logging.getLogger("tornado").setLevel(logging.CRITICAL)


def _run(client, files: List[str], options: Dict[str, Any], threads: int) -> Iterator[Record]:
    """Submits the files a window at a time and yields their records as they
    finish."""
    from distributed import as_completed

    ahead = max(16, threads * TASKS_AHEAD_PER_THREAD)
    pending = iter(enumerate(files))
    names: Dict[str, str] = {}

    def submit(index: int, file: str):
        # A worker reads the file under the name the client's folder gives it
        # (workers elsewhere need the same paths, on a shared file system).
        path = os.path.abspath(file)
        future = client.submit(run_file, file, path, options, pure=False,
                               key="kel-autocrop-%d" % index)
        names[future.key] = file
        return future

    running = as_completed([submit(i, f) for i, f in _take(pending, ahead)])
    for future in running:
        file = names.pop(future.key)
        try:
            record = future.result()
        except Exception as e:  # the worker died or the task was lost
            record = _empty_record(file, options["page"], options["items"])
            record["error"] = "the task failed on the cluster (%s: %s)" % (type(e).__name__, e)
        future.release()
        yield record
        for i, f in _take(pending, 1):
            running.add(submit(i, f))


def _take(iterator: Iterator, n: int) -> Iterable:
    for _ in range(n):
        try:
            yield next(iterator)
        except StopIteration:
            return


def _start_cluster(args, files: List[str]):
    """(client, cluster) of the batch: the local cluster's (cluster None with
    --scheduler)."""
    from distributed import Client, LocalCluster

    if args.scheduler:
        return Client(args.scheduler, timeout=CONNECT_TIMEOUT_S), None
    workers = args.workers or len(os.sched_getaffinity(0))
    workers = max(1, min(workers, len(files)))
    cluster = LocalCluster(
        n_workers=workers,
        threads_per_worker=1,
        processes=True,
        host="127.0.0.1",
        dashboard_address=None,
        silence_logs=logging.ERROR,
        preload=["kel_autocrop.batch"],
    )
    try:
        return Client(cluster), cluster
    except BaseException:
        cluster.close()
        raise


def main(argv: Optional[List[str]] = None, prog: Optional[str] = None) -> int:
    """Runs the batch on argv (default: the command line); prog names the
    program in the usage line and the messages (default: the module)."""
    global PROGRAM, _USAGE_NAME
    if prog is not None:
        PROGRAM = _USAGE_NAME = prog
    stop = _Stop()
    stop.install()
    try:
        return _main(argv, stop)
    finally:
        stop.restore()


def _main(argv: Optional[List[str]], stop: _Stop) -> int:
    start = time.perf_counter()
    counts = {"content": 0, "none": 0, "failed": 0}
    files: List[str] = []
    client = cluster = None
    interrupted: Optional[int] = None
    unwritten: Optional[str] = None
    try:
        parser = _parser()
        args = parser.parse_args(argv)
        files = list(args.files)
        if args.files_from is not None:
            try:
                files += _read_list(args.files_from)
            except OSError as e:
                parser.error("--files-from %s: %s" % (args.files_from, e.strerror or e))
        if not files:
            parser.error("no input files")
        if args.scheduler and args.workers:
            parser.error("--workers is for the local cluster; the workers of --scheduler are its own")

        options = {
            "dpi": args.dpi,
            "default_dpi": args.default_dpi,
            "margin_mm": args.margin,
            "items": args.items,
            "page": args.page,
        }
        _quiet_dask()
        given = args.scheduler
        if given:
            try:
                args.scheduler, host, port = _scheduler_address(given)
                _probe(host, port)
            except _Unreachable as e:
                print("%s: --scheduler %s: %s" % (PROGRAM, given, e), file=sys.stderr)
                return 2
        # A signal while the cluster starts is taken once it is up, so that it
        # is closed again.
        with stop.held():
            try:
                client, cluster = _start_cluster(args, files)
            except Exception as e:
                if given:
                    reason = str(e).splitlines()[0] if str(e) else type(e).__name__
                    print("%s: --scheduler %s: no dask scheduler answers there (%s)"
                          % (PROGRAM, given, reason), file=sys.stderr)
                    return 2
                print("%s: cannot start the local cluster: %s" % (PROGRAM, e), file=sys.stderr)
                return 1
        threads = sum(client.nthreads().values()) or 1
        for record in _run(client, files, options, threads):
            with stop.held():
                try:
                    _write(record)
                except OSError as e:
                    # The reader of the records is gone (a closed pipe) or
                    # the disk is full: the batch cannot report, so it ends.
                    unwritten = e.strerror or str(e)
                    _drop_standard_output()
                    break
                if "error" in record:
                    counts["failed"] += 1
                elif record["found"]:
                    counts["content"] += 1
                else:
                    counts["none"] += 1
    except _Stopped as e:
        interrupted = e.signum
    finally:
        stop.shutting_down()
        if client is not None:
            client.close()
        if cluster is not None:
            cluster.close()
    if interrupted is not None:
        print("\n%s: interrupted" % PROGRAM, file=sys.stderr)
    if unwritten is not None:
        print("%s: cannot write the records to standard output: %s" % (PROGRAM, unwritten),
              file=sys.stderr)
    seconds = time.perf_counter() - start
    print(
        "%s: %d file%s: %d done (%d with content, %d without), %d failed (%.1f s)"
        % (
            PROGRAM,
            len(files),
            "" if len(files) == 1 else "s",
            counts["content"] + counts["none"],
            counts["content"],
            counts["none"],
            counts["failed"],
            seconds,
        ),
        file=sys.stderr,
    )
    if interrupted is not None:
        return 128 + interrupted
    return 1 if counts["failed"] or unwritten is not None else 0


if __name__ == "__main__":
    sys.exit(main())
