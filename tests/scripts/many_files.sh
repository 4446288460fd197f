#!/bin/sh
# A small library of files coded with one run per file on every core, as the
# README's "Many files, many machines" shows: every file gets its stream, the
# same as a run of its own; a file that is not audio fails the whole command.
#   many_files.sh QUAVREL MAKE_EXAMPLE_WAV
set -eu
quavrel=$1
make_wav=$2
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
mkdir "$dir/music" "$dir/music/disc 2"
"$make_wav" "$dir/one.wav" >/dev/null
for name in a b "c d" e; do cp "$dir/one.wav" "$dir/music/$name.wav"; done
cp "$dir/one.wav" "$dir/music/disc 2/f.wav"
"$quavrel" -j 1 "$dir/one.wav" "$dir/one.mp2" >/dev/null 2>&1

find "$dir/music" -name '*.wav' -print0 | xargs -0 -P 4 -I{} "$quavrel" -j 1 {} {}.mp2 >/dev/null 2>&1
count=0
for f in "$dir"/music/*.wav "$dir"/music/*/*.wav; do
  cmp -s "$f.mp2" "$dir/one.mp2" || { echo "FAIL: $f.mp2 is not the stream of a run of its own"; exit 1; }
  count=$((count + 1))
done
[ "$count" -eq 5 ] || { echo "FAIL: $count streams, not 5"; exit 1; }

printf 'Track list\n1. Intro\n2. Theme\n3. Outro\n' > "$dir/music/notes.wav"
if find "$dir/music" -name '*.wav' -print0 | xargs -0 -P 4 -I{} "$quavrel" -j 1 {} {}.mp2 >/dev/null 2>&1; then
  echo "FAIL: a file that is not audio did not fail the command"; exit 1
fi
[ ! -e "$dir/music/notes.wav.mp2" ] || { echo "FAIL: a stream was made of text"; exit 1; }
echo "5 files coded in parallel, each the stream of a run of its own; text refused"
