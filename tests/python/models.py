"""The small models and ops that several test files share (import them from here: `from models
import MLP`). A test that needs something particular (a fault to provoke, an attribute to
pickle) keeps its own class next to it."""

import numpy as np

import lumarc_core as lc


def three_classes(rng, rows):
    """`rows` x 5 standard normal float32 features drawn from `rng`, and integer class labels
    0, 1, 2 that two thresholds on the first two features give them."""
    x = rng.standard_normal((rows, 5)).astype(np.float32)
    labels = (x[:, 0] > 0).astype(np.int64) + (x[:, 1] > 0.5)
    return x, labels


class MLP(lc.Module):
    """Dense -> activation -> dense; `activation` makes the middle layer (ReLU by default)."""

    def __init__(self, sizes=(4, 8, 3), activation=lc.ReLULayer):
        super().__init__()
        self.hidden = self.add_module(lc.DenseLayer(sizes[0], sizes[1]))
        self.act = self.add_module(activation())
        self.out = self.add_module(lc.DenseLayer(sizes[1], sizes[2]))

    def forward(self, tape, x):
        return self.out(tape, self.act(tape, self.hidden(tape, x)))


def leaky_mlp(sizes):
    """An MLP whose middle layer is a leaky ReLU with slope 0.1."""
    return MLP(sizes, lambda: lc.LeakyReLULayer(0.1))


class Sequence(lc.Module):
    """Runs its layers in order (each may be a Module itself)."""

    def __init__(self, *layers):
        super().__init__()
        self.layers = [self.add_module(layer) for layer in layers]

    def forward(self, tape, x):
        for layer in self.layers:
            x = layer(tape, x)
        return x


class Identity(lc.Op):
    """y = x as a Python op: not a built-in op, so a trace holding it replays op by op."""

    def __init__(self, x, y):
        super().__init__()
        self.x, self.y = x, y

    def forward(self):
        self.y.data = self.x.data

    def backward(self):
        self.x.grad[:] += self.y.grad


def through_identity(model, tape, x):
    """Records an Identity op on `x` (kept on `model.op`), so that the trace holds a Python op
    and replays op by op instead of through the fused plan."""
    y = tape.alloc_tensor(*x.data.shape)
    model.op = Identity(x, y)
    model.op.forward()
    tape.record_op(model.op)
    return y


class Recorder(lc.Op):
    """Identity op that records the batch it sees on every forward pass."""

    def __init__(self, x, y, seen):
        super().__init__()
        self.x, self.y, self.seen = x, y, seen

    def forward(self):
        self.seen.append(self.x.data.copy())
        self.y.data = self.x.data

    def backward(self):
        pass


class Spy(lc.Module):
    """A model whose output is its input; `seen` lists every batch its forward passes saw."""

    def __init__(self):
        super().__init__()
        self.seen = []

    def forward(self, tape, x):
        y = tape.alloc_tensor(*x.data.shape)
        self.op = Recorder(x, y, self.seen)
        self.op.forward()
        tape.record_op(self.op)
        return y
