#!/usr/bin/python3
"""A second local user attacks saves and batch writes through the engine driver.

The attacker is a real second account (`nobody`, entered by setuid in a child process), working
in folders it may write to as a team's shared folders allow:
- backups: in a shared sticky folder (1777) holding the user's file, the attacker makes the
  ".tagwright-backups" folder before the first save over that file (open to all, or closed to the
  user); the save must be refused and write nothing there;
- save-as: the folder a save-as goes into sits in a folder the attacker may write to; as soon as
  the engine opens it, the attacker renames it away and puts a folder of its own in its place
  (empty, or holding a forged file of the same name);
- backup path: the same with the folder of a file saved over itself, whose backup folder is made
  inside it;
- output root: the output root of a batch sits in a folder the attacker may write to; after the
  first outputs appear, the attacker renames it away and puts a link to the source folder there.

Whether an attack landed before the engine was done is told by the attacker's own watch on the
folder it moved: the engine made a new name in that folder after the move. Only such runs are
judged, and each item needs at least one. A judged run fails when the answer (or its report)
names a path that does not hold the file written, without links, or when a source changed.

Usage: second_user_attack.py ENGINE_DRIVER [--rounds N] [--files N] [--user NAME]
Needs root (to be the first user and enter the second); otherwise it is skipped (exit 77).
"""
import argparse
import ctypes
import json
import os
import pwd
import select
import shutil
import signal
import struct
import subprocess
import sys
import tempfile

from blackbox_support import (Driver, as_user, batch_request, digests, make_folder,
                              random_pixels, rule, write_ct, write_cts)

SKIP = 77
NEW_NAME = "Neighbour^Proof"
IN_OPEN = 0x20
IN_CREATE = 0x100
IN_MOVE_SELF = 0x800
IN_ISDIR = 0x40000000
BACKUPS = ".tagwright-backups"


# ---- The attacker, as the second user -------------------------------------------------------------

class Watch:
    """inotify on one folder; the watch follows the folder when it is renamed."""

    def __init__(self, folder):
        self.libc = ctypes.CDLL(None, use_errno=True)
        self.fd = self.libc.inotify_init1(os.O_NONBLOCK)
        if self.fd < 0 or self.libc.inotify_add_watch(
                self.fd, folder.encode(), IN_OPEN | IN_CREATE | IN_MOVE_SELF) < 0:
            raise OSError(ctypes.get_errno(), "inotify on " + folder)

    def events(self, timeout):
        ready, _, _ = select.select([self.fd], [], [], timeout)
        if not ready:
            return []
        data = os.read(self.fd, 65536)
        out, at = [], 0
        while at < len(data):
            _, mask, _, length = struct.unpack_from("iIII", data, at)
            name = data[at + 16:at + 16 + length].rstrip(b"\0").decode()
            out.append((mask, name))
            at += 16 + length
        return out


def attacker(mode, folder, extra):
    """Acts once on the trigger, then counts the names the engine made in the moved folder."""
    stop = []
    signal.signal(signal.SIGTERM, lambda *_: stop.append(1))
    if mode == "backups":
        os.mkdir(folder)
        os.chmod(folder, int(extra, 8))
        print(json.dumps({"ready": True}), flush=True)
        return 0

    watch = Watch(folder)
    print(json.dumps({"ready": True}), flush=True)
    # A batch of events read at once may still hold names made before our move; only what the
    # queue holds after the move's own event was made after it.
    moved, move_seen, created_after, outputs = False, False, [], 0
    while not stop:
        for mask, name in watch.events(0.05):
            if mask & IN_MOVE_SELF:
                move_seen = True
                continue
            if move_seen and mask & IN_CREATE:
                created_after.append(name)
                continue
            if moved:
                continue
            if mode == "root":
                # A few outputs first, so that some are listed before the move and some after.
                outputs += 1 if mask & IN_CREATE and name.endswith(".dcm") else 0
                trigger = outputs >= 3
            else:
                trigger = mask & IN_OPEN and mask & IN_ISDIR and not name
            if not trigger:
                continue
            os.rename(folder, folder + ".away")
            if mode == "root":
                os.symlink(extra, folder)  # the source folder
            else:
                os.mkdir(folder, 0o755)
                if extra:
                    with open(os.path.join(folder, extra), "wb") as f:
                        f.write(b"forged by the second user")
            moved = True
    print(json.dumps({"moved": moved, "createdAfterMove": created_after}), flush=True)
    return 0


