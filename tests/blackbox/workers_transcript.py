#!/usr/bin/python3
"""One engine session on one worker, on eight and on 32 (Scan and Preview then take 16, a batch
write keeps 32 files in flight), over the same corpus of real files: every answer
(scan, tag statistics, previews, refusals, batch results, reports) and every output file must be
the same. What is random anyway is masked: identifiers and generated UIDs become their rank of
first appearance (so one old UID must still get one new UID across a job, on every worker count),
elapsed times become 0, the work folder and the report's random name become placeholders."""
import glob
import json
import os
import re
import shutil
import sys
import tempfile

import pydicom

from blackbox_support import Driver

DATA = "/usr/lib/python3/dist-packages/pydicom/data"
RANDOM_UID = re.compile(r"2\.25\.\d{30,39}")
REPORT = re.compile(r"tagwright-report-\d+\.json")


def corpus(work):
    """Every file of pydicom's test and charset sets, some in sub-folders, some copied twice under
    other folders so that outputs collide when only base names are kept."""
    mixed = os.path.join(work, "mixed")
    for i, path in enumerate(sorted(glob.glob(os.path.join(DATA, "test_files", "**", "*"),
                                              recursive=True)
                                    + glob.glob(os.path.join(DATA, "charset_files", "*.dcm")))):
        if not os.path.isfile(path):
            continue
        for folder in ["set%d" % (i % 3)] + (["again"] if i % 4 == 0 else []):
            os.makedirs(os.path.join(mixed, folder), exist_ok=True)
            shutil.copy(path, os.path.join(mixed, folder, os.path.basename(path)))
    return mixed


def session(binary, work, workers):
    """The answers of one session, with the files it wrote (path below the work folder: bytes)."""
    mixed = corpus(work)
    driver = Driver(binary, workers)
    answers = []

    def record(request):
        answer = driver.ask(request)
        answers.append(answer)
        return answer

    scan = record({"op": "scan", "sources": [mixed], "recursive": True})
    record({"op": "commonTags", "scanId": scan["scanId"], "query": ""})
    base = {"scanId": scan["scanId"], "sources": scan["sources"], "preserveStructure": True,
            "conflictStrategy": "error", "outputDir": os.path.join(work, "out-refused"),
            "rules": [{"id": "n", "enabled": True, "targetTag": "00100010", "action": "set",
                       "value": "Anon^Mixed", "missingBehavior": ""}]}
    record(dict(base, op="preview"))  # refused: the set holds unreadable files

    # Only the files that read correctly, as a second source folder of their own; without the
    # RLE doses, whose patient and study elements carry VRs the rules below refuse to edit.
    valid = os.path.join(work, "valid")
    for summary in scan["files"]:
        if summary["valid"] and not summary["name"].startswith("rtdose_rle"):
            target = os.path.join(valid, summary["relativePath"])
            os.makedirs(os.path.dirname(target), exist_ok=True)
            shutil.copy(summary["path"], target)
    scan = record({"op": "scan", "sources": [valid], "recursive": True})
    assert scan["valid"] > 20 and scan["valid"] == scan["total"], scan["valid"]
    record({"op": "commonTags", "scanId": scan["scanId"], "query": "uid"})
    base.update(scanId=scan["scanId"], sources=scan["sources"])

    def rule(n, tag, action, **more):
        return dict({"id": "r%d" % n, "enabled": True, "targetTag": tag, "action": action,
                     "missingBehavior": ""}, **more)

    # A rule that some file in the middle of the walk fails: the first such file decides.
    record(dict(base, op="preview", outputDir=os.path.join(work, "out-missing"),
                rules=[rule(1, "00081030", "clear", missingBehavior="error")]))
    jobs = [
        ("out-plain", False, "auto_rename",
         [rule(1, "00100010", "set", value="Anon^Patient"),
          rule(2, "00100020", "prefix", value="X-"),
          rule(3, "00080080", "remove"),
          rule(4, "00100030", "clear"),
          rule(5, "00081030", "suffix", value=" (copy)", missingBehavior="skip")]),
        ("out-skip", False, "skip", [rule(1, "00100010", "set", value="Skip^Patient")]),
        ("out-uids", True, "error",
         [rule(1, "0020000D", "generate_uid"), rule(2, "0020000E", "generate_uid"),
          rule(3, "00200052", "generate_uid", missingBehavior="skip"),
          rule(4, "00100020", "replace", search="^(.*)$", replace="A-$1", regex=True,
               missingBehavior="skip")]),
    ]
    for folder, preserve, strategy, rules in jobs:
        request = dict(base, outputDir=os.path.join(work, folder), preserveStructure=preserve,
                       conflictStrategy=strategy, rules=rules)
        record(dict(request, op="preview"))
        record(dict(request, op="execute"))
    assert driver.close() == 0
    if os.environ.get("SHOW"):
        for a in answers:
            print(json.dumps(a, ensure_ascii=False)[:300])

    written = {}
    for folder, _, _, _ in jobs:
        for root, _, names in os.walk(os.path.join(work, folder)):
            for name in names:
                path = os.path.join(root, name)
                with open(path, "rb") as f:
                    written[os.path.relpath(path, work)] = f.read()
    return answers, written


