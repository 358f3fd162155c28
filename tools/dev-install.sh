#!/usr/bin/env bash
# Rebuild and install the working tree into the current interpreter, one build
# at a time: several shells may call it at once.
set -euo pipefail
cd "$(dirname "$0")/.."
exec 9>/tmp/lexmill-dev-install.lock
flock 9
python -m pip install -q "nlohmann-json==3.11.3" "pybind11>=3.0,<4" "scikit-build-core>=0.10,<1" >/dev/null
python -m pip install -q --no-build-isolation "."
