/*
 * Reads the node's fixed facts and current load from the device framework's resource managers,
 * through two process-wide readers. Each getter locks its reader's mutex and checks its kind's
 * ReadTimer in passRateLimit. It then opens the first resource manager of its device type in a
 * fresh OptionReader and reads options one by one. A failed option read only warns, and the getter
 * still returns true. NodeDevicesMetrics also keeps the CPU core count and the VPU count and total
 * memory once they are read.
 */
#include "node/agent_metric.h"

#include <glog/logging.h>

#include "DeviceManagerIF.h"
#include "DeviceMetricsIF.h"
#include "LoadParam.h"
#include "RepeatedLog.h"
#include "ResourceManagerIF.h"

namespace quor {
namespace agent {

const std::string KVD_CPU_KERNELNUM = "CPU_PRESENT";
const std::string KVD_CUR_FREQMHZ = "CPU_MAX_FREQ";
const std::string KVD_CPU_USAGE = "CPU_USAGE";
const std::string KVD_MEM_INFO = "MEM_INFO";
const std::string KVD_GPU_EU_ACTIVE = "Concurrent_OA_RenderBasic_EuActive";
const std::string KVD_GPU_EU_STALL = "Concurrent_OA_RenderBasic_EuStall";
const std::string KVD_GPU_EN_TOTAL_COUNT = "Global_EuCoresTotalCount";
const std::string KVD_GPU_FREQ = "Global_GpuMaxFrequencyMHz";
const std::string KVD_GPU_RENDER_USAGE = "CTT_USAGE_RENDER";
const std::string KVD_GPU_VIDEO_USAGE = "CTT_USAGE_VIDEO";
const std::string KVD_GPU_VIDEOE_USAGE = "CTT_USAGE_VIDEO_ENHANCEMENT";
const std::string KVD_GPU_GT_FREQ = "CTT_AVG_GT_FREQ";

// Each is created on the first instance() call of its class and then kept for the life of the
// process.
std::shared_ptr<NodeSystemDevices> NodeSystemDevices::instance_;
std::shared_ptr<NodeDevicesMetrics> NodeDevicesMetrics::instance_;

namespace {

// The VPU plug-in gives no frequency; this is the devices' nominal one.
constexpr uint32_t kMyriadXFreqMHz = 700;

// The readers' lines: a caller repeats them at will (SystemInfo and
// DevicesMetrics calls), so they are bounded as the agent's refusals are,
// the lines of each severity one kind (within the caller's share of the
// log, as each call's handler names its client).
void warn(const std::string& line) {
    // A function-local static, so it is built on the first warning and shared by every later one,
    // on any thread.
    static sorv::RepeatedLog log("lines of the node readers' failed reads");
    LOG_BOUNDED(WARNING, log) << line;
}

void fail(const std::string& line) {
    static sorv::RepeatedLog log("lines of the node readers' missing devices");
    LOG_BOUNDED(ERROR, log) << line;
}

// A kind's first call passes, and a later call passes once checkTimespan reports `interval` whole
// seconds since the last call that passed. Only a passed call restarts the clock, so refused calls
// never push the next allowed time back. With interval 1, a call 0.9 s after a passed one is
// refused and a call at 1.2 s passes.
bool passRateLimit(ReadTimer& timer, int interval) {
    if (!timer.isFirstCall && !checkTimespan(timer.start, interval)) {
        warn(std::string("Call the interface less than ") + std::to_string(interval) + " seconds!");
        return false;
    }
    timer.start = std::chrono::steady_clock::now();
    timer.isFirstCall = false;
    return true;
}

// Reads options of the first resource manager of one device type. One
// option object serves every read; a value shorter than the item read
// counts as a failed read.
class OptionReader {
public:
    // False after logging `absentLine` when the type has no manager.
    bool open(sorv::DeviceType type, const char* absentLine) {
        std::vector<sorv::ResourceManagerIF::Ptr> managers;
        // Fails when the lookup reports failure or finds no manager; otherwise the first manager
        // found serves every read of this reader.
        if (!sorv::DeviceManagerIF::GetDeviceManager()->GetAllResourceByType(type, managers) || managers.empty()) {
            fail(absentLine);
            return false;
        }
        manager_ = managers.front();
        return true;
    }

