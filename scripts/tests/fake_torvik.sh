#!/bin/sh
# A stand-in for torvik whose behaviour FAKE_TORVIK_MODE picks: leave (a file in $TMPDIR),
# hang (with a child, until killed), linger (exits 0, its child still running), pass (the json
# report of a pass after FAKE_TORVIK_SLEEP seconds, delivered by FAKE_TORVIK_DELIVERED, "none"
# for null, with the warning FAKE_TORVIK_WARNING if set) or fail (the json report of a lost
# message, exit status 101). The pid of a child goes into $FAKE_TORVIK_PIDDIR/<own pid>.
suite_started='{"type":"suite","event":"started","test_count":1,"plim":"/fake/plim","version":"0.0.0"}'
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
    delivered="\"${FAKE_TORVIK_DELIVERED:-stream}\""
    [ "$delivered" = '"none"' ] && delivered=null
    warnings='[]'
    [ -n "$FAKE_TORVIK_WARNING" ] && warnings="[\"$FAKE_TORVIK_WARNING\"]"
    printf '%s\n' "$suite_started"
    printf '%s\n' '{"type":"test","event":"started","name":"fake_case"}'
    printf '%s\n' '{"type":"test","event":"ok","name":"fake_case","exec_time":0.5,"delivered_by":'"$delivered"',"stream_count":1,"hook_count":0,"timeline":[],"warnings":'"$warnings"',"error_outputs":[],"plim":"/fake/plim"}'
    printf '%s\n' '{"type":"suite","event":"ok","passed":1,"failed":0,"ignored":0,"filtered_out":0,"exec_time":0.5}'
    ;;
fail)
    printf '%s\n' "$suite_started"
    printf '%s\n' '{"type":"test","event":"started","name":"fake_case"}'
    printf '%s\n' '{"type":"test","event":"failed","name":"fake_case","exec_time":2.5,"message":"equality check failed: exactly-once invariant violated: stream_count=0 hook_count=0 (expected total=1)\nstream stdout: \"\"","file":"/src/scenario/exactly_once.cpp","line":172,"column":16,"stdout":"","delivered_by":null,"stream_count":0,"hook_count":0,"timeline":[{"offset_ms":0.0,"step":"listener","what":"started pid 7"},{"offset_ms":512.34,"step":"send","what":"exited 0"}],"warnings":["the listener exited by itself before the stop (exit status 1)"],"error_outputs":[{"call":"listener","tail":"Traceback (most recent call last):\nValueError: boom\n","truncated":true},{"call":"send","tail":"","truncated":false}],"plim":"/fake/plim"}'
    printf '%s\n' '{"type":"suite","event":"failed","passed":0,"failed":1,"ignored":0,"filtered_out":0,"exec_time":2.5}'
    exit 101
    ;;
*)
    echo "fake torvik: unknown FAKE_TORVIK_MODE '$FAKE_TORVIK_MODE'" >&2
    exit 64
    ;;
esac
