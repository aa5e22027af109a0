"""
Native core engine of Lumarc: tensors, autograd tape, layers and training.
"""
from __future__ import annotations
import collections.abc
import numpy
import numpy.typing
import os
import typing
__all__: list[str] = ['Adam', 'BinaryCrossEntropyLoss', 'DataLoader', 'DenseLayer', 'History', 'JITGraph', 'L2Regularizer', 'Layer', 'LeakyReLULayer', 'Loss', 'MSELoss', 'Module', 'Op', 'Optimizer', 'ReLULayer', 'Regularizer', 'SGD', 'Sequential', 'SigmoidLayer', 'SoftmaxCrossEntropyLoss', 'TanhLayer', 'Tape', 'Tensor', 'get_blas', 'set_blas', 'set_seed']
class _Meta(type):
    """
    Metaclass of lumarc_core's classes: pybind11's own, importable by name so that subclasses defined in __main__ can be pickled by value.
    """
class Tensor:
    """
    Dense value-and-gradient container exposed to Python as float32 NumPy arrays.
    
    The data and grad properties are backed by Eigen row-major storage and map to
    NumPy ndarray objects with dtype float32.
    """
    def __reduce__(self) -> typing.Any:
        """
        Refuse pickling and copying with a TypeError that says why.
        """
    def __reduce_ex__(self, protocol: typing.Any) -> typing.Any:
        """
        Refuse pickling and copying with a TypeError that says why.
        """
    def __repr__(self) -> str:
        """
        Return a compact debugging representation.
        """
    @property
    def data(self) -> numpy.typing.NDArray[numpy.float32]:
        """
        Forward value as a float32 NumPy ndarray with row-major layout.
        
        Returns:
          A view-compatible ndarray backed by Eigen storage.
        """
    @data.setter
    def data(self, value: numpy.typing.NDArray[numpy.float32]) -> None:
        ...
    @property
    def grad(self) -> numpy.typing.NDArray[numpy.float32]:
        """
        Gradient buffer as a float32 NumPy ndarray with row-major layout.
        
        Returns:
          A view-compatible ndarray backed by Eigen storage.
        """
    @grad.setter
    def grad(self, value: numpy.typing.NDArray[numpy.float32]) -> None:
        ...
    @property
    def requires_grad(self) -> bool:
        """
        Whether the tensor participates in gradient recording.
        """
    @requires_grad.setter
    def requires_grad(self, arg0: bool) -> None:
        ...
class Op:
    """
    Base class for custom differentiable primitives.
    
    Python users can subclass Op to define custom forward and backward passes.
    """
    def __init__(self) -> None:
        ...
    def __reduce__(self) -> typing.Any:
        """
        Refuse pickling and copying with a TypeError that says why.
        """
    def __reduce_ex__(self, protocol: typing.Any) -> typing.Any:
        """
        Refuse pickling and copying with a TypeError that says why.
        """
    def backward(self) -> None:
        """
        Execute the backward pass for the primitive.
        """
    def forward(self) -> None:
        """
        Execute the forward pass for the primitive.
        """
class Tape:
    """
    Arena allocator and replay log for autograd tensors and ops.
    
    Allocated tensors are owned by the tape and reused across replayed batches.
    """
    def __init__(self, record_ops: bool = True) -> None:
        """
        Create a tape that optionally records ops for replay.
        
        Args:
          record_ops: Whether to store ops for backward replay.
        """
    def __reduce__(self) -> typing.Any:
        """
        Refuse pickling and copying with a TypeError that says why.
        """
    def __reduce_ex__(self, protocol: typing.Any) -> typing.Any:
        """
        Refuse pickling and copying with a TypeError that says why.
        """
    def alloc_tensor(self, rows: int, cols: int, requires_grad: bool = True) -> Tensor:
        """
        Allocate a tensor from tape-owned storage.
        
        Args:
          rows: Number of rows.
          cols: Number of columns.
          requires_grad: Whether the tensor participates in autograd.
        
        Returns:
          A Tensor owned by the tape, not the caller.
        """
    def backward(self) -> None:
        """
        Replay the recorded backward pass.
        """
    def push_tensor(self, data: numpy.typing.NDArray[numpy.float32], requires_grad: bool = True) -> Tensor:
        """
        Copy a dense matrix into tape-owned storage.
        
        Args:
          data: Input matrix to materialize as a tensor.
          requires_grad: Whether the resulting tensor requires gradients.
        
        Returns:
          A Tensor owned by the tape, not the caller.
        """
    def record_op(self, op: Op) -> None:
        """
        Append a differentiable primitive to the replay log.
        """
    def reset(self) -> None:
        """
        Clear recorded ops and rewind arena allocation.
        """
    @property
    def record_ops(self) -> bool:
        """
        Whether ops are recorded for replay.
        """
    @record_ops.setter
    def record_ops(self, arg0: bool) -> None:
        ...
