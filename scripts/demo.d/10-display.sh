#!/bin/bash
# The display part. First three Android tasks get host windows through wayland.kel's display
# service and their layers are shown through the windows' layer processors on the reference host
# compositor, which draws what it is shown to a PNG. Graphic buffers (RGB and Android's two YUV
# layouts) are cropped and scaled, solid colours blended with their alpha, and every overlay layer
# cycles through three buffers; the same desktop again with software sync, where Android waits on
# a release fence per overlay buffer that the compositor's fenced releases signal. Then a
# scripted window manager drives the window set while the
# host moves, resizes, snaps, activates and closes windows: its reports, three pictures and the
# Wayland trace of one window's life. Last, Android's part end to end: the composer plug-in loaded
# through the module loader composes every vsync's frame of named layers into the tasks' windows
# while the host moves, resizes and closes them. Then host input: the compositor types, points,
# touches and plays a gamepad, and Android's input reader, in a process of its own, decodes what
# reaches it through the input queue. Logs and pictures go to $out.
set -euo pipefail
source "$(dirname "$0")/lib.sh"

build_targets kel-host-compositor kel-display-demo kel-window-demo kel-hwc-demo kel-input-demo \
  kel-input-reader

bin_compositor="$build_dir/testing/host_compositor/kel-host-compositor"
bin_demo="$build_dir/testing/display_demo/kel-display-demo"
bin_windows="$build_dir/testing/display_demo/kel-window-demo"
bin_hwc="$build_dir/testing/display_demo/kel-hwc-demo"
bin_input="$build_dir/testing/display_demo/kel-input-demo"
socket="$out/wayland-0"
shot="$out/desktop.png"
frames=120

step "The reference host compositor, a 640x400 output, every request recorded in compositor-requests.log"
"$bin_compositor" --socket "$socket" --width 640 --height 400 --screenshot "$shot" --verbose \
  >"$out/compositor-requests.log" 2>"$out/compositor.log" &
compositor_pid=$!
pids+=($compositor_pid)
wait_for_line "$out/compositor.log" "listening on"

step "Three windows asked for through the display service, their layers through the layer processors: $frames frames at 60 per second"
KEL_LOG_LEVEL=4 "$bin_demo" --socket "$socket" --frames "$frames" >"$out/display-demo.log" 2>&1 &
demo_pid=$!
pids+=($demo_pid)
wait_for_line "$out/display-demo.log" "frames shown" 20

step "The compositor draws its output"
kill -USR1 "$compositor_pid"
wait_for_line "$out/compositor.log" "wrote $shot"

step "Closing the windows, then the compositor"
stop_pid "$demo_pid"
stop_pid "$compositor_pid"

imports=$(grep -c "\.create_immed(" "$out/compositor-requests.log" || true)
commits=$(grep -c "wl_surface@[0-9]*\.commit()" "$out/compositor-requests.log" || true)
summarize "three windows (RGB and YUV buffers cropped and scaled, solid colours with alpha) drawn by the reference compositor: $shot"
summarize "$frames frames with 3 buffers cycling per overlay layer: $imports buffer imports (15 buffers), $commits surface commits"

step "The same desktop with software sync (debug.kel.hwc.sw_sync=true): a release fence for every overlay buffer, the compositor's fenced releases signalling 4 ms after it reports them"
mkdir -p "$out/sw-sync"
printf 'debug.kel.hwc.sw_sync=true\n' >"$out/sw-sync/build.prop"
"$bin_compositor" --socket "$out/sw-sync/wayland-0" --width 640 --height 400 --release fenced \
  --release-fence-delay-ms 4 >/dev/null 2>"$out/sw-sync/compositor.log" &
compositor_pid=$!
pids+=($compositor_pid)
wait_for_line "$out/sw-sync/compositor.log" "listening on"
KEL_PROPERTIES_FILE="$out/sw-sync/build.prop" KEL_LOG_LEVEL=4 "$bin_demo" \
  --socket "$out/sw-sync/wayland-0" --frames "$frames" >"$out/sw-sync/display-demo.log" 2>&1 &
