#!/usr/bin/env python3
"""Turns the load generator's JSON lines into results.md, results.json and PNG plots.

    plot.py RAW.jsonl OUT_DIR [--command TEXT] [--rounds N] [--no-plots]

Every figure is the median over the rounds, with the spread (min-max) beside it; ratios compare
qz_tls_client with the best of the peers (stunnel, haproxy, nginx) measured in the same run.
"qz_tls_client-b" (run.sh --program-b) is a second build of the program, shown beside the others,
compared with qz_tls_client alone and left out of the best-peer ratios.
"""
import argparse
import datetime
import json
import os
import platform
import statistics
import sys

PEERS = ["stunnel", "haproxy", "nginx"]
# Shown beside the peers but not one of them: nginx allowed TLS 1.3 towards the target, which its
# shipped default (TLS 1.0-1.2) is not.
# "plain-echo" is an echo server with no TLS (plain_echo.cpp): the plain side of a tunnel's
# connection alone, for new connections and round trips.
PLAIN = "plain-echo"
REFERENCES = ["nginx-tls13"]
OURS = "qz_tls_client"
# A second build of the program in the same run (run.sh --program-b), to decide a change against
# the first.
CANDIDATE = "qz_tls_client-b"
TOOL_ORDER = [OURS, CANDIDATE] + PEERS + REFERENCES + ["direct", PLAIN]

# (metric, label, higher is better)
BULK_METRICS = [("mib_per_s", "MiB/s", True), ("cpu_s_per_gib", "tunnel CPU-s/GiB", False),
                ("target_cpu_s_per_gib", "target CPU-s/GiB", False),
                ("close_notify_share", "half-close sent as close_notify (share)", True)]
RATE_METRICS = [("conns_per_s", "connections/s", True), ("p50_ms", "p50 ms", False), ("p99_ms", "p99 ms", False),
                ("cpu_ms_per_conn", "tunnel CPU-ms/connection", False),
                ("client_cpu_ms_per_conn", "floor: the direct client's own CPU-ms/connection", False),
                ("cpu_per_conn_vs_floor", "tunnel CPU per connection ÷ floor", False),
                ("cpu_per_conn_vs_both", "tunnel CPU per connection ÷ (floor + plain-echo)", False),
                ("resumed_share", "resumed share", True)]
IDLE_METRICS = [("kib_per_conn", "KiB/connection", False), ("setup_seconds", "set-up s", False)]
RTT_METRICS = [("p50_us", "p50 µs", False), ("p99_us", "p99 µs", False), ("cpu_us_per_rt", "tunnel CPU-µs/round trip", False),
               ("client_cpu_us_per_rt", "floor: the direct client's own CPU-µs/round trip", False),
               ("cpu_per_rt_vs_floor", "tunnel CPU per round trip ÷ floor", False),
               ("cpu_per_rt_vs_both", "tunnel CPU per round trip ÷ (floor + plain-echo)", False)]
# The floor: what the direct client itself spends on the same TLS work as a tunnel does towards the
# target (its ClientHello is the program's). Each tunnel's CPU is divided by the floor of the same
# round, so that the ratio's spread shows the rounds' disturbance. A tunnel also serves its client's
# plain connection, which the direct client does not have: the second ratio divides by the floor
# plus plain-echo's CPU of the same round. (test, tunnel metric, floor metric, ratio metric, ratio
# to both.)
FLOOR_RATIOS = [("connrate", "cpu_ms_per_conn", "client_cpu_ms_per_conn", "cpu_per_conn_vs_floor", "cpu_per_conn_vs_both"),
                ("rtt", "cpu_us_per_rt", "client_cpu_us_per_rt", "cpu_per_rt_vs_floor", "cpu_per_rt_vs_both")]
SPLIT_METRICS = [("p50_ms", "p50 ms", False), ("p99_ms", "p99 ms", False),
                 ("cpu_us_per_exchange", "tunnel CPU-µs/exchange", False)]
SPLIT_TESTS = ["split-request", "split-response"]
# The rotation test in its two variants: the log rotates during the run, or it does not.
ROTATION_METRICS = [("p50_us", "round trip p50 µs", False), ("p99_us", "round trip p99 µs", False),
                    ("max_ms", "longest round trip (pause) ms", False), ("short_conns", "short connections", True),
                    ("short_p99_ms", "short connection p99 ms", False),
                    ("short_max_ms", "longest short connection ms", False)]
