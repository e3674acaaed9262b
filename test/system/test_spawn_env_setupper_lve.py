"""The spawn-env-setupper with the LVE library present: the stand-in
liblve.so.0 of the test tree, loaded into the agent through its
LD_LIBRARY_PATH. The jail call, its failures, and a user who swaps names in
the handed-over work directory for links while the jail call is under way."""
import grp
import os
import pwd

import pytest

from envsetupper_helpers import (APP_USER, LVE_STUB_FULL, LVE_STUB_WITHOUT_EXIT,
                                 SUPPLEMENTARY_GROUP, Owner, app_scripts, as_user,
                                 lve_env, needs_root_and_users, read_lines, scratch,
                                 spawn, wait_for_line)

pytestmark = [needs_root_and_users(), pytest.mark.skipif(
    not os.path.exists(os.path.join(LVE_STUB_FULL, "liblve.so.0")),
    reason="the LVE stand-in is not built")]

BEFORE_SHELL = "subprocess_spawn_env_setupper_before_shell"


def test_jail_gets_the_users_entry(spawn):
    s = spawn()
    log = os.path.join(s.scratch, "lve.log")
    result = s.run(env=lve_env(LVE_STUB_FULL, log))
    assert result.returncode == 0, result.stderr
    assert s.report()["uid"] == pwd.getpwnam(APP_USER).pw_uid
    assert read_lines(log) == ["init_lve", "jail uid=%d name=%s" % (
        pwd.getpwnam(APP_USER).pw_uid, APP_USER)]


def numeric_user(spawn):
    return spawn(owner=Owner(54321, grp.getgrnam(SUPPLEMENTARY_GROUP).gr_gid),
                 user="54321", group=SUPPLEMENTARY_GROUP)


LVE_FAILURES = {
    # case: (stub directory, failures, summary (prefix with a trailing "*"))
    "jail refused": (LVE_STUB_FULL, "jail",
                     "enterLve() failed: stub jail refused for cvn_test_a"),
    "init_lve fails": (LVE_STUB_FULL, "init",
                       "Failed to initialize LVE library: init_lve error [38]"),
    "library without lve_exit": (LVE_STUB_WITHOUT_EXIT, "",
                                 "Failed to initialize LVE library: Failed to init LVE "
                                 "library *"),
    "numeric user without entry": (LVE_STUB_FULL, "",
                                   "enterLve() failed: no user database entry for uid 54321"),
}


@pytest.mark.parametrize("case", sorted(LVE_FAILURES))
def test_lve_failures_end_the_spawn_unjailed_never(spawn, case):
    stub, failures, summary = LVE_FAILURES[case]
    s = numeric_user(spawn) if case == "numeric user without entry" else spawn()
    log = os.path.join(s.scratch, "lve.log")
    result = s.run(env=lve_env(stub, log, failures))
    assert result.returncode == 1, result.stderr
    assert not os.path.exists(s.report_path)
    assert s.step_state(BEFORE_SHELL) == "STEP_ERRORED"
    assert s.read("response", "error", "category") == "INTERNAL_ERROR"
    recorded = s.read("response", "error", "summary")
    if summary.endswith("*"):
        assert recorded.startswith(summary[:-1]) and "lve_exit" in recorded, recorded
    else:
        assert recorded == summary
    # The process never went past the jail: no user switch happened.
    assert "uid=0(root)" in s.read("envdump", "user_info")
    calls = read_lines(log) if os.path.exists(log) else []
    assert not any(c.startswith("jail") for c in calls) or case == "jail refused"


@pytest.mark.parametrize("jail_outcome", ["succeeds", "fails"])
def test_links_planted_during_the_jail_are_not_followed(spawn, jail_outcome):
    s = spawn()
    canary = os.path.join(s.scratch, "canary")
    with open(canary, "w") as f:
        f.write("root's own\n")
    root_dir = os.path.join(s.scratch, "rootdir")
    os.mkdir(root_dir, 0o755)
    log = os.path.join(s.scratch, "lve.log")

    def plant_links(_):
        wait_for_line(log, "jail ")
        planted = as_user(APP_USER, "set -e; cd %s; "
                          "rm -f envdump/user_info; ln -s %s envdump/user_info; "
                          "mv response/error response/error.orig; ln -s %s response/error"
                          % (s.work_dir, canary, root_dir))
        assert planted.returncode == 0, planted.stderr

    result = s.run(env=lve_env(LVE_STUB_FULL, log, "jail" if jail_outcome == "fails" else "",
                               jail_delay_ms=1500), during=plant_links)
    with open(canary) as f:
        assert f.read() == "root's own\n"
    assert os.stat(canary).st_uid == 0 and not os.path.islink(canary)
    assert os.listdir(root_dir) == []
    if jail_outcome == "succeeds":
        assert result.returncode == 0, result.stderr
        s.report()
        # The dumps after the jail replaced the link in the original directory.
        assert not os.path.islink(s.path("envdump", "user_info"))
        assert "uid=%d(%s)" % (pwd.getpwnam(APP_USER).pw_uid, APP_USER) in s.read(
            "envdump", "user_info")
    else:
        assert result.returncode == 1, result.stderr
        assert s.step_state(BEFORE_SHELL) == "STEP_ERRORED"
        assert s.read("response", "error.orig", "category") == "INTERNAL_ERROR"
        assert s.read("response", "error.orig", "summary") == (
            "enterLve() failed: stub jail refused for cvn_test_a")
        assert os.path.islink(s.path("envdump", "user_info"))