class Layer:
    """
    Abstract building block for differentiable model components.
    """
    def __call__(self, tape: Tape, input: Tensor) -> Tensor:
        """
        Alias for forward.
        """
    def __repr__(self) -> str:
        """
        Return the layer's class and shape; a model's children with their parameter counts.
        """
    def forward(self, tape: Tape, input: Tensor) -> Tensor:
        """
        Run the layer on tape-owned input storage.
        
        Args:
          tape: Autograd tape that owns intermediate tensors.
          input: Input tensor to transform.
        
        Returns:
          A Tensor owned by the tape, not the caller.
        """
    def parameters(self) -> list[Tensor]:
        """
        Return mutable parameter tensors owned by the layer.
        """
class Module(Layer):
    """
    Composite layer with parameter collection and weight persistence helpers.
    """
    def __call__(self, tape: Tape, input: Tensor) -> Tensor:
        """
        Alias for forward.
        """
    def __getstate__(self) -> tuple[typing.Any, ...]:
        ...
    def __init__(self) -> None:
        """
        Create an empty module container.
        """
    def __reduce__(self) -> typing.Any:
        """
        Reduce for pickling and copying.
        """
    def __reduce_ex__(self, protocol: typing.Any) -> typing.Any:
        """
        Reduce for pickling and copying at any protocol.
        """
    def __setstate__(self, arg0: tuple[typing.Any, ...]) -> None:
        ...
    def add_module(self, layer: Layer) -> Layer:
        """
        Register a child layer and retain shared ownership.
        
        Args:
          layer: Layer to append to the module hierarchy.
        
        Returns:
          The same layer object for fluent model construction.
        """
    def export_onnx(self, path: str | bytes | os.PathLike[str] | os.PathLike[bytes], example: numpy.typing.NDArray[numpy.float32], *, softmax: bool = False, opset: int | None = None) -> None:
        """
        Export the model to an ONNX file, for ONNX Runtime and other ONNX tools.
        
        Runs the model's forward once on example and writes the built-in ops it
        records (dense and activation layers) as an ONNX graph whose float32
        input "input" and output "output" have a dynamic batch dimension; the
        parameters are stored in the file. Needs the onnx package
        (pip install 'lumarc-core[onnx]').
        
        Args:
          path: Destination path of the .onnx file, written atomically like the
            weight file: a failed export leaves an existing file as it was.
          example: float32 array of one or more rows with the model's input width.
          softmax: Append a Softmax over the classes (axis 1), for classifiers.
          opset: ONNX opset version, from 13 to the newest the installed onnx knows;
            None picks 17.
        
        Raises:
          TypeError: The model runs a Python op, or example is not float32.
          ImportError: The onnx package is not installed.
        """
    def forward(self, tape: Tape, input: Tensor) -> Tensor:
        """
        Run the model's forward pass.
        """
    def load_weights(self, filepath: str | bytes | os.PathLike[str] | os.PathLike[bytes]) -> None:
        """
        Load model parameters from a binary .lmc file in native code.
        
        Args:
          filepath: Source path for the serialized weights.
        
        Notes:
          Deserialization runs natively with the GIL released.
        """
    def parameters(self) -> list[Tensor]:
        """
        Return mutable parameter tensors owned by child modules.
        """
    def predict(self, X: numpy.typing.NDArray[numpy.float32]) -> numpy.typing.NDArray[numpy.float32]:
        """
        Run inference without recording autograd operations.
        
        Args:
          X: Input matrix. Eigen row-major float32 storage is exposed as a NumPy ndarray.
        
        Returns:
          A float32 NumPy ndarray containing predictions.
        """
    def save_weights(self, filepath: str | bytes | os.PathLike[str] | os.PathLike[bytes]) -> None:
        """
        Serialize model parameters to a binary .lmc file in native code.
        
        Args:
          filepath: Destination path for the serialized weights.
        
        Notes:
          Serialization runs natively with the GIL released.
        """
