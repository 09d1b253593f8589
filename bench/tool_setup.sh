# Sourced by the bench's scripts that run the tool, from the repository's
# top: the tool (TOOL, or the bench build's) and the 100-frame animation
# that the bench build writes, or a word on what is missing.
tool=${TOOL:-build/bench/bin/qv3gif}
source_gif=build/bench/bench-data/anim-100.gif
[ -x "$tool" ] && [ -f "$source_gif" ] || {
  echo "build the benchmark first (README, Speed)" >&2
  exit 1
}