ROTATION_TESTS = ["rotation: rotates", "rotation: steady"]
TEST_ORDER = ["upload", "download", "connrate", "rtt"] + SPLIT_TESTS + ["idle"] + ROTATION_TESTS

# The figures of the summary plot: (test, metric, label, higher is better).
SUMMARY_FIGURES = [
    ("upload x1", "mib_per_s", "upload, 1 conn: MiB/s", True),
    ("upload x1", "cpu_s_per_gib", "upload, 1 conn: CPU-s/GiB", False),
    ("download x1", "mib_per_s", "download, 1 conn: MiB/s", True),
    ("download x1", "cpu_s_per_gib", "download, 1 conn: CPU-s/GiB", False),
    ("upload x1000", "cpu_s_per_gib", "upload, 1,000 conns: CPU-s/GiB", False),
    ("download x1000", "cpu_s_per_gib", "download, 1,000 conns: CPU-s/GiB", False),
    ("connrate", "conns_per_s", "new connections/s", True),
    ("connrate", "cpu_ms_per_conn", "CPU-ms per new connection", False),
    ("rtt", "p50_us", "round trip 64 B: p50 µs", False),
    ("rtt", "cpu_us_per_rt", "round trip 64 B: CPU-µs", False),
    ("split-request", "p50_ms", "request in two writes: p50 ms", False),
    ("split-response", "p50_ms", "answer in two writes: p50 ms", False),
    ("idle x1000", "kib_per_conn", "idle, 1,000 conns: KiB each", False),
]


def load(path):
    rows = []
    with open(path) as f:
        for line in f:
            line = line.strip()
            if line:
                try:
                    rows.append(json.loads(line))
                except json.JSONDecodeError:
                    print(f"skipping a line that is not JSON: {line[:80]}", file=sys.stderr)
    return rows


def key_of(row):
    test = row.get("test", "?")
    if test in ("upload", "download", "idle"):
        return f"{test} x{int(row.get('conns', 0))}"
    if test == "rotation":
        return "rotation: rotates" if row.get("variant") == "rotation" else "rotation: steady"
    return test


def metrics_for(test):
    if test.startswith(("upload", "download")):
        return BULK_METRICS
    if test == "connrate":
        return RATE_METRICS
    if test.startswith("idle"):
        return IDLE_METRICS
    if test in SPLIT_TESTS:
        return SPLIT_METRICS
    if test in ROTATION_TESTS:
        return ROTATION_METRICS
    return RTT_METRICS


def add_floor_ratios(rows):
    """Adds to each tunnel's row of a floor test its CPU divided by the direct client's own CPU in the
    same round, and divided by that plus plain-echo's CPU of the same round."""
    floors, plains = {}, {}
    for r in rows:
        if r.get("ok", False):
            for test, metric, floor, _, _ in FLOOR_RATIOS:
                if r.get("test") != test:
                    continue
                if r.get("tool") == "direct" and r.get(floor):
                    floors[(test, r.get("round"))] = r[floor]
                if r.get("tool") == PLAIN and r.get(metric):
                    plains[(test, r.get("round"))] = r[metric]
    for r in rows:
        for test, metric, _, ratio, ratio_both in FLOOR_RATIOS:
            floor = floors.get((test, r.get("round")))
            plain = plains.get((test, r.get("round")))
            # A CPU reading of 0 is below /proc's resolution of one tick (a smoke run's few round trips).
            if r.get("test") != test or r.get("tool") in ("direct", PLAIN) or not floor or not r.get(metric):
                continue
            r[ratio] = r[metric] / floor
            if plain:
                r[ratio_both] = r[metric] / (floor + plain)


def summarise(rows):
    """{tool: {test key: {metric: {median, min, max, n}}}} over the rows that passed."""
    add_floor_ratios(rows)
    grouped = {}
    failures = []
    for r in rows:
        if not r.get("ok", False):
            failures.append(r)
            continue
        grouped.setdefault(r["tool"], {}).setdefault(key_of(r), []).append(r)
    out = {}
    for tool, tests in grouped.items():
        for key, rs in tests.items():
            for metric, _, _ in metrics_for(key):
                values = [r[metric] for r in rs if metric in r]
                if values:
                    out.setdefault(tool, {}).setdefault(key, {})[metric] = {
                        "median": statistics.median(values), "min": min(values), "max": max(values), "n": len(values)}
    return out, failures


