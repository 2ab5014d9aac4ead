# Sourced by the test scripts. wait_for COMMAND [ARG...] waits up to 60 s for the command to
# succeed, trying it again every 0.1 s; the limit only guards against a hang.
wait_for() {
  local tries=600
  until "$@" >/dev/null 2>&1; do
    ((--tries > 0)) || return 1
    sleep 0.1
  done
}
