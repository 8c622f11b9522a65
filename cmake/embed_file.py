#!/usr/bin/python3
"""Writes a C++ source holding a file's bytes: embed_file.py INPUT OUTPUT NAMESPACE FUNCTION.
The function answers the bytes as std::span<const std::uint8_t>."""
import sys


def main(src, out, namespace, function):
    data = open(src, "rb").read()
    rows = []
    for i in range(0, len(data), 24):
        rows.append("    " + ",".join(str(b) for b in data[i:i + 24]) + ",")
    text = (
        "// Generated from {src} by embed_file.py; do not edit.\n"
        "#include <cstdint>\n#include <span>\n\n"
        "namespace {ns} {{\n\nnamespace {{\nconst std::uint8_t kBytes[] = {{\n{rows}\n}};\n}}\n\n"
        "std::span<const std::uint8_t> {fn}() {{ return {{kBytes, sizeof kBytes}}; }}\n\n"
        "}} // namespace {ns}\n"
    ).format(src=src.split("/")[-1], ns=namespace, rows="\n".join(rows), fn=function)
    with open(out, "w") as f:
        f.write(text)


if __name__ == "__main__":
    main(*sys.argv[1:5])
