# Sourced by the bench's scripts that time commands: `seconds CMD...`
# prints the seconds CMD took (its output thrown away), `best A B` the
# smaller of a best so far (empty at first) and a new time.
seconds() {
  local start end
  start=$(date +%s.%N)
  "$@" >/dev/null 2>&1
  end=$(date +%s.%N)
  awk -v a="$start" -v b="$end" 'BEGIN { printf "%.3f\n", b - a }'
}
best() {
  if [ -z "$1" ] || awk -v a="$1" -v b="$2" 'BEGIN { exit !(b < a) }'; then echo "$2"; else echo "$1"; fi
}
