"""Plain NumPy float32 MLP: the reference every peer of the benchmark is checked against and one
of the peers it is timed against. ReLU hidden layers, softmax cross-entropy, plain SGD (and the
first Adam step, for the peers checked with Adam)."""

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
    """Logits, (input, pre-activation) of every hidden layer, and the last layer's input."""
    pre = []
    h = x
    for i in range(len(params) // 2 - 1):
        z = h @ params[2 * i] + params[2 * i + 1]
        pre.append((h, z))
        h = np.maximum(z, F(0))
    return h @ params[-2] + params[-1], pre, h


def loss_and_grad(logits, targets):
    """Mean softmax cross-entropy and its gradient with respect to the logits."""
    n = logits.shape[0]
    z = logits - logits.max(axis=1, keepdims=True)
    e = np.exp(z)
    s = e.sum(axis=1, keepdims=True)
    loss = -np.sum((z - np.log(s)) * targets, dtype=F) / F(n)
    return F(loss), (e / s - targets) * (F(1) / F(n))


class NumpyMLP:
    """Forward, backward and SGD update of one batch at a time, all in float32."""

    def __init__(self, params, lr):
        self.params = [p.copy() for p in params]
        self.lr = F(lr)

    def predict(self, x):
        return forward(self.params, x)[0]

    def step(self, x, targets):
        """One SGD step on a batch; returns the batch loss before the update."""
        loss, grads = self.gradients(x, targets)
        for w, gw in zip(self.params, grads, strict=True):
            w -= self.lr * gw
        return loss

    def adam_step(self, x, targets, beta1=0.9, beta2=0.999, eps=1e-8):
        """The first Adam step from zero moments (learning rate self.lr); returns the loss."""
        loss, grads = self.gradients(x, targets)
        for w, gw in zip(self.params, grads, strict=True):
            m = (1 - beta1) * gw
            v = (1 - beta2) * gw * gw
            w -= (self.lr / F(1 - beta1)) * m / (np.sqrt(v / F(1 - beta2)) + F(eps))
        return loss

    def gradients(self, x, targets):
        """The batch loss and the gradient of every parameter, in parameter order."""
        p = self.params
        n_layers = len(p) // 2
        logits, pre, h_last = forward(p, x)
        loss, g = loss_and_grad(logits, targets)
        grads = [None] * len(p)
        grads[-2] = h_last.T @ g
        grads[-1] = g.sum(axis=0, keepdims=True)
        for i in range(n_layers - 2, -1, -1):
            g = g @ p[2 * i + 2].T  # gradient of the hidden activation
            h_in, z = pre[i]
            g = np.where(z > 0, g, F(0))  # through the ReLU
            grads[2 * i] = h_in.T @ g
            grads[2 * i + 1] = g.sum(axis=0, keepdims=True)
        return loss, grads
