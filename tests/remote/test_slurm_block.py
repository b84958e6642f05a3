import json
import logging
import pickle
import re
import threading
import time

import pytest

import KeltoAPI.plugins as plugins
from KeltoAPI.plugins import PluginBlock, PluginBlockTypes, PluginRemote, SlurmBlock, SlurmJob, Status
from Server.RemotesManager import CommandFailed

S = Status


def errors(log):
    return [r.getMessage() for r in log.records if r.name == "Kelto" and r.levelno == logging.ERROR]


def make_block(first=None, final=None, **kwargs):
    return SlurmBlock("Slurm block", "runs jobs", first, final, id="slurm_block", **kwargs)


@pytest.fixture
def placed(fake_remote, fake_flow):
    """A placed Slurm block on a fake cluster whose scontrol reports the states in `remote.states`."""
    block = make_block().copy()
    remote = fake_remote()
    remote.states = {}

    def answer(command):
        job_id = re.search(r"scontrol show jobid (\S+) --oneline$", command).group(1)
        return f"x{SlurmJob.SEPARATOR}\n{SlurmJob.SEPARATOR}\n{SlurmJob.SEPARATOR}\nJobId={job_id} " \
               f"JobState={remote.states.get(job_id, 'COMPLETED')}\n"

    remote.answers["cat"] = answer
    block._setRemote(remote)
    block.flow = fake_flow
    return block, remote


def job(job_id, state):
    return SlurmJob(JobId=str(job_id), JobState=state)


def test_construction_and_class_defaults():
    first, final = (lambda b: None), (lambda b: None)
    block = SlurmBlock("A", "d", first, final, failOnSlurmError=False, id="a", category="c")
    assert isinstance(block, PluginBlock) and block.TYPE == PluginBlockTypes.SLURM
    assert block.initalAction is first and block.finalAction is final and block.action is first
    assert block.failOnSlurmError is False and block.category == "c"
    assert SlurmBlock.jobs == [] and SlurmBlock.status is S.IDLE
    assert SlurmBlock.failOnSlurmError is True and SlurmBlock._executeSecondAction is False
    fresh = make_block()
    assert fresh.jobs is SlurmBlock.jobs and fresh.status is S.IDLE and fresh._executeSecondAction is False
    assert "two actions" in SlurmBlock.__doc__


class TestCalling:
    def test_two_phases(self):
        calls = []
        block = make_block(lambda b, *a: calls.append(("first", b, a)), lambda b: calls.append(("final", b)))
        block()
        block(1, 2)
        assert [c[0] for c in calls] == ["first", "first"] and calls[0][1] is block and calls[1][2] == (1, 2)
        block._executeSecondAction = True
        assert block() == block.outputs
        assert calls[-1] == ("final", block) and block._executeSecondAction is False
        block()
        assert calls[-1][0] == "first"

    def test_a_failing_second_action_keeps_the_flag(self):
        def final(b):
            raise RuntimeError("no results")

        block = make_block(lambda b: None, final)
        block._executeSecondAction = True
        with pytest.raises(RuntimeError):
            block()
        assert block._executeSecondAction is True

    def test_missing_second_action(self, capsys):
        block = make_block(lambda b: None, None)
        block._executeSecondAction = True
        assert block() == {}
        assert "WARNING: No action defined for block Slurm block" in capsys.readouterr().out
        assert block._executeSecondAction is False


