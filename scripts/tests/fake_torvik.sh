#!/bin/sh
# A stand-in for torvik whose behaviour FAKE_TORVIK_MODE picks: leave (a file in $TMPDIR),
# hang (with a child, until killed), linger (exits 0, its child still running), pass (the
# report of a pass after FAKE_TORVIK_SLEEP seconds, delivered by FAKE_TORVIK_DELIVERED, "none"
# for not said, with the warning FAKE_TORVIK_WARNING if set) or fail (the report of a lost
# message, exit status 101), in the words of torvik's pretty report. The pid of a child goes
# into $FAKE_TORVIK_PIDDIR/<own pid>.
case "$FAKE_TORVIK_MODE" in
leave)
    : >"$TMPDIR/stray-file"
    echo "fake torvik: left a stray file" >&2
    ;;
hang)
    sleep 600 &
    echo $! >"$FAKE_TORVIK_PIDDIR/$$"
    wait
    ;;
linger)
    sleep 600 &
    echo $! >"$FAKE_TORVIK_PIDDIR/$$"
    ;;
pass)
    sleep "${FAKE_TORVIK_SLEEP:-0}"
    printf 'running 1 case\ntest fake_case ... ok (0.500s)\n'
    [ "${FAKE_TORVIK_DELIVERED:-stream}" = none ] ||
        printf '  delivered by: %s\n' "${FAKE_TORVIK_DELIVERED:-stream}"
    [ -z "$FAKE_TORVIK_WARNING" ] || printf '  warning: %s\n' "$FAKE_TORVIK_WARNING"
    printf '\nresult: 1 passed, 0 failed, 0 skipped\n'
    ;;
fail)
    cat <<'REPORT'
running 1 case
test fake_case ... FAILED (2.500s)

failures:

---- fake_case ----
at /src/scenario/exactly_once.cpp:172:16
equality check failed: exactly-once invariant violated: stream_count=0 hook_count=0 (expected total=1)
stream stdout: ""
---- fake_case record ----
plim: /fake/plim
timeline:
    +    0.0 ms  listener  started pid 7
    +  512.3 ms  send  exited 0
warning: the listener exited by itself before the stop (exit status 1)
stderr of listener (truncated):
    Traceback (most recent call last):
    ValueError: boom

result: 0 passed, 1 failed, 0 skipped
REPORT
    exit 101
    ;;
*)
    echo "fake torvik: unknown FAKE_TORVIK_MODE '$FAKE_TORVIK_MODE'" >&2
    exit 64
    ;;
esac