def masked(text, work, ranks):
    text = text.replace(work, "<work>")
    text = REPORT.sub("tagwright-report-N.json", text)
    text = re.sub(r'"elapsedMs": ?\d+', '"elapsedMs": 0', text)
    return RANDOM_UID.sub(lambda m: "<uid %d>" % ranks.setdefault(m.group(0), len(ranks)), text)


def transcript(answers, written, work):
    """The answers and the reports as masked texts, in order; the ranks of the random UIDs."""
    ranks = {}
    lines = [masked(json.dumps(a, ensure_ascii=False, sort_keys=True), work, ranks)
             for a in answers]
    for name in sorted(written):
        if REPORT.search(name):
            lines.append(masked(name, work, ranks) + " " +
                         masked(written[name].decode("utf-8"), work, ranks))
    return lines, ranks


def same_dataset(a, b, uid_of):
    """Element by element, with b's generated UIDs taken back to a's. Group lengths are left out:
    generated UIDs differ in length by chance, and so then do the lengths of their groups."""
    assert [e.tag for e in a.iterall()] == [e.tag for e in b.iterall()]
    for x, y in zip(a.iterall(), b.iterall()):
        if x.VR == "SQ" or x.tag.element == 0:
            continue
        value = y.value
        if isinstance(value, str) and RANDOM_UID.fullmatch(value):
            value = uid_of[value]
        assert x.VR == y.VR and x.value == value, (x, y)


def compare(first, other, workers):
    """The session on one worker against the one on `workers`."""
    (one, ranks_one), written_one = first
    (many, ranks_many), written_many = other
    assert len(one) == len(many)
    for i, (a, b) in enumerate(zip(one, many)):
        assert a == b, "answer %d differs:\n1: %s\n%d: %s" % (i, a[:3000], workers, b[:3000])
    assert sorted(REPORT.sub("R", n) for n in written_one) == \
        sorted(REPORT.sub("R", n) for n in written_many)
    # Refusals and failures really happened, so the comparison covered them.
    assert any('"error"' in line for line in one)
    assert any(re.search(r"\"skipped\": ?[1-9]", line) for line in one)

    uid_of = {}
    by_rank = {rank: uid for uid, rank in ranks_one.items()}
    for uid, rank in ranks_many.items():
        uid_of[uid] = by_rank[rank]
    compared = 0
    for name in sorted(written_one):
        if REPORT.search(name):
            continue
        a, b = written_one[name], written_many[name]
        if a != b:
            # Only generated UIDs may differ, and they map one to one.
            assert name.startswith("out-uids"), name
            same_dataset(pydicom.dcmread(pydicom.filebase.DicomBytesIO(a)),
                         pydicom.dcmread(pydicom.filebase.DicomBytesIO(b)), uid_of)
        compared += 1
    assert compared > 40, compared


def main():
    driver = sys.argv[1]
    work = tempfile.mkdtemp(prefix="tagwright-workers-")
    try:
        runs = {}
        for workers in (1, 8, 32):
            folder = os.path.join(work, "w%d" % workers)
            os.makedirs(folder)
            answers, written = session(driver, folder, workers)
            runs[workers] = (transcript(answers, written, folder), written)
        for workers in (8, 32):
            compare(runs[1], runs[workers], workers)
    finally:
        shutil.rmtree(work, ignore_errors=True)
    print("ok")


if __name__ == "__main__":
    main()
