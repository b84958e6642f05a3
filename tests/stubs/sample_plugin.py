"""A plugin script as plugin authors write them: the stub tests type-check it with mypy --strict and
import it against the compiled modules.

It describes a small chemistry plugin: a configuration block, an input block, a block that runs a
command on the block's machine and a Slurm block that submits an array job and gathers its output.
"""

from __future__ import annotations

import os
from typing import Any, Dict, List

from KeltoAPI.plugins import (
    CustomVariable,
    InputBlock,
    Plugin,
    PluginBlock,
    PluginConfig,
    PluginEndpoint,
    PluginPage,
    PluginVariable,
    SlurmBlock,
    SlurmJob,
    Status,
    VariableGroup,
    VariableList,
    VariableTypes,
)
from KeltoAPI.smiles import SmilesAPI

plugin = Plugin()

scratch = PluginVariable(
    id="scratch",
    name="Scratch folder",
    description="Folder for temporary files on the cluster",
    type=VariableTypes.FOLDER,
    defaultValue="/tmp",
)
plugin.addConfig(PluginConfig(name="Settings", description="Plugin settings", variables=[scratch], id="settings"))

molecule = PluginVariable(
    id="molecule",
    name="Molecule",
    description="SMILES of the molecule",
    type=VariableTypes.SMILES,
    required=True,
    placeholder="CCO",
)
count = PluginVariable("count", "Conformers", "How many conformers to generate", VariableTypes.INTEGER, 10)
method = PluginVariable(
    id="method",
    name="Method",
    description="Force field",
    type=VariableTypes.STRING_LIST,
    allowedValues=["mmff", "uff"],
    category="Advanced",
    disabled=False,
    showInCanvas=True,
)
box = VariableGroup(
    id="box",
    name="Box",
    description="Search box",
    variables=[
        PluginVariable("center", "Center", "Box center", VariableTypes.NUMBER_RANGE, [0.0, 0.0, 0.0]),
        PluginVariable("size", "Size", "Box size in Å", VariableTypes.NUMBER, 20),
    ],
)
restraints = VariableList(
    id="restraints",
    name="Restraints",
    description="Distance restraints between atoms",
    prototypes=[
        PluginVariable("atom", "Atom", "Atom index", VariableTypes.INTEGER),
        PluginVariable("distance", "Distance", "Target distance", VariableTypes.FLOAT),
    ],
    defaultValue=[],
)
summary = PluginVariable("summary", "Summary", "What the machine said", VariableTypes.TEXT_AREA)
energies = PluginVariable("energies", "Energies", "Energy of each conformer", VariableTypes.NUMBER_LIST, [])

page = PluginPage(id="viewer", name="Conformer viewer", description="Shows conformers", html="<div id='app'></div>")


def list_conformers() -> Dict[str, List[str]]:
    return {"conformers": []}


page.addEndpoint(PluginEndpoint(url="/conformers", methods=["GET"], function=list_conformers))
plugin.addPage(page)

notes = CustomVariable(
    id="notes",
    name="Notes",
    description="Notes edited on the viewer page",
    type=VariableTypes.OBJECT,
    customPage=page,
)
notes.buttonTitle = "Open the viewer"


def describe(block: PluginBlock) -> None:
    smiles: str = block.inputs["molecule"]
    conformers = int(block.variables["count"])
    center: List[float] = block.variables["box"]["center"]
    with block.remote.cd(block.config.get("scratch", "/tmp")):
        output = block.remote.command(f"echo {smiles} {conformers} {center}", timeout=30, env={"LC_ALL": "C"})
    block.setOutput("summary", output.strip())
    SmilesAPI().addSmiles(smiles, group="inputs")


plugin.addBlock(
    PluginBlock(
        name="Describe",
        description="Describes the molecule on the block's machine",
        action=describe,
        variables=[count, method, box, restraints, notes],
        inputs=[molecule],
        outputs=[summary],
        id="describe",
        category="Chemistry",
        color="#3a7bd5",
    )
)
plugin.addBlock(InputBlock(name="Molecule input", description="Asks for a molecule", variable=molecule, id="molecule_input"))


def submit(block: SlurmBlock) -> None:
    workdir = block.unique_block_dir_remote
    script = os.path.join(workdir, "conformers.sh")
    block.remote.command(f"mkdir -p {workdir}")
    block.remote.sendData(os.path.join(block.unique_block_dir_local, "conformers.sh"), script)
    job: str = block.remote.submitJob(script, arguments=["--array=0-3", "--job-name=conformers"])
    tasks: List[str] = block.remote.submitJob([script], changeDir=False)
    block.extraData["submitted"] = [job, *tasks]


def gather(block: SlurmBlock) -> None:
    failed: List[SlurmJob] = [job for job in block.jobs if job.state in Status.FAILED_STATUSES()]
    if failed:
        raise RuntimeError("jobs failed: " + ", ".join(job.job_id for job in failed))
    values: List[float] = []
    for job in block.jobs:
        if job.array_task_id is not None and job.stdout_content:
            values.append(float(job.stdout_content.split()[-1]))
    block.setOutput("energies", values)
    details: Dict[str, Any] = block.jobs[0].toDict() if block.jobs else {}
    block.blockLogs = f"{len(values)} energies; first job: {details.get('JobId')}"


conformers = SlurmBlock(
    name="Conformers",
    description="Generates conformers on the cluster",
    initialAction=submit,
    finalAction=gather,
    variables=[count],
    inputs=[molecule],
    outputs=[energies],
    id="conformers",
    failOnSlurmError=False,
    category="Chemistry",
)
plugin.addBlock(conformers)


def waiting(block: SlurmBlock) -> bool:
    """What a driver asks a Slurm block between its two calls."""
    if block.status is Status.IDLE:
        return False
    return block.isWaitingForJob and block.parseStatus() in Status.RUNNING_STATUSES()
