#!/usr/bin/python3
# Orca, the screen reader, on the display and accessibility bus it is started on, with its record of what it
# speaks ("SPEECH OUTPUT: '...'" lines) written line by line as it goes, so a test can read it while Orca still
# runs. Its preferences stay in the folder given.
#
#   screen-reader.py <record> <preferences folder>
#
# Exits 77 when Orca is not installed.
import logging
import os
import runpy
import shutil
import sys


def main(arguments):
    if len(arguments) != 2:
        print("screen-reader.py <record> <preferences folder>", file=sys.stderr)
        return 64
    orca = shutil.which("orca")
    if orca is None:
        print("screen-reader.py: orca is not installed", file=sys.stderr)
        return 77
    record, preferences = arguments
    os.makedirs(preferences, exist_ok=True)
    # Orca logs each utterance to its "speech" log (kept in memory for its own regression tests); a handler of
    # ours writes them out as they come. Orca's debug record would also have them, but it holds its lines back
    # until Orca exits and slows Orca down with a description of every event.
    handler = logging.FileHandler(record, encoding="utf-8")
    handler.setFormatter(logging.Formatter("%(message)s"))
    logging.getLogger("speech").addHandler(handler)
    sys.argv = [orca, "--user-prefs", preferences]
    runpy.run_path(orca, run_name="__main__")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
