"""The core's command line against the real binary: the help text, and a
table of argument lists with their exit status, standard error and the
effective configuration from the debug dump of the agent start-up. These
start the core themselves, not through core_launcher: they need its
defaults (pool self-checks off among them)."""
import json
import os
import re
import subprocess

import pytest

from agent_helpers import clean_env, options_error, run_with_feedback_fd, scalar_message

# Where a core with accepted options but nothing to serve stops its start:
# no application in the (empty) directory, or several without a password.
START_UP_STOP = re.compile(
    r"(^|\]: )ERROR: (unable to autodetect what kind of application lives in |"
    r"A secure mode password \('secure_mode_password'\) must be set)", re.M)
DUMP_MARKER = "Corvane core config: "
LOG_PREFIX = re.compile(r"^\[ [A-Z0-9]+ [^\]]*\]: ", re.M)

SECTIONS = [
    ("Required options:", ["--corvane-root PATH"]),
    ("Socket options (optional):",
     ["-l, --listen ADDRESS", "--api-listen ADDRESS", "--socket-backlog"]),
    ("Daemon options (optional):", ["--pid-file PATH"]),
    ("Security options (optional):",
     ["--authorize [LEVEL]:USERNAME:PASSWORDFILE", "--no-user-switching",
      "--default-user NAME", "--default-group NAME", "--disable-security-update-check",
      "--security-update-check-proxy PROXY", "--disable-anonymous-telemetry",
      "--anonymous-telemetry-proxy PROXY"]),
    ("Application serving options (optional):",
     ["-e, --environment NAME", "--app-type TYPE", "--startup-file PATH",
      "--app-start-command COMMAND", "--spawn-method NAME", "--load-shell-envvars",
      "--preload-bundler", "--multi-app", "--force-friendly-error-pages",
      "--disable-friendly-error-pages", "--ruby PATH", "--nodejs PATH", "--python PATH",
      "--meteor-app-settings PATH", "--app-file-descriptor-ulimit NUMBER"]),
    ("Process management options (optional):",
     ["--max-pool-size N", "--pool-idle-time SECS", "--max-preloader-idle-time SECS",
      "--force-max-concurrent-requests-per-process NUMBER", "--min-instances N",
      "--spawn-failure-backoff-initial SECS", "--spawn-failure-backoff-max SECS",
      "--max-saved-error-pages N"]),
    ("Request handling options (optional):",
     ["--max-requests", "--max-request-queue-size NUMBER", "--sticky-sessions",
      "--sticky-sessions-cookie-name NAME", "--vary-turbocache-by-cookie NAME",
      "--disable-turbocaching", "--old-routing", "--no-abort-websockets-on-process-shutdown",
      "--client-header-timeout SECONDS", "--keepalive-timeout SECONDS",
      "--client-body-timeout SECONDS", "--send-timeout SECONDS"]),
    ("Other options (optional):",
     ["--log-file PATH", "--log-level LEVEL", "--fd-log-file PATH",
      "--stat-throttle-rate SECONDS", "--no-show-version-in-header", "--data-buffer-dir PATH",
      "--no-graceful-exit", "--benchmark MODE", "--disable-selfchecks", "--threads NUMBER",
      "--cpu-affine", "--core-file-descriptor-ulimit NUMBER", "--ctl NAME=VALUE",
      "-h, --help"]),
    ("API account privilege levels (ordered from most to least privileges):", []),
]

ALL_FLAGS = {flags for _, options in SECTIONS for flags in options}

