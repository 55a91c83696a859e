#!/bin/sh
# Stand-in for the Azure command-line tool in tests and the lab; install it
# as a file named "az". Each call is recorded in the folder of the script:
#   calls/<n>.args  the arguments, each followed by a NUL byte
#   calls/<n>.home  the value of HOME
#   calls.log       one line per call: the sub-command's key
# The key is login1 (certificate login), login2 (-p login), logout, ns
# (name-server query), delete, create or add. The answer comes from the
# scenario files scenario/<key>.<what> beside the script (each optional):
#   .sleep  seconds to sleep first
#   .out    text copied to standard output
#   .big    a number of bytes of 64-byte lines written to standard output
#   .err    text copied to standard error
#   .exit   the exit code (default 0)
d=$(dirname "$0")
mkdir -p "$d/calls"
n=$(cat "$d/calls/count" 2>/dev/null || echo 0)
n=$((n + 1))
echo "$n" > "$d/calls/count"
printf '%s\0' "$@" > "$d/calls/$n.args"
printf '%s' "$HOME" > "$d/calls/$n.home"
key=unknown
case "$1" in
login)
    key=login1
    for a in "$@"; do [ "$a" = "-p" ] && key=login2; done
    ;;
logout) key=logout ;;
network)
    case "$4 $5" in
    "ns show") key=ns ;;
    "a delete") key=delete ;;
    "a create") key=create ;;
    "a add-record") key=add ;;
    esac
    ;;
esac
echo "$key" >> "$d/calls.log"
s="$d/scenario/$key"
[ -f "$s.sleep" ] && sleep "$(cat "$s.sleep")"
[ -f "$s.out" ] && cat "$s.out"
if [ -f "$s.big" ]; then
    yes 'xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx' | head -c "$(cat "$s.big")"
fi
[ -f "$s.err" ] && cat "$s.err" >&2
if [ -f "$s.exit" ]; then exit "$(cat "$s.exit")"; fi
exit 0
