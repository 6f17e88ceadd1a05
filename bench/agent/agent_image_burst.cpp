// An image burst answered at the stages' pace, end to end through
// quor-agent: one client sends 300 raw 64x64 images at once, in one
// request of an ImageInfer call, to an image pipeline whose generic stage
// takes 1/30 s an image (the "paced" hook), while reading the answers on a
// thread of its own. Prints the time from the first image sent to the first answer, to
// the last answer, and the images answered a second. The agent is the one
// beside this program in bin/, or QUOR_AGENT_BIN (to measure another
// build). Arguments are ignored (tools/run-bench.sh passes Google Benchmark
// flags to every program).
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "agent_process.h"

namespace qg = quor::grpcService;

namespace {

constexpr int kImages = 300;
constexpr int kSide = 64;

// A request of the images `first` to `first + count - 1`.
qg::InferenceReq imageRequest(const std::string& id, int first, int count) {
    qg::InferenceReq req;
    req.set_id(id);
    for (int n = first; n < first + count; ++n) {
        qg::Image* img = req.mutable_infer_data()->mutable_images()->add_images();
        img->set_id(n);
        img->set_format(qg::RGB);
        img->mutable_resolution()->set_width(kSide);
        img->mutable_resolution()->set_height(kSide);
        std::string pixels(kSide * kSide * 3, static_cast<char>(n % 256));
        img->set_size(pixels.size());
        img->mutable_buf()->mutable_bbuf()->set_value(pixels);
    }
    return req;
}

}  // namespace

int main(int argc, char** argv) {
    if (!quor_bench::takesNoArguments(argc, argv)) return 2;
    using Clock = std::chrono::steady_clock;
    quor_bench::BenchAgent agent;
    if (!agent.ok()) return 1;
    auto channel = agent.channel();
    const std::string id =
        quor_bench::createPipeline(channel, quor_bench::sampleCreateRequest(agent.filesUrl(), true, 1, "paced", "1000"));
    if (id.empty()) return 1;
    auto stub = qg::InferService::NewStub(channel);
    // One image first: the run has started before the burst.
    {
        grpc::ClientContext ctx;
        auto call = stub->ImageInfer(&ctx);
        qg::InferenceRes res;
        if (!call->Write(imageRequest(id, 100000, 1)) || !call->Read(&res)) {
            std::fprintf(stderr, "the first image was not answered\n");
            return 1;
        }
        ctx.TryCancel();
        call->Finish();
    }
    grpc::ClientContext ctx;
    auto call = stub->ImageInfer(&ctx);
    const qg::InferenceReq burst = imageRequest(id, 0, kImages);
    Clock::time_point first{}, last{};
    int answered = 0;
    const Clock::time_point start = Clock::now();
    std::thread reader([&]() {
        qg::InferenceRes res;
        while (answered < kImages && call->Read(&res)) {
            if (res.infer_results_size() == 0) continue;
            if (answered++ == 0) first = Clock::now();
            last = Clock::now();
        }
    });
    grpc::WriteOptions options;
    if (call->Write(burst, options)) call->WritesDone();
    reader.join();
    ctx.TryCancel();
    call->Finish();
    quor_bench::unloadPipeline(channel, id);
    if (answered < kImages) {
        std::fprintf(stderr, "%d of %d images answered\n", answered, kImages);
        return 1;
    }
    auto ms = [&](Clock::time_point t) { return std::chrono::duration<double, std::milli>(t - start).count(); };
    std::printf("Image burst through quor-agent, %d images of 64x64 in one ImageInfer request, 1/30 s a frame in the last "
                "stage: first answer after %.0f ms, last after %.0f ms, %.1f images a second\n",
                kImages, ms(first), ms(last), kImages * 1000.0 / ms(last));
    return 0;
}
