"""The watchdog's command line against the real binary (the parser ends the
process, so every case runs in a child): the help text against its golden
copy, and a table of argument lists with their exit status, standard error
and the effective configuration from the debug dump of the agent start-up."""
import json
import os
import re
import subprocess

import pytest

from agent_helpers import clean_env, options_error, run_with_feedback_fd, scalar_message

# Accepted options let the watchdog go on to start (which then fails here:
# the instance registry directory does not exist).
STARTING = "Starting Corvane watchdog...\n"
DUMP_MARKER = "Corvane watchdog config: "
LOG_PREFIX = re.compile(r"^\[ [A-Z0-9]+ [^\]]*\]: ", re.M)
GOLDEN_HELP = os.path.join(os.path.dirname(__file__), "golden", "watchdog_help.txt")


def run_watchdog(binary, args, cwd, env=None):
    return subprocess.run([binary, "watchdog", *args], capture_output=True, text=True,
                          env=env or clean_env(), cwd=cwd, timeout=30)


def config_dump(stderr):
    """The effective values that the start-up logs at debug level."""
    start = stderr.index(DUMP_MARKER) + len(DUMP_MARKER)
    end = stderr.index("\n}\n", start) + 2
    return json.loads(stderr[start:end])


def golden_help(tmpdir):
    with open(GOLDEN_HELP) as f:
        return f.read().replace("{tmpdir}", tmpdir).split("\n")


def assert_help(stdout, tmpdir):
    lines = stdout.split("\n")
    golden = golden_help(tmpdir)
    for number, (line, expected) in enumerate(zip(lines, golden), 1):
        assert line == expected, "help line %d" % number
    assert len(lines) == len(golden)


@pytest.mark.parametrize("flag", ["--help", "-h"])
def test_help_matches_golden_copy(agent_binary, tmp_path, flag):
    tmpdir = str(tmp_path / "tmp")
    result = run_watchdog(agent_binary, ["--api-listen", "unix:/a", flag], tmp_path,
                          clean_env(TMPDIR=tmpdir))
    assert result.returncode == 0
    assert result.stderr == ""
    assert_help(result.stdout, tmpdir)


def test_missing_option_argument_prints_help(agent_binary, tmp_path):
    result = run_watchdog(agent_binary, ["--daemonize", "--pid-file"], tmp_path,
                          clean_env(TMPDIR="/var/tmp"))
    assert result.returncode == 1
    assert result.stderr == "ERROR: extra argument required for --pid-file\n"
    assert_help(result.stdout, "/var/tmp")


def rejected(stderr):
    return (1, stderr, None)


def accepted(**values):
    return (None, STARTING, values)


def repeated(option, count, address="unix:/tmp/s%d"):
    args = []
    for i in range(count):
        args += [option, address % i]
    return args


def addresses(count):
    return ["unix:/tmp/s%d" % i for i in range(count)]


BAD_ADDRESS = ("ERROR: invalid address format for --api-listen. The address must be formatted"
               " as tcp://IP:PORT for TCP sockets, or unix:PATH for Unix domain sockets.\n")
BAD_AUTHORIZE = ("ERROR: invalid format for --authorize. The syntax is"
                 " \"[LEVEL:]USERNAME:PASSWORDFILE\".\n")
UNRECOGNIZED = "ERROR: unrecognized argument %s. Please type '{argv0} watchdog --help' for usage.\n"
UNRECOGNIZED_CORE = ("ERROR: unrecognized core argument %s. Please type '{argv0} core --help'"
                     " for usage.\n")
UNRECOGNIZED_ROUTER = ("ERROR: unrecognized OrvoRouter argument %s. Please type"
                       " '{argv0} orvo-router --help' for usage.\n")
BAD_LEVEL = ("'log_level' must be one of 'crit', 'error', 'warn', 'notice', 'info', 'debug',"
             " 'debug2' or 'debug3'")

