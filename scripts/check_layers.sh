#!/usr/bin/env bash
# Checks that every #include "..." in src/ and archiver/ points at the
# including file's own folder or at a folder below it in the table here.
#
#   bash scripts/check_layers.sh [ROOT]    (ROOT: the tree to check; default: this one)
#
# Exit status 0 when every include keeps to the layers, 1 otherwise (each
# offending include is listed as FILE:LINE).
set -euo pipefail

# The layers, lowest first. Each line names a folder (src/NAME, or
# "archiver" for the whole of archiver/) and, after the colon, every folder
# its files may include besides their own. A new folder needs a line here.
readonly LAYERS='
platform:
console:   platform
config:    console platform
programs:  config console platform
backup:    programs config console platform
restore:   programs config console platform
frame:     backup restore programs config console platform
archiver:  platform
'

root=$(cd "${1:-$(dirname "$0")/..}" && pwd)
declare -A allowed=()
while IFS=: read -r folder below; do
  read -ra below <<<"$below"
  folder=${folder// /}
  [[ -n $folder ]] && allowed[$folder]=" ${below[*]} "
done <<<"$LAYERS"

problems=0
complain() {
  echo "$1" >&2
  problems=$((problems + 1))
}

# The layer of a path relative to ROOT, or empty when it is in none.
layer_of() {
  case $1 in
    archiver/*) echo archiver ;;
    src/*/*)
      local rest=${1#src/}
      echo "${rest%%/*}"
      ;;
    *) echo "" ;;
  esac
}

# The layer an include names, resolved as the compiler does for quoted
# includes: the including file's folder first, then the include roots src/
# and archiver/. An include of a file that does not exist (yet) is judged
# by the folder it names.
include_layer() {
  local dir=$1 name=$2 candidate
  for candidate in "$dir/$name" "$root/src/$name" "$root/archiver/$name"; do
    if [[ -f $candidate ]]; then
      layer_of "$(realpath -m --relative-to="$root" "$candidate")"
      return
    fi
  done
  local first=${name%%/*}
  if [[ $name == */* && -n ${allowed[$first]+set} ]]; then
    echo "$first"
  elif [[ $name != */* ]]; then
    layer_of "$(realpath -m --relative-to="$root" "$dir/$name")"
  fi
}

for d in "$root"/src/*/; do
  [[ -d $d ]] || continue
  name=$(basename "$d")
  [[ -n ${allowed[$name]+set} ]] ||
    complain "src/$name/: a folder with no line in the layer table of scripts/check_layers.sh"
done

while IFS= read -r -d '' file; do
  rel=${file#"$root"/}
  own=$(layer_of "$rel")
  if [[ -z $own || -z ${allowed[$own]+set} ]]; then
    complain "$rel: in no folder of the layer table"
    continue
  fi
  while IFS=: read -r line text; do
    [[ $text =~ ^[[:space:]]*#[[:space:]]*include[[:space:]]*\"([^\"]+)\" ]] || continue
    inc=${BASH_REMATCH[1]}
    target=$(include_layer "$(dirname "$file")" "$inc")
    if [[ -z $target ]]; then
      complain "$rel:$line: includes \"$inc\", which lies in no folder of the layer table"
    elif [[ $target != "$own" && ${allowed[$own]} != *" $target "* ]]; then
      complain "$rel:$line: $own may not include $target (\"$inc\")"
    fi
  done < <(grep -n '#[[:space:]]*include' "$file" || true)
done < <(find "$root/src" "$root/archiver" -type f \
  \( -name '*.cpp' -o -name '*.h' -o -name '*.cc' -o -name '*.hpp' \) -print0 2>/dev/null | sort -z)

if ((problems > 0)); then
  echo "check_layers: $problems include(s) against the layers" >&2
  exit 1
fi
echo "check_layers: every include keeps to the layers"
