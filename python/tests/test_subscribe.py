"""korvat.subscribe() against real nats-server processes with JetStream on
loopback, fed by `korvat acquire --publish` from the simulated board: the
blocks it hands out are the acquiring host's file, value by value."""

import csv
import json
import os
import pathlib
import re
import shutil
import signal
import socket
import subprocess
import sys
import threading
import time
import urllib.request

import numpy as np
import pytest

import korvat

TOOL = os.environ.get("KORVAT_TOOL", "")

pytestmark = [
    pytest.mark.skipif(not korvat.NATS_AVAILABLE, reason="built without the NATS client"),
    pytest.mark.skipif(shutil.which("nats-server") is None, reason="no nats-server"),
    pytest.mark.skipif(not os.path.isfile(TOOL), reason="no korvat tool (KORVAT_TOOL)"),
]


class NatsServer:
    """A nats-server with JetStream on 127.0.0.1, on ports it picks itself,
    its store in the test's folder, stopped by its process id."""

    def __init__(self, folder: pathlib.Path, *extra: str) -> None:
        ports = folder / "ports"
        ports.mkdir(parents=True)
        self._log = open(folder / "server.log", "wb")
        self._proc = subprocess.Popen(
            ["nats-server", "-a", "127.0.0.1", "-p", "-1", "-m", "-1", "--ports_file_dir",
             str(ports), "-js", "-sd", str(folder / "store"), *extra],
            stdout=self._log, stderr=subprocess.STDOUT)
        end = time.monotonic() + 20
        while True:
            found = [json.loads(p.read_text() or "{}") for p in ports.iterdir()]
            if found and "nats" in found[0] and "monitoring" in found[0]:
                self.port = int(found[0]["nats"][0].rsplit(":", 1)[1])
                self._monitor = found[0]["monitoring"][0]
                break
            if self._proc.poll() is not None or time.monotonic() > end:
                self.stop()
                raise RuntimeError(f"nats-server did not start; see {folder / 'server.log'}")
            time.sleep(0.02)

    @property
    def url(self) -> str:
        return f"nats://127.0.0.1:{self.port}"

    def consumers(self, stream: str) -> list:
        """The names of the stream's consumers, from the monitoring port."""
        url = f"{self._monitor}/jsz?accounts=true&streams=true&consumers=true"
        with urllib.request.urlopen(url, timeout=10) as r:
            info = json.load(r)
        names = []
        for account in info.get("account_details") or []:
            for s in account.get("stream_detail") or []:
                if s["name"] == stream:
                    names += [c["name"] for c in s.get("consumer_detail") or []]
        return names

    def pause(self) -> None:
        self._proc.send_signal(signal.SIGSTOP)

    def resume(self) -> None:
        self._proc.send_signal(signal.SIGCONT)

    def stop(self) -> None:
        if self._proc.poll() is None:
            self._proc.send_signal(signal.SIGCONT)
            self._proc.terminate()
            try:
                self._proc.wait(10)
            except subprocess.TimeoutExpired:
                self._proc.kill()
                self._proc.wait()
        self._log.close()


@pytest.fixture
def server(tmp_path):
    s = NatsServer(tmp_path / "srv")
    yield s
    s.stop()


def publish(server, subject, out, *args, url=None):
    """Runs `korvat acquire` from a simulated board, writing out and
    publishing; its stderr."""
    run = subprocess.run(
        [TOOL, "acquire", "-q", "-o", str(out), "--publish", url or server.url, "--subject",
         subject, *args],
        capture_output=True, text=True, timeout=120)
    assert run.returncode == 0, run.stderr
    return run.stderr


class Direct:
    """A CSV that `korvat acquire` wrote: its '#' facts, and the volts as
    channels x samples (NaN where a block was lost)."""

    def __init__(self, path: pathlib.Path) -> None:
        lines = path.read_text().splitlines()
        self.facts = dict(l[2:].split(": ", 1) for l in lines if l.startswith("# "))
        self.channels = tuple(int(c) for c in self.facts["channels"].split(","))
        rows = list(csv.reader(l for l in lines if l and l[0] not in "#t"))
        self.volts = np.array(
            [[float(x) if x else np.nan for x in r[1:]] for r in rows], dtype=np.float32).T


