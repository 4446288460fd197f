#!/usr/bin/env bash
# Encodes a wide matrix of inputs and options with two builds of the program
# and compares everything they produce: the output bytes, the exit code and
# what they print. Any difference fails.
#
#   scripts/compare-builds.sh [options] REF
#
# REF is a program (a path) or a git revision, which is built here in a
# temporary directory. The other side is the program of this working tree,
# built into build-compare/ (or the one given with --new).
#
# Options:
#   --new PATH    program to compare against REF (default: this working tree's)
#   --new-options "OPTS"  more options for the new program only (e.g. "-j 8")
#   --options "OPTS"  more options for both programs (e.g. "-x")
#   --bytes-only  compare output bytes and exit codes, not what is printed
#                 nor what a refused run leaves (for references whose
#                 messages and refusals differ)
#   --ref-trailing-zero   drop the zero byte that references from before the
#                 stream ended with its last frame wrote after it
#   -j N          parallel encodings (default 6)
#   --keep        keep the temporary directory (inputs, outputs)
#
# The matrix: every sampling rate, modes s/d/j/m and downmix, models 1 and 2,
# fast, quick, VBR, CRC, no padding, emphasis and flags, low to high bitrates,
# on real music (decoded with sox from the game music installed under
# /usr/share/games/wesnoth, when present) and synthetic signals (tones, sweep,
# noise, square waves, silence, clipping, 1 sample and partial frames). Some
# cases also run the build without VBR, and the new program with the C
# library's and our own AVX2 paths turned off
# (GLIBC_TUNABLES=glibc.cpu.hwcaps=-AVX2,...).
set -euo pipefail

repo="$(cd "$(dirname "$0")/.." && pwd)"
jobs=6
new=""
keep=0
ref=""
new_options=""
options=""
bytes_only=0
ref_trailing_zero=0

if [ "${1:-}" = "--run-case" ]; then
    # Worker: one case line "id|kind|input|options" in the work directory $2.
    work="$2"
    IFS='|' read -r id kind input opts <<<"$3"
    # shellcheck source=/dev/null
    . "$work/settings"
    dir="$work/cases/$id"
    mkdir -p "$dir/ref" "$dir/new"
    ln -sf "$work/inputs/$input" "$dir/ref/$input"
    ln -sf "$work/inputs/$input" "$dir/new/$input"
    case "$kind" in
        cbr) refprog="$work/ref/quavrel-cbr"; newprog="$work/new/quavrel-cbr"; newenv=() ;;
        plain) refprog="$work/ref/quavrel"; newprog="$work/new/quavrel"
               newenv=("GLIBC_TUNABLES=glibc.cpu.hwcaps=-AVX2,-FMA,-FMA4,-AVX") ;;
        *) refprog="$work/ref/quavrel"; newprog="$work/new/quavrel"; newenv=() ;;
    esac
    ln -sf "$refprog" "$dir/ref/quavrel"
    ln -sf "$newprog" "$dir/new/quavrel"
    # A case whose directory is gone writes nothing elsewhere.
    # shellcheck disable=SC2086  # options are words
    (cd "$dir/ref" || exit; MPEGTABLES="$work/ref/tables" ./quavrel $opts $options "$input" out.mp2 \
        >stdout 2>stderr </dev/null; echo $? >rc) || true
    # shellcheck disable=SC2086
    (cd "$dir/new" || exit; env MPEGTABLES="$work/new/tables" "${newenv[@]}" ./quavrel $opts $options $new_options "$input" out.mp2 \
        >stdout 2>stderr </dev/null; echo $? >rc) || true
    if [ "$ref_trailing_zero" = 1 ] && [ -s "$dir/ref/out.mp2" ] &&
        [ "$(tail -c 1 "$dir/ref/out.mp2" | od -An -tx1 | tr -d ' ')" = 00 ]; then
        head -c -1 "$dir/ref/out.mp2" >"$dir/ref/out.tmp" && mv "$dir/ref/out.tmp" "$dir/ref/out.mp2"
    fi
    what=()
    cmp -s "$dir/ref/rc" "$dir/new/rc" || what+=("exit code $(cat "$dir/ref/rc") vs $(cat "$dir/new/rc")")
    # A refused run's output (empty, or none at all) is compared only with the messages.
    if { [ -e "$dir/ref/out.mp2" ] || [ -e "$dir/new/out.mp2" ]; } &&
        { [ "$bytes_only" = 0 ] || [ "$(cat "$dir/ref/rc")" = 0 ]; }; then
        cmp -s "$dir/ref/out.mp2" "$dir/new/out.mp2" || what+=("output bytes")
    fi
    if [ "$bytes_only" = 0 ]; then
        cmp -s "$dir/ref/stdout" "$dir/new/stdout" || what+=("stdout")
        cmp -s "$dir/ref/stderr" "$dir/new/stderr" || what+=("stderr")
    fi
    if [ ${#what[@]} -eq 0 ]; then
        echo "same|$id|$(cat "$dir/ref/rc")"
        rm -rf "$dir"
    else
        echo "DIFF|$id|$kind|$input|$opts|$(IFS=,; echo "${what[*]}")"
    fi
    exit 0
fi

while [ $# -gt 0 ]; do
    case "$1" in
        --new) new="$2"; shift 2 ;;
        --new-options) new_options="$2"; shift 2 ;;
        --options) options="$2"; shift 2 ;;
        --bytes-only) bytes_only=1; shift ;;
        --ref-trailing-zero) ref_trailing_zero=1; shift ;;
        -j) jobs="$2"; shift 2 ;;
        --keep) keep=1; shift ;;
        -h|--help) sed -n '2,34p' "$0"; exit 0 ;;
        -*) echo "unknown option $1" >&2; exit 2 ;;
        *) ref="$1"; shift ;;
    esac