class DataLoader:
    """
    Mini-batch iterator over dense feature and target matrices.
    """
    def __init__(self, X: numpy.typing.NDArray[numpy.float32], y: numpy.typing.NDArray[numpy.float32], batch_size: int, shuffle: bool = True, drop_last: bool = False, seed: int | None = None, *, copy: bool = True) -> None:
        """
        Create a mini-batch loader from in-memory matrices.
        
        Args:
          X: Feature matrix with samples in rows.
          y: Target matrix with matching row count.
          batch_size: Number of samples per batch.
          shuffle: Whether to shuffle rows at epoch boundaries.
          drop_last: Whether to drop the final partial batch.
          seed: Seed of the loader's own shuffling generator; None shuffles with
            the shared engine RNG.
          copy: True copies X and y (any array-like, converted to float32). False
            reads them in place, gathering each batch's rows straight from them: they
            must be C-contiguous float32 NumPy arrays (np.memmap included), which the
            loader keeps alive and which must not be resized or closed meanwhile.
        """
    def __len__(self) -> int:
        """
        Return the number of batches per epoch.
        """
    def __reduce__(self) -> typing.Any:
        """
        Refuse pickling and copying with a TypeError that says why.
        """
    def __reduce_ex__(self, protocol: typing.Any) -> typing.Any:
        """
        Refuse pickling and copying with a TypeError that says why.
        """
    def __repr__(self) -> str:
        """
        Return the loader's rows, columns, batch size and batches per epoch.
        """
    def reset(self) -> None:
        """
        Reset iteration and reshuffle if enabled.
        """
class Loss:
    """
    Base class for scalar objective functions.
    """
    def forward(self, predictions: Tensor, targets: Tensor) -> float:
        """
        Evaluate the loss and seed the prediction gradient.
        
        Args:
          predictions: Model outputs.
          targets: Reference targets.
        
        Returns:
          Scalar loss value for the current batch.
        """
class MSELoss(Loss):
    """
    Mean-squared-error loss for regression.
    """
    def __getstate__(self) -> tuple[typing.Any, ...]:
        ...
    def __init__(self) -> None:
        """
        Create an MSE loss object.
        """
    def __reduce__(self) -> typing.Any:
        """
        Reduce for pickling and copying.
        """
    def __reduce_ex__(self, protocol: typing.Any) -> typing.Any:
        """
        Reduce for pickling and copying at any protocol.
        """
    def __setstate__(self, arg0: tuple[typing.Any, ...]) -> None:
        ...
class SoftmaxCrossEntropyLoss(Loss):
    """
    Numerically stable softmax cross-entropy loss for classification.
    """
    def __getstate__(self) -> tuple[typing.Any, ...]:
        ...
    def __init__(self) -> None:
        """
        Create a softmax cross-entropy loss object.
        """
    def __reduce__(self) -> typing.Any:
        """
        Reduce for pickling and copying.
        """
    def __reduce_ex__(self, protocol: typing.Any) -> typing.Any:
        """
        Reduce for pickling and copying at any protocol.
        """
    def __setstate__(self, arg0: tuple[typing.Any, ...]) -> None:
        ...
class Regularizer:
    """
    Base class for parameter penalties.
    """
