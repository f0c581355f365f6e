/*
 * Probes the processor once, turns the flags into an ordered list of levels, and holds the level
 * that dispatch uses. detect() feeds supported(), whose last entry is the starting value of
 * current(). Each result sits in a function-local static, so it is built on first use and in the
 * order of need, even when another static's initialiser asks first. Afterwards only the current
 * level changes, through cap_level.
 */
#include "base/cpu_features.h"

#include <atomic>

#if defined(__aarch64__) && defined(__linux__)
#include <asm/hwcap.h>
#include <sys/auxv.h>
#endif

namespace corvasta::cpu {
namespace {

Features detect() noexcept {
    Features f;
#if defined(__x86_64__)
    __builtin_cpu_init();
    f.popcnt = __builtin_cpu_supports("popcnt");
    f.avx2 = __builtin_cpu_supports("avx2");
    f.fma = __builtin_cpu_supports("fma");
    f.bmi2 = __builtin_cpu_supports("bmi2");
    f.avx512f = __builtin_cpu_supports("avx512f");
    f.avx512bw = __builtin_cpu_supports("avx512bw");
    f.avx512vl = __builtin_cpu_supports("avx512vl");
    f.avx512vbmi = __builtin_cpu_supports("avx512vbmi");
    f.avx512vpopcntdq = __builtin_cpu_supports("avx512vpopcntdq");
#elif defined(__aarch64__)
    f.neon = true;  // Advanced SIMD is part of every arm64 processor
#if defined(__linux__) && defined(HWCAP_SVE)
    f.sve = (getauxval(AT_HWCAP) & HWCAP_SVE) != 0;
#endif
#endif
    return f;
}

struct Supported {
    std::array<Level, kLevelCount> levels{};
    std::size_t count = 0;
};

// Levels are appended lowest first: best_level() takes the last entry and cap_level keeps the last
// match, so both depend on this order.
const Supported& supported() noexcept {
    static const Supported s = [] {
        const Features& f = detected();
        Supported out;
        out.levels[out.count++] = Level::portable;
        const bool avx2 = f.avx2 && f.fma && f.popcnt;
        if (avx2) out.levels[out.count++] = Level::avx2;
        if (avx2 && f.avx512f && f.avx512bw && f.avx512vl) out.levels[out.count++] = Level::avx512;
        if (f.neon) out.levels[out.count++] = Level::neon;
        if (f.neon && f.sve) out.levels[out.count++] = Level::sve;
        return out;
    }();
    return s;
}

std::atomic<Level>& current() noexcept {
    static std::atomic<Level> level{best_level()};
    return level;
}

}  // namespace

const Features& detected() noexcept {
    static const Features f = detect();
    return f;
}

std::span<const Level> supported_levels() noexcept {
    const Supported& s = supported();
    return {s.levels.data(), s.count};
}

// back() has an element on every processor, since portable is appended unconditionally.
Level best_level() noexcept { return supported_levels().back(); }

// Higher levels fall through to the lower ones they include. Flags are copied from the detected
// ones, so avx512 asked of a processor with only AVX2 yields just the avx2 flags.
Features features_at(Level level) noexcept {
    const Features& d = detected();
    Features f;
    switch (level) {
        case Level::portable:
            break;
        case Level::avx512:
            f.avx512f = d.avx512f;
            f.avx512bw = d.avx512bw;
            f.avx512vl = d.avx512vl;
            f.avx512vbmi = d.avx512vbmi;
            f.avx512vpopcntdq = d.avx512vpopcntdq;
            [[fallthrough]];
        case Level::avx2:
            f.popcnt = d.popcnt;
            f.avx2 = d.avx2;
            f.fma = d.fma;
            f.bmi2 = d.bmi2;
            break;
        case Level::sve:
            f.sve = d.sve;
            [[fallthrough]];
        case Level::neon:
            f.neon = d.neon;
            break;
    }
    return f;
}

// Relaxed order is enough because the level is a lone value that publishes no other data.
Level level() noexcept { return current().load(std::memory_order_relaxed); }

std::string_view name(Level level) noexcept {
    switch (level) {
        case Level::portable:
            return "portable";
        case Level::avx2:
            return "avx2";
        case Level::avx512:
            return "avx512";
        case Level::neon:
            return "neon";
        case Level::sve:
            return "sve";
    }
    return "portable";
}

// The comparison follows the enum's numbers across architectures: a cap of avx2 (1) on arm64
// leaves portable, since neon is 3.
void cap_level(Level cap) noexcept {
    Level chosen = Level::portable;
    for (Level l : supported_levels()) {
        if (l <= cap) chosen = l;
    }
    current().store(chosen, std::memory_order_relaxed);
}

}  // namespace corvasta::cpu
