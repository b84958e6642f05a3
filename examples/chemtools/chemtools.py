"""Chem Tools: an example Kelto plugin.

Its preset flow (Flows/molecule_properties.flow) chains three blocks:

1. "Molecules" (an input block): the user types SMILES, one per line.
2. "Prepare batch" (an action block): takes the molecules from text or from a
   file (two input groups), cleans them with a shell command on the block's
   machine and shows them in the SMILES viewer.
3. "Compute properties" (a Slurm block): its first action submits an array
   job, one task per slice of the batch; once the jobs have ended, its second
   action gathers what the tasks wrote.

Run it without the Kelto server:  python -m keltohost run examples/chemtools
"""

from __future__ import annotations

import os
import shlex

from KeltoAPI.plugins import (
    InputBlock,
    Plugin,
    PluginBlock,
    PluginBlockTypes,
    PluginConfig,
    PluginRemote,
    PluginVariable,
    SlurmBlock,
    VariableGroup,
    VariableTypes,
)
from KeltoAPI.smiles import SmilesAPI

# The plugin finds its own folder and reads plugin.meta from it.
plugin = Plugin()


def remoteOf(block: PluginBlock) -> PluginRemote:
    """The machine the block runs on, given by the server before the run."""
    remote = block.remote
    assert remote is not None, "the block has no remote"
    return remote


# -- Configuration: set once for the plugin, read by actions as block.config[...]

settings = PluginConfig(
    name="Cluster settings",
    description="Where the property jobs run.",
    variables=[
        PluginVariable("partition", "Partition", "Slurm partition of the jobs", VariableTypes.STRING, "debug"),
        PluginVariable("timeLimit", "Time limit", "Slurm time limit of each task", VariableTypes.STRING, "00:05:00"),
    ],
    id="cluster",
)
plugin.addConfig(settings)


# -- 1. Input block: one variable, passed on as the block's output

moleculesInput = InputBlock(
    name="Molecules",
    description="SMILES strings, one per line.",
    variable=PluginVariable(
        id="molecules",
        name="Molecules",
        description="SMILES strings, one per line",
        type=VariableTypes.TEXT_AREA,
        defaultValue="CCO\nc1ccccc1\nCC(=O)O",
    ),
    id="molecules",
)
plugin.addBlock(moleculesInput)


# -- 2. Action block with two input groups; runs shell commands through block.remote


def prepareBatch(block: PluginBlock) -> None:
    if block.selectedInputGroup == "fromFile":
        with open(str(block.inputs["smilesFile"]), encoding="utf-8") as handle:
            text = handle.read()
    else:
        text = str(block.inputs["smiles"] or "")

    # Write the molecules on this machine, then send them to the block's machine.
    localDir = block.unique_block_dir_local
    os.makedirs(localDir, exist_ok=True)
    source = os.path.join(localDir, "input.smi")
    with open(source, "w", encoding="utf-8") as handle:
        handle.write(text + "\n")
    remote = remoteOf(block)
    remoteDir = block.unique_block_dir_remote
    remote.command(f"mkdir -p {shlex.quote(remoteDir)}")
    remote.sendData(source, remoteDir + "/input.smi")

    # Drop blank lines (and duplicates, when asked) with a shell command there.
    keep = "sort -u" if block.variables["deduplicate"] else "cat"
    with remote.cd(remoteDir):
        remote.command(f"grep -v '^[[:space:]]*$' input.smi | {keep} > batch.smi")
        molecules = remote.command("cat batch.smi").split()
    print(f"{len(molecules)} molecules in the batch")

    block.setOutput("batch", remoteDir + "/batch.smi")
    block.setOutput("count", len(molecules))

    # Show the molecules in the SMILES viewer of the running flow.
    viewer = SmilesAPI()
    viewer.reset()
    for smiles in molecules:
        viewer.addSmiles(smiles, group=str(block.variables["group"]))


prepare = PluginBlock(
    name="Prepare batch",
    description="Cleans a list of molecules into a batch file on the block's machine.",
    action=prepareBatch,
    variables=[
        PluginVariable("deduplicate", "Remove duplicates", "Keep each molecule once", VariableTypes.BOOLEAN, True),
        PluginVariable("group", "Viewer group", "Group of the molecules in the SMILES viewer", VariableTypes.STRING, "Input"),
    ],
    inputGroups=[
        VariableGroup(
            "fromText",
            "From text",
            "Molecules typed in or coming from another block",
            [PluginVariable("smiles", "SMILES", "SMILES strings, one per line", VariableTypes.TEXT_AREA)],
        ),
        VariableGroup(
            "fromFile",
            "From a file",
            "Molecules read from a .smi file",
            [PluginVariable("smilesFile", "SMILES file", "A file of SMILES, one per line", VariableTypes.FILE)],
        ),
    ],
    outputs=[
        PluginVariable("batch", "Batch file", "The cleaned molecules, on the block's machine", VariableTypes.FILE),
        PluginVariable("count", "Molecules", "Number of molecules in the batch", VariableTypes.INTEGER),
    ],
    blockType=PluginBlockTypes.ACTION,
    id="prepare",
)
plugin.addBlock(prepare)


