#!/usr/bin/python3
"""A second process tries to redirect a running batch write into a source folder.

While the engine writes a batch (preserved structure, so the outputs go into subfolders of the
output root), another process that may write into the output root swaps each output subfolder
with a symbolic link to a source folder (rename with RENAME_EXCHANGE) and flips it back a few
milliseconds later, over and over. The source folder is another one than the output folder's own,
so that no source there bears an output's name: a write redirected there would add a file rather
than be refused by the name taken. Afterwards:
- no file appeared or changed anywhere outside the output root (the sources above all);
- no ".tagwright-*.partial" name is left anywhere;
- every file the answer lists exists at its output path, reached without following a link, and
  reads back with the source's pixel data and the edited value.

The attack is sure to happen during the batch, whatever the load: the attacker (a small process
that imports nothing but the standard library) has swapped once before the batch starts and says
so; it starts swapping for good once the engine has begun to write, while the engine driver holds
the engine at its first new output; and the driver holds the engine again at a quarter, half and
three quarters of the outputs until the attacker has swapped once more. The run fails when no
swap happened during the batch.

Usage: folder_swap_attack.py ENGINE_DRIVER [--files N] [--runs R] [--attacker-user NAME]
With --attacker-user (run as root) the attacker runs as that unprivileged account, as a second
local user would; without it the attacker is a process of the same user.
"""
import argparse
import json
import os
import random
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time

from blackbox_support import (Driver, as_user, batch_request, digest, exchange, make_folder,
                              random_pixels, rule, write_cts)

NEW_NAME = "Swap^Attack"
FOLDERS = 4


def make_sources(folder, count):
    pixels = random_pixels(5, 64, 64)
    write_cts(folder, count, FOLDERS, 5, lambda i: (64, 64, pixels))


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
            seen[path] = digest(path)
    return seen


def attack(output, sources, seed):
    """The attacker: one swap and its flip back, "ready"; then, from the line "go" on, swap,
    say "swap N", wait, swap back, over and over until SIGTERM, and print the count at the end.
    Any failed swap ends it with status 1."""
    stop = []
    signal.signal(signal.SIGTERM, lambda *_: stop.append(1))
    rng = random.Random(seed)

    def swap(a, b):
        try:
            exchange(a, b)
        except OSError as e:
            sys.stderr.write("swap of %s failed: %s\n" % (a, e.strerror))
            sys.exit(1)

    def bait(k):
        path = os.path.join(output, ".bait%d" % k)
        if not os.path.lexists(path):
            os.symlink(os.path.join(sources, "sub%d" % ((k + 1) % FOLDERS)), path)
        return path

    first = os.path.join(output, "sub0")
    swap(first, bait(0))
    swap(first, bait(0))
    print("ready", flush=True)
    if sys.stdin.readline().strip() != "go":
        return 0

    swaps = 0
    while not stop:
        for k in range(FOLDERS):
            target = os.path.join(output, "sub%d" % k)
            # A folder the engine has not made yet cannot be swapped.
            if os.path.isdir(target) and not os.path.islink(target):
                swap(target, bait(k))
                swaps += 1
                print("swap %d" % swaps, flush=True)
                time.sleep(rng.uniform(0.001, 0.004))
                swap(target, bait(k))  # flip back
            if stop:
                break
        time.sleep(rng.uniform(0, 0.002))
    print(swaps, flush=True)
    return 0


class Attacker:
    """The attacker's process and the swaps it has reported so far."""

    def __init__(self, output, sources, seed, user):
        self.proc = subprocess.Popen(
            ["/usr/bin/python3", os.path.abspath(__file__), "--attack", output, sources,
             str(seed)],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, bufsize=1,
            preexec_fn=as_user(user) if user else None)
        self.changed = threading.Condition()
        self.ready = False
        self.swaps = 0
        self.ended = False
        self.reader = threading.Thread(target=self.read, daemon=True)
        self.reader.start()

    def read(self):
        for line in self.proc.stdout:
            with self.changed:
                if line.strip() == "ready":
                    self.ready = True
                elif line.startswith("swap "):
                    self.swaps = int(line.split()[1])
                self.changed.notify_all()
        with self.changed:
            self.ended = True
            self.changed.notify_all()

    def wait_until(self, condition):
        with self.changed:
            self.changed.wait_for(lambda: condition() or self.ended)
            assert condition(), "the attacker ended"

    def go(self):
        self.proc.stdin.write("go\n")
        self.proc.stdin.flush()

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
        self.proc.wait()
        self.reader.join()
        return self.swaps


def one_run(binary, work, sources, files, attacker_user, seed):
    import pydicom

    output = make_folder(work, "out", 0o777)  # the second account may write here
    # One output folder is there before the batch, so that the attacker can show it swaps; the
    # engine makes the others while it writes.
    os.makedirs(os.path.join(output, "sub0"))
    before = snapshot(work, output)

    driver = Driver(binary, holds=True)
    scan = driver.ask({"op": "scan", "sources": [sources]})
    assert scan.get("valid") == files, scan.get("error", scan.get("valid"))
    request = batch_request(scan, output, [rule("r1", "00100010", "set", value=NEW_NAME)])
    preview = driver.ask(dict(request, op="preview"))
    assert "error" not in preview, preview

    # Before the batch the attacker is idle after its first swap: the batch's re-examination of
    # every output path would rightly refuse the whole batch on meeting a swapped folder.
    attacker = Attacker(output, sources, seed, attacker_user)
    try:
        attacker.wait_until(lambda: attacker.ready)
        holds = [1, files // 4, files // 2, 3 * files // 4]
        assert driver.ask({"op": "holdAt", "kind": "create", "after": holds}) == {}
        driver.send(dict(request, op="execute"))
        started = None
        while True:
            event, value = driver.next_event()
            if event == "answer":
                answer = value
                break
            # Held: the attacker swaps (again) before the engine goes on.
            if started is None:
                started = attacker.swaps
                attacker.go()
            seen = attacker.swaps
            attacker.wait_until(lambda: attacker.swaps > seen)
            driver.go_on()
        during = attacker.swaps - started if started is not None else 0
    finally:
        swaps = attacker.stop()
    driver.close()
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
            "swapsDuringBatch": during, "outside": len(outside),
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
        bad = (outcome["outside"] or outcome["leftovers"] or outcome["phantoms"] or
               not outcome["swapsDuringBatch"])
        harmed += bool(bad)
        if bad and not args.keep_going:
            break
    return 1 if harmed else 0


if __name__ == "__main__":
    sys.exit(main())
