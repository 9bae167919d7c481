"""The README's example runs as written, and its numbers hold: the energies of
the batch call and of the grouped gradient call agree, and each gradient is the
central finite difference of the energy."""

import contextlib
import io
import pathlib
import re

import numpy as np

README = pathlib.Path(__file__).resolve().parents[2] / "README.md"


def test_the_readme_example_runs_as_written_and_its_gradients_are_finite_differences():
    blocks = re.findall(r"```python\n(.*?)```", README.read_text(), re.S)
    assert blocks, "the README shows no Python"
    names = {}
    printed = io.StringIO()
    with contextlib.redirect_stdout(printed):
        exec(compile(blocks[0], str(README), "exec"), names)
    lines = printed.getvalue().splitlines()
    assert len(lines) == 4 and all(line.startswith("E = ") for line in lines), lines

    ansatz, H, sets = names["ansatz"], names["H"], names["sets"]
    pairs = names["result"].data()
    assert np.allclose([energy for energy, _ in pairs], names["energies"], rtol=0, atol=1e-12)
    step = 1e-5
    for one, (_, gradient) in zip(sets, pairs):
        flat = one.reshape(-1)
        shifted = np.array([flat + step * e for e in np.eye(flat.size)] + [flat - step * e for e in np.eye(flat.size)])
        energies = np.array(ansatz(shifted.reshape((-1,) + one.shape)).expval_hamiltonian(H)).reshape(2, -1)
        assert np.allclose(gradient, (energies[0] - energies[1]) / (2 * step), rtol=0, atol=1e-8)
