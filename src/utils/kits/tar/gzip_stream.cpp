#include "utils/kits/tar/gzip_stream.h"

#include <isa-l/igzip_lib.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "core/platform/system_library.h"

namespace qvt {
namespace {

// ISA-L's inflater (libisal.so.2), opened on the first gzip stream rather than
// linked, like the other optional libraries (core/platform/system_library.h).
struct IsalFunctions {
  decltype(&::isal_inflate_init) inflate_init = nullptr;
  decltype(&::isal_inflate) inflate = nullptr;
  decltype(&::isal_inflate_reset) inflate_reset = nullptr;
};

// The table, or null with the reason in `error`; loaded once.
const IsalFunctions* load_isal(std::string& error) {
  static IsalFunctions table;
  static const std::string failure = [] {
    std::string why;
    void* handle = open_system_library("libisal.so.2", why);
    if (handle) {
      table.inflate_init = reinterpret_cast<decltype(table.inflate_init)>(
          system_library_symbol(handle, "isal_inflate_init", why));
      table.inflate = reinterpret_cast<decltype(table.inflate)>(system_library_symbol(handle, "isal_inflate", why));
      table.inflate_reset = reinterpret_cast<decltype(table.inflate_reset)>(
          system_library_symbol(handle, "isal_inflate_reset", why));
      if (table.inflate_init && table.inflate && table.inflate_reset) return std::string();
    }
    return "библиотека libisal.so.2 (распаковка gzip) недоступна: " + why;
  }();
  error = failure;
  return failure.empty() ? &table : nullptr;
}

// Blocks the background thread may run ahead of the reader: one being read,
// one being filled, and one to spare for an uneven pace.
constexpr std::size_t AHEAD_BLOCKS = 3;

std::string inflate_error_text(int code) {
  switch (code) {
    case ISAL_INVALID_BLOCK:
    case ISAL_INVALID_SYMBOL:
    case ISAL_INVALID_LOOKBACK:
      return "повреждённые сжатые данные gzip";
    case ISAL_INVALID_WRAPPER:
      return "неверный заголовок gzip";
    case ISAL_UNSUPPORTED_METHOD:
      return "неподдерживаемый метод сжатия в gzip";
    case ISAL_INCORRECT_CHECKSUM:
      return "неверная контрольная сумма gzip";
    case ISAL_NEED_DICT:
      return "данные gzip требуют словаря";
    default:
      return "ошибка распаковки gzip (" + std::to_string(code) + ")";
  }
}

// File -> plain bytes, on whichever thread calls fill().
class Inflater {
 public:
  Inflater(int fd, std::string head, std::size_t block_size)
      : fd_(fd), in_(block_size < 64 ? 64 : block_size), state_(std::make_unique<inflate_state>()) {
    isal_ = load_isal(error_);
    if (!isal_) return;
    isal_->inflate_init(state_.get());
    state_->crc_flag = ISAL_GZIP;
    std::memcpy(in_.data(), head.data(), std::min(head.size(), in_.size()));
    state_->next_in = in_.data();
    state_->avail_in = static_cast<std::uint32_t>(std::min(head.size(), in_.size()));
    bytes_read_ = head.size();
  }
  ~Inflater() {
    if (fd_ >= 0) ::close(fd_);
  }

  // Fills `out` with up to `cap` plain bytes; fewer only when the stream has
  // ended or failed.
  std::size_t fill(unsigned char* out, std::size_t cap) {
    std::size_t filled = 0;
    while (filled < cap && !done_ && error_.empty()) {
      if (state_->avail_in == 0 && !eof_ && !read_more()) break;
      const std::uint32_t in_before = state_->avail_in;
      state_->next_out = out + filled;
      state_->avail_out = static_cast<std::uint32_t>(cap - filled);
      int ret = isal_->inflate(state_.get());
      std::size_t produced = (cap - filled) - state_->avail_out;
      filled += produced;
      if (ret < 0) {
        error_ = inflate_error_text(ret);
        break;
      }
      if (state_->block_state == ISAL_BLOCK_FINISH) {
        next_member_or_end();
        continue;
      }
      if (produced == 0 && state_->avail_in == in_before) {
        // Nothing moved: it needs input that is not there.
        if (eof_) {
          error_ = "неожиданный конец данных gzip";
        } else if (!read_more()) {
          break;
        }
      }
    }
    return filled;
  }

  bool done() const { return done_; }
  const std::string& error() const { return error_; }
  std::uint64_t bytes_read() const { return bytes_read_.load(std::memory_order_relaxed); }

 private:
  // Reads more input behind what is still unread; false with error_ set when
  // the file cannot be read. At the file's end sets eof_.
  bool read_more() {
    std::size_t keep = state_->avail_in;
    if (keep && state_->next_in != in_.data()) std::memmove(in_.data(), state_->next_in, keep);
    state_->next_in = in_.data();
    if (keep == in_.size()) {
      error_ = "повреждённые сжатые данные gzip";  // a whole buffer that moves nothing
      return false;
    }
    ssize_t got;
    do got = ::read(fd_, in_.data() + keep, in_.size() - keep);
    while (got < 0 && errno == EINTR);
    if (got < 0) {
      error_ = std::strerror(errno);
      return false;
    }
    if (got == 0) eof_ = true;
    bytes_read_.fetch_add(static_cast<std::uint64_t>(got), std::memory_order_relaxed);
    state_->avail_in = static_cast<std::uint32_t>(keep + static_cast<std::size_t>(got));
    return true;
  }

