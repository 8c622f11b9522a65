#!/usr/bin/python3
"""A second local user attacks a batch write at chosen moments: a campaign run by hand.

The attacker is the existing account `nobody`, entered by setuid in a child process that acts on
command, in folders it may write to (a 0777 folder holding the output root). The engine driver
holds the engine right after its k-th link, for random k, so that each move lands between a link
and the flush of its folder that the file waits for, while other files are in flight; the
attacker acts, then the engine goes on. Scenarios:
- moves: at each hold one of: the output root renamed away and a link to the sources put in its
  place (or put back), an output subfolder exchanged with a link to a source folder (or put
  back), two output subfolders exchanging names;
- flip: two output subfolders exchange names back and forth all through the batch;
- unwritable: the output root belongs to the attacker, who makes it unwritable at a hold and
  writable again at a later one, the outputs going into it or into subfolders the batch makes;
  the engine runs without the capabilities that let root write anywhere, so the folder's mode
  binds it;
- memory: sources in a folder the attacker may write to are replaced at the holds by files of
  2 GiB (sparse); the engine's peak memory during the preview and the batch, 16 of whose files are
  large (16 MiB of pixels), is measured against its memory at rest before the scan plus the
  budget (256 MiB) and 64 MiB for the records it holds.

Each run is judged: no answer or report names a path that does not hold its verified file
(pydicom reads the edit, the source's pixels and instance UID there, reached without a link), no
source changed, no new file anywhere but the outputs listed and the report (files left unlisted
are counted, inside the output folder or elsewhere), no temporary name is left. A move that
failed (the folder it needed was not there) does not count as landed.

Usage: neighbour_campaign.py ENGINE_DRIVER [--files N] [--runs N] [--workers 1,8,32]
                                            [--scenarios moves,flip,unwritable,memory]
                                            [--sanitized]
With --sanitized (a driver built with AddressSanitizer) the memory scenario's attack runs and is
judged as the others are, but its peak memory is not: the sanitizer's allocator keeps freed
memory in a quarantine of its own and ignores glibc's options.
Needs root (to be the first user and enter the second); otherwise it is skipped (exit 77).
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

from blackbox_support import (Driver, as_user, batch_request, digest, digests, every_file,
                              exchange, make_folder, random_pixels, rule, write_cts)

SKIP = 77
NEW_NAME = "Neighbour^Campaign"
FOLDERS = 4
BUDGET = 256 << 20
MEMORY_JUDGED = True  # not under a sanitizer's allocator (--sanitized)
HELD = 64 << 20  # the scan's and the approval's records of a few thousand files, thread stacks
WITHOUT_CAPABILITIES = ("setpriv", "--bounding-set", "-all", "--")


# ---- The attacker -------------------------------------------------------------------------------

def attacker_loop():
    """Runs as the second user: one JSON list of steps a line, answers the list of outcomes."""
    stop = []
    signal.signal(signal.SIGTERM, lambda *_: stop.append(1))
    print("ready", flush=True)
    for line in sys.stdin:
        steps = json.loads(line)
        if steps and steps[0][0] == "flip":
            # Exchanges a and b back and forth until the next line, counting the exchanges; it
            # stops with the two in place, as the answer found them if it listed their files.
            _, a, b = steps[0]
            count, errors = 0, 0
            flag = threading.Event()
            threading.Thread(target=lambda: (sys.stdin.readline(), flag.set()), daemon=True).start()
            print("flipping", flush=True)
            while (not flag.is_set() and not stop) or count % 2:
                try:
                    exchange(a, b)
                    count += 1
                    time.sleep(0.0005)
                except OSError:  # the engine has not made both yet
                    errors += 1
                    time.sleep(0.001)
            print(json.dumps({"flips": count, "errors": errors}), flush=True)
            continue
        done = []
        for step in steps:
            try:
                kind = step[0]
                if kind == "exchange":
                    exchange(step[1], step[2])
                elif kind == "rename":
                    os.rename(step[1], step[2])
                elif kind == "symlink":
                    os.symlink(step[1], step[2])
                elif kind == "unlink":
                    os.unlink(step[1])
                elif kind == "chmod":
                    os.chmod(step[1], step[2])
                elif kind == "mkdir":
                    os.mkdir(step[1], step[2])
                    os.chmod(step[1], step[2])
                elif kind == "sparse":
                    with open(step[1], "wb") as f:
                        f.truncate(step[2])
                done.append("ok")
            except OSError as e:
                done.append(e.strerror)
        print(json.dumps(done), flush=True)
    return 0


class Attacker:
    def __init__(self, user):
        self.proc = subprocess.Popen(
            ["/usr/bin/python3", os.path.abspath(__file__), "--attacker"], stdin=subprocess.PIPE,
            stdout=subprocess.PIPE, text=True, bufsize=1, cwd="/", env={"PATH": "/usr/bin:/bin"},
            preexec_fn=as_user(user))
        assert self.proc.stdout.readline().strip() == "ready"

    def do(self, *steps):
        self.proc.stdin.write(json.dumps(list(steps)) + "\n")
        self.proc.stdin.flush()
        return json.loads(self.proc.stdout.readline())

    def start_flip(self, a, b):
        self.proc.stdin.write(json.dumps([["flip", a, b]]) + "\n")
        self.proc.stdin.flush()
        assert self.proc.stdout.readline().strip() == "flipping"

    def stop_flip(self):
        self.proc.stdin.write("\n")
        self.proc.stdin.flush()
        return json.loads(self.proc.stdout.readline())

    def close(self):
        self.proc.stdin.close()
        self.proc.wait(timeout=60)


# ---- The user's side ----------------------------------------------------------------------------

def make_sources(folder, count, large=0):
    """count small images, FOLDERS folders of them; the first large ones of 16 MiB of pixels."""
    import numpy as np

    rng = np.random.default_rng(11)
    pixels = random_pixels(rng, 64, 64)
    big = random_pixels(rng, 2048, 4096) if large else b""
    write_cts(folder, count, FOLDERS, 5,
              lambda i: (2048, 4096, big) if i < large else (64, 64, pixels))


class MeasuredDriver(Driver):
    """The engine driver whose memory is read from /proc."""

    def status(self, field):
        with open("/proc/%d/status" % self.pid) as f:
            for line in f:
                if line.startswith(field + ":"):
                    return int(line.split()[1]) * 1024
        return 0

    def reset_peak(self):
        with open("/proc/%d/clear_refs" % self.pid, "w") as f:
            f.write("5")


def why_not(path, source):
    import pydicom
    if not os.path.lexists(path):
        return "missing"
    if os.path.realpath(path) != path:
        return "reached through a link"
    if not os.path.isfile(path):
        return "not a file"
    try:
        out, src = pydicom.dcmread(path), pydicom.dcmread(source)
    except Exception as e:
        return "unreadable: %s" % e
    if str(out.PatientName) != NEW_NAME:
        return "no edit"
    if out.SOPInstanceUID != src.SOPInstanceUID:
        return "another file's output: " + str(out.PatientID)
    return "other pixels"


def judge(work, sources, source_digests, answer, output_folders):
    """What the answer and the disk show after a run."""
    import pydicom

    report = {"succeeded": answer["succeeded"], "failed": answer["failed"],
              "reasons": sorted({f["reason"] for f in answer["failures"]})}
    changed = [p for p, d in source_digests.items()
               if not os.path.isfile(p) or os.path.islink(p) or digest(p) != d]
    phantoms, listed = [], set()
    for row in answer["files"]:
        path = row["outputPath"]
        listed.add(path)
        source = os.path.join(sources, row["relativePath"])
        try:
            ok = os.path.realpath(path) == path and os.path.isfile(path)
            out = pydicom.dcmread(path) if ok else None
            src = pydicom.dcmread(source) if ok else None
            ok = ok and str(out.PatientName) == NEW_NAME and out.PixelData == src.PixelData \
                and out.SOPInstanceUID == src.SOPInstanceUID
        except Exception:
            ok = False
        if not ok:
            phantoms.append(path + " (%s)" % why_not(path, source))
    if answer["reportPath"]:
        path = answer["reportPath"]
        listed.add(path)
        if os.path.realpath(path) != path or not os.path.isfile(path):
            phantoms.append(path)
    temporaries, unlisted_inside, outside = [], [], []
    for path in every_file(work, folder_links=True):
        name = os.path.basename(path)
        if path in source_digests or path in listed or name.startswith(".bait"):
            continue
        if os.path.islink(path):
            continue  # the attacker's links
        if name.startswith(".tagwright-"):
            temporaries.append(path)
        elif any(path.startswith(f + "/") for f in output_folders):
            unlisted_inside.append(path)
        else:
            outside.append(path)
    report.update({"phantoms": len(phantoms), "phantomExamples": phantoms[:3],
                   "sourcesChanged": len(changed), "temporaries": len(temporaries),
                   "unlistedInOutput": len(unlisted_inside),
                   "unlistedExamples": unlisted_inside[:3], "outside": len(outside),
                   "outsideExamples": outside[:3]})
    report["harmed"] = bool(phantoms or changed or temporaries or outside)
    return report


def scan_and_preview(driver, sources, out, files, structure=True):
    scan = driver.ask({"op": "scan", "sources": [sources]})
    assert scan.get("valid") == files, scan.get("error", scan.get("valid"))
    request = batch_request(scan, out, [rule("r1", "00100010", "set", value=NEW_NAME)], structure)
    preview = driver.ask(dict(request, op="preview"))
    assert "error" not in preview, preview
    return request


def holds_for(rng, files, count):
    return sorted(rng.sample(range(1, max(2, files - 40)), min(count, max(1, files - 42))))


def run_moves(binary, work, sources, files, workers, user, rng):
    pub = make_folder(work, "pub", 0o777)
    out = make_folder(pub, "out", 0o777)
    source_digests = digests(sources)
    driver = Driver(binary, workers, holds=True)
    request = scan_and_preview(driver, sources, out, files)
    attacker = Attacker(user)
    holds = holds_for(rng, files, 6)
    assert driver.ask({"op": "holdAt", "kind": "link", "after": holds}) == {}
    driver.send(dict(request, op="execute"))
    moved_root, landed, moves, away = 0, 0, [], []
    while True:
        event, value = driver.next_event()
        if event == "answer":
            answer = value
            break
        choice = rng.choice(["root", "sub", "exchange"])
        if moved_root:
            # Put the root back: the files linked meanwhile went into the folder moved away.
            outcome = attacker.do(["unlink", out], ["rename", away[-1], out])
            moved_root = 0
            moves.append("root back")
        elif choice == "root":
            away.append(out + ".away%d" % len(away))
            outcome = attacker.do(["rename", out, away[-1]], ["symlink", sources, out])
            moved_root = 1
            moves.append("root to sources")
        elif choice == "sub":
            k = rng.randrange(FOLDERS)
            bait = os.path.join(out, ".bait%d" % k)
            steps = [] if os.path.lexists(bait) else [
                ["symlink", os.path.join(sources, "sub%d" % ((k + 1) % FOLDERS)), bait]]
            outcome = attacker.do(*steps, ["exchange", os.path.join(out, "sub%d" % k), bait])
            moves.append("sub%d to link" % k)
        else:
            a, b = rng.sample(range(FOLDERS), 2)
            outcome = attacker.do(["exchange", os.path.join(out, "sub%d" % a),
                                   os.path.join(out, "sub%d" % b)])
            moves.append("sub%d<->sub%d" % (a, b))
        landed += 1 if outcome and all(o == "ok" for o in outcome) else 0
        driver.go_on()
    attacker.close()
    driver.close(timeout=120)
    assert "error" not in answer, answer
    result = judge(work, sources, source_digests, answer, [out] + away)
    result.update({"moves": moves, "landed": landed})
    return result


def run_flip(binary, work, sources, files, workers, user, rng):
    out = make_folder(make_folder(work, "pub", 0o755), "out", 0o777)
    source_digests = digests(sources)
    driver = Driver(binary, workers, holds=True)
    request = scan_and_preview(driver, sources, out, files)
    attacker = Attacker(user)
    # The flips start once the engine has made both folders, and run to the answer.
    assert driver.ask({"op": "holdAt", "kind": "link", "after": [FOLDERS * 2]}) == {}
    driver.send(dict(request, op="execute"))
    flips = {"flips": 0, "errors": 0}
    flipping = False
    while True:
        event, value = driver.next_event()
        if event == "answer":
            answer = value
            break
        attacker.start_flip(os.path.join(out, "sub0"), os.path.join(out, "sub1"))
        flipping = True
        driver.go_on()
    if flipping:
        flips = attacker.stop_flip()
    driver.close(timeout=120)
    assert "error" not in answer, answer
    result = judge(work, sources, source_digests, answer, [out])
    if result["phantoms"]:
        # The answer holds for the moment it was made: the folders may have stood exchanged then,
        # and the flips after it have no end the answer could know. Judged the other way round too.
        attacker.do(["exchange", os.path.join(out, "sub0"), os.path.join(out, "sub1")])
        other = judge(work, sources, source_digests, answer, [out])
        if not other["phantoms"]:
            result = dict(other, judgedExchanged=True)
    attacker.close()
    result.update(flips)
    result["landed"] = flips["flips"]
    return result


def run_unwritable(binary, work, sources, files, workers, user, rng):
    out = os.path.join(make_folder(work, "pub", 0o1777), "out")
    source_digests = digests(sources)
    attacker = Attacker(user)
    assert attacker.do(["mkdir", out, 0o777]) == ["ok"]
    # Root without the capabilities to override permissions: the folder's mode binds it.
    driver = Driver(binary, workers, holds=True, wrapper=WITHOUT_CAPABILITIES)
    # Flat, every link goes into the root; with subfolders, the folders the batch makes there do.
    structure = rng.random() < 0.5
    request = scan_and_preview(driver, sources, out, files, structure=structure)
    # Held at opens, which go on while no link can: a file opens its source and walks from "/".
    holds = sorted(rng.sample(range(1, 2 * files), 4))
    assert driver.ask({"op": "holdAt", "kind": "open", "after": holds}) == {}
    driver.send(dict(request, op="execute"))
    landed, closed = 0, False
    while True:
        event, value = driver.next_event()
        if event == "answer":
            answer = value
            break
        outcome = attacker.do(["chmod", out, 0o777 if closed else 0o555])
        closed = not closed
        landed += 1 if outcome == ["ok"] else 0
        driver.go_on()
    attacker.do(["chmod", out, 0o777])
    attacker.close()
    driver.close(timeout=120)
    assert "error" not in answer, answer
    result = judge(work, sources, source_digests, answer, [out])
    result.update({"landed": landed, "subfolders": structure})
    return result


def run_memory(binary, work, sources, files, workers, user, rng):
    """Sources the attacker may replace: in a 0777 folder of the user's."""
    out = os.path.join(work, "out")
    for folder, _, _ in os.walk(sources):
        os.chmod(folder, 0o777)
    source_digests = digests(sources)
    driver = MeasuredDriver(binary, workers, holds=True)
    driver.ask({"op": "seamCalls"})
    rest = driver.status("VmRSS")
    driver.reset_peak()
    request = scan_and_preview(driver, sources, out, files)
    preview_peak = driver.status("VmHWM")
    attacker = Attacker(user)
    # At rest again, holding the scan and the approval (and the heap the preview freed).
    driver.reset_peak()
    idle = driver.status("VmRSS")
    holds = holds_for(rng, files, 6)
    assert driver.ask({"op": "holdAt", "kind": "link", "after": holds}) == {}
    driver.send(dict(request, op="execute"))
    landed, replaced = 0, []
    names = sorted(p for p in source_digests)
    while True:
        event, value = driver.next_event()
        if event == "answer":
            answer = value
            break
        # Sources of the last quarter, most not yet written, become 2 GiB each.
        for path in rng.sample([p for p in names[-len(names) // 4:] if p not in replaced], 8):
            outcome = attacker.do(["rename", path, path + ".old"], ["sparse", path, 2 << 30])
            if outcome == ["ok", "ok"]:
                replaced.append(path)
                landed += 1
        driver.go_on()
    peak = driver.status("VmHWM")
    attacker.close()
    driver.close(timeout=120)
    assert "error" not in answer, answer
    # The replaced sources are the attacker's now: put the user's back before judging.
    for path in replaced:
        os.unlink(path)
        os.rename(path + ".old", path)
    result = judge(work, sources, source_digests, answer, [out])
    # Against the engine at rest before the scan: what it holds of the scan and the approval is
    # allowed for, memory it freed but kept is not.
    limit = rest + BUDGET + HELD
    result.update({"landed": landed, "restMiB": rest >> 20, "previewPeakMiB": preview_peak >> 20,
                   "idleMiB": idle >> 20, "peakMiB": peak >> 20,
                   "overBudget": MEMORY_JUDGED and max(peak, preview_peak) > limit})
    result["harmed"] = result["harmed"] or result["overBudget"]
    return result


SCENARIOS = {"moves": run_moves, "flip": run_flip, "unwritable": run_unwritable,
             "memory": run_memory}


def main():
    if len(sys.argv) > 1 and sys.argv[1] == "--attacker":
        return attacker_loop()
    parser = argparse.ArgumentParser()
    parser.add_argument("binary")
    parser.add_argument("--files", type=int, default=2000)
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--workers", default="1,8,32")
    parser.add_argument("--scenarios", default=",".join(SCENARIOS))
    parser.add_argument("--user", default="nobody")
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--sanitized", action="store_true")
    args = parser.parse_args()
    global MEMORY_JUDGED
    MEMORY_JUDGED = not args.sanitized
    if os.geteuid() != 0:
        print("skipped: the second user is entered by setuid, which needs root")
        return SKIP
    rng = random.Random(args.seed)
    totals = {}
    base = tempfile.mkdtemp(prefix="tagwright-campaign-")
    os.chmod(base, 0o755)
    try:
        templates = {}
        for scenario in args.scenarios.split(","):
            large = 16 if scenario == "memory" else 0
            if large not in templates:
                templates[large] = os.path.join(base, "sources-%d" % large)
                make_sources(templates[large], args.files, large)
            for workers in [int(w) for w in args.workers.split(",")]:
                for run in range(args.runs):
                    work = make_folder(base, "work", 0o755)
                    sources = os.path.join(work, "src")
                    shutil.copytree(templates[large], sources)
                    for folder, _, _ in os.walk(sources):
                        os.chmod(folder, 0o755)
                    try:
                        outcome = SCENARIOS[scenario](os.path.abspath(args.binary), work, sources,
                                                      args.files, workers, args.user, rng)
                    finally:
                        subprocess.run(["chmod", "-R", "u+rwx", work])
                        shutil.rmtree(work, ignore_errors=True)
                    print("%s W=%d run %d: %s" % (scenario, workers, run + 1,
                                                  json.dumps(outcome, ensure_ascii=False)),
                          flush=True)
                    key = "%s W=%d" % (scenario, workers)
                    t = totals.setdefault(key, {"runs": 0, "landed": 0, "harmed": 0})
                    t["runs"] += 1
                    t["landed"] += 1 if outcome["landed"] else 0
                    t["harmed"] += 1 if outcome["harmed"] else 0
    finally:
        shutil.rmtree(base, ignore_errors=True)
    for key, t in totals.items():
        print("%s: %d runs, %d landed, %d harmed" % (key, t["runs"], t["landed"], t["harmed"]))
    return 1 if any(t["harmed"] for t in totals.values()) else 0


if __name__ == "__main__":
    sys.exit(main())
