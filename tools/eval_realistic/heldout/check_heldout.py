#!/usr/bin/python3
"""Checks that every held-out set's plain documents and gold spans are what its marked-up source
builds, and that every gold span matches its document.

    /usr/bin/python3 tools/eval_realistic/heldout/check_heldout.py
"""

import json
import pathlib
import subprocess
import sys
import tempfile

HERE = pathlib.Path(__file__).resolve().parent


def main():
    failures = 0
    for folder in sorted(path for path in HERE.iterdir() if (path / "raw").is_dir()):
        with tempfile.TemporaryDirectory() as scratch:
            built = pathlib.Path(scratch)
            result = subprocess.run([sys.executable, "-B", str(HERE / "build_set.py"), str(folder / "raw"), str(built)],
                                    capture_output=True, text=True)
            if result.returncode != 0:
                print(f"{folder.name}: {result.stdout.strip()}")
                failures += 1
                continue
            committed = {path.name: path.read_bytes() for path in (folder / "set").iterdir()}
            fresh = {path.name: path.read_bytes() for path in built.iterdir()}
            if committed != fresh:
                print(f"{folder.name}: set/ differs from what raw/ builds")
                failures += 1
        texts = {path.name: path.read_text(encoding="utf-8") for path in (folder / "set").glob("*.txt")}
        for line in (folder / "set" / "gold.jsonl").read_text(encoding="utf-8").splitlines():
            span = json.loads(line)
            if texts[span["document"]][span["start"]:span["end"]] != span["text"]:
                print(f"{folder.name}: span {span} does not match its document")
                failures += 1
    print("held-out sets:", "ok" if not failures else f"{failures} problem(s)")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
