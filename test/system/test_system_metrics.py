"""The system-metrics agent: usage and argument errors, the text and XML
reports, their sections and colours, and reprinting per stdin line or
interval."""
import os
import select
import subprocess
import tempfile
import time
import xml.etree.ElementTree as ET

import pytest

USAGE_LINES = [
    "Usage: corvane-config system-metrics [OPTIONS]",
    "Displays various metrics about the system.",
    "",
    "Options:",
    "        --xml              Output in XML format",
    "        --no-general       Do not display general metrics",
    "        --no-cpu           Do not display CPU metrics",
    "        --no-memory        Do not display memory metrics",
    "        --force-colors     Display colors even if stdout is not a TTY",
    "    -w  --watch INTERVAL   Reprint metrics every INTERVAL seconds",
    "        --stdin            Reprint metrics every time a newline is received on",
    "                           stdin, until EOF. Mutually exclusive with --watch",
    "        --no-exit-on-unexpected-error   Normally, if an unexpected error is",
    "                           encountered while collecting system metrics, this",
    "                           program will exit with an error code. This option",
    "                           suppresses that",
    "    -h, --help             Show this help",
]
USAGE = "".join(line + "\n" for line in USAGE_LINES)
DECLARATION = '<?xml version="1.0" encoding="utf-8"?>'

SECTIONS = {
    # option: (text header, XML element)
    "general": ("------------- General -------------", "general"),
    "cpu": ("------------- CPU -------------", "cpu_metrics"),
    "memory": ("------------- Memory -------------", "memory_metrics"),
}


def run_metrics(binary, *args, **kwargs):
    kwargs.setdefault("stdin", subprocess.DEVNULL)
    return subprocess.run([binary, "system-metrics", *args], capture_output=True, text=True,
                          timeout=30, **kwargs)


@pytest.mark.parametrize("flag", ["-h", "--help"])
def test_usage_line_by_line(agent_binary, flag):
    result = run_metrics(agent_binary, flag)
    assert result.returncode == 0
    assert result.stdout.split("\n") == USAGE_LINES + [""]
    assert result.stderr == ""


ARGUMENT_ERRORS = [
    # name, arguments, stdout, stderr
    ("watch with stdin", ["--watch", "1", "--stdin"], "",
     "ERROR: --watch and --stdin are mutually exclusive.\n"),
    ("stdin with short watch", ["--stdin", "-w", "5"], "",
     "ERROR: --watch and --stdin are mutually exclusive.\n"),
    ("short watch without value", ["-w"], USAGE, "ERROR: extra argument required for -w\n"),
    ("watch without value", ["--xml", "--watch"], USAGE,
     "ERROR: extra argument required for --watch\n"),
    ("unknown argument", ["--bogus"], USAGE, "ERROR: unrecognized argument --bogus\n"),
    ("long form of a short-only letter", ["--w", "1"], USAGE, "ERROR: unrecognized argument --w\n"),
    ("short flags do not combine", ["-hw"], USAGE, "ERROR: unrecognized argument -hw\n"),
]


@pytest.mark.parametrize("name,args,stdout,stderr", ARGUMENT_ERRORS,
                         ids=[c[0] for c in ARGUMENT_ERRORS])
def test_argument_errors(agent_binary, name, args, stdout, stderr):
    result = run_metrics(agent_binary, *args)
    assert (result.returncode, result.stdout, result.stderr) == (1, stdout, stderr)


def test_xml_report(agent_binary):
    result = run_metrics(agent_binary, "--xml")
    assert result.returncode == 0, result.stderr
    assert result.stdout.startswith(DECLARATION + "<system_metrics")
    assert result.stdout.endswith("</system_metrics>\n")
    assert result.stdout.count("\n") == 1
    root = ET.fromstring(result.stdout.encode())
    assert [child.tag for child in root] == ["general", "cpu_metrics", "memory_metrics"]


def test_text_report(agent_binary):
    result = run_metrics(agent_binary)
    assert result.returncode == 0, result.stderr
    headers = [line for line in result.stdout.splitlines() if line.startswith("-----")]
    assert headers == [header for header, _ in SECTIONS.values()]


@pytest.mark.parametrize("section", sorted(SECTIONS))
def test_no_option_drops_its_section(agent_binary, section):
    header, element = SECTIONS[section]
    flag = "--no-" + section
    text = run_metrics(agent_binary, flag)
    assert text.returncode == 0 and text.stdout
    assert header not in text.stdout
    for other in set(SECTIONS) - {section}:
        assert SECTIONS[other][0] in text.stdout

    xml = run_metrics(agent_binary, "--xml", flag)
    root = ET.fromstring(xml.stdout.encode())
    tags = [child.tag for child in root]
    assert element not in tags
    assert len(tags) == 2


@pytest.mark.parametrize("args,colored", [([], False), (["--force-colors"], True)],
                         ids=["redirected", "forced"])
def test_colours_only_on_a_terminal_or_when_forced(agent_binary, args, colored):
    with tempfile.TemporaryFile() as f:
        result = subprocess.run([agent_binary, "system-metrics", *args], stdout=f,
                                stdin=subprocess.DEVNULL, timeout=30)
        f.seek(0)
        report = f.read()
    assert result.returncode == 0
    assert report and (b"\033[" in report) == colored


class LineReader:
    """Reads the reports (one line each in XML form) of a running agent with
    a time limit."""

    def __init__(self, proc):
        self.proc = proc
        self.buffer = b""

    def readable_within(self, timeout):
        return bool(select.select([self.proc.stdout], [], [], timeout)[0])

    def line(self, timeout=10):
        while b"\n" not in self.buffer:
            assert self.readable_within(timeout), "no output within %s seconds" % timeout
            data = os.read(self.proc.stdout.fileno(), 65536)
            assert data, "end of output"
            self.buffer += data
        line, self.buffer = self.buffer.split(b"\n", 1)
        return line.decode()


@pytest.fixture
def start_metrics(agent_binary):
    procs = []

    def start(*args):
        proc = subprocess.Popen([agent_binary, "system-metrics", "--xml", *args],
                                stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE)
        procs.append(proc)
        return proc, LineReader(proc)

    yield start
    for proc in procs:
        if proc.poll() is None:
            proc.kill()
        proc.wait()
        for f in (proc.stdin, proc.stdout, proc.stderr):
            f.close()


def test_stdin_prints_one_report_per_line(start_metrics):
    proc, reader = start_metrics("--stdin")
    assert not reader.readable_within(0.5)

    proc.stdin.write(b"\n")
    proc.stdin.flush()
    assert reader.line().startswith(DECLARATION)
    assert not reader.readable_within(0.3)

    # Two lines, and one longer than the 1024-byte line buffer, which counts
    # as two.
    proc.stdin.write(b"a\nb\n" + b"x" * 1500 + b"\n")
    proc.stdin.flush()
    for _ in range(4):
        assert reader.line().startswith(DECLARATION)
    assert not reader.readable_within(0.3)

    proc.stdin.close()
    assert proc.wait(timeout=10) == 0
    assert reader.buffer == b"" and proc.stdout.read() == b""
    assert proc.stderr.read() == b""


def test_watch_prints_again_after_the_interval(start_metrics):
    proc, reader = start_metrics("-w", "1", "--no-cpu")
    reader.line()
    began = time.monotonic()
    assert reader.line().startswith(DECLARATION)
    assert 0.7 < time.monotonic() - began < 5
    assert proc.poll() is None
