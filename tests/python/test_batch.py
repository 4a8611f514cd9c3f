"""python3 -m kel_autocrop.batch on local dask clusters: every record equals
autocrop's for the same file, failures become records, exit codes."""

import json
import math
import os
import signal
import subprocess
import sys
import time

import numpy as np
import pytest

pytest.importorskip("distributed", reason="dask.distributed is missing (Debian: python3-distributed)")

import kel_autocrop

from conftest import autocrop_records, autocrop_supports, generate

# The keys whose values must equal autocrop's (ms is a time); every record has
# autocrop's keys in autocrop's order.
COMPARED = ["file", "page", "width", "height", "dpi", "dpi_source", "detection", "rect",
            "content", "found", "crop_size", "margin_px", "items", "crop", "overlay", "split"]
TIMEOUT = 600

# A few dozen small scans: every kind, lid, band layout, grey and RGB.
KINDS = [
    ["--photos", "2"], ["--photos", "3", "--grey"], ["--lid", "grey", "--photos", "1"],
    ["--lid", "black", "--photos", "2"], ["--bands", "lb"], ["--grey", "--bands", "rt"],
    ["--kind", "blank"], ["--dust", "20", "--angle", "10"],
]


@pytest.fixture(scope="module")
def batch_dir(tmp_path_factory):
    folder = tmp_path_factory.mktemp("batch")
    names = []
    for i in range(32):
        options = KINDS[i % len(KINDS)] + ["--dpi", str((100, 150, 120)[i % 3]),
                                           "--size", "6x8", "--seed", str(100 + i)]
        names.append(generate(folder, "scan-%02d" % i, options).name)
    # Files that fail: no resolution stored, missing, not an image, truncated.
    names.append(generate(folder, "no-dpi", ["--grey", "--dpi", "100"], "pgm").name)
    names.append("missing.png")
    (folder / "notes.png").write_text("not an image\n")
    names.append("notes.png")
    whole = (folder / "scan-00.png").read_bytes()
    (folder / "cut.png").write_bytes(whole[: len(whole) // 2])
    names.append("cut.png")
    # A name that is not UTF-8 (Latin-1 "café").
    odd = os.fsdecode(b"caf\xe9.png")
    (folder / odd).write_bytes((folder / "scan-01.png").read_bytes())
    names.append(odd)
    (folder / "list.txt").write_bytes(b"".join(os.fsencode(n) + b"\n" for n in names))
    return folder, names


def shown(name):
    """A file name as a JSON record shows it: stray bytes as U+FFFD."""
    return os.fsencode(name).decode("utf-8", "replace")


def run_batch(folder, *args, stdin=None):
    env = dict(os.environ)
    return subprocess.run([sys.executable, "-m", "kel_autocrop.batch", *args], cwd=folder,
                          capture_output=True, text=True, timeout=TIMEOUT, input=stdin, env=env)


def records_of(run):
    records = [json.loads(line) for line in run.stdout.splitlines()]
    by_file = {r["file"]: r for r in records}
    assert len(by_file) == len(records), "a file reported twice"
    return by_file


def close(a, b):
    """Equal, floats within rounding of their printed forms."""
    if isinstance(a, float) or isinstance(b, float):
        return isinstance(a, (int, float)) and isinstance(b, (int, float)) and math.isclose(
            a, b, rel_tol=1e-9, abs_tol=1e-9)
    if isinstance(a, list) and isinstance(b, list):
        return len(a) == len(b) and all(close(x, y) for x, y in zip(a, b))
    if isinstance(a, dict) and isinstance(b, dict):
        return a.keys() == b.keys() and all(close(a[k], b[k]) for k in a)
    return a == b


def compare(batch, tool):
    assert batch.keys() == tool.keys()
    for file, expected in tool.items():
        got = batch[file]
        assert list(got) == list(expected), file
        for key in COMPARED:
            if key in expected:
                assert close(got[key], expected[key]), (file, key, got[key], expected[key])
        assert ("error" in got) == ("error" in expected), (file, got, expected)
        if "error" in expected:
            # libvips' own detail in brackets may differ between processes.
            assert got["error"].split(" (")[0] == expected["error"].split(" (")[0], file


def test_local_cluster_equals_autocrop(batch_dir):
    folder, names = batch_dir
    run = run_batch(folder, "--workers", "2", "--files-from", "list.txt")
    assert run.returncode == 1, run.stderr  # four files fail
    batch = records_of(run)
    assert sorted(batch) == sorted(shown(n) for n in names)
    assert "caf\ufffd.png" in batch
    compare(batch, autocrop_records(names, "-j", "2", cwd=folder))
    assert "Traceback" not in run.stderr
    assert run.stderr.strip().splitlines()[-1].startswith("kel_autocrop.batch: 37 files: ")
    assert batch["missing.png"]["error"] == "no such file"
    assert batch["no-dpi.pgm"]["width"] == 850 and batch["no-dpi.pgm"]["dpi"] is None
    assert {r["detection"] for r in batch.values()} == {"items"}


def test_resolution_options_equal_autocrop(batch_dir):
    folder, names = batch_dir
    chosen = names[:4] + ["no-dpi.pgm"]
    option = "--default-dpi" if autocrop_supports("--default-dpi") else "--dpi"
    run = run_batch(folder, "--workers", "2", option, "90", "--margin", "4", *chosen)
    assert run.returncode == 0, run.stderr
    batch = records_of(run)
    compare(batch, autocrop_records(chosen, option, "90", "--margin", "4", cwd=folder))
    assert batch["no-dpi.pgm"]["dpi"] == 90
    assert batch["no-dpi.pgm"]["dpi_source"] == ("default" if option == "--default-dpi"
                                                  else "option")


@pytest.mark.filterwarnings("ignore::DeprecationWarning")  # tornado, inside distributed
def test_existing_cluster_and_standard_input(batch_dir):
    from distributed import LocalCluster

    folder, names = batch_dir
    good = [n for n in names if n.startswith("scan-")][:10]
    with LocalCluster(n_workers=2, threads_per_worker=1, processes=True, host="127.0.0.1",
                      dashboard_address=None, silence_logs=40) as cluster:
        run = run_batch(folder, "--scheduler", cluster.scheduler_address, "--files-from", "-",
                        stdin="".join(n + "\n" for n in good))
    assert run.returncode == 0, run.stderr
    compare(records_of(run), autocrop_records(good, cwd=folder))


# (name, the detection's option, the records' "detection")
DETECTIONS = [
    ("default", [], "items"),
    ("items", ["--items"], "items"),
    ("content-box", ["--content-box"], "content-box"),
]


@pytest.mark.parametrize("name,option,detection", DETECTIONS, ids=[d[0] for d in DETECTIONS])
def test_detections_equal_autocrop(name, option, detection, batch_dir):
    folder, names = batch_dir
    chosen = names[:8]
    run = run_batch(folder, "--workers", "2", *option, *chosen)
    assert run.returncode == 0, run.stderr
    batch = records_of(run)
    compare(batch, autocrop_records(chosen, *option, cwd=folder))
    assert {r["detection"] for r in batch.values()} == {detection}
    if detection != "items":
        assert all("items" not in r for r in batch.values())
        return
    for file in chosen:
        record = batch[file]
        image = kel_autocrop.open_image(str(folder / file))
        result = kel_autocrop.find_items(image.read(), image.dpi)
        assert record["content"] == result.content
        assert [item["box"] for item in record["items"]] == [list(i.box) for i in result.items]
        assert record["margin_px"] == pytest.approx(2.0 * image.dpi / 25.4)
        for item in record["items"]:
            assert set(item) == {"corners", "angle", "box", "score", "touches_border", "basis"}


# (name, arguments, part of the message)
USAGE = [
    ("no-files", [], "no input files"),
    ("dpi-zero", ["--dpi", "0", "a.png"], "--dpi"),
    ("dpi-text", ["--dpi", "many", "a.png"], "--dpi"),
    ("dpi-and-default", ["--dpi", "300", "--default-dpi", "300", "a.png"], "not allowed"),
    ("items-and-content-box", ["--items", "--content-box", "a.png"], "not allowed"),
    ("margin-nan", ["--margin", "nan", "a.png"], "--margin"),
    ("workers-zero", ["--workers", "0", "a.png"], "--workers"),
    ("workers-with-scheduler", ["--scheduler", "tcp://127.0.0.1:1", "--workers", "2", "a.png"],
     "--workers"),
    ("unknown-option", ["--crop", "x", "a.png"], "unrecognized"),
    ("list-missing", ["--files-from", "no-such-list.txt"], "no-such-list.txt"),
]


@pytest.mark.parametrize("name,args,text", USAGE, ids=[u[0] for u in USAGE])
def test_bad_usage(name, args, text, tmp_path):
    run = run_batch(tmp_path, *args)
    assert run.returncode == 2, run.stderr
    assert text in run.stderr and run.stdout == ""


def test_pillow_reader_gives_the_same_records(batch_dir):
    # The batch's reader when the package is built without the tools' one.
    pytest.importorskip("PIL", reason="Pillow is missing (Debian: python3-pil)")
    from kel_autocrop import batch

    if not kel_autocrop.HAVE_IMAGE_READER:
        pytest.skip("built without the tools' reader: Pillow is the only one")
    folder, names = batch_dir
    for name in [n for n in names if n.startswith("scan-")][:6] + ["missing.png", "notes.png"]:
        path = str(folder / name)
        try:
            native = kel_autocrop.open_image(path)
        except OSError as e:
            with pytest.raises(OSError, match=str(e).split(" (")[0]):
                batch._PillowImage(path, 0)
            continue
        pillow = batch._PillowImage(path, 0)
        assert (pillow.width, pillow.height, pillow.channels, pillow.dpi) == (
            native.width, native.height, native.channels, native.dpi), name
        assert (pillow.read() == native.read()).all(), name


# ---- the scheduler's address ----


@pytest.fixture(scope="module")
def not_schedulers():
    """Ports on 127.0.0.1 where something listens that is no dask scheduler:
    "closes" ends every connection at once, "http" answers as a web server."""
    import socket
    import threading

    servers = {}
    for kind in ("closes", "http"):
        server = socket.socket()
        server.bind(("127.0.0.1", 0))
        server.listen(16)

        def serve(server=server, kind=kind):
            while True:
                try:
                    connection, _ = server.accept()
                except OSError:
                    return
                if kind == "http":
                    connection.sendall(b"HTTP/1.0 200 OK\r\n\r\nhello\r\n")
                connection.close()

        threading.Thread(target=serve, daemon=True).start()
        servers[kind] = server
    yield {kind: server.getsockname()[1] for kind, server in servers.items()}
    for server in servers.values():
        server.close()


# (name, address: {closes} and {http} stand for the ports above, part of the message)
SCHEDULERS = [
    ("no-scheme-no-port", "notaurl", "needs tcp://HOST:PORT"),
    ("no-port", "tcp://127.0.0.1", "needs tcp://HOST:PORT"),
    ("port-out-of-range", "tcp://127.0.0.1:99999", "needs tcp://HOST:PORT"),
    ("port-zero", "tcp://127.0.0.1:0", "needs tcp://HOST:PORT"),
    ("a-path", "tcp://127.0.0.1:8786/x", "needs tcp://HOST:PORT"),
    ("inproc", "inproc://x", "not inproc://"),
    ("websocket", "ws://127.0.0.1:1", "not ws://"),
    ("tls-without-settings", "tls://127.0.0.1:1", "TLS settings"),
    ("refused", "tcp://127.0.0.1:1", "cannot connect (Connection refused)"),
    ("refused-no-scheme", "127.0.0.1:1", "cannot connect (Connection refused)"),
    ("refused-ipv6", "tcp://[::1]:1", "cannot connect"),
    ("closes-at-once", "tcp://127.0.0.1:{closes}", "no dask scheduler answers there"),
    ("a-web-server", "tcp://127.0.0.1:{http}", "no dask scheduler answers there"),
]


@pytest.mark.parametrize("name,address,text", SCHEDULERS, ids=[s[0] for s in SCHEDULERS])
def test_scheduler_that_cannot_be_reached(name, address, text, not_schedulers, tmp_path):
    address = address.format(**not_schedulers)
    (tmp_path / "a.png").write_bytes(b"")
    env = dict(os.environ)
    if env.get("KEL_SANITIZED"):
        # dask reads a web server's "HTTP/1.0" as the length of a message
        # and asks for 3.5 exabytes, which the address sanitizer would abort
        # on where malloc says no.
        env["ASAN_OPTIONS"] = env.get("ASAN_OPTIONS", "") + ":allocator_may_return_null=1"
    # A generous limit for a loaded machine; the batch itself gives up within
    # a few seconds.
    run = subprocess.run([sys.executable, "-m", "kel_autocrop.batch", "--scheduler", address,
                          "a.png"], cwd=tmp_path, capture_output=True, text=True, timeout=20,
                         env=env)
    assert run.returncode == 2, run.stderr
    # (The sanitizer's own warnings start with "==".)
    lines = [line for line in run.stderr.splitlines() if not line.startswith("==")]
    assert len(lines) == 1, run.stderr
    assert lines[0].startswith("kel_autocrop.batch: --scheduler %s: " % address), lines[0]
    assert text in lines[0] and run.stdout == ""


# ---- signals ----

# Runs the batch's main with the signal sent at one stage of its start:
# argv: stage, signal name, the batch's arguments.
SIGNALLER = r"""
import importlib.abc, signal, sys, threading
stage, signum, args = sys.argv[1], getattr(signal, sys.argv[2]), sys.argv[3:]
main = threading.main_thread().ident

def send():
    signal.pthread_kill(main, signum)

if stage == "parsing":
    import argparse
    parse_args = argparse.ArgumentParser.parse_args
    def parse_then_signal(self, *a, **k):
        send()
        return parse_args(self, *a, **k)
    argparse.ArgumentParser.parse_args = parse_then_signal
elif stage == "reading-the-list":
    # The main thread waits on standard input, which stays open.
    threading.Timer(0.5, send).start()
elif stage == "importing-dask":
    class Finder(importlib.abc.MetaPathFinder):
        def find_spec(self, name, path, target=None):
            if name == "distributed":
                sys.meta_path.remove(self)
                send()
            return None
    sys.meta_path.insert(0, Finder())
else:
    import distributed
    name = {"starting-the-cluster": "LocalCluster", "connecting": "Client"}[stage]
    made = getattr(distributed, name)
    def make_while_signalled(*a, **k):
        if name == "LocalCluster":
            threading.Timer(0.2, send).start()  # while the workers start
        else:
            send()
        return made(*a, **k)
    setattr(distributed, name, make_while_signalled)

from kel_autocrop import batch
sys.exit(batch.main(args))
"""


def session_processes(sid):
    """The processes still alive in session sid."""
    alive = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % entry) as f:
                fields = f.read().rsplit(")", 1)[1].split()
        except OSError:
            continue
        # After the name: state, ppid, pgrp, session.
        if int(fields[3]) == sid and fields[0] != "Z":
            alive.append(int(entry))
    return alive


def check_stopped(process, stdout, stderr, signum):
    """The batch ended as after Ctrl-C: status 128 + the signal, every record
    whole, the summary, no traceback, no process of its session left."""
    assert process.returncode == 128 + signum, stderr
    assert "Traceback" not in stderr, stderr
    lines = stderr.splitlines()
    assert "kel_autocrop.batch: interrupted" in lines, stderr
    assert lines[-1].startswith("kel_autocrop.batch: ") and " done (" in lines[-1], stderr
    for line in stdout.splitlines():
        assert "file" in json.loads(line)
    deadline = time.monotonic() + 30
    while session_processes(process.pid) and time.monotonic() < deadline:
        time.sleep(0.2)
    assert session_processes(process.pid) == []


STAGES = ["parsing", "reading-the-list", "importing-dask", "starting-the-cluster", "connecting"]
SIGNALS = ["SIGINT", "SIGTERM"]


@pytest.mark.parametrize("signame", SIGNALS)
@pytest.mark.parametrize("stage", STAGES)
def test_signal_while_the_batch_starts(stage, signame, batch_dir):
    folder, names = batch_dir
    files = ["--files-from", "-"] if stage == "reading-the-list" else names[:4]
    process = subprocess.Popen([sys.executable, "-c", SIGNALLER, stage, signame, "--workers", "2",
                                *files], cwd=folder, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                               stderr=subprocess.PIPE, text=True, start_new_session=True)
    try:
        stdout, stderr = process.communicate(timeout=TIMEOUT) if stage != "reading-the-list" \
            else wait_with_stdin_open(process)
    finally:
        if process.poll() is None:
            process.kill()
    check_stopped(process, stdout, stderr, getattr(signal, signame))


def wait_with_stdin_open(process):
    process.wait(timeout=TIMEOUT)
    process.stdin.close()
    return process.stdout.read(), process.stderr.read()


def start_batch(folder, *args, **popen):
    """The batch in a session of its own, its standard output unbuffered: a
    record read first leaves every later byte to communicate() (a buffered
    reader would keep the bytes it read ahead, and they would be lost)."""
    return subprocess.Popen([sys.executable, "-m", "kel_autocrop.batch", "--workers", "2", *args],
                            cwd=folder, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                            bufsize=0, start_new_session=True, **popen)


def finish(process, sig):
    """The first record, then sig, then the rest: (records, stderr) as text."""
    try:
        first = process.stdout.readline()
        assert first, process.stderr.read()
        process.send_signal(sig)
        stdout, stderr = process.communicate(timeout=TIMEOUT)
    finally:
        if process.poll() is None:
            process.kill()
    return (first + stdout).decode(), stderr.decode()


@pytest.mark.parametrize("signame", ["SIGINT", "SIGTERM", "SIGHUP"])
def test_signal_while_the_batch_runs(signame, batch_dir):
    folder, names = batch_dir
    scans = [n for n in names if n.startswith("scan-")]
    (folder / "long.txt").write_text("".join(n + "\n" for n in scans * 40))
    process = start_batch(folder, "--files-from", "long.txt")
    records, stderr = finish(process, getattr(signal, signame))
    check_stopped(process, records, stderr, getattr(signal, signame))
    done = len(records.splitlines())
    assert done < len(scans) * 40
    assert ": %d file" % (len(scans) * 40) in stderr.splitlines()[-1]


def test_signal_ignored_by_the_starter_stays_ignored(batch_dir):
    # As under nohup: SIGHUP ignored when the batch starts does not end it.
    folder, names = batch_dir
    scans = [n for n in names if n.startswith("scan-")]
    process = start_batch(folder, *scans,
                          preexec_fn=lambda: signal.signal(signal.SIGHUP, signal.SIG_IGN))
    records, stderr = finish(process, signal.SIGHUP)
    assert process.returncode == 0, stderr
    assert len(records.splitlines()) == len(scans)


def test_reader_of_the_records_gone(batch_dir):
    # The reader closes the pipe after one record (as `| head -1` does): the
    # batch says so in one line, closes the cluster and fails.
    folder, names = batch_dir
    scans = [n for n in names if n.startswith("scan-")]
    (folder / "long.txt").write_text("".join(n + "\n" for n in scans * 40))
    process = subprocess.Popen([sys.executable, "-m", "kel_autocrop.batch", "--workers", "2",
                                "--files-from", "long.txt"], cwd=folder, stdout=subprocess.PIPE,
                               stderr=subprocess.PIPE, text=True, start_new_session=True)
    try:
        assert process.stdout.readline()
        process.stdout.close()
        stderr = process.stderr.read()
        process.wait(timeout=TIMEOUT)
    finally:
        if process.poll() is None:
            process.kill()
    assert process.returncode == 1, stderr
    assert "Traceback" not in stderr and "Exception ignored" not in stderr, stderr
    lines = stderr.splitlines()
    assert lines[-2] == ("kel_autocrop.batch: cannot write the records to standard output: "
                         "Broken pipe"), stderr
    assert lines[-1].startswith("kel_autocrop.batch: %d files: " % (len(scans) * 40))
    deadline = time.monotonic() + 30
    while session_processes(process.pid) and time.monotonic() < deadline:
        time.sleep(0.2)
    assert session_processes(process.pid) == []


# ---- records of files the detection cannot take ----


@pytest.fixture
def one_scan(batch_dir, tmp_path):
    folder, _ = batch_dir
    path = tmp_path / "x.png"
    path.write_bytes((folder / "scan-00.png").read_bytes())  # 600 x 800 at 100 dpi
    return path


# (name, dpi, the items detection (False: --content-box), the record's error): the errors
# autocrop gives too.
HINT = " (give the scan's resolution with --dpi N)"
REFUSED_RESOLUTIONS = [
    ("empty-at-2^32-1-dpi", 4294967295, False,
     "the working image would be empty at 4294967295 dpi: 600 x 800 pixels are 3.55e-06 x "
     "4.73e-06 mm, not a scan at that resolution"),
    ("empty-across", 100000, False,
     "the working image would be empty at 100000 dpi: 600 x 800 pixels are 0.152 x 0.203 mm, "
     "not a scan at that resolution"),
    ("too-large-at-1-dpi", 1, False,
     "too large at 1 dpi: the working image (75 dpi) would be 45000 x 60000 pixels, more than "
     "the detection takes" + HINT),
    ("items-empty-at-2^32-1-dpi", 4294967295, True,
     "the working image would be empty at 4294967295 dpi: 600 x 800 pixels are 3.55e-06 x "
     "4.73e-06 mm, not a scan at that resolution"),
    ("items-too-large-at-1-dpi", 1, True,
     "too large at 1 dpi: the working image (75 dpi) would be 45000 x 60000 pixels, more than "
     "the detection takes" + HINT),
]


@pytest.mark.parametrize("name,dpi,items,error", REFUSED_RESOLUTIONS,
                         ids=[r[0] for r in REFUSED_RESOLUTIONS])
def test_resolutions_the_detection_refuses(name, dpi, items, error, one_scan):
    from kel_autocrop import batch

    record = batch.process_file(str(one_scan), dpi=dpi, items=items)
    assert record["error"] == error
    assert (record["width"], record["height"], record["dpi"]) == (600, 800, dpi)
    tool = autocrop_records([one_scan], "--dpi", str(dpi), *([] if items else ["--content-box"]))
    assert tool[str(one_scan)]["error"] == error


# (name, the items detection (False: --content-box), margin in mm, start of the record's
# error; None: no error)
NEGATIVE_MARGINS = [
    ("items-shrunk", True, -3.0, None),
    ("items-removed", True, -500.0, "--margin -500 mm removes the whole rectangle: the items' "
     "union is "),
    ("content-box-shrunk", False, -3.0, None),
    ("content-box-removed", False, -500.0, "--margin -500 mm removes the whole rectangle: the "
     "content box is "),
]


@pytest.mark.parametrize("name,items,margin,error", NEGATIVE_MARGINS,
                         ids=[m[0] for m in NEGATIVE_MARGINS])
def test_margins_that_shrink(name, items, margin, error, one_scan):
    from kel_autocrop import batch

    record = batch.process_file(str(one_scan), margin_mm=margin, items=items)
    tool = autocrop_records([one_scan], "--margin", str(margin),
                            *([] if items else ["--content-box"]))
    compare({record["file"]: record}, tool)
    if error is None:
        assert "error" not in record and record["found"], record
    else:
        assert record["error"].startswith(error) and record["rect"] is None, record


# (name, the record's file, the path read)
NUL_NAMES = [
    ("in-the-name", "{x}\0.jpg", None),
    ("at-the-end", "{x}\0", None),
    ("in-the-path", "x.png", "{x}\0.jpg"),
]


@pytest.mark.parametrize("name,file,path", NUL_NAMES, ids=[n[0] for n in NUL_NAMES])
def test_names_with_a_nul_byte(name, file, path, one_scan):
    from kel_autocrop import batch

    file = file.format(x=one_scan)
    path = path.format(x=one_scan) if path else None
    record = batch.process_file(file, dpi=100, path=path)
    assert record["error"] == "the name holds a NUL byte"
    assert record["file"] == file and record["rect"] is None


# (name, process_file's options, start of the message)
BAD_OPTIONS = [
    ("dpi-numpy-bool", {"dpi": np.bool_(True)}, "dpi must be a whole number"),
    ("default-dpi-bool", {"default_dpi": True}, "default_dpi must be a whole number"),
    ("page-numpy-bool", {"page": np.bool_(False)}, "page must be a whole number"),
    ("margin-none", {"margin_mm": None}, "margin_mm must be a number"),
    ("margin-text", {"margin_mm": "2"}, "margin_mm must be a number"),
    ("margin-numpy-bool", {"margin_mm": np.bool_(True)}, "margin_mm must be a number"),
]


@pytest.mark.parametrize("name,options,text", BAD_OPTIONS, ids=[b[0] for b in BAD_OPTIONS])
def test_options_that_are_no_numbers(name, options, text, one_scan):
    from kel_autocrop import batch

    with pytest.raises(TypeError, match="^" + text):
        batch.process_file(str(one_scan), **options)
