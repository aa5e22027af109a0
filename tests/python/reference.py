"""The NumPy reference trainer that training is checked against, written apart from the engine:
dense layers with a ReLU between each two, mean squared error or softmax cross-entropy, an
optional L2 penalty, and SGD or Adam, one batch at a time. Every constant is float32, as in the
engine; the arithmetic follows the dtype of the parameters given (float32 in the tests, float64
where the benchmark wants a reference finer than the peers it checks), and losses are summed in
float32. The benchmark (benchmarks/bench_mlp.py) also times it as its NumPy peer."""

import numpy as np

F = np.float32


def glorot_weights(sizes, seed):
    """Initial weights and biases (float32) for layer sizes like (784, 256, 128, 10)."""
    rng = np.random.default_rng(seed)
    params = []
    for fan_in, fan_out in zip(sizes[:-1], sizes[1:], strict=True):
        limit = np.sqrt(6.0 / (fan_in + fan_out))
        params.append(rng.uniform(-limit, limit, (fan_in, fan_out)).astype(F))
        params.append(np.zeros((1, fan_out), dtype=F))
    return params


def forward(params, x):
    """The output for parameters [W0, b0, W1, b1, ...] (one pair: a linear model), the (input,
    pre-activation) pair of every hidden layer, and the last layer's input."""
    pre = []
    h = x
    for i in range(len(params) // 2 - 1):
        z = h @ params[2 * i] + params[2 * i + 1]
        pre.append((h, z))
        h = np.maximum(z, F(0))
    return h @ params[-2] + params[-1], pre, h


def loss_and_grad(kind, output, targets):
    """The batch loss ("mse", or "ce" for softmax cross-entropy over the output's columns), the
    mean over rows as a float32, and its gradient with respect to the output."""
    n = output.shape[0]
    if kind == "mse":
        d = output - targets
        return F(np.sum(d * d, dtype=F) / F(n)), d * (F(2) * (F(1) / F(n)))
    z = output - output.max(axis=1, keepdims=True)
    e = np.exp(z)
    s = e.sum(axis=1, keepdims=True)
    loss = -np.sum((z - np.log(s)) * targets, dtype=F) / F(n)
    return F(loss), (e / s - targets) * (F(1) / F(n))


def mean_over_rows(kind, params, x, t, l2=None):
    """The loss of every row, averaged over all rows, plus the L2 penalty once; the forward pass
    and the penalty in float64."""
    value = loss_and_grad(kind, forward(params, x.astype(np.float64))[0], t.astype(np.float64))[0]
    if l2 is not None:
        value += 0.5 * l2 * sum(np.sum(w.astype(np.float64) ** 2) for w in params)
    return float(value)


class Trainer:
    """Forward, backward and update of one batch at a time. `optimizer` is "sgd" or "adam"
    (with beta1, beta2 and epsilon); `l2`, when given, adds 0.5 * l2 * |w|^2 of every parameter
    to each batch's loss. `params` are copied and updated in place."""

    def __init__(
        self, params, lr, loss="ce", optimizer="sgd", l2=None, beta1=0.9, beta2=0.999, epsilon=1e-8
    ):
        self.params = [p.copy() for p in params]
        self.lr, self.loss, self.optimizer, self.l2 = F(lr), loss, optimizer, l2
        self.adam = (F(beta1), F(beta2), F(epsilon))
        self.m = [np.zeros_like(p) for p in self.params]
        self.v = [np.zeros_like(p) for p in self.params]
        self.t = 0

    def predict(self, x):
        return forward(self.params, x)[0]

    def batch(self, x, targets, lr=None):
        """One update from one batch, at the rate `lr` when given (the trainer's own otherwise);
        returns the batch loss before the update."""
        loss, grads = self.gradients(x, targets)
        self.step(grads, lr)
        return loss

    def gradients(self, x, targets):
        """The batch loss and the gradient of every parameter, in parameter order, the L2
        penalty included."""
        p = self.params
        output, pre, h_last = forward(p, x)
        loss, g = loss_and_grad(self.loss, output, targets)
        grads = [None] * len(p)
        grads[-2] = h_last.T @ g
        grads[-1] = g.sum(axis=0, keepdims=True)
        for i in range(len(p) // 2 - 2, -1, -1):
            g = g @ p[2 * i + 2].T  # gradient of the hidden activation
            h_in, z = pre[i]
            g = np.where(z > 0, g, F(0))  # through the ReLU
            grads[2 * i] = h_in.T @ g
            grads[2 * i + 1] = g.sum(axis=0, keepdims=True)
        if self.l2 is not None:
            l2 = F(self.l2)
            for gw, w in zip(grads, p, strict=True):
                gw += l2 * w
                loss += np.sum(w * w, dtype=F) * (F(0.5) * l2)
        return F(loss), grads

    def step(self, grads, lr=None):
        """One update of every parameter from its gradient: SGD, or Adam's next step with bias
        correction."""
        lr = self.lr if lr is None else F(lr)
        if self.optimizer == "sgd":
            for w, gw in zip(self.params, grads, strict=True):
                w -= lr * gw
            return
        b1, b2, eps = self.adam
        self.t += 1
        c1 = F(1) / F(1 - float(b1) ** self.t)
        c2 = F(1) / F(1 - float(b2) ** self.t)
        a = lr * c1
        for w, gw, m, v in zip(self.params, grads, self.m, self.v, strict=True):
            m[:] = b1 * m + (F(1) - b1) * gw
            v[:] = b2 * v + (F(1) - b2) * gw * gw
            w -= a * m / (np.sqrt(v * c2) + eps)
