#!/bin/bash
# A devsim soak campaign as a Slurm job array. Each task of the array runs one shard of the
# campaign's seeds (devsim soak takes its shard from SLURM_ARRAY_TASK_ID and
# SLURM_ARRAY_TASK_COUNT) with its device roots in a folder of its own in the node's
# temporary folder, and writes its report (JSON lines) and JUnit file to a shared folder.
# The array's first task submits one merge job that runs once every task has ended,
# however it ended: devsim soak-report writes the campaign's summary (summary.txt) and
# JUnit file (campaign.xml) beside the reports, and the merge job fails when a seed failed
# or is missing.
#
#   SEEDS=100000 DAYS=1 sbatch --array=0-99 contrib/slurm/soak.sbatch
#
# The campaign, from the environment at submission (sbatch hands it on to the tasks):
#   DEVSIM    devsim, on a path that every node sees (default: devsim on the PATH)
#   SEEDS, FIRST, DAYS, SCHEDULE   devsim soak's --seeds, --first, --days and --schedule
#             (default 1000 seeds from 1, one device day each, fifo)
#   REPORTS   the shared folder of the reports (default: soak-JOBID in the folder of the
#             submission); a failed seed's recorded schedule lands there too
#SBATCH --job-name=devsim-soak
#SBATCH --array=0-99
#SBATCH --cpus-per-task=1
#SBATCH --output=devsim-soak-%A_%a.out
set -euo pipefail

if [ -z "${SLURM_ARRAY_TASK_ID:-}" ]; then
  echo "soak.sbatch runs as a task of a Slurm job array: sbatch --array=0-N $0" >&2
  exit 2
fi
devsim=${DEVSIM:-devsim}
reports=${REPORTS:-${SLURM_SUBMIT_DIR:-$PWD}/soak-$SLURM_ARRAY_JOB_ID}
mkdir -p "$reports"

if [ "$SLURM_ARRAY_TASK_ID" = "${SLURM_ARRAY_TASK_MIN:-0}" ]; then
  merge=$(printf 'cd %q && exec %q soak-report --junit campaign.xml shard-*.jsonl' "$reports" "$devsim")
  sbatch --parsable --job-name=devsim-soak-report --dependency="afterany:$SLURM_ARRAY_JOB_ID" \
    --output="$reports/summary.txt" --wrap "$merge" > "$reports/merge-job"
fi

# The seeds' device roots: node-local, and gone when the task ends.
TMPDIR=$(mktemp -d "${TMPDIR:-/tmp}/devsim-soak.XXXXXX")
export TMPDIR
trap 'rm -rf "$TMPDIR"' EXIT
cd "$reports"
"$devsim" soak --seeds "${SEEDS:-1000}" --first "${FIRST:-1}" --days "${DAYS:-1}" \
  --schedule "${SCHEDULE:-fifo}" \
  --report "shard-$SLURM_ARRAY_TASK_ID.jsonl" --junit "shard-$SLURM_ARRAY_TASK_ID.xml"
