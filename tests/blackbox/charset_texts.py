#!/usr/bin/python3
"""The texts of pydicom's character-set files in the scan answer, the tag statistics and the
preview's values before, against pydicom's reading of the same bytes.

Every top-level text value that is plain ASCII (no byte above 0x7F, no ESC) or empty must read as
itself, trailing blanks and NULs removed, whatever the file's character set: the files page, the
rule editor and the change table show it and searches find it. A value that is not ASCII keeps its
decoded text under the character sets the tag list decodes, and the tag list's own summary of its
bytes under any other; the tag list itself still shows every value of an undecoded character set
as raw bytes."""
import io
import os
import shutil
import sys
import tempfile

import pydicom.charset
import pydicom.filereader as reader

from blackbox_support import Driver, batch_request, rule

CHARSETS = "/usr/lib/python3/dist-packages/pydicom/data/charset_files"
FILES = ["chrArab", "chrGreek", "chrRuss", "chrHbrw", "chrH31", "chrH32", "chrI2", "chrJapMulti",
         "chrKoreanMulti", "chrFren", "chrX1", "chrX2"]
TEXT_VRS = set("AE AS CS DA DS DT IS LO LT PN SH ST TM UC UI UR UT".split())
CHARSET_VRS = set("LO LT PN SH ST UC UT".split())
# The character sets whose texts are decoded, by Python's name for the decoding.
DECODED = {"": "ascii", "ISO_IR 6": "ascii", "ISO 2022 IR 6": "ascii", "ISO_IR 192": "utf-8",
           "GB18030": "gb18030", "GBK": "gbk", "ISO_IR 100": "latin-1"}
UNSUPPORTED = "未支持字符集的原始文本"


def raw_elements(path):
    """The top-level text elements as pydicom reads them, with their bytes as stored:
    {tag text: (VR, bytes)}."""
    with open(path, "rb") as f:
        data = io.BytesIO(f.read())
    reader.read_preamble(data, False)
    meta = reader.read_dataset(data, False, True, stop_when=lambda tag, vr, length: tag.group != 2)
    syntax = bytes(meta.get_item(0x00020010).value).rstrip(b" \0").decode()
    dataset = reader.read_dataset(data, syntax == "1.2.840.10008.1.2", True)
    out = {}
    for ds in (meta, dataset):
        for tag in ds.keys():
            raw = ds.get_item(tag)
            if raw.VR in TEXT_VRS:
                out["%08X" % tag] = (raw.VR, bytes(raw.value or b""))
    return out


def plain_ascii(value):
    return all(b < 0x80 for b in value) and 0x1B not in value


def summary(value, label):
    """The tag list's summary of bytes it cannot show as text."""
    text = "%s · %d 字节 · %s" % (label, len(value), value[:32].hex().upper())
    return text + ("…" if len(value) > 32 else "")


def ask(driver, request):
    answer = driver.ask(request)
    assert not (isinstance(answer, dict) and "error" in answer), (request, answer)
    return answer


def check_file(driver, work, name, counts):
    path = os.path.join(CHARSETS, name + ".dcm")
    source = os.path.join(work, name)
    os.makedirs(source)
    shutil.copy(path, source)
    elements = raw_elements(path)
    charset = elements.get("00080005", ("CS", b""))[1].rstrip(b" \0").decode()
    decoding = DECODED.get(charset)
    encodings = pydicom.charset.convert_encodings(charset.split("\\"))

    def expected(tag, stored):
        """What the answers show for the element: (text, how it was chosen)."""
        vr = elements[tag][0]
        value = stored.rstrip(b" \0")
        if plain_ascii(value):
            return value.decode("ascii"), "ascii"
        if vr not in CHARSET_VRS:
            return summary(stored, "非 ASCII 原始文本"), "summary"
        if decoding is None:
            return summary(stored, UNSUPPORTED), "summary"
        # pydicom decodes the value by the file's character set on its own.
        text = pydicom.charset.decode_bytes(value, encodings, set())
        assert text.encode(decoding) == value, (name, tag, text)
        return text, "decoded"

    scan = ask(driver, {"op": "scan", "sources": [source], "recursive": True})
    assert scan["valid"] == 1, (name, scan)
    summary_of = scan["files"][0]
    tags = summary_of["tags"]
    listed = {row["Tag"]: row["Value"] for row in
              ask(driver, {"op": "inspect", "path": os.path.join(source, name + ".dcm")})["Rows"]
              if row["Depth"] == 0}
    statistics = {row["tag"]: row for row in
                  ask(driver, {"op": "commonTags", "scanId": scan["scanId"], "query": ""})}
    members = {"patientId": "00100020", "patientName": "00100010",
               "studyDescription": "00081030", "seriesDescription": "0008103E",
               "modality": "00080060", "studyInstanceUid": "0020000D",
               "seriesInstanceUid": "0020000E"}

    for tag, (vr, stored) in elements.items():
        text, how = expected(tag, stored)
        counts[how] += 1
        counts["empty"] += stored.rstrip(b" \0") == b""
        where = "%s %s %s" % (name, tag, vr)
        assert tags[tag] == text, (where, tags[tag], text)
        assert statistics[tag]["sample"] == text, (where, statistics[tag]["sample"])
        if how == "summary":
            # The tag list's own text, word for word.
            assert listed[tag] == text, (where, listed[tag])
        elif vr in CHARSET_VRS and decoding is None and text:
            # The tag list still shows the raw bytes of an undecoded character set.
            assert listed[tag].startswith(UNSUPPORTED + " · "), (where, listed[tag])
        if how == "ascii" and text.strip():
            found = ask(driver, {"op": "commonTags", "scanId": scan["scanId"],
                                 "query": text.strip()})
            assert tag in [row["tag"] for row in found], (where, "not found by its value")
    for member, tag in members.items():
        assert summary_of[member] == (expected(tag, elements[tag][1])[0] if tag in elements
                                      else ""), (name, member, summary_of[member])

    # One rule per editable text element present: its "before" is the value as the scan shows
    # it, though taken from the bytes as the rules read them (trailing blanks and NULs gone).
    editable = [tag for tag in elements if statistics[tag]["editable"]]
    rules = [rule("r" + tag, tag, "remove") for tag in editable]
    preview = ask(driver, dict(batch_request(scan, os.path.join(work, "out-" + name), rules),
                             op="preview"))
    before = {change["tag"]: change["before"] for change in preview["changes"]}
    assert sorted(before) == sorted(editable), (name, sorted(before))
    for tag in editable:
        text, how = expected(tag, elements[tag][1].rstrip(b" \0"))
        assert before[tag] == text, (name, tag, before[tag], text)
        counts["before"] += 1


def main():
    work = tempfile.mkdtemp(prefix="tagwright-charsets-")
    driver = Driver(sys.argv[1])
    counts = {"ascii": 0, "summary": 0, "decoded": 0, "empty": 0, "before": 0}
    try:
        for name in FILES:
            check_file(driver, work, name, counts)
    finally:
        driver.close()
        shutil.rmtree(work, ignore_errors=True)
    # Every kind of value was met, so every branch above was compared.
    assert counts["ascii"] > 200 and counts["empty"] > 50 and counts["summary"] >= 12 and \
        counts["decoded"] >= 3 and counts["before"] > 100, counts
    print("ok", counts)


if __name__ == "__main__":
    main()