def test_keys(summary):
    keys = {k for tests in summary.values() for k in tests}

    def order(k):
        name, _, count = k.partition(" x")
        rank = TEST_ORDER.index(name) if name in TEST_ORDER else len(TEST_ORDER)
        return (rank, int(count) if count else 0)
    return sorted(keys, key=order)


def fmt(v):
    if v is None:
        return "–"
    a = abs(v)
    if a >= 100:
        return f"{v:.0f}"
    if a >= 10:
        return f"{v:.1f}"
    if a >= 1:
        return f"{v:.2f}"
    return f"{v:.3f}"


def best_peer(summary, key, metric, higher):
    best = None
    for p in PEERS:
        m = summary.get(p, {}).get(key, {}).get(metric)
        if m is None:
            continue
        if best is None or (m["median"] > best[1] if higher else m["median"] < best[1]):
            best = (p, m["median"])
    return best


def markdown(summary, failures, args):
    tools = [t for t in TOOL_ORDER if t in summary] + sorted(t for t in summary if t not in TOOL_ORDER)
    candidate = CANDIDATE in summary
    lines = []
    when = datetime.datetime.now().strftime("%Y-%m-%d %H:%M")
    lines.append("# Benchmark results\n")
    lines.append(f"Made with `{args.command}` on {when} ({platform.node()}, {os.cpu_count()} CPUs, "
                 f"{args.rounds} round(s)). Each cell: median over the rounds, spread (min-max) beneath; "
                 "the last column divides qz_tls_client's median by the best peer's (stunnel, haproxy, nginx). "
                 "\"tunnel CPU\" is user + system time of the tunnel's processes from /proc; \"direct\" is a TLS "
                 "client with no tunnel, the ceiling, and for new connections and round trips the floor: it offers "
                 "the program's ClientHello, and its own CPU time for the same TLS work is the \"floor\" row, "
                 "by which the \"÷ floor\" rows divide each tunnel's CPU of the same round. \"nginx-tls13\" is nginx allowed TLS 1.3 towards the target "
                 "(`proxy_ssl_protocols TLSv1.2 TLSv1.3`); its shipped default stops at TLS 1.2, whose resumed "
                 "handshakes need no key exchange. It is shown for reference and is not one of the peers. "
                 "\"plain-echo\" is an echo server with no TLS and no event loop (bench/plain_echo.cpp), measured "
                 "like a tunnel: the plain side of a tunnel's connection alone, which the direct client does not "
                 "have; the \"÷ (floor + plain-echo)\" rows divide each tunnel's CPU by the sum of the two."
                 + (f" \"{CANDIDATE}\" is a second build of the program in the same run (`--program-b`), left out "
                    "of the best-peer ratios; the column \"b ÷ qz\" divides its median by qz_tls_client's."
                    if candidate else "") + "\n")
    if not args.no_plots:
        lines.append("![summary](summary.png)\n")
    header = "| test | metric | " + " | ".join(tools) + " | qz ÷ best peer |" + (" b ÷ qz |" if candidate else "")
    lines.append(header)
    lines.append("|" + "---|" * (len(tools) + 3 + candidate))
    for key in test_keys(summary):
        for metric, label, higher in metrics_for(key):
            cells = []
            present = False
            for t in tools:
                m = summary.get(t, {}).get(key, {}).get(metric)
                if m is None:
                    cells.append("–")
                    continue
                present = True
                spread = f"<br>({fmt(m['min'])}–{fmt(m['max'])})" if m["n"] > 1 else ""
                cells.append(f"{fmt(m['median'])}{spread}")
            if not present:
                continue
            ratio = "–"
            best = best_peer(summary, key, metric, higher)
            ours = summary.get("qz_tls_client", {}).get(key, {}).get(metric)
            if best is not None and ours is not None and best[1] != 0:
                ratio = f"{ours['median'] / best[1]:.2f} ({best[0]})"
            arrow = "↑" if higher else "↓"
            row = f"| {key} | {label} {arrow} | " + " | ".join(cells) + f" | {ratio} |"
            if candidate:
                b = summary.get(CANDIDATE, {}).get(key, {}).get(metric)
                row += f" {b['median'] / ours['median']:.2f} |" if b and ours and ours["median"] else " – |"
            lines.append(row)
    if failures:
        lines.append("\n## Failed tests\n")
        for f in failures:
            lines.append(f"- {f.get('tool')} {key_of(f)} round {f.get('round')}: {f.get('error', 'failed')}")
    if not args.no_plots:
        lines.append("\n![bulk](bulk.png)\n\n![sweep](sweep.png)\n\n![latency](latency.png)\n\n![memory](memory.png)\n")
    return "\n".join(lines) + "\n"


