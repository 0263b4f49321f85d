#!/usr/bin/env bash
# The manual pages and the shell completions against the programs: every long option the
# programs take is in the manual page and in both completions, and each page formats without a
# warning from man(1) (groff) and from mandoc's lint.
#   check_docs.sh KESTRUNE KESTRUNE_FEED SOURCE_DIR
set -uo pipefail
kestrune=$1
feed=$2
src=$3
failed=0

fail() {
  echo "$*" >&2
  failed=1
}

# The long options a program's help lists; fails when the help does or lists none.
long_options() {
  local help
  help=$("$@" --help) || return 1
  grep -o -- '--[a-z][a-z-]*' <<<"$help" | sort -u
}

# option, then the files that must name it
must_name() {
  local option=$1 file
  shift
  for file in "$@"; do
    case $file in
      *.1) grep -qF -- "${option//-/\\-}" "$file" || fail "$file does not describe $option" ;;
      *) grep -qE -- "(^|[^a-z-])$option([^a-z-]|$)" "$file" || fail "$file does not offer $option" ;;
    esac
  done
}

options=$(long_options "$kestrune") || fail "kestrune --help failed"
for option in $options; do
  must_name "$option" "$src/doc/man/kestrune.1" "$src/completions/kestrune.bash" \
    "$src/completions/_kestrune"
done
options=$(long_options "$feed" ws) || fail "kestrune-feed ws --help failed"
options+=" $(long_options "$feed" amqp)" || fail "kestrune-feed amqp --help failed"
for option in $options; do
  must_name "$option" "$src/doc/man/kestrune-feed.1" "$src/completions/kestrune-feed.bash" \
    "$src/completions/_kestrune-feed"
done

for page in "$src"/doc/man/*.1; do
  warnings=$(LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -E UTF-8 -l "$page" 2>&1 >/dev/null)
  [ -z "$warnings" ] || fail "man --warnings on $page: $warnings"
  warnings=$(mandoc -T lint -W warning "$page" 2>&1)
  [ $? -eq 0 ] && [ -z "$warnings" ] || fail "mandoc -T lint on $page: $warnings"
done

for script in "$src"/completions/*.bash; do
  bash -n "$script" || fail "$script is not valid bash"
done

exit "$failed"
