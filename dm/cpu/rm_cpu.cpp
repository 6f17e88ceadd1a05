/*
 * Caches CPU metrics for a manager that places work on per-CPU unit slots. LoadResourceManager
 * loads the metrics plug-in, sizes the per-CPU caches from CPU_PRESENT and reads CPU_MAX_FREQ
 * once. It can also start a monitor that feeds fresh values to updateOption. getOption,
 * supportResource and getPerfDescription read those caches under the same m_mutex the callback
 * holds, so a reader sees either all of one update or none of it.
 */
#include "rm_cpu.h"

#include <climits>

#include "LoadParam.h"
#include "sorv_log.h"

namespace sorv {

namespace {

// Items of an int32 array option; empty when its type is not that.
std::vector<int32_t> int32Items(const DeviceOption& option) {
    // The byte length divided by 4 gives the int32 count, so 20 bytes yield 5 items and a trailing
    // partial item is dropped.
    std::vector<int32_t> items;
    if (option.m_eDataType == OPT_TYPE_ARRAY_INT32)
        deviceOptionCopyFromBuf(option.m_vData, option.m_vData.size() / 4, items);
    return items;
}

}  // namespace

CpuResMgr::CpuResMgr() : UnitSlotResMgr(DEVICE_CPU, "CPU") {}

CpuResMgr::~CpuResMgr() { stopMonitors(); }

void CpuResMgr::setCpuCount(int count) {
    // A zero or negative count leaves no CPUs, and getOption then rejects every index.
    m_iCpuCount = count > 0 ? count : 0;
    m_vUsage.assign(m_iCpuCount, 0);
    m_vCurFreq.assign(m_iCpuCount, 0);
    m_vTemp.assign(m_iCpuCount, 0);
    // Resets every per-CPU cache to zero and gives each CPU one slot.
    m_slots.resize(m_iCpuCount);
}

ResourceManagerIF::Ptr CpuResMgr::LoadResourceManager(LoadParam& param) {
    auto m = loadMetrics(param, "libsorv_dm_cpu.so");
    if (!m) return nullptr;
    auto mgr = std::make_shared<CpuResMgr>();
    // The enabled CPUs are fixed here from the request configuration; requestResourceFor can only
    // narrow them.
    mgr->setEnabledMask(affinityMask(param.m_mConfig));
    mgr->m_vMetrics.push_back(m);

    DeviceOption opt;
    int count = 0;
    // Without an int32 CPU_PRESENT the count stays 0.
    if (m->getOption("CPU_PRESENT", opt) && opt.m_eDataType == OPT_TYPE_INT32)
        deviceOptionCopyFromBuf(opt.m_vData, 1, count);
    mgr->setCpuCount(count);
    DeviceOption maxFreq;
    // Only the first item of the array is kept, so one maximum frequency stands for every CPU.
    if (m->getOption("CPU_MAX_FREQ", maxFreq) && maxFreq.m_eDataType == OPT_TYPE_ARRAY_INT32)
        deviceOptionCopyFromBuf(maxFreq.m_vData, 1, mgr->m_iMaxFreq);

    // Without a monitor, the usage, frequency, temperature and memory caches stay zero.
    if (param.m_bMonitor) {
        mgr->startMonitor(mgr, m, {"CPU_USAGE", "CPU_CUR_FREQ", "CPU_TEMP", "MEM_INFO"}, param.m_iInterval,
                          &CpuResMgr::updateOption);
    }
    return mgr;
}

void CpuResMgr::updateOption(const std::vector<DeviceOption>& options) {
    std::lock_guard<std::mutex> lock(m_mutex);
    const bool stat = LogUtils::enabled(LOG_MASK_STATISTIC);
    for (const auto& opt : options) {
        // Skips anything that is not a whole number of int32 items.
        if (opt.m_eDataType != OPT_TYPE_ARRAY_INT32 || opt.m_vData.size() % 4 != 0) continue;
        std::vector<int32_t> items = int32Items(opt);
        const size_t n = items.size();
        // CPU_USAGE carries the total first and then one value per CPU. With 4 CPUs it must have 5
        // items (20 bytes): items[0] goes to the total and items[1..4] to CPUs 0..3. Any other
        // length leaves the previous values in place.
        if (opt.m_strType == "CPU_USAGE" && n == static_cast<size_t>(m_iCpuCount) + 1) {
            m_iTotalUsage = items[0];
            if (stat) SORV_LOG_STATISTIC("[CPU] UPDATE CPU_USAGE total usage=%d\n", m_iTotalUsage);
            for (int i = 0; i < m_iCpuCount; ++i) {
                m_vUsage[i] = items[i + 1];
                if (stat) SORV_LOG_STATISTIC("[CPU] UPDATE CPU_USAGE usage[%d]=%d\n", i, m_vUsage[i]);
            }
        } else if (opt.m_strType == "CPU_CUR_FREQ" && m_iCpuCount > 0 && n == static_cast<size_t>(m_iCpuCount)) {
            // Frequency and temperature need exactly one item per CPU; any other length is
            // ignored.
            for (int i = 0; i < m_iCpuCount; ++i) {
                m_vCurFreq[i] = items[i];
                if (stat) SORV_LOG_STATISTIC("[CPU] UPDATE CPU_CUR_FREQ freq[%d]=%d\n", i, m_vCurFreq[i]);
            }
        } else if (opt.m_strType == "CPU_TEMP" && m_iCpuCount > 0 && n == static_cast<size_t>(m_iCpuCount)) {
            for (int i = 0; i < m_iCpuCount; ++i) {
                m_vTemp[i] = items[i];
                if (stat) SORV_LOG_STATISTIC("[CPU] UPDATE CPU_TEMP temp[%d]=%d\n", i, m_vTemp[i]);
            }
        } else if (opt.m_strType == "MEM_INFO" && n == 3) {
            // The three items are total, free and available memory, in that order.
            for (int i = 0; i < 3; ++i) m_aMemInfo[i] = items[i];
            if (stat)
                SORV_LOG_STATISTIC("[CPU] UPDATE MEM_INFO total=%d free=%d avail=%d\n", m_aMemInfo[0], m_aMemInfo[1],
                                   m_aMemInfo[2]);
        }
    }
}

bool CpuResMgr::getOption(const std::string& name, int index, DeviceOption& option) {
    std::lock_guard<std::mutex> lock(m_mutex);
    // The index is checked for every name, including names that ignore it, so with no CPUs every
    // query fails.
    if (index < 0 || index >= m_iCpuCount) return false;
    if (name == "CPU_PRESENT") {
        answerOption<int32_t>(option, OPT_TYPE_INT32, m_iCpuCount);
    } else if (name == "CPU_USAGE") {
        answerOption<int32_t>(option, OPT_TYPE_INT32, m_vUsage[index]);
    } else if (name == "CPU_CUR_FREQ") {
        answerOption<int32_t>(option, OPT_TYPE_INT32, m_vCurFreq[index]);
    } else if (name == "CPU_MAX_FREQ") {
        answerOption<int32_t>(option, OPT_TYPE_INT32, m_iMaxFreq);
    } else if (name == "CPU_TEMP") {
        answerOption<int32_t>(option, OPT_TYPE_INT32, m_vTemp[index]);
    } else if (name == "MEM_INFO") {
        option.m_eDataType = OPT_TYPE_ARRAY_INT32;
        // Three int32 values, 12 bytes, in the cached order.
        option.m_vData.resize(12);
        std::memcpy(option.m_vData.data(), m_aMemInfo.data(), 12);
    } else {
        return false;
    }
    return true;
}

bool CpuResMgr::supportResource(std::vector<DeviceOption>& options) {
    std::lock_guard<std::mutex> lock(m_mutex);
    for (const auto& opt : options) {
        std::vector<int32_t> items = int32Items(opt);
        // Options that are not non-empty int32 arrays set no limit, and unknown names pass too.
        if (items.empty()) continue;
        if (opt.m_strType == "CPU_USAGE") {
            // Each known option is a lower bound, and the check fails as soon as a cached value is
            // below the option's first item. For example, CPU_TEMP 60 fails if any CPU reads 59.
            // With no CPUs, the per-CPU loops pass.
            if (m_iTotalUsage < items[0]) return false;
        } else if (opt.m_strType == "CPU_CUR_FREQ") {
            for (int v : m_vCurFreq)
                if (v < items[0]) return false;
        } else if (opt.m_strType == "CPU_TEMP") {
            for (int v : m_vTemp)
                if (v < items[0]) return false;
        } else if (opt.m_strType == "MEM_INFO" && items.size() == 3) {
            // MEM_INFO compares all three fields and is ignored unless it has exactly three items.
            for (int i = 0; i < 3; ++i)
                if (m_aMemInfo[i] < items[i]) return false;
        }
    }
    return true;
}

void* CpuResMgr::requestResourceFor(int payload, void* handle, int index, const std::string& affinity) {
    // The candidates are the CPUs enabled at load that the affinity string also allows.
    return requestWithin(payload, handle, index, enabledMask() & affinityMask(affinity));
}

void CpuResMgr::applyResource(std::shared_ptr<Routine> routine, void* handle, int index) {
    if (!routine || !handle) {
        SORV_LOG_ERROR("routine or resource handle is nullptr\n");
        return;
    }
    // Only logs a start trace naming the CPU unit decoded from the handle; nothing is run here.
    SORV_LOG_PERF("Thread:%lld Tick:%ld CPU%d Start\n", traceThreadId(), traceTicks(),
                  UnitSlots::handleUnit(ptrToHandle(handle)));
}

void CpuResMgr::getPerfDescription(std::string& text) {
    std::lock_guard<std::mutex> lock(m_mutex);
    text += "CPU[" + std::to_string(m_iCpuCount) + "]";
    // Followed by each CPU's held requests.
    appendUnitRequests(text);
}

}  // namespace sorv
