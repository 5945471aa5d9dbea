#include "utils/kits/tar/gzip_stream.h"

#include <isa-l.h>
#include <pthread.h>
#include <unistd.h>
#include <zlib.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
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

// The state the caller allocates (inflate_state) is laid out as in the headers
// this program is built with; another release may lay it out otherwise. The
// library's file carries its release (libtool: libisal.so.2.0.<minor>), so
// only the very release of the headers is taken.
bool isal_layout_matches(const std::string& library_path) {
  char* real = ::realpath(library_path.c_str(), nullptr);
  if (!real) return false;
  const std::string file = real;
  std::free(real);
  const std::string expected = "/libisal.so." + std::to_string(ISAL_MAJOR_VERSION) + ".0." +
                               std::to_string(ISAL_MINOR_VERSION);
  return file.size() > expected.size() && file.compare(file.size() - expected.size(), expected.size(), expected) == 0;
}

// The table, or null when zlib inflates instead; decided once.
const IsalFunctions* load_isal() {
  static IsalFunctions table;
  static const bool loaded = [] {
    const std::string path = system_library_path("libisal.so.2");
    if (path.empty() || !isal_layout_matches(path)) return false;
    std::string why;
    void* handle = open_system_library("libisal.so.2", why);
    if (!handle) return false;
    table.inflate_init =
        reinterpret_cast<decltype(table.inflate_init)>(system_library_symbol(handle, "isal_inflate_init", why));
    table.inflate = reinterpret_cast<decltype(table.inflate)>(system_library_symbol(handle, "isal_inflate", why));
    table.inflate_reset =
        reinterpret_cast<decltype(table.inflate_reset)>(system_library_symbol(handle, "isal_inflate_reset", why));
    return table.inflate_init && table.inflate && table.inflate_reset;
  }();
  return loaded ? &table : nullptr;
}

std::atomic<bool> zlib_only{false};

// Blocks the background thread may run ahead of the reader: one being read,
// one being filled, and one to spare for an uneven pace.
constexpr std::size_t AHEAD_BLOCKS = 3;

constexpr const char* DAMAGED = "повреждённые сжатые данные gzip";
constexpr const char* BAD_CHECKSUM = "неверная контрольная сумма gzip";

std::string isal_error_text(int code) {
  switch (code) {
    case ISAL_INVALID_BLOCK:
    case ISAL_INVALID_SYMBOL:
    case ISAL_INVALID_LOOKBACK:
      return DAMAGED;
    case ISAL_INVALID_WRAPPER:
      return "неверный заголовок gzip";
    case ISAL_UNSUPPORTED_METHOD:
      return "неподдерживаемый метод сжатия в gzip";
    case ISAL_INCORRECT_CHECKSUM:
      return BAD_CHECKSUM;
    case ISAL_NEED_DICT:
      return "данные gzip требуют словаря";
    default:
      return "ошибка распаковки gzip (" + std::to_string(code) + ")";
  }
}

// zlib tells its failures by message only; the texts match ISA-L's above.
std::string zlib_error_text(int code, const char* msg) {
  const std::string m = msg ? msg : "";
  if (code == Z_NEED_DICT) return "данные gzip требуют словаря";
  if (code == Z_MEM_ERROR) return "недостаточно памяти для распаковки gzip";
  if (m == "incorrect header check") return "неверный заголовок gzip";
  if (m == "unknown compression method") return "неподдерживаемый метод сжатия в gzip";
  if (m == "incorrect data check" || m == "incorrect length check") return BAD_CHECKSUM;
  if (code == Z_DATA_ERROR) return DAMAGED;
  return "ошибка распаковки gzip (" + std::to_string(code) + ")";
}

// One step of inflating over the caller's buffers: ISA-L when it is there
// and matches, zlib otherwise (slower, on every system).
class Decoder {
 public:
  Decoder() {
    isal_ = zlib_only.load() ? nullptr : load_isal();
    if (isal_) {
      isal_state_ = std::make_unique<inflate_state>();
      isal_->inflate_init(isal_state_.get());
      isal_state_->crc_flag = ISAL_GZIP;
    } else {
      zlib_state_ = std::make_unique<z_stream>();
      zlib_ready_ = ::inflateInit2(zlib_state_.get(), 16 + MAX_WBITS) == Z_OK;
    }
  }
  ~Decoder() {
    if (zlib_ready_) ::inflateEnd(zlib_state_.get());
  }
  Decoder(const Decoder&) = delete;
  Decoder& operator=(const Decoder&) = delete;

