import logging

import pytest

from KeltoAPI.plugins import SlurmJob, Status

SEP = SlurmJob.SEPARATOR
LINE = ("JobId=42 JobName=job JobState=RUNNING Command=/w/run.sh WorkDir=/w StdOut=/w/out.txt "
        "StdErr=/w/err.txt StartTime=2024-01-01T00:00:00 EndTime=Unknown")


def errors(log):
    return [r.getMessage() for r in log.records if r.name == "Kelto" and r.levelno == logging.ERROR]


def tracked(**extra):
    values = dict(JobId="42", JobState="PENDING", Command="/w/run.sh", StdOut="/w/out.txt", StdErr="/w/err.txt")
    values.update(extra)
    return SlurmJob(**values)


def logs_output(scontrol=LINE, script="#!/bin/sh\necho hi\n", out="hi\n", err=""):
    # What the shell prints: each echo of the separator ends its line.
    return f"{script}{SEP}\n{out}{SEP}\n{err}{SEP}\n{scontrol}\n"


class TestSacctStatus:
    @pytest.mark.parametrize(
        "printed, state",
        [("RUNNING\n", "RUNNING"), ("", "UNKNOWN"), ("  CANCELLED+ \n", "CANCELLED"), ("OUT_OF_ME+", "UNKNOWN")],
    )
    def test_sacct_answers(self, fake_remote, kelto_log, printed, state):
        remote = fake_remote({"sacct": printed})
        assert SlurmJob.getSacctStatus(remote, "42") is Status[state]
        assert remote.calls == [("sacct -j 42 -o 'State' --noheader -X", {})]
        assert errors(kelto_log) == []

    def test_squeue_when_sacct_fails(self, fake_remote, command_failed, kelto_log):
        remote = fake_remote({"sacct": command_failed(message="no accounting"), "squeue": "PENDING\n"})
        assert SlurmJob.getSacctStatus(remote, jobID="42") is Status.PENDING
        assert remote.commands == ["sacct -j 42 -o 'State' --noheader -X", "squeue -j 42 --format='%T' --noheader"]
        assert errors(kelto_log) == [
            "Failed to check sactt state for job 42. no accounting. Trying with less reliable squeue."]

    def test_completed_when_both_fail(self, fake_remote, command_failed, kelto_log):
        remote = fake_remote({"sacct": command_failed(message="a"), "squeue": command_failed(message="b")})
        assert SlurmJob.getSacctStatus(remote, "42") is Status.COMPLETED
        assert errors(kelto_log) == [
            "Failed to check sactt state for job 42. a. Trying with less reliable squeue.",
            "Failed to check Slurm state for job 42. b. Assuming job ended successfully.",
        ]

    def test_other_errors_propagate(self, fake_remote):
        with pytest.raises(RuntimeError, match="gone"):
            SlurmJob.getSacctStatus(fake_remote({"sacct": RuntimeError("gone")}), "42")
        with pytest.raises(TypeError, match="Argument 'jobID' must be str, not int"):
            SlurmJob.getSacctStatus(fake_remote(), 42)


class TestFromJobID:
    def test_from_scontrol(self, fake_remote):
        remote = fake_remote({"scontrol": LINE})
        job = SlurmJob.fromJobID(remote, "42")
        assert remote.commands == ["scontrol show jobid 42 --oneline"]
        assert (job.job_id, job.state, job.stdout_path) == ("42", Status.RUNNING, "/w/out.txt")

    def test_forgotten_job_from_accounting(self, fake_remote, command_failed):
        class Sub(SlurmJob):
            pass

        remote = fake_remote({"scontrol": command_failed(stdout="Invalid job id specified"), "sacct": "FAILED"})
        job = Sub.fromJobID(remote, "42")
        assert type(job) is SlurmJob
        assert (job.job_id, job.state) == ("42", Status.FAILED)
        assert all(getattr(job, name) is None for name in SlurmJob.model_fields if name not in ("job_id", "state"))

    def test_argument_type(self, fake_remote):
        with pytest.raises(TypeError, match="Argument 'jobID' must be str, not int"):
            SlurmJob.fromJobID(fake_remote(), 42)


