"""The start-up common to the watchdog and the core, driven through a
test-only agent: configuration from descriptor 3, options or JSON, secret
filtering, random seed, failure simulation, OOM score and process title."""
import json
import struct
import subprocess
import time

import pytest

from agent_helpers import clean_env, run_with_feedback_fd, scalar_message


def report_of(result):
    assert result.returncode == 0, result.stderr
    return json.loads(result.stdout.splitlines()[0])


def run_agent(binary, *args, env=None, timeout=30):
    return subprocess.run([binary, "test-agent", *args], capture_output=True, text=True,
                          env=env or clean_env(), timeout=timeout)


FEEDBACK_ENV = clean_env(CORVANE_USE_FEEDBACK_FD="true")


def test_config_from_feedback_fd(test_agent_binary):
    config = {"test_number": 7, "secret_token": "hunter2", "log_level": "notice"}
    result = run_with_feedback_fd([test_agent_binary, "test-agent"],
                                  scalar_message(json.dumps(config)), env=FEEDBACK_ENV)
    report = report_of(result)
    assert report["feedback_fd"] is True
    assert report["config"]["test_number"]["effective_value"] == 7
    assert report["config"]["secret_token"]["user_value"] == "[FILTERED]"
    assert "hunter2" not in result.stdout + result.stderr


@pytest.mark.parametrize("extra,accepted", [
    ([], True),
    ([""], True),
    (["   "], True),
    (["\t"], False),
    (["a"], False),
    (["", ""], False),
], ids=["none", "empty", "spaces", "tab", "word", "two empty"])
def test_feedback_fd_allows_one_blank_argument(test_agent_binary, extra, accepted):
    result = run_with_feedback_fd([test_agent_binary, "test-agent", *extra],
                                  scalar_message("{}"), env=FEEDBACK_ENV)
    if accepted:
        report_of(result)
    else:
        assert result.returncode == 1
        assert result.stderr == "No arguments may be passed when using the feedback FD.\n"


def test_eof_on_feedback_fd(test_agent_binary):
    result = run_with_feedback_fd([test_agent_binary, "test-agent"], None, env=FEEDBACK_ENV)
    assert result.returncode == 1
    assert "*** ERROR: EOF encountered before a full scalar message could be read" in result.stderr


def test_oversized_config_on_feedback_fd_is_refused(test_agent_binary):
    announced = struct.pack(">I", 64 * 1024 * 1024) + b"{}"
    result = run_with_feedback_fd([test_agent_binary, "test-agent"], announced, env=FEEDBACK_ENV)
    assert result.returncode == 1
    assert "*** ERROR: The scalar message body is larger than the size limit" in result.stderr


def test_json_parse_error_does_not_echo_the_text(test_agent_binary):
    env = clean_env(TEST_AGENT_JSON_ARGS="1")
    result = run_agent(test_agent_binary, '[1, "do-not-echo"', env=env)
    assert result.returncode == 1
    assert result.stderr.startswith("ERROR: JSON configuration parse error: ")
    assert "do-not-echo" not in result.stderr


def test_json_argument_configures_the_store(test_agent_binary):
    env = clean_env(TEST_AGENT_JSON_ARGS="1")
    report = report_of(run_agent(test_agent_binary, '{"test_number": 5 /* five */}', env=env))
    assert report["config"]["test_number"]["effective_value"] == 5


def test_rejected_config_filters_secrets_at_every_depth(test_agent_binary):
    env = clean_env(TEST_AGENT_JSON_ARGS="1")
    config = {"test_number": "not a number", "secret_token": "hunter2",
              "config_manifest": {"nested": {"secret_token": "swordfish"}}}
    result = run_agent(test_agent_binary, json.dumps(config), env=env)
    assert result.returncode == 1
    assert result.stderr.startswith("ERROR: invalid configuration:\n- ")
    assert "Raw configuration: " in result.stderr
    assert result.stderr.count('"[FILTERED]"') == 2
    assert "hunter2" not in result.stderr and "swordfish" not in result.stderr


def test_debug_initial_config_filters_secrets(test_agent_binary):
    env = clean_env(TEST_AGENT_JSON_ARGS="1", CORVANE_DEBUG_INITIAL_CONFIG="1")
    result = run_agent(test_agent_binary, '{"secret_token": "hunter2", "log_level": "debug"}',
                       env=env)
    report_of(result)
    assert "Initial raw configuration: " in result.stderr
    assert '"[FILTERED]"' in result.stderr
    assert "hunter2" not in result.stderr


