#include "stream/Stream.h"

#include <sys/resource.h>

#include <algorithm>
#include <stdexcept>
#include <string>

namespace velmora::bench {
namespace {

std::int64_t WorkRounds = 0;  // set once by CalibrateItemWork, before any worker runs

// A dependent chain of multiplies and shifts: neither vectorized nor
// shortened.
std::uint64_t Rounds(std::uint64_t X, std::int64_t Count) noexcept {
    X |= 1;
    for (std::int64_t I = 0; I < Count; ++I) {
        X *= 6364136223846793005ULL;
        X ^= X >> 29;
    }
    return X;
}

volatile std::uint64_t CalibrationSink = 0;

}  // namespace

void CalibrateItemWork(std::int64_t Ns) {
    // The fastest of several tries: the loop's speed with the processor to
    // itself.
    constexpr std::int64_t Probe = 2'000'000;
    double Fastest = 0;
    for (int Try = 0; Try < 9; ++Try) {
        const std::int64_t Begin = NowNs();
        CalibrationSink = Rounds(static_cast<std::uint64_t>(Try), Probe);
        const double NsPerRound = static_cast<double>(NowNs() - Begin) / static_cast<double>(Probe);
        if (Try == 0 || NsPerRound < Fastest) Fastest = NsPerRound;
    }
    WorkRounds = std::max<std::int64_t>(1, static_cast<std::int64_t>(static_cast<double>(Ns) / Fastest));
}

std::uint64_t ItemWork(std::uint64_t Seed) noexcept { return Rounds(Seed, WorkRounds); }

std::int64_t ProcessCpuNs() {
    rusage Usage{};
    if (getrusage(RUSAGE_SELF, &Usage) != 0) throw std::runtime_error("getrusage failed");
    auto Ns = [](const timeval& T) {
        return static_cast<std::int64_t>(T.tv_sec) * 1'000'000'000 +
               static_cast<std::int64_t>(T.tv_usec) * 1'000;
    };
    return Ns(Usage.ru_utime) + Ns(Usage.ru_stime);
}

void TStreamTally::Check(const char* System, std::int64_t Items) const {
    if (FCount != Items || FIndexSum != Items * (Items - 1) / 2)
        throw std::runtime_error(std::string(System) + ": the stream came back with " +
                                 std::to_string(FCount) + " of " + std::to_string(Items) +
                                 " results, or some twice");
}

}  // namespace velmora::bench