def plots(summary, out_dir):
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    tools = [t for t in TOOL_ORDER if t in summary]
    colours = {t: c for t, c in zip(TOOL_ORDER, ["#d62728", "#ff7f0e", "#1f77b4", "#2ca02c", "#9467bd", "#c5b0d5",
                                                 "#7f7f7f", "#bcbd22"])}

    def get(tool, key, metric):
        return summary.get(tool, {}).get(key, {}).get(metric)

    def bars(ax, keys, metric, title, tools_here):
        width = 0.8 / max(1, len(tools_here))
        for i, t in enumerate(tools_here):
            xs, ys, lo, hi = [], [], [], []
            for j, k in enumerate(keys):
                m = get(t, k, metric)
                if m is None:
                    continue
                xs.append(j + i * width)
                ys.append(m["median"])
                lo.append(m["median"] - m["min"])
                hi.append(m["max"] - m["median"])
            if xs:
                ax.bar(xs, ys, width, yerr=[lo, hi], capsize=2, label=t, color=colours.get(t))
        ax.set_xticks([j + width * (len(tools_here) - 1) / 2 for j in range(len(keys))])
        ax.set_xticklabels(keys, fontsize=8)
        ax.set_title(title, fontsize=10)
        ax.grid(axis="y", alpha=0.3)

    bulk_keys = [k for k in ["upload x1", "upload x16", "download x1", "download x16"]
                 if any(get(t, k, "mib_per_s") for t in tools)]
    fig, axes = plt.subplots(1, 2, figsize=(12, 4.5))
    bars(axes[0], bulk_keys, "mib_per_s", "Throughput (MiB/s, higher is better)", tools)
    bars(axes[1], bulk_keys, "cpu_s_per_gib", "Tunnel CPU-seconds per GiB (lower is better)",
         [t for t in tools if t != "direct"])
    axes[0].legend(fontsize=8)
    fig.tight_layout()
    fig.savefig(os.path.join(out_dir, "bulk.png"), dpi=100)
    plt.close(fig)

    fig, axes = plt.subplots(2, 2, figsize=(12, 8))
    for row, direction in enumerate(["upload", "download"]):
        counts = sorted({int(k.split(" x")[1]) for t in tools for k in summary.get(t, {}) if k.startswith(direction + " x")})
        for col, (metric, title) in enumerate([("mib_per_s", "MiB/s"), ("cpu_s_per_gib", "tunnel CPU-s/GiB")]):
            ax = axes[row][col]
            for t in tools:
                pts = [(n, get(t, f"{direction} x{n}", metric)) for n in counts]
                pts = [(n, m) for n, m in pts if m is not None]
                if pts:
                    ax.errorbar([n for n, _ in pts], [m["median"] for _, m in pts],
                                yerr=[[m["median"] - m["min"] for _, m in pts], [m["max"] - m["median"] for _, m in pts]],
                                marker="o", capsize=2, label=t, color=colours.get(t))
            ax.set_xscale("log")
            ax.set_xlabel("concurrent connections")
            ax.set_title(f"{direction}: {title}", fontsize=10)
            ax.grid(alpha=0.3)
    axes[0][0].legend(fontsize=8)
    fig.tight_layout()
    fig.savefig(os.path.join(out_dir, "sweep.png"), dpi=100)
    plt.close(fig)

    split_keys = [k for k in SPLIT_TESTS if any(get(t, k, "p50_ms") for t in tools)]
    fig, axes = plt.subplots(3 if split_keys else 2, 2, figsize=(12, 12 if split_keys else 8))
    bars(axes[0][0], ["rtt"], "p50_us", "Round trip p50 (µs)", tools)
    bars(axes[0][1], ["rtt"], "p99_us", "Round trip p99 (µs)", tools)
    bars(axes[1][0], ["connrate"], "conns_per_s", "Connections per second (8 clients)", tools)
    bars(axes[1][1], ["connrate"], "cpu_ms_per_conn", "Tunnel CPU-ms per connection", [t for t in tools if t != "direct"])
    if split_keys:
        # A held-back half costs tens of milliseconds where the exchange itself takes one: log scale.
        for ax, metric in zip(axes[2], ["p50_ms", "p99_ms"]):
            bars(ax, split_keys, metric, f"Message in two writes 0.5 ms apart: {metric[:3]} ms per exchange (log)",
                 tools)
            ax.set_yscale("log")
    axes[0][0].legend(fontsize=8)
    fig.tight_layout()
    fig.savefig(os.path.join(out_dir, "latency.png"), dpi=100)
    plt.close(fig)

    fig, axes = plt.subplots(1, 2, figsize=(12, 4.5))
    for t in tools:
        if t == "direct":
            continue
        counts = sorted(int(k.split(" x")[1]) for k in summary.get(t, {}) if k.startswith("idle x"))
        pts = [(n, get(t, f"idle x{n}", "kib_per_conn")) for n in counts]
        pts = [(n, m) for n, m in pts if m is not None]
        if not pts:
            continue
        xs = [n for n, _ in pts]
        axes[0].plot(xs, [m["median"] * n / 1024 for n, m in pts], marker="o", label=t, color=colours.get(t))
        axes[1].errorbar(xs, [m["median"] for _, m in pts],
                         yerr=[[m["median"] - m["min"] for _, m in pts], [m["max"] - m["median"] for _, m in pts]],
                         marker="o", capsize=2, label=t, color=colours.get(t))
    for ax, title in zip(axes, ["Resident memory added (MiB)", "Resident KiB per idle connection"]):
        ax.set_xscale("log")
        ax.set_xlabel("idle connections")
        ax.set_title(title, fontsize=10)
        ax.grid(alpha=0.3)
    axes[0].set_yscale("log")
    axes[0].legend(fontsize=8)
    fig.tight_layout()
    fig.savefig(os.path.join(out_dir, "memory.png"), dpi=100)
    plt.close(fig)


