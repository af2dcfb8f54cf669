// What a soak is told from outside, so that a failing run can be replayed:
//
//   VELMORA_SOAK_SECONDS  how long to run (each soak has its default)
//   VELMORA_SOAK_SEED     the seed of the run's choices (printed at the start)
//
// and how the choices follow from the seed.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>

namespace velmora::test {

struct TSoakSettings {
    std::uint64_t Seed;
    double Seconds;
};

// Reads both variables; without VELMORA_SOAK_SEED the seed is DefaultSeed,
// or a fresh random one when that is empty. Prints both as variables to
// paste for a replay, after "Name: ", and records the seed in the test's
// report. Throws std::invalid_argument (which fails the test) on a value
// that is not a number, rather than run for no time or on a seed nobody
// gave.
inline TSoakSettings ReadSoakSettings(const char* Name, std::optional<std::uint64_t> DefaultSeed,
                                      double DefaultSeconds) {
    auto Invalid = [](const char* Variable, const char* Given) {
        return std::invalid_argument(std::string(Variable) + " is not a number: \"" + Given + "\"");
    };
    TSoakSettings Settings{0, DefaultSeconds};
    if (const char* Given = std::getenv("VELMORA_SOAK_SEED")) {
        char* End = nullptr;
        Settings.Seed = std::strtoull(Given, &End, 10);
        if (End == Given || *End != '\0') throw Invalid("VELMORA_SOAK_SEED", Given);
    } else {
        Settings.Seed = DefaultSeed ? *DefaultSeed : std::random_device{}();
    }
    if (const char* Given = std::getenv("VELMORA_SOAK_SECONDS")) {
        char* End = nullptr;
        Settings.Seconds = std::strtod(Given, &End);
        if (End == Given || *End != '\0' || !std::isfinite(Settings.Seconds) || Settings.Seconds < 0)
            throw Invalid("VELMORA_SOAK_SECONDS", Given);
    }
    std::printf("%s: VELMORA_SOAK_SEED=%llu VELMORA_SOAK_SECONDS=%g\n", Name,
                static_cast<unsigned long long>(Settings.Seed), Settings.Seconds);
    std::fflush(stdout);
    testing::Test::RecordProperty("seed", std::to_string(Settings.Seed));
    return Settings;
}

// A number drawn from the seed, an object's ID and a salt (one per kind of
// choice): the same in every replay of the seed, whichever thread asks and
// in whatever order.
inline std::uint64_t Mix(std::uint64_t Seed, std::int32_t ID, std::uint32_t Salt) {
    std::uint64_t Mixed = Seed ^ (static_cast<std::uint64_t>(ID) * 0x9E3779B97F4A7C15ull) ^ Salt;
    Mixed ^= Mixed >> 31;
    Mixed *= 0xBF58476D1CE4E5B9ull;
    Mixed ^= Mixed >> 29;
    return Mixed;
}

}  // namespace velmora::test