ROWS = [
    ("defaults", [],
     accepted(controller_addresses=None, watchdog_api_server_addresses=[], user=None,
              user_switching=True, daemonize=False, watchdog_pid_file=None,
              watchdog_pid_file_autodelete=True, pidfiles_to_delete_on_exit=[],
              instance_registry_dir="{tmp}", spawn_dir="{tmp}",
              controller_secure_headers_password="[FILTERED]")),
    ("watchdog options", ["--instance-registry-dir", "reg//x/..", "--spawn-dir", "/srv/spawn",
                          "--daemonize", "--user", "daemon", "--pid-file", "run/w.pid",
                          "--no-delete-pid-file", "--report-file", "/run/report.json",
                          "--cleanup-pidfile", "/run/a.pid", "--cleanup-pidfile", "b.pid",
                          "--disable-log-prefix"],
     accepted(instance_registry_dir="{cwd}/reg", spawn_dir="/srv/spawn", daemonize=True,
              user="daemon", watchdog_pid_file="{cwd}/run/w.pid",
              watchdog_pid_file_autodelete=False, startup_report_file="/run/report.json",
              pidfiles_to_delete_on_exit=["/run/a.pid", "b.pid"], disable_log_prefix=True)),
    ("user switching off", ["--no-user-switching", "--default-user", "daemon",
                            "--default-group", "daemon"],
     accepted(user_switching=False, default_user="daemon", default_group="daemon",
              user="daemon")),
    ("three --api-listen", repeated("--api-listen", 3),
     accepted(watchdog_api_server_addresses=addresses(3))),
    ("tcp --api-listen", ["--api-listen", "tcp://127.0.0.1:8080"],
     accepted(watchdog_api_server_addresses=["tcp://127.0.0.1:8080"])),
    ("fourth --api-listen", repeated("--api-listen", 4),
     rejected("ERROR: you may specify up to 3 --api-listen addresses.\n")),
    ("--api-listen without a scheme", ["--api-listen", "127.0.0.1:80"], rejected(BAD_ADDRESS)),
    ("bad address after three", repeated("--api-listen", 3) + ["--api-listen", "x"],
     rejected(BAD_ADDRESS)),
    ("list options after --ctl values",
     ["--ctl", "watchdog_api_server_addresses=x", "--api-listen", "unix:/a", "--ctl",
      "pidfiles_to_delete_on_exit=y", "--cleanup-pidfile", "/b", "--ctl",
      "controller_addresses=z", "--BC", "--listen", "unix:/c"],
     accepted(watchdog_api_server_addresses=["unix:/a"], pidfiles_to_delete_on_exit=["/b"],
              controller_addresses=["unix:/c"])),
    ("--authorize with two and three fields",
     ["--authorize", "admin:/pw", "--authorize", "readonly:viewer:/pw2"],
     accepted(watchdog_api_server_authorizations="[FILTERED]")),
    ("--authorize with one field", ["--authorize", "admin"], rejected(BAD_AUTHORIZE)),
    ("--authorize with four fields", ["--authorize", "full:a:b:c"], rejected(BAD_AUTHORIZE)),
    ("--authorize with a bad level", ["--authorize", "admin:u:/pw"],
     options_error("'watchdog_api_server_authorizations' contains an invalid authorization"
                   " description (admin:u:/pw): 'level' field must be either 'full' or"
                   " 'readonly'")),
    ("--ctl values converted", ["--ctl", "max_pool_size=4", "--ctl", "setsid=true", "--ctl",
                                "default_python=/usr/bin/env=x", "--ctl", "no_such_key=1",
                                "--ctl", "hook_after_watchdog_shutdown=3.5"],
     accepted(max_pool_size=4, setsid=True, default_python="/usr/bin/env=x",
              hook_after_watchdog_shutdown="3.5")),
    ("--ctl without =", ["--ctl", "max_pool_size"],
     rejected("ERROR: 'max_pool_size' is not a valid --ctl parameter. It must be in the form"
              " of NAME=VALUE.\n")),
    ("--ctl with an empty value", ["--ctl", "max_pool_size="],
     rejected("ERROR: 'max_pool_size=' is not a valid --ctl parameter. The value must be"
              " non-empty.\n")),
    ("log level name", ["--log-level", "debug2"], accepted(log_level="debug2")),
    ("log level number", ["--log-level", "5"], accepted(log_level="debug")),
    ("log level number in a core block", ["--BC", "--log-level", "5", "--EC"],
     accepted(log_level="debug")),
    ("log level name in a core block", ["--BC", "--log-level", "debug2", "--EC"],
     accepted(log_level="debug2")),
    ("unknown log level", ["--log-level", "loud"], options_error(BAD_LEVEL)),
    ("unknown log level in a core block", ["--BC", "--log-level", "loud", "--EC"],
     options_error(BAD_LEVEL)),
    ("core block keys renamed",
     ["--BC", "--pid-file", "/run/core.pid", "--api-listen", "unix:/run/capi",
      "--core-file-descriptor-ulimit", "4096", "--max-pool-size", "9", "--multi-app",
      "--authorize", "readonly:viewer:/pw", "--EC", "--pid-file", "/run/w.pid"],
     accepted(core_pid_file="/run/core.pid", core_api_server_addresses=["unix:/run/capi"],
              core_file_descriptor_ulimit=4096, max_pool_size=9, multi_app=True,
              core_api_server_authorizations="[FILTERED]", watchdog_pid_file="/run/w.pid")),
    ("long block markers", ["--begin-core-args", "--max-pool-size", "2", "--end-core-args",
                            "--begin-orvo-router-args", "--end-orvo-router-args"],
     accepted(max_pool_size=2)),
    ("core block ended by the end of the arguments", ["--BC", "--max-pool-size", "7"],
     accepted(max_pool_size=7)),
    ("later scalar replaces an earlier one", ["--BC", "--max-pool-size", "7", "--EC",
                                              "--ctl", "max_pool_size=8"],
     accepted(max_pool_size=8)),
    ("repeated --listen appends", ["--BC"] + repeated("--listen", 2) + ["--EC", "--BC",
                                   "--listen", "unix:/tmp/s2", "--EC"],
     accepted(controller_addresses=addresses(3))),
    ("repeated --api-listen in a core block appends", ["--BC"] + repeated("--api-listen", 3),
     accepted(core_api_server_addresses=addresses(3))),
    ("four --listen", ["--BC"] + repeated("--listen", 4) + ["--EC"],
     options_error("'controller_addresses' may contain at most 3 items")),
    ("four --api-listen in a core block", ["--BC"] + repeated("--api-listen", 4),
     options_error("'core_api_server_addresses' may contain at most 3 items")),
    ("unknown option in a core block", ["--BC", "--frobnicate", "--EC"],
     rejected(UNRECOGNIZED_CORE % "--frobnicate")),
    ("help inside a core block", ["--BC", "-h"], rejected(UNRECOGNIZED_CORE % "-h")),
    ("core block left at --BU", ["--BC", "--max-pool-size", "3", "--BU", "--EU"],
     accepted(max_pool_size=3)),
    ("empty OrvoRouter block at the end", ["--BU"], accepted()),
    ("OrvoRouter block followed by a core block", ["--BU", "--BC", "--max-pool-size", "5"],
     accepted(max_pool_size=5)),
    ("help's second example", ["--BC", "--listen", "tcp://127.0.0.1:4000", "/webapps/foo",
                               "--EC", "--BU", "--log-level", "1", "--EU", "--log-level", "3"],
     rejected(UNRECOGNIZED_ROUTER % "--log-level")),
    ("lone --EC", ["--EC"], rejected(UNRECOGNIZED % "--EC")),
    ("lone --EU", ["--EU"], rejected(UNRECOGNIZED % "--EU")),
    ("unknown option", ["--daemonize", "--frobnicate"], rejected(UNRECOGNIZED % "--frobnicate")),
    ("core option outside a block", ["--max-pool-size", "3"],
     rejected(UNRECOGNIZED % "--max-pool-size")),
    ("'-' in single-application mode", ["--ctl", "controller_secure_headers_password=-"],
     accepted(controller_secure_headers_password="[FILTERED]")),
    ("'-' in multi-application mode", ["--ctl", "controller_secure_headers_password=-",
                                       "--BC", "--multi-app"],
     options_error("If 'multi_app' is set, then 'controller_secure_headers_password' may not"
                   " be empty or '-'")),
]


