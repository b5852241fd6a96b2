#!/bin/bash
# Audio: three processes, as on the device and its host. The reference CRAS server stands in
# for the host's sound server; the audio service (android.hardware.audio.service.kel) serves
# its devices factory; the audio-server stand-in, in a process of its own, opens the service's
# primary device, plays a short melody through an output stream and records the server's
# microphone through an input stream. The WAV files (what was played, what the server received,
# what was recorded), a picture of their waveforms and the logs go to $out.
set -euo pipefail
source "$(dirname "$0")/lib.sh"

build_targets cras_server audio_server android.hardware.audio.service.kel

bin_cras="$build_dir/testing/cras_server/cras_server"
bin_audio="$build_dir/testing/audio_server/audio_server"
root=$(realpath "$build_dir")  # where the platform's libraries are, as under "/"
bin_service="$root/audio/android.hardware.audio.service.kel"
# Socket paths must stay short, whatever $out is.
sockets=$(mktemp -d /tmp/kel-audio.XXXXXX)
mkdir -p "$sockets/cras" "$sockets/hidl"
trap 'stop_all; rm -rf "$sockets"' EXIT
export CRAS_SOCKET_DIR=$sockets/cras
export KEL_HIDL_SOCKET_DIR=$sockets/hidl
export KEL_LOG_LEVEL=4  # the service's lines from info up

start_server() {  # log name, then the server's own options
  local log=$1
  shift
  rm -f "$CRAS_SOCKET_DIR"/.cras_*
  "$bin_cras" --socket-dir "$CRAS_SOCKET_DIR" --playback-dir "$out" "$@" -v 2>"$out/$log" &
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
echo "serving in $CRAS_SOCKET_DIR"

step "The audio service in its own process (its log: $out/service.log)"
(cd "$root" && exec "$bin_service") 2>"$out/service.log" &
service_pid=$!
pids+=($service_pid)
echo "android.hardware.audio.service.kel running as process $service_pid"

step "Playing a melody through the service's primary device (48 kHz stereo, 1056-frame periods)"
"$bin_audio" --play-notes "$melody" --played-wav "$out/melody.wav" 2>"$out/play.log" |
  tee "$out/play.txt"
stop_server
grep "stream 1 (playback)" "$out/cras-server.log"
"$bin_audio" --compare "$out/playback-1.wav" "$out/melody.wav" | tee "$out/play-compare.txt"
summarize "played a $(awk '{print $4}' "$out/play.txt" | tr -d '(') s melody through the audio service's primary device (three processes: stand-in, service, CRAS server): the server's playback-1.wav matches melody.wav sample for sample"

step "Recording the server's microphone through an input stream (the server captures the melody)"
start_server cras-server-capture.log --capture-wav "$out/melody.wav"
"$bin_audio" --record "$out/recorded.wav" --seconds 3 2>"$out/record.log" | tee "$out/record.txt"
stop_server
"$bin_audio" --compare "$out/recorded.wav" "$out/melody.wav" | tee "$out/record-compare.txt"
summarize "recorded 3 s from the server's microphone through the service: recorded.wav is the melody, looped, sample for sample"

step "Recording the synthesised sources: the telephony busy tone and the FM tuner's 440 Hz"
"$bin_audio" --record "$out/busy-tone.wav" --seconds 2 --source telephony 2>"$out/busy.log" |
  tee "$out/busy.txt"
"$bin_audio" --record "$out/fm-440hz.wav" --seconds 1 --source fm 2>"$out/fm.log" |
  tee "$out/fm.txt"
summarize "recorded 2 s of the busy tone (busy-tone.wav) and 1 s of the 440 Hz tone (fm-440hz.wav) through input streams"

step "The service stops in order on SIGTERM; a picture of the waveforms"
kill -TERM "$service_pid"
wait "$service_pid" && echo "the service exited with status 0"
forget_pid "$service_pid"
# Each row labelled with its file and what it is, on one time axis in seconds; the rows after the
# first are compared with the melody (repeated) and marked red wherever they differ.
"$bin_audio" --waveform "$out/waveforms.png" \
  "$out/melody.wav=the melody the audio-server stand-in played" \
  "$out/playback-1.wav=what the CRAS server received from the service" \
  "$out/recorded.wav=the server's microphone (the melody, looped) recorded through the service"
summarize "waveforms.png: the melody as played, as the CRAS server received it and as recorded back, each row labelled, on a time axis in seconds; differences would be marked red (there are none)"
