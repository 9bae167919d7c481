# Sourced by the scripts that build or test the package: PYTHON is the
# interpreter (python3 unless given) and VENV its virtual environment, .venv for
# the default interpreter and .venv-X.Y for another, so that builds for several
# versions stay side by side.
PYTHON="${PYTHON:-python3}"
if [ -z "${VENV:-}" ]; then
  if [ "$PYTHON" = python3 ]; then
    VENV=.venv
  else
    VENV=".venv-$("$PYTHON" -c 'import sys; print("%d.%d" % sys.version_info[:2])')"
  fi
fi
