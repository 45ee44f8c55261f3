// A request_resources + release_resources loop on one manager, for instruction counts (callgrind) and for timing
// one build's round trip against another's. Only the public API is used, so the same file builds against older
// trees of the library. The managers are those of the round-trip benchmark (bench/round_trip.hpp).
//
//   round_trip_loop KIND AGENTS TYPES count N   N round trips, nothing printed
//   round_trip_loop KIND AGENTS TYPES time N    N round trips, then the fastest of 5 runs in ns per trip
//
// plain: every agent declares 4 units of each type and every other agent, the first included, holds 1 of each;
// capacity leaves every request grantable at once, and the requester can finish first.
// full: the same, but the requester (agent 1) declares the whole capacity of each type, so it cannot finish first
// and every grant runs the Banker's passes.
// monitored: plain, with a monitor set that does nothing with what it is told.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "pallacorde/resource_manager.hpp"
#include "round_trip.hpp"

using namespace pallacorde;
using pallacorde::bench::NullMonitor;
using pallacorde::bench::populate;

namespace {

bool round_trips(ResourceManager& manager, long count) {
    for (long i = 0; i < count; ++i) {
        if (manager.request_resources(1, 0, 1) != RequestStatus::Granted) return false;
        manager.release_resources(1, 0, 1);
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 6) {
        std::fprintf(stderr, "usage: %s plain|full|monitored AGENTS TYPES count|time N\n", argv[0]);
        return 2;
    }
    const std::string kind = argv[1];
    const std::string mode = argv[4];
    const long count = std::atol(argv[5]);
    ResourceManager manager;
    populate(manager, std::strtoul(argv[2], nullptr, 10), std::strtoul(argv[3], nullptr, 10), kind == "full");
    if (kind == "monitored") manager.set_monitor(std::make_shared<NullMonitor>());
    if (mode == "count") return round_trips(manager, count) ? 0 : 1;
    double best = 0;
    for (int run = 0; run < 5; ++run) {
        const auto start = std::chrono::steady_clock::now();
        if (!round_trips(manager, count)) return 1;
        const std::chrono::duration<double, std::nano> took = std::chrono::steady_clock::now() - start;
        const double per_trip = took.count() / static_cast<double>(count);
        if (run == 0 || per_trip < best) best = per_trip;
    }
    std::printf("%.1f\n", best);
    return 0;
}
