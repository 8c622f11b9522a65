#!/usr/bin/python3
"""A second process tries to redirect a running batch write into a source folder.

While the engine writes a batch (preserved structure, so the outputs go into subfolders of the
output root), another process that may write into the output root swaps each output subfolder
with a symbolic link into the matching source folder (rename with RENAME_EXCHANGE) and flips it
back a few milliseconds later, over and over. Afterwards:
- no file appeared or changed anywhere outside the output root (the sources above all);
- no ".tagwright-*.partial" name is left anywhere;
- every file the answer lists exists at its output path, reached without following a link, and
  reads back with the source's pixel data and the edited value.

Usage: folder_swap_attack.py ENGINE_DRIVER [--files N] [--runs R] [--attacker-user NAME]
With --attacker-user (run as root) the attacker runs as that unprivileged account, as a second
local user would; without it the attacker is a process of the same user.
"""
import argparse
import ctypes
import hashlib
import json
import os
import pwd
import random
import shutil
import signal
import subprocess
import sys
import tempfile
import time

import numpy as np
import pydicom
from pydicom.dataset import FileDataset, FileMetaDataset
from pydicom.uid import ExplicitVRLittleEndian, generate_uid

NEW_NAME = "Swap^Attack"
FOLDERS = 4
AT_FDCWD = -100
RENAME_EXCHANGE = 2


def make_sources(folder, count):
    rng = np.random.default_rng(5)
    pixels = rng.integers(0, 4096, (64, 64), dtype=np.uint16).tobytes()
    for i in range(count):
        meta = FileMetaDataset()
        meta.MediaStorageSOPClassUID = "1.2.840.10008.5.1.4.1.1.2"
        meta.MediaStorageSOPInstanceUID = generate_uid()
        meta.TransferSyntaxUID = ExplicitVRLittleEndian
        path = os.path.join(folder, "sub%d" % (i % FOLDERS), "img%05d.dcm" % i)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        ds = FileDataset(path, {}, file_meta=meta, preamble=b"\0" * 128)
        ds.SOPClassUID = meta.MediaStorageSOPClassUID
        ds.SOPInstanceUID = meta.MediaStorageSOPInstanceUID
        ds.PatientName = "Before^%d" % i
        ds.PatientID = "P%d" % i
        ds.Modality = "CT"
        ds.Rows, ds.Columns = 64, 64
        ds.SamplesPerPixel = 1
        ds.PhotometricInterpretation = "MONOCHROME2"
        ds.BitsAllocated, ds.BitsStored, ds.HighBit, ds.PixelRepresentation = 16, 12, 11, 0
        ds.PixelData = pixels
        ds.save_as(path, write_like_original=False)


def snapshot(root, skip):
    """Every entry below root (but not below skip) with the digest of each file."""
    seen = {}
    for folder, folders, names in os.walk(root):
        folders[:] = [f for f in folders if os.path.join(folder, f) != skip]
        for name in names + folders:
            path = os.path.join(folder, name)
            if os.path.islink(path) or not os.path.isfile(path):
                seen[path] = "not a file"
                continue
            with open(path, "rb") as f:
                seen[path] = hashlib.sha256(f.read()).hexdigest()
    return seen


def attack(output, sources, seed):
    """The attacker's loop: swap, wait, swap back, until SIGTERM."""
    libc = ctypes.CDLL(None, use_errno=True)
    stop = []
    signal.signal(signal.SIGTERM, lambda *_: stop.append(1))
    rng = random.Random(seed)

    def exchange(a, b):
        return libc.renameat2(AT_FDCWD, a.encode(), AT_FDCWD, b.encode(), RENAME_EXCHANGE) == 0

    swaps = 0
    while not stop:
        for k in range(FOLDERS):
            target = os.path.join(output, "sub%d" % k)
            bait = os.path.join(output, ".bait%d" % k)
            if not os.path.lexists(bait):
                try:
                    os.symlink(os.path.join(sources, "sub%d" % k), bait)
                except OSError:
                    continue
            if os.path.isdir(target) and not os.path.islink(target) and exchange(target, bait):
                swaps += 1
                time.sleep(rng.uniform(0.001, 0.004))
                exchange(target, bait)  # flip back
            if stop:
                break
        time.sleep(rng.uniform(0, 0.002))
    print(swaps)
    return 0


def drop_to(user):
    entry = pwd.getpwnam(user)

    def switch():
        os.setgroups([])
        os.setgid(entry.pw_gid)
        os.setuid(entry.pw_uid)

    return switch


