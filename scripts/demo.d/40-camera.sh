#!/bin/bash
# pelo-camerad on a private system bus next to a stand-in for the host's power manager: the
# service on the bus, the HDMI volume and mute state followed, then the daemon again on emulated
# USB devices driven with pelo-cameractl: list, info, PTZ, mode, the camera's own events and
# temperature seen by monitor, a log export, a firmware update with its progress bar in a
# terminal, a camera pulled out during a query; and the packet link's requests answered by the
# emulated camera.
# Logs go to $out.
set -euo pipefail
source "$(dirname "$0")/lib.sh"

build_targets pelo-camerad pelo-cameractl private-bus fake-power-manager camera_sim_program \
  camera_link_bench

bin_bus="$build_dir/testing/dbus/private-bus"
bin_pm="$build_dir/testing/dbus/fake-power-manager"
bin_daemon="$build_dir/camerad/pelo-camerad"
bin_sim="$build_dir/testing/camera_sim/camera_sim"
bin_link_bench="$build_dir/bench/camera_link_bench"
bin_ctl="$build_dir/camerad/ctl/pelo-cameractl"

step "A private system bus"
exec {bus_out}< <(exec "$bin_bus")
pids+=($!)
read -r -u "$bus_out" address
export DBUS_SYSTEM_BUS_ADDRESS=$address
echo "DBUS_SYSTEM_BUS_ADDRESS=$address"

step "The host's power manager (stand-in), HDMI volume 25"
"$bin_pm" 25 >"$out/power-manager.log" 2>&1 &
pids+=($!)
wait_for_line "$out/power-manager.log" "serving org.chromium.PowerManager"

step "pelo-camerad -v (log lines go to standard error, here $out/pelo-camerad.log)"
"$bin_daemon" -v 2>"$out/pelo-camerad.log" &
daemon_pid=$!
pids+=($daemon_pid)
for _ in $(seq 50); do
  busctl --address="$address" status ostrel.PeloUsbDeviceService >/dev/null 2>&1 && break
  sleep 0.1
done
busctl --address="$address" list --no-pager | grep -E "NAME|ostrel|PowerManager"
wait_for_line "$out/pelo-camerad.log" "Pelo AI camera service start"
wait_for_line "$out/pelo-camerad.log" "Signal HdmiVolumeChanged connected"
wait_for_line "$out/pelo-camerad.log" "OnHdmiVolumeChanged 25"
summarize "pelo-camerad owns ostrel.PeloUsbDeviceService on a private system bus and read HDMI volume 25"

step "The service on the bus"
busctl --address="$address" introspect --no-pager ostrel.PeloUsbDeviceService \
  /ostrel/PeloUsbDeviceService ostrel.PeloUsbDeviceInterface | tee "$out/introspection.txt"

step "GetCameras (no camera attached yet)"
busctl --address="$address" call ostrel.PeloUsbDeviceService /ostrel/PeloUsbDeviceService \
  ostrel.PeloUsbDeviceInterface GetCameras

step "The HDMI volume changes to 40, then the output is muted and unmuted"
pm_call() {
  busctl --address="$address" call org.chromium.PowerManager /org/chromium/PowerManager \
    kel.testing.FakePowerManager "$@"
}
pm_call SetHdmiVolume i 40
wait_for_line "$out/pelo-camerad.log" "OnHdmiVolumeChanged 40"
pm_call SetHdmiMute b true
wait_for_line "$out/pelo-camerad.log" "OnHdmiVolumeMuted 1"
pm_call SetHdmiMute b false
wait_for_line "$out/pelo-camerad.log" "OnHdmiVolumeMuted 0"
summarize "it followed the HDMI volume to 40, then mute on and off"

step "Stopping pelo-camerad with SIGTERM"
kill -TERM "$daemon_pid"
status=0
wait "$daemon_pid" || status=$?
forget_pid "$daemon_pid"
echo "pelo-camerad exited with status $status"
if busctl --address="$address" status ostrel.PeloUsbDeviceService >/dev/null 2>&1; then
  echo "demo: the service name is still owned" >&2
  exit 1