class L2Regularizer(Regularizer):
    """
    L2 weight decay regularizer.
    """
    def __getstate__(self) -> tuple[typing.Any, ...]:
        ...
    def __init__(self, l2: float = 9.999999747378752e-05) -> None:
        """
        Create an L2 regularizer.
        
        Args:
          l2: Penalty coefficient.
        """
    def __reduce__(self) -> typing.Any:
        """
        Reduce for pickling and copying.
        """
    def __reduce_ex__(self, protocol: typing.Any) -> typing.Any:
        """
        Reduce for pickling and copying at any protocol.
        """
    def __setstate__(self, arg0: tuple[typing.Any, ...]) -> None:
        ...
class Optimizer:
    """
    Base class for update rules.
    """
    def load_state_dict(self, state: typing.Any) -> None:
        """
        Replace the optimizer's state with one that state_dict gave.
        
        Takes a mapping with exactly the entries state_dict gives for this optimizer
        as traced now, each matrix of its shape. A missing, unexpected or misshapen
        entry, a step that is not an int of 0 or more, or a learning rate that is not
        finite raises (TypeError or ValueError, naming the first such entry) and
        changes nothing. The next step continues from this state.
        """
    def state_dict(self) -> dict[str, int | float | numpy.ndarray[typing.Any, numpy.dtype[numpy.float32]]]:
        """
        The optimizer's state, under stable names: a new dict.
        
        "step" (the steps taken since the last trace, an int), "learning_rate" (a
        float) and, for each parameter i of the model it was traced with and each of
        its state matrices, "i.NAME" (a float32 copy): SGD with momentum keeps
        "momentum_buffer", Adam "exp_avg" and "exp_avg_sq". Before a trace there are
        no matrices. Read between two steps: a step running in another thread is
        waited for.
        """
class SGD(Optimizer):
    """
    Plain stochastic gradient descent optimizer.
    """
    def __getstate__(self) -> tuple[typing.Any, ...]:
        ...
    def __init__(self, learning_rate: float = 0.009999999776482582, *, momentum: float = 0.0, nesterov: bool = False) -> None:
        """
        Create an SGD optimizer.
        
        Args:
          learning_rate: Step size used for updates.
          momentum: Factor of the velocity kept from step to step, 0 or more; 0 is
            plain SGD (no velocity is kept). Each step b = momentum * b + grad, then
            w -= learning_rate * b, as PyTorch's torch.optim.SGD.
          nesterov: Step along grad + momentum * b instead (needs a momentum above 0).
        """
    def __reduce__(self) -> typing.Any:
        """
        Reduce for pickling and copying.
        """
    def __reduce_ex__(self, protocol: typing.Any) -> typing.Any:
        """
        Reduce for pickling and copying at any protocol.
        """
    def __setstate__(self, arg0: tuple[typing.Any, ...]) -> None:
        ...
    @property
    def learning_rate(self) -> float:
        """
        Step size used for updates, read at every step.
        
        A new value applies from the next batch, also when it is set from fast_fit's
        callback (a learning-rate schedule). Any finite value: 0 leaves the weights
        unchanged, a negative rate moves along the gradient.
        """
    @learning_rate.setter
    def learning_rate(self, value: float) -> None:
        ...
    @property
    def momentum(self) -> float:
        """
        Factor of the velocity kept from step to step.
        """
    @property
    def nesterov(self) -> bool:
        """
        Whether the steps use Nesterov momentum.
        """