  // A member is complete and checked; another follows only when the next
  // bytes are a gzip header.
  void next_member_or_end() {
    while (state_->avail_in < 2 && !eof_)
      if (!read_more()) return;
    if (state_->avail_in >= 2 && state_->next_in[0] == 0x1f && state_->next_in[1] == 0x8b) {
      isal_->inflate_reset(state_.get());
      state_->crc_flag = ISAL_GZIP;
    } else {
      done_ = true;
    }
  }

  int fd_;
  const IsalFunctions* isal_ = nullptr;
  std::vector<unsigned char> in_;
  std::unique_ptr<inflate_state> state_;
  bool eof_ = false;
  bool done_ = false;
  std::string error_;
  std::atomic<std::uint64_t> bytes_read_{0};
};

}  // namespace

struct GzipStream::Impl {
  Inflater inflater;
  std::size_t block_size;

  // Without a background thread: one block, filled on demand.
  std::vector<unsigned char> block;

  // With one: a ring of blocks the thread fills ahead of the reader.
  struct Slot {
    std::vector<unsigned char> bytes;
    std::size_t size = 0;
  };
  std::vector<Slot> slots;
  mutable std::mutex mutex;
  std::condition_variable cv;
  std::uint64_t produced = 0;  // slots filled, ever
  std::uint64_t consumed = 0;  // slots given back, ever
  bool holding = false;        // the reader holds slots[consumed % n]
  bool finished = false;       // the thread filled its last slot
  bool stop = false;
  std::thread worker;
  std::string error;  // the thread's failure, taken over when it finishes

  Impl(int fd, std::string head, const Options& options)
      : inflater(fd, std::move(head), options.block_size), block_size(options.block_size ? options.block_size : 1) {}

  void produce() {
    pthread_setname_np(pthread_self(), "GzipInflate");
    for (std::uint64_t i = 0;; ++i) {
      {
        std::unique_lock lock(mutex);
        cv.wait(lock, [&] { return stop || i - consumed < slots.size(); });
        if (stop) return;
      }
      Slot& slot = slots[i % slots.size()];
      slot.size = inflater.fill(slot.bytes.data(), slot.bytes.size());
      bool last = inflater.done() || !inflater.error().empty();
      std::lock_guard lock(mutex);
      produced = i + 1;
      if (last) {
        finished = true;
        error = inflater.error();
      }
      cv.notify_all();
      if (last) return;
    }
  }

  std::int64_t next_background(const void** data) {
    std::unique_lock lock(mutex);
    if (holding) {
      holding = false;
      ++consumed;
      cv.notify_all();
    }
    for (;;) {
      cv.wait(lock, [&] { return produced > consumed || finished; });
      if (produced > consumed) {
        Slot& slot = slots[consumed % slots.size()];
        if (slot.size > 0) {
          holding = true;
          *data = slot.bytes.data();
          return static_cast<std::int64_t>(slot.size);
        }
        ++consumed;
        cv.notify_all();
        continue;
      }
      return error.empty() ? 0 : -1;
    }
  }

  std::int64_t next_inline(const void** data) {
    std::size_t got = inflater.fill(block.data(), block.size());
    if (got > 0) {
      *data = block.data();
      return static_cast<std::int64_t>(got);
    }
    if (!inflater.error().empty()) {
      std::lock_guard lock(mutex);
      error = inflater.error();
      return -1;
    }
    return 0;
  }
};

GzipStream::GzipStream(int fd, std::string head, const Options& options)
    : impl_(std::make_unique<Impl>(fd, std::move(head), options)) {
  if (options.background) {
    impl_->slots.resize(AHEAD_BLOCKS);
    for (auto& slot : impl_->slots) slot.bytes.resize(impl_->block_size);
    impl_->worker = std::thread([impl = impl_.get()] { impl->produce(); });
  } else {
    impl_->block.resize(impl_->block_size);
  }
}

GzipStream::~GzipStream() {
  if (impl_->worker.joinable()) {
    {
      std::lock_guard lock(impl_->mutex);
      impl_->stop = true;
    }
    impl_->cv.notify_all();
    impl_->worker.join();
  }
}

std::int64_t GzipStream::next(const void** data) {
  return impl_->worker.joinable() ? impl_->next_background(data) : impl_->next_inline(data);
}

bool GzipStream::finish() {
  const void* data = nullptr;
  std::int64_t got;
  while ((got = next(&data)) > 0) {
  }
  return got == 0;
}

std::string GzipStream::error() const {
  std::lock_guard lock(impl_->mutex);  // the thread sets it when it stops
  return impl_->error;
}

std::uint64_t GzipStream::bytes_read() const { return impl_->inflater.bytes_read(); }

}  // namespace qvt
