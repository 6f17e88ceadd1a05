// RESTful posts per second: the result-metadata post a RESTful session makes
// (QUORHttpClient::postJsonData to <callback>/metadata/<id>, one at a time
// on one kept connection, as the session thread does) with 10 KB bodies to
// a loopback HTTP receiver. Target: at least 1,000 posts a second.
#include <benchmark/benchmark.h>

#include "agent_http_client.h"
#include "http_test_server.h"

static void BM_RestfulMetadataPost(benchmark::State& state) {
    quor_test::HttpTestServer receiver(nullptr, false);
    quor::agent::QUORHttpClient client;
    const std::string body = "{\"pipline_id\": \"1\",\"id\": 0,\"pad\": \"" + std::string(10 * 1024 - 40, 'x') + "\"}";
    const std::string base = receiver.url() + "/metadata";
    const std::map<std::string, std::string> headers;
    for (auto _ : state) {
        if (!client.postJsonData(base, "1", headers, body)) state.SkipWithError("post failed");
    }
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(body.size()));
}
BENCHMARK(BM_RestfulMetadataPost)->UseRealTime()->MinTime(2.0);

BENCHMARK_MAIN();
