#!/usr/bin/python3
"""Lists the metric names the queries of a Grafana dashboard and of Prometheus alert
rules use that a host does not serve.

    query_metrics.py METRICS DASHBOARD.json RULES.yml

METRICS is a host's /metrics answer (the Prometheus text format): its "# TYPE" lines
name what it serves; Prometheus's own "up" counts as served too. Prints one line per
query that uses another name, and "N queries, M metric names" on success; exits 1 when
a name is not served or no query was found.
"""
import json
import re
import sys

KEYWORDS = {"and", "or", "unless", "bool", "offset", "by", "without", "on", "ignoring",
            "group_left", "group_right", "inf", "nan"}
PROMETHEUS_OWN = {"up"}


def served(metrics_text):
    return {m.group(1) for m in re.finditer(r"^# TYPE (\S+) ", metrics_text, re.M)}


def dashboard_queries(node):
    """Every query of a dashboard: panel targets' "expr", variables' queries."""
    if isinstance(node, dict):
        for key, value in node.items():
            if key == "expr" and isinstance(value, str):
                yield value
            elif key == "query" and isinstance(value, dict) and isinstance(value.get("query"), str):
                yield value["query"]
            else:
                yield from dashboard_queries(value)
    elif isinstance(node, list):
        for item in node:
            yield from dashboard_queries(item)


def rule_queries(text):
    """The "expr:" of every rule (one line each in our rule files)."""
    return [m.group(1).strip() for m in re.finditer(r"^\s*expr:\s*(.+)$", text, re.M)]


def metric_names(query):
    q = re.sub(r'"(?:[^"\\]|\\.)*"' + r"|'(?:[^'\\]|\\.)*'", '""', query)
    q = re.sub(r"\{[^}]*\}", " ", q)          # label matchers
    q = re.sub(r"\[[^\]]*\]", " ", q)         # ranges and subqueries
    q = re.sub(r"\b(by|without|on|ignoring|group_left|group_right)\s*\([^)]*\)", " ", q)
    q = re.sub(r"label_values\(([^,()]*),\s*\w+\s*\)", r"(\1)", q)  # its label name
    names = set()
    for m in re.finditer(r"(?<![\w$:.])([A-Za-z_:][\w:]*)(?![\w:])(?!\s*\()", q):
        if m.group(1) not in KEYWORDS:
            names.add(m.group(1))
    return names


def main(metrics_path, dashboard_path, rules_path):
    with open(metrics_path, encoding="utf-8") as f:
        known = served(f.read()) | PROMETHEUS_OWN
    with open(dashboard_path, encoding="utf-8") as f:
        queries = list(dashboard_queries(json.load(f)))
    with open(rules_path, encoding="utf-8") as f:
        queries += rule_queries(f.read())
    used, bad = set(), 0
    for q in queries:
        names = metric_names(q)
        used |= names
        if not names:
            print(f"no metric in: {q}")
            bad += 1
        for name in sorted(names - known):
            print(f"not served: {name} in: {q}")
            bad += 1
    if not queries:
        print("no queries found")
        return 1
    if bad:
        return 1
    print(f"{len(queries)} queries, {len(used)} metric names")
    return 0


if __name__ == "__main__":
    if len(sys.argv) != 4:
        print("usage: query_metrics.py METRICS DASHBOARD.json RULES.yml", file=sys.stderr)
        sys.exit(2)
    sys.exit(main(*sys.argv[1:]))