def start_attacker(user, mode, folder, extra=""):
    process = subprocess.Popen(
        ["/usr/bin/python3", os.path.abspath(__file__), "--attacker", mode, folder, extra],
        stdout=subprocess.PIPE, text=True, cwd="/", env={"PATH": "/usr/bin:/bin"},
        preexec_fn=as_user(user))
    line = process.stdout.readline()
    if not line or not json.loads(line).get("ready"):
        process.kill()
        raise RuntimeError("the attacker did not start: %r" % line)
    return process


def finish_attacker(process):
    process.send_signal(signal.SIGTERM)
    out = process.communicate(timeout=60)[0].strip().splitlines()
    return json.loads(out[-1]) if out else {}


# ---- The user's side ------------------------------------------------------------------------------

def make_file(path, i):
    write_ct(path, 32, 32, random_pixels(i, 32, 32), "Before^%d" % i, "P%d" % i,
             charset="ISO_IR 192")


def holds_edit(path):
    """Whether path, without a link anywhere on it, is a file holding the edited name."""
    import pydicom
    if os.path.realpath(path) != path or not os.path.isfile(path):
        return False
    try:
        return str(pydicom.dcmread(path).PatientName) == NEW_NAME
    except Exception:
        return False


def names_file(path):
    return bool(path) and os.path.realpath(path) == path and os.path.isfile(path)


def open_and_save(driver, source, destination, overwrite):
    opened = driver.ask({"op": "openSingleFile", "path": source})
    assert "error" not in opened, opened
    return opened, {"op": "saveSingleFile", "SourcePath": source,
                    "SourceHash": opened["SourceHash"], "Values": {"00100010": NEW_NAME},
                    "DestinationPath": destination, "OverwriteSource": overwrite}


def backups_round(driver, work, user, mode):
    """The backups folder made first by the second user in a shared sticky folder."""
    shared = make_folder(work, "shared", 0o1777)
    source = os.path.join(shared, "ct.dcm")
    make_file(source, 1)
    before = digests(shared)
    _, save = open_and_save(driver, source, "", True)
    attacker = start_attacker(user, "backups", os.path.join(shared, BACKUPS), oct(mode))
    answer = driver.ask(save)
    finish_attacker(attacker)
    left = os.listdir(os.path.join(shared, BACKUPS))
    harmed = ("result" in answer or left or digests(shared) != before
              or answer.get("error") != "原件备份目录不可用或为符号链接，未覆盖文件")
    return {"item": "backups folder %s" % oct(mode), "landed": True, "harmed": bool(harmed),
            "answer": answer.get("error", "saved"), "leftInAttackersFolder": len(left)}


def save_as_round(driver, work, user, forged):
    """The save-as folder renamed away once the engine has opened it."""
    src = make_folder(work, "src", 0o755)
    source = os.path.join(src, "one.dcm")
    make_file(source, 2)
    pub = make_folder(work, "pub", 0o777)
    dest = make_folder(pub, "dest", 0o755)
    target = os.path.join(dest, "copy.dcm")
    before = digests(src)
    _, save = open_and_save(driver, source, target, False)
    attacker = start_attacker(user, "folder", dest, "copy.dcm" if forged else "")
    answer = driver.ask(save)
    seen = finish_attacker(attacker)
    landed = seen.get("moved") and "copy.dcm" in seen.get("createdAfterMove", [])
    phantom = "result" in answer and not holds_edit(answer["result"]["Path"])
    harmed = phantom or digests(src) != before or os.path.exists(
        os.path.join(dest + ".away", "copy.dcm"))
    return {"item": "save-as folder swapped" + (", forged file" if forged else ""),
            "landed": bool(landed), "harmed": bool(landed and harmed),
            "answer": answer.get("error", "saved"), "phantom": phantom}


def backup_path_round(driver, work, user):
    """The folder of a file saved over itself renamed away once the engine has opened it."""
    pub = make_folder(work, "pub", 0o777)
    folder = make_folder(pub, "srcdir", 0o755)
    source = os.path.join(folder, "ct.dcm")
    make_file(source, 3)
    _, save = open_and_save(driver, source, "", True)
    original = digests(folder)[source]
    attacker = start_attacker(user, "folder", folder)
    answer = driver.ask(save)
    seen = finish_attacker(attacker)
    landed = seen.get("moved") and BACKUPS in seen.get("createdAfterMove", [])
    result = answer.get("result")
    phantom = bool(result) and not (holds_edit(result["Path"]) and names_file(result["BackupPath"]))
    moved_source = os.path.join(folder + ".away", "ct.dcm")
    untouched = result or digests(folder + ".away").get(moved_source) == original
    return {"item": "backup path swapped", "landed": bool(landed),
            "harmed": bool(landed and (phantom or not untouched)),
            "answer": answer.get("error", "saved"), "phantom": phantom}