class TestParseStatus:
    def test_no_jobs(self, placed):
        block, remote = placed
        assert block.parseStatus() is S.COMPLETED and block.status is S.COMPLETED
        assert block.isWaitingForJob is False and remote.calls == []

    @pytest.mark.parametrize(
        "states, expected",
        [
            (["PENDING", "PENDING"], "PENDING"),
            (["PENDING", "COMPLETED"], "RUNNING"),
            (["FAILED", "RUNNING"], "RUNNING"),
            (["FAILED", "COMPLETED"], "FAILED"),
            (["COMPLETED", "IDLE"], "COMPLETED"),
            (["COMPLETED", "SUSPENDED"], "UNKNOWN"),
            (["TIMEOUT"], "FAILED"),
            (["CANCELLING", "OUT_OF_ME"], "RUNNING"),
        ],
    )
    def test_aggregation(self, placed, states, expected):
        block, remote = placed
        block.jobs = [job(i, s) for i, s in enumerate(states)]
        remote.states = {str(i): s for i, s in enumerate(states)}
        assert block.parseStatus() is S[expected]
        # Only the jobs still in a running state were asked about.
        running = [str(i) for i, s in enumerate(states) if S[s] in S.RUNNING_STATUSES()]
        assert sorted(c.rsplit(" ", 2)[-2] for c in remote.commands) == running

    def test_refresh_updates_jobs_and_all_are_refreshed_when_asked(self, placed):
        block, remote = placed
        block.jobs = [job(1, "RUNNING"), job(2, "COMPLETED"), job(3, "FAILED")]
        remote.states = {"1": "COMPLETED", "2": "COMPLETED", "3": "RUNNING"}
        assert block.parseStatus(skipCompleted=False) is S.RUNNING
        assert len(remote.calls) == 3
        assert [j.state for j in block.jobs] == [S.COMPLETED, S.COMPLETED, S.RUNNING]
        remote.states["3"] = "COMPLETED"
        assert block.isWaitingForJob is False and block.status is S.COMPLETED

    def test_failed_refreshes_are_logged_once_per_job_id(self, placed, monkeypatch, kelto_log):
        block, remote = placed
        first, second, other = job(5, "RUNNING"), job(5, "PENDING"), job(6, "RUNNING")
        block.jobs = [first, second, other]
        refreshed = []

        def update_logs(self, remote):
            refreshed.append(self)
            raise RuntimeError(f"boom {id(self)}")

        monkeypatch.setattr(SlurmJob, "updateLogs", update_logs)
        assert block.parseStatus() is S.RUNNING
        assert sorted(map(id, refreshed)) == sorted(map(id, block.jobs))
        assert errors(kelto_log) == [
            f"Could not parse job status status for JobID 5: boom {id(second)}",
            f"Could not parse job status status for JobID 6: boom {id(other)}",
        ]

    def test_a_job_that_cannot_be_read_ends_unknown(self, placed, kelto_log):
        block, remote = placed
        remote.answers["cat"] = "no separators at all"
        block.jobs = [job(1, "RUNNING"), job(2, "COMPLETED")]
        assert block.parseStatus() is S.UNKNOWN
        assert errors(kelto_log) == ["Could not update the logs for job 1: list index out of range"]

    def test_pool_of_eight_with_the_gil_released_and_attributes_changed_at_the_end(self, placed):
        block, remote = placed
        block.jobs = [job(i, "RUNNING") for i in range(24)]
        block.status = S.PENDING
        lock = threading.Lock()
        active, seen = [0], {"max": 0, "statuses": set(), "threads": set()}
        answer = remote.answers["cat"]

        def slow(command):
            with lock:
                active[0] += 1
                seen["max"] = max(seen["max"], active[0])
                seen["threads"].add(threading.get_ident())
            seen["statuses"].add(block.status)
            time.sleep(0.05)
            with lock:
                active[0] -= 1
            return answer(command)

        remote.answers["cat"] = slow
        started = time.monotonic()
        assert block.parseStatus() is S.COMPLETED
        elapsed = time.monotonic() - started
        assert seen["max"] == 8 and len(seen["threads"]) == 8
        assert threading.get_ident() not in seen["threads"]
        assert seen["statuses"] == {S.PENDING}
        # 24 refreshes of 50 ms each on 8 threads: about 150 ms, far from the 1.2 s of one thread.
        assert elapsed < 0.8


class TestIsWaitingForJob:
    @pytest.mark.parametrize("state, waiting", [("RUNNING", True), ("PENDING", True), ("COMPLETED", False),
                                                ("FAILED", False), ("SUSPENDED", False)])
    def test_answers(self, placed, state, waiting):
        block, remote = placed
        block.jobs = [job(1, state)]
        remote.states = {"1": state}
        assert block.isWaitingForJob is waiting

    def test_swallowed_errors(self, placed, monkeypatch, kelto_log):
        block, _ = placed
        block.jobs = [object()]  # no `completed`: AttributeError
        assert block.isWaitingForJob is False

        class Reset(Exception):
            pass

        def reset():
            raise Reset()

        block.parseStatus = reset
        with pytest.raises(Exception, match="An error occurred") as caught:
            block.isWaitingForJob
        assert isinstance(caught.value.__cause__, Reset)
        # The host's reset exception is read from the module at the moment of the call.
        monkeypatch.setattr(plugins, "ResetRemoteException", Reset)
        assert block.isWaitingForJob is False

    def test_other_errors_are_logged_and_wrapped(self, placed, kelto_log):
        block, _ = placed

        def broken():
            raise KeyError("x")

        block.parseStatus = broken
        with pytest.raises(Exception) as caught:
            block.isWaitingForJob
        assert type(caught.value) is Exception
        assert str(caught.value) == "An error occurred while checking if the job is finished."
        assert isinstance(caught.value.__cause__, KeyError)
        assert errors(kelto_log) == ["An error occurred while checking if the job is finished for block "
                                     "Slurm block: 'x'"]


