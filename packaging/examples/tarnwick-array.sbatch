#!/bin/sh
# A Slurm job array: four tasks, each turning one share of `list` into the
# one folder `turned`. Submit it from the folder that holds `list`, on a file
# system every node sees at the same path: sbatch tarnwick-array.sbatch
#SBATCH --job-name=tarnwick
#SBATCH --array=1-4
#SBATCH --cpus-per-task=2
#SBATCH --mem=2G
#SBATCH --output=reports/slurm-%A_%a.log
exec tarnwick-cli --rotate 90 --shard slurm --skip-existing --quiet \
  -j "${SLURM_CPUS_PER_TASK:-2}" --memory-budget 1024 \
  --report "reports/shard-$SLURM_ARRAY_TASK_ID.jsonl" -0 --files-from list -o turned