    template <typename T>
    bool read(const std::string& name, int index, T& out) {
        // The value needs at least sizeof(T) bytes, so a 4-byte int read of a 2-byte value gives
        // false. On any false, `out` is left untouched.
        if (!fetch(name, index) || option_.m_vData.size() < sizeof(T)) return false;
        sorv::deviceOptionCopyFromBuf(option_.m_vData, 1, out);
        return true;
    }

    // No size check: any fetched value, even an empty one, counts as read once `out` has been
    // cleared.
    bool read(const std::string& name, int index, std::string& out) {
        if (!fetch(name, index)) return false;
        out.clear();
        sorv::deviceOptionCopyFromBuf(option_.m_vData, 1, out);
        return true;
    }

    // Needs count * sizeof(int) bytes, so MEM_INFO read with count 3 fails on a value of only two
    // ints.
    bool read(const std::string& name, int index, size_t count, std::vector<int>& out) {
        if (!fetch(name, index) || option_.m_vData.size() < count * sizeof(int)) return false;
        sorv::deviceOptionCopyFromBuf(option_.m_vData, count, out);
        return true;
    }

private:
    // Clears the shared option before each getOption, so the size checks see only what this fetch
    // produced and not bytes left from the previous option.
    bool fetch(const std::string& name, int index) {
        option_.m_vData.clear();
        option_.m_iDataItem = 0;
        return manager_->getOption(name, index, option_);
    }

