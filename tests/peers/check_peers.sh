#!/usr/bin/env bash
# Manual self-check of the QuickFIX counterparts: starts qf-acceptor and provider-sim on free
# loopback ports, logs on to each with fix_probe.py, exercises market data, a few acceptor
# commands and the provider's order handling, and stops both. Prints "check_peers: OK" and
# exits 0 when all went as expected.
#
#   tests/peers/check_peers.sh [BIN_DIR]      (default: build-peers/bin of this tree)
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
bin=${1:-$root/build-peers/bin}
probe="$here/fix_probe.py"
dict="$here/FIX44.xml"
work=$(mktemp -d)
pids=()

cleanup() {
  exec 3>&- 2>/dev/null || true
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

fail() {
  echo "check_peers: FAILED: $*" >&2
  for f in "$work"/*.out "$work"/*.err; do
    [ -s "$f" ] && { echo "--- $f" >&2; tail -n 40 "$f" >&2; }
  done
  exit 1
}

# wait_for FILE REGEX [SECONDS]: waits until a line of FILE matches REGEX.
wait_for() {
  local deadline=$((SECONDS + ${3:-10}))
  until grep -qE "$2" "$1" 2>/dev/null; do
    [ $SECONDS -lt $deadline ] || fail "no line matching '$2' in $1"
    sleep 0.05
  done
}

md_request() {  # md_request MDREQID SYMBOL
  echo "send:35=V|262=$1|263=1|264=0|265=0|267=2|269=0|269=1|146=1|55=$2"
}

# --- qf-acceptor -------------------------------------------------------------------------
mkfifo "$work/acceptor.in"
"$bin/qf-acceptor" --port 0 --dict "$dict" --store "$work/store" \
  <"$work/acceptor.in" >"$work/acceptor.out" 2>"$work/acceptor.err" &
acceptor=$!
pids+=("$acceptor")
exec 3>"$work/acceptor.in"
wait_for "$work/acceptor.out" '^READY [0-9]+$'
port=$(awk '/^READY/ {print $2}' "$work/acceptor.out")

python3 "$probe" --port "$port" --sender ORLEQ2 --username ORLEQ2 --password secret \
  logon 'expect:35=A|' \
  "$(md_request R1 XAUUSD)" 'expect:|269=0|270=2650.10|271=5|269=1|270=2650.40|271=3|' \
  "$(md_request R2 REJECTED)" 'expect:58=Unknown symbol: REJECTED|' \
  'expect:35=8|' 'expect:35=AP|' 'expect:35=AE|' 'expect:112=PING|' \
  'send:35=5' 'expect:35=5|' >"$work/probe1.out" 2>&1 &
probe1=$!
pids+=("$probe1")
wait_for "$work/acceptor.out" '^LOGON ORLEQ->ORLEQ2$'
wait_for "$work/acceptor.out" '^APP_OUT .*\|35=Y\|'
for command in exec position trade 'testrequest PING'; do
  echo "$command" >&3
  wait_for "$work/acceptor.out" "^OK $command\$"
done
wait "$probe1" || fail "probe against qf-acceptor"
wait_for "$work/acceptor.out" '^LOGOUT ORLEQ->ORLEQ2$'
grep -q '^ADMIN_IN .*|553=ORLEQ2|554=secret|' "$work/acceptor.out" || fail "Logon not reported"

exec 3>&-  # standard input closes: the acceptor stops
wait "$acceptor" || fail "qf-acceptor exit status $?"
[ -f "$work/store/FIX.4.4-ORLEQ-ORLEQ2.seqnums" ] || fail "no file store written"

# --- provider-sim ------------------------------------------------------------------------
"$bin/provider-sim" --port 0 --rate 20 >"$work/provider.out" 2>"$work/provider.err" &
provider=$!
pids+=("$provider")
wait_for "$work/provider.out" '^provider-sim listening on 127\.0\.0\.1:[0-9]+$'
port=$(sed -n 's/^provider-sim listening on 127\.0\.0\.1:\([0-9]*\)$/\1/p' "$work/provider.out")

python3 "$probe" --port "$port" --sender ORLEQ2 --username ORLEQ2 \
  logon 'expect:35=A|' \
  "$(md_request Q1 XAUUSD)" 'expect:|262=Q1|268=2|269=0|270=26' 'expect:262=Q1|' 'expect:262=Q1|' \
  "$(md_request Q2 NOPE)" 'expect:58=Unknown symbol: NOPE|' \
  'send:35=5' 'expect:35=5|' >"$work/probe2.out" 2>&1 || fail "probe against provider-sim"
wait_for "$work/provider.out" '^logout ORLEQ2'
grep -q '^subscribe ORLEQ2 XAUUSD MDReqID=Q1$' "$work/provider.out" || fail "no subscribe line"
grep -q '^reject ORLEQ2 NOPE MDReqID=Q2' "$work/provider.out" || fail "no reject line"

# Trading, on a session of its own that starts at sequence number 1: a market order fills at
# once; a buy limit far below the market rests until a replace lifts it above the offer; the
# filled market order can no longer be canceled; then positions and trades. Reports carry
# their fields in tag order, which the expected fragments rely on.
now=$(date -u +%Y%m%d-%H:%M:%S.000)
python3 "$probe" --port "$port" --sender ORLEQ1 --username ORLEQ1 \
  logon 'expect:35=A|' \
  "send:35=D|11=M1|1=ACC1|55=XAUUSD|54=1|60=$now|38=1|40=1|59=0" \
  'expect:|11=M1|14=0|' 'expect:|11=M1|14=1|' \
  "send:35=D|11=L1|1=ACC1|55=XAUUSD|54=1|60=$now|38=2|40=2|44=1000.00|59=1" \
  'expect:|11=L1|14=0|' \
  "send:35=G|41=L1|11=L2|1=ACC1|55=XAUUSD|54=1|60=$now|38=2|40=2|44=9000.00|59=1" \
  'expect:|41=L1|44=9000.00|54=1|55=XAUUSD|' 'expect:|6=9000.00|11=L2|14=2|' \
  "send:35=F|41=M1|11=X1|1=ACC1|55=XAUUSD|54=1|60=$now|38=1" \
  'expect:|39=2|41=M1|58=Too late to cancel: the order is filled|102=0|434=1|' \
  "send:35=AN|710=P1|724=0|1=ACC1|581=1|715=${now:0:8}|60=$now" \
  'expect:|727=1|728=0|729=0|' 'expect:|703=TQ|704=3|705=0|710=P1|' \
  'send:35=AD|568=T1|569=0' 'expect:|748=2|749=0|750=0|' \
  'expect:|11=M1|' 'expect:|11=L2|' \
  'send:35=5' 'expect:35=5|' >"$work/probe3.out" 2>&1 || fail "trading probe against provider-sim"
! grep -q '|35=3|' "$work/probe3.out" || fail "provider-sim rejected a trading message"
grep -q '^order ORLEQ1 ClOrdID=M1 .* buy 1 XAUUSD market filled @ ' "$work/provider.out" ||
  fail "no fill line"
grep -q '^replace ORLEQ1 ClOrdID=L2 OrigClOrdID=L1 ' "$work/provider.out" || fail "no replace line"

kill -TERM "$provider"
wait "$provider" || fail "provider-sim exit status $?"

echo "check_peers: OK"
