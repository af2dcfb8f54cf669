// The loops group (--only loops): results reaching an owner that runs GLib,
// Boost.Asio or libuv, through this pool's adapter for that loop
// (velmora_glib, velmora_asio, velmora_uv) against the loop's own idiom of
// one post per result from the same pool's workers (glib_idle_add: an idle
// source attached per result; asio_post: boost::asio::post per result;
// uv_async_send: a locked queue and one uv_async_send per result, which
// libuv coalesces into one callback that takes the whole queue). Win32 is
// not measured: its loop runs only under Wine here, whose timing is not
// Windows'.
//
// Metrics, per system:
//   deliver_p50_ns, deliver_p99_ns   one item at a time after a random pause
//       of 1-4 ms: from the worker's stamp just before it hands the result
//       back to the start of the result's handler on the owner's thread
//   burst_stall_max_ns   in a burst of TConfig::BurstItems results whose
//       handlers work about 2 us each, the longest time the loop went
//       without a tick of its own 5 ms repeating timer
//   burst_ns_per_result  from the first submit to the last result handled
//   wake_messages_per_burst   the posts the workers made to the loop in
//       that burst (the adapter's wake messages; the idiom's, one a result)
//   slices_per_burst     the adapter's slices in that burst (its own
//       systems only): wake_messages_per_burst is held to at most this
#pragma once

#include <functional>
#include <random>
#include <string>
#include <vector>

#include "common/Harness.h"

namespace velmora::bench {

struct TLoopBurstFigures {
    double StallMaxNs = 0;
    double NsPerResult = 0;
    double WakeMessages = 0;
    double Slices = -1;  // negative: not an adapter
};

struct TLoopSystem {
    const char* Name;  // as in the results file
    void (*DeliverNs)(const TConfig& Config, std::mt19937& Random, std::vector<double>& Samples);
    TLoopBurstFigures (*Burst)(const TConfig& Config);
};

std::vector<TLoopSystem> GLibLoopSystems();
std::vector<TLoopSystem> AsioLoopSystems();
std::vector<TLoopSystem> UvLoopSystems();

// One repetition of the group: every listed system, in an order that
// rotates with Rep; Record as Main.cpp's.
void MeasureLoops(const TConfig& Config, std::mt19937& Random, std::int32_t Rep,
                  const std::function<bool(const char* System)>& Listed,
                  const std::function<void(const char* Metric, const char* System, double Value)>& Record);

// The group's table: per loop, the adapter against its loop's idiom, with
// the ratios and the targets (deliver p50 <= 1.0x, p99 <= 1.2x, stall <=
// 1.0x the idiom's; wake messages <= slices). Prints nothing without rows.
void PrintLoopsTable(const std::vector<TResult>& Results);

}  // namespace velmora::bench
