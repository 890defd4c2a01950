#!/bin/sh
# Builds the image generator and rewrites resources/ from it. Needs
# fonts-nanum; the product build needs neither this tool nor the fonts.
set -eu
top=$(cd "$(dirname "$0")/../.." && pwd)
cmake -S "$top/tools/imagegen" -B "$top/build/imagegen" -G Ninja >/dev/null
cmake --build "$top/build/imagegen"
QT_QPA_PLATFORM=offscreen "$top/build/imagegen/nimbrel-imagegen" "$top/resources"
