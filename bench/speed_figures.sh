#!/usr/bin/env bash
# Every speed and memory figure we track, in one run on this machine, beside the machine's own
# SGEMM and memory-bandwidth figures (so that runs on different machines, or at different loads,
# can be read side by side). Run it on a release build with the benchmarks on (scripts/test builds
# one in build/); it builds only the kernel and decoding benchmarks of a second tree tuned for
# this machine alone (QUILLORA_NATIVE=ON), in NATIVE_BUILD_DIR (default: BUILD_DIR-native), when
# that tree lacks them or is older than the sources.
#
#   bench/speed_figures.sh [BUILD_DIR] [SCRATCH_DIR] [NATIVE_BUILD_DIR]
#
# What each line measures, and the figure it is read against:
#   portable      the kernel figures (mel, one encoder window in both precisions, a decoder step on
#                 one and on all threads) and the decoding's (one token's filters and sampler, a
#                 window's tokens) of BUILD_DIR, built for any x86-64 processor, beside the native
#                 tree's: <= 1.10 x
#   machine       SGEMM GFLOP/s (all threads, and one core's tile in float and in bfloat16, on the
#                 matrix tiles where the processor has them and on the dot products alone)
#   decoder step  its weights over its time on 1, 4 and 8 threads, beside memory read on as many
#                 threads in the same process: >= 0.75 of one core's read on one thread, >= 0.70
#                 of the read on 4 and 8
#   encoder       one window with bfloat16 products (the default compute units) <= 0.6 x single
#                 precision ("CPU only", the encoder as it was), tiny, base and small
#   tokenizer     "<div>" x 200 with the multilingual Whisper vocabulary <= 2 x the English one
#   model load    tiny fresh process <= 100 ms; base and small model files <= 0.5 x one read
#   peak memory   26 clips in one process <= weights + 100 MB (tiny, base)
#   long files    a 2-hour file within 50 MB of a 1-minute one
#   token cost    a token inside the decoding loop (ms_per_token) <= 1.3 x a bare decoder step
#   warm path     5 s clip from samples to text <= 150 ms
#   dictation     end of a 5 s recording to its text in the window in front, with the "Balanced"
#                 model's shapes (small.en, random weights, a 5 s utterance's tokens), idle and
#                 with half the processors busy: busy_ratio <= 1.4
#   pool          the worker pool alone on the same busy desktop, jobs of 1 and 10 ms against one
#                 job of all the work: what a job's end costs there, whatever the kernels
#   cold runs     command-line run on a short clip, from a fresh process
#   renders       chat templates, <= 20 us each
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
build=$(realpath "${1:-$here/../build}")
scratch=${2:-$(mktemp -d)}
native=$(realpath -m "${3:-$build-native}")
export QUILLORA_SHARED_DIR=${QUILLORA_SHARED_DIR:-$(realpath "$here/../../shared")}
mkdir -p "$scratch"

for program in bench/VevidoCore/bench_whisper_kernels bench/RararozUvu/bench_model_files \
    bench/RararozUvu/bench_decoding bench/RararozUvu/bench_pipeline bench/Templates/bench_render \
    bench/Tokenizers/bench_tokenizers tools/quillora-cli tools/quillora-convert; do
    if [[ ! -x $build/$program ]]; then
        echo "missing $build/$program: build with benchmarks first (scripts/test)" >&2
        exit 1
    fi
done

section() { printf '\n== %s (load average %s)\n' "$1" "$(cut -d' ' -f1-3 /proc/loadavg)"; }
bench() {
    "$build/$1" --benchmark_filter="$2" --benchmark_counters_tabular=true "${@:3}" 2>/dev/null
}

echo "machine: $(nproc) hardware threads, $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2-)"
echo "OPENBLAS_CORETYPE=${OPENBLAS_CORETYPE:-(unset)}"

section "machine: SGEMM, and one core's tile in float and in bfloat16"
bench bench/VevidoCore/bench_whisper_kernels 'BM_Sgemm|BM_BFloat16Tile'
if [[ -n ${OPENBLAS_CORETYPE:-} ]]; then
    # The environment forces OpenBLAS's kernels: the same SGEMM and encoder with its own choice.
    section "machine: SGEMM and tiny encoder with OPENBLAS_CORETYPE unset"
    env -u OPENBLAS_CORETYPE "$build/bench/VevidoCore/bench_whisper_kernels" \
        --benchmark_filter='BM_Sgemm/0|BM_SgemmTile/384|BM_Encoder/0/' \
        --benchmark_counters_tabular=true 2>/dev/null
fi

# The figures read as ratios run N times each, interleaved at random so that a burst of load
# elsewhere falls on both sides of a ratio, as JSON for the tables (which take medians, or for the
# decoder step each side's fastest run).
repeated() {
    echo --benchmark_repetitions="$1" --benchmark_enable_random_interleaving=true \
        --benchmark_format=json
}

section "kernels: this build beside one for this machine alone (QUILLORA_NATIVE=ON)"
if grep -q '^QUILLORA_NATIVE:BOOL=ON' "$build/CMakeCache.txt"; then
    echo "note: $build is itself built with QUILLORA_NATIVE=ON"
