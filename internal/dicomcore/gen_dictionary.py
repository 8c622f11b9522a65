#!/usr/bin/python3
"""Writes the engine's data dictionary table from the PS3.6 registry that pydicom ships.

Each row: tag, keyword, VRs in registry order ("US or SS"), VM text, retired flag.
Entries without a keyword are left out (the engine treats them as not found); entries whose VR
is "NONE" (the item and delimiter tags) are kept with an empty VR list. Of the repeating groups
only the overlay (60xx) and curve (50xx) groups are expanded, to their even groups 00..1E.
"""
import sys

from pydicom._dicom_dict import DicomDictionary, RepeatersDictionary


def rows():
    table = {}
    for tag, (vr, vm, _name, retired, keyword) in DicomDictionary.items():
        if keyword:
            table[tag] = (keyword, "" if vr == "NONE" else vr, vm, retired == "Retired")
    for mask, (vr, vm, _name, retired, keyword) in RepeatersDictionary.items():
        if not keyword or mask[:2] not in ("50", "60") or mask[2:4] != "xx" or "x" in mask[4:]:
            continue
        base = int(mask[:2], 16) << 8
        for low in range(0x00, 0x20, 2):
            tag = ((base | low) << 16) | int(mask[4:], 16)
            table.setdefault(tag, (keyword, vr, vm, retired == "Retired"))
    return sorted(table.items())


def main(out_path):
    with open(out_path, "w", encoding="utf-8") as out:
        out.write("// Generated from the PS3.6 registry (pydicom's copy). Do not edit.\n")
        for tag, (keyword, vr, vm, retired) in rows():
            out.write('{0x%08Xu, "%s", "%s", "%s", %s},\n'
                      % (tag, keyword, vr, vm, "true" if retired else "false"))


if __name__ == "__main__":
    main(sys.argv[1])
