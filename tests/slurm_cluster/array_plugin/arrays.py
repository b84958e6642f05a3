"""Test plugin for the Slurm work of the flow runner on the local cluster: its one Slurm block submits an
array job whose size, failing tasks, task duration and time limit come from the plugin's configuration
(set them with `python -m keltohost run --config tasks=500 ...`); its second action counts the tasks that
wrote their result."""

from __future__ import annotations

import os

from KeltoAPI.plugins import Plugin, PluginConfig, PluginVariable, SlurmBlock, VariableTypes

plugin = Plugin()

settings = PluginConfig(
    name="Array settings",
    description="The array job the block submits.",
    variables=[
        PluginVariable("tasks", "Tasks", "Number of array tasks", VariableTypes.INTEGER, 30),
        PluginVariable("throttle", "Throttle", "Tasks running at once", VariableTypes.INTEGER, 16),
        PluginVariable("failing", "Failing tasks", "Task ids that exit 3, comma-separated", VariableTypes.STRING, ""),
        PluginVariable("seconds", "Seconds", "How long each task sleeps", VariableTypes.STRING, "0.2"),
        PluginVariable("timeLimit", "Time limit", "sbatch --time of the tasks (empty: none)", VariableTypes.STRING, ""),
    ],
    id="array",
)
plugin.addConfig(settings)

TASK_SCRIPT = """#!/bin/bash
#SBATCH --output=task_%a.out
#SBATCH --error=task_%a.err
echo "task $SLURM_ARRAY_TASK_ID"
sleep {seconds}
case ",{failing}," in
    *",$SLURM_ARRAY_TASK_ID,"*) echo "point $SLURM_ARRAY_TASK_ID diverged" >&2; exit 3 ;;
esac
touch result_$SLURM_ARRAY_TASK_ID
"""


def submitArray(block: SlurmBlock) -> None:
    config = block.config
    tasks = int(config["tasks"])
    folder = block.unique_block_dir_local
    os.makedirs(folder, exist_ok=True)
    script = os.path.join(folder, "array.sh")
    with open(script, "w", encoding="utf-8") as handle:
        handle.write(TASK_SCRIPT.format(seconds=float(config["seconds"]), failing=str(config["failing"])))
    arguments = [f"--array=0-{tasks - 1}%{int(config['throttle'])}", "--job-name=arrays"]
    if config["timeLimit"]:
        arguments.append(f"--time={config['timeLimit']}")
    assert block.remote is not None
    jobID = block.remote.submitJob(script, arguments=arguments)
    print(f"submitted array job {jobID} with {tasks} tasks")


def countResults(block: SlurmBlock) -> None:
    written = [name for name in os.listdir(block.unique_block_dir_local) if name.startswith("result_")]
    block.setOutput("results", len(written))


arrayBlock = SlurmBlock(
    name="Array job",
    description="Submits one array job and counts the tasks that wrote a result.",
    initialAction=submitArray,
    finalAction=countResults,
    outputs=[PluginVariable("results", "Results", "Tasks that wrote a result", VariableTypes.INTEGER)],
    id="array",
)
plugin.addBlock(arrayBlock)