  // Empty when it can run; otherwise why not.
  std::string start_error() const {
    return isal_ || zlib_ready_ ? std::string() : "не удалось начать распаковку gzip (zlib)";
  }

  unsigned char* next_in() const { return isal_ ? isal_state_->next_in : zlib_state_->next_in; }
  std::uint32_t avail_in() const { return isal_ ? isal_state_->avail_in : zlib_state_->avail_in; }
  void set_in(unsigned char* data, std::uint32_t size) {
    if (isal_) {
      isal_state_->next_in = data;
      isal_state_->avail_in = size;
    } else {
      zlib_state_->next_in = data;
      zlib_state_->avail_in = size;
    }
  }

  enum class Step { more, member_end, failed };
  // Inflates into out[0, *size) and sets *size to the bytes produced.
  Step inflate(unsigned char* out, std::uint32_t* size, std::string& error) {
    if (isal_) {
      isal_state_->next_out = out;
      isal_state_->avail_out = *size;
      const int ret = isal_->inflate(isal_state_.get());
      *size -= isal_state_->avail_out;
      if (ret < 0) {
        error = isal_error_text(ret);
        return Step::failed;
      }
      return isal_state_->block_state == ISAL_BLOCK_FINISH ? Step::member_end : Step::more;
    }
    zlib_state_->next_out = out;
    zlib_state_->avail_out = *size;
    const int ret = ::inflate(zlib_state_.get(), Z_NO_FLUSH);
    *size -= zlib_state_->avail_out;
    if (ret == Z_STREAM_END) return Step::member_end;
    if (ret == Z_OK || ret == Z_BUF_ERROR) return Step::more;  // Z_BUF_ERROR: no progress possible now
    error = zlib_error_text(ret, zlib_state_->msg);
    return Step::failed;
  }

  // Ready for the next member at next_in().
  void reset() {
    if (isal_) {
      isal_->inflate_reset(isal_state_.get());
      isal_state_->crc_flag = ISAL_GZIP;
    } else {
      ::inflateReset(zlib_state_.get());
    }
  }

 private:
  const IsalFunctions* isal_ = nullptr;
  std::unique_ptr<inflate_state> isal_state_;
  std::unique_ptr<z_stream> zlib_state_;
  bool zlib_ready_ = false;
};

// File -> plain bytes, on whichever thread calls fill().
class Inflater {
 public:
  Inflater(int fd, std::string head, std::size_t block_size) : fd_(fd), in_(block_size < 64 ? 64 : block_size) {
    error_ = decoder_.start_error();
    const std::size_t taken = std::min(head.size(), in_.size());
    std::memcpy(in_.data(), head.data(), taken);
    decoder_.set_in(in_.data(), static_cast<std::uint32_t>(taken));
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
      if (decoder_.avail_in() == 0 && !eof_ && !read_more()) break;
      const std::uint32_t in_before = decoder_.avail_in();
      std::uint32_t produced = static_cast<std::uint32_t>(cap - filled);
      const auto step = decoder_.inflate(out + filled, &produced, error_);
      filled += produced;
      if (step == Decoder::Step::failed) break;
      if (step == Decoder::Step::member_end) {
        next_member_or_end();
        continue;
      }
      if (produced == 0 && decoder_.avail_in() == in_before) {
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
    std::size_t keep = decoder_.avail_in();
    if (keep && decoder_.next_in() != in_.data()) std::memmove(in_.data(), decoder_.next_in(), keep);
    decoder_.set_in(in_.data(), static_cast<std::uint32_t>(keep));
    if (keep == in_.size()) {
      error_ = DAMAGED;  // a whole buffer that moves nothing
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
    decoder_.set_in(in_.data(), static_cast<std::uint32_t>(keep + static_cast<std::size_t>(got)));
    return true;
  }

  // A member is complete and checked; another follows only when the next
  // bytes are a gzip header.
  void next_member_or_end() {
    while (decoder_.avail_in() < 2 && !eof_)
      if (!read_more()) return;
    const unsigned char* next = decoder_.next_in();
    if (decoder_.avail_in() >= 2 && next[0] == 0x1f && next[1] == 0x8b) {
      decoder_.reset();
    } else {
      done_ = true;
    }
  }

  int fd_;
  Decoder decoder_;
  std::vector<unsigned char> in_;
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

const char* gzip_inflater_name() { return !zlib_only.load() && load_isal() ? "ISA-L" : "zlib"; }

void _set_gzip_zlib_only(bool on) { zlib_only.store(on); }

}  // namespace qvt
