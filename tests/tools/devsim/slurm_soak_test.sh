#!/bin/bash
# A soak campaign on a real Slurm: starts munge, slurmctld and slurmd on this machine from a
# configuration generated in a temporary folder (one node, "localhost"; Linux process
# tracking, so no cgroups), submits contrib/slurm/soak.sbatch as a job array of 4 shards,
# waits for the array and the merge job it submits, and compares the merged summary and
# every seed's trace with one process that runs the same seeds. It stops every daemon it
# started. Where Slurm cannot start (not root, not installed, a daemon that does not come
# up) it says why and exits 77 (skipped).
#   slurm_soak_test.sh SOAK.sbatch   (DEVSIM set to the devsim command)
set -u
sbatch_script=$1
: "${DEVSIM:?DEVSIM names the devsim command}"

skip() {
  echo "skipped: $1"
  exit 77
}
fail() {
  echo "FAILED: $1"
  exit 1
}

[ "$(id -u)" = 0 ] || skip "not root: slurmd starts each job as its user, which needs root"
for program in munged mungekey slurmctld slurmd sbatch squeue scontrol sinfo; do
  command -v "$program" >/dev/null ||
    skip "$program is not installed (apt-get install slurm-wlm munge)"
done

work=$(mktemp -d /tmp/devsim-slurm.XXXXXX)
chmod 755 "$work"
daemons=()
stop() {
  # Jobs first (their steps are slurmd's), then the daemons, last started first.
  if [ -n "${SLURM_CONF:-}" ] && scontrol ping >/dev/null 2>&1; then
    scancel --quiet --user=root 2>/dev/null
    for _ in $(seq 100); do [ -z "$(squeue -h 2>/dev/null)" ] && break; sleep 0.2; done
  fi
  for ((i = ${#daemons[@]} - 1; i >= 0; i--)); do kill "${daemons[i]}" 2>/dev/null; done
  for pid in "${daemons[@]}"; do wait "$pid" 2>/dev/null; done
  rm -rf "$work"
}
trap stop EXIT

# Waits up to SECONDS for a command to succeed.
await() {
  local seconds=$1
  shift
  for _ in $(seq $((seconds * 5))); do
    "$@" >/dev/null 2>&1 && return 0
    sleep 0.2
  done
  return 1
}

# Two TCP ports nobody listens on, from a range the kernel does not hand out by itself.
listening=$(awk 'NR > 1 { split($2, a, ":"); print strtonum("0x" a[2]) }' /proc/net/tcp /proc/net/tcp6 2>/dev/null)
ports=()
for port in $(shuf -i 20000-30000 -n 50); do
  grep -qx "$port" <<<"$listening" || ports+=("$port")
  [ ${#ports[@]} = 2 ] && break
done

mkdir -p "$work/munge-key" "$work/munge" "$work/state" "$work/spool" "$work/log" "$work/reports"
chmod 700 "$work/munge-key"
mungekey --create --keyfile="$work/munge-key/munge.key" || skip "mungekey cannot make a key"
munged -F --key-file="$work/munge-key/munge.key" --socket="$work/munge/munge.socket" \
  --pid-file="$work/munge/munged.pid" --seed-file="$work/munge/munged.seed" \
  >"$work/log/munged.log" 2>&1 &
daemons+=($!)
await 30 test -S "$work/munge/munge.socket" ||
  skip "munged does not start: $(tail -3 "$work/log/munged.log" | tr '\n' ' ')"

cpus=$(nproc)
[ "$cpus" -gt 4 ] && cpus=4
cat >"$work/slurm.conf" <<CONF
ClusterName=devsimsoak
SlurmctldHost=localhost
SlurmctldPort=${ports[0]}
SlurmdPort=${ports[1]}
SlurmUser=root
SlurmdUser=root
AuthType=auth/munge
AuthInfo=socket=$work/munge/munge.socket
CredType=cred/munge
StateSaveLocation=$work/state
SlurmdSpoolDir=$work/spool
SlurmctldPidFile=$work/slurmctld.pid
SlurmdPidFile=$work/slurmd.pid
SlurmctldLogFile=$work/log/slurmctld.log
SlurmdLogFile=$work/log/slurmd.log
PlugStackConfig=$work/plugstack.conf
ProctrackType=proctrack/linuxproc
TaskPlugin=task/none
JobAcctGatherType=jobacct_gather/none
AccountingStorageType=accounting_storage/none
JobCompType=jobcomp/none
MpiDefault=none
MailProg=/bin/true
SelectType=select/cons_tres
SelectTypeParameters=CR_Core
SlurmdParameters=config_overrides
ReturnToService=2
NodeName=localhost CPUs=$cpus State=UNKNOWN
PartitionName=soak Nodes=localhost Default=YES MaxTime=INFINITE State=UP
CONF
: >"$work/plugstack.conf"
export SLURM_CONF=$work/slurm.conf
slurmctld -D -i >"$work/log/slurmctld.out" 2>&1 &
daemons+=($!)
slurmd -D -N localhost >"$work/log/slurmd.out" 2>&1 &
daemons+=($!)
idle() { [ "$(sinfo -h -o %t 2>/dev/null)" = idle ]; }
await 60 idle || skip "Slurm does not start: $(tail -3 "$work/log/slurmctld.log" "$work/log/slurmd.log" | tr '\n' ' ')"

# The campaign: 4 shards of 7 seeds (blocks of 2, 2, 2 and 1).
campaign=(--seeds 7 --first 31 --days 0.005)
SEEDS=7 FIRST=31 DAYS=0.005 REPORTS=$work/reports DEVSIM=$DEVSIM \
  sbatch --wait --quiet --array=0-3 --chdir="$work" --output="$work/log/task-%a.out" "$sbatch_script"
array_status=$?
for task in 0 1 2 3; do
  [ -s "$work/reports/shard-$task.jsonl" ] || {
    cat "$work/log/task-$task.out" 2>/dev/null
    fail "the array's task $task wrote no report (sbatch --wait: $array_status)"
  }
done
[ "$array_status" = 0 ] || fail "a task of the array failed: $(cat "$work"/log/task-*.out)"
[ -s "$work/reports/merge-job" ] || fail "the array's first task submitted no merge job"
merge=$(cat "$work/reports/merge-job")
merged() { [ -z "$(squeue -h -j "$merge" 2>/dev/null)" ] && [ -s "$work/reports/summary.txt" ]; }
await 300 merged || fail "the merge job $merge did not end: $(squeue)"
[ -s "$work/reports/campaign.xml" ] || fail "the merge job wrote no JUnit file"

"$DEVSIM" soak "${campaign[@]}" --report "$work/one.jsonl" >/dev/null 2>"$work/log/one.err" ||
  fail "the one-process run failed: $(cat "$work/log/one.err")"
"$DEVSIM" soak-report "$work/one.jsonl" >"$work/one-summary.txt" || fail "soak-report of the one-process run"

summary=$work/reports/summary.txt
grep -q "^devsim soak-report: 7 seeds of 7 (seeds 31 to 37, .*) in 4 reports: 7 passed, 0 failed$" "$summary" ||
  fail "the merged summary: $(cat "$summary")"
! grep -q "^missing\|^ran " "$summary" || fail "the merged summary: $(cat "$summary")"
totals() { sed -n '2,/slowest seeds/p' "$1" | grep -v 'slowest seeds'; }
diff <(totals "$work/one-summary.txt") <(totals "$summary") ||
  fail "the merged totals differ from the one-process run's"
traces() { sed 's/.*"seed":\([0-9]*\),.*"trace_hash":"\([0-9a-f]*\)","trace_events":\([0-9]*\),.*/\1 \2 \3/' "$@" | sort -n; }
diff <(traces "$work/one.jsonl") <(traces "$work"/reports/shard-*.jsonl) ||
  fail "a seed's trace differs between its shard and the one-process run"
echo "passed: 4 shards on Slurm ran the 7 seeds of one process, the same runs, merged to the same totals"
