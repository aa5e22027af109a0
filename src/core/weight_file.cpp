// Writing and reading the weight file, all-or-nothing in both directions; the atomic writer
// also writes other files (the ONNX export).
#include "core/weight_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <random>
#include <stdexcept>

namespace velkor::core {
namespace {

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__,
              "the weight file is little-endian and is written from memory as it stands");

// `what` names the kind of file in messages ("weight file").
[[noreturn]] void fail_write(const std::string& path, const std::string& why,
                             const char* what = "weight file") {
  throw std::runtime_error("Cannot write " + std::string(what) + " " + path + ": " + why);
}

// An open file descriptor that closes itself and, unless released (or nameless), removes its
// file.
class TempFile {
 public:
  TempFile(std::string name, int fd) : name_(std::move(name)), fd_(fd) {}
  ~TempFile() {
    if (fd_ >= 0) ::close(fd_);
    if (!name_.empty()) ::unlink(name_.c_str());
  }
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  int fd() const { return fd_; }
  const std::string& name() const { return name_; }
  int close() {
    const int rc = ::close(fd_);
    fd_ = -1;
    return rc;
  }
  void keep() { name_.clear(); }

 private:
  std::string name_;
  int fd_;
};

void write_all(const TempFile& file, const std::string& path, const void* data, std::size_t n,
               const char* what = "weight file") {
  const char* p = static_cast<const char*>(data);
  while (n > 0) {
    const ssize_t written = ::write(file.fd(), p, n);
    if (written < 0) {
      if (errno == EINTR) continue;
      fail_write(path, std::strerror(errno), what);
    }
    p += written;
    n -= static_cast<std::size_t>(written);
  }
}

void write_int(const TempFile& file, const std::string& path, autograd::Index value) {
  const std::int32_t v = static_cast<std::int32_t>(value);
  write_all(file, path, &v, sizeof v);
}

// The file a save really replaces: symbolic links are followed (a chain of them too, and a
// dangling one names the file to create), so the link itself stays and points at the new file.
std::string follow_links(const std::string& path, const std::string& open_error) {
  std::string current = path;
  for (int hops = 0; hops < 40; ++hops) {  // the kernel's own limit on a chain of links
    struct stat st;
    if (::lstat(current.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return current;
    std::string target(static_cast<std::size_t>(st.st_size) + 1, '\0');
    const ssize_t n = ::readlink(current.c_str(), target.data(), target.size());
    if (n <= 0 || static_cast<std::size_t>(n) >= target.size())
      throw std::runtime_error(open_error);
    target.resize(static_cast<std::size_t>(n));
    const std::size_t slash = current.rfind('/');
    if (target.front() != '/' && slash != std::string::npos) {
      target = current.substr(0, slash + 1) + target;  // relative to the link's own folder
    }
    current = std::move(target);
  }
  throw std::runtime_error(open_error);  // a loop of links
}

// A 64-bit draw for temporary names: seeded once per process from the system's random source,
// then a counter mixed in (splitmix64), so threads and calls never share a draw.
std::uint64_t name_draw() {
  static const std::uint64_t seed = [] {
    std::random_device source;
    return (std::uint64_t{source()} << 32) ^ source() ^ static_cast<std::uint64_t>(::getpid());
  }();
  static std::atomic<std::uint64_t> counter{0};
  std::uint64_t z = seed + 0x9e3779b97f4a7c15ull * (counter.fetch_add(1) + 1);
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
  return z ^ (z >> 31);
}

// Creates a new file in `folder` under a short hidden name with a random part, exclusively: a
// file of that name already there (left by a killed process, whose process id may come back
// after a restart) is never reused or replaced; another name is drawn instead.
TempFile create_temp_file(const std::string& folder, const std::string& open_error) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    char unique[48];
    std::snprintf(unique, sizeof unique, ".lmc-%x-%016llx.tmp", static_cast<unsigned>(::getpid()),
                  static_cast<unsigned long long>(name_draw()));
    std::string name = folder + unique;
    // 0666 lets the umask decide the permissions of a new file; a replaced file keeps its own.
    const int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd >= 0) return TempFile(std::move(name), fd);
    if (errno != EEXIST) break;
  }
  throw std::runtime_error(open_error);
}

