"""Random text into the parsers of Slurm output: each answers with its result or its documented
exception, and agrees with a plain reading of the rules."""

import re

import pydantic
import pytest
from hypothesis import HealthCheck, given
from hypothesis import strategies as st

from KeltoAPI.plugins import SlurmJob, Status
from tests.helpers.budgets import property_settings
from tests.helpers.remote import FakeRemote, in_turn

KEYS = ["JobId", "JobState", "ArrayTaskId", "StartTime", "EndTime", "SubmitTime", "JobName", "job_id",
        "state", "Foo", ""]
VALUES = st.one_of(
    st.text(max_size=12),
    st.sampled_from(["42", "RUNNING", "pending", "Unknown", "N/A", "2024-01-02T03:04:05", "0-3%2", "a=b"]),
)
PIECE = st.one_of(st.text(max_size=10), st.builds(lambda k, v: f"{k}={v}", st.sampled_from(KEYS), VALUES))
SCONTROL = st.one_of(st.text(), st.lists(PIECE, max_size=8).map(" ".join))
TASKS = st.one_of(
    st.text(max_size=16),
    st.text(alphabet="0123456789-,%_+ \t\x1c\u0663\u2003:[]", max_size=16),
)

INT64 = 2**63
LIMIT = 4000001


def reference_pairs(text):
    values = {}
    for piece in text.strip().split(" "):
        if "=" in piece:
            key, value = piece.split("=", 1)
            values[key] = value
    return values


def reference_expand(expression):
    """The rules read literally; None when the result is beyond the expansion's bounds."""
    out, total = [], 0
    for piece in (expression or "").split("%")[0].split(","):
        piece = piece.strip()
        if not piece:
            continue
        if "-" in piece:
            start, end = map(int, piece.split("-")[:2])
            numbers = range(start, end + 1)
        else:
            numbers = range(int(piece), int(piece) + 1)
        if numbers and (max(abs(numbers[0]), abs(numbers[-1])) >= INT64):
            return None
        total += len(numbers)
        if total > LIMIT:
            return None
        out.extend(numbers)
    return out


@given(SCONTROL)
def test_scontrol_parsing_matches_a_plain_reading(text):
    try:
        expected = SlurmJob(**reference_pairs(text))
    except pydantic.ValidationError:
        with pytest.raises(pydantic.ValidationError):
            SlurmJob.parseScontrolToSlurmJob(text)
        return
    job = SlurmJob.parseScontrolToSlurmJob(text)
    assert job.model_dump() == expected.model_dump()
    assert isinstance(job.state, Status)


@given(TASKS)
def test_array_expansion_matches_a_plain_reading(expression):
    try:
        expected = reference_expand(expression)
    except ValueError:
        expected = ValueError
    if expected is None or expected is ValueError:
        with pytest.raises(ValueError):
            SlurmJob.expandArrayTaskIds(expression)
    else:
        assert SlurmJob.expandArrayTaskIds(expression) == expected


@given(st.one_of(st.text(), st.none()))
def test_status_lookup_of_any_text(text):
    member = Status(text)
    if text is None:
        assert member is Status.UNKNOWN
        return
    exact = {m.value: m for m in Status}
    normalised = "".join(re.findall("[A-Z]+", text.upper().strip()))
    assert member is exact.get(text, exact.get(normalised, Status.UNKNOWN))


@given(st.one_of(st.integers(), st.floats(), st.binary(), st.lists(st.text(), max_size=2)))
def test_status_lookup_refuses_what_is_not_text(value):
    with pytest.raises(ValueError):
        Status(value)


REPLY = st.one_of(st.text(), st.tuples(st.text(), st.text()))


@property_settings(suppress_health_check=[HealthCheck.function_scoped_fixture])
@given(st.lists(REPLY, min_size=1, max_size=3))
def test_sacct_status_of_any_output(kelto_log, replies):
    assert isinstance(SlurmJob.getSacctStatus(FakeRemote(default=in_turn(replies)), "1"), Status)


