#!/usr/bin/env bash
# quality-bench.sh: perceived quality (PEAQ objective difference grade) of the
# default coding and of -x on excerpts of real music (joint stereo, and mixed
# down to one channel) and on synthetic speech (one channel), with both models.
#
#   scripts/quality-bench.sh [-b BUILD_DIR] [-j JOBS] [-c CACHE_DIR] [-x "OPTIONS"]
#
# Needs: the built programs (BUILD_DIR, default build), the music of the
# wesnoth-1.16-music package, sox with Ogg support (libsox-fmt-base is enough),
# mpg123, espeak-ng (the speech) and the PEAQ meter (PEAQ_ODG, default
# ../shared/tools/peaq/odg.sh beside the repository; build it once with its
# build.sh).
# The excerpts are cut into CACHE_DIR on the first run (default
# ${XDG_CACHE_HOME:-~/.cache}/quavrel-quality). -x OPTIONS replaces the
# options of the improved columns (default "-x"), for trying variants.
# For a quicker look, QB_MODELS ("1 2"), QB_STEREO_RATES and QB_MONO_RATES
# (kbps lists; empty leaves the rows out) and QB_PIECES (an extended regular
# expression on the piece names) narrow the set. A stream graded before
# keeps its grade (CACHE_DIR/grades, by the stream's checksum).
# Prints one table per model and channel count: grade per piece and setting,
# the mean per column and the mean and smallest difference (improved minus
# default) per bitrate; then a line per aim of the improved coding, met or not.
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
        *) sed -n '2,19s/^# \{0,1\}//p' "$0" >&2; exit 1 ;;
    esac
done
odg=${PEAQ_ODG:-$repo/../shared/tools/peaq/odg.sh}
music=${WESNOTH_MUSIC:-/usr/share/games/wesnoth/1.16/data/core/music}
bin=$build/quavrel
export MPEGTABLES=${MPEGTABLES:-$repo/tables}

[ -x "$bin" ] || { echo "no $bin: build first (cmake -S . -B build && cmake --build build)" >&2; exit 1; }
[ -x "$odg" ] || { echo "no PEAQ meter at $odg (set PEAQ_ODG)" >&2; exit 1; }
[ -d "$music" ] || { echo "no music in $music: apt-get install wesnoth-1.16-music" >&2; exit 1; }
for tool in sox mpg123 espeak-ng; do
    command -v $tool >/dev/null || { echo "needs sox, mpg123 and espeak-ng" >&2; exit 1; }
done

# name, track, start and length in seconds, sampling rate: orchestral, dense,
# percussive, choral, small ensembles, quiet and sparse pieces at 32, 44.1 and
# 48 kHz, coded in joint stereo.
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
# Single-channel pieces at 48 kHz: music mixed down (other excerpts than
# above), and speech from espeak-ng (a male and a female voice reading news
# items; the synthesiser's 22.05 kHz leaves nothing above 11 kHz).
mono_pieces="
m-breaking-chains   breaking_the_chains  30 25
m-heroes-rite       heroes_rite          60 25
m-legends           legends_of_the_north 30 25
m-loyalists         loyalists            30 25
"
speech_pieces="
s-news-male         en-gb      160
s-news-female       en-us+f3   150
"
speech_text="Good evening. Here is the news at nine o'clock. Heavy rain is expected across the northern hills \
tonight, with strong winds along the coast and snow on the higher ground by morning. Traffic on the main roads \
into the city is moving slowly after an accident near the old bridge, and the ferry service to the islands has \
been suspended until further notice. In sport, the home side won their third match in a row, scoring twice in \
the final ten minutes, while the visitors finished the game with ten players. And finally, the weather for the \
weekend: bright and cold on Saturday, with showers spreading from the west on Sunday afternoon."

mkdir -p "$cache"
names=()
mono_names=()
while read -r name track start len rate; do
    [ -n "$name" ] || continue
    [[ $name =~ ${QB_PIECES:-.} ]] || continue
    names+=("$name")
    wav=$cache/$name.wav
    if [ ! -s "$wav" ]; then
        # 1 dB of headroom: no clipping in the resampling here or in the meter's.
        sox -R "$music/$track.ogg" -b 16 -c 2 "$wav.tmp.wav" trim "$start" "$len" gain -1 rate -v "$rate"
        mv "$wav.tmp.wav" "$wav"
    fi