class TestUpdateLogs:
    def test_refreshes_the_record_and_fetches_the_files(self, fake_remote, kelto_log):
        remote = fake_remote({"cat": logs_output(out="line 1\nline 2\n", err="warn\n")})
        job = tracked()
        assert job.updateLogs(remote) is None
        assert remote.calls == [(
            f"cat /w/run.sh; echo {SEP}; cat /w/out.txt; echo {SEP}; cat /w/err.txt; echo {SEP}; "
            "scontrol show jobid 42 --oneline", {})]
        assert job.state is Status.RUNNING and job.job_name == "job" and job.work_dir == "/w"
        assert job.script_content == "#!/bin/sh\necho hi\n"
        # The line break that echo leaves stays at the start of the next piece.
        assert job.stdout_content == "\nline 1\nline 2\n" and job.stderr_content == "\nwarn\n"
        # Assigned as attributes are: the contents count as set fields.
        assert {"script_content", "stdout_content", "stderr_content"} <= job.model_fields_set
        assert errors(kelto_log) == []

    def test_paths_that_are_none_are_written_as_the_word_none(self, fake_remote, command_failed):
        printed = f"cat: None: No such file\n{SEP}\ncat: None: No such file\n{SEP}\ncat: None: No such file\n{SEP}\n{LINE}\n"
        remote = fake_remote({"cat": command_failed(stdout=printed)})
        job = SlurmJob(JobId="42", JobState="PENDING")
        job.updateLogs(remote)
        assert remote.commands[0].startswith(f"cat None; echo {SEP}; cat None; echo {SEP}; cat None; echo")
        # The partial output of the failed command is used: the record is refreshed from scontrol.
        assert job.state is Status.RUNNING and job.command == "/w/run.sh"
        assert job.script_content == "cat: None: No such file\n"

    def test_failed_command_output_is_stdout_newline_stderr(self, fake_remote, command_failed):
        remote = fake_remote({"cat": command_failed(stdout=f"s{SEP}o{SEP}", stderr=f"e{SEP}{LINE}")})
        job = tracked()
        job.updateLogs(remote)
        assert (job.script_content, job.stdout_content, job.stderr_content) == ("s", "o", "\ne")
        assert job.state is Status.RUNNING

    def test_forgotten_job_takes_its_state_from_accounting(self, fake_remote, command_failed):
        gone = "slurm_load_jobs error: Invalid job id specified"
        remote = fake_remote({"cat": command_failed(stdout=logs_output(scontrol=gone, out="done\n")),
                              "sacct": "COMPLETED\n"})
        job = tracked(JobName="kept")
        job.updateLogs(remote)
        assert remote.commands[1] == "sacct -j 42 -o 'State' --noheader -X"
        assert job.state is Status.COMPLETED and job.job_name == "kept"
        assert job.stdout_content == "\ndone\n" and job.script_content == "#!/bin/sh\necho hi\n"

    @pytest.mark.parametrize(
        "output, message",
        [
            ("nothing printed", "list index out of range"),
            (logs_output(scontrol="JobId=42 JobName=x"), "validation error"),
            (None, "command output must be str, not NoneType"),
        ],
    )
    def test_unreadable_output_leaves_state_unknown(self, fake_remote, kelto_log, output, message):
        job = tracked(JobName="kept")
        job.updateLogs(fake_remote({"cat": lambda command: output}))
        assert job.state is Status.UNKNOWN and job.job_name == "kept" and job.script_content is None
        [line] = errors(kelto_log)
        assert line.startswith("Could not update the logs for job 42: ") and message in line

    def test_other_command_errors_propagate_with_the_record_unchanged(self, fake_remote):
        job = tracked()
        with pytest.raises(RuntimeError):
            job.updateLogs(fake_remote({"cat": RuntimeError("connection lost")}))
        assert job.state is Status.PENDING

    @pytest.mark.parametrize("space", [" \t\r\x1c", "\u00a0", "\u3000\n"])
    def test_the_scontrol_piece_is_stripped_as_str_strip_does(self, fake_remote, kelto_log, space):
        job = tracked()
        job.updateLogs(fake_remote({"cat": logs_output(scontrol=f"{space}{LINE}{space}")}))
        assert job.state is Status.RUNNING and job.end_time is None and errors(kelto_log) == []

    def test_update_replaces_the_content_fields_before_they_are_set_again(self, fake_remote):
        job = tracked(StdOutContent="old")
        job.updateLogs(fake_remote({"cat": logs_output(out="new\n")}))
        assert job.stdout_content == "\nnew\n"


def test_cancel(fake_remote):
    remote = fake_remote({"scancel": ""})
    job = tracked()
    assert job.cancel(remote) is None
    assert remote.commands == ["scancel 42"]
    assert job.state is Status.PENDING
    with pytest.raises(RuntimeError):
        job.cancel(fake_remote({"scancel": RuntimeError("no")}))


