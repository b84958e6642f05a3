import pydantic
import pytest

from KeltoAPI.plugins import SlurmJob, Status
from Server.RemotesManager import CommandFailed

SEP = SlurmJob.SEPARATOR
SUBMIT = "jobid=$(sbatch {opts} {path} | awk '{{print $4}}'); if [ -z \"$jobid\" ]; then exit 1; fi; " \
         "scontrol show jobid $jobid --oneline"


def scontrol_line(job_id, state="PENDING", **extra):
    pairs = [f"JobId={job_id}", f"JobState={state}"] + [f"{k}={v}" for k, v in extra.items()]
    return " ".join(pairs) + "\n"


def joined(*pieces):
    return f"\n{SEP}\n".join(pieces)


def test_worked_example_exact_line(fake_remote):
    remote = fake_remote({"cd": joined(scontrol_line(11), scontrol_line(12))})
    jobs = SlurmJob._submitJob(remote, ["/home/u/run/a.sh", "b.sh"], True, arguments=["--time=01:00:00", "--exclusive"])
    opts = '--time="01:00:00" "--exclusive"'
    first = "cd /home/u/run && " + SUBMIT.format(opts=opts, path="/home/u/run/a.sh")
    second = "cd . && " + SUBMIT.format(opts=opts, path="b.sh")
    assert remote.calls == [(f"{first}; echo {SEP};{second}", {"env": None})]
    assert [(j.job_id, j.state) for j in jobs] == [("11", Status.PENDING), ("12", Status.PENDING)]


@pytest.mark.parametrize(
    "scripts, change_dir, arguments, commands",
    [
        (["a.sh"], False, None, [SUBMIT.format(opts="", path="a.sh")]),
        (["/x/a.sh"], True, [], ["cd /x && " + SUBMIT.format(opts="", path="/x/a.sh")]),
        (["/a.sh"], True, None, ["cd / && " + SUBMIT.format(opts="", path="/a.sh")]),
        (["d//e/a.sh"], 1, None, ["cd d//e && " + SUBMIT.format(opts="", path="d//e/a.sh")]),
        (["a.sh"], True, ["--job-name=my 'big' \"job\"", "--wrap"],
         ["cd . && " + SUBMIT.format(opts='--job-name="my_big_job" "--wrap"', path="a.sh")]),
    ],
)
def test_submission_lines(fake_remote, scripts, change_dir, arguments, commands):
    remote = fake_remote({"cd": scontrol_line(5), "jobid=$(sbatch": scontrol_line(5)})
    SlurmJob._submitJob(remote, scripts, change_dir, arguments)
    assert remote.commands == commands


def test_env_goes_to_the_submission_line_only_and_arrays_expand(fake_remote):
    array = scontrol_line(40, ArrayTaskId="0-3", JobName="arr", WorkDir="/w")
    tasks = joined(*(scontrol_line(41 + n, "RUNNING", ArrayTaskId=n, ArrayJobId=40) for n in range(4)))
    remote = fake_remote({"cd": joined(scontrol_line(39), array), "scontrol": tasks})
    jobs = SlurmJob._submitJob(remote, ["one.sh", "arr.sh"], env={"A": "1"})
    assert remote.calls[0][1] == {"env": {"A": "1"}}
    assert remote.calls[1] == (
        f"; echo {SEP};".join(f"scontrol show jobid 40_{n} --oneline" for n in range(4)), {})
    assert [j.job_id for j in jobs] == ["39", "40", "41", "42", "43", "44"]
    task = jobs[3]
    assert (task.array_task_id, task.array_job_id, task.state) == ("1", "40", Status.RUNNING)
    # The task record is a copy of the array job's record updated with the task's own values.
    assert task.job_name is None and jobs[1].job_name == "arr" and jobs[1].array_task_id == "0-3"
    assert all(type(j) is SlurmJob for j in jobs)
    # ... so it keeps the array record's set-field marks, holds every field of the task, and is its own object.
    assert task.model_fields_set == jobs[1].model_fields_set and task.model_fields_set is not jobs[1].model_fields_set
    assert task.model_dump() == SlurmJob.parseScontrolToSlurmJob(scontrol_line(42, "RUNNING", ArrayTaskId=1,
                                                                               ArrayJobId=40)).model_dump()
    assert len({id(j) for j in jobs}) == 6


def test_throttled_array_gives_every_task(fake_remote):
    tasks = joined(*(scontrol_line(f"7_{n}", ArrayTaskId=n) for n in range(10)))
    remote = fake_remote({"cd": scontrol_line(7, ArrayTaskId="0-9%2"), "scontrol": tasks})
    jobs = SlurmJob._submitJob(remote, ["a.sh"])
    assert len(jobs) == 11 and jobs[-1].job_id == "7_9"


def array_line(job_id, tasks, state):
    return scontrol_line(job_id, state, ArrayJobId=40, ArrayTaskId=tasks).rstrip("\n")