def subscribe_in_thread(*args, **kwargs):
    """subscribe(...) and every block it hands out, on a thread of its own
    (the subscription waits for a stream that does not exist yet)."""
    out = {"blocks": []}

    def run():
        try:
            with korvat.subscribe(*args, **kwargs) as sub:
                out["sub"] = sub
                for b in sub:
                    out["blocks"].append(b)
        except BaseException as e:  # handed to the test
            out["error"] = e

    t = threading.Thread(target=run)
    t.start()
    return t, out


def check_blocks(blocks, direct, first=0):
    """The blocks are the file's, block after block, value by value."""
    samples = direct.volts.shape[1]
    assert [b.index for b in blocks] == list(range(first, samples // 500))
    for b in blocks:
        assert b.channels == direct.channels
        want = direct.volts[:, b.index * 500:(b.index + 1) * 500]
        np.testing.assert_array_equal(b.volts, want, err_msg=f"block {b.index}")
        np.testing.assert_array_equal(b.missing, np.isnan(want).all(axis=1))
        assert (b.receive_time_ns is None) == bool(b.missing.all())


def test_blocks_equal_the_direct_recording_with_its_metadata(server, tmp_path):
    # Made before the publisher starts: it waits for the stream.
    t, got = subscribe_in_thread(server.url, "korvat.eq", from_start=True, timeout=60)
    publish(server, "korvat.eq", tmp_path / "one.csv", "-n", "40", "-c", "9,1-3",
            "--sim-drop", "0.05")
    t.join(60)
    assert not t.is_alive() and "error" not in got, got.get("error")
    one = Direct(tmp_path / "one.csv")
    check_blocks(got["blocks"], one)
    sub = got["sub"]
    assert sub.ended
    assert sub.channels == (9, 1, 2, 3)
    assert (sub.rate, sub.rate_code, sub.range, sub.range_volts) == (10000.0, 1, 1, (-10.0, 10.0))
    assert sub.board == one.facts["board"] and sub.simulated
    assert sub.start_time_ns == int(one.facts["start_time_ns"])
    assert sub.publisher_version == korvat.__version__
    missing = np.array([b.missing for b in got["blocks"]])
    assert missing.any(), "the simulator dropped frames: some blocks must be lost"
    np.testing.assert_array_equal(sub.lost, missing.sum(axis=0))
    np.testing.assert_array_equal(sub.frames, (~missing).sum(axis=0))
    assert sub.epochs == ()

    # Made between two runs: it hands out the next run only, with that
    # run's own channels and start.
    with korvat.subscribe(server.url, "korvat.eq", timeout=10) as sub:
        publish(server, "korvat.eq", tmp_path / "two.csv", "-n", "12", "-c", "5,6",
                "--sim-seed", "7", "-R", "2")
        blocks = list(sub)
        assert server.consumers("korvat_eq") == []  # gone with the run's end
        two = Direct(tmp_path / "two.csv")
        check_blocks(blocks, two)
        assert sub.channels == (5, 6) and sub.rate == 50000.0
        assert sub.start_time_ns == int(two.facts["start_time_ns"])


def test_every_field_of_a_block_and_the_epochs_are_the_acquiring_hosts(server, tmp_path):
    h5py = pytest.importorskip("h5py")
    # A board (here the simulator) whose packet counts restart: a new epoch.
    with korvat.Simulator(restart_at=15, di_period=0) as sim:
        t, got = subscribe_in_thread(server.url, "korvat.ep", from_start=True, timeout=60)
        publish(server, "korvat.ep", tmp_path / "direct.h5", "-n", "40", "-c", "1-3",
                "-b", f"{sim.address}:{sim.port}")
        t.join(60)
    assert not t.is_alive() and "error" not in got, got.get("error")
    blocks, sub = got["blocks"], got["sub"]
    with h5py.File(tmp_path / "direct.h5") as f:
        assert [b.index for b in blocks] == list(range(40))
        volts = f["volts"][:].T
        for b in blocks:
            np.testing.assert_array_equal(b.volts, volts[:, b.index * 500:(b.index + 1) * 500])
            np.testing.assert_array_equal(b.missing, f["lost"][b.index] != 0)
            assert b.packet_count == f["pkg_count"][b.index]
            assert b.timer_mark == f["timer_mark"][b.index]
            assert b.receive_time_ns == min(f["receive_time_ns"][b.index])
        assert not sub.simulated and sub.board == f.attrs["board"]
        assert [(e.first_block, e.count_before, e.count_after) for e in sub.epochs] == [
            (int(e["first_round"]), int(e["count_before"]), int(e["count_after"]))
            for e in f["epochs"][:]]
        assert len(sub.epochs) == 1 and sub.epochs[0].cause == "unknown"


def test_rounds_the_stream_never_got_come_as_lost_blocks(server, tmp_path):
    t, got = subscribe_in_thread(server.url, "korvat.gap", from_start=True, timeout=60)
    pub = threading.Thread(target=lambda: got.update(err=publish(
        server, "korvat.gap", tmp_path / "direct.csv", "-n", "100", "-c", "1,2",
        "--publish-buffer", "0.1")))
    pub.start()
    # Once blocks flow, the server stops answering for a while: the
    # publisher's buffer of two rounds overflows and it drops rounds.
    end = time.monotonic() + 60
    while len(got["blocks"]) < 5 and t.is_alive() and time.monotonic() < end:
        time.sleep(0.01)
    server.pause()
    time.sleep(1.5)
    server.resume()
    pub.join(120)
    t.join(60)
    assert not t.is_alive() and "error" not in got, got.get("error")
    dropped = int(re.search(r"(\d+) rounds not published", got["err"]).group(1))
    assert dropped > 0
    blocks = got["blocks"]
    direct = Direct(tmp_path / "direct.csv")
    assert [b.index for b in blocks] == list(range(100))
    lost = [b for b in blocks if b.missing.all()]
    assert len(lost) == dropped
    for b in lost:
        assert b.receive_time_ns is None and np.isnan(b.receive_time) and np.isnan(b.volts).all()
    came = [b for b in blocks if not b.missing.all()]
    for b in came:
        np.testing.assert_array_equal(b.volts, direct.volts[:, b.index * 500:(b.index + 1) * 500])
    np.testing.assert_array_equal(got["sub"].lost, [dropped, dropped])


def test_a_durable_subscription_made_again_goes_on_where_it_stopped(server, tmp_path):
    publish(server, "korvat.dur", tmp_path / "direct.csv", "-n", "30", "-c", "1-4")
    direct = Direct(tmp_path / "direct.csv")
    first = korvat.subscribe(server.url, "korvat.dur", "py1", from_start=True, frames=10,
                             timeout=10)
    taken = list(first)
    assert not first.resumed and first.ended and first.next_block() is None
    with korvat.subscribe(server.url, "korvat.dur", "py1", from_start=True, timeout=10) as again:
        assert again.resumed
        rest = list(again)
    check_blocks(taken + rest, direct)
    # The durable consumer stays on the server for the next run.
    assert server.consumers("korvat_dur") == ["py1"]


def test_a_durable_subscription_killed_gets_at_most_its_last_block_again(server, tmp_path):
    publish(server, "korvat.kill", tmp_path / "direct.csv", "-n", "30", "-c", "1-2")
    direct = Direct(tmp_path / "direct.csv")
    # Killed while holding block 11, with more already fetched.
    script = (
        "import os, sys, korvat\n"
        "for b in korvat.subscribe(sys.argv[1], 'korvat.kill', 'py9', from_start=True,"
        " timeout=10):\n"
        "    print(b.index, flush=True)\n"
        "    if b.index == 11:\n"
        "        os.kill(os.getpid(), 9)\n")
    run = subprocess.run([sys.executable, "-c", script, server.url], capture_output=True,
                         text=True, timeout=60)
    assert run.returncode == -signal.SIGKILL, run.stderr
    assert [int(x) for x in run.stdout.split()] == list(range(12))
    # A killed subscription cannot free its durable name: it lapses by itself.
    end = time.monotonic() + 60
    while True:
        try:
            again = korvat.subscribe(server.url, "korvat.kill", "py9", from_start=True,
                                     timeout=10)
            break
        except korvat.NatsError as e:
            assert "is in use" in str(e) and time.monotonic() < end, e
            time.sleep(0.5)
    with again:
        assert again.resumed
        rest = list(again)
    # The block it was holding comes again, none before it.
    check_blocks(rest, direct, first=11)


def test_closing_or_dropping_ends_the_consumer_and_ctrl_c_ends_a_wait(server, tmp_path):
    publish(server, "korvat.end", tmp_path / "direct.csv", "-n", "4", "-c", "1")
    interrupt = lambda: os.kill(os.getpid(), signal.SIGINT)

    # Waiting for a block that does not come (the run is over).
    sub = korvat.subscribe(server.url, "korvat.end", timeout=10)
    assert len(server.consumers("korvat_end")) == 1
    threading.Timer(0.3, interrupt).start()
    with pytest.raises(KeyboardInterrupt):
        sub.next_block()
    assert sub.next_block(timeout=0.1) is None and not sub.ended  # still usable
    sub.close()
    assert server.consumers("korvat_end") == []

    # Dropped half-way through a for loop.
    for b in korvat.subscribe(server.url, "korvat.end", from_start=True, timeout=10):
        assert server.consumers("korvat_end") != []
        break
    assert server.consumers("korvat_end") == []

    # Waiting for a stream that does not come.
    threading.Timer(0.3, interrupt).start()
    started = time.monotonic()
    with pytest.raises(KeyboardInterrupt):
        korvat.subscribe(server.url, "korvat.never", timeout=600)
    assert time.monotonic() - started < 60  # not the time-out's 600 s


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def test_bad_input_is_one_clear_exception_that_never_shows_a_secret(tmp_path):
    server = NatsServer(tmp_path / "srv", "--auth", "rightTok")
    try:
        port = server.port
        good = f"nats://rightTok@127.0.0.1:{port}"
        publish(server, "korvat.tok", tmp_path / "direct.csv", "-n", "3", "-c", "1", url=good)
        cases = [
            (dict(url=f"nats//rightTok@127.0.0.1:{port}"), korvat.AddressError, "malformed NATS URL"),
            (dict(url="nats://rightTok@127.0.0.1:99999"), korvat.AddressError, "malformed NATS URL"),
            (dict(url=f"nats://127.0.0.1:{free_port()}"), korvat.NatsError, "cannot connect"),
            (dict(url=f"nats://wrongTok@127.0.0.1:{port}"), korvat.NatsError, "cannot connect"),
            (dict(subject="korvat. tok"), korvat.ParameterError, "bad subject"),
            (dict(subject="korvat.none", timeout=0.5), korvat.StreamTimeoutError, "no stream korvat_none"),
            (dict(durable="a b"), korvat.ParameterError, "a b"),
            (dict(creds=tmp_path / "missing.creds"), korvat.ParameterError, "cannot read"),
            (dict(url=b"nats://127.0.0.1:4222"), korvat.ParameterError, "url must be a string"),
            (dict(timeout=0), korvat.ParameterError, "timeout"),
            (dict(frames=0), korvat.ParameterError, "frames"),
        ]
        for change, error, says in cases:
            args = dict(url=good, subject="korvat.tok", from_start=True, timeout=5.0)
            args.update(change)
            with pytest.raises(error) as e:
                korvat.subscribe(args.pop("url"), args.pop("subject"), **args)
            text = str(e.value)
            assert isinstance(e.value, korvat.KorvatError), change
            assert says in text and "\n" not in text, (change, text)
            assert "Tok@" not in text, (change, text)
        # What works shows the servers without the secret too.
        with korvat.subscribe(good, "korvat.tok", from_start=True, timeout=5) as sub:
            assert len(list(sub)) == 3
            assert "Tok" not in repr(sub) and sub.url == f"nats://127.0.0.1:{port}"
    finally:
        server.stop()
