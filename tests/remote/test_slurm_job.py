import subprocess
import sys
import typing
from datetime import datetime

import pydantic
import pytest

from KeltoAPI.plugins import KeltoPydanticModel, SlurmJob, Status
from tests.helpers.children import child_environment

ALIASES = [
    ("job_id", "JobId"), ("state", "JobState"), ("array_job_id", "ArrayJobId"),
    ("array_task_id", "ArrayTaskId"), ("job_name", "JobName"), ("user_id", "UserId"),
    ("group_id", "GroupId"), ("exit_code", "ExitCode"), ("nodes", "NodeList"),
    ("submit_time", "SubmitTime"), ("start_time", "StartTime"), ("end_time", "EndTime"),
    ("elapsed_time", "RunTime"), ("work_dir", "WorkDir"), ("command", "Command"),
    ("stdout_path", "StdOut"), ("stderr_path", "StdErr"), ("stdout_content", "StdOutContent"),
    ("stderr_content", "StdErrContent"), ("script_content", "SubmissionScript"),
]

# A line as Slurm 22 prints it for a finished job (abridged only in the middle).
REAL_LINE = (
    "JobId=7 JobName=hello.sh UserId=root(0) GroupId=root(0) MCS_label=N/A Priority=1 Nice=0 Account=(null) "
    "QOS=(null) JobState=COMPLETED Reason=None Dependency=(null) Requeue=1 Restarts=0 BatchFlag=1 Reboot=0 "
    "ExitCode=0:0 RunTime=00:00:01 TimeLimit=UNLIMITED TimeMin=N/A SubmitTime=2024-03-01T10:00:00 "
    "EligibleTime=2024-03-01T10:00:00 AccrueTime=Unknown StartTime=2024-03-01T10:00:01 "
    "EndTime=2024-03-01T10:00:02 Deadline=N/A Partition=debug AllocNode:Sid=localhost:1 NodeList=localhost "
    "BatchHost=localhost NumNodes=1 NumCPUs=1 TRES=cpu=1,mem=100M,node=1 Command=/work/hello.sh "
    "WorkDir=/work StdErr=/work/slurm-7.out StdIn=/dev/null StdOut=/work/slurm-7.out Power=\n"
)


def test_class_shape():
    assert issubclass(SlurmJob, KeltoPydanticModel)
    assert SlurmJob.__doc__ is None
    assert [(name, f.alias) for name, f in SlurmJob.model_fields.items()] == ALIASES
    assert SlurmJob.model_fields["job_id"].is_required() and SlurmJob.model_fields["state"].is_required()
    assert all(f.default is None for name, f in SlurmJob.model_fields.items() if name not in ("job_id", "state"))
    assert "SEPARATOR" not in SlurmJob.model_fields
    assert typing.get_type_hints(SlurmJob)["SEPARATOR"] == typing.ClassVar[str]
    assert SlurmJob.model_config["populate_by_name"] and SlurmJob.model_config["arbitrary_types_allowed"]


def test_separator_is_random_hex_fixed_for_the_process():
    sep = SlurmJob.SEPARATOR
    assert len(sep) == 58 and sep.startswith("====KELTO====") and sep.endswith("====KELTO====")
    digits = sep[13:-13]
    assert len(digits) == 32 and set(digits) <= set("0123456789abcdef")
    assert SlurmJob.SEPARATOR is sep or SlurmJob.SEPARATOR == sep
    code = "from KeltoAPI.plugins import SlurmJob; print(SlurmJob.SEPARATOR)"
    other = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True,
                           env=child_environment())
    assert other.stdout.strip() != sep and len(other.stdout.strip()) == 58


def test_built_by_alias_or_by_field_name():
    by_alias = SlurmJob(JobId="1", JobState="COMPLETED", StartTime="Unknown", EndTime="2024-01-02T03:04:05")
    assert by_alias.start_time is None and by_alias.end_time == datetime(2024, 1, 2, 3, 4, 5)
    assert by_alias.completed
    by_name = SlurmJob(job_id="1", state="running", job_name="n", Ignored="x")
    assert by_name.state is Status.RUNNING and by_name.job_name == "n" and not by_name.completed
    with pytest.raises(pydantic.ValidationError):
        SlurmJob(JobId="1")


