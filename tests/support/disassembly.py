"""Machine code of a built file, as objdump reads it: its functions'
instructions and the binding of its symbols."""

import os
import shutil
import subprocess


def disassembled(path):
    """{function symbol: [mnemonic]} of the ELF file at `path`, and the
    function symbols of its table as {name: their binding: l local, g
    global, w weak};
    None where this machine has no disassembler for its architecture."""
    tool = shutil.which({"x86_64": "objdump", "aarch64": "aarch64-linux-gnu-objdump"}.get(os.uname().machine, ""))
    if tool is None and os.uname().machine == "aarch64":
        tool = shutil.which("objdump")
    if tool is None:
        return None
    code = subprocess.run([tool, "-d", "--no-show-raw-insn", path], capture_output=True, text=True, check=True).stdout
    functions, current = {}, None
    for line in code.splitlines():
        if line.endswith(">:"):
            current = functions.setdefault(line[line.index("<") + 1:-2], [])
        elif current is not None and "\t" in line and ":" in line.split("\t", 1)[0]:
            current.append(line.split("\t")[1].split()[0] if len(line.split("\t")) > 1 else "")
    table = subprocess.run([tool, "-t", path], capture_output=True, text=True, check=True).stdout
    bindings = {}
    for line in table.splitlines():
        fields = line.split()
        if len(fields) >= 6 and "F" in line[17:25]:
            bindings[fields[-1]] = "w" if line[18] == "w" else line[17]
    return functions, bindings
