// TrainingHooks: how a caller watches and stops the graph's long calls, and Pacer, which calls
// them between batches at the pace they ask for. Plain C++; the Python side lives in the bindings.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <optional>

namespace velkor::core {

// How a caller watches and stops the long calls (fast_loop, evaluate, fast_fit); both optional.
// The engine calls them only between batches and between epochs, never inside an update.
struct TrainingHooks {
  // Called before a batch (and at each epoch's start in fast_fit) once at least `check_interval`
  // has passed since the call began or since its last run; a steady clock throttles it, so its
  // cost per batch is one clock read. It may throw to stop the call (the Python bindings run the
  // interpreter's signal handlers in it, so Ctrl-C raises KeyboardInterrupt).
  std::function<void()> check;
  std::chrono::steady_clock::duration check_interval = std::chrono::milliseconds(50);
  // fast_fit calls it after every epoch with the epoch, its training loss and its validation
  // loss (empty without a validation loader). Returning false stops training like early
  // stopping; it may throw.
  std::function<bool(int, float, std::optional<float>)> on_epoch;
  // Read before every batch (and at each epoch's start), one relaxed atomic load without any
  // lock: once it is set, on_halt is called, which may throw to stop the call or never return
  // (the Python bindings park a thread that an exiting interpreter would end); if it returns,
  // the call goes on.
  const std::atomic<bool>* halt = nullptr;
  std::function<void()> on_halt;
  // Called inside fast_fit's handler of an exception that came from the replay (a Python op):
  // true when that exception is a request to stop, such as Ctrl-C raised inside the op; fast_fit
  // then restores the best weights before it propagates, as for a stop asked for by the hooks.
  std::function<bool()> is_stop_request;
  // Called before fast_fit writes a line of its log, so that the caller can first write out
  // output of its own that is still buffered (the Python bindings flush sys.stdout): the log
  // then keeps its place among the callback's prints. Each line is written whole, in one write.
  std::function<void()> before_output;
};

// Runs hooks.check before a batch once check_interval has passed since the call began or the
// check last ran (the check's own time, such as waiting for the GIL, does not count), and
// remembers whether it threw: fast_fit restores the best weights only for a stop asked for by a
// hook. One Pacer lives for a whole call, so short epochs of fast_fit still reach the interval.
class Pacer {
 public:
  explicit Pacer(const TrainingHooks& hooks)
      : hooks_(hooks), next_(Clock::now() + hooks.check_interval) {}

  void between_batches() {
    const bool halt = hooks_.halt && hooks_.halt->load(std::memory_order_relaxed) && hooks_.on_halt;
    if (!halt && (!hooks_.check || Clock::now() < next_)) return;
    try {
      if (halt) hooks_.on_halt();
      if (!hooks_.check || Clock::now() < next_) return;
      hooks_.check();
    } catch (...) {
      stopped = true;
      throw;
    }
    next_ = Clock::now() + hooks_.check_interval;
  }

  bool stopped = false;

 private:
  using Clock = std::chrono::steady_clock;
  const TrainingHooks& hooks_;
  Clock::time_point next_;
};

}  // namespace velkor::core
