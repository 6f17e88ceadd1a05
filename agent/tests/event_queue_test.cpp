// The controller base: queue order, the bound on waiting results, refusals
// and the loop.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <future>
#include <set>
#include <utility>
#include <thread>

#include "agent_infer.h"
#include "log_capture.h"

using namespace quor::agent;

namespace {

// Records "<type>:<source>" for every handled event; the types in `ending`
// end the session.
class Recorder : public QUORInferController {
public:
    explicit Recorder(std::set<EventType> ending = {}, int stallMs = 50)
        : QUORInferController(PipelineIdentity{"rec"}), ending_(ending) {
        result_stall_ms_ = stallMs;
    }
    bool init() override { return true; }
    void end() { stopLoop(); }
    std::vector<std::string> handled;
    // What takeDroppedResults said at each handled result, as a session
    // writing it would tell its client.
    std::vector<size_t> droppedTold;
    // While set, the loop waits in its first handled event until open() is called.
    std::function<void()> gate;

protected:
    void handleEvent(std::unique_ptr<Event> event) override {
        if (gate) std::exchange(gate, nullptr)();
        handled.push_back(std::to_string(event->type()) + ":" + event->source());
        if (event->type() == INFER_RESULT) droppedTold.push_back(takeDroppedResults());
        if (ending_.count(event->type())) bwork_.store(false);
    }

private:
    std::set<EventType> ending_;
};

void send(QUORInferController& c, EventType type, const std::string& source) {
    if (type == INFER_RESULT) {
        c.sendEvent(make_unique_quor<InferResultEvent>(source, make_unique_quor<InferResult>()));
    } else if (type == INFER_REQUEST) {
        c.sendEvent(make_unique_quor<InferRequestEvent>(source, make_unique_quor<InferData>()));
    } else {
        c.sendEvent(make_unique_quor<Event>(source, type));
    }
}

TEST(EventQueue, ControlEventsGoFirstAndThePipelinesStopWaitsBehindResults) {
    Recorder c({PIPELINE_INTERNAL_STOPPED});
    send(c, INFER_REQUEST, "req");
    send(c, INFER_RESULT, "A");
    send(c, INFER_RESULT, "B");
    send(c, INFER_HEARBTEAT, "hb");
    send(c, PIPELINE_INTERNAL_STOPPED, "stop");
    send(c, BENCHMARK_DATA, "tick");
    send(c, STREAM_EOS, "eos");
    c.run();
    EXPECT_EQ(c.handled, (std::vector<std::string>{"8:tick", "7:hb", "3:req", "4:A", "4:B", "6:stop"}));
    EXPECT_FALSE(c.isWork());
}

TEST(EventQueue, CancelOvertakesEverythingQueued) {
    Recorder c({GRPC_CANCEL, PIPELINE_INTERNAL_STOPPED});
    send(c, INFER_RESULT, "R1");
    send(c, INFER_RESULT, "R2");
    send(c, PIPELINE_INTERNAL_STOPPED, "stop");
    send(c, INFER_HEARBTEAT, "hb");
    send(c, GRPC_CANCEL, "cancel");
    send(c, INFER_NOMORE_REQUEST, "nomore");  // front too, but sent last: handled first
    c.run();
    EXPECT_EQ(c.handled, (std::vector<std::string>{"5:nomore", "2:cancel"}));
}

TEST(EventQueue, AFullQueueHoldsThePipelineBackUntilTheSessionTakesResults) {
    Recorder c({STREAM_EOS}, 60000);
    std::promise<void> opened;
    std::shared_future<void> open = opened.get_future().share();
    c.gate = [open]() { open.wait(); };
    std::thread loop([&c]() { c.run(); });
    const size_t total = QUORInferController::kMaxQueuedResults + 72;
    std::promise<void> sent;
    std::future<void> allSent = sent.get_future();
    std::thread producer([&]() {
        for (size_t i = 0; i < total; ++i) send(c, INFER_RESULT, std::to_string(i));
        sent.set_value();
    });
    // The session takes nothing yet: the producer cannot get past the bound.
    EXPECT_EQ(allSent.wait_for(std::chrono::milliseconds(500)), std::future_status::timeout);
    opened.set_value();
    producer.join();
    send(c, STREAM_EOS, "eos");
    loop.join();
    ASSERT_EQ(c.handled.size(), total + 1);  // nothing dropped
    for (size_t i = 0; i < total; ++i) EXPECT_EQ(c.handled[i], "4:" + std::to_string(i));
}

TEST(EventQueue, AnEndedSessionReleasesAWaitingPipelineThread) {
    Recorder c({}, 60000);
    for (size_t i = 0; i < QUORInferController::kMaxQueuedResults; ++i) send(c, INFER_RESULT, "r");
    std::future<bool> late = std::async(std::launch::async, [&c]() {
        return c.sendEvent(make_unique_quor<InferResultEvent>("late", make_unique_quor<InferResult>()));
    });
    c.end();
    ASSERT_EQ(late.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    EXPECT_FALSE(late.get());  // not queued for a session that ended
}

TEST(EventQueue, WaitingResultsAreBoundedOldestDroppedFirst) {
    Recorder c({PIPELINE_INTERNAL_STOPPED});
    sorv_test::LogCapture log;
    const size_t total = QUORInferController::kMaxQueuedResults + 2;
    for (size_t i = 0; i < total; ++i) send(c, INFER_RESULT, "r" + std::to_string(i));
    send(c, INFER_HEARBTEAT, "hb");
    send(c, PIPELINE_INTERNAL_STOPPED, "stop");
    EXPECT_TRUE(log.contains("dropped the oldest of 128 queued results"));
    c.run();
    ASSERT_EQ(c.handled.size(), QUORInferController::kMaxQueuedResults + 2);
    EXPECT_EQ(c.handled.front(), "7:hb");
    EXPECT_EQ(c.handled[1], "4:r2");
    EXPECT_EQ(c.handled[c.handled.size() - 2], "4:r" + std::to_string(total - 1));
    EXPECT_EQ(c.handled.back(), "6:stop");
    // The first result the session writes tells its client of the two
    // dropped; no later one repeats it.
    ASSERT_EQ(c.droppedTold.size(), QUORInferController::kMaxQueuedResults);
    EXPECT_EQ(c.droppedTold.front(), 2u);
    EXPECT_EQ(std::count(c.droppedTold.begin(), c.droppedTold.end(), 0u), c.droppedTold.size() - 1);
}

TEST(EventQueue, RefusalsAreLoggedAndDropped) {
    Recorder c({STREAM_EOS});
    sorv_test::LogCapture log;
    c.sendEvent(nullptr);
    EXPECT_TRUE(log.contains("Invalide event!"));
    c.sendEvent(make_unique_quor<Event>("odd", static_cast<EventType>(42)));
    EXPECT_TRUE(log.contains("Unregisted event: 42"));
    send(c, STREAM_EOS, "eos");
    c.run();
    EXPECT_EQ(c.handled, std::vector<std::string>{"1:eos"});
    log.clear();
    send(c, INFER_RESULT, "late");
    EXPECT_TRUE(log.contains("QUOR infer has been exited!"));
    EXPECT_FALSE(c.isWork());
    EXPECT_TRUE(c.registerEvent(INFER_RESULT, [](std::unique_ptr<Event>) {}));
    EXPECT_TRUE(c.registerEvent(INFER_RESULT, [](std::unique_ptr<Event>) {}));
    EXPECT_TRUE(c.clearEvent(STREAM_EOS));
}

TEST(EventQueue, TheLoopWakesForEventsSentFromOtherThreads) {
    Recorder c({STREAM_EOS});
    std::thread loop([&c]() { c.run(); });
    std::vector<std::thread> producers;
    for (int p = 0; p < 4; ++p) {
        producers.emplace_back([&c, p]() {
            for (int i = 0; i < 25; ++i) send(c, INFER_RESULT, std::to_string(p));
        });
    }
    for (auto& t : producers) t.join();
    send(c, STREAM_EOS, "eos");
    loop.join();
    ASSERT_EQ(c.handled.size(), 101u);
    EXPECT_EQ(c.handled.back(), "1:eos");
}

}  // namespace