def summary_plot(summary, out_dir):
    """One picture of the key figures: each tool relative to the best peer, on one log axis where
    right is better, with qz_tls_client's own figure and the best peer's written beside each row."""
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt
    from matplotlib.ticker import FixedLocator, NullLocator

    rows = []
    for key, metric, label, higher in SUMMARY_FIGURES:
        best = best_peer(summary, key, metric, higher)
        if best is None or best[1] == 0:
            continue
        points = {}
        for t in TOOL_ORDER:
            m = summary.get(t, {}).get(key, {}).get(metric)
            # The plain echo server is a part of the floor, not a tunnel to set beside the peers.
            if t == PLAIN or m is None or m["median"] == 0:
                continue
            def rel(v):
                return (v / best[1] if higher else best[1] / v) if v else None
            points[t] = (rel(m["median"]), rel(m["min"]), rel(m["max"]), m["median"])
        if OURS in points or CANDIDATE in points:
            rows.append((label, higher, best, points))
    if not rows:
        return

    styles = {OURS: dict(marker="D", s=90, color="#d62728", zorder=5),
              CANDIDATE: dict(marker="D", s=70, color="#ff7f0e", zorder=4),
              "stunnel": dict(marker="o", s=40, color="#1f77b4", zorder=3),
              "haproxy": dict(marker="s", s=40, color="#2ca02c", zorder=3),
              "nginx": dict(marker="^", s=50, color="#9467bd", zorder=3),
              "nginx-tls13": dict(marker="^", s=40, color="#c5b0d5", zorder=2),
              "direct": dict(marker="|", s=120, color="#7f7f7f", zorder=2)}
    fig, ax = plt.subplots(figsize=(11, 0.42 * len(rows) + 1.9))
    values = [v for _, _, _, pts in rows for p in pts.values() for v in p[:3] if v]
    lo, hi = min(min(values) / 1.25, 0.5), max(max(values) * 1.25, 2.0)
    for y, (label, higher, best, points) in enumerate(rows):
        if y % 2 == 0:
            ax.axhspan(y - 0.5, y + 0.5, color="#f2f2f2", zorder=0)
        for t, (med, mn, mx, _) in points.items():
            if t in (OURS, CANDIDATE) and mn and mx:
                ax.plot([mn, mx], [y, y], color=styles[t]["color"], lw=2, alpha=0.45, zorder=4)
            ax.scatter([med], [y], label=t, **styles.get(t, dict(marker="o", s=40, color="black")))
        ours = points.get(OURS) or points.get(CANDIDATE)
        text = f"{fmt(ours[3])}  vs  {fmt(best[1])} ({best[0]})"
        if OURS in points and CANDIDATE in points:
            text += f";  b: {fmt(points[CANDIDATE][3])}"
        ax.text(1.01, y, text, transform=ax.get_yaxis_transform(), va="center", fontsize=9)
    ax.axvline(1, color="black", lw=1, zorder=1)
    ax.set_xscale("log")
    ax.set_xlim(lo, hi)
    # Ticks close to 1× only while the axis is narrow enough for their labels to stay apart.
    near = (0.8, 1.25) if hi / lo < 60 else ()
    ticks = sorted(t for t in (0.01, 0.02, 0.05, 0.1, 0.2, 0.5, 1, 2, 3, 5, 10) + near if lo <= t <= hi)
    ax.xaxis.set_major_locator(FixedLocator(ticks))
    ax.xaxis.set_minor_locator(NullLocator())
    ax.set_xticklabels([f"{t:g}×" for t in ticks], fontsize=9)
    ax.set_yticks(range(len(rows)))
    ax.set_yticklabels([label for label, _, _, _ in rows], fontsize=10)
    ax.set_ylim(len(rows) - 0.5, -0.5)
    ax.set_xlabel("each tool's figure relative to the best peer's (1× = the best of stunnel, haproxy and nginx); "
                  "right of 1× is better, log scale\nthe pale bar through qz_tls_client's mark is its spread over the "
                  "rounds", fontsize=9)
    ax.set_title("qz_tls_client beside its peers", fontsize=12, pad=14)
    ax.text(1.01, -0.5, "qz_tls_client vs best peer", transform=ax.get_yaxis_transform(), va="bottom",
            fontsize=9, fontweight="bold")
    # One legend entry per tool, in the usual order.
    handles, labels = ax.get_legend_handles_labels()
    first = {}
    for h, l in zip(handles, labels):
        first.setdefault(l, h)
    order = [t for t in TOOL_ORDER if t in first]
    height = fig.get_figheight()
    fig.legend([first[t] for t in order], order, loc="lower center", bbox_to_anchor=(0.5, 0.0), ncol=len(order),
               fontsize=9, frameon=False, handletextpad=0.3, columnspacing=1.5)
    fig.tight_layout(rect=(0, 0.4 / height, 1, 1))
    fig.savefig(os.path.join(out_dir, "summary.png"), dpi=110)
    plt.close(fig)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("raw")
    ap.add_argument("out_dir")
    ap.add_argument("--command", default="bash bench/run.sh")
    ap.add_argument("--rounds", type=int, default=1)
    ap.add_argument("--no-plots", action="store_true")
    args = ap.parse_args()
    rows = load(args.raw)
    summary, failures = summarise(rows)
    # The plots show the comparison with the peers, which the rotation test alone does not have.
    if all(k in ROTATION_TESTS for tests in summary.values() for k in tests):
        args.no_plots = True
    if not args.no_plots:
        try:
            plots(summary, args.out_dir)
            summary_plot(summary, args.out_dir)
        except ImportError:
            print("matplotlib is missing: no plots", file=sys.stderr)
            args.no_plots = True
    with open(os.path.join(args.out_dir, "results.json"), "w") as f:
        json.dump({"command": args.command, "date": datetime.datetime.now().isoformat(timespec="seconds"),
                   "rounds": args.rounds, "results": summary,
                   "failures": failures}, f, indent=1, sort_keys=True)
    text = markdown(summary, failures, args)
    with open(os.path.join(args.out_dir, "results.md"), "w") as f:
        f.write(text)
    print(text)


if __name__ == "__main__":
    main()