# -- 3. Slurm block: the first action submits an array job, the second gathers its results

# Each array task takes every line whose number is its task id modulo the task
# count and writes, per molecule: SMILES, heavy atoms, carbon atoms and rings
# (rough counts read off the SMILES text).
TASK_SCRIPT = """#!/bin/bash
#SBATCH --output=task_%a.out
set -eu
echo "task $SLURM_ARRAY_TASK_ID of {tasks} on $(hostname)"
sleep 2  # stands for real work
awk -v task="$SLURM_ARRAY_TASK_ID" -v tasks={tasks} 'NR % tasks == task {{
    atoms = $1; gsub(/Cl|Br/, "X", atoms); heavy = gsub(/[BCNOPSFIXbcnops]/, "", atoms)
    carbon = $1; gsub(/Cl/, "", carbon); carbons = gsub(/[Cc]/, "", carbon)
    digits = $1; rings = int(gsub(/[0-9]/, "", digits) / 2)
    printf "%s\\t%d\\t%d\\t%d\\n", $1, heavy, carbons, rings
}}' {batch} > result_$SLURM_ARRAY_TASK_ID.tsv
"""


def submitProperties(block: SlurmBlock) -> None:
    tasks = max(1, int(block.variables["tasks"]))
    localDir = block.unique_block_dir_local
    os.makedirs(localDir, exist_ok=True)
    script = os.path.join(localDir, "properties.sh")
    with open(script, "w", encoding="utf-8") as handle:
        handle.write(TASK_SCRIPT.format(tasks=tasks, batch=shlex.quote(str(block.inputs["batch"]))))

    remote = remoteOf(block)
    remoteDir = block.unique_block_dir_remote
    remote.command(f"mkdir -p {shlex.quote(remoteDir)}")
    remote.sendData(script, remoteDir + "/properties.sh")
    jobID = remote.submitJob(
        remoteDir + "/properties.sh",
        arguments=[
            f"--array=0-{tasks - 1}",
            f"--partition={block.config['partition']}",
            f"--time={block.config['timeLimit']}",
            "--job-name=chemtools-properties",
        ],
    )
    print(f"submitted array job {jobID} with {tasks} tasks")


def gatherProperties(block: SlurmBlock) -> None:
    tasks = max(1, int(block.variables["tasks"]))
    remote = remoteOf(block)
    with remote.cd(block.unique_block_dir_remote):
        written = remote.command("ls result_*.tsv 2>/dev/null || true").split()
        if len(written) != tasks:
            raise RuntimeError(f"only {len(written)} of the {tasks} tasks wrote their results")
        table = remote.command("cat result_*.tsv | sort -k2,2nr -k1,1")
    rows = [line.split("\t") for line in table.splitlines() if line.strip()]
    block.setOutput("table", "smiles\theavy atoms\tcarbons\trings\n" + table)
    block.setOutput("largest", rows[0][0] if rows else None)

    SmilesAPI().addSmilesWithData(
        [
            {
                "smi": smiles,
                "label": f"{heavy} heavy atoms",
                "extraInfo": f"{carbons} carbons, {rings} rings",
                "group": "Properties",
                "props": {"heavyAtoms": int(heavy), "carbons": int(carbons), "rings": int(rings)},
            }
            for smiles, heavy, carbons, rings in rows
        ]
    )


properties = SlurmBlock(
    name="Compute properties",
    description="Counts atoms and rings of every molecule in a Slurm array job.",
    initialAction=submitProperties,
    finalAction=gatherProperties,
    variables=[PluginVariable("tasks", "Tasks", "Number of array tasks", VariableTypes.INTEGER, 2)],
    inputs=[PluginVariable("batch", "Batch file", "Molecules, one per line", VariableTypes.FILE, required=True)],
    outputs=[
        PluginVariable("table", "Properties", "One line per molecule", VariableTypes.TEXT_AREA),
        PluginVariable("largest", "Largest molecule", "The molecule with the most heavy atoms", VariableTypes.SMILES),
    ],
    id="properties",
)
plugin.addBlock(properties)
