"""SlurmJob.toDict is its JSON form read back (keys by alias, times as timestamps, the state as its value),
for any record, and for subclasses whether or not they serialize as SlurmJob does."""

from __future__ import annotations

import json
import warnings
from datetime import datetime, timezone
from typing import Any, Dict

import pydantic
import pytest
from hypothesis import given, strategies as st

from KeltoAPI.plugins import SlurmJob, Status
from tests.helpers.budgets import property_settings


def round_trip(job: SlurmJob) -> Dict[str, Any]:
    """The JSON form read back, as toDict is defined."""
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        return json.loads(job.model_dump_json(by_alias=True))


def same_text(job: SlurmJob) -> None:
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        got = job.toDict()
    assert json.dumps(got) == json.dumps(round_trip(job))
    assert [type(v) for v in got.values()] == [type(v) for v in round_trip(job).values()]


TEXT = st.text(st.characters(blacklist_categories=("Cs",)), max_size=12)
TIMES = st.one_of(
    st.none(),
    st.datetimes(min_value=datetime(1971, 1, 2), max_value=datetime(2200, 1, 1)),
    st.datetimes(min_value=datetime(1971, 1, 2), max_value=datetime(2200, 1, 1), timezones=st.just(timezone.utc)),
)
OPTIONAL_FIELDS = ["array_job_id", "array_task_id", "job_name", "user_id", "group_id", "exit_code", "nodes",
                   "elapsed_time", "work_dir", "command", "stdout_path", "stderr_path", "stdout_content",
                   "stderr_content", "script_content"]


@st.composite
def records(draw) -> SlurmJob:
    values: Dict[str, Any] = {"job_id": draw(TEXT), "state": draw(st.sampled_from(list(Status)))}
    for name in OPTIONAL_FIELDS:
        values[name] = draw(st.one_of(st.none(), TEXT))
    for name in ("submit_time", "start_time", "end_time"):
        values[name] = draw(TIMES)
    job = SlurmJob(**values)
    # Plugin code and update() may put other values or another order into the instance dictionary.
    for name, value in draw(st.lists(st.tuples(st.sampled_from(["job_id", "state", "end_time", "job_name"]),
                                               st.one_of(st.none(), st.integers(), TEXT, st.just("\ud800"))),
                                     max_size=2)):
        setattr(job, name, value)
    if draw(st.booleans()):
        items = list(job.__dict__.items())
        job.__dict__.clear()
        job.__dict__.update(reversed(items))
    return job


@property_settings(max_examples=300, deadline=None)
@given(records())
def test_to_dict_is_the_json_form_read_back(job):
    try:
        expected = round_trip(job)
    except Exception as error:  # a lone surrogate: the JSON writer refuses it, and so does toDict
        with pytest.raises(type(error)):
            job.toDict()
        return
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        got = job.toDict()
    assert json.dumps(got) == json.dumps(expected)


class PlainSubclass(SlurmJob):
    pass


class OwnSerializer(SlurmJob):
    @pydantic.field_serializer("job_id", when_used="json")
    def shout(self, value: str) -> str:
        return value.upper()


class OwnField(SlurmJob):
    queue: str = pydantic.Field(default="debug", alias="Partition")


class OwnDump(SlurmJob):
    def model_dump_json(self, **kwargs: Any) -> str:
        return json.dumps({"JobId": "mine"})


@pytest.mark.parametrize(
    "cls, expected",
    [
        (SlurmJob, {"JobId": "job-1"}),
        (PlainSubclass, {"JobId": "job-1"}),
        (OwnSerializer, {"JobId": "JOB-1"}),
        (OwnField, {"JobId": "job-1", "Partition": "debug"}),
        (OwnDump, {"JobId": "mine"}),
    ],
    ids=lambda value: getattr(value, "__name__", ""),
)
def test_subclasses_give_their_own_json_form(cls, expected):
    job = cls(JobId="job-1", JobState="RUNNING", EndTime="2026-01-02T03:04:05")
    got = job.toDict()
    assert {key: got[key] for key in expected} == expected
    if cls is not OwnDump:
        same_text(job)
        assert got["JobState"] == "RUNNING" and got["EndTime"] == datetime(2026, 1, 2, 3, 4, 5).timestamp()


def test_model_dump_is_pydantic_own():
    job = SlurmJob(JobId="1", JobState="FAILED", StartTime="2026-01-02T03:04:05")
    dumped = job.model_dump()
    assert dumped["state"] is Status.FAILED and dumped["start_time"] == datetime(2026, 1, 2, 3, 4, 5)