done <<<"$pieces"
while read -r name track start len; do
    [ -n "$name" ] || continue
    [[ $name =~ ${QB_PIECES:-.} ]] || continue
    mono_names+=("$name")
    wav=$cache/$name.wav
    if [ ! -s "$wav" ]; then
        # Mixed down before the headroom is set: no clipping in the sum.
        sox -R "$music/$track.ogg" -b 16 "$wav.tmp.wav" trim "$start" "$len" remix 1v0.5,2v0.5 rate -v 48000 gain -n -1
        mv "$wav.tmp.wav" "$wav"
    fi
done <<<"$mono_pieces"
while read -r name voice speed; do
    [ -n "$name" ] || continue
    [[ $name =~ ${QB_PIECES:-.} ]] || continue
    mono_names+=("$name")
    wav=$cache/$name.wav
    if [ ! -s "$wav" ]; then
        espeak-ng -v "$voice" -s "$speed" -w "$wav.speech.wav" "$speech_text"
        sox -R "$wav.speech.wav" -b 16 "$wav.tmp.wav" trim 0 25 rate -v 48000 gain -n -1
        rm -f "$wav.speech.wav"
        mv "$wav.tmp.wav" "$wav"
    fi
done <<<"$speech_pieces"

stereo_rates=${QB_STEREO_RATES-64 80 96 112 128 160 192 256 320 384}
mono_rates=${QB_MONO_RATES-64 80 96 112 128 160 192}
models=${QB_MODELS:-1 2}

work=$(mktemp -d "${TMPDIR:-/tmp}/quality-bench.XXXXXX")
trap 'rm -rf "$work"' EXIT

one() {  # one NAME MODE MODEL KBPS d|x
    local name=$1 mode=$2 model=$3 kbps=$4 kind=$5 out opts=()
    out=$work/$name.$model.$kbps.$kind
    [ "$kind" = x ] && read -r -a opts <<<"$xopts"
    "$bin" -m "$mode" -p "$model" -b "$kbps" ${opts[@]+"${opts[@]}"} "$cache/$name.wav" "$out.mp2" >/dev/null 2>&1 \
        || { echo "encoding failed: $name $model $kbps $kind" >&2; echo nan >"$out.odg"; return; }
    # A stream graded before (the default's, or a variant's that codes this
    # piece as before) keeps its grade.
    local sum graded
    sum=$(sha256sum "$out.mp2" | cut -c1-64)
    graded=$cache/grades/$name.$sum
    if [ ! -s "$graded" ]; then
        mkdir -p "$cache/grades"
        "$odg" "$cache/$name.wav" "$out.mp2" 2>/dev/null | sed -n 's/^ODG=\([^ ]*\).*/\1/p' >"$graded.$$"
        if [ -s "$graded.$$" ]; then mv "$graded.$$" "$graded"; else rm -f "$graded.$$"; fi
    fi
    cat "$graded" >"$out.odg" 2>/dev/null || echo nan >"$out.odg"
    rm -f "$out.mp2"
}
export -f one
export bin odg cache work xopts
{
    for name in "${names[@]}"; do
        for model in $models; do
            for kbps in $stereo_rates; do echo "$name j $model $kbps d"; echo "$name j $model $kbps x"; done
        done
    done
    for name in "${mono_names[@]}"; do
        for model in $models; do
            for kbps in $mono_rates; do echo "$name m $model $kbps d"; echo "$name m $model $kbps x"; done
        done
    done
} | xargs -P "$jobs" -L 1 bash -c 'one "$@"' _

grade() { local g; g=$(cat "$work/$1.$2.$3.$4.odg" 2>/dev/null); echo "${g:-nan}"; }

table() {  # table TITLE MODEL "RATES" PIECE...
    local title=$1 model=$2 rates=($3); shift 3
    local list=("$@")
    echo
    echo "Model $model, $title: ODG of the default (dflt) and of improved ($xopts)"
    printf "%-16s %5s" piece kHz
    for r in "${rates[@]}"; do printf " | %4s dflt  %4s x" "$r" "$r"; done
    echo
    for name in "${list[@]}"; do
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
            vals=$(for name in "${list[@]}"; do echo "$(grade "$name" "$model" "$r" d) $(grade "$name" "$model" "$r" x)"; done)
            case $what in
                mean) printf " | %9.3f %6.3f" $(awk '{d+=$1; x+=$2; n++} END{print d/n, x/n}' <<<"$vals") ;;
                diff) printf " | %16.3f" "$(awk '{s+=$2-$1; n++} END{print s/n}' <<<"$vals")" ;;
                min) printf " | %16.3f" "$(awk 'NR==1||$2-$1<m{m=$2-$1} END{print m}' <<<"$vals")" ;;
            esac
        done
        echo
    done
}