fi
echo "ostrel.PeloUsbDeviceService is gone from the bus"
summarize "SIGTERM stopped it with status $status and the name left the bus"

step "Cameras: pelo-camerad again, on emulated USB devices (a camera is plugged in at address 5)"
gdbus monitor --address "$address" --dest ostrel.PeloUsbDeviceService >"$out/signals.log" 2>&1 &
pids+=($!)
wait_for_line "$out/signals.log" "does not have an owner" >/dev/null
"$bin_sim" --socket "$out/sim.sock" --device camera@5 -- "$bin_daemon" -v \
  2>"$out/pelo-camerad-usb.log" &
sim_pid=$!
pids+=($sim_pid)
wait_for_line "$out/signals.log" "is owned by"
sim() { "$bin_sim" --socket "$out/sim.sock" --send "$*"; }
ctl() { "$bin_ctl" "$@"; }
wait_for_line "$out/pelo-camerad-usb.log" "Mount New Device Event"

step "pelo-cameractl monitor (in the background, as JSON) watches the service's signals"
"$bin_ctl" --json monitor >"$out/monitor.jsonl" 2>&1 &
monitor_pid=$!
pids+=($monitor_pid)
sleep 0.5

step "A tap device and a memory stick are plugged in"
tap=$(sim plug tap | cut -d' ' -f2)
wait_for_line "$out/signals.log" "'Connected', 'Pelo_Tap'"
stick=$(sim plug memory-stick | cut -d' ' -f2)
wait_for_line "$out/pelo-camerad-usb.log" "OnUsbHotPlugEvent arrived. type = 0"

step "pelo-cameractl list"
ctl list | tee "$out/list.txt"
ctl --json list >"$out/list.json"

step "pelo-cameractl info 5"
ctl info 5

step "pelo-cameractl ptz 5, then ptz 5 --pan 12.5 --zoom 2, then ptz 5 again"
ctl ptz 5
ctl ptz 5 --pan 12.5 --zoom 2
ptz=$(ctl ptz 5)
echo "$ptz"
[[ "$ptz" == "zoom=2 pan=12.5 tilt=0" ]] || { echo "demo: PTZ not set: $ptz" >&2; exit 1; }

step "pelo-cameractl mode 5 gallery, then mode 5"
ctl mode 5 gallery
mode=$(ctl mode 5)
echo "$mode"
[[ "$mode" == "GALLERY_VIEW" ]] || { echo "demo: mode not set: $mode" >&2; exit 1; }
summarize "pelo-cameractl listed the camera at 5 and the tap at $tap, read the camera's identity, set PTZ (pan 12.5, zoom 2) and gallery view and read them back"

step "The camera at 5 speaks on its own: a device event and its temperature, seen by monitor"
sim event 5 3 >/dev/null
sim temperature 5 45 >/dev/null
wait_for_line "$out/monitor.jsonl" '"event":"video_start"'
wait_for_line "$out/monitor.jsonl" '"temperature":45'

step "pelo-cameractl export-log 5 -o $out/camera.log"
ctl export-log 5 -o "$out/camera.log"
echo "$(wc -l <"$out/camera.log") lines; the last: $(tail -1 "$out/camera.log")"
summarize "monitor saw the camera's event video_start and temperature 45 (monitor.jsonl); the camera's log was exported and copied to camera.log"

step "pelo-cameractl update 5 fw.img.gz, in a terminal (tmux) as a person would run it"
fw_dir="$out/firmware"
rm -rf "$fw_dir"
mkdir -p "$fw_dir"
head -c 102400 /dev/urandom >"$fw_dir/fw.img"
fw_md5=$(md5sum "$fw_dir/fw.img" | cut -d' ' -f1)
gzip -f "$fw_dir/fw.img"
session="pelo-demo-$$"
tmux kill-session -t "$session" 2>/dev/null || true
tmux new-session -d -s "$session" -x 100 -y 12
tmux send-keys -t "$session" \
  "DBUS_SYSTEM_BUS_ADDRESS='$address' '$bin_ctl' update 5 '$fw_dir/fw.img.gz'; echo \"exit status \$?\"" Enter