# Help option -> the key whose default its "Default: X" shows.
PRINTED_DEFAULTS = {
    "-l, --listen ADDRESS": "controller_addresses",
    "--socket-backlog": "controller_socket_backlog",
    "--default-user NAME": "default_user",
    "-e, --environment NAME": "default_environment",
    "--spawn-method NAME": "default_spawn_method",
    "--max-pool-size N": "max_pool_size",
    "--pool-idle-time SECS": "pool_idle_time",
    "--max-preloader-idle-time SECS": "default_max_preloader_idle_time",
    "--min-instances N": "default_min_instances",
    "--spawn-failure-backoff-initial SECS": "spawn_failure_backoff_initial",
    "--spawn-failure-backoff-max SECS": "spawn_failure_backoff_max",
    "--max-saved-error-pages N": "max_saved_error_pages",
    "--max-request-queue-size NUMBER": "default_max_request_queue_size",
    "--sticky-sessions-cookie-name NAME": "default_sticky_sessions_cookie_name",
    "--stat-throttle-rate SECONDS": "stat_throttle_rate",
    "--data-buffer-dir PATH": "controller_file_buffered_channel_buffer_dir",
    "--threads NUMBER": "controller_threads",
    "--client-header-timeout SECONDS": "controller_client_header_timeout",
    "--keepalive-timeout SECONDS": "controller_keepalive_timeout",
    "--client-body-timeout SECONDS": "controller_client_body_timeout",
    "--send-timeout SECONDS": "controller_send_timeout",
}


def run_core(binary, args, cwd):
    return subprocess.run([binary, "core", *args], capture_output=True, text=True,
                          env=clean_env(), cwd=cwd, timeout=30)


def config_dump(stderr):
    """The effective values that the start-up logs at debug level."""
    start = stderr.index(DUMP_MARKER) + len(DUMP_MARKER)
    end = stderr.index("\n}\n", start) + 2
    return json.loads(stderr[start:end])


def help_options(stdout):
    """Option line text -> its description lines, per section in order."""
    sections = []
    current = None
    lines = stdout.split("\n")
    for i, line in enumerate(lines):
        if line and not line.startswith(" ") and line.endswith(":"):
            current = (line, {})
            sections.append(current)
        elif current and (line.startswith("  -") or line.startswith("      --")):
            if line.strip() in ALL_FLAGS:
                # Too long for the column: the description follows below.
                flags, description = line.strip(), []
            else:
                flags, description = line[:28].strip(), [line[28:]]
            for follow in lines[i + 1:]:
                if not follow.startswith(" " * 28) or follow[28:29] == " ":
                    break
                description.append(follow[28:])
            current[1][flags] = description
    return sections


@pytest.mark.parametrize("flag", ["--help", "-h"])
def test_help(agent_binary, tmp_path, flag):
    result = run_core(agent_binary, [flag], tmp_path)
    assert result.returncode == 0
    assert result.stderr == ""
    lines = result.stdout.split("\n")
    assert lines[0] == "Usage: CorvaneAgent core <OPTIONS...> [APP DIRECTORY]"
    assert lines[1] == "Runs the Halvern Corvane(R) core."
    assert lines[2] == "" and lines[6] == ""
    assert "--multi-app" in " ".join(lines[3:6])
    assert "--custom-error-page" not in result.stdout

    sections = help_options(result.stdout)
    assert [name for name, _ in sections] == [name for name, _ in SECTIONS]
    for (name, options), (_, expected) in zip(sections, SECTIONS):
        assert list(options) == expected, name
        for flags, description in options.items():
            assert description and all(not d.startswith(" ") for d in description), flags
    body = lines[lines.index("Required options:"):lines.index(SECTIONS[-1][0])]
    for line in body:
        layout_ok = (line == "" or line.endswith(":") or line.startswith("  -")
                     or line.startswith("      --")
                     or (line.startswith(" " * 28) and line[28] != " "))
        assert layout_ok, "continuation not indented by 28: %r" % line
        if line.startswith("  -"):
            assert line.startswith("  -l, ") or line.startswith("  -e, ") or \
                line.startswith("  -h, "), line
    assert "  readonly    Read-only access\n  full        Full access (default)\n" \
        in result.stdout

    defaults = config_dump(run_core(agent_binary, ["--corvane-root", "/x", "--log-level",
                                                   "debug"], tmp_path).stderr)
    described = {flags: " ".join(d) for _, options in sections for flags, d in options.items()}
    for flags, key in PRINTED_DEFAULTS.items():
        value = defaults[key]
        shown = value[0] if isinstance(value, list) else str(value)
        assert shown in described[flags].split("Default:")[1], (flags, described[flags])
    assert "Default: 3" in described["--log-level LEVEL"]
    # As the schema resolves it (not against the application root).
    assert "relative to the current working directory" in described["--startup-file PATH"]
    assert "(%d)" % defaults["controller_threads"] in described["--threads NUMBER"]
    assert defaults["controller_threads"] >= 1


