// The statistics report of one timed pass: the settings line, one line per
// task and the streams summary, with the frames each stage finished.
#include <algorithm>
#include <cstdio>
#include <string>

#include "Executor.h"
#include "sorv_log.h"

namespace sorv {

namespace {

// Appends one printf-formatted piece (at most 255 characters) to `line`.
#define SORV_APPENDF(line, ...)                           \
    do {                                                  \
        char piece_[256];                                 \
        std::snprintf(piece_, sizeof(piece_), __VA_ARGS__); \
        (line) += piece_;                                 \
    } while (0)

// One device slot of a task's statistics line.
struct Slot {
    // Null when no routine of the task fell into this slot; count adds up the frames of every
    // routine that did.
    std::shared_ptr<Task::ExecInfo> info;
    int count = 0;
};

// Integer percent, truncated, and 0 when the sum is not positive. For example, 1 of 3 gives 33.
int sharePercent(int count, int sum) { return sum > 0 ? 100 * count / sum : 0; }

// "[count=..|avg_fps=..,..|max_fps=..,..|min_fps=..,..]" of one slot.
std::string bracket(const Slot& slot, int sum) {
    std::string text;
    // A slot with no routine prints a default-constructed record's values.
    const Task::ExecInfo empty;
    const Task::ExecInfo& r = slot.info ? *slot.info : empty;
    SORV_APPENDF(text, "[count=%d(%d%%)|avg_fps=%f,%f|max_fps=%f,%f|min_fps=%f,%f]", slot.count,
            sharePercent(slot.count, sum), r.m_dAvgFps, r.m_dAvgMs, r.m_dMaxFps, r.m_dMaxMs, r.m_dMinFps,
            r.m_dMinMs);
    return text;
}

}  // namespace

// Prints one line: the pass's elapsed time, frame count, density and overall fps, then every
// inference section's CPU, GPU and VPU weights and every VPP section's EU and SFC weights, and
// then the scale scores in the same order.
void Executor::logSettingsLine(long elapsed, int frames, double overall) {
    const Parser& p = *parser;
    std::string line;
    SORV_APPENDF(line, "Total time %ld for %d times and density is %d fps:%lf weight:(", elapsed, frames, p.m_iDensity,
            overall);
    size_t infer = p.m_vInferModel.size();
    size_t vpp = p.m_vVppMode.size();
    for (size_t j = 0; j < infer; ++j) {
        int jj = static_cast<int>(j);
        SORV_APPENDF(line, "cpu%d=%d,gpu%d=%d,vpu%d=%d,", jj, p.m_vInferCpuWeight[j], jj, p.m_vInferGpuWeight[j], jj,
                p.m_vInferVpuWeight[j]);
    }
    for (size_t j = 0; j < vpp; ++j) {
        int jj = static_cast<int>(j);
        SORV_APPENDF(line, "vpp_eu%d=%d,vpp_sfc%d=%d,", jj, p.m_vVppEuWeight[j], jj, p.m_vVppSfcWeight[j]);
    }
    // With at least one section, this removes the comma after the last entry.
    line.pop_back();
    line += ") scale:(";
    for (size_t j = 0; j < infer; ++j) {
        int jj = static_cast<int>(j);
        SORV_APPENDF(line, "cpu%d=%f,gpu%d=%f,vpu%d=%f,", jj, p.m_vInferCpuScaleScore[j], jj, p.m_vInferGpuScaleScore[j],
                jj, p.m_vInferVpuScaleScore[j]);
    }
    for (size_t j = 0; j < vpp; ++j) {
        int jj = static_cast<int>(j);
        SORV_APPENDF(line, "vpp_eu%d=%f,vpp_sfc%d=%f,", jj, p.m_vVppEuScaleScore[j], jj, p.m_vVppSfcScaleScore[j]);
    }
    line.pop_back();
    line += ")";
    SORV_LOG_STATISTIC("%s\n", line.c_str());
}

// Task indexes are laid out in blocks of sections×density per kind, in this order: inference,
// demux, decode, encode, VPP. For example, with 2 inference sections, 1 decode, 1 VPP and density
// 2, the inference tasks are 0–3, decode is 4–5 and VPP is 6–7.
void Executor::logTaskStatistics(TaskList& taskList, EventList& eventList, const std::vector<int>& frames) {
    const Parser& p = *parser;
    const int density = p.m_iDensity;
    const size_t nInfer = p.m_vInferModel.size(), nDemux = p.m_vDemuxUrl.size(), nDecode = p.m_vDecUrl.size(),
                 nEncode = p.m_vEncUrl.size(), nVpp = p.m_vVppTag.size();
    // A non-positive density makes every block empty, so no task is classed as inference or
    // decode.
    const size_t d = density > 0 ? static_cast<size_t>(density) : 0;
    const size_t inferEnd = nInfer * d;
    const size_t decodeBegin = (nInfer + nDemux) * d, decodeEnd = decodeBegin + nDecode * d;
    const size_t vppBegin = (nInfer + nDemux + nDecode + nEncode) * d, vppEnd = vppBegin + nVpp * d;
    const bool hasDecode = nDecode > 0;
    // The flag only controls printing; the totals are summed either way.
    const bool statistic = LogUtils::enabled(LOG_MASK_STATISTIC);

    // minFps starts high so that the first task lowers it; with no events, that start value is
    // what gets printed.
    double maxFps = 0.0, minFps = 1000000.0, sumFps = 0.0;
    int totCpu = 0, totGpu = 0, totVpu = 0, totMd = 0, totEu = 0, totSfc = 0, totDec = 0;
    for (size_t i = 0; i < eventList.size(); ++i) {
        long duration = eventList[i]->getDuration();
        // A task with no entry in frames counts as having finished 0.
        const int finished = i < frames.size() ? frames[i] : 0;
        double taskFps = perSecond(finished, duration);
        maxFps = std::max(maxFps, taskFps);
        minFps = std::min(minFps, taskFps);
        sumFps += taskFps;

        Slot slots[4];
        std::vector<std::shared_ptr<Routine>> routines;
        const bool isInfer = i < inferEnd;
        // With no decode sections, every non-inference task counts as VPP; otherwise only indexes
        // inside the VPP block do.
        const bool isVpp = !isInfer && (!hasDecode || (i >= vppBegin && i < vppEnd));
        const bool isDecode = !isInfer && !isVpp && i >= decodeBegin && i < decodeEnd;
        if (i < taskList.size() && taskList[i]->getRoutineSet(routines)) {
            for (auto& r : routines) {
                std::shared_ptr<Task::ExecInfo> info = taskList[i]->getExecInfo(r, true);
                int slot = -1;
                if (isInfer) {
                    switch (r->getTypes()) {
                        case DEVICE_CPU: slot = 0; break;
                        case DEVICE_GPU_GENX: slot = 1; break;
                        case DEVICE_VPU_MOVI: slot = 2; break;
                        case DEVICE_MULTI: slot = 3; break;
                        default: break;
                    }
                } else if (isVpp) {
                    // In VPP, component 0 goes to the EU slot and 1 to the SFC slot; any other
                    // component is left out.
                    int component = r->getComponentByType(r->getTypes());
                    if (component == 0 || component == 1) slot = component;
                } else if (isDecode) {
                    slot = 0;
                }
                if (slot < 0) continue;
                // When several routines map to the same slot, the last one's record is shown, but
                // all of their frames are added.
                slots[slot].info = info;
                if (info) slots[slot].count += info->m_iFrames;
            }
        }
        const int idx = static_cast<int>(i);
        if (isInfer) {
            int sum = slots[0].count + slots[1].count + slots[2].count + slots[3].count;
            if (statistic) {
                SORV_LOG_STATISTIC("Stream[%d] Inference fps:%f, duration:%ld, frame_number:%d cpu:%s, gpu:%s, vpu:%s, md:%s\n",
                                   idx, taskFps, duration, finished, bracket(slots[0], sum).c_str(),
                                   bracket(slots[1], sum).c_str(), bracket(slots[2], sum).c_str(),
                                   bracket(slots[3], sum).c_str());
            }
            totCpu += slots[0].count;
            totGpu += slots[1].count;
            totVpu += slots[2].count;
            totMd += slots[3].count;
        } else if (isVpp) {
            int sum = slots[0].count + slots[1].count;
            if (statistic) {
                SORV_LOG_STATISTIC("Stream[%d] Vpp fps:%f, duration:%ld, frame_number:%d vpp_eu:%s, vpp_sfc:%s\n", idx,
                                   taskFps, duration, finished, bracket(slots[0], sum).c_str(),
                                   bracket(slots[1], sum).c_str());
            }
            totEu += slots[0].count;
            totSfc += slots[1].count;
        } else if (isDecode) {
            if (statistic) {
                SORV_LOG_STATISTIC("Stream[%d] Decode fps:%f, duration:%ld, frame_number:%d dec:%s\n", idx, taskFps,
                                   duration, finished, bracket(slots[0], slots[0].count).c_str());
            }
            totDec += slots[0].count;
        }
    }
    if (statistic) {
        // The grand total across every device and kind is the base for each share. Decode is
        // printed only as a percent.
        int all = totMd + totCpu + totGpu + totVpu + totEu + totSfc + totDec;
        double avg = eventList.empty() ? 0.0 : sumFps / static_cast<double>(eventList.size());
        SORV_LOG_STATISTIC(
            "Streams average_fps:%f, min_fps:%f, max_fps:%f md:%d %d%% cpu:%d %d%% gpu:%d %d%% vpu:%d %d%% vpp_eu:%d "
            "%d%% vpp_sfc:%d %d%% dec:%d%%\n",
            avg, minFps, maxFps, totMd, sharePercent(totMd, all), totCpu, sharePercent(totCpu, all), totGpu,
            sharePercent(totGpu, all), totVpu, sharePercent(totVpu, all), totEu, sharePercent(totEu, all), totSfc,
            sharePercent(totSfc, all), sharePercent(totDec, all));
    }
}

}  // namespace sorv
