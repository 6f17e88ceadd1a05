// The CPU generic routine drives a generic stage: processBuffer, then
// finishFrame, and files "eos" when the stage reports the end.
#include <gtest/gtest.h>

#include "ExecuteParam.h"
#include "ProgramParam.h"
#include "Routine.h"

using namespace sorv;

namespace {

// Ends the stream at frame `end`; records what finishFrame sees filed.
class GenericParam : public GenericExecuteParam {
public:
    explicit GenericParam(int end) : m_end(end) {}
    int processBuffer(int frame) override {
        processed.push_back(frame);
        return frame < m_end ? 0 : -1;
    }
    void finishFrame(int frame) override {
        std::lock_guard<std::recursive_mutex> lock(m_mtxBuffers);
        auto it = m_mapPendingOutputs.find(frame);
        finished.emplace_back(frame, it != m_mapPendingOutputs.end() && it->second.count("eos") != 0);
        m_mapPendingOutputs.erase(frame);
    }
    std::vector<int> processed;
    std::vector<std::pair<int, bool>> finished;

private:
    int m_end;
};

}  // namespace

TEST(GenericRoutine, ProcessesAndFinishesEachFrameThenFilesEos) {
    DeviceParam dp;
    auto routine = Routine::getRoutine(ROUTINE_TYPE_CPU_GENERIC, dp);
    auto program = std::make_shared<ProgramParam>();
    ASSERT_TRUE(routine->loadProgram(program));
    GenericParam ep(3);
    int status = ROUTINE_STATUS_OK;
    while (status == ROUTINE_STATUS_OK) {
        status = routine->executeProgram(program, &ep);
        if (status == ROUTINE_STATUS_OK) ++ep.m_iFrame;
    }
    EXPECT_EQ(status, ROUTINE_STATUS_EOS);
    EXPECT_EQ(ep.processed, (std::vector<int>{0, 1, 2, 3}));
    EXPECT_EQ(ep.finished, (std::vector<std::pair<int, bool>>{{0, false}, {1, false}, {2, false}, {3, true}}));

    ExecuteParam notGeneric;
    EXPECT_EQ(routine->executeProgram(program, &notGeneric), ROUTINE_STATUS_ERROR);
}