class Adam(Optimizer):
    """
    Adam optimizer with bias-corrected first and second moments.
    """
    def __getstate__(self) -> tuple[typing.Any, ...]:
        ...
    def __init__(self, learning_rate: float = 0.0010000000474974513, *, beta1: float = 0.8999999761581421, beta2: float = 0.9990000128746033, epsilon: float = 9.99999993922529e-09) -> None:
        """
        Create an Adam optimizer.
        
        Args:
          learning_rate: Step size used for updates.
          beta1: Decay rate of the gradient's running mean, in [0, 1).
          beta2: Decay rate of the squared gradient's running mean, in [0, 1).
          epsilon: Positive term added to the denominator of every step.
        """
    def __reduce__(self) -> typing.Any:
        """
        Reduce for pickling and copying.
        """
    def __reduce_ex__(self, protocol: typing.Any) -> typing.Any:
        """
        Reduce for pickling and copying at any protocol.
        """
    def __setstate__(self, arg0: tuple[typing.Any, ...]) -> None:
        ...
    @property
    def beta1(self) -> float:
        """
        Decay rate of the gradient's running mean.
        """
    @property
    def beta2(self) -> float:
        """
        Decay rate of the squared gradient's running mean.
        """
    @property
    def epsilon(self) -> float:
        """
        Term added to the denominator of every step.
        """
    @property
    def learning_rate(self) -> float:
        """
        Step size used for updates, read at every step.
        
        A new value applies from the next batch, also when it is set from fast_fit's
        callback (a learning-rate schedule). Any finite value: 0 leaves the weights
        unchanged, a negative rate moves along the gradient.
        """
    @learning_rate.setter
    def learning_rate(self, value: float) -> None:
        ...
class DenseLayer(Layer):
    """
    Fully connected affine layer.
    """
    def __call__(self, tape: Tape, input: Tensor) -> Tensor:
        """
        Alias for forward.
        """
    def __getstate__(self) -> tuple[typing.Any, ...]:
        ...
    def __init__(self, input_dim: int, output_dim: int) -> None:
        """
        Create a dense layer.
        
        Args:
          input_dim: Number of input features.
          output_dim: Number of output features.
        """
    def __reduce__(self) -> typing.Any:
        """
        Reduce for pickling and copying.
        """
    def __reduce_ex__(self, protocol: typing.Any) -> typing.Any:
        """
        Reduce for pickling and copying at any protocol.
        """
    def __setstate__(self, arg0: tuple[typing.Any, ...]) -> None:
        ...
    def forward(self, tape: Tape, input: Tensor) -> Tensor:
        """
        Apply the affine transform and record the corresponding tape ops.
        
        Args:
          tape: Autograd tape that owns intermediate tensors.
          input: Input activation tensor.
        
        Returns:
          A Tensor owned by the tape, not the caller.
        """
    def get_bias(self) -> numpy.typing.NDArray[numpy.float32]:
        """
        Return the current bias matrix as a float32 NumPy ndarray.
        """
    def get_weights(self) -> numpy.typing.NDArray[numpy.float32]:
        """
        Return the current weight matrix as a float32 NumPy ndarray.
        """
class ReLULayer(Layer):
    """
    Elementwise rectified linear activation layer.
    """
    def __call__(self, tape: Tape, input: Tensor) -> Tensor:
        """
        Alias for forward.
        """
    def __getstate__(self) -> tuple[typing.Any, ...]:
        ...
    def __init__(self) -> None:
        """
        Create a ReLU layer.
        """
    def __reduce__(self) -> typing.Any:
        """
        Reduce for pickling and copying.
        """
    def __reduce_ex__(self, protocol: typing.Any) -> typing.Any:
        """
        Reduce for pickling and copying at any protocol.
        """
    def __setstate__(self, arg0: tuple[typing.Any, ...]) -> None:
        ...
    def forward(self, tape: Tape, input: Tensor) -> Tensor:
        """
        Apply ReLU to the incoming activation tensor.
        
        Args:
          tape: Autograd tape that owns the output tensor.
          input: Input activation tensor.
        
        Returns:
          A Tensor owned by the tape, not the caller.
        """
