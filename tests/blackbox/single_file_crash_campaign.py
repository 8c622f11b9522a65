#!/usr/bin/python3
"""Kills single-file saves with SIGKILL at many points and checks what they leave.

A save over the source: after every kill the source is either byte-identical to the original, or
it holds exactly the verified edited content (the bytes a completed save writes, read back by
pydicom with the new value and the original pixel data) and a backup equal to the original exists
beside it. Never a half-written source, never a lost original. Where the folder's file system has
unnamed temporary files (O_TMPFILE), a staged copy and a backup get names only once complete: a
backup is always the whole original, and the only other leftover may be one complete staged
".tagwright-edit-*.partial" copy, named right before the rename that would have taken it away.
Elsewhere the named files may also be cut short.

A save as a new file: after every kill the source is unchanged and the new file is either absent
or complete; where unnamed temporary files exist, nothing else is left, not even a staged name.

Each kill lands where it was aimed whatever the load: the engine driver holds the save after the
k-th call of the engine's file-system seam and tells which calls had completed; only then is it
killed. A third of the kills are aimed before the commit (the rename over the source, or the link
of the new file), a third after it and a third anywhere; the outcome on disk must be the one the
completed calls make: the source replaced exactly when the rename had completed, the new file
there exactly when its link had.
"""
import os
import random
import shutil
import stat
import sys
import tempfile

import pydicom

from blackbox_support import Driver, random_pixels, unnamed_files, write_ct

KILLS = 40
NEW_NAME = "Crash^Single"
BACKUPS = ".tagwright-backups"


def make_source(path):
    write_ct(path, 2048, 2048, random_pixels(11, 2048, 2048), "Before^Crash", "P1",
             charset="ISO_IR 192", study_uid=True, series_uid=True)


def read(path):
    with open(path, "rb") as f:
        return f.read()


def prepare(binary, source, destination=""):
    """A driver with the source opened and the value checked, and the save request."""
    driver = Driver(binary, holds=True)
    snapshot = driver.ask({"op": "openSingleFile", "path": source})
    assert "error" not in snapshot, snapshot
    checked = driver.ask({"op": "validateSingleFileValue", "path": source, "tag": "00100010",
                          "value": NEW_NAME})
    assert checked == {}, checked
    request = {"op": "saveSingleFile", "SourcePath": source,
               "SourceHash": snapshot["SourceHash"], "Values": {"00100010": NEW_NAME},
               "DestinationPath": destination, "OverwriteSource": not destination}
    return driver, request


def staged_names(folder):
    return [n for n in os.listdir(folder) if n.startswith(".tagwright-edit-")]


def check(folder, original, edited, unnamed):
    """The outcome of one killed save over the source: "untouched" or "replaced"; and whether
    a staged copy was left."""
    source = os.path.join(folder, "src.dcm")
    mode = os.lstat(source).st_mode
    assert stat.S_ISREG(mode), "the source is no longer a regular file"
    content = read(source)
    backups = []
    backup_folder = os.path.join(folder, BACKUPS)
    if os.path.lexists(backup_folder):
        assert stat.S_ISDIR(os.lstat(backup_folder).st_mode)
        for name in os.listdir(backup_folder):
            assert name.startswith("original-") and name.endswith(".dcm.bak"), name
            data = read(os.path.join(backup_folder, name))
            assert original.startswith(data), "a backup that is not the original: " + name
            assert data == original or not unnamed, "an incomplete backup: " + name
            backups.append(data)
    staged = staged_names(folder)
    for name in os.listdir(folder):
        if name in ("src.dcm", BACKUPS):
            continue
        assert name.startswith(".tagwright-edit-") and name.endswith(".partial"), name
        if unnamed:
            assert read(os.path.join(folder, name)) == edited, "an incomplete staged copy"
    assert len(staged) <= 1 or not unnamed, staged

    if content == original:
        return "untouched"
    assert content == edited, "the source holds neither the original nor the verified edit"
    assert original in backups, "the source was replaced without a complete backup"
    ds = pydicom.dcmread(source)
    assert str(ds.PatientName) == NEW_NAME
    assert ds.PixelData == pydicom.dcmread(pydicom.filebase.DicomBytesIO(original)).PixelData
    assert not staged, "a staged copy left beside the replaced source"
    return "replaced"


def check_new_file(folder, original, edited, unnamed):
    """The outcome of one killed save as a new file: "absent" or "written"."""
    assert read(os.path.join(folder, "src.dcm")) == original, "the source changed"
    assert not os.path.lexists(os.path.join(folder, BACKUPS)), "a backup folder for a new file"
    for name in os.listdir(folder):
        if name in ("src.dcm", "copy.dcm"):
            continue
        assert name.startswith(".tagwright-edit-") and name.endswith(".partial"), name
        assert not unnamed, "a staged name is visible: " + name
    copy = os.path.join(folder, "copy.dcm")
    if not os.path.lexists(copy):
        return "absent"
    assert read(copy) == edited, "the new file is incomplete"
    assert str(pydicom.dcmread(copy).PatientName) == NEW_NAME
    return "written"


