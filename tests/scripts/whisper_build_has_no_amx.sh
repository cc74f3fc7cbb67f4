#!/usr/bin/env bash
# ggml's AMX matrix kernel (Intel Xeon from Sapphire Rapids on) crashes on quantized Whisper
# models at the first transcription, so the ggml we link must not hold it. The machine that
# runs this may have no AMX and never reach that path, so the library itself is read: neither
# the kernel's symbols nor any AMX instruction may be in it, whatever CPU built it.
#   whisper_build_has_no_amx.sh <libggml-cpu.a or .so>
set -euo pipefail
lib="$1"
if [ ! -f "$lib" ]; then
  echo "no ggml CPU library at $lib" >&2
  exit 1
fi
status=0
symbols=$(nm -C --defined-only "$lib" 2>/dev/null | grep -E 'ggml_backend_amx|ggml::cpu::amx' || true)
if [ -n "$symbols" ]; then
  echo "$lib holds ggml's AMX kernel:" >&2
  printf '%s\n' "$symbols" | head -n 20 >&2
  status=1
fi
# The tile instructions themselves, from any source file.
instructions=$(objdump -d --no-show-raw-insn "$lib" |
  grep -E -w 'ldtilecfg|sttilecfg|tileloadd|tileloaddt1|tilestored|tilezero|tilerelease|tdpbssd|tdpbsud|tdpbusd|tdpbuud|tdpbf16ps|tdpfp16ps' || true)
if [ -n "$instructions" ]; then
  echo "$lib holds AMX instructions:" >&2
  printf '%s\n' "$instructions" | head -n 20 >&2
  status=1
fi
[ "$status" -ne 0 ] || echo "$lib holds no AMX kernel or instruction"
exit "$status"