class LeakyReLULayer(Layer):
    """
    Elementwise leaky rectified linear activation layer.
    """
    def __call__(self, tape: Tape, input: Tensor) -> Tensor:
        ...
    def __getstate__(self) -> tuple[typing.Any, ...]:
        ...
    def __init__(self, alpha: float = 0.009999999776482582) -> None:
        """
        Create a leaky ReLU layer.
        
        Args:
          alpha: Slope applied to negative activations.
        """
    def __reduce__(self) -> typing.Any:
        """
        Reduce for pickling and copying.
        """
    def __reduce_ex__(self, protocol: typing.Any) -> typing.Any:
        """
        Reduce for pickling and copying at any protocol.
        """
    def __setstate__(self, arg0: tuple[typing.Any, ...]) -> None:
        ...
    def forward(self, tape: Tape, input: Tensor) -> Tensor:
        """
        Apply leaky ReLU to the incoming activation tensor.
        
        Args:
          tape: Autograd tape that owns the output tensor.
          input: Input activation tensor.
        
        Returns:
          A Tensor owned by the tape, not the caller.
        """
class JITGraph:
    """
    JIT training loop that traces one batch and replays it efficiently.
    """
    def __init__(self, model: Layer, optimizer: Optimizer, loss_fn: Loss, regularizer: Regularizer | None = None) -> None:
        """
        Create a compiled training graph.
        
        Args:
          model: Differentiable network to optimize.
          optimizer: Update rule applied after each batch.
          loss_fn: Loss function used for supervision.
          regularizer: Optional regularization term.
        """
    def __reduce__(self) -> typing.Any:
        """
        Refuse pickling and copying with a TypeError that says why.
        """
    def __reduce_ex__(self, protocol: typing.Any) -> typing.Any:
        """
        Refuse pickling and copying with a TypeError that says why.
        """
    @typing.overload
    def evaluate(self, dataloader: DataLoader) -> float:
        ...
    @typing.overload
    def evaluate(self, dataloader: DataLoader, *, metrics: collections.abc.Sequence[str]) -> float | dict[str, float]:
        """
        Evaluate the traced graph without parameter updates.
        
        Args:
          dataloader: Batch source to consume.
          metrics: Metric names to measure too: "accuracy", "mae", "data_loss".
        
        Returns:
          Average loss over the available batches; with metrics, a dict of
          "loss" and each metric, every one the mean over the rows.
        """
    @typing.overload
    def fast_fit(self, dataloader: DataLoader, val_dataloader: DataLoader | None, epochs: int, tol: float = 9.999999747378752e-05, n_iter_no_change: int = 10, verbose: bool = True, *, callback: typing.Callable[[int, float, float | None], typing.Any] | None = None, metrics: collections.abc.Sequence[str] = (), monitor: str = 'val_loss') -> History:
        ...
    @typing.overload
    def fast_fit(self, dataloader: DataLoader, val_dataloader: DataLoader | None = None, *, epochs: int, tol: float = 9.999999747378752e-05, n_iter_no_change: int = 10, verbose: bool = True, callback: typing.Callable[[int, float, float | None], typing.Any] | None = None, metrics: collections.abc.Sequence[str] = (), monitor: str = 'val_loss') -> History:
        """
        Train for multiple epochs with optional validation and early stopping.
        
        Args:
          dataloader: Training batch source.
          val_dataloader: Optional validation batch source.
          epochs: Number of epochs to run.
          tol: Minimum improvement required to reset the early-stopping window.
          n_iter_no_change: Number of epochs without improvement before stop.
          verbose: Whether to print progress updates.
          callback: Optional callable(epoch, train_loss, val_loss) run after every epoch;
            returning False stops training like early stopping. Any other value whose
            truth is false (0, numpy.False_, an empty container) stops it too; None, as
            a callback without a return statement gives, goes on.
          metrics: Metric names measured every epoch on the training batches and the
            validation pass: "accuracy", "mae", "data_loss" (History.metrics).
          monitor: What early stopping and the best-weights restore watch: "val_loss",
            "train_loss", or "train_<metric>"/"val_<metric>" for a requested metric;
            accuracy is maximised, the others minimised, tol is in its units.
        
        Returns:
          History of the run, also available as JITGraph.history.
        
        Notes:
          The traced training loop and the validation pass execute natively
          with the GIL released.
        """
    def fast_loop(self, dataloader: DataLoader) -> tuple[float, int]:
        """
        Replay the traced graph for the remaining batches in an epoch.
        
        Args:
          dataloader: Batch source to consume.
        
        Returns:
          Tuple of total loss and number of processed batches.
        """
    def loss_and_gradient(self, dataloader: DataLoader) -> tuple[typing.Any, ...]:
        """
        Loss and gradient over the whole loader, without parameter updates.
        
        The objective of a full-batch optimizer (such as SciPy's L-BFGS-B): the
        mean loss over every row of the loader plus the regularizer's penalty, as
        evaluate gives it, and its gradient with respect to every parameter. The
        loader is reset and read to its end. An untraced graph first records the
        model on the loader's first batch, without an update. Runs natively with
        the GIL released; afterwards every parameter's grad holds its gradient.
        
        Args:
          dataloader: Batch source, read in full.
        
        Returns:
          Tuple of the loss and a list of float32 arrays, one per entry of the
          model's parameters(), in that order.
        """
    def trace_batch(self, dataloader: DataLoader) -> float:
        """
        Trace one batch, record the tape, and perform the first update.
        
        Args:
          dataloader: Batch source used for tracing.
        
        Returns:
          Loss value for the traced batch.
        """
    @property
    def history(self) -> History | None:
        """
        History of the latest fast_fit, updated as each epoch ends; None before the first.
        """
