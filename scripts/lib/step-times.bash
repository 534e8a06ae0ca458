# Wall times of the steps of a CI run. Sourced, not run. When
# HARBROOK_STEP_TIMES names a file (.ci/run sets it), each timed step appends
# one line "NAME<TAB>SECONDS<TAB>STATUS" to it; otherwise timing is a no-op
# beyond running the command.

# timed_step NAME COMMAND...: runs COMMAND, records its wall time under NAME
# and returns its exit status.
timed_step() {
    local name=$1
    shift
    local began=$SECONDS rc=0
    "$@" || rc=$?
    if [[ -n ${HARBROOK_STEP_TIMES:-} ]]; then
        printf '%s\t%d\t%s\n' "$name" "$((SECONDS - began))" \
            "$([[ $rc == 0 ]] && echo ok || echo "failed ($rc)")" >>"$HARBROOK_STEP_TIMES"
    fi
    return "$rc"
}