@property_settings(suppress_health_check=[HealthCheck.function_scoped_fixture])
@given(
    st.lists(st.one_of(st.text(max_size=20), SCONTROL, st.just("Invalid job id specified")), min_size=0, max_size=5),
    st.booleans(),
    st.lists(REPLY, max_size=2),
)
def test_update_logs_of_any_output(kelto_log, pieces, failed, later):
    output = SlurmJob.SEPARATOR.join(pieces)
    first = (output, "") if failed else output
    job = SlurmJob(JobId="1", JobState="RUNNING")
    job.updateLogs(FakeRemote(default=in_turn([first] + later)))
    assert isinstance(job.state, Status)


SMALL_TASKS = st.one_of(
    st.lists(st.one_of(st.integers(0, 20).map(str),
                       st.tuples(st.integers(0, 20), st.integers(0, 20)).map(lambda r: f"{r[0]}-{r[1]}")),
             min_size=1, max_size=3).map(",".join),
    st.text(alphabet="0123456789-,%: x", max_size=6),
)
SUBMITTED_LINE = st.builds(
    lambda job, array, tasks, state: " ".join(
        [f"JobId={job}"] + ([f"ArrayJobId={array}"] if array is not None else [])
        + ([f"ArrayTaskId={tasks}"] if tasks is not None else []) + [f"JobState={state}"]),
    st.sampled_from(["40", "41", "42", "", "x"]),
    st.one_of(st.none(), st.sampled_from(["40", "41", ""])),
    st.one_of(st.none(), SMALL_TASKS),
    st.sampled_from(["PENDING", "RUNNING", "COMPLETED", "bogus"]),
)


def submitting_remote(output):
    """A remote stand-in answering the submission line with `output` and every task query with a record
    of that task."""

    def reply(line):
        if "sbatch" in line:
            return output
        tasks = re.findall(r"scontrol show jobid (\S+)_(\d+) --oneline", line)
        return SlurmJob.SEPARATOR.join(f"JobId={job}_{task} ArrayTaskId={task}" for job, task in tasks)

    return FakeRemote(default=reply)


def plain_whole_array(lines):
    """The tasks of several lines of one array, as a plain reading of the rule; None when the output is
    read as one record instead."""
    lines = [line.strip() for line in lines if line.strip()]
    if len(lines) < 2:
        return None
    arrays, tasks = set(), set()
    for line in lines:
        values = reference_pairs(line)
        if not values.get("ArrayJobId") or not values.get("ArrayTaskId"):
            return None
        arrays.add(values["ArrayJobId"])
        try:
            numbers = reference_expand(values["ArrayTaskId"])
        except ValueError:
            return None
        if numbers is None or any(n < 0 for n in numbers):
            return None
        tasks.update(numbers)
    return sorted(tasks) if len(arrays) == 1 else None


@property_settings(suppress_health_check=[HealthCheck.too_slow])
@given(st.lists(SUBMITTED_LINE, min_size=1, max_size=4), st.sampled_from(["\n", "\r\n"]))
def test_submission_of_any_reply_gives_records_or_its_documented_errors(lines, newline):
    remote = submitting_remote(newline.join(lines) + newline)
    try:
        jobs = SlurmJob._submitJob(remote, ["a.sh"])
    except (ValueError, pydantic.ValidationError):
        return  # a task expression or a task record that does not read: propagates from the expansion
    except Exception as error:
        assert str(error).startswith("Error submitting job. Does the machine 'cluster' have SLURM installed? ")
        return
    assert all(type(job) is SlurmJob for job in jobs)
    whole = plain_whole_array(lines)
    if whole is not None:
        queries = [line for line in remote.commands if "sbatch" not in line]
        queried = [int(task) for line in queries for _, task in re.findall(r"(\S+)_(\d+) --oneline", line)]
        assert queried == whole