def one_run(binary, work, sources, files, attacker_user, seed):
    output = os.path.join(work, "out")
    os.makedirs(output)
    os.chmod(output, 0o777)  # the second account may write here
    before = snapshot(work, output)

    driver = subprocess.Popen([binary], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True,
                              bufsize=1)

    def ask(request):
        driver.stdin.write(json.dumps(request) + "\n")
        driver.stdin.flush()
        return json.loads(driver.stdout.readline())

    scan = ask({"op": "scan", "sources": [sources]})
    assert scan.get("valid") == files, scan.get("error", scan.get("valid"))
    request = {"scanId": scan["scanId"], "sources": scan["sources"], "outputDir": output,
               "preserveStructure": True, "conflictStrategy": "error",
               "rules": [{"id": "r1", "enabled": True, "targetTag": "00100010", "action": "set",
                          "value": NEW_NAME, "missingBehavior": ""}]}
    preview = ask(dict(request, op="preview"))
    assert "error" not in preview, preview

    attacker = subprocess.Popen(
        ["/usr/bin/python3", os.path.abspath(__file__), "--attack", output, sources, str(seed)],
        stdout=subprocess.PIPE, text=True,
        preexec_fn=drop_to(attacker_user) if attacker_user else None)
    start = time.monotonic()
    answer = ask(dict(request, op="execute"))
    elapsed = time.monotonic() - start
    attacker.send_signal(signal.SIGTERM)
    swaps = int(attacker.communicate()[0].strip() or 0)
    driver.stdin.close()
    driver.wait()
    assert "error" not in answer, answer

    # Outside the output root: what is new or changed.
    after = snapshot(work, output)
    outside = sorted(p for p in after if before.get(p) != after[p])
    # Temporary names anywhere.
    leftovers = []
    for folder, _, names in os.walk(work):
        leftovers += [os.path.join(folder, n) for n in names
                      if n.startswith(".tagwright-") and n.endswith(".partial")]
    # Listed outputs that do not hold their file where the answer says, without links.
    phantoms = []
    source_of = {os.path.relpath(p, sources): p for p in before if p.startswith(sources + "/")}
    for row in answer["files"]:
        path = row["outputPath"]
        relative = os.path.relpath(path, output)
        if os.path.realpath(path) != path or not os.path.isfile(path):
            phantoms.append(path)
            continue
        out = pydicom.dcmread(path)
        src = pydicom.dcmread(source_of[relative])
        if str(out.PatientName) != NEW_NAME or out.PixelData != src.PixelData:
            phantoms.append(path)
    return {"succeeded": answer["succeeded"], "failed": answer["failed"],
            "reasons": sorted({f["reason"] for f in answer["failures"]}), "swaps": swaps,
            "seconds": round(elapsed, 1), "outside": len(outside),
            "outsideExamples": outside[:3], "leftovers": len(leftovers),
            "leftoverExamples": leftovers[:3], "phantoms": len(phantoms)}


def main():
    if len(sys.argv) > 1 and sys.argv[1] == "--attack":
        return attack(sys.argv[2], sys.argv[3], int(sys.argv[4]))
    parser = argparse.ArgumentParser()
    parser.add_argument("binary")
    parser.add_argument("--files", type=int, default=2000)
    parser.add_argument("--runs", type=int, default=4)
    parser.add_argument("--attacker-user")
    parser.add_argument("--keep-going", action="store_true",
                        help="report every run instead of stopping at the first harmed one")
    args = parser.parse_args()

    harmed = 0
    for run in range(args.runs):
        work = tempfile.mkdtemp(prefix="tagwright-swap-")
        try:
            os.chmod(work, 0o755)
            sources = os.path.join(work, "src")
            make_sources(sources, args.files)
            for folder, _, _ in os.walk(work):
                os.chmod(folder, 0o755)
            outcome = one_run(os.path.abspath(args.binary), work, sources, args.files,
                              args.attacker_user, 1000 + run)
        finally:
            shutil.rmtree(work, ignore_errors=True)
        print("run %d: %s" % (run + 1, json.dumps(outcome, ensure_ascii=False)), flush=True)
        bad = outcome["outside"] or outcome["leftovers"] or outcome["phantoms"]
        harmed += bool(bad)
        if bad and not args.keep_going:
            break
    return 1 if harmed else 0


if __name__ == "__main__":
    sys.exit(main())
