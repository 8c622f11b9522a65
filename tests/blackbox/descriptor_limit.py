#!/usr/bin/python3
"""A batch write of many one-file folders, each output in a folder of its own, by an engine whose
process may hold only 64 descriptors, with its files in flight left at their default: every file
is written. A file in flight holds several descriptors at once (its source, its temporary file,
the folders on the way to its output), so an engine that kept its default number of files in
flight whatever the limit would run out of descriptors and fail some of them."""
import json
import os
import resource
import shutil
import subprocess
import sys
import tempfile

SOURCE = "/usr/lib/python3/dist-packages/pydicom/data/test_files/CT_small.dcm"
LIMIT = 64
FOLDERS = 600


def ask(proc, request):
    proc.stdin.write(json.dumps(request) + "\n")
    proc.stdin.flush()
    return json.loads(proc.stdout.readline())


def limited():
    _, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (LIMIT, hard))


def open_limit(pid):
    with open("/proc/%d/limits" % pid) as f:
        for line in f:
            if line.startswith("Max open files"):
                return int(line.split()[3])
    return None


def main():
    driver = sys.argv[1]
    work = tempfile.mkdtemp(prefix="tagwright-descriptors-")
    try:
        src = os.path.join(work, "src")
        for i in range(FOLDERS):
            os.makedirs(os.path.join(src, "f%04d" % i))
            shutil.copy(SOURCE, os.path.join(src, "f%04d" % i, "image.dcm"))
        env = {k: v for k, v in os.environ.items() if k != "TAGWRIGHT_WORKERS"}
        proc = subprocess.Popen([driver], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                text=True, env=env, preexec_fn=limited)
        try:
            # The limit really is in force in the engine's process.
            assert open_limit(proc.pid) == LIMIT, open_limit(proc.pid)
            scan = ask(proc, {"op": "scan", "sources": [src], "recursive": True})
            assert scan.get("valid") == FOLDERS, str(scan)[:400]
            request = {"scanId": scan["scanId"], "sources": scan["sources"],
                       "preserveStructure": True, "conflictStrategy": "error",
                       "outputDir": os.path.join(work, "out"),
                       "rules": [{"id": "n", "enabled": True, "targetTag": "00100010",
                                  "action": "set", "value": "Anon^Limit",
                                  "missingBehavior": ""}]}
            preview = ask(proc, dict(request, op="preview"))
            assert "error" not in preview, preview
            result = ask(proc, dict(request, op="execute"))
            assert "error" not in result, result
            assert result["failures"] == [], result["failures"][:5]
            assert result["succeeded"] == FOLDERS, result["succeeded"]
            assert result["reportPath"], result["warnings"]
        finally:
            proc.stdin.close()
            assert proc.wait() == 0
        for i in range(FOLDERS):
            assert os.path.isfile(os.path.join(work, "out", "f%04d" % i, "image.dcm")), i
    finally:
        shutil.rmtree(work, ignore_errors=True)
    print("ok")


if __name__ == "__main__":
    main()
