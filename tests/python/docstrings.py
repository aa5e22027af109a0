"""Every docstring text lumarc_core must carry, character for character, by dotted name
("Tensor", "Tensor.data", "Tape.alloc_tensor", "set_seed"); None for a function that must have
none. A function shows its text after the signature line that pybind11 puts first. The tests
(test_module.py) check the built module against this table, and scripts/generate_stubs.py the
stub it writes."""

DOCSTRINGS = {
    # classes
    "Tensor": "\nDense value-and-gradient container exposed to Python as float32 NumPy arrays.\n\n"
    "The data and grad properties are backed by Eigen row-major storage and map to\n"
    "NumPy ndarray objects with dtype float32.\n",
    "Op": "\nBase class for custom differentiable primitives.\n\n"
    "Python users can subclass Op to define custom forward and backward passes.\n",
    "Tape": "\nArena allocator and replay log for autograd tensors and ops.\n\n"
    "Allocated tensors are owned by the tape and reused across replayed batches.\n",
    "Layer": "\nAbstract building block for differentiable model components.\n",
    "Module": "\nComposite layer with parameter collection and weight persistence helpers.\n",
    "DenseLayer": "\nFully connected affine layer.\n",
    "ReLULayer": "\nElementwise rectified linear activation layer.\n",
    "LeakyReLULayer": "\nElementwise leaky rectified linear activation layer.\n",
    "JITGraph": "\nJIT training loop that traces one batch and replays it efficiently.\n",
    "History": "\nRecord of one fast_fit run: the losses of every finished epoch and how the run "
    "ended.\n",
    "DataLoader": "\nMini-batch iterator over dense feature and target matrices.\n",
    "Loss": "\nBase class for scalar objective functions.\n",
    "MSELoss": "\nMean-squared-error loss for regression.\n",
    "SoftmaxCrossEntropyLoss": (
        "\nNumerically stable softmax cross-entropy loss for classification.\n"
    ),
    "Regularizer": "\nBase class for parameter penalties.\n",
    "L2Regularizer": "\nL2 weight decay regularizer.\n",
    "Optimizer": "\nBase class for update rules.\n",
    "SGD": "\nPlain stochastic gradient descent optimizer.\n",
    "Adam": "\nAdam optimizer with bias-corrected first and second moments.\n",
    # properties
    "Tensor.data": "\nForward value as a float32 NumPy ndarray with row-major layout.\n\n"
    "Returns:\n  A view-compatible ndarray backed by Eigen storage.\n",
    "Tensor.grad": "\nGradient buffer as a float32 NumPy ndarray with row-major layout.\n\n"
    "Returns:\n  A view-compatible ndarray backed by Eigen storage.\n",
    "Tensor.requires_grad": "\nWhether the tensor participates in gradient recording.\n",
    "Tape.record_ops": "Whether ops are recorded for replay.",
    "JITGraph.history": (
        "History of the latest fast_fit, updated as each epoch ends; None before the first."
    ),
    # functions and methods
    "Tensor.__repr__": "Return a compact debugging representation.",
    "Op.forward": "\nExecute the forward pass for the primitive.\n",
    "Op.backward": "\nExecute the backward pass for the primitive.\n",
    "Tape.__init__": (
        "\nCreate a tape that optionally records ops for replay.\n\n"
        "Args:\n  record_ops: Whether to store ops for backward replay.\n"
    ),
    "Tape.alloc_tensor": (
        "\nAllocate a tensor from tape-owned storage.\n\nArgs:\n"
        "  rows: Number of rows.\n  cols: Number of columns.\n"
        "  requires_grad: Whether the tensor participates in autograd.\n\n"
        "Returns:\n  A Tensor owned by the tape, not the caller.\n"
    ),
    "Tape.push_tensor": (
        "\nCopy a dense matrix into tape-owned storage.\n\nArgs:\n"
        "  data: Input matrix to materialize as a tensor.\n"
        "  requires_grad: Whether the resulting tensor requires gradients.\n\n"
        "Returns:\n  A Tensor owned by the tape, not the caller.\n"
    ),
    "Tape.record_op": "\nAppend a differentiable primitive to the replay log.\n",
    "Tape.backward": "\nReplay the recorded backward pass.\n",
    "Tape.reset": "\nClear recorded ops and rewind arena allocation.\n",
    "set_seed": (
        "\nSeed the shared engine RNG.\n\nArgs:\n"
        "  seed: Seed value used for layer initialization and dataloader shuffling.\n"
    ),
    "Layer.parameters": "Return mutable parameter tensors owned by the layer.",
    "Layer.forward": (
        "\nRun the layer on tape-owned input storage.\n\nArgs:\n"
        "  tape: Autograd tape that owns intermediate tensors.\n"
        "  input: Input tensor to transform.\n\nReturns:\n"
        "  A Tensor owned by the tape, not the caller.\n"
    ),
    "Layer.__call__": "Alias for forward.",
    "Module.__init__": "Create an empty module container.",
    "Module.forward": "Run the model's forward pass.",
    "Module.__call__": "Alias for forward.",
    "Module.predict": (
        "\nRun inference without recording autograd operations.\n\nArgs:\n"
        "  X: Input matrix. Eigen row-major float32 storage is exposed as a NumPy ndarray.\n\n"
        "Returns:\n  A float32 NumPy ndarray containing predictions.\n"
    ),
    "Module.parameters": "Return mutable parameter tensors owned by child modules.",
    "Module.save_weights": (
        "\nSerialize model parameters to a binary .lmc file in native code.\n\n"
        "Args:\n  filepath: Destination path for the serialized weights.\n\n"
        "Notes:\n  Serialization runs natively with the GIL released.\n"
    ),
    "Module.load_weights": (
        "\nLoad model parameters from a binary .lmc file in native code.\n\n"
        "Args:\n  filepath: Source path for the serialized weights.\n\n"
        "Notes:\n  Deserialization runs natively with the GIL released.\n"
    ),
    "Module.add_module": (
        "\nRegister a child layer and retain shared ownership.\n\nArgs:\n"
        "  layer: Layer to append to the module hierarchy.\n\nReturns:\n"
        "  The same layer object for fluent model construction.\n"
    ),
    "DenseLayer.__init__": (
        "\nCreate a dense layer.\n\nArgs:\n"
        "  input_dim: Number of input features.\n  output_dim: Number of output features.\n"
    ),
    "DenseLayer.forward": (
        "\nApply the affine transform and record the corresponding tape ops.\n\n"
        "Args:\n  tape: Autograd tape that owns intermediate tensors.\n"
        "  input: Input activation tensor.\n\nReturns:\n"
        "  A Tensor owned by the tape, not the caller.\n"
    ),
    "DenseLayer.__call__": "Alias for forward.",
    "DenseLayer.get_weights": "\nReturn the current weight matrix as a float32 NumPy ndarray.\n",
    "DenseLayer.get_bias": "\nReturn the current bias matrix as a float32 NumPy ndarray.\n",
    "ReLULayer.__init__": "Create a ReLU layer.",
    "JITGraph.__init__": (
        "\nCreate a compiled training graph.\n\nArgs:\n"
        "  model: Differentiable network to optimize.\n"
        "  optimizer: Update rule applied after each batch.\n"
        "  loss_fn: Loss function used for supervision.\n"
        "  regularizer: Optional regularization term.\n"
    ),
    "JITGraph.trace_batch": (
        "\nTrace one batch, record the tape, and perform the first update.\n\n"
        "Args:\n  dataloader: Batch source used for tracing.\n\n"
        "Returns:\n  Loss value for the traced batch.\n"
    ),
    "JITGraph.fast_loop": (
        "\nReplay the traced graph for the remaining batches in an epoch.\n\n"
        "Args:\n  dataloader: Batch source to consume.\n\n"
        "Returns:\n  Tuple of total loss and number of processed batches.\n"
    ),
    "JITGraph.evaluate": (
        "\nEvaluate the traced graph without parameter updates.\n\n"
        "Args:\n  dataloader: Batch source to consume.\n"
        '  metrics: Metric names to measure too: "accuracy", "mae", "data_loss".\n\n'
        "Returns:\n  Average loss over the available batches; with metrics, a dict of\n"
        '  "loss" and each metric, every one the mean over the rows.\n'
    ),
    "JITGraph.fast_fit": (
        "\nTrain for multiple epochs with optional validation and early stopping.\n\n"
        "Args:\n  dataloader: Training batch source.\n"
        "  val_dataloader: Optional validation batch source.\n"
        "  epochs: Number of epochs to run.\n"
        "  tol: Minimum improvement required to reset the early-stopping window.\n"
        "  n_iter_no_change: Number of epochs without improvement before stop.\n"
        "  verbose: Whether to print progress updates.\n"
        "  callback: Optional callable(epoch, train_loss, val_loss) run after every epoch;\n"
        "    returning False stops training like early stopping. Any other value whose\n"
        "    truth is false (0, numpy.False_, an empty container) stops it too; None, as\n"
        "    a callback without a return statement gives, goes on.\n"
        "  metrics: Metric names measured every epoch on the training batches and the\n"
        '    validation pass: "accuracy", "mae", "data_loss" (History.metrics).\n'
        '  monitor: What early stopping and the best-weights restore watch: "val_loss",\n'
        '    "train_loss", or "train_<metric>"/"val_<metric>" for a requested metric;\n'
        "    accuracy is maximised, the others minimised, tol is in its units.\n\n"
        "Returns:\n  History of the run, also available as JITGraph.history.\n\nNotes:\n"
        "  The traced training loop and the validation pass execute natively\n"
        "  with the GIL released.\n"
    ),
    "ReLULayer.forward": (
        "\nApply ReLU to the incoming activation tensor.\n\nArgs:\n"
        "  tape: Autograd tape that owns the output tensor.\n"
        "  input: Input activation tensor.\n\nReturns:\n"
        "  A Tensor owned by the tape, not the caller.\n"
    ),
    "ReLULayer.__call__": "Alias for forward.",
    "LeakyReLULayer.__init__": (
        "\nCreate a leaky ReLU layer.\n\nArgs:\n  alpha: Slope applied to negative activations.\n"
    ),
    "LeakyReLULayer.forward": (
        "\nApply leaky ReLU to the incoming activation tensor.\n\nArgs:\n"
        "  tape: Autograd tape that owns the output tensor.\n"
        "  input: Input activation tensor.\n\nReturns:\n"
        "  A Tensor owned by the tape, not the caller.\n"
    ),
    "Loss.forward": (
        "\nEvaluate the loss and seed the prediction gradient.\n\nArgs:\n"
        "  predictions: Model outputs.\n  targets: Reference targets.\n\nReturns:\n"
        "  Scalar loss value for the current batch.\n"
    ),
    "MSELoss.__init__": "Create an MSE loss object.",
    "SoftmaxCrossEntropyLoss.__init__": "Create a softmax cross-entropy loss object.",
    "L2Regularizer.__init__": (
        "\nCreate an L2 regularizer.\n\nArgs:\n  l2: Penalty coefficient.\n"
    ),
    "SGD.__init__": (
        "\nCreate an SGD optimizer.\n\nArgs:\n  learning_rate: Step size used for updates.\n"
        "  momentum: Factor of the velocity kept from step to step, 0 or more; 0 is\n"
        "    plain SGD (no velocity is kept). Each step b = momentum * b + grad, then\n"
        "    w -= learning_rate * b, as PyTorch's torch.optim.SGD.\n"
        "  nesterov: Step along grad + momentum * b instead (needs a momentum above 0).\n"
    ),
    "Adam.__init__": (
        "\nCreate an Adam optimizer.\n\nArgs:\n  learning_rate: Step size used for updates.\n"
        "  beta1: Decay rate of the gradient's running mean, in [0, 1).\n"
        "  beta2: Decay rate of the squared gradient's running mean, in [0, 1).\n"
        "  epsilon: Positive term added to the denominator of every step.\n"
    ),
    "DataLoader.__init__": (
        "\nCreate a mini-batch loader from in-memory matrices.\n\nArgs:\n"
        "  X: Feature matrix with samples in rows.\n"
        "  y: Target matrix with matching row count.\n"
        "  batch_size: Number of samples per batch.\n"
        "  shuffle: Whether to shuffle rows at epoch boundaries.\n"
        "  drop_last: Whether to drop the final partial batch.\n"
        "  seed: Seed of the loader's own shuffling generator; None shuffles with\n"
        "    the shared engine RNG.\n"
        "  copy: True copies X and y (any array-like, converted to float32). False\n"
        "    reads them in place, gathering each batch's rows straight from them: they\n"
        "    must be C-contiguous float32 NumPy arrays (np.memmap included), which the\n"
        "    loader keeps alive and which must not be resized or closed meanwhile.\n"
    ),
    "DataLoader.reset": "Reset iteration and reshuffle if enabled.",
    "Op.__init__": None,
    "LeakyReLULayer.__call__": None,
}
