// The processor's instruction-set features, read once per process, and the kernel level the
// vectorised kernels of every family (distances, the HNSW walk, the quantizers, the two-bit
// scan, MaxSim) are dispatched at.
//
// A level is a set of features a family's kernels may use together. Each family builds its
// kernels for every level once (PerLevel) from features_at(level), so its choice of
// instructions is written once, and looks up the one for level() when it runs.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace corvasta::cpu {

// Lowest first on each architecture: x86-64 portable < avx2 < avx512, arm64 portable < neon
// < sve. Levels of the other architecture are never supported.
enum class Level : std::uint8_t { portable = 0, avx2 = 1, avx512 = 2, neon = 3, sve = 4 };
inline constexpr std::size_t kLevelCount = 5;

struct Features {
    bool popcnt = false;
    bool avx2 = false;
    bool fma = false;
    bool bmi2 = false;
    bool avx512f = false;
    bool avx512bw = false;
    bool avx512vl = false;
    bool avx512vbmi = false;
    bool avx512vpopcntdq = false;
    bool neon = false;
    bool sve = false;
};

// What the processor (and the operating system, for the wide registers) supports.
const Features& detected() noexcept;

// The levels this processor runs, portable first and the best last. avx2 needs AVX2, FMA and
// POPCNT; avx512 needs those and AVX-512 F, BW and VL; neon is every arm64 processor; sve
// needs SVE.
std::span<const Level> supported_levels() noexcept;
Level best_level() noexcept;

// The detected features a kernel at `level` may use: none at portable; POPCNT, AVX2, FMA and
// BMI2 at avx2; every x86 feature at avx512; NEON at neon, NEON and SVE at sve.
Features features_at(Level level) noexcept;

// The level the dispatch uses now: the best one, unless a test capped it.
Level level() noexcept;
// The features of that level.
inline Features features() noexcept { return features_at(level()); }

std::string_view name(Level level) noexcept;

// Test hook, for the C++ tests only: from now on level() is the best supported level not
// above `cap` (cap_level(best_level()) lifts the cap). Kernels looked up afterwards follow
// it; a structure that took its kernels when it was made (an HNSW graph) keeps them.
void cap_level(Level cap) noexcept;

// One value per level, made once by make(features_at(level)).
template <typename T>
class PerLevel {
public:
    template <typename Make>
    explicit PerLevel(Make make) {
        for (std::size_t i = 0; i < kLevelCount; ++i) values_[i] = make(features_at(static_cast<Level>(i)));
        for (const Level level : supported_levels()) supported_[count_++] = at(level);
    }
    const T& at(Level level) const noexcept { return values_[static_cast<std::size_t>(level)]; }
    const T& active() const noexcept { return at(cpu::level()); }
    // The values of the levels this processor runs, portable first.
    std::span<const T> supported() const noexcept { return {supported_.data(), count_}; }

private:
    std::array<T, kLevelCount> values_{};
    std::array<T, kLevelCount> supported_{};
    std::size_t count_ = 0;
};

}  // namespace corvasta::cpu
