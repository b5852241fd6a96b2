#!/bin/bash
# Audio: the reference CRAS server stands in for the host's sound server; the audio-server
# stand-in plays a short melody through an output stream of the audio service and records the
# server's microphone through an input stream, each stream with its queues, its I/O thread and
# its CRAS bridge. The WAV files (what was played, what the server received, what was
# recorded) and the logs go to $out.
set -euo pipefail
source "$(dirname "$0")/lib.sh"

build_targets cras_server audio_server

bin_cras="$build_dir/testing/cras_server/cras_server"
bin_audio="$build_dir/testing/audio_server/audio_server"
# Socket paths must stay short, whatever $out is.
sockets=$(mktemp -d /tmp/kel-cras.XXXXXX)
trap 'stop_all; rm -rf "$sockets"' EXIT
export CRAS_SOCKET_DIR=$sockets
export KEL_LOG_LEVEL=4  # the service's lines from info up

start_server() {  # log name, then the server's own options
  local log=$1
  shift
  rm -f "$sockets"/.cras_*
  "$bin_cras" --socket-dir "$sockets" --playback-dir "$out" "$@" -v 2>"$out/$log" &
  server_pid=$!
  pids+=($server_pid)
  wait_for_line "$out/$log" "serving in" >/dev/null
}

stop_server() {
  kill -TERM "$server_pid"
  wait "$server_pid" || true
  forget_pid "$server_pid"
}

melody="523.25:250,587.33:250,659.25:250,698.46:250,783.99:500,0:100,659.25:250,523.25:500"

step "The reference CRAS server (its log: $out/cras-server.log)"
start_server cras-server.log --tone 440
echo "serving in $sockets"

step "Playing a melody through an output stream (48 kHz stereo, 1056-frame periods)"
"$bin_audio" --play-notes "$melody" --played-wav "$out/melody.wav" 2>"$out/play.log" |
  tee "$out/play.txt"
stop_server
grep "stream 1 (playback)" "$out/cras-server.log"
"$bin_audio" --compare "$out/playback-1.wav" "$out/melody.wav" | tee "$out/play-compare.txt"
summarize "played a $(awk '{print $4}' "$out/play.txt" | tr -d '(') s melody through an output stream: the server's playback-1.wav matches melody.wav sample for sample"

step "Recording the server's microphone through an input stream (the server captures the melody)"
start_server cras-server-capture.log --capture-wav "$out/melody.wav"
"$bin_audio" --record "$out/recorded.wav" --seconds 3 2>"$out/record.log" | tee "$out/record.txt"
stop_server
"$bin_audio" --compare "$out/recorded.wav" "$out/melody.wav" | tee "$out/record-compare.txt"
summarize "recorded 3 s from the server's microphone through an input stream: recorded.wav is the melody, looped, sample for sample"

step "Recording the synthesised sources: the telephony busy tone and the FM tuner's 440 Hz"
"$bin_audio" --record "$out/busy-tone.wav" --seconds 2 --source telephony 2>"$out/busy.log" |
  tee "$out/busy.txt"
"$bin_audio" --record "$out/fm-440hz.wav" --seconds 1 --source fm 2>"$out/fm.log" |
  tee "$out/fm.txt"
summarize "recorded 2 s of the busy tone (busy-tone.wav) and 1 s of the 440 Hz tone (fm-440hz.wav) through input streams"
