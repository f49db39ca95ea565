"""A converted network exported (torch.export strict and non-strict, ONNX run by onnxruntime) and
traced (torch.jit.trace in both modes): each program gives eager's outputs on new inputs.
Threaded mode under export is in test_threaded_step_aside.py."""

from __future__ import annotations

import re
import subprocess
import sys
from pathlib import Path

import pytest
import torch
from torch.export import Dim
from torch.testing import assert_close

import velmora.clean_velmora as cv

from clean_support import needs_jit_trace
from deploy_support import converted_network, inputs

pytestmark = [pytest.mark.torch_internals, pytest.mark.usefixtures("compiler_patches_undone")]

BATCH = ({0: Dim("batch")},)


@pytest.fixture(params=[False, True], ids=["sequential", "threaded"])
def threaded(request, monkeypatch):
    monkeypatch.setattr(cv, "doing_threading", request.param)
    return request.param


@pytest.mark.slow
@pytest.mark.parametrize("kind", ["linear", "conv"])
@pytest.mark.parametrize("strict", [True, False], ids=["strict", "non_strict"])
def test_exported_program_matches_eager_at_other_batch_sizes(kind, strict):
    net = converted_network(kind)
    program = torch.export.export(net, (inputs(kind, 4),), dynamic_shapes=BATCH, strict=strict)
    exported = program.module()
    with torch.no_grad():
        for batch in (1, 3, 17):
            x = inputs(kind, batch)
            assert_close(exported(x), net(x))


@pytest.mark.slow
@pytest.mark.parametrize("kind", ["linear", "conv"])
def test_onnx_model_run_by_onnxruntime_matches_eager(kind, tmp_path):
    pytest.importorskip("onnxscript", reason="make test installs onnx, onnxscript and onnxruntime")
    ort = pytest.importorskip("onnxruntime")
    net = converted_network(kind)
    path = tmp_path / "net.onnx"
    torch.onnx.export(net, (inputs(kind, 4),), str(path), dynamo=True, dynamic_shapes=BATCH)
    options = ort.SessionOptions()
    options.intra_op_num_threads = 1
    session = ort.InferenceSession(str(path), options, providers=["CPUExecutionProvider"])
    (feed,) = session.get_inputs()
    with torch.no_grad():
        for batch in (1, 3, 17):
            x = inputs(kind, batch)
            (out,) = session.run(None, {feed.name: x.numpy()})
            assert_close(torch.from_numpy(out), net(x))


# The view shape is read from a buffer, which the tracer rightly records as a constant.
@needs_jit_trace
@pytest.mark.filterwarnings("ignore:Converting a tensor to a Python list:torch.jit.TracerWarning")
@pytest.mark.parametrize("kind", ["linear", "conv"])
@pytest.mark.parametrize("grad", [False, True], ids=["no_grad", "grad"])
def test_jit_trace_is_right_on_new_inputs(kind, grad, threaded):
    net = converted_network(kind)
    with torch.set_grad_enabled(grad):
        traced = torch.jit.trace(net, (inputs(kind, 4),))
    x = inputs(kind, 7).requires_grad_(grad)
    with torch.set_grad_enabled(grad):
        out, expected = traced(x), net(x)
    assert_close(out, expected)
    if grad:
        (traced_grad,) = torch.autograd.grad(out.sum(), x)
        (eager_grad,) = torch.autograd.grad(expected.sum(), x)
        assert_close(traced_grad, eager_grad)


@needs_jit_trace  # the example traces with torch.jit.trace too
@pytest.mark.slow
def test_readme_deployment_example_runs_as_written(tmp_path):
    pytest.importorskip("onnxruntime", reason="make test installs onnx, onnxscript and onnxruntime")
    readme = (Path(__file__).resolve().parent.parent / "README.md").read_text()
    section = re.search(r"^## Deploying a converted network\n(.*?)(?=^## |\Z)", readme, re.M | re.S)
    assert section, "README has no deployment section"
    blocks = re.findall(r"^```python\n(.*?)^```", section.group(1), re.M | re.S)
    assert len(blocks) == 1
    # A fresh interpreter outside the repository, writing its files where it runs.
    result = subprocess.run(
        [sys.executable, "-c", blocks[0]], cwd=tmp_path, capture_output=True, text=True, timeout=300
    )
    assert result.returncode == 0, result.stderr[-3000:]
    assert (tmp_path / "net.onnx").is_file() and (tmp_path / "net.pt").is_file()
