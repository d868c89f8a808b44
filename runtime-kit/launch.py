"""Entry point of the portable runtime package.

The desktop runs: python -X utf8 -u launch.py company-runtime
in the employee's workspace directory.
"""
import os
import sys


def main(argv):
    if len(argv) < 2 or argv[1] != "company-runtime":
        sys.stderr.write("usage: launch.py company-runtime\n")
        return 2
    here = os.path.dirname(os.path.abspath(__file__))
    # The package's own modules come first, whatever the host has installed.
    sys.path.insert(0, os.path.join(here, "packages"))
    from quilm.company_runtime import main as run

    return run()


if __name__ == "__main__":
    sys.exit(main(sys.argv))
