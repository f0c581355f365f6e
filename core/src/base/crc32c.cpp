#include "base/crc32c.h"

#include <array>
#include <cstring>
#include <vector>

#include "base/cpu_features.h"

#if defined(__x86_64__)
#include <nmmintrin.h>
#endif

namespace corvasta {

namespace {

constexpr std::uint32_t kPoly = 0x82F63B78u;  // 0x1EDC6F41 reflected

using Tables = std::array<std::array<std::uint32_t, 256>, 8>;

constexpr Tables make_tables() {
    Tables t{};
    for (std::uint32_t i = 0; i < 256; ++i) {
        std::uint32_t c = i;
        for (int k = 0; k < 8; ++k) c = (c & 1u) ? (c >> 1) ^ kPoly : c >> 1;
        t[0][i] = c;
    }
    for (std::size_t s = 1; s < 8; ++s) {
        for (std::size_t i = 0; i < 256; ++i) t[s][i] = (t[s - 1][i] >> 8) ^ t[0][t[s - 1][i] & 0xFFu];
    }
    return t;
}

constexpr Tables kTables = make_tables();

std::uint32_t portable(std::uint32_t crc, const std::uint8_t* p, std::size_t n) noexcept {
    std::uint32_t c = ~crc;
    while (n >= 8) {
        std::uint32_t lo;
        std::uint32_t hi;
        std::memcpy(&lo, p, 4);
        std::memcpy(&hi, p + 4, 4);
        lo ^= c;
        c = kTables[7][lo & 0xFFu] ^ kTables[6][(lo >> 8) & 0xFFu] ^ kTables[5][(lo >> 16) & 0xFFu] ^
            kTables[4][lo >> 24] ^ kTables[3][hi & 0xFFu] ^ kTables[2][(hi >> 8) & 0xFFu] ^
            kTables[1][(hi >> 16) & 0xFFu] ^ kTables[0][hi >> 24];
        p += 8;
        n -= 8;
    }
    while (n--) c = (c >> 8) ^ kTables[0][(c ^ *p++) & 0xFFu];
    return ~c;
}

#if defined(__x86_64__)
// The crc32 instruction's raw update (no inversions) over n bytes.
__attribute__((target("sse4.2"))) std::uint32_t raw_hardware(std::uint32_t state, const std::uint8_t* p,
                                                             std::size_t n) noexcept {
    std::uint64_t c = state;
    while (n >= 8) {
        std::uint64_t w;
        std::memcpy(&w, p, 8);
        c = _mm_crc32_u64(c, w);
        p += 8;
        n -= 8;
    }
    auto c32 = static_cast<std::uint32_t>(c);
    while (n--) c32 = _mm_crc32_u8(c32, *p++);
    return c32;
}

// One instruction's result is needed by the next, so a single stream waits on its latency:
// long inputs run three lanes of kLane bytes side by side and join them. The raw update is
// linear, so lane A's state moved past kLane zero bytes (a table lookup per byte of state)
// and xored with lane B's gives the state after both.
constexpr std::size_t kLane = 4096;

struct ZeroShift {
    std::array<std::array<std::uint32_t, 256>, 4> t{};
    ZeroShift() {
        const std::vector<std::uint8_t> zeros(kLane, 0);
        std::array<std::uint32_t, 32> bit{};
        for (int k = 0; k < 32; ++k) bit[static_cast<std::size_t>(k)] = raw_hardware(1u << k, zeros.data(), kLane);
        for (std::size_t j = 0; j < 4; ++j) {
            for (std::uint32_t b = 0; b < 256; ++b) {
                std::uint32_t v = 0;
                for (int k = 0; k < 8; ++k) {
                    if (b & (1u << k)) v ^= bit[j * 8 + static_cast<std::size_t>(k)];
                }
                t[j][b] = v;
            }
        }
    }
    std::uint32_t operator()(std::uint32_t s) const noexcept {
        return t[0][s & 0xFFu] ^ t[1][(s >> 8) & 0xFFu] ^ t[2][(s >> 16) & 0xFFu] ^ t[3][s >> 24];
    }
};

__attribute__((target("sse4.2"))) std::uint32_t hardware(std::uint32_t crc, const std::uint8_t* p,
                                                         std::size_t n) noexcept {
    std::uint32_t state = ~crc;
    if (n >= 3 * kLane) {
        static const ZeroShift shift;
        while (n >= 3 * kLane) {
            std::uint64_t a = state;
            std::uint64_t b = 0;
            std::uint64_t c = 0;
            for (std::size_t i = 0; i < kLane; i += 8) {
                std::uint64_t wa;
                std::uint64_t wb;
                std::uint64_t wc;
                std::memcpy(&wa, p + i, 8);
                std::memcpy(&wb, p + kLane + i, 8);
                std::memcpy(&wc, p + 2 * kLane + i, 8);
                a = _mm_crc32_u64(a, wa);
                b = _mm_crc32_u64(b, wb);
                c = _mm_crc32_u64(c, wc);
            }
            state = shift(shift(static_cast<std::uint32_t>(a)) ^ static_cast<std::uint32_t>(b)) ^
                    static_cast<std::uint32_t>(c);
            p += 3 * kLane;
            n -= 3 * kLane;
        }
    }
    return ~raw_hardware(state, p, n);
}
#endif

using Kernel = std::uint32_t (*)(std::uint32_t, const std::uint8_t*, std::size_t) noexcept;

Kernel pick(const cpu::Features& f) {
#if defined(__x86_64__)
    // Every processor with AVX2 has SSE 4.2, so the avx2 level and above may use crc32.
    if (f.avx2) return hardware;
#endif
    (void)f;
    return portable;
}

}  // namespace

std::uint32_t crc32c_extend(std::uint32_t crc, const void* data, std::size_t size) noexcept {
    static const cpu::PerLevel<Kernel> kernels([](const cpu::Features& f) { return pick(f); });
    return kernels.active()(crc, static_cast<const std::uint8_t*>(data), size);
}

std::uint32_t crc32c_extend_portable(std::uint32_t crc, const void* data, std::size_t size) noexcept {
    return portable(crc, static_cast<const std::uint8_t*>(data), size);
}

}  // namespace corvasta
