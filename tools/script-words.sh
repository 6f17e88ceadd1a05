# The command-line words the scripts of tools/ share, sourced by each. A
# script defines usage() (its text, on standard output) and its name in
# `script` first.

# Prints the usage and exits 0 when any word asks for it: a help word is
# the whole answer, wherever it stands and whatever else is given.
answer_help() {
  local word
  for word in "$@"; do
    case "$word" in
      -h | -help | --help | -\?)
        usage
        exit 0
        ;;
    esac
  done
}

# Refuses the command line: why (`$1`) and the usage on standard error, and
# exit status 2, before the script has done anything.
refuse() {
  echo "$script: $1" >&2
  usage >&2
  exit 2
}

# Run rather than sourced, this file answers as the scripts do: it is no
# script of its own.
if [ "${BASH_SOURCE[0]}" = "$0" ]; then
  usage() {
    cat <<'TEXT'
Usage: tools/script-words.sh -h | --help
         prints this text and runs nothing. This file is not run: the
         scripts of tools/ source it for the words they share (their help
         words, and the refusal of a word they do not know).
TEXT
  }
  script=script-words
  answer_help "$@"
  refuse "it is sourced by the scripts of tools/, not run${1:+; it takes no word: $*}"
fi
