#!/bin/sh
# Checks the sample Prometheus scrape job and alert rules of README.md with promtool, and runs the
# rules on the made-up series of alerts_test.yml. Usage: check_readme_rules.sh README.md alerts_test.yml
set -eu
readme="$1"
tests="$2"
command -v promtool >/dev/null || { echo "promtool is missing: ./scripts/setup.sh installs it (Debian package prometheus)" >&2; exit 1; }
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
# Every yaml block of the README into a file of its own; the job and the rules are told by content.
awk -v dir="$work" '
  /^```yaml$/ { n++; inside = 1; next }
  /^```$/ { inside = 0; next }
  inside { print > (dir "/block" n ".yml") }' "$readme"
for block in "$work"/block*.yml; do
  [ -f "$block" ] || continue
  grep -q '^scrape_configs:' "$block" && cp "$block" "$work/prometheus.yml"
  grep -q '^groups:' "$block" && cp "$block" "$work/vorn-alerts.yml"
done
[ -f "$work/prometheus.yml" ] || { echo "$readme has no sample prometheus.yml (a yaml block with scrape_configs)" >&2; exit 1; }
[ -f "$work/vorn-alerts.yml" ] || { echo "$readme has no sample alert rules (a yaml block with groups)" >&2; exit 1; }
cp "$tests" "$work/alerts_test.yml"
cd "$work"
promtool check config prometheus.yml
promtool test rules alerts_test.yml