demo_pid=$!
pids+=($demo_pid)
wait_for_line "$out/sw-sync/display-demo.log" "release fences handed out" 20
stop_pid "$demo_pid"
stop_pid "$compositor_pid"
summarize "software sync, $frames frames: $(grep "^kel-display-demo: .*release fences" "$out/sw-sync/display-demo.log" | sed 's/^kel-display-demo: //')"
summarize "software sync, the compositor: $(grep "explicit releases" "$out/sw-sync/compositor.log" | sed 's/^kel-host-compositor: //')"

step "A scripted window manager and host session: windows made, moved, resized, snapped, activated, closed"
KEL_LOG_LEVEL=6 "$bin_windows" --out "$out" | tee "$out/window-demo.log"
reports=$(grep -c "^window manager: " "$out/window-demo.log" || true)
summarize "window manager drove 3 windows through the display service; the host moved, resized, snapped, activated and closed them: $reports reports (window-demo.log), pictures windows-1.png, windows-2.png, windows-3.png"
summarize "$(grep "^kel-window-demo:" "$out/window-demo.log")"

step "One window's life on the wire (WAYLAND_DEBUG=client)"
KEL_LOG_LEVEL=6 WAYLAND_DEBUG=client "$bin_windows" --life >"$out/window-life.log" \
  2>"$out/window-life-trace.log"
window_requests=$(grep -c -- "-> \(wl_surface\|zcr_remote_surface_v2\|zaura_surface\)@" \
  "$out/window-life-trace.log" || true)
summarize "one window's life: $window_requests requests on its surfaces, traced in window-life-trace.log"

step "Android end to end: the composer plug-in through the module loader, frames at every vsync, the host moves, resizes and closes windows (WAYLAND_DEBUG=client)"
mkdir -p "$out/hwc"
printf 'ro.hardware.hwcomposer=kel\nro.sf.lcd_density=160\n' >"$out/hwc/build.prop"
KEL_PROPERTIES_FILE="$out/hwc/build.prop" KEL_LOG_LEVEL=6 WAYLAND_DEBUG=client "$bin_hwc" --out "$out/hwc" \
  >"$out/hwc/hwc-demo.log" 2>"$out/hwc/hwc-trace.log"
cat "$out/hwc/hwc-demo.log"
# One steady frame's requests, from the composer's prepare to the end of its set.
awk '/^kel-hwc-demo: frame 60$/ {on = 1} on {print} /^kel-hwc-demo: frame 60 done$/ {exit}' \
  "$out/hwc/hwc-trace.log" >"$out/hwc/frame-60-trace.log"
frame_requests=$(grep -c -- " -> " "$out/hwc/frame-60-trace.log" || true)
summarize "Android end to end (hwcomposer.kel via hw_get_module): pictures of the host desktop in $out/hwc: desktop-1-start.png, desktop-2-moved.png, desktop-3-resized.png, desktop-4-closed.png"
summarize "$(grep "^kel-hwc-demo: .*frames composed" "$out/hwc/hwc-demo.log")"
summarize "one frame's $frame_requests requests (WAYLAND_DEBUG=client) in $out/hwc/frame-60-trace.log; the whole run's in hwc-trace.log; window-manager reports in hwc-demo.log"

step "Host input reaches Android: the compositor types, points, touches and plays a gamepad; Android's input reader reads the queue in a process of its own"
KEL_LOG_LEVEL=4 "$bin_input" --out "$out" 2>"$out/input-demo-platform.log" | tee "$out/input-demo.log"
for device in keyboard pointer touch gamepad; do
  summarize "$(grep "^kel-input-demo: $device:" "$out/input-demo.log")"
done
summarize "$(grep "^kel-input-demo: .*records read in another process" "$out/input-demo.log") ($out)"
