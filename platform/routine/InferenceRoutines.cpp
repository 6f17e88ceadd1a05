/*
 * Implements the inference routine that runs one network over batches of frames. loadProgram takes
 * a loaded network from the process-wide map through acquireModel and sizes one byte buffer per
 * network input for a whole batch. executeProgram then reads each input into its buffer, converts
 * the buffers to float matrices and runs the network on the routine's StageThreads. It writes each
 * output under the output's name, tagged with the group's first frame and a batch index derived
 * from a GroupTrack kept in the stage's execute parameter. The device subclasses acquire their
 * device before the shared load, and executeProgram loads on its first call when nothing is loaded
 * yet.
 */
#include "InferenceRoutines.h"

#include <algorithm>
#include <climits>
#include <cstring>

#include "BufferNames.h"
#include "DeviceSupport.h"
#include "DnnModel.h"
#include "ExecuteParam.h"
#include "StageThreads.h"
#include "ProgramParam.h"
#include "sorv_log.h"

namespace sorv {
namespace {

// Where the reads of one inference stage stand: the group being read and the
// number of reads made of it. Kept in the stage's own execute parameter
// (m_mapInputs, which the inference stage does not use otherwise), so that
// routines of several devices taking turns on one stage agree on it and it
// dies with the stage. Only the stage's reading thread touches it.
struct GroupTrack {
    // 1 while the current group still has reads left, 0 once its last frame has been read.
    int inGroup;
    // The frame number the current group starts at, which is used as the output tag.
    int first;
    // Reads made since the group began, counted over all inputs, so with two inputs each batch
    // takes two reads.
    int reads;
};

// Key of the entry in m_mapInputs that holds the GroupTrack bytes.
const char* const kTrackKey = "routine:group-track";

// "3x64x64": the dimensions of one item of a network input (without the batch).
std::string itemShape(const std::vector<size_t>& dims) {
    std::string text;
    // Index 0 is the batch dimension and is skipped: dims {1,3,64,64} give "3x64x64", and a
    // one-dimensional input gives an empty string.
    for (size_t d = 1; d < dims.size(); ++d) text += (d > 1 ? "x" : "") + std::to_string(dims[d]);
    return text;
}

// Returns null for any other format, which is how describesPicture tells a picture from plain
// data.
const char* formatName(int format) {
    switch (format) {
        case RGB4: return "RGB4";
        case BGR4: return "BGR4";
        case NV12: return "NV12";
        case YUV420P: return "YUV420P";
        case RGBP: return "RGBP";
        case BGRP: return "BGRP";
        default: return nullptr;
    }
}

// True when `d` describes a picture: a known picture format and a width and
// height.
bool describesPicture(const ExecuteBuffer& d) {
    return formatName(d.m_format) != nullptr && d.m_arrSize[0] > 0 && d.m_arrSize[1] > 0;
}

// operator[] inserts an empty entry when the key is missing; a missing, empty or wrongly sized
// buffer is replaced by a zeroed owned copy, and the returned pointer stays valid while that
// buffer stays in the map.
GroupTrack* trackOf(ExecuteParam* p) {
    ExecuteBuffer::Ptr& buf = p->m_mapInputs[kTrackKey];
    if (!buf || buf->m_buf == nullptr || buf->m_len != static_cast<int>(sizeof(GroupTrack))) {
        const GroupTrack fresh{0, 0, 0};
        buf = makeOwnedCopy(&fresh, sizeof(GroupTrack));
    }
    return static_cast<GroupTrack*>(buf->m_buf);
}

}  // namespace

// The marker is kept twice: executeProgram takes a routine marker of -1 as a reset by the executor
// and restores it from the class marker.
InferenceRoutine::InferenceRoutine(DeviceParam& param, DeviceType type, const char* name, int marker)
    : Routine(param), m_name(name), m_iClassMarker(marker) {
    m_eType = type;
    m_iRoutineMarker = marker;
}

InferenceRoutine::~InferenceRoutine() { reportThreads(); }

void InferenceRoutine::reportThreads() {
    // The report is made only after at least one run since the last report, and m_lRuns is zeroed
    // afterwards, so the destructor does not repeat a report made when the thread count changed.
    if (!m_threads || m_lRuns == 0) return;
    // A network given one thread runs its loops on the calling thread
    // without handing them to the back-end.
    SORV_LOG_PERF("%s: network %s ran its parallel loops on at most %d threads (%s %d; %ld runs, %ld parallel loops)\n",
                  m_name, m_vNetworks.empty() ? "" : m_vNetworks.front().m_strModel.c_str(),
                  std::max(1, m_threads->mostThreadsSeen()),
                  m_threads->threads() > 0 ? "CPU_THREADS_NUM" : "no CPU_THREADS_NUM: OpenCV's default of",
                  m_threads->threads() > 0 ? m_threads->threads() : cv::getNumThreads(), m_lRuns,
                  m_threads->loopsSeen());
    m_lRuns = 0;
}

bool InferenceRoutine::loadProgram(std::shared_ptr<ProgramParam> program) {
    // Reloading the same program is skipped, so later runs of a task keep the network they already
    // have.
    if (m_spLoaded && m_spLoaded->isSame(program)) return true;
    auto infer = std::dynamic_pointer_cast<InferProgramParam>(program);
    if (!infer) {
        SORV_LOG_ERROR("%s needs inference program parameters\n", m_name);
        return false;
    }
    int elemBytes;
    // Bytes per input element: I8 gives 1 and F32 gives 4; any other precision refuses the
    // program.
    switch (infer->m_eInputPrecMode) {
        case I8: elemBytes = 1; break;
        case F32: elemBytes = 4; break;
        default:
            SORV_LOG_ERROR("%s: input precision %d is not supported\n", m_name, static_cast<int>(infer->m_eInputPrecMode));
            return false;
    }
    // A batch size of zero or less counts as one item per run.
    const int batch = infer->m_iBatchSize > 0 ? infer->m_iBatchSize : 1;
    // A model that could not be loaded was reported then; asked again for
    // the same program (a later run of the task), the routine refuses quietly.
    if (m_spRefused && m_spRefused->isSame(program)) return false;
    // With "ShareNetworkGroup" set, even to an empty string, sharing is grouped; mayShare lets an
    // empty group name share with no other routine.
    NetworkSharing sharing;
    auto group = m_mapConfig.find("ShareNetworkGroup");
    if (group != m_mapConfig.end()) {
        sharing.grouped = true;
        sharing.group = group->second;
    }
    std::shared_ptr<DnnModel> model = acquireModel(infer, sharing);
    if (!model) {
        // Remembered so that the check above refuses this program without asking the map again.
        m_spRefused = program;
        return false;
    }
    std::vector<std::vector<uint8_t>> inputs;
    for (size_t i = 0; i < model->inputCount(); ++i) {
        // For example, batch 4 with a 3x64x64 item in F32 gives 4 * 12288 * 4 = 196608 bytes; the
        // INT_MAX limit holds because the read length is passed as an int.
        const size_t bytes = static_cast<size_t>(batch) * model->inputItemElements(i) * static_cast<size_t>(elemBytes);
        if (bytes > INT_MAX) {
            SORV_LOG_ERROR("%s: a batch of input %s is too large\n", m_name, model->inputName(i).c_str());
            return false;
        }
        inputs.emplace_back(bytes, 0);
    }
    const int threads = configInt("CPU_THREADS_NUM", 0);
    // A negative or zero CPU_THREADS_NUM both count as 0; on a change, the old threads' statistics
    // are reported before they are replaced.
    if (!m_threads || m_threads->threads() != (threads > 0 ? threads : 0)) {
        reportThreads();
        m_threads = std::make_unique<StageThreads>(threads);
        m_lRuns = 0;
    }
    // The routine's state is replaced only after every check has passed, so a refused load leaves
    // the previous network in place.
    m_model = model;
    m_vInputBytes = std::move(inputs);
    m_iBatch = batch;
    m_iElemBytes = elemBytes;
    m_spLoaded = program;
    m_vNetworks.clear();
    LoadedNetwork net;
    net.m_strModel = infer->m_strModel;
    net.m_iInputCount = static_cast<int>(model->inputCount());
    m_vNetworks.push_back(net);
    return true;
}

bool InferenceRoutine::inputFits(ExecuteParam* param, size_t i, const std::string& name) {
    auto found = param->m_mapInputs.find(name);
    // Only a described buffer, one with no data pointer of its own, is checked; an absent entry or
    // a buffer that holds bytes passes.
    if (found == param->m_mapInputs.end() || !found->second || found->second->m_buf != nullptr) return true;
    const ExecuteBuffer& d = *found->second;
    const std::vector<size_t>& dims = m_model->description()->inputs()[i]->getDims();
    // One item's bytes, which is the buffer size divided by the batch; a frame's length must be a
    // positive whole number of items.
    const int64_t itemBytes = static_cast<int64_t>(m_vInputBytes[i].size()) / m_iBatch;
    bool fits = d.m_len > 0 && itemBytes > 0 && d.m_len % itemBytes == 0;
    const bool picture = describesPicture(d);
    // A picture fits only in a planar format whose channels, height (m_arrSize[1]) and width
    // (m_arrSize[0]) match dims 1 to 3: a 64x64 RGBP picture fits {1,3,64,64}, while an RGB4
    // picture never fits.
    if (picture) {
        const bool planar = d.m_format == RGBP || d.m_format == BGRP;
        const int channels = planar ? 3 : (d.m_format == RGB4 || d.m_format == BGR4 ? 4 : 1);
        fits = fits && planar && dims.size() == 4 && dims[1] == static_cast<size_t>(channels) &&
               dims[2] == static_cast<size_t>(d.m_arrSize[1]) && dims[3] == static_cast<size_t>(d.m_arrSize[0]);
    }
    if (fits) return true;
    std::string given = std::to_string(d.m_len) + " bytes per frame";
    if (picture) {
        given = "a " + std::to_string(d.m_arrSize[0]) + "x" + std::to_string(d.m_arrSize[1]) + " " +
                formatName(d.m_format) + " picture (" + given + ")";
    } else {
        // For plain data, the message notes when the length is not a whole number of items.
        given += itemBytes > 0 && d.m_len % itemBytes != 0 ? ", not a whole number of items" : "";
    }
    SORV_LOG_ERROR("%s: network %s takes input %s as %s items (%lld bytes each at %d byte(s) per element), but %s "
                   "gives %s: scale the pictures to the network's input size and channel count\n",
                   m_name, m_vNetworks.empty() ? "" : m_vNetworks.front().m_strModel.c_str(),
                   m_model->inputName(i).c_str(), itemShape(dims).c_str(), static_cast<long long>(itemBytes),
                   m_iElemBytes, name.c_str(), given.c_str());
    return false;
}

std::string InferenceRoutine::inputNameOf(size_t i) const {
    const std::string own = m_model->inputName(i);
    // Only the first input can be renamed: INPUT_NAME comes first, then DEFAULT_INPUT_NAME for a
    // single-input network, then the network's own name.
    if (i != 0) return own;
    const std::string configured = configString("INPUT_NAME", "");
    if (!configured.empty()) return configured;
    if (m_model->inputCount() == 1) return configString("DEFAULT_INPUT_NAME", own);
    return own;
}

void InferenceRoutine::reportMissingInput(ExecuteParam* param, size_t i, const std::string& name, int first) {
    std::vector<std::string> names;
    const std::string model = m_vNetworks.empty() ? "" : m_vNetworks.front().m_strModel;
    // When no names are left to list, only the missing name is reported.
    if (!inputNamesLeft(*param, names)) {
        SORV_LOG_ERROR("%s: network %s got no input under \"%s\" for the frames from %d\n", m_name, model.c_str(),
                       name.c_str(), first);
        return;
    }
    std::string source = "the network's own input name";
    if (name == configString("INPUT_NAME", "")) {
        source = "config INPUT_NAME";
    } else if (name != m_model->inputName(i)) {
        source = "the first output of the stage before";
    }
    SORV_LOG_ERROR("%s: network %s reads its input %s under \"%s\" (%s), which the frames from %d do not hold; they "
                   "hold: %s. Without a pre-processing hook an inference stage takes the first output of the stage "
                   "before it; a pre-processing hook names the input after the network's input (\"%s\")\n",
                   m_name, model.c_str(), m_model->inputName(i).c_str(), name.c_str(), source.c_str(), first,
                   joinNames(names).c_str(), m_model->inputName(i).c_str());
}

int InferenceRoutine::executeProgram(std::shared_ptr<ProgramParam> program, ExecuteParam* param) {
    PlacedWork work(*this);
    if (param == nullptr) return ROUTINE_STATUS_ERROR;
    if (!m_spLoaded && !loadProgram(program)) return ROUTINE_STATUS_ERROR;
    GroupTrack& track = *trackOf(param);
    if (m_iRoutineMarker == -1) {
        // Reset by the executor (after a pre-test): start group tracking anew.
        track = GroupTrack{0, 0, 0};
        m_iRoutineMarker = m_iClassMarker;
    }
    const size_t inputs = m_model->inputCount();
    int first = 0;
    int batchIndex = 0;
    for (size_t i = 0; i < inputs; ++i) {
        std::string name = inputNameOf(i);
        int len = static_cast<int>(m_vInputBytes[i].size());
        // The frame before the read is kept because the read moves m_iFrame, and the end-of-stream
        // output and onFinish refer to it.
        const int before = param->m_iFrame;
        // Cleared before each read, so an entry under this key afterwards was left by this read.
        param->m_mapInputs.erase(kInputNamesKey);
        void* got = param->readInputBuffer(name, len, m_vInputBytes[i].data());
        // A null result with len set to -1 means the stream has ended; any other null result is a
        // missing input, reported below.
        if (got == nullptr && len == -1) {
            // No frame could be loaded: the stream has ended.
            track = GroupTrack{0, 0, 0};
            std::string eos = "eos";
            param->writeOutputBuffer(eos, nullptr, 0, before, 0);
            param->onFinish(before, 0);
            return ROUTINE_STATUS_EOS;
        }
        // A read continues the group when the group has reads left and
        // m_iFrame stands on (or one before) its first frame; any other read
        // loads a new group starting at m_iFrame.
        if (track.inGroup && before <= track.first) {
            ++track.reads;
        } else {
            track.first = before;
            track.reads = 0;
        }
        // The stage leaves m_iFrame one before the group's first frame while
        // the group has reads left, and at its last frame once it is read.
        track.inGroup = param->m_iFrame < track.first ? 1 : 0;
        if (i == 0) {
            first = track.first;
            // Reads 0 and 1 give batch 0, and reads 2 and 3 give batch 1 (for two inputs).
            batchIndex = track.reads / static_cast<int>(inputs);
        }
        if (got == nullptr) {
            reportMissingInput(param, i, name, first);
            return ROUTINE_STATUS_ERROR;
        }
        if (!inputFits(param, i, name)) return ROUTINE_STATUS_ERROR;
    }
    {
        std::vector<cv::Mat> blobs;
        for (size_t i = 0; i < inputs; ++i) {
            // Each blob is a single row of batch times item elements; I8 bytes are converted
            // element by element to float, and F32 bytes are copied as they are.
            const size_t elems = static_cast<size_t>(m_iBatch) * m_model->inputItemElements(i);
            cv::Mat blob(1, static_cast<int>(elems), CV_32F);
            if (m_iElemBytes == 1) {
                cv::Mat(1, static_cast<int>(elems), CV_8U, m_vInputBytes[i].data()).convertTo(blob, CV_32F);
            } else {
                std::memcpy(blob.data, m_vInputBytes[i].data(), elems * sizeof(float));
            }
            blobs.push_back(blob);
        }
        std::vector<cv::Mat> outs;
        bool ran = false;
        m_threads->run([&] { ran = m_model->run(m_iBatch, blobs, outs); });
        // Runs are counted whether they succeed or fail, for the thread report.
        ++m_lRuns;
        if (!ran) {
            // The batch's frames go on without results; later batches may
            // still succeed.
            param->onFinish(first, batchIndex);
            return ROUTINE_STATUS_OK;
        }
        const auto& outInfo = m_model->description()->outputs();
        // Outputs are matched to the description by position; surplus entries on either side and
        // outputs over INT_MAX bytes are skipped without a message.
        for (size_t j = 0; j < outs.size() && j < outInfo.size(); ++j) {
            const size_t bytes = outs[j].total() * sizeof(float);
            if (bytes > INT_MAX) continue;
            std::string key = outInfo[j]->getName();
            param->writeOutputBuffer(key, makeOwnedCopy(outs[j].data, static_cast<int>(bytes)), first, batchIndex);
        }
    }
    param->onFinish(first, batchIndex);
    return ROUTINE_STATUS_OK;
}

// Each subclass passes its own class marker: 1, 2, 4 or 16.
CpuInferenceRoutine::CpuInferenceRoutine(DeviceParam& param)
    : InferenceRoutine(param, DEVICE_CPU, "CPU inference routine", 1) {}

GenXInferenceRoutine::GenXInferenceRoutine(DeviceParam& param)
    : InferenceRoutine(param, DEVICE_GPU_GENX, "GenX inference routine", 2) {}

bool GenXInferenceRoutine::loadProgram(std::shared_ptr<ProgramParam> program) {
    // When the device cannot be acquired, the shared load is not attempted and loading fails.
    return acquireDevice(DEVICE_GPU_GENX, m_name) && InferenceRoutine::loadProgram(program);
}

MoviInferenceRoutine::MoviInferenceRoutine(DeviceParam& param)
    : InferenceRoutine(param, DEVICE_VPU_MOVI, "VPU inference routine", 4) {}

bool MoviInferenceRoutine::loadProgram(std::shared_ptr<ProgramParam> program) {
    return acquireDevice(DEVICE_VPU_MOVI, m_name) && InferenceRoutine::loadProgram(program);
}

MultiDInferenceRoutine::MultiDInferenceRoutine(DeviceParam& param)
    : InferenceRoutine(param, DEVICE_MULTI, "Multi-device inference routine", 16) {}

bool MultiDInferenceRoutine::loadProgram(std::shared_ptr<ProgramParam> program) {
    return acquireDevice(DEVICE_MULTI, m_name) && InferenceRoutine::loadProgram(program);
}

}  // namespace sorv
