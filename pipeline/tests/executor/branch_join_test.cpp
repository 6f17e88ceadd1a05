// An image's answer waits for the branches that end elsewhere, and says why
// when one of them got the image failed.
#include <gtest/gtest.h>

#include "BranchJoin.h"

using namespace sorv;

namespace {

BufferMap result(int n) { return BufferMap{{"5-detect", makeOwnedCopy(&n, sizeof(n))}}; }

TEST(BranchJoin, AnOutputGoesOnOnceEveryBranchEndHasTakenItsFrame) {
    BranchJoin join(2, 1);
    BufferMap out = result(0);
    // Frame 0: the output comes first and waits for both ends.
    EXPECT_FALSE(join.output(5, 0, out));
    EXPECT_TRUE(join.taken(0, "").empty());
    std::vector<BranchJoin::Output> ready = join.taken(0, "");
    ASSERT_EQ(ready.size(), 1u);
    EXPECT_EQ(ready[0].frame, 0);
    EXPECT_EQ(ready[0].map.count("5-detect"), 1u);
    // Frame 1: both ends took it first, one of them failed; the output
    // goes on at once, as failed with that reason.
    EXPECT_TRUE(join.taken(1, "the encoder's scaler refused it").empty());
    EXPECT_TRUE(join.taken(1, "").empty());
    out = result(1);
    EXPECT_TRUE(join.output(5, 1, out));
    std::string reason;
    ASSERT_TRUE(frameFailure(out, reason));
    EXPECT_EQ(reason, "the encoder's scaler refused it");
    // A frame that failed before keeps its own reason.
    EXPECT_TRUE(join.taken(2, "branch reason").empty());
    EXPECT_TRUE(join.taken(2, "").empty());
    out = failedFrame("its own reason");
    EXPECT_TRUE(join.output(5, 2, out));
    ASSERT_TRUE(frameFailure(out, reason));
    EXPECT_EQ(reason, "its own reason");
}

TEST(BranchJoin, EveryOutputStageOfAFrameIsJoined) {
    BranchJoin join(1, 2);
    BufferMap a = result(0), b = result(0);
    EXPECT_FALSE(join.output(5, 0, a));
    EXPECT_FALSE(join.output(6, 0, b));
    std::vector<BranchJoin::Output> ready = join.taken(0, "failed on the side");
    ASSERT_EQ(ready.size(), 2u);
    for (const auto& o : ready) {
        std::string reason;
        EXPECT_TRUE(frameFailure(o.map, reason)) << o.tag;
        EXPECT_EQ(reason, "failed on the side");
    }
}

}  // namespace
