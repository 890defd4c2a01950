#!/bin/sh
# Builds the small project under project/ with nimbrel_layer and runs its
# probe, which fails unless every form and resource made it into the program.
#   build_project.sh <cmake folder> <build folder> <c++ compiler>
set -eu
here=$(cd "$(dirname "$0")" && pwd)
build=$2
cmake -S "$here/project" -B "$build" -G Ninja -DNIMBREL_CMAKE_DIR="$1" -DCMAKE_CXX_COMPILER="$3" >/dev/null
cmake --build "$build" -j 2
QT_QPA_PLATFORM=offscreen "$build/probe"
echo "forms and resources of every layer reached the program"
