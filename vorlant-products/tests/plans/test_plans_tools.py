"""Loading and publication against independent tools: sha256sum for the
digests, Python's json for the manifest document, git for the provenance of
real repositories, and SIGKILL in the middle of atomic rewrites."""

import json
import os
import random
import signal
import stat
import subprocess
import time
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

import pytest

TOOL = os.environ.get("VORLANT_PLANS_TOOL")
pytestmark = pytest.mark.skipif(not TOOL, reason="VORLANT_PLANS_TOOL is not set (run through ctest)")
GOLDEN = Path(__file__).parent / "fixtures" / "run_manifest_golden.json"


def tool(*args, env=None):
    return subprocess.run([TOOL, *map(str, args)], check=True, capture_output=True, text=True, env=env).stdout


def sha256sum(data: bytes) -> str:
    return subprocess.run(["sha256sum"], input=data, check=True, capture_output=True).stdout.split()[0].decode()


# --- Digests -----------------------------------------------------------------


@pytest.mark.parametrize("size", [0, 1, 55, 56, 63, 64, 65, 1000, 3 * 1024 * 1024 + 7])
def test_sha256_and_artifact_identity_equal_sha256sum(tmp_path, size):
    data = random.Random(size).randbytes(size)
    path = tmp_path / "blob"
    path.write_bytes(data)
    digest, length, identity = tool("sha256", path).split()
    assert digest == sha256sum(data)
    assert (int(length), identity) == (size, digest)


# --- The manifest document ---------------------------------------------------


def test_golden_manifest_reads_with_json_in_declared_order():
    text = GOLDEN.read_text()
    assert not text.endswith("\n")
    pairs = []
    doc = json.loads(text, object_pairs_hook=lambda kv: (pairs.append([k for k, _ in kv]), dict(kv))[1])
    assert list(doc) == ["schema_version", "run_kind", "run_label", "output_root", "attempt_id",
                         "attempt_started_unix_ms", "build_provenance", "model", "date_yyyymmdd", "cycle_utc",
                         "source", "domain_slug", "state", "started_unix_ms", "finished_unix_ms", "detail",
                         "input_fetches", "artifacts"]
    # Absent optional values: forecast_hour left out, finish time written as null.
    assert "forecast_hour" not in doc and doc["finished_unix_ms"] is None
    assert list(doc["build_provenance"]) == ["vorlant", "toolchain"]
    assert list(doc["build_provenance"]["vorlant"]) == ["name", "path", "git_sha", "git_ref", "dirty"]
    first, second = doc["input_fetches"]
    assert list(first) == ["fetch_key", "planned_family", "planned_family_aliases", "request", "source_override",
                           "resolved_source", "resolved_url", "resolved_family", "bytes_len", "bytes_sha256"]
    assert first["bytes_sha256"] is None and first["source_override"] is None
    assert "planned_family_aliases" not in second and second["source_override"] == "Nomads"
    assert list(first["request"]) == ["model", "cycle", "forecast_hour", "product"]
    assert list(first["request"]["cycle"]) == ["date_yyyymmdd", "hour_utc"]
    complete, blocked = doc["artifacts"]
    assert list(complete) == ["artifact_key", "relative_path", "state", "detail", "content_identity",
                              "input_fetch_keys"]
    assert complete["detail"] is None
    assert list(blocked) == ["artifact_key", "relative_path", "state", "detail"]
    # Two-space indentation, ": " between key and value, as json.dumps writes it.
    assert text == json.dumps(doc, indent=2, ensure_ascii=False)


# --- Provenance of repositories made by git -----------------------------------


def git_env(home):
    env = dict(os.environ, HOME=str(home), GIT_CONFIG_GLOBAL=os.devnull, GIT_CONFIG_NOSYSTEM="1",
               GIT_AUTHOR_NAME="t", GIT_AUTHOR_EMAIL="t@example.org", GIT_COMMITTER_NAME="t",
               GIT_COMMITTER_EMAIL="t@example.org")
    return env


def git(repo, *args, env):
    return subprocess.run(["git", "-C", str(repo), *args], check=True, capture_output=True, text=True,
                          env=env).stdout.strip()


def expect_as_git_says(repo, env):
    got = json.loads(tool("repo", repo))
    assert got["git_sha"] == git(repo, "rev-parse", "HEAD", env=env)
    symbolic = subprocess.run(["git", "-C", str(repo), "symbolic-ref", "-q", "HEAD"], capture_output=True, text=True,
                              env=env)
    if symbolic.returncode == 0:
        assert got["git_ref"] == symbolic.stdout.strip()
    else:
        assert "git_ref" not in got
    return got


