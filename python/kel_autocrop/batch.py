"""Batches of scan files on dask.distributed.

    python3 -m kel_autocrop.batch [--scheduler ADDRESS] [--workers N]
        [--dpi N | --default-dpi N] [--items] [--margin MM] [--page N]
        FILES... | --files-from LIST

Every file is one task: the worker that takes it reads the file, runs the
detection and returns the file's record, the same JSON object `autocrop
--json` prints for it (`--items`: `autocrop --json --items`). Records go to
standard output as JSON Lines in the order the files finish. A file that
fails gives a record with `error` and does not stop the others; a summary goes
to standard error at the end.

Without --scheduler the batch runs on a local cluster of --workers processes
(default: the number of cores) with one thread each; with --scheduler it runs
on the workers of an existing cluster (`dask scheduler`, `dask worker
tcp://HOST:8786`), which must all be able to read the files under the names
given and have kel_autocrop installed.

Exit status: 0 every file succeeded (finding no content is success), 1 any file
failed, 2 bad usage.
"""

from __future__ import annotations

import argparse
import json
import logging
import math
import os
import sys
import time
from typing import Any, Dict, Iterable, Iterator, List, Optional

PROGRAM = "kel_autocrop.batch"
DEFAULT_MARGIN_MM = 2.0
WORKING_RESOLUTION = 75
MILLIMETRES_PER_INCH = 25.4
MAX_BUFFER_BYTES = 0xFFFFFFFF
# Tasks handed to the scheduler ahead of the workers, per worker thread: enough
# to keep every worker busy, few enough that a list of millions of files is
# never held by the scheduler at once.
TASKS_AHEAD_PER_THREAD = 4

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
    }


def _detect(record: Record, pixels, dpi: int, margin_mm: float, items: bool) -> None:
    import kel_autocrop
    from kel_autocrop import _native

    width, height = record["width"], record["height"]
    failed = (
        "the detection failed (memory not available, or the image is too large at %d dpi)" % dpi
    )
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
    except MemoryError:
        record["error"] = failed
        return
    except ValueError as e:
        record["error"] = failed if not items else str(e)
        return
    record["ms"] = round((time.perf_counter() - start) * 1000.0, 3)
    record["rect"] = rect
    resolution = dpi if items else WORKING_RESOLUTION
    record["margin_px"] = margin_mm * resolution / MILLIMETRES_PER_INCH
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
    items: bool = False,
    page: int = 0,
    path: Optional[str] = None,
) -> Record:
    """The record of one file, as `autocrop --json` gives it (with `items`:
    `autocrop --json --items`). dpi replaces the file's resolution;
    default_dpi is used only for files that store none; path, when given, is
    where the file named `file` in the record is read from. Never raises for a
    bad file: the record says what went wrong in `error`."""
    record = _empty_record(file, page, items)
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


def run_file(file: str, path: str, options: Dict[str, Any]) -> Record:
    """process_file for a worker: anything unforeseen becomes the record's
    error instead of a failed task."""
    try:
        return process_file(file, path=path, **options)
    except MemoryError:
        record = _empty_record(file, options.get("page", 0), options.get("items", False))
        record["error"] = "memory not available"
        return record
    except Exception as e:  # a fault of this package: reported, the batch goes on
        record = _empty_record(file, options.get("page", 0), options.get("items", False))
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
        prog="python3 -m kel_autocrop.batch",
        description="Runs the kel_AutoCrop detection on many scan files on dask.distributed "
        "and prints one JSON record per file and line (the records of autocrop --json), "
        "in the order the files finish.",
        epilog="exit status: 0 every file succeeded, 1 any file failed, 2 bad usage.",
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
        help="the scheduler of an existing cluster (tcp://HOST:8786); without it a local "
        "cluster is started",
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
    parser.add_argument(
        "--items",
        action="store_true",
        help="every item on any lid (the records gain items; rect is their union)",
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


def dask_setup(worker) -> None:
    """Run in each worker process of the local cluster as it starts (a dask
    preload): Ctrl-C on the terminal reaches the whole process group, and the
    client, not every worker, is the one to end the batch."""
    import signal

    signal.signal(signal.SIGINT, signal.SIG_IGN)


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


def main(argv: Optional[List[str]] = None) -> int:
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
    from distributed import Client, LocalCluster

    start = time.perf_counter()
    counts = {"content": 0, "none": 0, "failed": 0}
    cluster = None
    try:
        if args.scheduler:
            client = Client(args.scheduler, timeout="30s")
        else:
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
            client = Client(cluster)
    except (OSError, TimeoutError) as e:
        print("%s: cannot reach the cluster: %s" % (PROGRAM, e), file=sys.stderr)
        if cluster is not None:
            cluster.close()
        return 1
    interrupted = False
    try:
        threads = sum(client.nthreads().values()) or 1
        for record in _run(client, files, options, threads):
            _write(record)
            if "error" in record:
                counts["failed"] += 1
            elif record["found"]:
                counts["content"] += 1
            else:
                counts["none"] += 1
    except KeyboardInterrupt:
        print("\n%s: interrupted" % PROGRAM, file=sys.stderr)
        interrupted = True
    finally:
        client.close()
        if cluster is not None:
            cluster.close()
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
    if interrupted:
        return 130
    return 1 if counts["failed"] else 0


if __name__ == "__main__":
    sys.exit(main())