@pytest.mark.parametrize(
    "values, slurm_id",
    [
        (dict(JobId="50", ArrayJobId="50", ArrayTaskId="1"), "50_1"),
        (dict(JobId="53", ArrayJobId="50", ArrayTaskId="3"), "50_3"),
        (dict(JobId="50", ArrayJobId="50", ArrayTaskId="0-3%2"), "50"),
        (dict(JobId="50", ArrayTaskId="1"), "50"),
    ],
)
def test_array_tasks_are_followed_under_their_task_id(fake_remote, command_failed, values, slurm_id):
    # While an array's tasks are pending Slurm reports them all under the array's own id, and asking
    # about that id prints every task: a task record asks about its own task.
    gone = logs_output(scontrol="slurm_load_jobs error: Invalid job id specified")
    remote = fake_remote({"cat": command_failed(stdout=gone), "sacct": "COMPLETED", "scancel": ""})
    job = SlurmJob(JobState="PENDING", **values)
    job.updateLogs(remote)
    job.cancel(remote)
    assert remote.commands[0].endswith(f"; scontrol show jobid {slurm_id} --oneline")
    assert remote.commands[1:] == [f"sacct -j {slurm_id} -o 'State' --noheader -X", f"scancel {slurm_id}"]
    assert job.job_id == values["JobId"] and job.state is Status.COMPLETED


def array_line(job_id, tasks, state, exit_code="0:0"):
    """One line of scontrol's answer about an array job, as a real cluster prints it."""
    return (f"JobId={job_id} ArrayJobId=45 ArrayTaskId={tasks} ArrayTaskThrottle=16 JobName=points "
            f"UserId=root(0) JobState={state} Reason=None ExitCode={exit_code} Command=/w/points.sh WorkDir=/w "
            f"StdErr=/w/points-45_{tasks}.err StdOut=/w/points-45_{tasks}.out")


def array_record(state="PENDING"):
    return SlurmJob(JobId="45", ArrayJobId="45", ArrayTaskId="0-29%16", JobState=state, JobName="points",
                    Command="/w/points.sh")


class TestArrayRecordRefresh:
    """An array's own record is refreshed from Slurm's one-line-per-task answer about the array's id: it keeps
    its identity and sums up its tasks."""

    @pytest.mark.parametrize(
        "lines, state, fields_from",
        [
            # Nothing started yet: the pending range line alone.
            ([array_line(45, "0-29%16", "PENDING")], Status.PENDING, "0-29%16"),
            # Two tasks started, the rest pending: running wins.
            ([array_line(46, "0", "COMPLETED"), array_line(47, "1", "RUNNING"), array_line(45, "2-29%16", "PENDING")],
             Status.RUNNING, "2-29%16"),
            # Every task started; the last one to start carries the array's own id.
            ([array_line(46, "0", "COMPLETED"), array_line(47, "1", "FAILED", "3:0"), array_line(45, "29", "COMPLETED")],
             Status.FAILED, "29"),
            ([array_line(46, "0", "COMPLETED"), array_line(45, "29", "COMPLETED")], Status.COMPLETED, "29"),
            # Only the task that carries the array's id is still known to scontrol.
            ([array_line(45, "29", "RUNNING")], Status.RUNNING, "29"),
        ],
    )
    def test_keeps_its_identity_and_sums_up_its_tasks(self, fake_remote, kelto_log, lines, state, fields_from):
        job = array_record()
        job.updateLogs(fake_remote({"cat": logs_output(scontrol="\n".join(lines))}))
        assert (job.job_id, job.array_job_id, job.array_task_id) == ("45", "45", "0-29%16")
        assert job.state is state
        # The other fields come from the line that carries the array's own id.
        assert job.stdout_path == f"/w/points-45_{fields_from}.out"
        assert errors(kelto_log) == []

    def test_a_line_without_a_state_makes_the_sum_unknown(self, fake_remote):
        job = array_record()
        lines = [array_line(46, "0", "COMPLETED"), "JobId=47 ArrayJobId=45 ArrayTaskId=1"]
        job.updateLogs(fake_remote({"cat": logs_output(scontrol="\n".join(lines))}))
        assert job.state is Status.UNKNOWN and job.array_task_id == "0-29%16"

    def test_a_task_record_and_a_plain_job_read_their_one_line_as_before(self, fake_remote):
        task = SlurmJob(JobId="45", ArrayJobId="45", ArrayTaskId="29", JobState="PENDING")
        task.updateLogs(fake_remote({"cat": logs_output(scontrol=array_line(45, "29", "RUNNING"))}))
        assert (task.array_task_id, task.state) == ("29", Status.RUNNING)
        plain = tracked()
        plain.updateLogs(fake_remote({"cat": logs_output(scontrol=LINE.replace("JobId=42", "JobId=43"))}))
        assert plain.job_id == "43"

    @pytest.mark.parametrize(
        "printed, state",
        [
            # A purged array in accounting: one line per task.
            ("COMPLETED\nCOMPLETED\nFAILED\n", Status.FAILED),
            ("COMPLETED\n  COMPLETED \n\n", Status.COMPLETED),
            ("COMPLETED\nRUNNING\nPENDING\n", Status.RUNNING),
            ("PENDING\nPENDING\n", Status.PENDING),
            ("CANCELLED+\nCOMPLETED\n", Status.FAILED),
            ("COMPLETED\nSUSPENDED\n", Status.UNKNOWN),
            # Every task in the same state: that state, also where the block's rule would say FAILED.
            ("CANCELLED+\nCANCELLED+\n", Status.CANCELLED),
            ("TIMEOUT\nTIMEOUT\n", Status.TIMEOUT),
        ],
    )
    def test_accounting_answers_of_several_lines_are_summed_up(self, fake_remote, kelto_log, printed, state):
        gone = logs_output(scontrol="slurm_load_jobs error: Invalid job id specified")
        job = array_record("RUNNING")
        job.updateLogs(fake_remote({"cat": gone, "sacct": printed}))
        assert job.state is state and job.array_task_id == "0-29%16"
        assert SlurmJob.getSacctStatus(fake_remote({"sacct": printed}), "45") is state

    def test_squeue_answers_of_several_lines_are_summed_up(self, fake_remote, command_failed):
        remote = fake_remote({"sacct": command_failed(stderr="Connection refused"), "squeue": "RUNNING\nPENDING\n"})
        assert SlurmJob.getSacctStatus(remote, "45") is Status.RUNNING


