#!/usr/bin/python3
"""The engine-driver's line protocol, end to end: one answer line per input line, errors as
{"error": ...} without ending the run, state (scan ids, approvals) carried from line to line."""
import json
import os
import shutil
import sys
import tempfile

from blackbox_support import Driver

DATA = "/usr/lib/python3/dist-packages/pydicom/data/test_files"


def main():
    work = tempfile.mkdtemp(prefix="tagwright-driver-")
    try:
        os.makedirs(os.path.join(work, "src"))
        shutil.copy(os.path.join(DATA, "CT_small.dcm"), os.path.join(work, "src", "ct.dcm"))
        out = os.path.join(work, "out")
        image = os.path.join(work, "ct.pgm")
        lines = [
            "not json",
            json.dumps({"op": "nothing"}),
            json.dumps({"op": "scan", "sources": [os.path.join(work, "src")]}),
            json.dumps({"op": "invalidate"}),
            json.dumps({"op": "previewImage", "path": os.path.join(work, "src", "ct.dcm"),
                        "out": image}),
        ]
        driver = Driver(sys.argv[1])

        def ask(line):
            driver.send_line(line)
            return driver.answer()

        answers = [ask(line) for line in lines]
        assert "error" in answers[0] and "error" in answers[1], answers[:2]
        scan = answers[2]
        assert scan["valid"] == 1, scan
        assert answers[3] == {}, answers[3]
        assert answers[4] == {"width": 128, "height": 128, "kind": "gray"}, answers[4]
        with open(image, "rb") as f:
            assert f.read(15) == b"P5\n128 128\n255\n"

        tags = ask(json.dumps({"op": "commonTags", "scanId": scan["scanId"], "query": "patient"}))
        assert isinstance(tags, list) and all("patient" in (t["keyword"].lower() + t["sample"].lower())
                                              or "patient" in t["tag"] for t in tags), tags
        # A member left out reads as null: no rules at all.
        request = {"scanId": scan["scanId"], "sources": scan["sources"], "outputDir": out,
                   "preserveStructure": True, "conflictStrategy": "error"}
        assert ask(json.dumps(dict(request, op="preview"))) == {
            "error": "请至少添加并启用一条修改规则"}
        request["rules"] = [{"id": "r", "enabled": True, "targetTag": "(0010,0010)",
                             "action": "set", "value": "Driver^Test", "missingBehavior": "error"}]
        preview = ask(json.dumps(dict(request, op="preview")))
        assert preview["changeCount"] == 1, preview
        result = ask(json.dumps(dict(request, op="execute")))
        assert result["succeeded"] == 1 and result["reportPath"], result
        again = ask(json.dumps(dict(request, op="execute")))
        assert again == {"error": "请先预览，并保持规则及输出设置与预览一致"}, again

        # Single-file editing: the snapshot last opened for a path is what a value is checked
        # against; a save answers its result, its error, or both.
        source = os.path.join(work, "src", "ct.dcm")
        snapshot = ask(json.dumps({"op": "openSingleFile", "path": source}))
        assert snapshot["Path"] == os.path.realpath(source), snapshot["Path"]
        assert len(snapshot["SourceHash"]) == 64 and set(snapshot) == {"Path", "SourceHash",
                                                                       "Fields"}
        assert {"Tag": "00100010", "Keyword": "PatientName", "VR": "PN", "VM": "1",
                "Value": "CompressedSamples^CT1", "Editable": True,
                "ReadOnlyReason": ""} in snapshot["Fields"]
        missing = os.path.join(work, "missing.dcm")
        assert ask(json.dumps({"op": "openSingleFile", "path": missing})) == {
            "error": "请选择可读取的普通 DICOM 文件；不支持直接编辑符号链接"}

        def validate(path, tag, value):
            return ask(json.dumps({"op": "validateSingleFileValue", "path": path, "tag": tag,
                                   "value": value}))
        assert validate(source, "(0010,0010)", "Driver^Single") == {}
        assert validate(source, "00080018", "1.2") == {
            "error": "只读：仅支持已有的顶层标准文本标签；序列、数值、像素和结构标签不可修改"}
        assert validate(missing, "00100010", "x") == {"error": "请重新打开 DICOM 文件后编辑"}

        edited = os.path.join(work, "src", "ct-edited.dcm")
        save = {"op": "saveSingleFile", "SourcePath": source,
                "SourceHash": snapshot["SourceHash"], "Values": {"00100010": "Driver^Single"},
                "DestinationPath": edited, "OverwriteSource": False}
        saved = ask(json.dumps(save))
        assert set(saved) == {"result"}, saved
        result = saved["result"]
        assert result["Path"] == os.path.realpath(edited) and result["BackupPath"] == ""
        assert result["ChangedTags"] == 1
        preview = result["Preview"]
        assert preview["FileName"] == "ct-edited.dcm"
        assert {"Path": "00100010", "Tag": "00100010", "Keyword": "PatientName", "VR": "PN",
                "Value": "Driver^Single", "Depth": 0, "Truncated": False} in preview["Rows"]
        assert ask(json.dumps(save)) == {
            "error": "另存为目标已经存在或不可访问，请选择新的文件名"}
        assert driver.close() == 0
        return 0
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
