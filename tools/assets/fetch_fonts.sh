#!/bin/sh
# Copies the built-in map typeface (Source Sans 3, Regular and Semibold,
# version 3.052, TrueType outlines, SIL Open Font License) from the npm
# package `source-sans` into assets/fonts, with its license.
# Usage: tools/assets/fetch_fonts.sh [OUTPUT_DIR]   (default: assets/fonts)
set -eu
out=$(realpath -m "${1:-assets/fonts}")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"
npm pack source-sans@3.52.0 --silent > /dev/null
tar xzf source-sans-3.52.0.tgz
mkdir -p "$out"
cp package/TTF/SourceSans3-Regular.ttf package/TTF/SourceSans3-Semibold.ttf "$out/"
cp package/LICENSE.md "$out/LICENSE.md"
