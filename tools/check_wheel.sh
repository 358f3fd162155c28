#!/usr/bin/env bash
# Build the binary wheel, repair it to a manylinux tag, and prove that it installs and
# runs where no C++ compiler exists: a fresh virtual environment, a PATH holding only
# that environment's bin folder, binary packages only, then the README's first command.
# A wheel that needs a compiler, a system library auditwheel could not vendor, or a file
# the package forgot to ship fails here rather than on a user's machine.
#
#   tools/check_wheel.sh            with python3
#   PYTHON=python3.12 tools/check_wheel.sh
#
# The build goes through the ordinary front end (python -m build), so this script knows
# nothing of how the native modules are compiled. The tools come from the project's
# `wheel` extra, installed into a venv of their own so the pins live in one place.
# Results land in build/wheel-X.Y/: dist/ (as built), repaired/ (the manylinux wheel).
set -euo pipefail
cd "$(dirname "$0")/.."
repo="$PWD"
python="${PYTHON:-python3}"
# One folder per interpreter: the tools venv runs on the target Python, so another
# interpreter's venv would build another interpreter's wheel.
out="$repo/build/wheel-$("$python" -c 'import sys; print("%d.%d" % sys.version_info[:2])')"
mkdir -p "$out"

tools="$out/tools-venv"
[ -x "$tools/bin/python" ] || "$python" -m venv "$tools"
"$tools/bin/python" - >"$out/tools-requirements.txt" <<'EOF'
import tomllib
with open("pyproject.toml", "rb") as f:
    print("\n".join(tomllib.load(f)["project"]["optional-dependencies"]["wheel"]))
EOF
"$tools/bin/python" -m pip install -q -r "$out/tools-requirements.txt" </dev/null

echo "== building the wheel with $("$python" --version)"
rm -rf "$out/dist" "$out/repaired"
# The tools venv runs on the target interpreter, and so does build's isolated backend.
"$tools/bin/python" -m build --wheel --outdir "$out/dist" . </dev/null >"$out/build.log" 2>&1 \
  || { tail -40 "$out/build.log" >&2; exit 1; }
built="$(ls "$out"/dist/lexmill-*.whl)"

echo "== repairing $(basename "$built")"
PATH="$tools/bin:$PATH" "$tools/bin/python" -m auditwheel repair -w "$out/repaired" "$built" >"$out/repair.log" 2>&1 \
  || { cat "$out/repair.log" >&2; exit 1; }
wheel="$(ls "$out"/repaired/lexmill-*manylinux*.whl)"
size="$(du -k "$wheel" | cut -f1)"
echo "wheel: $(basename "$wheel") (${size} KiB)"

echo "== installing it into a fresh venv with no compiler on PATH"
check="$out/check-venv"
rm -rf "$check"
"$python" -m venv "$check"
# Every program on PATH but the compilers, linked into one folder: the shell and the
# usual tools stay, so the README's command runs as a user would type it.
tools_bin="$out/no-compiler-bin"
rm -rf "$tools_bin"
mkdir -p "$tools_bin"
IFS=: read -r -a path_dirs <<<"$PATH"
for dir in "${path_dirs[@]}"; do
  [ -d "$dir" ] || continue
  for prog in "$dir"/*; do
    name="${prog##*/}"
    case "$name" in
      cc | c++ | c89 | c99 | cpp | gcc* | g++* | clang* | *-gcc* | *-g++* | *-cc | *-c++ | icc | icpx | nvcc) continue ;;
    esac
    [ -x "$prog" ] && [ ! -d "$prog" ] && [ ! -e "$tools_bin/$name" ] && ln -s "$prog" "$tools_bin/$name"
  done
done
bare() { env -i HOME="$HOME" LANG=C.UTF-8 TERM=dumb PIP_DISABLE_PIP_VERSION_CHECK=1 PATH="$check/bin:$tools_bin" "$@"; }
for compiler in cc c++ gcc g++ clang clang++; do
  if bare bash -c "command -v $compiler" >/dev/null 2>&1; then
    echo "tools/check_wheel.sh: $compiler is still on PATH" >&2
    exit 1
  fi
done
bare python -m pip install -q --only-binary=:all: "$wheel" </dev/null

# The README's first command, less the install that this script has just done.
first="$(awk '/^```/ { if (inside) exit; inside = 1; next } inside { print; exit }' README.md)"
install_prefix='python3 -m pip install . && '
case "$first" in
  "$install_prefix"*) run="${first#"$install_prefix"}" ;;
  *) echo "tools/check_wheel.sh: README's first command does not start with '$install_prefix': $first" >&2; exit 1 ;;
esac
echo "== README's first command, from the wheel: $run"
start="$(date +%s.%N)"
bare bash -c "set -euo pipefail; $run"
end="$(date +%s.%N)"
echo "first command took $(awk -v a="$start" -v b="$end" 'BEGIN { printf "%.2f", b - a }') s"
echo "== wheel check passed: $(basename "$wheel"), ${size} KiB"
