"""The spawn-env-setupper agent as the spawners run it: as root, with
`--before`, for a test user, checked through the application's own report
and the records it leaves in the work directory."""
import grp
import os
import pwd

import pytest

from envsetupper_helpers import (APP_USER, OTHER_USER, PLAIN_STEPS, SUPPLEMENTARY_GROUP,
                                 WRAPPER_STEPS, Owner, TemporaryLoginShell, app_scripts,
                                 needs_root_and_users, scratch, spawn)

pytestmark = needs_root_and_users()

USAGE = "Usage: CorvaneAgent spawn-env-setupper <workdir> <--before|--after>\n"


# ---- The application's process ----

@pytest.mark.parametrize("base_uri, expected", [
    ("/", None),
    ("/blog", "/blog"),
])
def test_application_runs_as_the_user_in_its_root(spawn, app_scripts, base_uri, expected):
    s = spawn(base_uri=base_uri, file_descriptor_ulimit=2048, expected_start_port=5123,
              environment_variables={"RACK_ENV": "staging", "MY_SETTING": "a b"},
              _bin_sh_path=os.path.join(app_scripts, "fake-sh.py"))
    result = s.run()
    assert result.returncode == 0, result.stderr
    report = s.report()
    user = pwd.getpwnam(APP_USER)
    assert (report["uid"], report["euid"]) == (user.pw_uid, user.pw_uid)
    assert (report["gid"], report["egid"]) == (user.pw_gid, user.pw_gid)
    expected_groups = sorted(os.getgrouplist(APP_USER, user.pw_gid))
    assert report["groups"] == expected_groups
    assert grp.getgrnam(SUPPLEMENTARY_GROUP).gr_gid in report["groups"]
    assert report["setuid0"] is False
    assert report["cwd"] == s.app_root
    assert report["fds"] == [0, 1, 2]
    assert report["nofile"] == [2048, 2048]
    # The start command ran through the given shell, unchanged after "exec ".
    with open(s.shell_log) as f:
        assert f.read() == '["-c", "exec %s"]\n' % s.args["start_command"]

    env = report["env"]
    # Configured variables override the defaults.
    assert env["RACK_ENV"] == "staging"
    assert env["MY_SETTING"] == "a b"
    for name in ("RAILS_ENV", "WSGI_ENV", "NODE_ENV", "CORVANE_APP_ENV"):
        assert env[name] == "production"
    assert env["PORT"] == "5123"
    assert env["PYTHONUNBUFFERED"] == "1"
    assert env["NODE_PATH"] == s.args["node_libdir"]
    assert env["IN_CORVANE"] == "1"
    assert env["CORVANE_SPAWN_WORK_DIR"] == s.work_dir
    assert env["PWD"] == s.app_root
    assert (env["USER"], env["LOGNAME"], env["SHELL"], env["HOME"]) == (
        APP_USER, APP_USER, user.pw_shell, user.pw_dir)
    for name in ("RAILS_RELATIVE_URL_ROOT", "RACK_BASE_URI", "CORVANE_BASE_URI"):
        assert env.get(name) == expected
    # The work directory was handed over; the last dumps are the user's.
    assert os.stat(s.work_dir).st_uid == user.pw_uid
    assert "uid=%d(%s)" % (user.pw_uid, APP_USER) in s.read("envdump", "user_info")
    assert "MY_SETTING=a b" in s.read("envdump", "envvars")


def test_numeric_user_without_entry_gets_only_its_group(spawn):
    gid = grp.getgrnam(SUPPLEMENTARY_GROUP).gr_gid
    s = spawn(owner=Owner(54321, gid), user="54321", group=SUPPLEMENTARY_GROUP)
    result = s.run()
    assert result.returncode == 0, result.stderr
    assert result.stderr.count("Warning: error looking up system user database entry for "
                               "user '54321': ") == 1
    assert result.stderr.count("Warning:") == 1, result.stderr
    report = s.report()
    assert (report["uid"], report["gid"]) == (54321, gid)
    assert report["groups"] == [gid]
    assert report["setuid0"] is False
    for name in ("USER", "LOGNAME", "SHELL", "HOME"):
        assert name not in report["env"]


def test_without_root_the_user_stays_and_the_work_dir_is_its_own(spawn):
    # The core runs as cvn_test_a, the application is configured for
    # cvn_test_b: nothing is switched.
    s = spawn(user=OTHER_USER, owner=Owner.of(APP_USER))
    user = pwd.getpwnam(APP_USER)
    os.chown(s.work_dir, user.pw_uid, 0)
    result = s.run(as_user=APP_USER)
    assert result.returncode == 0, result.stderr
    report = s.report()
    assert (report["uid"], report["gid"]) == (user.pw_uid, user.pw_gid)
    assert report["groups"] == sorted(os.getgrouplist(APP_USER, user.pw_gid))
    assert report["env"]["USER"] == "root"
    # Handed to the process's own uid and gid.
    assert (os.stat(s.work_dir).st_uid, os.stat(s.work_dir).st_gid) == (
        user.pw_uid, user.pw_gid)


