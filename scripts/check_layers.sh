#!/usr/bin/env bash
# Checks that every #include "..." in src/ and archiver/ points at the
# including file's own folder or at a folder below it in the table here.
#
#   bash scripts/check_layers.sh [ROOT]    (ROOT: the tree to check; default: this one)
#
# Exit status 0 when every include keeps to the layers, 1 otherwise (each
# offending include is listed as FILE:LINE).
set -euo pipefail

# The layers, lowest first. Each line names a folder (src/NAME; the two
# halves of src/platform as platform/os and platform/terminal; "archiver"
# for the whole of archiver/) and, after the colon, every folder its files
# may include besides their own. A new folder needs a line here.
readonly LAYERS='
platform/os:
platform/terminal: platform/os
console:   platform/terminal platform/os
config:    console platform/terminal platform/os
programs:  config console platform/terminal platform/os
backup:    programs config console platform/terminal platform/os
restore:   programs config console platform/terminal platform/os
frame:     backup restore programs config console platform/terminal platform/os
archiver:  platform/os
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

# The layer of a path relative to ROOT, or empty when it is in none. A
# file of src/platform is in the layer of its half (platform/os or
# platform/terminal); one directly in src/platform is in "platform", which
# the table has no line for.
layer_of() {
  case $1 in
    archiver/*) echo archiver ;;
    src/platform/*/*)
      local half=${1#src/platform/}
      echo "platform/${half%%/*}"
      ;;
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
  local named
  named=$(layer_of "src/$name")
  if [[ $name == */* && -n ${allowed[$named]+set} ]]; then
    echo "$named"
  elif [[ $name != */* ]]; then
    layer_of "$(realpath -m --relative-to="$root" "$dir/$name")"
  fi
}

# Every folder of src/ has a line, and so has each half of src/platform.
for d in "$root"/src/*/ "$root"/src/platform/*/; do
  [[ -d $d ]] || continue
  name=${d#"$root"/src/}
  name=${name%/}
  [[ $name == platform ]] && continue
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
