#!/usr/bin/env python3
"""Writes or updates the demo settings file used by ./run.

Points the HWN base URL at the local simulator and fills a few pos-to-poi
slots, keeping every other line (and the operator's edits) as they are. The
file is read in whatever encoding the agent keeps it (UTF-16LE with BOM, UTF-8
with or without BOM) and written back in the same encoding.
"""
import sys

DEMO_POS_TO_POI = {
    "pos01": "진료실01;POI_CHAIR_1",
    "pos02": "진료실02;POI_CHAIR_2",
    "pos03": "X-RAY;POI_XRAY",
}


def load(path):
    try:
        raw = open(path, "rb").read()
    except FileNotFoundError:
        return [], "utf-8"
    if raw.startswith(b"\xff\xfe"):
        return raw[2:].decode("utf-16-le").splitlines(), "utf-16-le"
    if raw.startswith(b"\xef\xbb\xbf"):
        return raw[3:].decode("utf-8").splitlines(), "utf-8-sig"
    return raw.decode("utf-8", errors="replace").splitlines(), "utf-8"


def set_key(lines, section, key, value, only_if_missing=False):
    current = None
    insert_at = None
    for i, line in enumerate(lines):
        stripped = line.strip()
        if stripped.startswith("[") and stripped.endswith("]"):
            current = stripped[1:-1].strip().lower()
            continue
        if current == section.lower():
            insert_at = i + 1
            name = stripped.split("=", 1)[0].strip().lower()
            if "=" in stripped and name == key.lower():
                if not only_if_missing:
                    lines[i] = f"{key}={value}"
                return
    if insert_at is None:
        lines += [f"[{section}]", f"{key}={value}"]
    else:
        lines.insert(insert_at, f"{key}={value}")


def main():
    path, https_port = sys.argv[1], sys.argv[2]
    lines, encoding = load(path)
    set_key(lines, "HwnHttpService", "host", f"https://127.0.0.1:{https_port}/api/v1")
    for key, value in DEMO_POS_TO_POI.items():
        set_key(lines, "pos-to-poi", key, value, only_if_missing=True)
    data = "".join(line + "\r\n" for line in lines)
    with open(path, "wb") as f:
        if encoding == "utf-16-le":
            f.write(b"\xff\xfe" + data.encode("utf-16-le"))
        else:
            f.write(data.encode(encoding))


if __name__ == "__main__":
    main()
