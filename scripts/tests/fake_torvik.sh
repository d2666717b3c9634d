#!/bin/sh
# A stand-in for torvik whose misbehaviour FAKE_TORVIK_MODE picks: leave (a file in $TMPDIR),
# hang (with a child, until killed) or linger (exits 0, its child still running). The pid of
# the child goes into $FAKE_TORVIK_PIDDIR/<own pid>.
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
*)
    echo "fake torvik: unknown FAKE_TORVIK_MODE '$FAKE_TORVIK_MODE'" >&2
    exit 64
    ;;
esac
