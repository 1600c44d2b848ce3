#!/usr/bin/env bash
# Builds the tool and shows it at work.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/build.sh
build/bin/quorvel_batch_download_tool --help || true