@pytest.mark.parametrize("marker", [None, "Unknown", "None", "N/A"])
def test_absent_time_markers(marker):
    assert SlurmJob.parse_datetime(marker) is None
    assert SlurmJob(JobId="1", JobState="PENDING", StartTime=marker, EndTime=marker).end_time is None


def test_time_validator():
    assert SlurmJob.parse_datetime(0) == datetime.fromtimestamp(0)
    assert SlurmJob.parse_datetime(1.5e9) == datetime.fromtimestamp(1.5e9)
    assert SlurmJob.parse_datetime("2024-01-02T03:04:05") == datetime(2024, 1, 2, 3, 4, 5)
    moment = datetime(2020, 1, 1)
    assert SlurmJob(JobId="1", JobState="PENDING", StartTime=moment).start_time == moment
    for bad in ("yesterday", 1e300, float("nan"), [1]):
        with pytest.raises(ValueError, match="Invalid datetime format: ") as caught:
            SlurmJob.parse_datetime(bad)
        assert caught.value.__cause__ is not None
    with pytest.raises(pydantic.ValidationError, match="Invalid datetime format: yesterday"):
        SlurmJob(JobId="1", JobState="PENDING", StartTime="yesterday")
    # The submission time has no such validator: Slurm's marker is refused there.
    with pytest.raises(pydantic.ValidationError):
        SlurmJob(JobId="1", JobState="PENDING", SubmitTime="Unknown")


def test_status_validator_never_fails_on_text():
    assert SlurmJob.parse_status("weird") is Status.UNKNOWN
    assert SlurmJob.parse_status(Status.FAILED) is Status.FAILED
    assert SlurmJob(JobId="1", JobState="CANCELLED+").state is Status.CANCELLED


@pytest.mark.parametrize("state", list(Status))
def test_completed_means_not_running(state):
    assert SlurmJob(JobId="1", JobState=state).completed is (state not in Status.RUNNING_STATUSES())


def test_serialized_form_round_trip():
    job = SlurmJob.parseScontrolToSlurmJob(REAL_LINE)
    data = job.toDict()
    assert list(data) == [alias for _, alias in ALIASES]
    assert data["JobState"] == "COMPLETED"
    assert data["StartTime"] == datetime(2024, 3, 1, 10, 0, 1).timestamp()
    assert data["UserId"] == "root(0)" and data["StdOutContent"] is None
    again = SlurmJob(**data)
    assert (again.job_id, again.state, again.user_id, again.stdout_path) == (
        "7", Status.COMPLETED, "root(0)", "/work/slurm-7.out")
    assert again.start_time == job.start_time and again.end_time == job.end_time
    assert again.submit_time.timestamp() == job.submit_time.timestamp()


def test_scontrol_command():
    assert SlurmJob.SCONTROL_COMMAND("42") == "scontrol show jobid 42 --oneline"
    assert SlurmJob.SCONTROL_COMMAND(jid="$jobid") == "scontrol show jobid $jobid --oneline"
    with pytest.raises(TypeError, match="Argument 'jid' must be str, not int"):
        SlurmJob.SCONTROL_COMMAND(42)


