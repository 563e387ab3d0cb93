#!/usr/bin/env bash
# One large text file through the whole CLI job: wall seconds and peak resident set.
#
#   bench/long_text_file.sh BUILD_DIR [MEGABYTES] [TYPES]
#
# BUILD_DIR is a Release tree with the targets larkspan and larkspan-synth built. The file joins
# generated notes (seed 20260806, each followed by a blank line) until it holds MEGABYTES MiB
# (default 100): about 18,000 lines per MiB, 13,500 of them with text. TYPES is the --types list
# (default: the six categories the model never produces; "all" runs every category). The file is
# written once per size into ${LARKSPAN_BENCH_DIR:-/tmp/larkspan-long-text}; each run goes to a
# fresh scratch folder, removed afterwards.
set -euo pipefail

build=${1:?usage: bench/long_text_file.sh BUILD_DIR [MEGABYTES] [TYPES]}
megabytes=${2:-100}
types=${3:-PATIENT_ID,PROVIDER,FACILITY,URL,DEVICE_ID,QUASI_IDENTIFIER}
work=${LARKSPAN_BENCH_DIR:-/tmp/larkspan-long-text}
input="$work/input_${megabytes}mb"
mkdir -p "$input"

if [[ ! -s "$input/notes.txt" ]]; then
  # More documents than needed; the text stops at the size.
  documents=$(( megabytes * 1024 * 1024 / 300 ))
  # head stops the generator early; its broken pipe is expected.
  { "${LARKSPAN_SYNTH:-$build/tools/larkspan-synth}" --seed 20260806 --documents "$documents" |
      jq -j '.text + "\n\n"' | head -c $(( megabytes * 1024 * 1024 )) > "$input/notes.txt.part"; } || true
  # End on a whole line.
  python3 - "$input/notes.txt.part" <<'PY'
import sys
path = sys.argv[1]
data = open(path, "rb").read()
open(path, "wb").write(data[: data.rfind(b"\n") + 1])
PY
  mv "$input/notes.txt.part" "$input/notes.txt"
fi

scratch=$(mktemp -d /tmp/larkspan-long-text-run-XXXXXX)
trap 'rm -rf "$scratch"' EXIT
type_options=()
[[ "$types" != all ]] && type_options=(--types "$types")
export LARKSPAN_PRIVATE_ROOT="$scratch/private"
status=0
/usr/bin/time -v -o "$scratch/time.txt" \
  "$build/bin/larkspan" deidentify "$input" -o "$scratch/out" --no-key-persist "${type_options[@]}" \
  > "$scratch/stdout.txt" 2>&1 || status=$?
echo "input: $(wc -c < "$input/notes.txt") bytes, $(wc -l < "$input/notes.txt") lines; types: $types; exit $status"
grep -E "Elapsed \(wall|Maximum resident|User time|System time" "$scratch/time.txt"
tail -n 3 "$scratch/stdout.txt"