@pytest.mark.parametrize(
    "answer, forgotten",
    [
        # Slurm purged this task while other tasks of its array are still known.
        ("Job 45_3 not found", True),
        ("slurm_load_jobs error: Invalid job id specified", True),
        # Another task's message is not about this record.
        ("Job 45_31 not found", False),
    ],
)
def test_a_task_that_slurm_purged_takes_its_state_from_accounting(fake_remote, command_failed, kelto_log,
                                                                  answer, forgotten):
    remote = fake_remote({"cat": command_failed(stdout=logs_output(scontrol=""), stderr=answer), "sacct": "FAILED"})
    task = SlurmJob(JobId="48", ArrayJobId="45", ArrayTaskId="3", JobState="RUNNING")
    task.updateLogs(remote)
    assert task.state is (Status.FAILED if forgotten else Status.UNKNOWN)
    assert (remote.commands[1:] == ["sacct -j 45_3 -o 'State' --noheader -X"]) is forgotten
    assert (task.job_id, task.array_task_id) == ("48", "3")


def warnings_of(log):
    return [r.getMessage() for r in log.records if r.name == "Kelto" and r.levelno == logging.WARNING]


class TestSlurmOutOfReach:
    """A refresh that cannot reach Slurm says nothing about the job: the record keeps what it knew."""

    @pytest.mark.parametrize(
        "stdout, stderr",
        [
            # The controller is stopped: the files are read, scontrol cannot connect.
            (logs_output(scontrol=""), "slurm_load_jobs error: Unable to contact slurm controller (connect failure)"),
            (logs_output(scontrol=""), "slurm_load_jobs error: Socket timed out on send/recv operation"),
            # The connection to the machine dropped: nothing printed at all.
            ("", ""),
            ("#!/bin/sh\n", "Connection reset by peer"),
        ],
    )
    def test_the_record_keeps_its_state_and_a_warning_says_why(self, fake_remote, command_failed, kelto_log,
                                                               stdout, stderr):
        job = array_record("RUNNING")
        job.stdout_content = "before"
        job.updateLogs(fake_remote({"cat": command_failed(stdout=stdout, stderr=stderr)}))
        assert job.state is Status.RUNNING and job.stdout_content == "before"
        assert job.array_task_id == "0-29%16" and job.job_name == "points"
        [warning] = warnings_of(kelto_log)
        assert warning.startswith("Slurm could not be reached while refreshing job 45; keeping its state RUNNING: ")
        assert errors(kelto_log) == []

    def test_output_without_separators_that_did_not_fail_is_still_unreadable(self, fake_remote, kelto_log):
        job = array_record("RUNNING")
        job.updateLogs(fake_remote({"cat": "nothing printed"}))
        assert job.state is Status.UNKNOWN and warnings_of(kelto_log) == []

    def test_a_forgotten_job_is_not_taken_for_an_outage(self, fake_remote, command_failed, kelto_log):
        gone = logs_output(scontrol="slurm_load_jobs error: Invalid job id specified")
        job = tracked()
        job.updateLogs(fake_remote({"cat": command_failed(stdout=gone), "sacct": "TIMEOUT"}))
        assert job.state is Status.TIMEOUT and warnings_of(kelto_log) == []