def test_cancel_all_jobs(placed):
    block, remote = placed
    block.cancelAllJobs()
    assert remote.calls == []
    remote.answers["scancel"] = ""
    block.jobs = [job(11, "RUNNING"), job(12, "PENDING"), job(13, "COMPLETED")]
    block.cancelAllJobs()
    assert remote.calls == [("scancel 11,12,13", {"_positional": (20, False, True, None)})]
    assert block.status is S.IDLE and len(block.jobs) == 3
    remote.answers["scancel"] = RuntimeError("down")
    with pytest.raises(RuntimeError):
        block.cancelAllJobs()


class TestSavedState:
    def test_minimal_form_and_restore(self, placed):
        block, _ = placed
        block.jobs = [job(1, "RUNNING"), SlurmJob(JobId="2", JobState="PENDING", StartTime="2024-01-01T00:00:00")]
        block.status = S.RUNNING
        block._executeSecondAction = True
        encoded = block._minimalEncode()
        assert list(encoded)[-3:] == ["status", "jobs", "executeSecondAction"]
        assert encoded["status"] is S.RUNNING and encoded["executeSecondAction"] is True
        assert [list(j)[:2] for j in encoded["jobs"]] == [["JobId", "JobState"]] * 2
        assert encoded["jobs"][1]["JobState"] == "PENDING"
        assert block._toDict()["jobs"] == encoded["jobs"]

        # Saved as JSON by the host, then read into a fresh placement.
        document = json.loads(json.dumps(encoded, default=str))
        fresh = make_block().copy()
        fresh._parseInternalVariables(document)
        assert fresh.status is S.RUNNING and [j.job_id for j in fresh.jobs] == ["1", "2"]
        assert fresh.jobs[1].start_time == block.jobs[1].start_time
        assert fresh._executeSecondAction is False  # written, not read back

    def test_restore_defaults(self):
        block = make_block().copy()
        kept = block.jobs = [job(9, "RUNNING")]
        block.status = S.FAILED
        block._parseInternalVariables({"jobs": []})
        assert block.jobs is kept and block.status is S.IDLE
        block._parseInternalVariables({"status": "running+"})
        assert block.status is S.RUNNING
        with pytest.raises(TypeError, match="must be a mapping, not list"):
            block._parseInternalVariables({"jobs": [["JobId", "1"]]})

    def test_clean_run(self, placed):
        block, _ = placed
        block.jobs = [job(1, "RUNNING")]
        block.status, block._executeSecondAction, block.dirty = S.RUNNING, True, True
        block._cleanRun()
        assert block.status is S.IDLE and block.jobs == [] and block.jobs is not SlurmBlock.jobs
        assert block._executeSecondAction is False and block.dirty is True
        block.dirty = True
        block._cleanRun(cleanDirty=True)
        assert block.dirty is False

    def test_copy_and_pickle_keep_the_jobs(self):
        block = make_block().copy()
        block.jobs = [job(1, "RUNNING")]
        block.status = S.PENDING
        for twin in (block.copy(), pickle.loads(pickle.dumps(block))):
            assert type(twin) is SlurmBlock and twin.status is S.PENDING
            assert [j.job_id for j in twin.jobs] == ["1"] and twin.jobs[0] is not block.jobs[0]
            assert twin.initalAction is block.initalAction