done
[ -n "$ref" ] || { echo "usage: $0 [--new PATH] [-j N] [--keep] REF (program path or git revision)" >&2; exit 2; }
[ "$jobs" -ge 1 ] && [ "$jobs" -le 6 ] || { echo "-j: 1 to 6" >&2; exit 2; }
command -v sox >/dev/null || { echo "needs sox" >&2; exit 2; }

work="$(mktemp -d "${TMPDIR:-/tmp}/quavrel-compare.XXXXXX")"
cleanup() { if [ "$keep" = 0 ]; then rm -rf "$work"; else echo "kept $work"; fi; }
trap cleanup EXIT
mkdir -p "$work/ref" "$work/new" "$work/inputs" "$work/cases"
printf 'new_options=%q\noptions=%q\nbytes_only=%s\nref_trailing_zero=%s\n' "$new_options" "$options" "$bytes_only" "$ref_trailing_zero" \
    >"$work/settings"

# --- the two programs -------------------------------------------------------

if [ -x "$ref" ] && [ -f "$ref" ]; then
    cp "$ref" "$work/ref/quavrel"
    refdir="$(dirname "$ref")"
    [ -x "$refdir/quavrel-cbr" ] && cp "$refdir/quavrel-cbr" "$work/ref/"
    ln -s "$repo/tables" "$work/ref/tables"
    refname="$ref"
else
    rev="$(git -C "$repo" rev-parse --verify "$ref^{commit}")"
    refname="$ref ($(git -C "$repo" rev-parse --short "$rev"))"
    echo "building $refname"
    mkdir -p "$work/ref-src"
    git -C "$repo" archive "$rev" | tar -x -C "$work/ref-src"
    cmake -S "$work/ref-src" -B "$work/ref-build" -DCMAKE_BUILD_TYPE=Release \
        -DQUAVREL_BUILD_TESTS=OFF -DQUAVREL_BUILD_BENCH=OFF >"$work/ref-build.log" 2>&1 &&
        cmake --build "$work/ref-build" --target quavrel quavrel-cbr -j"$jobs" >>"$work/ref-build.log" 2>&1 ||
        { tail -n 30 "$work/ref-build.log"; exit 2; }
    cp "$work/ref-build/quavrel" "$work/ref-build/quavrel-cbr" "$work/ref/"
    ln -s "$work/ref-src/tables" "$work/ref/tables"
fi

if [ -z "$new" ]; then
    echo "building the working tree into build-compare/"
    cmake -S "$repo" -B "$repo/build-compare" -DCMAKE_BUILD_TYPE=Release \
        -DQUAVREL_BUILD_TESTS=OFF -DQUAVREL_BUILD_BENCH=OFF >"$work/new-build.log" 2>&1 &&
        cmake --build "$repo/build-compare" --target quavrel quavrel-cbr -j"$jobs" >>"$work/new-build.log" 2>&1 ||
        { tail -n 30 "$work/new-build.log"; exit 2; }
    new="$repo/build-compare/quavrel"
fi
cp "$new" "$work/new/quavrel"
[ -x "$(dirname "$new")/quavrel-cbr" ] && cp "$(dirname "$new")/quavrel-cbr" "$work/new/"
ln -s "$repo/tables" "$work/new/tables"
cbr=0
[ -x "$work/ref/quavrel-cbr" ] && [ -x "$work/new/quavrel-cbr" ] && cbr=1

# --- inputs -----------------------------------------------------------------

music_dir=/usr/share/games/wesnoth/1.16/data/core/music
tracks=()
if [ -d "$music_dir" ]; then
    for t in battle knolls northerners elvish-theme traveling_minstrels underground \
             the_city_falls heroes_rite love_theme suspense; do
        [ -f "$music_dir/$t.ogg" ] && tracks+=("$music_dir/$t.ogg")
    done