@pytest.mark.parametrize("case", ["owned by another user", "missing"])
def test_app_log_file(spawn, case):
    s = spawn()
    log_file = os.path.join(s.out_dir, "app.log")
    other = pwd.getpwnam(OTHER_USER)
    if case == "owned by another user":
        with open(log_file, "w") as f:
            f.write("someone else's\n")
        os.chown(log_file, other.pw_uid, other.pw_gid)
        os.chmod(log_file, 0o666)
    s.args["log_file"] = log_file
    s.rewrite_args()
    result = s.run()
    assert result.returncode == 0, result.stderr
    s.report()
    st = os.stat(log_file)
    if case == "owned by another user":
        assert ("Wrong (uid/gid) for file: %s Permission denied. \u0410n attempt to use the "
                "file not owned by user for logging envsetupper-fixture output\n" % log_file
                in result.stderr)
        with open(log_file) as f:
            assert f.read() == "someone else's\n"
        assert (st.st_uid, st.st_gid) == (other.pw_uid, other.pw_gid)
    else:
        user = pwd.getpwnam(APP_USER)
        assert (st.st_uid, st.st_gid, st.st_mode & 0o777, st.st_size) == (
            user.pw_uid, user.pw_gid, 0o640, 0)


# ---- Step records ----

STEP_TABLE = {
    # case: (steps, args, expected states)
    "plain": (PLAIN_STEPS, {}, {
        "subprocess_before_first_exec": "STEP_PERFORMED",
        "subprocess_spawn_env_setupper_before_shell": "STEP_PERFORMED",
        "subprocess_os_shell": "STEP_NOT_STARTED",
        "subprocess_spawn_env_setupper_after_shell": "STEP_PERFORMED",
        "subprocess_app_load_or_exec": "STEP_IN_PROGRESS"}),
    "wrapper": (WRAPPER_STEPS, {"starts_using_wrapper": True}, {
        "subprocess_before_first_exec": "STEP_PERFORMED",
        "subprocess_spawn_env_setupper_before_shell": "STEP_PERFORMED",
        "subprocess_os_shell": "STEP_NOT_STARTED",
        "subprocess_spawn_env_setupper_after_shell": "STEP_PERFORMED",
        "subprocess_exec_wrapper": "STEP_IN_PROGRESS"}),
    # The user's login shell is /bin/sh, which loads no profile of bash's,
    # but is one of the four shells that take -l.
    "login shell": (PLAIN_STEPS, {"load_shell_envvars": True}, {
        "subprocess_before_first_exec": "STEP_PERFORMED",
        "subprocess_spawn_env_setupper_before_shell": "STEP_PERFORMED",
        "subprocess_os_shell": "STEP_PERFORMED",
        "subprocess_spawn_env_setupper_after_shell": "STEP_PERFORMED",
        "subprocess_app_load_or_exec": "STEP_IN_PROGRESS"}),
}


def step_times(s, step):
    def read(name):
        return float(s.read("response", "steps", step, name)) if s.exists(
            "response", "steps", step, name) else None
    return read("begin_time_monotonic"), read("end_time_monotonic")


@pytest.mark.parametrize("case", sorted(STEP_TABLE))
def test_step_records(spawn, case):
    steps, args, expected = STEP_TABLE[case]
    s = spawn(steps=steps, **args)
    result = s.run()
    assert result.returncode == 0, result.stderr
    s.report()
    states = {step: s.step_state(step) for step in steps
              if s.exists("response", "steps", step, "state")}
    assert states == expected
    assert s.exists("execute_through_os_shell") == (case == "login shell")
    # A step with only an end record begins when it ends; the others begin
    # before they end; the step in progress has no end yet.
    begin, end = step_times(s, "subprocess_before_first_exec")
    assert begin == end
    for step, state in expected.items():
        begin, end = step_times(s, step)
        assert begin is not None
        if state == "STEP_IN_PROGRESS":
            assert end is None
        else:
            assert end >= begin
    assert not os.listdir(s.path("response", "error"))


@pytest.mark.parametrize("log_level, traced", [(6, False), (7, True)])
def test_login_shell_profile_reaches_the_application(spawn, log_level, traced):
    with TemporaryLoginShell(OTHER_USER, "/bin/bash",
                             {".bash_profile": "export FROM_BASH_PROFILE=loaded\n"}):
        s = spawn(user=OTHER_USER, load_shell_envvars=True, log_level=log_level)
        result = s.run()
    assert result.returncode == 0, result.stderr
    report = s.report()
    assert report["env"]["FROM_BASH_PROFILE"] == "loaded"
    assert report["env"]["SHELL"] == "/bin/bash"
    assert s.exists("execute_through_os_shell")
    assert s.step_state("subprocess_os_shell") == "STEP_PERFORMED"
    # bash -x traces the exec of the after run.
    assert ("+ exec " in result.stderr) == traced, result.stderr