fi
if [[ ! -f $native/CMakeCache.txt ]]; then
    cmake -S "$here/.." -B "$native" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUILLORA_NATIVE=ON \
        -DQUILLORA_TESTS=OFF -DQUILLORA_BENCH=ON -DQUILLORA_FUZZ=OFF -DQUILLORA_SANITIZE=OFF >/dev/null
fi
cmake --build "$native" --target bench_whisper_kernels bench_decoding >/dev/null
# The two builds in turn, KERNEL_ROUNDS times (default 3), each time all threads and then one.
for ((round = 1; round <= ${KERNEL_ROUNDS:-3}; ++round)); do
    for side in portable native; do
        tree=$build
        [[ $side == native ]] && tree=$native
        "$tree/bench/VevidoCore/bench_whisper_kernels" \
            --benchmark_filter='BM_Mel|BM_Encoder/0/|BM_DecoderStep/0/200' --benchmark_repetitions=3 \
            --benchmark_format=json 2>/dev/null >"$scratch/kernels-$side-all-$round.json"
        taskset -c 0 "$tree/bench/VevidoCore/bench_whisper_kernels" \
            --benchmark_filter='BM_DecoderStep/0/200' --benchmark_repetitions=5 \
            --benchmark_format=json 2>/dev/null >"$scratch/kernels-$side-one-$round.json"
        "$tree/bench/RararozUvu/bench_decoding" \
            --benchmark_filter='BM_FilterAndSample|BM_DecodeWindow' --benchmark_repetitions=3 \
            --benchmark_format=json 2>/dev/null >"$scratch/kernels-$side-decoding-$round.json"
    done
done
python3 "$here/figure_tables.py" portable "$scratch"/kernels-*.json

section "decoder step beside memory read, on 1, 4 and 8 threads"
# One process per thread count, held to that many processors: the kernels' pool takes a thread
# per processor the process may run on.
steps=()
for threads in 1 4 8; do
    if ((threads <= $(nproc))); then
        taskset -c "0-$((threads - 1))" "$build/bench/VevidoCore/bench_whisper_kernels" \
            --benchmark_filter='BM_ReadDecoderWeights|BM_DecoderStep/[0-2]/200' \
            $(repeated 9) 2>/dev/null >"$scratch/step-$threads.json"
        steps+=("$scratch/step-$threads.json")
    fi
done
python3 "$here/figure_tables.py" step "${steps[@]}"

section "encoder window: bfloat16 products beside single precision"
bench bench/VevidoCore/bench_whisper_kernels 'BM_Encoder/' $(repeated 3) >"$scratch/encoder.json"
python3 "$here/figure_tables.py" encoder "$scratch/encoder.json"

section "tokenizer: markup with the English and the multilingual Whisper vocabularies"
bench bench/Tokenizers/bench_tokenizers 'BM_EncodeMarkupWhisper' $(repeated 5) \
    >"$scratch/markup.json"
python3 "$here/figure_tables.py" markup "$scratch/markup.json"

section "token cost: 100 tokens of one window, per token, beside the decoder step alone"
bench bench/RararozUvu/bench_decoding 'BM_DecodeWindow|BM_DecoderModelStep'

section "model load (fresh process) and peak memory over every shared clip"
bench bench/RararozUvu/bench_model_files 'BM_LoadFreshProcess|BM_PeakMemoryTranscribing'

section "warm path: 5 s clip, samples in memory to text"
bench bench/RararozUvu/bench_pipeline 'TranscribeSpeech' --benchmark_repetitions=3 \
    --benchmark_report_aggregates_only=true

if [[ -x $build/bench/Quillora/bench_dictation ]]; then
    section "dictation: end of a recording to its text, the Balanced model's shapes"
    bench bench/Quillora/bench_dictation 'Balanced'
fi

section "pool: the same work in jobs of 1 ms, 10 ms and one job, idle and half the processors busy"
bench bench/VevidoCore/bench_whisper_kernels 'BM_PoolSharing/(80|800|8000)/'

# Converted again whenever the converter is newer: how a file is laid out on disk shapes how its
# pages are first touched in a fresh process.
model=$scratch/tiny-en-synth
if [[ ! -d $model/TextDecoder.mlmodelc || $build/tools/quillora-convert -nt $model/TextDecoder.mlmodelc ]]; then
    rm -rf "$model"
    "$build/tools/quillora-convert" "$QUILLORA_SHARED_DIR/models/tiny-en-synth" "$model" >/dev/null
fi

section "cold command-line runs"
bash "$here/RararozUvu/cli_start_up.sh" "$model" 10 "$build/tools/quillora-cli"

section "long files: peak memory of a 1-minute and a 2-hour file"
bash "$here/RararozUvu/long_file_memory.sh" "$build/tools/quillora-cli" "$model" "$scratch/long"

section "template renders (one thread, kept on the last core)"
# A render takes microseconds: a move to another core in the middle of one costs more than the
# render, so the single-threaded benchmark stays on one core.
pin=()
if command -v taskset >/dev/null; then
    pin=(taskset -c "$(($(nproc) - 1))")
fi
"${pin[@]}" "$build/bench/Templates/bench_render" --benchmark_filter='BM_Render' \
    --benchmark_counters_tabular=true --benchmark_repetitions=10 \
    --benchmark_report_aggregates_only=true 2>/dev/null
