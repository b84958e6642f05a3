# Sourced by the runner scripts. install_into_venv DIR REQUIREMENT [pip options...]: creates the virtual
# environment DIR with $PYTHON (default python3) when it is missing, updates its pip, and installs
# REQUIREMENT (for example '.[test]') with the given options.
install_into_venv() {
  local venv=$1 requirement=$2
  shift 2
  if [ ! -x "$venv/bin/python" ]; then
    "${PYTHON:-python3}" -m venv "$venv"
  fi
  "$venv/bin/python" -m pip install --quiet --upgrade pip
  "$venv/bin/python" -m pip install --quiet "$requirement" "$@"
}