def calls_of_a_save(binary, work, pristine, commit, destination_name=None):
    """One whole save with its calls counted: the edited bytes (over the source) or the new file,
    the number of the call that commits (commit: "rename" or "link") and of all calls."""
    folder = os.path.join(work, "full-" + commit)
    source = fresh_source(pristine, folder)
    destination = os.path.join(folder, destination_name) if destination_name else ""
    driver, request = prepare(binary, source, destination)
    assert driver.ask({"op": "holdAt", "kind": commit, "after": [1]}) == {}
    driver.send(request)
    done = driver.held()
    assert done is not None and done.get(commit) == 1, done
    driver.go_on()
    answer = driver.answer()
    calls = driver.ask({"op": "seamCalls"})
    driver.kill()
    assert "error" not in answer and answer["result"]["Preview"], answer
    return folder, done["call"], calls["call"]


def fresh_source(pristine, folder):
    """A copy of the pristine file as src.dcm in folder, made: its path."""
    os.makedirs(folder)
    source = os.path.join(folder, "src.dcm")
    shutil.copyfile(pristine, source)
    return source


def killed_save(binary, source, destination, after):
    """A save held after the after-th call of the seam and killed there: the calls it had
    completed by kind."""
    driver, request = prepare(binary, source, destination)
    assert driver.ask({"op": "holdAt", "kind": "call", "after": [after]}) == {}
    driver.send(request)
    done = driver.held()
    driver.kill()
    assert done is not None, "the save answered before its hold"
    return done


def aimed_call(rng, trial, committing, calls):
    """After which call of the seam a trial holds: before the commit, after it, or anywhere."""
    if trial % 3 == 0:
        return rng.randint(0, committing - 1)
    if trial % 3 == 1:
        return rng.randint(committing, calls)
    return rng.randint(0, calls)


def main():
    binary = sys.argv[1]
    work = tempfile.mkdtemp(prefix="tagwright-single-crash-")
    try:
        unnamed = unnamed_files(work)
        pristine = os.path.join(work, "pristine.dcm")
        make_source(pristine)
        original = read(pristine)

        # One whole save gives the edited bytes and the calls of the seam around its commit.
        folder, committing, calls = calls_of_a_save(binary, work, pristine, "rename")
        edited = read(os.path.join(folder, "src.dcm"))
        assert edited != original
        assert check(folder, original, edited, unnamed) == "replaced"

        rng = random.Random(20261218)
        outcomes = {"untouched": 0, "replaced": 0}
        staged_left = backups_left = 0
        for trial in range(KILLS):
            folder = os.path.join(work, "trial%d" % trial)
            source = fresh_source(pristine, folder)
            after = aimed_call(rng, trial, committing, calls)
            done = killed_save(binary, source, "", after)
            outcome = check(folder, original, edited, unnamed)
            expected = "replaced" if done.get("rename", 0) else "untouched"
            assert outcome == expected, "%s after %d calls %s" % (outcome, after, done)
            outcomes[outcome] += 1
            staged_left += len(staged_names(folder))
            backups_folder = os.path.join(folder, BACKUPS)
            if outcome == "untouched" and os.path.isdir(backups_folder):
                backups_left += len(os.listdir(backups_folder))
        print("over the source: %d kills over %d calls of the seam (the rename is call %d): %d "
              "left the source untouched (%d staged names, %d backups left), %d replaced it"
              % (KILLS, calls, committing, outcomes["untouched"], staged_left, backups_left,
                 outcomes["replaced"]))
        assert outcomes["untouched"] > 0 and outcomes["replaced"] > 0

        # As a new file: the same kills around its own commit, the link of the new name.
        folder, committing, calls = calls_of_a_save(binary, work, pristine, "link", "copy.dcm")
        assert check_new_file(folder, original, edited, unnamed) == "written"
        outcomes = {"absent": 0, "written": 0}
        staged_left = 0
        for trial in range(KILLS):
            folder = os.path.join(work, "new%d" % trial)
            source = fresh_source(pristine, folder)
            after = aimed_call(rng, trial, committing, calls)
            done = killed_save(binary, source, os.path.join(folder, "copy.dcm"), after)
            outcome = check_new_file(folder, original, edited, unnamed)
            expected = "written" if done.get("link", 0) else "absent"
            assert outcome == expected, "%s after %d calls %s" % (outcome, after, done)
            outcomes[outcome] += 1
            staged_left += len(staged_names(folder))
        print("as a new file: %d kills over %d calls of the seam (the link is call %d): %d "
              "before the link, %d after it; %d staged names left (unnamed temporary files: %s)"
              % (KILLS, calls, committing, outcomes["absent"], outcomes["written"], staged_left,
                 "yes" if unnamed else "no"))
        assert outcomes["absent"] > 0 and outcomes["written"] > 0
        return 0
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
