#!/usr/bin/env bash
# ci_python.sh - installs the Python package (python/) as a user would, into a new virtual
# environment and without the network, then runs its tests. The venv sees the system's packages
# (--system-site-packages) for setuptools and pytest; pip builds the extension from the library's
# sources in this checkout. Compares with build/qvr when that program has been built.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
# Debian's interpreter, the one its python3-setuptools, -venv and -pytest packages serve (a
# python3 earlier on PATH may be another installation without them).
python=${QVR_PYTHON:-$( [ -x /usr/bin/python3 ] && echo /usr/bin/python3 || command -v python3 )}
work=$(mktemp -d "${TMPDIR:-/tmp}/qvr-python.XXXXXX")
trap 'rm -rf "$work"' EXIT

"$python" -m venv --system-site-packages "$work/venv"
start=$SECONDS
"$work/venv/bin/pip" install --no-index --no-build-isolation --quiet "$root/python"
echo "pip install ./python: $((SECONDS - start)) s"

program=${QVR_BUILD_DIR:-$root/build}/qvr
if [ -z "${QVR_CLI:-}" ] && [ -x "$program" ]; then
  export QVR_CLI=$program
fi
# From outside the checkout, so that `import qvr` finds the installed package, not python/qvr.
cd "$work"
"$work/venv/bin/python" -m pytest -p no:cacheprovider -q -rs "$root/python/tests"