def effective(values, cwd, tmp):
    def fill(v):
        return v.replace("{cwd}", cwd).replace("{tmp}", tmp) if isinstance(v, str) else v
    return {k: ([fill(x) for x in v] if isinstance(v, list) else fill(v))
            for k, v in values.items()}


@pytest.mark.parametrize("name,args,expected", ROWS, ids=[row[0] for row in ROWS])
def test_argument_lists(agent_binary, tmp_path, name, args, expected):
    status, stderr, values = expected
    cwd = os.path.realpath(str(tmp_path))
    tmp = os.path.join(cwd, "tmp")
    stderr = stderr.replace("{argv0}", agent_binary)
    base = ["--corvane-root", "/opt/corvane"]
    if values is not None and "--log-level" not in args:
        base += ["--log-level", "debug"]
    result = run_watchdog(agent_binary, base + args, cwd, clean_env(TMPDIR=tmp))
    assert result.stdout == ""
    if values is None:
        assert result.returncode == status, result.stderr
        assert LOG_PREFIX.sub("", result.stderr) == stderr
        return
    options_phase = result.stderr[:result.stderr.index(stderr)]
    assert "ERROR" not in options_phase
    dump = config_dump(options_phase)
    for key, value in effective(values, cwd, tmp).items():
        assert dump[key] == value, key


def test_corvane_root_is_required(agent_binary, tmp_path):
    result = run_watchdog(agent_binary, [], tmp_path)
    assert result.returncode == 1
    assert LOG_PREFIX.sub("", result.stderr) == \
        "*** Error in options: 'corvane_root' is required\n"


def test_configuration_from_the_feedback_channel(agent_binary):
    config = {"corvane_root": "/opt/corvane", "log_level": "debug",
              "controller_addresses": addresses(3), "multi_app": True,
              "instance_registry_dir": "/nonexistent-registry"}
    env = clean_env(CORVANE_USE_FEEDBACK_FD="true")
    result = run_with_feedback_fd([agent_binary, "watchdog"],
                                  scalar_message(json.dumps(config)), env=env)
    assert result.returncode == 1
    assert STARTING in result.stderr
    dump = config_dump(result.stderr)
    assert dump["controller_addresses"] == addresses(3)
    assert dump["controller_secure_headers_password"] == "[FILTERED]"

    config["controller_addresses"] = addresses(4)
    result = run_with_feedback_fd([agent_binary, "watchdog"],
                                  scalar_message(json.dumps(config)), env=env)
    assert result.returncode == 1
    assert "'controller_addresses' may contain at most 3 items" in result.stderr
    assert STARTING not in result.stderr
