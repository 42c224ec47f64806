#include "core/Bytes.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <sys/mman.h>
#include <thread>
#include <unistd.h>
#include <utility>

namespace qv {

namespace {

size_t wholePages(size_t n) {
    static const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
    return (n + page - 1) / page * page;
}

// Unmapping a large block costs about as long as filling a tenth of it (its
// pages are freed one by one), and the last holder of a block is usually
// about to answer a request: blocks of this size and more are unmapped on a
// thread of their own instead.
constexpr size_t kUnmapAside = 4u << 20;
// Blocks waiting to be unmapped; more are unmapped by their holder.
constexpr size_t kUnmapQueue = 16;

class Unmapper {
public:
    static Unmapper& shared() {
        // Never destroyed: blocks may be released while the process exits.
        static Unmapper* one = new Unmapper();
        return *one;
    }
    void unmap(char* at, size_t length) {
        {
            std::lock_guard lock(m_);
            if (queue_.size() < kUnmapQueue) {
                if (!started_) {
                    started_ = true;
                    std::thread([this] { run(); }).detach();
                }
                queue_.emplace_back(at, length);
                wake_.notify_one();
                return;
            }
        }
        ::munmap(at, length);
    }

private:
    void run() {
        std::unique_lock lock(m_);
        for (;;) {
            wake_.wait(lock, [this] { return !queue_.empty(); });
            auto [at, length] = queue_.front();
            queue_.pop_front();
            lock.unlock();
            ::munmap(at, length);
            lock.lock();
        }
    }
    std::mutex m_; // guards queue_ and started_ only
    std::condition_variable wake_;
    std::deque<std::pair<char*, size_t>> queue_;
    bool started_ = false;
};

} // namespace

std::shared_ptr<ByteBlock> ByteBlock::make(size_t capacity) {
    const size_t mapped = wholePages(capacity ? capacity : 1);
    if (mapped < capacity) return nullptr;
    void* at = ::mmap(nullptr, mapped, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (at == MAP_FAILED) return nullptr;
    return std::shared_ptr<ByteBlock>(new ByteBlock(static_cast<char*>(at), mapped, capacity));
}

ByteBlock::~ByteBlock() {
    if (mapped_ >= kUnmapAside) {
        Unmapper::shared().unmap(data_, mapped_);
    } else {
        ::munmap(data_, mapped_);
    }
}

bool ByteBlock::reserve(size_t more) {
    if (more <= capacity_ - size_) return true;
    if (more > SIZE_MAX / 2 - size_) return false;
    // At least doubling, so a block grown step by step moves its pages a
    // few times only.
    size_t wanted = size_ + more;
    if (wanted < capacity_ * 2) wanted = capacity_ * 2;
    const size_t mapped = wholePages(wanted);
    if (mapped > mapped_) {
        void* at = ::mremap(data_, mapped_, mapped, MREMAP_MAYMOVE);
        if (at == MAP_FAILED) return false;
        data_ = static_cast<char*>(at);
        mapped_ = mapped;
    }
    capacity_ = wanted;
    return true;
}

void ByteBlock::append(const void* bytes, size_t n) noexcept {
    char* end = data_ + size_;
    if (bytes != end && n > 0) std::memmove(end, bytes, n);
    size_ += n;
}

} // namespace qv
