#include "sonaveil/foundation/Uuid.hpp"

#include <pthread.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <mutex>

#include "sonaveil/foundation/SystemRandom.hpp"

namespace sonaveil {
namespace {

// Identifiers are made per emitted segment, so the random bytes are fetched from the kernel in
// blocks rather than with one system call per identifier. A forked child must not hand out the
// rest of its parent's block: every fork bumps a generation that makes each pool refill.
std::atomic<unsigned> forkGeneration{0};

void noteFork() { forkGeneration.fetch_add(1, std::memory_order_relaxed); }

struct RandomPool {
    std::array<std::uint8_t, 4096> bytes{};
    std::size_t used = sizeof(bytes);
    unsigned generation = 0;
};

void takeRandom(std::uint8_t* out, std::size_t size) {
    static std::once_flag atforkInstalled;
    std::call_once(atforkInstalled, [] { ::pthread_atfork(nullptr, nullptr, noteFork); });
    thread_local RandomPool pool;
    const unsigned generation = forkGeneration.load(std::memory_order_relaxed);
    if (pool.used + size > pool.bytes.size() || pool.generation != generation) {
        fillSystemRandom(pool.bytes.data(), pool.bytes.size());
        pool.used = 0;
        pool.generation = generation;
    }
    std::memcpy(out, pool.bytes.data() + pool.used, size);
    // Bytes handed out are wiped from the pool.
    std::memset(pool.bytes.data() + pool.used, 0, size);
    pool.used += size;
}

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

bool isHyphenPosition(std::size_t i) { return i == 8 || i == 13 || i == 18 || i == 23; }

}  // namespace

void systemRandomBytes(std::uint8_t* out, std::size_t size) {
    constexpr std::size_t block = sizeof(RandomPool::bytes);
    for (std::size_t done = 0; done < size; done += block) {
        takeRandom(out + done, std::min(block, size - done));
    }
}

Uuid::Uuid() : bytes_{} {
    takeRandom(bytes_.data(), bytes_.size());
    bytes_[6] = static_cast<std::uint8_t>((bytes_[6] & 0x0F) | 0x40);  // version 4
    bytes_[8] = static_cast<std::uint8_t>((bytes_[8] & 0x3F) | 0x80);  // RFC 4122 variant
}

std::optional<Uuid> Uuid::fromString(std::string_view text) {
    if (text.size() != 36) return std::nullopt;
    Bytes bytes{};
    std::size_t out = 0;
    for (std::size_t i = 0; i < text.size();) {
        if (isHyphenPosition(i)) {
            if (text[i] != '-') return std::nullopt;
            ++i;
            continue;
        }
        int high = hexValue(text[i]);
        int low = isHyphenPosition(i + 1) ? -1 : hexValue(text[i + 1]);
        if (high < 0 || low < 0) return std::nullopt;
        bytes[out++] = static_cast<std::uint8_t>(high * 16 + low);
        i += 2;
    }
    return Uuid(bytes);
}

std::string Uuid::uuidString() const {
    static constexpr char digits[] = "0123456789ABCDEF";
    std::string text;
    text.reserve(36);
    for (std::size_t i = 0; i < bytes_.size(); ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) text += '-';
        text += digits[bytes_[i] >> 4];
        text += digits[bytes_[i] & 0x0F];
    }
    return text;
}

}  // namespace sonaveil

std::size_t std::hash<sonaveil::Uuid>::operator()(const sonaveil::Uuid& uuid) const noexcept {
    // The bytes are random already; fold them with FNV-1a so that hand-made values spread too.
    std::uint64_t h = 1469598103934665603ULL;
    for (std::uint8_t b : uuid.bytes()) {
        h ^= b;
        h *= 1099511628211ULL;
    }
    return static_cast<std::size_t>(h);
}