def fifth(option):
    args = []
    for i in range(5):
        args += [option, "unix:/tmp/s%d" % i]
    return args


def rejected(status, stderr):
    return (status, stderr, None)


def accepted(**values):
    return (1, "", values)


UNRECOGNIZED = "ERROR: unrecognized argument %s. Please type '{argv0} core --help' for usage.\n"

ROWS = [
    ("defaults", [], accepted(controller_addresses=["tcp://127.0.0.1:3000"],
                              default_server_name="127.0.0.1", default_server_port=3000,
                              max_pool_size=6, multi_app=False,
                              single_app_mode_app_root="{cwd}",
                              default_custom_error_page="")),
    ("config manifest omitted from the dump", ["--ctl", 'config_manifest={"k": "v"}'],
     accepted(config_manifest="[OMITTED]")),
    ("listen addresses in order", ["-l", "unix:/tmp/a.sock", "--listen", "tcp://10.1.1.1:81"],
     accepted(controller_addresses=["unix:/tmp/a.sock", "tcp://10.1.1.1:81"],
              default_server_name="localhost", default_server_port=80)),
    ("fifth --listen", fifth("--listen"),
     rejected(1, "ERROR: you may specify up to 4 --listen addresses.\n")),
    ("bad format after four", fifth("--listen")[:8] + ["--listen", "10.0.0.1:80"],
     rejected(1, "ERROR: invalid address format for --listen. The address must be formatted"
                 " as tcp://IP:PORT for TCP sockets, or unix:PATH for Unix domain sockets.\n")),
    ("fifth --api-listen", fifth("--api-listen"),
     rejected(1, "ERROR: you may specify up to 4 --api-listen addresses.\n")),
    ("bad --api-listen", ["--api-listen", "unix:"],
     rejected(1, "ERROR: invalid address format for --api-listen. The address must be formatted"
                 " as tcp://IP:PORT for TCP sockets, or unix:PATH for Unix domain sockets.\n")),
    ("api addresses", ["--api-listen", "tcp://127.0.0.1:9"],
     accepted(api_server_addresses=["tcp://127.0.0.1:9"], api_server_authorizations="[FILTERED]")),
    ("list option after a --ctl value", ["--ctl", "api_server_addresses=x", "--api-listen",
                                         "unix:/a", "--ctl", "controller_addresses=y",
                                         "-l", "unix:/b"],
     accepted(api_server_addresses=["unix:/a"], controller_addresses=["unix:/b"])),
    ("authorize with two and three fields",
     ["--authorize", "admin:/pw", "--authorize", "readonly:viewer:/pw2"], accepted()),
    ("authorize with one field", ["--authorize", "admin"],
     rejected(1, "ERROR: invalid format for --authorize. The syntax is"
                 " \"[LEVEL:]USERNAME:PASSWORDFILE\".\n")),
    ("authorize with four fields", ["--authorize", "full:a:b:c"],
     rejected(1, "ERROR: invalid format for --authorize. The syntax is"
                 " \"[LEVEL:]USERNAME:PASSWORDFILE\".\n")),
    ("authorize with a bad level", ["--authorize", "admin:u:/pw"],
     options_error("'api_server_authorizations' contains an invalid authorization description"
                   " (admin:u:/pw): 'level' field must be either 'full' or 'readonly'")),
    ("threads not a number", ["--threads", "many"],
     options_error("'controller_threads' must be at least 1")),
    ("threads", ["--threads", "3", "--max-pool-size", "12", "--socket-backlog", "7"],
     accepted(controller_threads=3, max_pool_size=12, controller_socket_backlog=7)),
    ("spawn failure back-off and saved error pages",
     ["--spawn-failure-backoff-initial", "2", "--spawn-failure-backoff-max", "30",
      "--max-saved-error-pages", "3"],
     accepted(spawn_failure_backoff_initial=2, spawn_failure_backoff_max=30,
              max_saved_error_pages=3)),
    ("back-off maximum below its start", ["--spawn-failure-backoff-initial", "9",
                                          "--spawn-failure-backoff-max", "3"],
     options_error("'spawn_failure_backoff_max' may not be less than"
                   " 'spawn_failure_backoff_initial'")),
    ("client time-outs", ["--client-header-timeout", "5", "--keepalive-timeout", "0",
                          "--client-body-timeout", "7", "--send-timeout", "8"],
     accepted(controller_client_header_timeout=5, controller_keepalive_timeout=0,
              controller_client_body_timeout=7, controller_send_timeout=8,
              api_server_client_header_timeout=60, api_server_keepalive_timeout=75)),
    ("ctl values", ["--ctl", "max_pool_size=12", "--ctl", "no_such_key=yes", "--ctl",
                    "default_ruby=", "--ctl", "default_python=/usr/bin/env=x", "--ctl",
                    "pool_selfchecks=on"],
     accepted(max_pool_size=12, default_ruby="", default_python="/usr/bin/env=x",
              pool_selfchecks=True)),
    ("ctl without =", ["--ctl", "max_pool_size"],
     rejected(1, "ERROR: invalid --ctl format: max_pool_size\n")),
    ("app directory", ["site"], accepted(single_app_mode_app_root="{cwd}/site")),
    ("two app directories", ["site", "other"],
     rejected(1, "ERROR: you may not pass multiple application directories. Please type"
                 " '{argv0} core --help' for usage.\n")),
    ("app directory after a --ctl root", ["--ctl", "single_app_mode_app_root=/a", "site"],
     rejected(1, "ERROR: you may not pass multiple application directories. Please type"
                 " '{argv0} core --help' for usage.\n")),
    ("option argument missing", ["--multi-app", "--listen"],
     rejected(1, "ERROR: extra argument required for --listen\n")),
    ("unrecognized argument", ["--frobnicate"], rejected(1, UNRECOGNIZED % "--frobnicate")),
    ("unrecognized after valid ones", ["--multi-app", "-x"], rejected(1, UNRECOGNIZED % "-x")),
    ("help after options", ["--max-pool-size", "3", "-h"], (0, "", None)),
    ("log level name", ["--log-level", "debug"], accepted(log_level="debug")),
    ("log level number", ["--log-level", "7"], accepted(log_level="debug3")),
    ("unknown log level", ["--log-level", "loud"],
     options_error("'log_level' must be one of 'crit', 'error', 'warn', 'notice', 'info',"
                   " 'debug', 'debug2' or 'debug3'")),
    ("custom error page", ["--custom-error-page", "/srv/err.html"],
     accepted(default_custom_error_page="/srv/err.html")),
    ("friendly error pages forced", ["--force-friendly-error-pages"],
     accepted(default_friendly_error_pages="true")),
    ("friendly error pages off", ["--disable-friendly-error-pages"],
     accepted(default_friendly_error_pages="false")),
    ("switches", ["-l", "unix:{cwd}/core.sock", "--multi-app", "--no-user-switching",
                  "--disable-turbocaching",
                  "--sticky-sessions", "--disable-security-update-check",
                  "--disable-anonymous-telemetry", "--cpu-affine", "--disable-selfchecks"],
     accepted(multi_app=True, user_switching=False, turbocaching=False,
              default_sticky_sessions=True, security_update_checker_disabled=True,
              telemetry_collector_disabled=True, controller_cpu_affine=True,
              pool_selfchecks=False)),
    ("texts", ["-e", "staging", "--ruby", "/usr/bin/ruby", "--data-buffer-dir", "buf",
               "--benchmark", "after_accept", "--security-update-check-proxy",
               "http://u:pw@proxy:3128"],
     accepted(default_environment="staging", default_ruby="/usr/bin/ruby",
              controller_file_buffered_channel_buffer_dir="{cwd}/buf",
              benchmark_mode="after_accept", security_update_checker_proxy_url="[FILTERED]")),
    ("benchmark mode is case-sensitive", ["--benchmark", "AFTER_ACCEPT"],
     options_error("'benchmark_mode' is not set to a valid value")),
    ("multi-app with a type", ["--multi-app", "--app-type", "ruby"],
     options_error("If 'multi_app_mode' is set, then 'single_app_mode_app_type' may not be set")),
    ("unknown app type", ["--app-type", "cobol"],
     options_error("'single_app_mode_app_type' is set to 'cobol', which is not a valid"
                   " application type. Supported app types are: python ruby nodejs meteor")),
    ("negative number for an unsigned key", ["--max-pool-size", "-2"],
     options_error("'max_pool_size' must be greater than 0")),
]


