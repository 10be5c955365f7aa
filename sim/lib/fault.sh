# `kelva-sim fault NAME KIND ARGS...`: faults injected into a running
# controller. The work happens inside the controller (controller-bin/fault).
# Sourced.

fault_main() {
  [ $# -ge 2 ] || die "fault needs a controller and a kind (see sim/README.md)."
  local name=$1
  shift
  controller_run "$name" env PATH=/usr/sbin:/usr/bin:/sbin:/bin SIM_DIR=/etc/.kelva-sim/sim \
    /bin/sh /etc/.kelva-sim/sim/controller-bin/fault "$@"
}
