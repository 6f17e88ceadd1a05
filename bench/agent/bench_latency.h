// Pieces the agent's latency benchmarks share: a free loopback port, the
// result latencies read from a StreamInfer call and the percentiles of a
// sorted list.
#pragma once

#include <grpcpp/grpcpp.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "quor_agent.grpc.pb.h"

namespace quor_bench {

// The agent benchmarks take their settings from the environment alone: a word
// on the command line is refused before any work.
inline bool takesNoArguments(int argc, char** argv) {
    if (argc <= 1) return true;
    std::fprintf(stderr, "%s takes no arguments (it was given \"%s\"); see the README's table of benchmarks\n",
                 argv[0], argv[1]);
    return false;
}

// A port of 127.0.0.1 that was free at the time of the call; 0 when none
// could be had.
inline int freePort() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(addr);
    int port = 0;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0)
        port = ntohs(addr.sin_port);
    ::close(fd);
    return port;
}

// The value at quantile `q` (0 to 1) of a sorted list that is not empty.
inline double percentile(const std::vector<double>& sorted, double q) {
    return sorted[std::min(sorted.size() - 1, static_cast<size_t>(q * sorted.size()))];
}

// Reads a StreamInfer call to its end and finishes it. Every message with
// exactly one result adds, in milliseconds, the time from the result's ts
// (the wall clock in microseconds, stamped by the "paced" hook) to its
// receipt to `ms`; `bytes` is the frame size of the last of them.
inline void readResultLatencies(grpc::ClientReader<quor::grpcService::InferenceRes>& reader, std::vector<double>& ms,
                                size_t& bytes) {
    quor::grpcService::InferenceRes res;
    while (reader.Read(&res)) {
        const int64_t now = std::chrono::duration_cast<std::chrono::microseconds>(
                                std::chrono::system_clock::now().time_since_epoch())
                                .count();
        if (res.infer_results_size() != 1) continue;
        const quor::grpcService::InferResult& r = res.infer_results(0);
        bytes = r.image().buf().bbuf().value().size();
        ms.push_back((now - std::stoll(r.ts())) / 1000.0);
    }
    reader.Finish();
}

}  // namespace quor_bench