for model in $models; do
    if [ -n "$stereo_rates" ] && [ ${#names[@]} -gt 0 ]; then table "joint stereo" "$model" "$stereo_rates" "${names[@]}"; fi
    if [ -n "$mono_rates" ] && [ ${#mono_names[@]} -gt 0 ]; then table "one channel" "$model" "$mono_rates" "${mono_names[@]}"; fi
done

echo
echo "Improved at 112 and 128 kbps minus the default at 160 kbps, joint stereo"
printf "%-16s %10s %10s %10s %10s\n" piece "m1 112" "m1 128" "m2 112" "m2 128"
for name in "${names[@]}"; do
    printf "%-16s" "$name"
    for model in 1 2; do
        for r in 112 128; do
            printf " %10.3f" "$(awk -v a="$(grade "$name" $model $r x)" -v b="$(grade "$name" $model 160 d)" 'BEGIN{print a-b}')"
        done
    done
    echo
done

# verdict VALUE LIMIT: met when VALUE >= LIMIT; within 0.05 (the meter's noise) it says so.
verdict() {
    awk -v v="$1" -v l="$2" 'BEGIN{ if (v != v + 0 || v == "nan") print "unknown"; else if (v >= l) print "met";
        else if (v >= l - 0.05) print "met within noise"; else print "not met" }'
}
# diffs MODEL KBPS PIECE...: one line per piece, improved minus default.
diffs() {
    local model=$1 r=$2; shift 2
    for name in "$@"; do echo "$(grade "$name" "$model" "$r" x) $(grade "$name" "$model" "$r" d)"; done |
        awk '{print $1-$2}'
}
mean() { awk '{s+=$1; n++} END{print s/n}'; }
least() { awk 'NR==1||$1<m{m=$1} END{print m}'; }

echo
echo "Aims (model 1 for the first two; every difference improved minus default):"
m160=$(for n in "${names[@]}"; do grade "$n" 1 160 d; done | mean)
for r in 112 128; do
    v=$(for n in "${names[@]}"; do grade "$n" 1 $r x; done | mean)
    d=$(awk -v a="$v" -v b="$m160" 'BEGIN{print a-b}')
    printf "%-72s %7.3f  %s\n" "$r kbps joint stereo -x, mean, minus the default at 160 kbps (>= 0)" "$d" "$(verdict "$d" 0)"
done
w=$(for n in "${names[@]}"; do awk -v a="$(grade "$n" 1 128 x)" -v b="$(grade "$n" 1 160 d)" 'BEGIN{print a-b}'; done | least)
printf "%-72s %7.3f  %s\n" "128 kbps joint stereo -x minus the default at 160, worst piece (>= 0)" "$w" "$(verdict "$w" 0)"
for r in 64 80; do
    v=$(diffs 1 $r "${mono_names[@]}" | mean)
    printf "%-72s %7.3f  %s\n" "$r kbps one channel 48 kHz, mean diff (>= 0.5)" "$v" "$(verdict "$v" 0.5)"
    v=$(diffs 1 $r "${mono_names[@]}" | least)
    printf "%-72s %7.3f  %s\n" "$r kbps one channel 48 kHz, worst diff (>= 0)" "$v" "$(verdict "$v" 0)"
done
v=$(for model in 1 2; do diffs $model 96 "${names[@]}"; done | least)
printf "%-72s %7.3f  %s\n" "96 kbps joint stereo, worst diff, both models (>= 0)" "$v" "$(verdict "$v" 0)"
v=$(for model in 1 2; do
        for r in $stereo_rates; do diffs $model $r "${names[@]}"; done
        for r in $mono_rates; do diffs $model $r "${mono_names[@]}"; done
    done | least)
printf "%-72s %7.3f  %s\n" "64 to 384 kbps, every piece, both models, worst diff (>= 0)" "$v" "$(verdict "$v" 0)"