# Once Slurm has started tasks of an array, the array's id reports one line per started task besides the
# line of the pending rest (which keeps the array's own id); after the last start that line is the last task.
@pytest.mark.parametrize(
    "lines, own_state, task_ids",
    [
        ([array_line(40, "2-3%2", "PENDING"), array_line(42, 1, "RUNNING"), array_line(41, 0, "RUNNING")],
         Status.PENDING, "0-3%2"),
        ([array_line(41, 0, "COMPLETED"), array_line(40, 2, "RUNNING"), array_line(42, 1, "RUNNING")],
         Status.RUNNING, "0-2"),
        ([array_line(43, 5, "RUNNING"), array_line(40, 7, "PENDING"), array_line(41, 0, "RUNNING")],
         Status.PENDING, "0,5,7"),
    ],
)
def test_an_array_already_running_at_submission_keeps_every_task(fake_remote, lines, own_state, task_ids):
    numbers = SlurmJob.expandArrayTaskIds(task_ids)
    tasks = joined(*(scontrol_line(f"t{n}", ArrayTaskId=n, ArrayJobId=40) for n in numbers))
    remote = fake_remote({"cd": "\n" + "\n".join(lines) + "\n", "scontrol": tasks})
    jobs = SlurmJob._submitJob(remote, ["a.sh"])
    array = jobs[0]
    assert (array.job_id, array.array_job_id, array.array_task_id, array.state) == ("40", "40", task_ids, own_state)
    assert remote.commands[1] == f"; echo {SEP};".join(f"scontrol show jobid 40_{n} --oneline" for n in numbers)
    assert [job.array_task_id for job in jobs[1:]] == [str(n) for n in numbers]


@pytest.mark.parametrize(
    "lines",
    [
        # Tasks of two different arrays, a line without array fields, a task expression Slurm would not print.
        [array_line(40, 1, "RUNNING"), scontrol_line(50, ArrayJobId=50, ArrayTaskId=0).strip()],
        [array_line(40, 1, "RUNNING"), scontrol_line(40, ArrayTaskId=0).strip()],
        [array_line(40, "0-15:4", "PENDING"), array_line(40, 1, "RUNNING")],
        [array_line(40, -1, "PENDING"), array_line(40, 1, "RUNNING")],
    ],
)
def test_other_output_of_several_lines_is_read_as_one_record(fake_remote, lines):
    output = "\n".join(lines)
    merged = SlurmJob.parseScontrolToSlurmJob(output)
    tasks = joined(*(scontrol_line(f"t{n}", ArrayTaskId=n) for n in SlurmJob.expandArrayTaskIds(merged.array_task_id)))
    jobs = SlurmJob._submitJob(fake_remote({"cd": output, "scontrol": tasks}), ["a.sh"])
    assert jobs[0].model_dump() == merged.model_dump()


def wrapped(excinfo, remote_name="cluster"):
    message = str(excinfo.value)
    assert type(excinfo.value) is Exception
    assert message.startswith(f"Error submitting job. Does the machine '{remote_name}' have SLURM installed? ")
    return excinfo.value.__cause__


def test_failures_of_the_submission_line_are_wrapped(fake_remote):
    failure = CommandFailed("exit 1", stdout="sbatch: command not found", stderr="", returncode=1)
    with pytest.raises(Exception) as caught:
        SlurmJob._submitJob(fake_remote({"cd": failure}), ["a.sh"])
    assert wrapped(caught) is failure and str(caught.value).endswith("exit 1")

    with pytest.raises(Exception) as caught:
        SlurmJob._submitJob(fake_remote({"cd": "JobName=x\n"}), ["a.sh"])
    assert isinstance(wrapped(caught), pydantic.ValidationError)

    with pytest.raises(Exception) as caught:
        SlurmJob._submitJob(fake_remote({"cd": lambda c: b"bytes"}), ["a.sh"])
    assert isinstance(wrapped(caught), TypeError)


def test_a_job_reported_twice_is_a_failed_submission(fake_remote):
    # The second script's cd failed; the shell kept the first job number and reported it again.
    remote = fake_remote({"cd": joined(scontrol_line(21), scontrol_line(21))})
    with pytest.raises(Exception) as caught:
        SlurmJob._submitJob(remote, ["/ok/a.sh", "/missing/b.sh"])
    cause = wrapped(caught)
    assert isinstance(cause, ValueError) and "21" in str(cause)


def test_array_failures_propagate_unwrapped(fake_remote):
    remote = fake_remote({"cd": scontrol_line(7, ArrayTaskId="0-15:4")})
    with pytest.raises(ValueError, match="invalid literal"):
        SlurmJob._submitJob(remote, ["a.sh"])
    failure = CommandFailed("gone", returncode=1)
    remote = fake_remote({"cd": scontrol_line(7, ArrayTaskId="0-1"), "scontrol": failure})
    with pytest.raises(CommandFailed):
        SlurmJob._submitJob(remote, ["a.sh"])


@pytest.mark.parametrize(
    "kwargs, message",
    [
        (dict(scripts=("a.sh",)), "Argument 'scripts' must be list, not tuple"),
        (dict(scripts=["a.sh", 3]), "Argument 'scripts' must be list of str, not int"),
        (dict(scripts=["a.sh"], arguments="--x"), "Argument 'arguments' must be list or None, not str"),
        (dict(scripts=["a.sh"], arguments=[None]), "Argument 'arguments' must be list of str, not NoneType"),
        (dict(scripts=["a.sh"], env=[("A", "1")]), "Argument 'env' must be dict or None, not list"),
    ],
)
def test_argument_types(fake_remote, kwargs, message):
    remote = fake_remote()
    with pytest.raises(TypeError, match=message):
        SlurmJob._submitJob(remote, **kwargs)
    assert remote.calls == []