class History:
    """
    Record of one fast_fit run: the losses of every finished epoch and how the run ended.
    """
    def __getstate__(self) -> tuple[typing.Any, ...]:
        ...
    def __reduce__(self) -> typing.Any:
        """
        Reduce for pickling and copying.
        """
    def __reduce_ex__(self, protocol: typing.Any) -> typing.Any:
        """
        Reduce for pickling and copying at any protocol.
        """
    def __repr__(self) -> str:
        ...
    def __setstate__(self, arg0: tuple[typing.Any, ...]) -> None:
        ...
    @property
    def best_epoch(self) -> int:
        """
        Epoch whose weights were restored; -1 when no epoch improved.
        """
    @property
    def best_loss(self) -> float:
        """
        Monitored value of the best epoch (see monitor); infinity (minus infinity for accuracy) when no epoch improved.
        """
    @property
    def epochs(self) -> list[int]:
        """
        Epoch numbers, 0-based, one per finished epoch.
        """
    @property
    def interrupted(self) -> bool:
        """
        Whether an exception ended the run (Ctrl-C, the callback, an error).
        """
    @property
    def metrics(self) -> dict[str, list[float]]:
        """
        Metrics of every epoch, by name ("train_<metric>", "val_<metric>"); empty when none were asked for.
        """
    @property
    def monitor(self) -> str:
        """
        What early stopping watched: "val_loss", "train_loss" or a metric's name.
        """
    @property
    def stopped_early(self) -> bool:
        """
        Whether early stopping or the callback ended the run.
        """
    @property
    def train_loss(self) -> list[float]:
        """
        Mean training loss of every epoch (penalty included), as the log prints it.
        """
    @property
    def val_loss(self) -> list[float]:
        """
        Validation loss of every epoch; empty without a validation loader.
        """
class BinaryCrossEntropyLoss(Loss):
    """
    Numerically stable binary cross-entropy on logits, one sigmoid per output.
    
    For binary and multi-label classification: the model's outputs are logits
    (no activation at the end), one per label, and the targets are 0 or 1 in the
    same shape. The loss is the mean over every element, as PyTorch's
    BCEWithLogitsLoss; the "accuracy" metric is the share of outputs on the
    target's side of 0.
    """
    def __getstate__(self) -> tuple[typing.Any, ...]:
        ...
    def __init__(self) -> None:
        """
        Create a binary cross-entropy loss object.
        """
    def __reduce__(self) -> typing.Any:
        """
        Reduce for pickling and copying.
        """
    def __reduce_ex__(self, protocol: typing.Any) -> typing.Any:
        """
        Reduce for pickling and copying at any protocol.
        """
    def __setstate__(self, arg0: tuple[typing.Any, ...]) -> None:
        ...
