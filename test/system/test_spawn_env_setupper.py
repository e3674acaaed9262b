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
