"""Outside text in Slurm command lines, run through a real shell with stand-in Slurm tools on PATH: the
tools receive exactly the intended words and nothing else is ever executed."""

import os
import stat

import pytest

from KeltoAPI.plugins import SlurmJob, Status
from Server.RemotesManager import LocalRemote

# Each payload tries to run `touch pwned` in the directory the command runs in.
PAYLOADS = [
    "$(touch pwned)",
    "`touch pwned`",
    "; touch pwned",
    "&& touch pwned",
    "| touch pwned",
    "' ; touch pwned ; '",
    '" ; touch pwned ; "',
    "\\\"$(touch pwned)\\\"",
    "\ntouch pwned\n",
    "a b\tc",
    "${IFS}$(touch${IFS}pwned)",
    "'\"'\"'$(touch pwned)",
    "> pwned",
]

LOGGER = """#!/bin/bash
{ printf '%s\\0' "$(basename "$0")" "$PWD" "$@"; printf '\\036'; } >> "$KELTO_FAKE_LOG"
"""
TOOLS = {
    "sbatch": LOGGER + 'echo "Submitted batch job 4242"\n',
    "scontrol": LOGGER + """if [ "$3" = 4242 ] && [ -n "$KELTO_FAKE_JOBID" ]; then
  echo "JobId=$KELTO_FAKE_JOBID JobState=PENDING ArrayTaskId=0-1"
else
  echo "JobId=$3 JobState=RUNNING"
fi
""",
    "sacct": LOGGER + "echo COMPLETED\n",
    "squeue": LOGGER + "echo PENDING\n",
    "scancel": LOGGER,
}


class Shell:
    def __init__(self, root, monkeypatch):
        self.root = root
        self.log = root / "calls.log"
        bin_dir = root / "bin"
        bin_dir.mkdir()
        for name, body in TOOLS.items():
            tool = bin_dir / name
            tool.write_text(body)
            tool.chmod(tool.stat().st_mode | stat.S_IXUSR)
        self.work = root / "work"
        self.work.mkdir()
        # Commands run without a `cd` use the process's directory: keep that inside the sandbox too.
        monkeypatch.chdir(self.work)
        monkeypatch.setenv("PATH", f"{bin_dir}{os.pathsep}{os.environ['PATH']}")
        monkeypatch.setenv("KELTO_FAKE_LOG", str(self.log))
        monkeypatch.delenv("KELTO_FAKE_JOBID", raising=False)
        self.remote = LocalRemote("cluster")

    def calls(self):
        if not self.log.exists():
            return []
        records = self.log.read_text().split("\x1e")[:-1]
        return [record.split("\0")[:-1] for record in records]

    def assert_nothing_ran(self):
        assert not [p for p in self.root.rglob("pwned")], "a payload was executed"


@pytest.fixture
def shell(tmp_path, monkeypatch):
    return Shell(tmp_path, monkeypatch)


@pytest.mark.parametrize("payload", PAYLOADS)
def test_script_paths_and_directories(shell, payload):
    folder = shell.work / f"dir{payload}"
    folder.mkdir()
    script = folder / f"run{payload}.sh"
    script.write_text("#!/bin/sh\n")
    with shell.remote.cd(str(shell.work)):
        jobs = SlurmJob._submitJob(shell.remote, [str(script)], True)
        SlurmJob._submitJob(shell.remote, [os.path.relpath(script, shell.work)], False)
    shell.assert_nothing_ran()
    [(_, cwd, path), scontrol, (_, cwd2, relative), _] = shell.calls()
    assert (cwd, path) == (str(folder), str(script))
    assert (cwd2, relative) == (str(shell.work), os.path.relpath(script, shell.work))
    assert scontrol[2:] == ["show", "jobid", "4242", "--oneline"]
    assert jobs[0].job_id == "4242" and jobs[0].state is Status.RUNNING


