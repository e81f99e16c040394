#!/usr/bin/env python3
"""Turns the load generator's JSON lines into results.md, results.json and PNG plots.

    plot.py RAW.jsonl OUT_DIR [--command TEXT] [--rounds N] [--no-plots]

Every figure is the median over the rounds, with the spread (min-max) beside it; ratios compare
qz_tls_client with the best of the peers (stunnel, haproxy, nginx) measured in the same run.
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
REFERENCES = ["nginx-tls13"]
TOOL_ORDER = ["qz_tls_client"] + PEERS + REFERENCES + ["direct"]

# (metric, label, higher is better)
BULK_METRICS = [("mib_per_s", "MiB/s", True), ("cpu_s_per_gib", "tunnel CPU-s/GiB", False),
                ("target_cpu_s_per_gib", "target CPU-s/GiB", False),
                ("close_notify_share", "half-close sent as close_notify (share)", True)]
RATE_METRICS = [("conns_per_s", "connections/s", True), ("p50_ms", "p50 ms", False), ("p99_ms", "p99 ms", False),
                ("cpu_ms_per_conn", "tunnel CPU-ms/connection", False), ("resumed_share", "resumed share", True)]
IDLE_METRICS = [("kib_per_conn", "KiB/connection", False), ("setup_seconds", "set-up s", False)]
RTT_METRICS = [("p50_us", "p50 µs", False), ("p99_us", "p99 µs", False), ("cpu_us_per_rt", "tunnel CPU-µs/round trip", False)]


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
    return test


def metrics_for(test):
    if test.startswith(("upload", "download")):
        return BULK_METRICS
    if test == "connrate":
        return RATE_METRICS
    if test.startswith("idle"):
        return IDLE_METRICS
    return RTT_METRICS


def summarise(rows):
    """{tool: {test key: {metric: {median, min, max, n}}}} over the rows that passed."""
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
        rank = ["upload", "download", "connrate", "rtt", "idle"].index(name) if name in (
            "upload", "download", "connrate", "rtt", "idle") else 9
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
    lines = []
    when = datetime.datetime.now().strftime("%Y-%m-%d %H:%M")
    lines.append("# Benchmark results\n")
    lines.append(f"Made with `{args.command}` on {when} ({platform.node()}, {os.cpu_count()} CPUs, "
                 f"{args.rounds} round(s)). Each cell: median over the rounds, spread (min-max) beneath; "
                 "the last column divides qz_tls_client's median by the best peer's (stunnel, haproxy, nginx). "
                 "\"tunnel CPU\" is user + system time of the tunnel's processes from /proc; \"direct\" is a TLS "
                 "client with no tunnel, the ceiling. \"nginx-tls13\" is nginx allowed TLS 1.3 towards the target "
                 "(`proxy_ssl_protocols TLSv1.2 TLSv1.3`); its shipped default stops at TLS 1.2, whose resumed "
                 "handshakes need no key exchange. It is shown for reference and is not one of the peers.\n")
    header = "| test | metric | " + " | ".join(tools) + " | qz ÷ best peer |"
    lines.append(header)
    lines.append("|" + "---|" * (len(tools) + 3))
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
            lines.append(f"| {key} | {label} {arrow} | " + " | ".join(cells) + f" | {ratio} |")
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
    colours = {t: c for t, c in zip(TOOL_ORDER, ["#d62728", "#1f77b4", "#2ca02c", "#9467bd", "#c5b0d5", "#7f7f7f"])}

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

    fig, axes = plt.subplots(2, 2, figsize=(12, 8))
    bars(axes[0][0], ["rtt"], "p50_us", "Round trip p50 (µs)", tools)
    bars(axes[0][1], ["rtt"], "p99_us", "Round trip p99 (µs)", tools)
    bars(axes[1][0], ["connrate"], "conns_per_s", "Connections per second (8 clients)", tools)
    bars(axes[1][1], ["connrate"], "cpu_ms_per_conn", "Tunnel CPU-ms per connection", [t for t in tools if t != "direct"])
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
    if not args.no_plots:
        try:
            plots(summary, args.out_dir)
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
