# The command-line words the scripts of tools/ share, sourced by each. A
# script defines usage() (its text, on standard output) and its name in
# `script` first.

# Prints the usage and exits 0 when the first word asks for it.
answer_help() {
  case "${1:-}" in
    -h | -help | --help | -\?)
      usage
      exit 0
      ;;
  esac
}

# Refuses the command line: why (`$1`) and the usage on standard error, and
# exit status 2, before the script has done anything.
refuse() {
  echo "$script: $1" >&2
  usage >&2
  exit 2
}
