#!/usr/bin/env python3
"""CPU use of the studio's processes, idle and while the beat plays.

Starts the real program in a window on a virtual display (xvfb-run) with
a generated 90 s beat, waits until the page is connected and the beat is
loaded, then samples every process of the run (the program, the page's
web and network processes, the private JACK server, the X server) over
SECONDS idle and SECONDS playing. Prints each process's share of one core
(user + system time over wall time) and the total.

  bench/studio_cpu.py [--program build/host/zantaro-studio]
                      [--web-root host/web] [--seconds 30]

Compare two page versions in one run of this script each, back to back:
--web-root takes any folder holding a studio page (a checkout of an
earlier commit, say).
"""
import argparse
import json
import os
import subprocess
import sys
import tempfile
import time

CLK = os.sysconf("SC_CLK_TCK")


def children_of(pid):
    kids = []
    try:
        with open(f"/proc/{pid}/task/{pid}/children") as f:
            kids = [int(x) for x in f.read().split()]
    except OSError:
        pass
    out = []
    for k in kids:
        out.append(k)
        out.extend(children_of(k))
    return out


def cpu_ticks(pid):
    """(name, user+system ticks) of one process, or None when gone."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            stat = f.read()
    except OSError:
        return None
    name = stat[stat.index("(") + 1:stat.rindex(")")]
    fields = stat[stat.rindex(")") + 2:].split()
    return name, int(fields[11]) + int(fields[12])


def sample(root, seconds):
    """Share of one core per process over `seconds` of wall time."""
    pids = children_of(root)
    before = {p: cpu_ticks(p) for p in pids}
    t0 = time.monotonic()
    time.sleep(seconds)
    wall = time.monotonic() - t0
    shares = {}
    for p in pids:
        a, b = before[p], cpu_ticks(p)
        if a is None or b is None:
            continue
        name = a[0]
        shares[name] = shares.get(name, 0.0) + (b[1] - a[1]) / CLK / wall
    return shares


class Automation:
    def __init__(self, proc):
        self.proc = proc
        self.next_id = 0

    def call(self, message, timeout=30):
        self.next_id += 1
        message = dict(message, id=self.next_id)
        self.proc.stdin.write(json.dumps(message) + "\n")
        self.proc.stdin.flush()
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            line = self.proc.stdout.readline()
            if not line:
                raise RuntimeError("the studio ended")
            try:
                reply = json.loads(line)
            except ValueError:
                continue
            if reply.get("id") == self.next_id:
                return reply
        raise RuntimeError("no reply to " + json.dumps(message))

    def eval(self, script):
        return self.call({"eval": script}).get("value")

    def wait_for(self, condition, seconds):
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            if self.eval(f"!!({condition})") is True:
                return True
            time.sleep(0.25)
        return False


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    root = os.path.dirname(here)
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--program", default=os.path.join(root, "build/host/zantaro-studio"))
    ap.add_argument("--web-root", default=os.path.join(root, "host/web"))
    ap.add_argument("--seconds", type=float, default=30.0)
    args = ap.parse_args()
    if not os.access(args.program, os.X_OK):
        sys.exit(f"no studio program at {args.program} (build the 'zantaro-studio' target)")

    with tempfile.TemporaryDirectory() as work:
        beat = os.path.join(work, "beat.wav")
        # A kick at 100 bpm over a tone (commas inside the filter escaped).
        expr = r"0.5*exp(-mod(t\,0.6)/0.04)*sin(2*PI*70*mod(t\,0.6))+0.05*sin(2*PI*220*t)"
        subprocess.run(["ffmpeg", "-loglevel", "error", "-f", "lavfi", "-i",
                        f"aevalsrc={expr}|{expr}:s=48000:d=90", beat], check=True)
        env = dict(os.environ, XDG_DATA_HOME=os.path.join(work, "data"))
        env.pop("JACK_DEFAULT_SERVER", None)
        cmd = ["xvfb-run", "-a", "-s", "-screen 0 1280x800x24", "dbus-run-session", "--",
               args.program, "--windowed", "--automation", "--web-root", args.web_root,
               "--jack-server", f"studio-cpu-{os.getpid()}", "--beat", beat]
        log = open(os.path.join(work, "studio.log"), "w")
        proc = subprocess.Popen(cmd, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=log,
                                text=True, env=env)
        try:
            page = Automation(proc)
            if not page.wait_for("window.zantaroStudio && window.zantaroStudio.snapshot().connection === 'ok'", 60):
                sys.exit("the page did not connect")
            if not page.wait_for("(window.zantaroStudio.snapshot().player || {}).durationMs > 0", 60):
                sys.exit("the beat did not load")
            time.sleep(2.0)  # let the start-up settle
            idle = sample(proc.pid, args.seconds)
            page.eval("document.getElementById('beatPlay').click(), true")
            if not page.wait_for("window.zantaroStudio.snapshot().player.state === 'playing'", 10):
                sys.exit("the beat did not start")
            playing = sample(proc.pid, args.seconds)
        finally:
            try:
                proc.stdin.close()
            except OSError:
                pass
            try:
                proc.wait(timeout=20)
            except subprocess.TimeoutExpired:
                proc.kill()
            log.close()

    names = sorted(set(idle) | set(playing), key=lambda n: -(idle.get(n, 0) + playing.get(n, 0)))
    print(f"studio CPU, share of one core over {args.seconds:.0f} s (user + system / wall); page: {args.web_root}")
    print(f"{'process':28s} {'idle':>8s} {'playing':>8s}")
    for n in names:
        if idle.get(n, 0) + playing.get(n, 0) < 0.0005:
            continue
        print(f"{n:28s} {100 * idle.get(n, 0):7.1f}% {100 * playing.get(n, 0):7.1f}%")
    print(f"{'total':28s} {100 * sum(idle.values()):7.1f}% {100 * sum(playing.values()):7.1f}%")


if __name__ == "__main__":
    main()
