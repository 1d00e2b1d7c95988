# Shared by the scripts that run several builds' blur-host and blur-worker in turn; sourced.

# check_trees SCRIPT TREE...: each TREE (a build tree, or a copy of the two programs with their
# shared libraries) has both programs, or SCRIPT says which is missing and the run ends.
check_trees() {
  local script=$1 tree f
  shift
  for tree in "$@"; do
    for f in blur-host blur-worker; do
      [[ -x "$tree/$f" ]] || { echo "$script: missing $tree/$f" >&2; exit 2; }
    done
  done
}

# The median of the numbers on standard input, one a line (the mean of the two middle ones when
# their count is even).
median() { sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