def test_random_seed_from_environment(test_agent_binary):
    env = clean_env(CORVANE_RANDOM_SEED="42")
    first = run_agent(test_agent_binary, "--log-level", "debug", env=env)
    second = run_agent(test_agent_binary, env=env)
    assert report_of(first)["random_seed"] == 42
    assert report_of(first)["rand"] == report_of(second)["rand"]
    assert "Corvane test agent random seed: 42\n" in first.stderr

    unset = report_of(run_agent(test_agent_binary, env=clean_env(CORVANE_RANDOM_SEED="")))
    assert abs(unset["random_seed"] - int(time.time())) < 60


def test_syscall_failure_simulation_syntax(test_agent_binary):
    env = clean_env(CORVANE_SIMULATE_SYSCALL_FAILURES=
                    "Corvane test agent=EAGAIN:0,EBOGUS:0.5,EINTR:2,EIO;"
                    "Corvane watchdog=EIO:1")
    result = run_agent(test_agent_binary, env=env)
    report_of(result)
    assert result.stderr.splitlines() == [
        "Corvane test agent: invalid error code in CORVANE_SIMULATE_SYSCALL_FAILURES: 'EBOGUS:0.5'",
        "Corvane test agent: invalid chance CORVANE_SIMULATE_SYSCALL_FAILURES: 'EINTR:2' - "
        "chance must be between 0 and 1",
        "Corvane test agent: invalid syntax in CORVANE_SIMULATE_SYSCALL_FAILURES: 'EIO'",
    ]


def test_unknown_option_and_rejected_option(test_agent_binary):
    result = run_agent(test_agent_binary, "--bogus-flag")
    assert result.returncode == 1
    assert "ERROR: unrecognized argument --bogus-flag" in result.stderr
    result = run_agent(test_agent_binary, "--test-number", "abc")
    assert result.returncode == 1
    assert "*** Error in options: " in result.stderr


def start_waiting_agent(binary, *args):
    proc = subprocess.Popen([binary, "test-agent", "--wait-for-stdin", "true", *args],
                            stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, env=clean_env())
    report = json.loads(proc.stdout.readline())
    return proc, report


def test_failed_oom_score_restore_is_only_a_warning(test_agent_binary):
    result = run_agent(test_agent_binary, "--oom-score", "not-a-number")
    report_of(result)
    assert ("Unable to set OOM score to not-a-number (legacy: 0) due to error: Invalid argument "
            "(process will remain at inherited OOM score)") in result.stderr


def finish(proc):
    proc.stdin.close()
    proc.wait(timeout=30)
    return proc.returncode


def test_process_title_and_argument_copy(test_agent_binary):
    proc, report = start_waiting_agent(test_agent_binary, "--test-number", "3")
    try:
        with open("/proc/%d/cmdline" % proc.pid, "rb") as f:
            cmdline = f.read()
        assert cmdline.startswith(b"Corvane test agent\0")
        assert set(cmdline[len("Corvane test agent"):]) == {0}
        # The agent still reads its unchanged arguments from the copy.
        assert report["argv"] == [test_agent_binary, "test-agent", "--wait-for-stdin",
                                  "true", "--test-number", "3"]
    finally:
        assert finish(proc) == 0


# Only raising the score is allowed everywhere; the legacy scale 0-15 maps
# onto 0-1000 (5 -> 294 after the kernel's integer scaling).
@pytest.mark.parametrize("score,path,expected", [
    ("500", "oom_score_adj", "500"),
    ("l5", "oom_score_adj", str(5 * 1000 // 17)),
])
def test_oom_score_restore(test_agent_binary, score, path, expected):
    proc, _ = start_waiting_agent(test_agent_binary, "--oom-score", score)
    try:
        with open("/proc/%d/%s" % (proc.pid, path)) as f:
            assert f.read().strip() == expected
    finally:
        assert finish(proc) == 0


def test_resource_locator_from_corvane_root(test_agent_binary, source_root):
    report = report_of(run_agent(test_agent_binary, "--corvane-root", source_root))
    assert report["helper_scripts_dir"] == source_root + "/src/helper-scripts"


def test_bad_location_file_ends_start_up(test_agent_binary, tmp_path):
    location = tmp_path / "locations.ini"
    location.write_text("[locations]\npackaging_method = test\n")
    result = run_agent(test_agent_binary, "--corvane-root", str(location))
    assert result.returncode == 1
    assert "*** ERROR: Option 'bin_dir' missing in file '%s'" % location in result.stderr

    location.write_text("[locations]\nbin_dir =\n")
    result = run_agent(test_agent_binary, "--corvane-root", str(location))
    assert result.returncode == 1
    assert "*** ERROR: On line 3, column 1: Expected '<T_TEXT>'" in result.stderr
