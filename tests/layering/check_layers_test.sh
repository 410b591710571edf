#!/usr/bin/env bash
# Runs scripts/check_layers.sh over small trees made for each case: a clean
# tree must pass, and each planted include against the layers must fail
# with a message naming the file and the folders.
set -euo pipefail
script=$(cd "$(dirname "$0")/../.." && pwd)/scripts/check_layers.sh
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# A tree whose includes all keep to the layers, with each kind of include
# the real tree uses: by folder, from the same folder, the terminal half of
# the platform on its OS half, and archiver/'s own lib/ next to
# src/platform/os/.
clean_tree() {
  local t=$1
  mkdir -p "$t"/src/{platform/os,platform/terminal,console,config,programs,backup,restore,frame} \
    "$t/archiver/lib"
  printf '#pragma once\n' >"$t/src/platform/os/dos.h"
  printf '#pragma once\n#include "platform/os/dos.h"\n' >"$t/src/platform/terminal/screen.h"
  printf '#include "platform/os/dos.h"\n#include "platform/terminal/screen.h"\n' \
    >"$t/src/console/box.h"
  printf '#pragma once\n#include "console/box.h"\n' >"$t/src/config/settings.h"
  printf '#include "config/settings.h"\n#include "settings.h"\n' >"$t/src/config/settings.cpp"
  printf '#include "config/settings.h"\n' >"$t/src/programs/lines.h"
  printf '#include "programs/lines.h"\n#include <vector>\n' >"$t/src/backup/backup.h"
  printf '#include "programs/lines.h"\n' >"$t/src/restore/restore.h"
  printf '#include "backup/backup.h"\n#include "restore/restore.h"\n' >"$t/src/frame/main.cpp"
  printf '#pragma once\n' >"$t/archiver/lib/reader.h"
  printf '#include "lib/reader.h"\n  #  include "platform/os/dos.h"\n' >"$t/archiver/lib/reader.cpp"
  printf '#include "lib/reader.h"\n' >"$t/archiver/pkunzip.cpp"
}

# name | expected exit status | text the output must hold | file to add | its contents
cases=(
  'clean tree|0|every include keeps|src/frame/extra.h|#include "config/settings.h"'
  'upward include|1|src/config/up.cpp:2: config may not include frame|src/config/up.cpp|#pragma once\n#include "frame/closing.h"'
  'sibling include|1|restore may not include backup|src/restore/restore.cpp|#include "backup/backup.h"'
  'relative upward include|1|platform/os may not include console|src/platform/os/dos.cpp|#include "../../console/box.h"'
  'OS half including the terminal half|1|src/platform/os/run.cpp:1: platform/os may not include platform/terminal|src/platform/os/run.cpp|#include "platform/terminal/screen.h"'
  'archiver including the terminal half|1|archiver may not include platform/terminal|archiver/lib/show.cpp|#include "platform/terminal/screen.h"'
  'file beside the two platform halves|1|src/platform/loose.cpp: in no folder|src/platform/loose.cpp|#include "platform/os/dos.h"'
  'archiver beyond platform|1|archiver may not include console|archiver/lib/writer.cpp|#include "console/box.h"'
  'product code into the archiver|1|backup may not include archiver|src/backup/zip.cpp|#include "lib/reader.h"'
  'folder missing from the table|1|src/tools/: a folder with no line|src/tools/tool.cpp|#include "platform/os/dos.h"'
  'include of an unknown folder|1|"nowhere/x.h", which lies in no folder|src/console/odd.cpp|#include "nowhere/x.h"'
)

failures=0
for i in "${!cases[@]}"; do
  IFS='|' read -r name want text file contents <<<"${cases[$i]}"
  tree="$work/$i"
  clean_tree "$tree"
  mkdir -p "$(dirname "$tree/$file")"
  printf '%b\n' "$contents" >"$tree/$file"
  set +e
  output=$(bash "$script" "$tree" 2>&1)
  status=$?
  set -e
  if [[ $status != "$want" || $output != *"$text"* ]]; then
    echo "FAIL: $name: exit status $status (wanted $want), output:" >&2
    # Indents every line, which a ${var//...} substitution cannot anchor.
    # shellcheck disable=SC2001
    sed 's/^/    /' <<<"$output" >&2
    failures=$((failures + 1))
  fi
done
if ((failures > 0)); then
  echo "check_layers_test: $failures case(s) failed" >&2
  exit 1
fi
echo "check_layers_test: ${#cases[@]} cases passed"