// Writes a file the atomic way: `fill(file)` writes its bytes into a temporary file beside the
// target, which is synced and renamed over the target only when all went well.
template <class Fill>
void write_atomically(const std::string& path, const char* what, Fill fill) {
  const std::string open_error = "Cannot open file for writing: " + path;
  // A path with a NUL byte would silently name another file.
  if (path.empty() || path.find('\0') != std::string::npos) throw std::runtime_error(open_error);

  const std::string target = follow_links(path, open_error);
  struct stat existing;
  const bool exists = ::stat(target.c_str(), &existing) == 0;
  // Renaming over a FIFO, a device or a folder would replace the node itself.
  if (exists && !S_ISREG(existing.st_mode)) {
    fail_write(path, "it exists and is not a regular file", what);
  }

  // The new file is written beside the target and renamed over it, so a failed save leaves the
  // old file whole.
  const std::size_t slash = target.rfind('/');
  TempFile file =
      create_temp_file(slash == std::string::npos ? "" : target.substr(0, slash + 1), open_error);
  if (exists && ::fchmod(file.fd(), existing.st_mode & 07777) != 0) {
    fail_write(path, std::strerror(errno), what);
  }

  fill(file);
  if (::fsync(file.fd()) != 0) fail_write(path, std::strerror(errno), what);
  if (file.close() != 0) fail_write(path, std::strerror(errno), what);
  if (std::rename(file.name().c_str(), target.c_str()) != 0) {
    fail_write(path, std::strerror(errno), what);
  }
  file.keep();
}

}  // namespace

void write_weight_file(const std::string& path, const std::vector<autograd::Tensor*>& params) {
  write_atomically(path, "weight file", [&](const TempFile& file) {
    write_int(file, path, static_cast<autograd::Index>(params.size()));
    for (const autograd::Tensor* p : params) {
      write_int(file, path, p->data.rows());
      write_int(file, path, p->data.cols());
      write_all(file, path, p->data.data(),
                sizeof(float) * static_cast<std::size_t>(p->data.size()));
    }
  });
}

void write_file_atomically(const std::string& path, const std::string& bytes, const char* what) {
  write_atomically(path, what, [&](const TempFile& file) {
    write_all(file, path, bytes.data(), bytes.size(), what);
  });
}

void read_weight_file(const std::string& path, const std::vector<autograd::Tensor*>& params) {
  const std::string open_error = "Cannot open file for reading: " + path;
  if (path.find('\0') != std::string::npos) throw std::runtime_error(open_error);
  // Non-blocking, so that opening a FIFO with no writer returns at once instead of waiting for
  // one; what was opened is then checked on the descriptor itself, so no rename in between can
  // swap the file.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) throw std::runtime_error(open_error);
  TempFile in(std::string(), fd);  // closes the descriptor; removes nothing
  struct stat st;
  if (::fstat(fd, &st) != 0) throw std::runtime_error(open_error);
  // A folder opens but reads nothing: it is no file to read, not a short one.
  if (S_ISDIR(st.st_mode)) throw std::runtime_error(open_error);
  // A FIFO, a socket or a device could block a read forever or never end.
  if (!S_ISREG(st.st_mode)) {
    throw std::runtime_error("Cannot read weight file " + path + ": it is not a regular file");
  }
  // Blocking reads from here on: a file under a lock on some file systems would otherwise
  // answer EAGAIN.
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
    throw std::runtime_error(open_error);
  }

  auto read_exact = [&](void* out, std::size_t n, const std::string& what) {
    char* p = static_cast<char*>(out);
    while (n > 0) {
      const ssize_t got = ::read(fd, p, n);
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) {
        throw std::runtime_error("Cannot read weight file " + path + ": " + std::strerror(errno));
      }
      if (got == 0) {
        throw std::runtime_error("Weight file " + path + " ends early: " + what + " is incomplete");
      }
      p += got;
      n -= static_cast<std::size_t>(got);
    }
  };
  auto read_int = [&](const std::string& what) {
    std::int32_t v;
    read_exact(&v, sizeof v, what);
    return v;
  };

  if (read_int("the parameter count") != static_cast<std::int64_t>(params.size())) {
    throw std::runtime_error("Parameter count mismatch in saved weights.");
  }
  // Stage every record first; the parameters change only once the whole file has checked out.
  std::vector<autograd::Matrix> staged(params.size());
  for (std::size_t i = 0; i < params.size(); ++i) {
    const autograd::Matrix& current = params[i]->data;
    const std::string record = "record " + std::to_string(i);
    const std::int32_t rows = read_int(record + " (its row count)");
    const std::int32_t cols = read_int(record + " (its column count)");
    if (rows != current.rows() || cols != current.cols()) {
      throw std::runtime_error("Tensor shape mismatch in saved weights.");
    }
    staged[i].resize(rows, cols);
    read_exact(staged[i].data(), sizeof(float) * static_cast<std::size_t>(staged[i].size()),
               record + " (" + autograd::shape_text(rows, cols) + " values)");
  }
  for (std::size_t i = 0; i < params.size(); ++i) params[i]->data = staged[i];
}

}  // namespace velkor::core