class TanhLayer(Layer):
    """
    Elementwise hyperbolic tangent activation layer.
    """
    def __call__(self, tape: Tape, input: Tensor) -> Tensor:
        """
        Alias for forward.
        """
    def __getstate__(self) -> tuple[typing.Any, ...]:
        ...
    def __init__(self) -> None:
        """
        Create a tanh layer.
        """
    def __reduce__(self) -> typing.Any:
        """
        Reduce for pickling and copying.
        """
    def __reduce_ex__(self, protocol: typing.Any) -> typing.Any:
        """
        Reduce for pickling and copying at any protocol.
        """
    def __setstate__(self, arg0: tuple[typing.Any, ...]) -> None:
        ...
    def forward(self, tape: Tape, input: Tensor) -> Tensor:
        """
        Apply tanh to the incoming activation tensor.
        
        Args:
          tape: Autograd tape that owns the output tensor.
          input: Input activation tensor.
        
        Returns:
          A Tensor owned by the tape, not the caller.
        """
class SigmoidLayer(Layer):
    """
    Elementwise logistic sigmoid activation layer.
    """
    def __call__(self, tape: Tape, input: Tensor) -> Tensor:
        """
        Alias for forward.
        """
    def __getstate__(self) -> tuple[typing.Any, ...]:
        ...
    def __init__(self) -> None:
        """
        Create a sigmoid layer.
        """
    def __reduce__(self) -> typing.Any:
        """
        Reduce for pickling and copying.
        """
    def __reduce_ex__(self, protocol: typing.Any) -> typing.Any:
        """
        Reduce for pickling and copying at any protocol.
        """
    def __setstate__(self, arg0: tuple[typing.Any, ...]) -> None:
        ...
    def forward(self, tape: Tape, input: Tensor) -> Tensor:
        """
        Apply sigmoid to the incoming activation tensor.
        
        Args:
          tape: Autograd tape that owns the output tensor.
          input: Input activation tensor.
        
        Returns:
          A Tensor owned by the tape, not the caller.
        """
class Sequential(Module):
    """
    Model that runs its layers in order, each on the previous one's output.
    """
    def __getitem__(self, index: int) -> Layer:
        """
        The layer at index (negative counts from the end).
        """
    def __getstate__(self) -> tuple[typing.Any, ...]:
        ...
    def __init__(self, *layers: Layer) -> None:
        """
        Create a model from layers, run in the order given.
        
        Args:
          *layers: Layers (built-in layers or models); add_module appends more.
        """
    def __len__(self) -> int:
        """
        Number of layers.
        """
    def __reduce__(self) -> typing.Any:
        """
        Reduce for pickling and copying.
        """
    def __reduce_ex__(self, protocol: typing.Any) -> typing.Any:
        """
        Reduce for pickling and copying at any protocol.
        """
    def __setstate__(self, arg0: tuple[typing.Any, ...]) -> None:
        ...
def get_blas() -> str:
    """
    Return the library that runs the matrix products: "openblas" or "mkl".
    """
def set_blas(library: str) -> None:
    """
    Choose the library that runs the matrix products: "openblas" or "mkl".
    
    Args:
      library: "openblas", the OpenBLAS the module is built with (the default), or
        "mkl", Intel oneMKL from the mkl package (pip install 'lumarc-core[mkl]',
        x86-64 only), loaded on the first switch to it and kept loaded.
    
    Notes:
      The choice holds for every model in the process. On MKL the products run on
      the same OpenMP threads as the engine (MKL's GNU threading layer), small ones
      through kernels MKL generates for their exact shape, the others through its
      sgemm in strict reproducible mode: results are the same bits at any thread
      count. The two libraries round differently, so their results differ in the
      last bits. Refused with RuntimeError while a training, evaluation or
      inference call is running, and where MKL is not installed.
    """
def set_seed(seed: int) -> None:
    """
    Seed the shared engine RNG.
    
    Args:
      seed: Seed value used for layer initialization and dataloader shuffling.
    """
__version__: str = '0.1.0'
