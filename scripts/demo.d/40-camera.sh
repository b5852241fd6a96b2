#!/bin/bash
# pelo-camerad on a private system bus next to a stand-in for the host's power manager: the
# service on the bus, the HDMI volume and mute state followed, then the daemon again on emulated
# USB devices with cameras and a tap coming and going on the bus, a camera's own events and
# temperature reaching the bus, a firmware update with its progress on the bus, and the packet
# link's requests answered by the emulated camera.
# Logs go to $out.
set -euo pipefail
source "$(dirname "$0")/lib.sh"

build_targets pelo-camerad private-bus fake-power-manager camera_sim_program camera_link_bench

bin_bus="$build_dir/testing/dbus/private-bus"
bin_pm="$build_dir/testing/dbus/fake-power-manager"
bin_daemon="$build_dir/camerad/pelo-camerad"
bin_sim="$build_dir/testing/camera_sim/camera_sim"
bin_link_bench="$build_dir/bench/camera_link_bench"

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
wait_for_line "$out/pelo-camerad-usb.log" "Mount New Device Event"
busctl --address="$address" call ostrel.PeloUsbDeviceService /ostrel/PeloUsbDeviceService \
  ostrel.PeloUsbDeviceInterface GetCameras

step "A tap device and a memory stick are plugged in, then the camera and the stick are pulled out"
tap=$(sim plug tap | cut -d' ' -f2)
wait_for_line "$out/signals.log" "'Connected', 'Pelo_Tap'"
stick=$(sim plug memory-stick | cut -d' ' -f2)
wait_for_line "$out/pelo-camerad-usb.log" "OnUsbHotPlugEvent arrived. type = 0"
busctl --address="$address" call ostrel.PeloUsbDeviceService /ostrel/PeloUsbDeviceService \
  ostrel.PeloUsbDeviceInterface GetCameras
step "The camera at 5 speaks on its own: a device event, its temperature, then a broken header"
sim event 5 3 >/dev/null
wait_for_line "$out/signals.log" "DeviceEventReport ('video_start', byte 0x05)"
sim temperature 5 45 >/dev/null
wait_for_line "$out/signals.log" "SystemTemperatureChanged (45, byte 0x05)"
wait_for_line "$out/pelo-camerad-usb.log" "OnSystemTemperatureChanged temp 45 address 5"
sim raw 5 000000020801 >/dev/null  # a 6-byte header: logged, and the link reads on
sim event 5 4 >/dev/null
wait_for_line "$out/pelo-camerad-usb.log" "Read head error (actual_length: 6)"
wait_for_line "$out/signals.log" "DeviceEventReport ('video_stop', byte 0x05)"
summarize "the camera's event video_start and temperature 45 reached the bus as DeviceEventReport and SystemTemperatureChanged; a 6-byte header was logged and the next event still arrived"

step "A firmware update over the bus: fw.img.gz for the camera at 5, progress as UpdateStatusChanged"
fw_dir="$out/firmware"
rm -rf "$fw_dir"
mkdir -p "$fw_dir"
head -c 102400 /dev/urandom >"$fw_dir/fw.img"
fw_md5=$(md5sum "$fw_dir/fw.img" | cut -d' ' -f1)
gzip -f "$fw_dir/fw.img"
ls -l "$fw_dir"
busctl --address="$address" call ostrel.PeloUsbDeviceService /ostrel/PeloUsbDeviceService \
  ostrel.PeloUsbDeviceInterface UpdateFirmware sy "$fw_dir/fw.img.gz" 5
wait_for_line "$out/signals.log" "UpdateStatusChanged ('Succeeded', byte 0x05" 60 >/dev/null
grep -F "UpdateStatusChanged" "$out/signals.log" | sed -E 's/^.*UpdateStatusChanged/UpdateStatusChanged/' |
  tee "$out/update-signals.txt"
ota=$(sim ota 5)
echo "the camera: $ota"
grep -E "md5 sum|OTA (start|transfer|Verifing|Succeeded)" "$out/pelo-camerad-usb.log" | sed -E 's/^.*\] //'
echo "image md5 $fw_md5; left in $fw_dir:"
ls "$fw_dir"
progress_steps=$(grep -c "'InProgress'" "$out/update-signals.txt" || true)
chunks=$(sed -E 's/.* chunks=([0-9]+).*/\1/' <<<"$ota")
verdict=$(sed -E 's/.* verdict=([0-9]+).*/\1/' <<<"$ota")
if [[ -e "$fw_dir/fw.img" || ! -e "$fw_dir/fw.img.gz" || "$verdict" != 5 ]] ||
  ! grep -q "md5 sum $fw_md5" "$out/pelo-camerad-usb.log"; then
  echo "demo: the firmware update did not end as expected" >&2
  exit 1
fi
summarize "firmware update on the bus: fw.img.gz decompressed, its 102400 bytes sent to the camera at 5 in $chunks chunks with MD5 $fw_md5, which the camera checked (event 5); UpdateStatusChanged showed Ready, StartTransfer, $progress_steps InProgress steps up to 1.0, CheckMd5, Verifying, Succeeded (update-signals.txt); fw.img deleted, fw.img.gz kept"

sim unplug 5 >/dev/null
wait_for_line "$out/signals.log" "'Disconnected', 'Ai_Camera', byte 0x05"
sim unplug "$stick" >/dev/null
wait_for_line "$out/signals.log" "'Disconnected', 'Unknown'"
busctl --address="$address" call ostrel.PeloUsbDeviceService /ostrel/PeloUsbDeviceService \
  ostrel.PeloUsbDeviceInterface GetCameras
echo "(the tap is at address $tap)"
summarize "emulated USB: a camera at 5 and a tap at $tap were reported Connected, the camera Disconnected when pulled; the memory stick never became a managed device"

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
