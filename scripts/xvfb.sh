# Sourced: start_xvfb picks a free display number, starts Xvfb on it and exports DISPLAY;
# stop_xvfb ends it.
start_xvfb() {
  local n
  for n in $(seq 90 140); do
    [ -e "/tmp/.X$n-lock" ] || [ -e "/tmp/.X11-unix/X$n" ] && continue
    Xvfb ":$n" -screen 0 1024x768x24 -nolisten tcp >/dev/null 2>&1 &
    TILV2_XVFB_PID=$!
    for _ in $(seq 50); do
      [ -e "/tmp/.X11-unix/X$n" ] && { export DISPLAY=":$n"; return 0; }
      kill -0 "$TILV2_XVFB_PID" 2>/dev/null || break
      sleep 0.1
    done
  done
  echo "xvfb: could not start a display" >&2
  return 1
}
stop_xvfb() {
  [ -n "${TILV2_XVFB_PID:-}" ] && kill "$TILV2_XVFB_PID" 2>/dev/null
  TILV2_XVFB_PID=
}