def effective(values, cwd):
    return {k: (v.replace("{cwd}", cwd) if isinstance(v, str) else
                [x.replace("{cwd}", cwd) for x in v] if isinstance(v, list) else v)
            for k, v in values.items()}


@pytest.mark.parametrize("name,args,expected", ROWS, ids=[row[0] for row in ROWS])
def test_argument_lists(agent_binary, tmp_path, name, args, expected):
    status, stderr, values = expected
    cwd = os.path.realpath(str(tmp_path))
    stderr = stderr.replace("{argv0}", agent_binary)
    base = ["--corvane-root", "/opt/corvane"]
    if values is not None and "--log-level" not in args:
        base += ["--log-level", "debug"]
    args = [a.replace("{cwd}", cwd) for a in args]
    result = run_core(agent_binary, base + args, cwd)
    assert result.returncode == status, result.stderr
    if values is None:
        assert LOG_PREFIX.sub("", result.stderr) == stderr
        return
    assert START_UP_STOP.search(result.stderr), result.stderr
    assert "Error in options" not in result.stderr
    dump = config_dump(result.stderr)
    for key, value in effective(values, cwd).items():
        assert dump[key] == value, key


def test_missing_option_argument_prints_help(agent_binary, tmp_path):
    result = run_core(agent_binary, ["--multi-app", "--listen"], tmp_path)
    assert result.returncode == 1
    assert result.stderr == "ERROR: extra argument required for --listen\n"
    assert result.stdout.startswith("Usage: CorvaneAgent core <OPTIONS...> [APP DIRECTORY]\n")
    assert result.stdout == run_core(agent_binary, ["--help"], tmp_path).stdout


