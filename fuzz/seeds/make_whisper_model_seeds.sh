#!/usr/bin/env bash
# Writes the seeds of the whisper_model fuzz target with make-test-model from a build folder
# (default build/). Each is as small as whisper.cpp allows: the token embedding of 51864 rows
# takes nearly all of it, so the state is narrow and most of the vocabulary is left out.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
tool="${1:-$root/build}/tools/make-test-model/make-test-model"
out="$root/fuzz/corpus/whisper_model"
mkdir -p "$out"
small=(--state 2 --heads 1 --audio-ctx 16 --text-ctx 16 --vocab-tokens 128)
"$tool" "${small[@]}" --end-of-text --mels 8 "$out/f16-end-of-text"
"$tool" "${small[@]}" --word " hello" --multilingual --mels 128 "$out/f16-multilingual-word"
"$tool" --state 32 --heads 2 --audio-ctx 16 --text-ctx 16 --vocab-tokens 128 --mels 8 \
  --type q4_0 --end-of-text "$out/q4_0-end-of-text"
