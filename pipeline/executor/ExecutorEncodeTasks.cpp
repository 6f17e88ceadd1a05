// Task building for encode and generic sections.
#include <string>

#include "PEncExecuteParam.h"
#include "PGenericExecuteParam.h"
#include "PRoutine.h"
#include "ProgramParam.h"
#include "TaskBuilding.h"
#include "sorv_log.h"

namespace sorv {

namespace {

// Chooses the encoder routine. With no entry for the section or a type of 0 it is the CPU encoder,
// and 1 or 2 give the FFmpeg GenX routine. Any other value, negative ones included, gives the Msdk
// routine; a type of 3, for example, gives Msdk.
std::shared_ptr<Routine> makeEncoder(int encType, bool present, DeviceParam& device) {
    if (!present || encType == 0) return std::make_shared<PCpuEncRoutine>(device);
    if (encType == 1 || encType == 2) return std::make_shared<PGenXEncFFmpegRoutine>(device);
    return std::make_shared<PGenXEncMsdkRoutine>(device);
}

// The output file of stream s: with more than one stream each writes its
// own, "_<s>" inserted before the extension of the url's last part
// ("out.mp4" -> "out_1.mp4", "out" -> "out_1"); one stream writes the url
// itself, and no url stays none.
std::string streamOutputUrl(const std::string& url, int s, int density) {
    // The dot must lie past the first character of the last part. So "dir/.hidden" (slash 3, dot
    // 4, and 4 > 4 fails) becomes "dir/.hidden_1", and "a.b/out" (dot 1 before slash 3) becomes
    // "a.b/out_1".
    if (density <= 1 || url.empty()) return url;
    const size_t slash = url.find_last_of('/');
    const size_t dot = url.find_last_of('.');
    const size_t at = dot != std::string::npos && (slash == std::string::npos || dot > slash + 1) ? dot : url.size();
    return url.substr(0, at) + "_" + std::to_string(s) + url.substr(at);
}

}  // namespace

// Makes one task per encode section and stream, each with its own routine and program. It returns
// false as soon as ctx.task yields none; tasks already offered for earlier sections or streams
// stay offered.
bool Executor::buildEncodeTasks(BuildContext& ctx) {
    const Parser& p = *parser;
    for (size_t j = 0; j < p.m_vEncUrl.size(); ++j) {
        const int section = static_cast<int>(j);
        std::map<std::string, std::string> cfg;
        // cfg is built once per section and reused by each of its streams. ASYNC_DEPTH starts at 1
        // unless an override below applies.
        cfg["BUFFER_QUEUE_SIZE"] = std::to_string(largestOf(1, p.m_vInferGroup));
        cfg["ASYNC_DEPTH"] = "1";
        const std::string url = p.m_vEncUrl[j];
        // A section without a tag gets -1, and such a stage registers no connector (see the check
        // before registerForwarder's use in the graph).
        const int tag = entryOr(p.m_vEncTag, j, -1);
        for (int s = 0; s < ctx.density; ++s) {
            std::shared_ptr<Task> task = ctx.task(StageKind::Encode, j, s, "Encode");
            if (!task) return false;
            DeviceParam device;
            device.m_iWeight = 1;
            std::shared_ptr<Routine> routine =
                makeEncoder(entryOr(p.m_vEncEncType, j, 0), hasEntry(p.m_vEncEncType, j), device);
            // Only the program gets the per-stream file name; the execute stage below is given the
            // section's url unchanged.
            auto program = std::make_shared<PEncProgramParam>(streamOutputUrl(url, s, ctx.density),
                                                              textEntry(p.m_vEncCodecType, j));
            program->setBitrate(entryOr(p.m_vEncBitrate, j, 0));
            program->setDimensions(entryOr(p.m_vEncWidth, j, 0), entryOr(p.m_vEncHeight, j, 0));
            program->setTimebase(entryOr(p.m_vEncTimebaseNum, j, 0), entryOr(p.m_vEncTimebaseDen, j, 0));
            program->setFramerate(entryOr(p.m_vEncFramerateNum, j, 0), entryOr(p.m_vEncFramerateDen, j, 0));
            program->setGopsize(entryOr(p.m_vEncGop, j, 0));
            program->setMaxBFrames(entryOr(p.m_vEncMaxBFrames, j, 0));
            program->setRefFramesNum(entryOr(p.m_vEncRefsNum, j, 0));
            program->setRcMode(entryOr(p.m_vEncRcMode, j, 0));
            program->setMuxer(textEntry(p.m_vEncMux, j));
            program->setMemType(textEntry(p.m_vEncMemType, j));
            // Low power is set only when the section has an entry and that entry is true;
            // otherwise it is 0.
            program->setLowPower(j < p.m_vEncLowPower.size() && p.m_vEncLowPower[j] ? 1 : 0);
            routine->setScaleScore(1.0);
            // The section's entry wins only when it is positive, then the global count if
            // positive; otherwise the depth stays 1. For example, an entry of 0 with a global
            // count of 4 gives "4".
            if (hasEntry(p.m_vEncNReq, j) && p.m_vEncNReq[j] > 0) {
                cfg["ASYNC_DEPTH"] = std::to_string(p.m_vEncNReq[j]);
            } else if (p.m_iNReq > 0) {
                cfg["ASYNC_DEPTH"] = std::to_string(p.m_iNReq);
            }
            routine->setConfig(cfg);
            auto callbacks = callbackConfig(p.m_EncGetObject, &p.m_EncPreProc, p.m_EncPostProc, section, s);
            auto stage = std::make_shared<PEncExecuteParam>(p.m_bPipeline, tag, url, callbacks, routine);
            // Stream s's encoder is given the handle that ctx holds for stream s's decoder.
            program->m_pSession = ctx.decoderHandle(s);
            if (tag != -1) registerConnector(tag, stage.get());
            applyCodecThreads(*routine, applyThreadCount(*task, p.m_vEncThread, j, p.m_iThread, true));
            task->setParam(stage);
            // execute sets the repeat count again before each pass.
            task->setRepeatCount(p.m_iTime);
            task->addRoutine(routine, program, true);
            applyThreadGroup(*task, p.m_vEncThreadGroup, j);
            ctx.offer(task);
        }
    }
    return true;
}

// Sections are counted by the tag list, so each generic section needs a tag. Each stream gets its
// own task, CPU generic routine and empty program.
bool Executor::buildGenericTasks(BuildContext& ctx) {
    const Parser& p = *parser;
    for (size_t j = 0; j < p.m_vGenericTag.size(); ++j) {
        const int section = static_cast<int>(j);
        const int tag = p.m_vGenericTag[j];
        // With no entry for the section, no network info is output.
        const bool networkInfo = j < p.m_vGenericOutputNetworkInfo.size() && p.m_vGenericOutputNetworkInfo[j];
        for (int s = 0; s < ctx.density; ++s) {
            std::shared_ptr<Task> task = ctx.task(StageKind::Generic, j, s, "Generic");
            if (!task) return false;
            DeviceParam device;
            device.m_iWeight = 1;
            std::shared_ptr<Routine> routine = Routine::getRoutine(ROUTINE_TYPE_CPU_GENERIC, device);
            // A routine that cannot be made logs the section and ends the whole build with false.
            if (!routine) {
                SORV_LOG_ERROR("Generic section %d: the generic routine could not be made\n", section);
                return false;
            }
            auto program = std::make_shared<ProgramParam>();
            routine->setScaleScore(1.0);
            auto callbacks =
                callbackConfig(p.m_GenericGetObject, &p.m_GenericPreProc, p.m_GenericPostProc, section, s);
            // The stage's device type is the inference device mask cast as it stands.
            auto stage = std::make_shared<PGenericExecuteParam>(p.m_bPipeline, tag, callbacks, networkInfo,
                                                                static_cast<DeviceType>(p.m_iInferDeviceMask));
            // Unlike encode, which checks for -1, any negative tag here skips registration.
            if (tag >= 0) registerConnector(tag, stage.get());
            task->setParam(stage);
            task->setRepeatCount(p.m_iTime);
            applyThreadCount(*task, p.m_vGenericThread, j, p.m_iThread);
            task->addRoutine(routine, program, true);
            ctx.offer(task);
        }
    }
    return true;
}

}  // namespace sorv
