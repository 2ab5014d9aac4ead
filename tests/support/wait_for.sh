# Sourced by the end-to-end scripts. wait_for COMMAND...: waits for the command to succeed,
# trying every tenth of a second up to $wait_limit seconds (30 unless set); the limit only guards
# against a hang.
wait_for() {
  local tries=$((${wait_limit:-30} * 10))
  until "$@" >/dev/null 2>&1; do
    ((--tries > 0)) || return 1
    sleep 0.1
  done
}
