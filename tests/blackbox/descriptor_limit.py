#!/usr/bin/python3
"""Batch writes by an engine whose process may hold only 64, then 128 descriptors, with its files
in flight left at their default: every file is written. A file in flight holds several descriptors
at once (its source, its temporary file, the folders on the way to its output), and a folder whose
new names wait for a flush keeps a handle until one succeeds, so an engine that kept its default
number of files in flight whatever the limit, or held a handle for every such folder, would run
out of descriptors and fail some files.

The first file is a large one (64 MiB of pixels): while it is written, nothing after it can be
answered for, and the small files behind it, each in a folder of its own or two to a folder, are
written meanwhile and wait to be counted. Two files of one folder written side by side leave the
second name waiting for a flush whenever it is linked while the first one's flush runs.

Usage: descriptor_limit.py ENGINE_DRIVER [--files N] [--workers N]
By hand, larger and at a chosen number of files in flight: --files 2000 --workers 32."""
import argparse
import os
import resource
import shutil
import tempfile

import pydicom

from blackbox_support import Driver, batch_request, rule

SOURCE = "/usr/lib/python3/dist-packages/pydicom/data/test_files/CT_small.dcm"
LIMITS = (64, 128)
FILES = 600  # small files behind the large one
LARGE_ROWS, LARGE_COLUMNS = 4096, 8192  # 16-bit pixels: 64 MiB


def open_limit(pid):
    with open("/proc/%d/limits" % pid) as f:
        for line in f:
            if line.startswith("Max open files"):
                return int(line.split()[3])
    return None


def make_sources(src, per_folder):
    """The large file first in walk order, then FILES small ones, per_folder to a folder."""
    os.makedirs(os.path.join(src, "a-large"))
    large = pydicom.dcmread(SOURCE)
    large.Rows, large.Columns = LARGE_ROWS, LARGE_COLUMNS
    large.BitsAllocated, large.BitsStored, large.HighBit = 16, 16, 15
    large.PixelData = bytes(range(256)) * (LARGE_ROWS * LARGE_COLUMNS * 2 // 256)
    large.save_as(os.path.join(src, "a-large", "large.dcm"))
    for i in range(FILES):
        folder = os.path.join(src, "f%04d" % (i // per_folder))
        os.makedirs(folder, exist_ok=True)
        shutil.copy(SOURCE, os.path.join(folder, "image%d.dcm" % (i % per_folder)))
    return FILES + 1


def run(binary, src, out, limit, count, workers=None):
    def limited():
        _, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
        resource.setrlimit(resource.RLIMIT_NOFILE, (limit, hard))

    # Without --workers, the engine's own number of files in flight.
    env = {k: v for k, v in os.environ.items() if k != "TAGWRIGHT_WORKERS"}
    driver = Driver(binary, workers or None, env=env, preexec_fn=limited)
    try:
        # The limit really is in force in the engine's process.
        assert open_limit(driver.pid) == limit, open_limit(driver.pid)
        scan = driver.ask({"op": "scan", "sources": [src], "recursive": True})
        assert scan.get("valid") == count, str(scan)[:400]
        request = batch_request(scan, out, [rule("n", "00100010", "set", value="Anon^Limit")])
        preview = driver.ask(dict(request, op="preview"))
        assert "error" not in preview, preview
        result = driver.ask(dict(request, op="execute"))
        assert "error" not in result, result
        assert result["failures"] == [], (len(result["failures"]), result["failures"][:5])
        assert result["succeeded"] == count, result["succeeded"]
        assert result["reportPath"], result["warnings"]
    finally:
        assert driver.close() == 0
    for row in result["files"]:
        assert os.path.isfile(row["outputPath"]), row["outputPath"]
    assert os.path.getsize(os.path.join(out, "a-large", "large.dcm")) > 64 << 20


def main():
    global FILES
    parser = argparse.ArgumentParser()
    parser.add_argument("driver")
    parser.add_argument("--files", type=int, default=FILES)
    parser.add_argument("--workers", type=int)
    args = parser.parse_args()
    driver, FILES = args.driver, args.files
    work = tempfile.mkdtemp(prefix="tagwright-descriptors-")
    try:
        for per_folder in (1, 2):
            src = os.path.join(work, "src-%d" % per_folder)
            count = make_sources(src, per_folder)
            for limit in LIMITS:
                out = os.path.join(work, "out-%d-%d" % (per_folder, limit))
                try:
                    run(driver, src, out, limit, count, args.workers)
                except AssertionError as e:
                    raise AssertionError("%d file(s) a folder, %d descriptors: %s"
                                         % (per_folder, limit, e)) from e
                shutil.rmtree(out)
            shutil.rmtree(src)
    finally:
        shutil.rmtree(work, ignore_errors=True)
    print("ok")


if __name__ == "__main__":
    main()
