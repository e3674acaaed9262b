"""The executable's entry point: help, unknown sub-commands and dispatch."""
import subprocess
import pytest


def usage_text(program):
    return (
        "Usage: CorvaneAgent <SUBCOMMAND> [options...]\n"
        "Type '%s <SUBCOMMAND> --help' for help on a specific subcommand.\n"
        "\n"
        "Daemon subcommands:\n"
        "  core\n"
        "  watchdog\n"
        "\n"
        "Utility subcommands:\n"
        "  system-metrics\n"
        "  exec-helper\n"
        "  file-read-helper\n" % program
    )


def run(binary, *args):
    return subprocess.run([binary, *args], capture_output=True, text=True, timeout=30)


USAGE = object()

CASES = [
    # name, arguments, expected status, expected stdout, expected stderr
    ("no argument", [], 1, USAGE, ""),
    ("help word", ["help"], 0, USAGE, ""),
    ("long help flag", ["--help"], 0, USAGE, ""),
    ("short help flag", ["-h"], 0, USAGE, ""),
    ("unknown sub-command", ["frobnicate"], 1, USAGE, ""),
    ("case differs", ["Core"], 1, USAGE, ""),
    ("extra characters", ["watchdog2"], 1, USAGE, ""),
    ("help word is case-sensitive", ["HELP"], 1, USAGE, ""),
    ("test binary", ["test-binary"], 0, "PASS\n", ""),
    ("test binary ignores arguments", ["test-binary", "a", "b"], 0, "PASS\n", ""),
]


@pytest.mark.parametrize("name,args,status,stdout,stderr", CASES, ids=[c[0] for c in CASES])
def test_dispatch(agent_binary, name, args, status, stdout, stderr):
    result = run(agent_binary, *args)
    assert result.returncode == status
    assert result.stdout == (usage_text(agent_binary) if stdout is USAGE else stdout)
    assert result.stderr == stderr


@pytest.mark.parametrize("help_word", ["help", "--help", "-h"])
def test_help_followed_by_subcommand_dispatches_nothing(agent_binary, help_word):
    result = run(agent_binary, help_word, "core")
    assert result.returncode == 1
    assert result.stdout == ""
    assert result.stderr == (
        "Please type '%s core --help' for help on this specific subcommand.\n" % agent_binary)


def test_usage_names_the_program_as_invoked(agent_binary, tmp_path):
    link = tmp_path / "agent-link"
    link.symlink_to(agent_binary)
    result = run(str(link))
    assert result.returncode == 1
    assert result.stdout == usage_text(str(link))


# Agents with their real mains: each gets its own arguments (from argument 2
# on) and its refusal of an unknown one is the process's exit status.
AGENT_REFUSALS = [
    ("core", ["--some-option"], "ERROR: unrecognized argument --some-option. "
     "Please type '%(program)s core --help' for usage.\n"),
    ("watchdog", ["--some-option"], "ERROR: unrecognized argument --some-option. "
     "Please type '%(program)s watchdog --help' for usage.\n"),
    ("temp-dir-toucher", ["/nonexistent-dir", "--some-option"],
     "*** TempDirToucher error: unrecognized argument --some-option\n"),
    ("system-metrics", ["--some-option"], "ERROR: unrecognized argument --some-option\n"),
    ("exec-helper", ["--some-option"], "ERROR: unrecognized argument --some-option. "
     "Please type '%(program)s exec-helper --help' for usage.\n"),
    ("file-read-helper", ["--some-option"], "ERROR: unrecognized argument --some-option. "
     "Please type '%(program)s file-read-helper --help' for usage.\n"),
    ("spawn-env-setupper", ["/nonexistent-dir", "--some-option"],
     "Usage: CorvaneAgent spawn-env-setupper <workdir> <--before|--after>\n"),
]


@pytest.mark.parametrize("subcommand,args,stderr", AGENT_REFUSALS,
                         ids=[c[0] for c in AGENT_REFUSALS])
def test_real_agent_gets_its_arguments(agent_binary, subcommand, args, stderr):
    result = run(agent_binary, subcommand, *args)
    assert result.returncode == 1
    assert result.stderr == stderr % {"program": agent_binary}
