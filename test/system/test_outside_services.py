"""What the core's configuration says about the two outside services: the
default service URLs of this build lie under the reserved ".invalid"
domain, and proxy addresses (which may hold credentials) are never shown."""
import json
import os
import subprocess

DUMP_MARKER = "Corvane core config: "


def core_config_dump(binary, args, cwd):
    env = {k: v for k, v in os.environ.items() if not k.startswith("CORVANE_")}
    # Without a password the core stops before serving; the socket keeps it
    # off the default port.
    result = subprocess.run([binary, "core", "--corvane-root", "/opt/corvane",
                             "--log-level", "debug", "--multi-app",
                             "-l", "unix:%s/core.sock" % cwd, *args],
                            capture_output=True, text=True, env=env, cwd=cwd, timeout=30)
    start = result.stderr.index(DUMP_MARKER) + len(DUMP_MARKER)
    end = result.stderr.index("\n}\n", start) + 2
    return json.loads(result.stderr[start:end]), result.stderr


def test_default_urls_lie_under_invalid(agent_binary, tmp_path):
    dump, _ = core_config_dump(agent_binary, [], str(tmp_path))
    assert dump["security_update_checker_url"] == \
        "https://securitycheck.corvane.invalid/v1/check.json"
    assert dump["telemetry_collector_url"] == "https://telemetry.corvane.invalid/v1/collect.json"
    assert dump["security_update_checker_disabled"] is False
    assert dump["telemetry_collector_disabled"] is False
    assert dump["telemetry_collector_verify_server"] is True


def test_proxy_addresses_are_filtered(agent_binary, tmp_path):
    dump, stderr = core_config_dump(agent_binary, [
        "--security-update-check-proxy", "http://alice:s3cret@127.0.0.1:3128",
        "--anonymous-telemetry-proxy", "socks5://bob:t0psecret@127.0.0.1:1080"], str(tmp_path))
    assert dump["security_update_checker_proxy_url"] == "[FILTERED]"
    assert dump["telemetry_collector_proxy_url"] == "[FILTERED]"
    assert "s3cret" not in stderr
    assert "t0psecret" not in stderr
