// History: the record of one multi-epoch training run (JITGraph::fast_fit), one entry per epoch
// that ran to its end. Plain values only; the printed log stays the thinned view of the same run.
// Copies are O(1): a copy shares the values recorded so far with the original, so the graph can
// hand out a snapshot every epoch without copying the whole run.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <initializer_list>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

namespace velkor::core {

// An append-only sequence whose copies share storage. Appending never moves or overwrites an
// element a copy can see: a copy sees only the first size() elements of the block, and a new
// element goes past them, or into a fresh block (capacity doubled, so appends stay amortised
// O(1)) when the block is full or another copy has already appended there. Copies may so be
// read on one thread while the original is appended to on another, once the copy was made under
// a lock the appender also takes.
template <class T>
class Series {
 public:
  using value_type = T;
  using const_iterator = const T*;
  using iterator = const T*;

  Series() = default;
  Series(std::initializer_list<T> values) {
    for (const T& v : values) push_back(v);
  }
  explicit Series(const std::vector<T>& values) {
    for (const T& v : values) push_back(v);
  }

  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  const T* begin() const { return block_ ? block_->data.get() : nullptr; }
  const T* end() const { return begin() + size_; }
  const T& operator[](std::size_t i) const { return block_->data[i]; }
  const T& back() const { return block_->data[size_ - 1]; }
  std::vector<T> to_vector() const { return std::vector<T>(begin(), end()); }

  void push_back(const T& value) {
    std::size_t expected = size_;
    // Claim the slot after our last element; a copy that appended first owns it.
    if (!block_ || size_ == block_->capacity ||
        !block_->used.compare_exchange_strong(expected, size_ + 1)) {
      grow();
    }
    block_->data[size_] = value;
    ++size_;
  }

  friend bool operator==(const Series& a, const Series& b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end());
  }
  friend bool operator==(const Series& a, const std::vector<T>& b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end());
  }
  friend bool operator!=(const Series& a, const std::vector<T>& b) { return !(a == b); }
  friend std::ostream& operator<<(std::ostream& os, const Series& s) {
    os << '{';
    for (std::size_t i = 0; i < s.size_; ++i) os << (i ? ", " : "") << s[i];
    return os << '}';
  }

 private:
  struct Block {
    std::unique_ptr<T[]> data;
    std::size_t capacity = 0;
    std::atomic<std::size_t> used{0};  // elements written, by whichever copy wrote them
  };

  // A block of twice the room holding our elements, with the next slot already claimed.
  void grow() {
    auto block = std::make_shared<Block>();
    block->capacity = std::max<std::size_t>(16, 2 * size_);
    block->data.reset(new T[block->capacity]);
    std::copy(begin(), end(), block->data.get());
    block->used.store(size_ + 1);
    block_ = std::move(block);
  }

  std::shared_ptr<Block> block_;
  std::size_t size_ = 0;
};

// One metric of a run, one value per finished epoch.
struct MetricSeries {
  std::string name;  // "train_<metric>" or "val_<metric>"
  Series<float> values;
};

struct History {
  Series<int> epochs;        // 0, 1, ...: every epoch that finished
  Series<float> train_loss;  // the epoch's mean training loss, as the log prints it
  Series<float> val_loss;    // the validation loss; empty without a validation loader
  // The metrics asked for: every "train_<metric>", then every "val_<metric>" (with a validation
  // loader), each in the order asked for.
  std::vector<MetricSeries> metrics;
  std::string monitor = "val_loss";  // what early stopping watched: "train_loss", "val_loss",
                                     // "train_<metric>" or "val_<metric>"
  int best_epoch = -1;               // the epoch whose weights were (or will be) restored
  // The monitored value of that epoch (a loss, or a metric such as accuracy); infinity, or
  // minus infinity for a maximised metric, while no epoch improved.
  float best_loss = std::numeric_limits<float>::infinity();
  bool stopped_early = false;  // no improvement for n_iter_no_change epochs, or the callback
                               // said stop
  bool interrupted = false;    // ended by an exception: a signal, the callback, or an error
};

// A graph's record of its latest run. The run appends to it without the GIL while another
// thread may read it, hence the lock (taken once per epoch and per read). Reads share one
// immutable snapshot, made in O(1) by the first read after a change.
class HistoryRecord {
 public:
  void start(History history) {
    std::lock_guard<std::mutex> lock(mutex_);
    history_ = std::move(history);
    snapshot_.reset();
  }
  template <class Update>
  void update(Update update) {
    std::lock_guard<std::mutex> lock(mutex_);
    update(*history_);
    snapshot_.reset();
  }
  // Null before the first start.
  std::shared_ptr<const History> snapshot() const {
    std::lock_guard<std::mutex> lock(mutex_);
    if (history_ && !snapshot_) snapshot_ = std::make_shared<const History>(*history_);
    return snapshot_;
  }

 private:
  mutable std::mutex mutex_;
  std::optional<History> history_;
  mutable std::shared_ptr<const History> snapshot_;
};

}  // namespace velkor::core
