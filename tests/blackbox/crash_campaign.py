#!/usr/bin/python3
"""Kills a batch write with SIGKILL at many points and checks what it leaves behind.

Each kill lands where it was aimed whatever the load: the engine driver holds the engine at a
chosen call of its file-system seam (after the k-th output is linked, for a random k, or after the
k-th call of any kind) and tells which calls had completed; only then is the driver killed. After
every kill: each source is byte-identical to before; exactly the outputs whose links had completed
are visible, each under its final name, complete (byte for byte the file an uninterrupted batch
writes) and reading back (pydicom, an independent reader) with the source's pixel data and the
edited value; the only other leftover may be the batch report. Where the output folder's file
system has unnamed temporary files (O_TMPFILE), no ".tagwright-*.partial" name is ever visible;
elsewhere such a name may remain. A kill counts as mid-batch when the engine had linked some
outputs but not all, which the files on disk confirm.

Usage: crash_campaign.py ENGINE_DRIVER [--files N] [--workers N] [--kills N]
By hand, larger and with kills during the flushes of the folders as well (a third of the kills
after the k-th flush of any file or folder, while names wait for their folder's flush):
crash_campaign.py DRIVER --files 2000 --workers 32 --kills 60.
"""
import argparse
import os
import random
import shutil
import sys
import tempfile

import numpy as np
import pydicom

from blackbox_support import (Driver, batch_request, digest, digests, every_file, random_pixels,
                              rule, unnamed_files, write_cts)

KILLS = 36
FILES = 24
WORKERS = 8
ROWS, COLUMNS = 256, 512
NEW_NAME = "Crash^Campaign"


def make_sources(folder, count):
    rng = np.random.default_rng(7)
    write_cts(folder, count, 3, 3, lambda i: (ROWS, COLUMNS, random_pixels(rng, ROWS, COLUMNS)),
              charset="ISO_IR 192", study_uid="1.2.826.0.1.3680043.2.1125.7", series_uid=True)


def prepare(binary, sources, output):
    driver = Driver(binary, WORKERS, holds=True)
    scan = driver.ask({"op": "scan", "sources": [sources]})
    assert "error" not in scan, scan
    request = batch_request(scan, output, [rule("r1", "00100010", "set", value=NEW_NAME),
                                           rule("r2", "00100020", "remove")])
    preview = driver.ask(dict(request, op="preview"))
    assert "error" not in preview, preview
    return driver, request


def check(sources, source_digests, output, complete, unnamed):
    for path, before in source_digests.items():
        assert digest(path) == before, "source changed: " + path
    # Nothing is written outside the output folder: not among the sources, not beside them.
    assert sorted(every_file(sources)) == sorted(source_digests), "a new file among the sources"
    work = os.path.dirname(sources)
    outside = [n for n in os.listdir(work) if n != "src" and not n.startswith("out")]
    assert not outside, "written outside the output folder: " + outside[0]
    written = 0
    for path in every_file(output):
        name = os.path.basename(path)
        if name.startswith(".tagwright-") and name.endswith(".partial"):
            assert not unnamed, "a temporary name is visible: " + path
            continue
        if name.startswith("tagwright-report-") and name.endswith(".json"):
            continue
        relative = os.path.relpath(path, output)
        if complete is not None:
            assert digest(path) == complete[relative], "incomplete output: " + relative
        source = pydicom.dcmread(os.path.join(sources, relative))
        out = pydicom.dcmread(path)
        assert out.PixelData == source.PixelData, "pixel data differs: " + relative
        assert str(out.PatientName) == NEW_NAME, "edit missing: " + relative
        assert "PatientID" not in out, "removed element present: " + relative
        assert out.SOPInstanceUID == source.SOPInstanceUID
        written += 1
    return written


def main():
    global FILES, WORKERS, KILLS, ROWS, COLUMNS
    parser = argparse.ArgumentParser()
    parser.add_argument("binary")
    parser.add_argument("--files", type=int, default=FILES)
    parser.add_argument("--workers", type=int, default=WORKERS)
    parser.add_argument("--kills", type=int, default=KILLS)
    args = parser.parse_args()
    binary, FILES, WORKERS, KILLS = args.binary, args.files, args.workers, args.kills
    flush_kills = FILES > 24  # the default campaign stays as it was
    if FILES > 100:
        ROWS, COLUMNS = 64, 64  # many small files: the folders' flushes weigh
    work = tempfile.mkdtemp(prefix="tagwright-crash-")
    try:
        sources = os.path.join(work, "src")
        make_sources(sources, FILES)
        source_digests = digests(sources)

        unnamed = unnamed_files(work)

        # One whole run gives the complete outputs and the number of calls of the seam a batch
        # makes.
        output = os.path.join(work, "out-full")
        driver, request = prepare(binary, sources, output)
        assert driver.ask({"op": "holdAt", "kind": "call", "after": []}) == {}
        result = driver.ask(dict(request, op="execute"))
        calls = driver.ask({"op": "seamCalls"})
        driver.kill()
        assert result.get("succeeded") == FILES, result
        assert calls.get("link") == FILES, calls
        assert check(sources, source_digests, output, None, unnamed) == FILES
        complete = {os.path.relpath(p, output): digest(p) for p in every_file(output)
                    if not os.path.basename(p).startswith("tagwright-report-")}

        # Half the kills right after the k-th output is linked, for a random k far enough from
        # the last that the links already under way on the other workers cannot complete the
        # batch: mid-batch by construction. The other half after the k-th call of the seam of
        # any kind, anywhere from before the first call to the report.
        rng = random.Random(20261217)
        outcomes = {"none": 0, "some": 0, "all": 0}
        temporaries = 0
        aimed_mid_batch = 0
        for trial in range(KILLS):
            if flush_kills and trial % 3 == 2:
                kind, after = "fsync", rng.randint(1, calls["fsync"])
            elif trial % 2 == 0 or flush_kills and trial % 3 == 0:
                kind, after = "link", rng.randint(1, max(1, FILES - WORKERS))
                aimed_mid_batch += 1
            else:
                kind, after = "call", rng.randint(0, calls["call"])
            output = os.path.join(work, "out%d" % trial)
            driver, request = prepare(binary, sources, output)
            assert driver.ask({"op": "holdAt", "kind": kind, "after": [after]}) == {}
            driver.send(dict(request, op="execute"))
            done = driver.held()
            driver.kill()
            if done is None:
                # The batch answered before its hold: only a hold near the last call can.
                assert kind != "link", "the batch ended before its %d-th link" % after
                linked = FILES
            else:
                linked = done.get("link", 0)
                assert kind != "link" or linked >= after, (after, done)
            written = check(sources, source_digests, output, complete, unnamed)
            assert written == linked, "%d outputs visible, %d linked" % (written, linked)
            outcomes["none" if written == 0 else "all" if written == FILES else "some"] += 1
            temporaries += sum(1 for p in every_file(output)
                               if os.path.basename(p).startswith(".tagwright-"))
        print("%d kills over %d calls of the seam: %d before the first output, %d mid-batch, %d "
              "after the last; %d temporary names left (unnamed temporary files: %s)"
              % (KILLS, calls["call"], outcomes["none"], outcomes["some"], outcomes["all"],
                 temporaries, "yes" if unnamed else "no"))
        assert outcomes["some"] >= aimed_mid_batch
        return 0
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