class TestSubmitJob:
    def test_single_and_multiple_scripts(self, placed):
        block, remote = placed
        remote.answers["cd"] = "JobId=31 JobState=PENDING\n"
        assert block.remote.submitJob("/w/a.sh") == "31"
        first = block.jobs
        assert [j.job_id for j in first] == ["31"] and block.status is S.PENDING and block.flow.writes == 1
        # Every command went through the wrapper's own command, with its defaults.
        assert remote.calls[0][1] == {"_positional": (None, False, True, None)}
        remote.answers["jobid=$(sbatch"] = f"JobId=32 JobState=PENDING\n{SlurmJob.SEPARATOR}\nJobId=33 JobState=PENDING"
        block.status = S.RUNNING
        assert block.remote.submitJob(["b.sh", "c.sh"], changeDir=False, arguments=["-N1"], env={"A": "1"}) == ["32", "33"]
        assert block.jobs is first and [j.job_id for j in first] == ["31", "32", "33"]
        assert block.status is S.PENDING and block.flow.writes == 2
        assert remote.calls[1][1] == {"_positional": (None, False, True, {"A": "1"})}
        assert remote.calls[1][0].startswith('jobid=$(sbatch "-N1" b.sh |')
        assert SlurmBlock.jobs == []

    def test_array_job_ids(self, placed):
        block, remote = placed
        remote.answers["cd"] = "JobId=40 JobState=PENDING ArrayTaskId=0-2\n"
        remote.answers["scontrol"] = f"\n{SlurmJob.SEPARATOR}\n".join(
            f"JobId={41 + n} JobState=PENDING ArrayTaskId={n}" for n in range(3))
        assert block.remote.submitJob("arr.sh") == "40"
        assert block.remote.submitJob(["arr.sh"]) == ["40", "41", "42", "43"]
        assert len(block.jobs) == 8

    def test_an_array_is_saved_before_its_tasks_are_asked_about(self, placed, command_failed):
        # Asking about each task of a large array takes seconds: the array's own record is saved first, so that
        # a host killed meanwhile still finds the job it submitted, and a failed task query loses nothing.
        block, remote = placed
        saved = []
        block.flow.write = lambda: saved.append([j.job_id for j in block.jobs])
        remote.answers["cd"] = "JobId=40 JobState=PENDING ArrayTaskId=0-1\n"
        remote.answers["scontrol"] = f"JobId=41 JobState=PENDING ArrayTaskId=0\n{SlurmJob.SEPARATOR}\nJobId=42 JobState=PENDING ArrayTaskId=1"
        assert block.remote.submitJob(["arr.sh"]) == ["40", "41", "42"]
        assert saved == [["40"], ["40", "41", "42"]] and block.status is S.PENDING
        remote.answers["cd"] = "JobId=50 JobState=PENDING ArrayTaskId=0-1\n"
        remote.answers["scontrol"] = command_failed(message="scontrol: Socket timed out")
        with pytest.raises(CommandFailed):
            block.remote.submitJob("arr.sh")
        assert saved[-1] == [j.job_id for j in block.jobs] == ["40", "41", "42", "50"]
        # A plain job is saved once.
        remote.answers["cd"] = "JobId=60 JobState=PENDING\n"
        block.remote.submitJob("one.sh")
        assert saved[-1][-1] == "60" and len(saved) == 4

    def test_refusals(self, placed, fake_remote):
        block, remote = placed
        with pytest.raises(TypeError, match="Argument 'script' must be str or list, not tuple"):
            block.remote.submitJob(("a.sh",))
        plain = PluginBlock("Plain", "d", id="plain").copy()
        plain._setRemote(fake_remote())
        with pytest.raises(ValueError, match="^In order to submit jobs a SlurmBlock instance must be used.$"):
            plain.remote.submitJob("a.sh")
        assert plain.remote._remote.calls == [] and remote.calls == []

    def test_failures_leave_the_block_untouched(self, placed, command_failed):
        block, remote = placed
        remote.answers["cd"] = command_failed(message="sbatch: not found")
        block.status = S.IDLE
        with pytest.raises(Exception, match="Error submitting job. Does the machine 'cluster' have SLURM installed?"):
            block.remote.submitJob("a.sh")
        assert block.jobs == [] and block.status is S.IDLE and block.flow.writes == 0

    def test_wrapper_subclass_and_patched_submission(self, placed, monkeypatch):
        block, remote = placed
        seen = []

        def fake_submit(remote_, scripts, changeDir, arguments=None, env=None):
            seen.append((remote_, scripts, changeDir, arguments, env))
            return [job(77, "PENDING")]

        monkeypatch.setattr(SlurmJob, "_submitJob", staticmethod(fake_submit))
        assert block.remote.submitJob("x.sh", False) == "77"
        assert seen == [(block.remote, ["x.sh"], False, None, None)]
        assert [j.job_id for j in block.jobs] == ["77"] and block.flow.writes == 1
        assert isinstance(block.remote, PluginRemote)
