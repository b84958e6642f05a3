import copy
import enum
import pickle

import pytest

from KeltoAPI.plugins import Status

MEMBERS = (
    "BOOT_FAIL CANCELLED CANCELLING COMPLETED CONFIGURING COMPLETING DEADLINE FAILED NODE_FAIL OUT_OF_ME "
    "PENDING PREEMPTED RUNNING RESV_DEL_HOLD REQUEUE_FED REQUEUE_HOLD REQUEUED RESIZING REVOKED SIGNALING "
    "SPECIAL_EXIT STAGE_OUT STOPPED SUSPENDED TIMEOUT UNKNOWN IDLE"
).split()


def test_members_in_order_with_their_names_as_values():
    assert issubclass(Status, enum.Enum) and not issubclass(Status, str)
    assert [m.name for m in Status] == MEMBERS
    assert all(m.value == m.name for m in Status)
    assert Status.__doc__ == "The status of the block."
    assert str(Status.IDLE) == "IDLE" and str(Status.OUT_OF_ME) == "OUT_OF_ME"
    assert Status.__module__ == "KeltoAPI.plugins"
    assert pickle.loads(pickle.dumps(Status.RUNNING)) is Status.RUNNING
    assert copy.deepcopy(Status.FAILED) is Status.FAILED


def test_groups_are_fresh_lists_in_their_order():
    S = Status
    assert S.RUNNING_STATUSES() == [S.RUNNING, S.PENDING, S.CANCELLING, S.CONFIGURING, S.COMPLETING,
                                    S.RESIZING, S.SIGNALING]
    assert S.FAILED_STATUSES() == [S.FAILED, S.CANCELLED, S.BOOT_FAIL, S.NODE_FAIL, S.DEADLINE, S.OUT_OF_ME,
                                   S.TIMEOUT, S.PREEMPTED, S.REVOKED, S.STOPPED, S.SPECIAL_EXIT]
    assert S.FINISHED_STATUSES() == [S.COMPLETED, S.IDLE]
    running = S.RUNNING_STATUSES()
    running.clear()
    assert len(S.RUNNING_STATUSES()) == 7
    grouped = set(S.RUNNING_STATUSES()) | set(S.FAILED_STATUSES()) | set(S.FINISHED_STATUSES())
    assert {m.name for m in set(S) - grouped} == {
        "RESV_DEL_HOLD", "REQUEUE_FED", "REQUEUE_HOLD", "REQUEUED", "STAGE_OUT", "SUSPENDED", "UNKNOWN"}


@pytest.mark.parametrize(
    "text, member",
    [
        ("PENDING", "PENDING"),
        ("pending", "PENDING"),
        ("  RUNNING \n", "RUNNING"),
        ("CANCELLED+", "CANCELLED"),
        ("SUSPENDED+", "SUSPENDED"),
        ("CANCELLED by 1000", "UNKNOWN"),
        ("", "UNKNOWN"),
        (None, "UNKNOWN"),
        ("OUT_OF_MEMORY", "UNKNOWN"),
        ("OUT_OF_ME", "OUT_OF_ME"),
        ("OUT_OF_ME+", "UNKNOWN"),
        ("NODE_FAIL", "NODE_FAIL"),
        ("node_fail", "UNKNOWN"),
        ("R-U-N-N-I-N-G 42", "RUNNING"),
        ("\u00e9TIMEOUT\u00e9", "TIMEOUT"),  # non-ASCII letters upper-case to letters outside A-Z
        ("idle", "IDLE"),
    ],
)
def test_lookup_of_state_texts(text, member):
    assert Status(text) is Status[member]


def test_members_pass_through_and_non_text_is_refused():
    assert Status(Status.RUNNING) is Status.RUNNING
    for value in (5, 1.5, b"RUNNING", ["RUNNING"]):
        with pytest.raises(ValueError, match="is not a valid Status"):
            Status(value)