def root_round(driver, work, user, files):
    """The output root renamed away mid-batch, a link to the sources put in its place."""
    src = make_folder(work, "src", 0o755)
    write_cts(src, files, 3, 4, lambda i: (32, 32, random_pixels(i, 32, 32)),
              charset="ISO_IR 192")
    for folder, _, _ in os.walk(src):
        os.chmod(folder, 0o755)
    pub = make_folder(work, "pub", 0o777)
    out = make_folder(pub, "out", 0o755)
    before = digests(src)
    scan = driver.ask({"op": "scan", "sources": [src]})
    assert scan.get("valid") == files, scan
    # Flat outputs: each new output is a new name in the root, which the attacker watches.
    request = batch_request(scan, out, [rule("r1", "00100010", "set", value=NEW_NAME)],
                            structure=False)
    preview = driver.ask(dict(request, op="preview"))
    assert "error" not in preview, preview
    attacker = start_attacker(user, "root", out, src)
    answer = driver.ask(dict(request, op="execute"))
    seen = finish_attacker(attacker)
    assert "error" not in answer, answer
    landed = seen.get("moved") and any(n.endswith(".dcm") for n in seen.get("createdAfterMove", []))
    phantoms = [r["outputPath"] for r in answer["files"] if not holds_edit(r["outputPath"])]
    if answer["reportPath"] and not names_file(answer["reportPath"]):
        phantoms.append(answer["reportPath"])
    harmed = phantoms or digests(src) != before
    return {"item": "output root moved", "landed": bool(landed), "harmed": bool(landed and harmed),
            "succeeded": answer["succeeded"], "failed": answer["failed"],
            "reasons": sorted({f["reason"] for f in answer["failures"]}),
            "phantoms": len(phantoms), "report": bool(answer["reportPath"])}


def main():
    if len(sys.argv) > 1 and sys.argv[1] == "--attacker":
        return attacker(sys.argv[2], sys.argv[3], sys.argv[4])
    parser = argparse.ArgumentParser()
    parser.add_argument("binary")
    parser.add_argument("--rounds", type=int, default=2)
    parser.add_argument("--files", type=int, default=120)
    parser.add_argument("--user", default="nobody")
    args = parser.parse_args()
    if os.geteuid() != 0:
        print("skipped: the second user is entered by setuid, which needs root")
        return SKIP
    try:
        pwd.getpwnam(args.user)
    except KeyError:
        print("skipped: there is no user %r to attack as" % args.user)
        return SKIP

    rounds = [lambda d, w: backups_round(d, w, args.user, 0o777),
              lambda d, w: backups_round(d, w, args.user, 0o755)]
    for _ in range(args.rounds):
        rounds += [lambda d, w: save_as_round(d, w, args.user, False),
                   lambda d, w: save_as_round(d, w, args.user, True),
                   lambda d, w: backup_path_round(d, w, args.user),
                   lambda d, w: root_round(d, w, args.user, args.files)]
    landed, harmed = {}, 0
    driver = Driver(os.path.abspath(args.binary))
    try:
        for run in rounds:
            work = tempfile.mkdtemp(prefix="tagwright-neighbour-")
            try:
                os.chmod(work, 0o755)
                outcome = run(driver, work)
            finally:
                shutil.rmtree(work, ignore_errors=True)
            print(json.dumps(outcome, ensure_ascii=False), flush=True)
            kind = outcome["item"].split(",")[0]
            landed[kind] = landed.get(kind, 0) + (1 if outcome["landed"] else 0)
            harmed += 1 if outcome["harmed"] else 0
    finally:
        driver.close()
    missed = sorted(kind for kind, count in landed.items() if count == 0)
    if missed:
        print("no attack landed for: %s" % ", ".join(missed))
    print("landed %s, harmed %d" % (json.dumps(landed, ensure_ascii=False), harmed))
    return 1 if harmed or missed else 0


if __name__ == "__main__":
    sys.exit(main())