def test_corvane_root_is_required(agent_binary, tmp_path):
    result = run_core(agent_binary, [], tmp_path)
    assert result.returncode == 1
    assert LOG_PREFIX.sub("", result.stderr) == \
        "*** Error in options: 'corvane_root' is required\n"


def test_configuration_from_the_feedback_channel(agent_binary, tmp_path):
    # The core stops at its pid file, before it could serve anything.
    pid_file = str(tmp_path / "missing" / "core.pid")
    config = {"corvane_root": "/opt/corvane", "log_level": "debug", "multi_app": True,
              "controller_secure_headers_password": "hdr-secret", "buffer_logs": True,
              "controller_addresses": ["unix:%s/core.sock" % tmp_path],
              "pid_file": pid_file, "security_update_checker_disabled": True,
              "telemetry_collector_disabled": True}
    env = dict(clean_env(), CORVANE_USE_FEEDBACK_FD="true")
    result = run_with_feedback_fd([agent_binary, "core"], scalar_message(json.dumps(config)),
                                  env=env)
    assert result.returncode == 1
    assert "ERROR: Cannot create PID file %s: No such file or directory (errno=2)" % pid_file \
        in result.stderr
    assert not os.path.exists(str(tmp_path / "core.sock"))
    dump = config_dump(result.stderr)
    assert dump["multi_app"] is True
    assert dump["controller_secure_headers_password"] == "[FILTERED]"
    assert "buffer_logs" not in dump
    assert "hdr-secret" not in result.stderr
