# Sourced by the scripts in this directory (not a command of its own), after
# their `set -euo pipefail`.

# require_tool <tool>...: stops the calling script, saying which tools are
# missing, unless every one is on PATH. Scripts call it for every program
# they run, so a missing tool is an error here and never a check that
# quietly did nothing.
require_tool() {
  local tool missing=()
  for tool in "$@"; do
    command -v "$tool" >/dev/null 2>&1 || missing+=("$tool")
  done
  if [ ${#missing[@]} -gt 0 ]; then
    echo "${0##*/}: missing tool(s): ${missing[*]} (scripts/install-deps installs what the scripts use)" >&2
    exit 1
  fi
}

# as_root <command>...: runs the command as root: directly when root already,
# through sudo otherwise.
as_root() {
  if [ "$(id -u)" -eq 0 ]; then
    "$@"
  else
    require_tool sudo
    sudo "$@"
  fi
}