class TestScontrolParsing:
    def test_a_real_line(self):
        job = SlurmJob.parseScontrolToSlurmJob(REAL_LINE)
        assert isinstance(job, SlurmJob)
        assert (job.job_id, job.job_name, job.state, job.exit_code, job.nodes) == (
            "7", "hello.sh", Status.COMPLETED, "0:0", "localhost")
        assert job.submit_time == datetime(2024, 3, 1, 10, 0) and job.end_time == datetime(2024, 3, 1, 10, 0, 2)
        assert (job.command, job.work_dir, job.elapsed_time) == ("/work/hello.sh", "/work", "00:00:01")

    def test_values_may_hold_equals_and_pieces_without_are_skipped(self):
        job = SlurmJob.parseScontrolToSlurmJob("JobId=42 JobName=a=b JobState=RUNNING Foo")
        assert (job.job_id, job.job_name, job.state) == ("42", "a=b", Status.RUNNING)

    def test_a_name_with_a_space_keeps_its_first_word(self):
        job = SlurmJob.parseScontrolToSlurmJob("JobId=1 JobName=my job JobState=PENDING StartTime=Unknown")
        assert job.job_name == "my" and job.start_time is None

    def test_lines_are_not_split_and_later_keys_win(self):
        text = "JobId=1 JobState=RUNNING ArrayTaskId=0\nJobId=2 JobState=PENDING ArrayTaskId=1"
        job = SlurmJob.parseScontrolToSlurmJob(text)
        # The last pair of the first line swallows the first pair of the next.
        assert job.array_task_id == "1" and job.job_id == "1" and job.state is Status.PENDING

    def test_single_spaces_only(self):
        job = SlurmJob.parseScontrolToSlurmJob(" \t JobId=3  JobState=FAILED\tExitCode=1:0 \n")
        assert job.job_id == "3" and job.state is Status.UNKNOWN  # "FAILED\tExitCode=1:0" normalises badly

    @pytest.mark.parametrize("text", ["", "JobId=1", "JobState=RUNNING", "nothing here"])
    def test_missing_keys_fail_validation(self, text):
        with pytest.raises(pydantic.ValidationError):
            SlurmJob.parseScontrolToSlurmJob(text)

    def test_argument_type(self):
        with pytest.raises(TypeError, match="Argument 'scontrol' must be str, not bytes"):
            SlurmJob.parseScontrolToSlurmJob(b"JobId=1 JobState=RUNNING")


@pytest.mark.parametrize(
    "expression, tasks",
    [
        (None, []),
        ("", []),
        ("7", [7]),
        ("0-3", [0, 1, 2, 3]),
        ("1,3-5%2", [1, 3, 4, 5]),
        ("0-2,2", [0, 1, 2, 2]),
        ("5-3", []),
        ("0-9%2", list(range(10))),
        (" 1 , , 2 - 3 ,", [1, 2, 3]),
        ("+4,1_0", [4, 10]),
        ("1-2-9", [1, 2]),
        ("%5", []),
        ("\u0663,\u2003\uff14\u2003", [3, 4]),  # digits and spaces that int() reads
    ],
)
def test_array_task_expansion(expression, tasks):
    assert SlurmJob.expandArrayTaskIds(expression) == tasks


@pytest.mark.parametrize(
    "expression, message",
    [
        ("0-15:4", "invalid literal for int() with base 10: '15:4'"),
        ("[0-3]", "invalid literal for int() with base 10: '[0'"),
        ("-5", "invalid literal for int() with base 10: ''"),
        ("1__0", "invalid literal for int() with base 10: '1__0'"),
        ("\x1c5", None),  # str.strip() removes it, int() would not: stripped here, so this one is fine
        ("5\x1c-6", "invalid literal for int() with base 10: '5\\x1c'"),
        ("99999999999999999999", "Array task number out of range"),
        ("0-4000000,1", "expands to more than 4000001 tasks"),
        ("0-9223372036854775807", "expands to more than 4000001 tasks"),
    ],
)
def test_array_task_expansion_errors(expression, message):
    if message is None:
        assert SlurmJob.expandArrayTaskIds(expression) == [5]
        return
    with pytest.raises(ValueError) as caught:
        SlurmJob.expandArrayTaskIds(expression)
    assert message in str(caught.value)


def test_array_task_expansion_bound_and_argument_type():
    assert len(SlurmJob.expandArrayTaskIds("0-4000000")) == 4000001
    with pytest.raises(TypeError, match="Argument 'array_task_id' must be str or None, not int"):
        SlurmJob.expandArrayTaskIds(3)