# The update's own exit line, not the command typed (which also says "exit status").
for _ in $(seq 600); do
  tmux capture-pane -p -t "$session" >"$out/update-terminal.txt"
  grep -qE '^exit status [0-9]+' "$out/update-terminal.txt" && break
  sleep 0.1
done
tmux kill-session -t "$session"
cat "$out/update-terminal.txt" | sed '/^$/d'
update_status=$(grep -oE '^exit status [0-9]+' "$out/update-terminal.txt" | grep -oE '[0-9]+$' || echo "?")
ota=$(sim ota 5)
echo "the camera: $ota"
verdict=$(sed -E 's/.* verdict=([0-9]+).*/\1/' <<<"$ota")
if [[ "$update_status" != 0 || "$verdict" != 5 ]] || ! grep -q "Succeeded .*100%" "$out/update-terminal.txt" ||
  ! grep -q "md5 sum $fw_md5" "$out/pelo-camerad-usb.log"; then
  echo "demo: the firmware update did not end as expected" >&2
  exit 1
fi
grep -F "UpdateStatusChanged" "$out/signals.log" | sed -E 's/^.*UpdateStatusChanged/UpdateStatusChanged/' \
  >"$out/update-signals.txt"
summarize "pelo-cameractl update in a terminal: fw.img.gz (102400 bytes, MD5 $fw_md5) sent to the camera at 5, which checked it; the progress bar ended at Succeeded 100% and the command exited 0 (update-terminal.txt)"

step "The camera at 5 is pulled out while pelo-cameractl waits for its PTZ"
sim answer 5 silent >/dev/null
start=$(date +%s%N)
ctl ptz 5 >"$out/unplugged-query.txt" 2>&1 &
query_pid=$!
sleep 0.3
sim unplug 5 >/dev/null
query_status=0
wait "$query_pid" || query_status=$?
took_ms=$(( ($(date +%s%N) - start) / 1000000 ))
cat "$out/unplugged-query.txt"
echo "pelo-cameractl ptz 5 exited with status $query_status after ${took_ms} ms"
wait_for_line "$out/signals.log" "'Disconnected', 'Ai_Camera', byte 0x05"
if ((query_status != 1)); then
  echo "demo: the query on the pulled camera did not fail as it should" >&2
  exit 1
fi
summarize "a camera pulled out during a PTZ query: pelo-cameractl got the failure answer after ${took_ms} ms (status 1), not a hang"

sim unplug "$stick" >/dev/null
wait_for_line "$out/signals.log" "'Disconnected', 'Unknown'"
ctl list
kill -INT "$monitor_pid"
wait "$monitor_pid" || true
forget_pid "$monitor_pid"
echo "monitor saw $(wc -l <"$out/monitor.jsonl") signals"

step "Stopping the simulator, which stops pelo-camerad with SIGTERM"
usb_status=0
sim quit >/dev/null
wait "$sim_pid" || usb_status=$?
forget_pid "$sim_pid"
echo "pelo-camerad exited with status $usb_status"
summarize "the simulator stopped pelo-camerad with status $usb_status (bus signals in signals.log)"
if ((status == 0)); then status=$usb_status; fi

step "The packet link in process: requests answered by an emulated camera, framing against raw transfers"
umockdev-wrapper "$bin_link_bench" --benchmark_min_time=0.2 2>/dev/null |
  tee "$out/camera-link-bench.txt" | grep -E "median|x \(|round trips"
ratio=$(grep -oE "[0-9.]+x \(target <= 1.2x\)" "$out/camera-link-bench.txt" || echo "?")
trips=$(grep -oE "round trips: [0-9]+" "$out/camera-link-bench.txt" | grep -oE "[0-9]+$" || echo "?")
summarize "packet link: the emulated camera answered $trips requests per second through the real libusb; WritePacket took $ratio the time of raw transfers of the same bytes"
exit "$status"
