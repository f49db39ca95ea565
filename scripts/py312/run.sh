#!/usr/bin/env bash
# Runs smoke.py on CPython 3.12 against the extensions built in build/py312, with the
# package's plain-Python siblings and a stand-in torch.
set -euo pipefail
python312=$1
top=$(cd "$(dirname "$0")/../.." && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir "$work/velmora"
cp "$top"/build/py312/*.so "$work/velmora/"
cp "$top"/src/velmora/{__init__,globals_velmora,network_velmora,utils_velmora}.py "$work/velmora/"
printf 'from torch import nn\n\n\nclass NUVNeuronModule(nn.Module):\n    pass\n' > "$work/velmora/modules_velmora.py"
PYTHONPATH="$work:$top/scripts/py312/stand_ins" "$python312" -X dev "$top/scripts/py312/smoke.py"