# ---- Failures ----

def test_wrong_arguments_print_the_usage_and_write_nothing(spawn):
    s = spawn()
    before = s.all_files()
    for extra in (["--before", "extra"], ["--befor"], ["before"], ["--after=1"]):
        argv = [s.agent(), "spawn-env-setupper", s.work_dir] + extra
        result = s.run_argv(argv)
        assert (result.returncode, result.stderr) == (1, USAGE), extra
    result = s.run_argv([s.agent(), "spawn-env-setupper", s.work_dir])
    assert (result.returncode, result.stderr) == (1, USAGE)
    assert s.all_files() == before
    assert not os.path.exists(s.report_path)


def parent_locked(s):
    locked = os.path.join(s.scratch, "locked")
    os.mkdir(locked, 0o700)
    s.args["app_root"] = os.path.join(locked, "app")
    os.mkdir(s.args["app_root"])
    return locked


FAILURES = {
    # case: (prepare(s) -> dict of names, mode, step, category, summary)
    "after mode as root": (
        None, "--after", "subprocess_spawn_env_setupper_after_shell", "INTERNAL_ERROR",
        "Refusing to start the application as root: the --after stage of spawn-env-setupper "
        "runs with effective uid 0, but the application's user 'cvn_test_a' is not root"),
    "unknown user": (
        lambda s: s.args.update(user="cvn_no_such_user", group="cvn_test_a"), "--before",
        "subprocess_spawn_env_setupper_before_shell", "OPERATING_SYSTEM_ERROR",
        "Cannot lookup system user database entry for user 'cvn_no_such_user': "
        "entry not found"),
    "unknown group": (
        lambda s: s.args.update(group="cvn_no_such_group"), "--before",
        "subprocess_spawn_env_setupper_before_shell", "OPERATING_SYSTEM_ERROR",
        "Cannot lookup up system group database entry for group 'cvn_no_such_group': "
        "entry not found"),
    "missing app root": (
        lambda s: s.args.update(app_root=os.path.join(s.scratch, "missing", "app")), "--before",
        "subprocess_spawn_env_setupper_before_shell", "OPERATING_SYSTEM_ERROR",
        "Unable to stat() directory '{scratch}/missing': No such file or directory (errno=2)"),
    "parent not searchable": (
        parent_locked, "--before", "subprocess_spawn_env_setupper_before_shell",
        "OPERATING_SYSTEM_ERROR",
        "Directory '{scratch}/locked' is inaccessible because of a filesystem permission error."),
    "bad agent path": (
        lambda s: s.args.update(corvane_agent_path="/nonexistent/CorvaneAgent"), "--before",
        "subprocess_spawn_env_setupper_after_shell", "OPERATING_SYSTEM_ERROR",
        "Unable to execute command '/nonexistent/CorvaneAgent spawn-env-setupper {work_dir} "
        "--after': No such file or directory (errno=2)"),
}


@pytest.mark.parametrize("case", sorted(FAILURES))
def test_failures_are_recorded(spawn, case):
    prepare, mode, step, category, summary = FAILURES[case]
    s = spawn()
    if prepare:
        prepare(s)
        s.rewrite_args()
    result = s.run(mode)
    summary = summary.format(scratch=s.scratch, work_dir=s.work_dir)
    assert result.returncode == 1, result.stderr
    assert not os.path.exists(s.report_path)
    assert s.step_state(step) == "STEP_ERRORED"
    assert s.read("response", "error", "category") == category
    assert s.read("response", "error", "summary") == summary
    assert "Error: %s\n" % summary in result.stderr
    if case == "parent not searchable":
        locked = os.path.join(s.scratch, "locked")
        app = s.args["app_root"]
        assert s.error_files() == ["category", "problem_description.html",
                                   "solution_description.html", "summary"]
        assert s.read("response", "error", "problem_description.html") == (
            "<p>The Halvern Corvane(R) application server tried to start the web application "
            "as user 'cvn_test_a' and group 'cvn_test_a'. During this process, Corvane must be "
            "able to access its application root directory '%s'. However, the parent directory "
            "'%s' has wrong permissions, thereby preventing this process from accessing its "
            "application root directory.</p>" % (app, locked))
        assert s.read("response", "error", "solution_description.html") == (
            "<p class=\"sole-solution\">Please fix the permissions of the directory '%s' in "
            "such a way that the directory is accessible by user 'cvn_test_a' and group "
            "'cvn_test_a'.</p>" % app)
    else:
        assert s.read("response", "error", "advanced_problem_details") == summary


def test_unparsable_args_json_leaves_no_error_files(spawn):
    s = spawn()
    with open(s.path("args.json"), "w") as f:
        f.write("{\"user\": ")
    result = s.run()
    assert result.returncode == 1
    assert "Cannot parse %s/args.json: " % s.work_dir in result.stderr
    assert s.error_files() == []
    assert s.step_state("subprocess_spawn_env_setupper_before_shell") == "STEP_IN_PROGRESS"