fi
echo "preparing inputs (${#tracks[@]} music tracks found)"

rates=(16000 22050 24000 32000 44100 48000)
khz() { case "$1" in 16000) echo 16;; 22050) echo 22.05;; 24000) echo 24;; 32000) echo 32;;
                     44100) echo 44.1;; 48000) echo 48;; esac; }
in_dir="$work/inputs"
# raw RATE CHANNELS FILE EFFECT...: synthetic raw 16-bit little-endian PCM
raw() { local r="$1" c="$2" f="$3"; shift 3; sox -V1 -n -r "$r" -c "$c" -b 16 -e signed-integer -t raw "$f" "$@"; }
inputs=()  # "name rate channels"
add_music() {  # name rate channels start seconds track
    local name="$1" rate="$2" ch="$3" start="$4" len="$5" track="$6"
    sox -V1 "$track" -r "$rate" -c "$ch" -b 16 -e signed-integer -t raw "$in_dir/$name" trim "$start" "$len"
    inputs+=("$name $rate $ch")
}
i=0
for rate in "${rates[@]}"; do
    if [ ${#tracks[@]} -gt 0 ]; then
        t1="${tracks[$((i % ${#tracks[@]}))]}"; t2="${tracks[$(((i + 5) % ${#tracks[@]}))]}"
        add_music "music-$rate-st.raw" "$rate" 2 20 30 "$t1"
        add_music "music-$rate-mo.raw" "$rate" 1 40 20 "$t2"
    fi
    i=$((i + 1))
done
if [ ${#tracks[@]} -gt 0 ]; then
    # Long real music: whole tracks.
    sox -V1 "${tracks[0]}" -r 44100 -c 2 -b 16 -e signed-integer -t raw "$in_dir/long-44100-st.raw" trim 0 200
    inputs+=("long-44100-st.raw 44100 2")
    sox -V1 "${tracks[1]}" -r 48000 -c 2 -b 16 -e signed-integer -t raw "$in_dir/long-48000-st.raw" trim 0 150
    inputs+=("long-48000-st.raw 48000 2")
    sox -V1 "${tracks[2]}" -r 32000 -c 2 "$in_dir/music-32000.wav" trim 0 60
    inputs+=("music-32000.wav 32000 2")
fi
for rate in "${rates[@]}"; do
    raw "$rate" 2 "$in_dir/tone-$rate.raw" synth 3 sine 1000 sine 3150 vol 0.8
    raw "$rate" 2 "$in_dir/sweep-$rate.raw" synth 4 sine 20-20000 vol 0.7
    raw "$rate" 2 "$in_dir/noise-$rate.raw" synth 3 whitenoise vol 0.5
    raw "$rate" 1 "$in_dir/pink-$rate.raw" synth 3 pinknoise vol 0.6
    raw "$rate" 2 "$in_dir/square-$rate.raw" synth 3 square 440 square 97 vol 0.9
    raw "$rate" 2 "$in_dir/silence-$rate.raw" trim 0 2
    inputs+=("tone-$rate.raw $rate 2" "sweep-$rate.raw $rate 2" "noise-$rate.raw $rate 2"
             "pink-$rate.raw $rate 1" "square-$rate.raw $rate 2" "silence-$rate.raw $rate 2")
done
# Full-scale and clipped square waves, near-silence, a tone that stops.
raw 44100 2 "$in_dir/clip-44100.raw" synth 3 square 1000 square 1500 gain 6
raw 44100 2 "$in_dir/quiet-44100.raw" synth 3 whitenoise vol 0.0001
raw 48000 1 "$in_dir/burst-48000.raw" synth 0.5 sine 5000 pad 0 1.5
raw 16000 1 "$in_dir/lowtone-16000.raw" synth 3 sine 60 vol 0.9
inputs+=("clip-44100.raw 44100 2" "quiet-44100.raw 44100 2" "burst-48000.raw 48000 1" "lowtone-16000.raw 16000 1")
# Very short inputs: one sample, and partial frames around the frame length.
for n in 1 2 100 1151 1152 1153 2305 5000; do
    raw 44100 2 "$in_dir/short-$n.raw" synth "${n}s" whitenoise vol 0.5
    inputs+=("short-$n.raw 44100 2")
done
raw 22050 1 "$in_dir/short-lsf-700.raw" synth 700s sine 2000
inputs+=("short-lsf-700.raw 22050 1")

# --- the matrix -------------------------------------------------------------

cases="$work/cases.txt"
: >"$cases"
n=0
add() {  # kind input options
    n=$((n + 1))
    echo "$n|$1|$2|$3" >>"$cases"
}
for entry in "${inputs[@]}"; do
    read -r name rate ch <<<"$entry"
    s="-s $(khz "$rate")"
    case "$name" in *.wav) s="" ;; esac
    if [ "$rate" -ge 32000 ]; then lsf=0; else lsf=1; fi
    if [ "$lsf" = 1 ]; then lo=8; mid=64; hi=160; else lo=32; mid=128; hi=384; fi
    models=("-f" "-p 1" "-p 2")
    case "$name" in
    music-*|long-*)
        if [ "$ch" = 2 ]; then
            for model in "${models[@]}"; do
                for mode in s d j; do
                    br="$mid"; [ "$lsf" = 1 ] || br=$([ "$mode" = j ] && echo 192 || echo 256)
                    add main "$name" "$s $model -m $mode -b $br"
                done
                add main "$name" "$s $model -a -b $([ "$lsf" = 1 ] && echo 48 || echo 96)"
                add main "$name" "$s $model -m j -b $([ "$lsf" = 1 ] && echo 32 || echo 64)"
                # Where bound 4 is among a joint-stereo frame's choices (MPEG-1 but 32 kHz).
                add main "$name" "$s $model -m j -b 112"
                add main "$name" "$s $model -m s -b $hi -e"
                add main "$name" "$s $model -m j -e -r"
            done
            for q in 1 3 10; do add main "$name" "$s -q $q"; add main "$name" "$s -p 2 -q $q -m s -b $mid"; done
            for v in 1 3 5 8 10; do add main "$name" "$s -v $v"; done
            add main "$name" "$s -v 2 -m j -e"
            add main "$name" "$s -p 2 -v 4 -m j"
            add main "$name" "$s -p 2 -v 6 -m s"
            add main "$name" "$s -f -v 5 -m d"
            add main "$name" "$s -d 5 -c -o -b $mid"
            add main "$name" "$s -d c -p 2 -b $lo -m j"
            add plain "$name" "$s"
            add plain "$name" "$s -p 2 -e"
            add plain "$name" "$s -f -m s -b $hi"
            add plain "$name" "$s -v 5"
            if [ "$cbr" = 1 ]; then
                add cbr "$name" "$s"
                add cbr "$name" "$s -p 2 -m d"
                add cbr "$name" "$s -f -q 3 -e"
            fi
        else
            for model in "${models[@]}"; do
                add main "$name" "$s $model -m m -b $([ "$lsf" = 1 ] && echo 32 || echo 96)"
                add main "$name" "$s $model -m m -b $lo -e"
                add main "$name" "$s $model -m m -b $([ "$lsf" = 1 ] && echo 160 || echo 192) -r"
            done
            add main "$name" "$s -m m -q 3"
            add main "$name" "$s -m m -v 4"
            add main "$name" "$s -m m -p 2 -v 7"
            add plain "$name" "$s -m m"
            add plain "$name" "$s -m m -p 2"
        fi
        ;;
    *)
        if [ "$ch" = 2 ]; then
            for model in "${models[@]}"; do
                add main "$name" "$s $model"
                add main "$name" "$s $model -m s -b $hi -e"
                add main "$name" "$s $model -m d -b $lo"
                add main "$name" "$s $model -a -b $mid"
            done
            add main "$name" "$s -q 3 -b $mid"
            add main "$name" "$s -v 3"
            add main "$name" "$s -p 2 -v 9 -m j -e"
            add plain "$name" "$s -m j"
            add plain "$name" "$s -p 2"
        else
            for model in "${models[@]}"; do
                add main "$name" "$s $model -m m -b $mid"
                add main "$name" "$s $model -m m -b $lo -e -r"
            done
            add main "$name" "$s -m m -v 6"
            add plain "$name" "$s -m m"
            add plain "$name" "$s -m m -p 2"
        fi
        ;;
    esac
done

# --- run --------------------------------------------------------------------

total="$(wc -l <"$cases")"
echo "comparing $refname with $new: $total cases, $jobs at a time"
start=$SECONDS
results="$work/results.txt"
# Longest first keeps the parallel jobs busy to the end.
{ grep '|long-' "$cases" || true; grep -v '|long-' "$cases" || true; } |
    tr '\n' '\0' | xargs -0 -P "$jobs" -n 1 "$0" --run-case "$work" >"$results"

same="$(grep -c '^same|' "$results" || true)"
diffs="$(grep -c '^DIFF|' "$results" || true)"
failing="$(grep -c '^same|.*|[1-9][0-9]*$' "$results" || true)"
echo "$total cases in $((SECONDS - start)) s: $same identical ($failing of them a refused input or option in both), $diffs different"
if [ "$same" != "$total" ]; then
    grep '^DIFF|' "$results" | sort -t'|' -k2,2n | while IFS='|' read -r _ id kind input opts what; do
        echo "  case $id ($kind) $input $opts: $what"
    done
    missing=$((total - same - diffs))
    [ "$missing" -eq 0 ] || echo "  $missing cases gave no result"
    keep=1
    exit 1
fi
echo "all identical"
