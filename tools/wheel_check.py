"""What a standard installer would find wrong with a wheel: its WHEEL file
read as installers read it (an email header block, `email.parser`), whose
Tag lines must be the tags that the file name spells, and its RECORD, whose
hash and size of every file must be those of the payload, with every file
listed once.

    python tools/wheel_check.py WHEEL...   prints each problem; exit status 1 if any
"""

import base64
import csv
import email.parser
import hashlib
import io
import itertools
import os
import sys
import zipfile


def _tags(filename):
    """The tags that a wheel's file name spells: the product of its python,
    abi and platform parts, each a dotted set."""
    name = os.path.basename(filename)[:-len(".whl")]
    parts = name.split("-")
    if len(parts) not in (5, 6):
        return None
    python, abi, platform = parts[-3:]
    return {"-".join(tag) for tag in itertools.product(python.split("."), abi.split("."), platform.split("."))}


def problems(path):
    """The problems of the wheel at `path`, as texts; none for a sound one."""
    found = []
    tags = _tags(path)
    if tags is None:
        return [f"{os.path.basename(path)}: not a wheel's file name"]
    with zipfile.ZipFile(path) as wheel:
        names = [info.filename for info in wheel.infolist() if not info.is_dir()]
        infos = [name for name in names if name.count("/") == 1 and name.split("/")[0].endswith(".dist-info")]
        dist_infos = {name.split("/")[0] for name in infos}
        if len(dist_infos) != 1:
            return [f"not one .dist-info directory but {sorted(dist_infos)}"]
        dist_info = dist_infos.pop()
        header = email.parser.Parser().parsestr(wheel.read(f"{dist_info}/WHEEL").decode())
        written = set(header.get_all("Tag") or [])
        if written != tags:
            found.append(f"WHEEL's tags {sorted(written)} are not the file name's {sorted(tags)}")
        if header.get("Wheel-Version") != "1.0":
            found.append(f"WHEEL's Wheel-Version is {header.get('Wheel-Version')!r}")
        record_name = f"{dist_info}/RECORD"
        rows = list(csv.reader(io.StringIO(wheel.read(record_name).decode())))
        listed = [row[0] for row in rows if row]
        if len(listed) != len(set(listed)):
            found.append("RECORD lists a file more than once")
        if set(listed) != set(names):
            found.append(f"RECORD lists {sorted(set(listed) - set(names))} that the wheel has not, "
                         f"and not {sorted(set(names) - set(listed))} that it has")
        for row in rows:
            if not row or row[0] == record_name:
                continue
            name, digest, size = row
            if name not in names:
                continue
            data = wheel.read(name)
            algorithm, _, value = digest.partition("=")
            actual = base64.urlsafe_b64encode(hashlib.new(algorithm, data).digest()).rstrip(b"=").decode()
            if algorithm != "sha256" or value != actual or size != str(len(data)):
                found.append(f"RECORD's {digest},{size} for {name} is not its {len(data)} bytes' sha256={actual}")
    return found


def main(paths):
    bad = False
    for path in paths:
        for problem in problems(path):
            print(f"{path}: {problem}")
            bad = True
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
