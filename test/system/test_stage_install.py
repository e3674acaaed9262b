"""scripts/stage-install.sh: a staged installation that another user can
read and execute from, with a location file for the resource locator."""
import os
import shutil
import stat
import subprocess
import tempfile


from conftest import SOURCE_ROOT

SCRIPT = os.path.join(SOURCE_ROOT, "scripts", "stage-install.sh")
LOCATION_KEYS = ["packaging_method", "bin_dir", "support_binaries_dir", "helper_scripts_dir",
                 "resources_dir", "doc_dir", "ruby_libdir", "node_libdir"]


def build_root():
    return os.environ.get("CORVANE_BUILD_ROOT") or os.path.join(SOURCE_ROOT, "build")


def stage(target):
    return subprocess.run([SCRIPT, "--build-dir", build_root(), target],
                          capture_output=True, text=True)


def test_location_file_and_world_readable_tree(install):
    with open(install.location_file) as f:
        lines = f.read().splitlines()
    assert lines[0] == "[locations]"
    assert [line.split("=", 1)[0] for line in lines[1:]] == LOCATION_KEYS
    for key in LOCATION_KEYS[1:]:
        assert os.path.isdir(install.locations[key]), key
    assert stat.S_IMODE(os.stat(install.root).st_mode) == 0o755
    for root, dirs, files in os.walk(install.root):
        for name in dirs + files:
            mode = os.stat(os.path.join(root, name)).st_mode
            assert mode & 0o004 and not mode & 0o022, os.path.join(root, name)
            if stat.S_ISDIR(mode):
                assert mode & 0o001
    helpers = install.locations["helper_scripts_dir"]
    for script in ("wsgi-loader.py", "rack-loader.rb", "node-loader.js", "meteor-loader.rb",
                   "rack-preloader.rb"):
        assert os.path.isfile(os.path.join(helpers, script)), script
    assert os.path.isfile(os.path.join(install.locations["ruby_libdir"], "corvane",
                                       "rack_session_server.rb"))


def test_test_user_can_execute_the_staged_agent(install, account):
    agent = os.path.join(install.locations["support_binaries_dir"], "CorvaneAgent")
    result = subprocess.run([agent, "test-binary"], capture_output=True, text=True,
                            **account.popen_kwargs())
    assert (result.returncode, result.stdout.strip()) == (0, "PASS")


def test_restaging_replaces_and_foreign_directories_are_refused():
    parent = tempfile.mkdtemp(prefix="corvane-stage-test.")
    try:
        target = os.path.join(parent, "install")
        first = stage(target)
        assert first.returncode == 0, first.stderr
        again = stage(target)
        assert again.returncode == 0, again.stderr
        assert again.stdout.strip() == os.path.join(target, "locations.ini")

        foreign = os.path.join(parent, "foreign")
        os.mkdir(foreign)
        with open(os.path.join(foreign, "keep"), "w") as f:
            f.write("mine")
        refused = stage(foreign)
        assert refused.returncode == 1
        assert "neither empty nor a staging" in refused.stderr
        assert os.listdir(foreign) == ["keep"]

        assert stage(os.path.join(parent, "a", "b")).returncode == 0
        assert subprocess.run([SCRIPT], capture_output=True).returncode == 2
    finally:
        shutil.rmtree(parent)


def test_missing_build_is_a_clear_error():
    parent = tempfile.mkdtemp(prefix="corvane-stage-test.")
    try:
        result = subprocess.run([SCRIPT, "--build-dir", parent, os.path.join(parent, "t")],
                                capture_output=True, text=True)
        assert result.returncode == 1
        assert "CorvaneAgent not found" in result.stderr
        assert not os.path.exists(os.path.join(parent, "t"))
    finally:
        shutil.rmtree(parent)




def test_install_below_destdir_names_the_final_prefix():
    parent = tempfile.mkdtemp(prefix="corvane-destdir-test.")
    prefix = "/opt/corvane-destdir-test"
    try:
        result = subprocess.run(["cmake", "--install", build_root(), "--prefix", prefix],
                                env=dict(os.environ, DESTDIR=parent), capture_output=True,
                                text=True)
        assert result.returncode == 0, result.stderr
        assert not os.path.exists(prefix)
        staged = os.path.join(parent, prefix.lstrip("/"))
        with open(os.path.join(staged, "locations.ini")) as f:
            assert "helper_scripts_dir=%s/helper-scripts\n" % prefix in f.read()
        agent = os.stat(os.path.join(staged, "bin", "CorvaneAgent")).st_mode
        assert stat.S_IMODE(agent) == 0o755
    finally:
        shutil.rmtree(parent)