    sorv::ResourceManagerIF::Ptr manager_;
    sorv::DeviceOption option_;
};

// The start of every read: the rate limit of its kind, then the manager of
// its device type.
bool startRead(ReadTimer& timer, int interval, sorv::DeviceType type, const char* absentLine,
               OptionReader& reader) {
    // The rate limit comes first, so a refused call never touches the device manager. A passed
    // call has already restarted its timer even when the type then turns out to have no manager.
    return passRateLimit(timer, interval) && reader.open(type, absentLine);
}

// "MEM_INFO": total, free and available memory in kB.
bool readMemInfo(OptionReader& reader, uint32_t& total, uint32_t& free, uint32_t& available) {
    std::vector<int> kb;
    if (!reader.read(KVD_MEM_INFO, 0, 3, kb)) {
        warn("Failed to get the memory information!");
        return false;
    }
    total = static_cast<uint32_t>(kb[0]);
    free = static_cast<uint32_t>(kb[1]);
    available = static_cast<uint32_t>(kb[2]);
    return true;
}

// Shifting right by 10 divides by 1024, rounding down: 16384000 kB gives 16000 MB, and 1023 kB
// gives 0.
uint32_t kbToMB(uint32_t kb) { return kb >> 10; }

}  // namespace

// duration_cast truncates, so 1.999 s counts as 1 whole second. `start` is not modified.
bool checkTimespan(std::chrono::steady_clock::time_point& start, int seconds) {
    const auto passed = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start);
    return passed.count() >= seconds;
}

// ---- NodeSystemDevices -----------------------------------------------------

NodeSystemDevices::NodeSystemDevices(int interval) : interval_(interval) {
    auto* devices = sorv::DeviceManagerIF::GetDeviceManager();
    for (sorv::DeviceType type : {sorv::DEVICE_CPU, sorv::DEVICE_GPU_GENX, sorv::DEVICE_VPU_MOVI}) {
        sorv::LoadParam param(type, "", "", true, 1000);
        devices->LoadResource(&param);
    }
}

std::shared_ptr<NodeSystemDevices> NodeSystemDevices::instance() {
    static std::mutex mutex;
    std::lock_guard<std::mutex> lock(mutex);
    // Made with the default interval of 1 s. The static mutex makes concurrent first calls create
    // only one instance.
    if (!instance_) instance_ = std::make_shared<NodeSystemDevices>();
    return instance_;
}

bool NodeSystemDevices::getCpuInfo(NodeCPUInfo& info) {
    std::lock_guard<std::mutex> lock(mutex_);
    OptionReader reader;
    if (!startRead(cpu_, interval_, sorv::DEVICE_CPU, "Failed to get the cpu device information!", reader))
        return false;
    int cores = 0;
    if (reader.read(KVD_CPU_KERNELNUM, 0, cores)) info.kernel_num_ = static_cast<uint32_t>(cores);
    else warn("Failed to get the cpu kernel num information!");
    int khz = 0;
    // The value is treated as kHz and rounded to the nearest MHz: (2899600 + 500) / 1000 = 2900.
    // Negative values are rejected before the unsigned cast.
    if (reader.read(KVD_CUR_FREQMHZ, 0, khz) && khz >= 0) info.freq_mhz_ = static_cast<uint32_t>((khz + 500) / 1000);
    else warn("Failed to get the cpu freq information!");
    return true;
}

bool NodeSystemDevices::getMemoryInfo(NodeMemoryInfo& info) {
    std::lock_guard<std::mutex> lock(mutex_);
    OptionReader reader;
    // Memory has its own timer, so a CPU read and a memory read in the same second both pass,
    // though both use the CPU type's manager.
    if (!startRead(memory_, interval_, sorv::DEVICE_CPU, "Failed to get the memory device information!", reader))
        return false;
    uint32_t total = 0, free = 0, available = 0;
    if (readMemInfo(reader, total, free, available)) info.memory_size_MB_ = kbToMB(total);
    return true;
}

bool NodeSystemDevices::getGpuInfo(NodeGPUInfo& info) {
    std::lock_guard<std::mutex> lock(mutex_);
    OptionReader reader;
    if (!startRead(gpu_, interval_, sorv::DEVICE_GPU_GENX, "Failed to get the GPU device information!", reader))
        return false;
    // Zeroed only after the read has started. A refused call leaves the record as it was, while a
    // failed option read leaves 0.
    info._uiEUNum = 0;
    info.freq_mhz_ = 0;
    int value = 0;
    if (reader.read(KVD_GPU_EN_TOTAL_COUNT, 0, value)) info._uiEUNum = static_cast<uint32_t>(value);
    else warn("Failed to get the eu num information!");
    if (reader.read(KVD_GPU_FREQ, 0, value)) info.freq_mhz_ = static_cast<uint32_t>(value);
    else warn("Failed to get the GPU frequency information!");
    return true;
}

bool NodeSystemDevices::getMyridaXInfo(NodeMyriadXInfo& info) {
    std::lock_guard<std::mutex> lock(mutex_);
    OptionReader reader;
    if (!startRead(vpu_, interval_, sorv::DEVICE_VPU_MOVI, "Failed to get the Myridax device information!", reader))
        return false;
    int count = 0;
    if (reader.read(sorv::OPT_DEVICE_NUM, 0, count)) info._uiDeviceNum = static_cast<uint32_t>(count);
    else warn("Failed to get the vpu device num information!");
    info.freq_mhz_ = kMyriadXFreqMHz;
    uint32_t total = 0;
    if (reader.read(sorv::OPT_DEVICE_MEMORY_TOTAL, 0, total)) info.memory_size_MB_ = total;
    else warn("Failed to get the vpu device total memory ");
    return true;
}

// ---- NodeDevicesMetrics ----------------------------------------------------

NodeDevicesMetrics::NodeDevicesMetrics(int interval) : interval_(interval) {
    sorv::DeviceManagerIF::GetDeviceManager()->LoadResource(nullptr);
}

std::shared_ptr<NodeDevicesMetrics> NodeDevicesMetrics::instance() {
    static std::mutex mutex;
    std::lock_guard<std::mutex> lock(mutex);
    if (!instance_) instance_ = std::make_shared<NodeDevicesMetrics>();
    return instance_;
}

bool NodeDevicesMetrics::getCpuMetrics(NodeCPUMetrics& metrics) {
    std::lock_guard<std::mutex> lock(mutex_);
    OptionReader reader;
    if (!startRead(cpu_, interval_, sorv::DEVICE_CPU, "Failed to get the cpu device metrics!", reader)) return false;
    // kernelnum_ stays -1 until a non-negative count is read. While it is -1 the loop runs zero
    // times and usages_ comes back empty; once set, the count is not read again.
    if (kernelnum_ == -1) {
        int cores = 0;
        if (reader.read(KVD_CPU_KERNELNUM, 0, cores) && cores >= 0) kernelnum_ = cores;
        else warn("Failed to get the cpu kernel num information!");
    }
    metrics.usages_.clear();
    for (int i = 0; i < kernelnum_; ++i) {
        int usage = 0;
        // Option index i selects core i. A core whose read fails is left out, so usages_ can be
        // shorter than the core count.
        if (reader.read(KVD_CPU_USAGE, i, usage)) metrics.usages_.push_back(static_cast<float>(usage));
        else warn(std::string("Failed to get the cpu usage for kernel: ") + std::to_string(i));
    }
    return true;
}

bool NodeDevicesMetrics::getMemoryMetrics(NodeMemoryMetrics& metrics) {
    std::lock_guard<std::mutex> lock(mutex_);
    OptionReader reader;
    if (!startRead(memory_, interval_, sorv::DEVICE_CPU, "Failed to get the memory device metrics!", reader))
        return false;
    uint32_t total = 0, free = 0, available = 0;
    if (readMemInfo(reader, total, free, available)) {
        metrics.avaiable_mem_MB_ = kbToMB(available);
        // Used memory is total minus free, floored at 0: total 8388608 kB and free 2097152 kB give
        // 6291456 kB, that is 6144 MB.
        metrics.used_mem_MB_ = kbToMB(free > total ? 0 : total - free);
    }
    return true;
}

bool NodeDevicesMetrics::getGpuMetrics(NodeGPUMetrics& metrics) {
    std::lock_guard<std::mutex> lock(mutex_);
    OptionReader reader;
    if (!startRead(gpu_, interval_, sorv::DEVICE_GPU_GENX, "Failed to get the GPU device metrics!", reader))
        return false;
    // Each entry binds an option name to the float field it fills by reference, so the loop writes
    // straight into `metrics`. A field whose read fails keeps its previous value.
    const struct {
        const std::string& name;
        float& figure;
        const char* warning;
    } reads[] = {
        {KVD_GPU_RENDER_USAGE, metrics.render_usage_, "Failed to get the GPU render usage!"},
        {KVD_GPU_VIDEO_USAGE, metrics.video_usage_, "Failed to get the GPU video usage!"},
        {KVD_GPU_VIDEOE_USAGE, metrics.video_EU_usage_, "Failed to get the GPU video enhancement usage!"},
        {KVD_GPU_GT_FREQ, metrics.freq_gt_, "Failed to get the GPU average GT frequency!"},
    };
    for (const auto& r : reads) {
        if (!reader.read(r.name, 0, r.figure)) warn(r.warning);
    }
    return true;
}

bool NodeDevicesMetrics::getMyriadXMetrics(NodeMyriadXMetrics& metrics) {
    std::lock_guard<std::mutex> lock(mutex_);
    OptionReader reader;
    if (!startRead(vpu_, interval_, sorv::DEVICE_VPU_MOVI, "Failed to get the myriadX device metrics!", reader))
        return false;
    // The count and the total memory are tried together only while the count is unread. Once the
    // count is known, totalMem_ keeps whatever those passes gave it.
    if (myriadXNum_ == -1) {
        int count = 0;
        if (reader.read(sorv::OPT_DEVICE_NUM, 0, count) && count >= 0) myriadXNum_ = count;
        else warn("Failed to get the vpu device num information!");
        if (!reader.read(sorv::OPT_DEVICE_MEMORY_TOTAL, 0, totalMem_))
            warn("Failed to get the vpu device total memory ");
    }
    for (int i = 0; i < myriadXNum_; ++i) {
        NodeMyriadXDeviceMetrics device;
        // The index-based name stands unless the device reports a non-empty tag.
        device.device_tag_ = "myriadX_" + std::to_string(i);
        std::string tag;
        if (!reader.read(sorv::OPT_DEVICE_TAG, i, tag)) {
            warn(std::string("Failed to get the vpu device tag for device: ") + std::to_string(i));
        } else if (!tag.empty()) {
            device.device_tag_ = tag;
        }
        uint32_t used = 0;
        if (!reader.read(sorv::OPT_DEVICE_MEMORY_USED, i, used))
            warn(std::string("Failed to get the vpu device used memory for device: ") + std::to_string(i));
        // Free memory is totalMem_ minus used, clamped at 0: a total of 512 with 600 used gives 0
        // rather than a wrapped unsigned value. No unit conversion is made.
        device.avaiable_mem_MB_ = used > totalMem_ ? 0 : totalMem_ - used;
        if (!reader.read(sorv::OPT_DEVICE_THERMALS, i, device.thermal_))
            warn(std::string("Failed to get the vpu device thermal for device: ") + std::to_string(i));
        metrics._devices.push_back(device);
    }
    return true;
}

}  // namespace agent
}  // namespace quor