def test_provenance_of_git_made_repositories_equals_git(tmp_path):
    env = git_env(tmp_path)
    repo = tmp_path / "repo"
    repo.mkdir()
    git(repo, "init", "-q", "-b", "main", env=env)
    (repo / "a.txt").write_text("one\n")
    git(repo, "add", "a.txt", env=env)
    git(repo, "commit", "-q", "-m", "one", env=env)
    assert (repo / ".git" / "refs" / "heads" / "main").is_file()
    expect_as_git_says(repo, env)  # loose reference

    (repo / "a.txt").write_text("two\n")
    git(repo, "commit", "-q", "-am", "two", env=env)
    git(repo, "tag", "-a", "-m", "t", "v1", env=env)  # a peeled line in packed-refs
    git(repo, "pack-refs", "--all", env=env)
    assert not (repo / ".git" / "refs" / "heads" / "main").exists()
    expect_as_git_says(repo, env)  # packed reference

    worktree = tmp_path / "wt"
    git(repo, "worktree", "add", "-q", "-b", "feature", str(worktree), env=env)
    assert (worktree / ".git").is_file()
    got = expect_as_git_says(worktree, env)  # worktree: HEAD of its own, references shared
    assert got["git_ref"] == "refs/heads/feature"
    (worktree / "b.txt").write_text("three\n")
    git(worktree, "add", "b.txt", env=env)
    git(worktree, "commit", "-q", "-m", "three", env=env)
    expect_as_git_says(worktree, env)

    git(repo, "checkout", "-q", "--detach", "HEAD~1", env=env)
    got = expect_as_git_says(repo, env)  # detached
    assert "git_ref" not in got


def test_no_program_is_run_whatever_path_and_repository_configuration_say(tmp_path):
    # Before: provenance ran "git status" and the compiler's version query
    # at run time, found through PATH, and git runs programs a repository's
    # configuration names (core.fsmonitor).
    marker = tmp_path / "ran"
    bin_dir = tmp_path / "bin"
    bin_dir.mkdir()
    for name in ("git", "tolvic", "c++", "g++", "rustc"):
        script = bin_dir / name
        script.write_text(f"#!/bin/sh\necho {name} >> {marker}\n")
        script.chmod(0o755)
    planted = tmp_path / "planted"
    (planted / ".git" / "refs" / "heads").mkdir(parents=True)
    (planted / ".git" / "HEAD").write_text("ref: refs/heads/main\n")
    (planted / ".git" / "refs" / "heads" / "main").write_text("0" * 39 + "1\n")
    (planted / ".git" / "config").write_text(
        f"[core]\n\tfsmonitor = {bin_dir / 'git'}\n\thooksPath = {bin_dir}\n[alias]\n\tstatus = !{bin_dir / 'git'}\n")
    env = dict(os.environ, PATH=f"{bin_dir}:{os.environ['PATH']}")
    got = json.loads(tool("repo", planted, env=env))
    assert got["git_sha"] == "0" * 39 + "1" and got["git_ref"] == "refs/heads/main" and "dirty" not in got
    out = tmp_path / "out"
    manifest = Path(tool("publish", out, env=env).strip())
    doc = json.loads(manifest.read_text())
    assert doc["build_provenance"]["toolchain"]["profile"]
    assert not marker.exists()


# --- Atomic rewrites under SIGKILL ---------------------------------------------


def whole(data: bytes):
    head, _, _ = data.partition(b"\n")
    name, size = head.split()
    fill = {b"A": b"a", b"B": b"b"}[name]
    return len(data) == int(size) and data[len(head) + 1:] == fill * (int(size) - len(head) - 1)


def kill_rewrites(target: Path, rounds: int, seed: int):
    """Kills a rewriting process `rounds` times at random moments after its
    first rewrite; returns what each kill left at the target and how many
    temporary files the kills left behind."""
    first = b"A 300000\n"
    target.write_bytes(first + b"a" * (300_000 - len(first)))
    rng = random.Random(seed)
    found, leftovers = [], 0
    for _ in range(rounds):
        proc = subprocess.Popen([TOOL, "rewrite", str(target)], stdout=subprocess.PIPE)
        assert proc.stdout.readline() == b"rewriting\n"
        time.sleep(rng.uniform(0.0, 0.006))
        proc.send_signal(signal.SIGKILL)
        proc.wait()
        proc.stdout.close()
        found.append(target.read_bytes())
        for name in os.listdir(target.parent):
            if name != target.name:
                assert name.startswith("." + target.name + ".tmp-"), name
                os.remove(target.parent / name)
                leftovers += 1
    return found, leftovers


def test_sigkill_during_rewrites_leaves_the_old_or_the_new_file_whole(tmp_path):
    # 200 kills, four targets rewritten side by side.
    with ThreadPoolExecutor(4) as pool:
        runs = list(pool.map(lambda i: kill_rewrites(tmp_path / str(i) / "target.bin", 50, i),
                             [(tmp_path / str(i)).mkdir() or i for i in range(4)]))
    found = [data for run, _ in runs for data in run]
    assert len(found) == 200
    for data in found:
        assert whole(data), f"damaged target of {len(data)} bytes"
    # The kills landed while rewrites went on: both contents were found in
    # place, and kills in the middle of a write left temporary files.
    assert {data[:1] for data in found} == {b"A", b"B"}
    assert sum(leftovers for _, leftovers in runs) > 0
    mode = (tmp_path / "0" / "target.bin").stat().st_mode
    assert not mode & (stat.S_IWGRP | stat.S_IWOTH)