@pytest.mark.parametrize("payload", PAYLOADS)
def test_sbatch_options(shell, payload):
    arguments = [f"--comment=x{payload}y", f"--flag{payload}", f"--key{payload}=v", f"={payload}"]
    with shell.remote.cd(str(shell.work)):
        SlurmJob._submitJob(shell.remote, ["a.sh"], False, arguments=arguments, env={"HOSTILE": payload})
    shell.assert_nothing_ran()
    sbatch = shell.calls()[0]
    cleaned = payload.replace("'", "").replace('"', "").replace(" ", "_")
    assert sbatch[2:] == [f"--comment=x{cleaned}y", f"--flag{payload}", f"--key{payload}=v", f"={cleaned}", "a.sh"]


def test_ordinary_options_reach_sbatch_as_the_plain_line_gives_them(shell):
    with shell.remote.cd(str(shell.work)):
        SlurmJob._submitJob(shell.remote, ["a.sh"], False, arguments=[
            "--time=01:00:00", "--exclusive", "--job-name=my 'big' \"job\"", "--array=0-3%2"])
    assert shell.calls()[0][2:] == ["--time=01:00:00", "--exclusive", "--job-name=my_big_job", "--array=0-3%2", "a.sh"]


@pytest.mark.parametrize("payload", PAYLOADS)
def test_job_ids_in_tracking_commands(shell, payload, monkeypatch):
    job_id = f"7{payload}"
    with shell.remote.cd(str(shell.work)):
        assert SlurmJob.getSacctStatus(shell.remote, job_id) is Status.COMPLETED
        SlurmJob.fromJobID(shell.remote, job_id)
        job = SlurmJob(JobId=job_id, JobState="PENDING")
        job.cancel(shell.remote)
        job.updateLogs(shell.remote)
    shell.assert_nothing_ran()
    calls = shell.calls()
    assert [c[0] for c in calls] == ["sacct", "scontrol", "scancel", "scontrol"]
    assert calls[0][2:] == ["-j", job_id, "-o", "State", "--noheader", "-X"]
    assert calls[1][2:] == calls[3][2:] == ["show", "jobid", job_id, "--oneline"]
    assert calls[2][2:] == [job_id]


@pytest.mark.parametrize("payload", PAYLOADS)
def test_file_paths_in_update_logs(shell, payload):
    paths = []
    for name in ("script", "out", "err"):
        path = shell.work / f"{name}{payload}"
        path.write_text(f"content of {name}\n")
        paths.append(str(path))
    job = SlurmJob(JobId="9", JobState="PENDING", Command=paths[0], StdOut=paths[1], StdErr=paths[2])
    job.updateLogs(shell.remote)
    shell.assert_nothing_ran()
    assert job.script_content == "content of script\n"
    assert (job.stdout_content, job.stderr_content) == ("\ncontent of out\n", "\ncontent of err\n")
    assert job.state is Status.RUNNING


@pytest.mark.parametrize("payload", ["$(touch${IFS}pwned)", "`touch${IFS}pwned`", ";touch${IFS}pwned;"])
def test_job_ids_printed_by_slurm_for_array_tasks(shell, payload, monkeypatch):
    monkeypatch.setenv("KELTO_FAKE_JOBID", f"5{payload}")
    with shell.remote.cd(str(shell.work)):
        jobs = SlurmJob._submitJob(shell.remote, ["a.sh"], False)
    shell.assert_nothing_ran()
    queried = [c[4] for c in shell.calls() if c[0] == "scontrol"][1:]
    assert queried == [f"5{payload}_0", f"5{payload}_1"]
    assert len(jobs) == 3


def test_cancel_all_style_job_lists_stay_inert(shell):
    # Job ids are quoted one by one, so a list of them stays one argument to scancel.
    job = SlurmJob(JobId="1,2;touch pwned", JobState="RUNNING")
    with shell.remote.cd(str(shell.work)):
        job.cancel(shell.remote)
    shell.assert_nothing_ran()
    assert shell.calls()[0][2:] == ["1,2;touch pwned"]
