#!/usr/bin/env bash
# quality-bench.sh: perceived quality (PEAQ objective difference grade) of the
# default coding and of -x on excerpts of real music, joint stereo.
#
#   scripts/quality-bench.sh [-b BUILD_DIR] [-j JOBS] [-c CACHE_DIR] [-x "OPTIONS"]
#
# Needs: the built programs (BUILD_DIR, default build), the music of the
# wesnoth-1.16-music package, sox with Ogg support (libsox-fmt-base is enough),
# mpg123 and the PEAQ meter (PEAQ_ODG, default ../shared/tools/peaq/odg.sh
# beside the repository; build it once with its build.sh).
# The excerpts are cut into CACHE_DIR on the first run (default
# ${XDG_CACHE_HOME:-~/.cache}/quavrel-quality). -x OPTIONS replaces the
# options of the improved columns (default "-x"), for trying variants.
# Prints one table per model: grade per piece and setting, the mean per column
# and the mean and smallest difference (improved minus default) per bitrate.
# Grades run from 0 (imperceptible) to -4 (very annoying); differences below
# about 0.05 are noise.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
repo=$(dirname "$here")
build=$repo/build
jobs=8
cache=${XDG_CACHE_HOME:-$HOME/.cache}/quavrel-quality
xopts="-x"
while getopts "b:j:c:x:h" o; do
    case $o in
        b) build=$(cd "$OPTARG" && pwd) ;;
        j) jobs=$OPTARG ;;
        c) cache=$OPTARG ;;
        x) xopts=$OPTARG ;;
        *) sed -n '2,17s/^# \{0,1\}//p' "$0" >&2; exit 1 ;;
    esac
done
odg=${PEAQ_ODG:-$repo/../shared/tools/peaq/odg.sh}
music=${WESNOTH_MUSIC:-/usr/share/games/wesnoth/1.16/data/core/music}
bin=$build/quavrel
export MPEGTABLES=${MPEGTABLES:-$repo/tables}

[ -x "$bin" ] || { echo "no $bin: build first (cmake -S . -B build && cmake --build build)" >&2; exit 1; }
[ -x "$odg" ] || { echo "no PEAQ meter at $odg (set PEAQ_ODG)" >&2; exit 1; }
[ -d "$music" ] || { echo "no music in $music: apt-get install wesnoth-1.16-music" >&2; exit 1; }
command -v sox >/dev/null && command -v mpg123 >/dev/null || { echo "needs sox and mpg123" >&2; exit 1; }

# name, track, start and length in seconds, sampling rate: orchestral, dense,
# percussive, choral, small ensembles, quiet and sparse pieces at 32, 44.1 and 48 kHz.
pieces="
battle-epic         battle-epic          30 25 44100
casualties          casualties_of_war    60 25 48000
frantic             frantic              30 25 48000
knalgan             knalgan_theme        30 25 44100
nunc-dimittis       nunc_dimittis        30 25 32000
minstrels           traveling_minstrels  30 25 32000
love-theme          love_theme           30 25 44100
siege               siege_of_laurelmor   30 25 48000
wanderer            wanderer             30 25 44100
elvish-theme        elvish-theme         30 25 32000
"

mkdir -p "$cache"
names=()
while read -r name track start len rate; do
    [ -n "$name" ] || continue
    names+=("$name")
    wav=$cache/$name.wav
    if [ ! -s "$wav" ]; then
        # 1 dB of headroom: no clipping in the resampling here or in the meter's.
        sox -R "$music/$track.ogg" -b 16 -c 2 "$wav.tmp.wav" trim "$start" "$len" gain -1 rate -v "$rate"
        mv "$wav.tmp.wav" "$wav"
    fi
done <<<"$pieces"

# setting = model:kbps:d (default) or model:kbps:x (improved)
settings=()
for kbps in 96 128 160 192 256; do settings+=("1:$kbps:d" "1:$kbps:x"); done
for kbps in 128 192; do settings+=("2:$kbps:d" "2:$kbps:x"); done

work=$(mktemp -d "${TMPDIR:-/tmp}/quality-bench.XXXXXX")
trap 'rm -rf "$work"' EXIT

one() {  # one NAME MODEL KBPS d|x
    local name=$1 model=$2 kbps=$3 kind=$4 out opts=()
    out=$work/$name.$model.$kbps.$kind
    [ "$kind" = x ] && read -r -a opts <<<"$xopts"
    "$bin" -m j -p "$model" -b "$kbps" ${opts[@]+"${opts[@]}"} "$cache/$name.wav" "$out.mp2" >/dev/null 2>&1 \
        || { echo "encoding failed: $name $model $kbps $kind" >&2; echo nan >"$out.odg"; return; }
    "$odg" "$cache/$name.wav" "$out.mp2" 2>/dev/null | sed -n 's/^ODG=\([^ ]*\).*/\1/p' >"$out.odg"
    rm -f "$out.mp2"
}
export -f one
export bin odg cache work xopts
for name in "${names[@]}"; do
    for s in "${settings[@]}"; do echo "$name ${s//:/ }"; done
done | xargs -P "$jobs" -L 1 bash -c 'one "$@"' _

grade() { cat "$work/$1.$2.$3.$4.odg" 2>/dev/null || echo nan; }

table() {  # table MODEL KBPS...
    local model=$1; shift
    local rates=("$@")
    echo
    echo "Model $model, joint stereo: ODG of the default (dflt) and of improved ($xopts)"
    printf "%-16s %5s" piece kHz
    for r in "${rates[@]}"; do printf " | %4s dflt  %4s x" "$r" "$r"; done
    echo
    for name in "${names[@]}"; do
        rate=$(soxi -r "$cache/$name.wav")
        printf "%-16s %5s" "$name" "$(awk -v r="$rate" 'BEGIN{printf "%g", r/1000}')"
        for r in "${rates[@]}"; do
            printf " | %9.3f %6.3f" "$(grade "$name" "$model" "$r" d)" "$(grade "$name" "$model" "$r" x)"
        done
        echo
    done
    for what in mean diff min; do
        case $what in
            mean) printf "%-22s" "mean" ;;
            diff) printf "%-22s" "mean diff (x - dflt)" ;;
            min) printf "%-22s" "worst diff (x - dflt)" ;;
        esac
        for r in "${rates[@]}"; do
            vals=$(for name in "${names[@]}"; do echo "$(grade "$name" "$model" "$r" d) $(grade "$name" "$model" "$r" x)"; done)
            case $what in
                mean) printf " | %9.3f %6.3f" $(awk '{d+=$1; x+=$2; n++} END{print d/n, x/n}' <<<"$vals") ;;
                diff) printf " | %16.3f" "$(awk '{s+=$2-$1; n++} END{print s/n}' <<<"$vals")" ;;
                min) printf " | %16.3f" "$(awk 'NR==1||$2-$1<m{m=$2-$1} END{print m}' <<<"$vals")" ;;
            esac
        done
        echo
    done
}

table 1 96 128 160 192 256
table 2 128 192

echo
echo "Model 1: improved at 128 kbps minus default at 160 kbps"
for name in "${names[@]}"; do
    printf "%-16s %7.3f\n" "$name" "$(awk -v a="$(grade "$name" 1 128 x)" -v b="$(grade "$name" 1 160 d)" 'BEGIN{print a-b}')"
done
