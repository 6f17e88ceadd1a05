/*
 * Builds the multi-device manager on SeqHandleResMgr: loading fetches one metrics object and sets
 * the enabled mask from "CPUAffinity", and a requested monitor gets an empty name list and a
 * callback that drops every pass.
 */
#include "rm_multid.h"

#include "LoadParam.h"

namespace sorv {

MultiDResMgr::MultiDResMgr() : SeqHandleResMgr(DEVICE_MULTI, "Multi", "multi device") {}

MultiDResMgr::~MultiDResMgr() { stopMonitors(); }

ResourceManagerIF::Ptr MultiDResMgr::LoadResourceManager(LoadParam& param) {
    auto m = loadMetrics(param, "libsorv_dm_multid.so");
    if (!m) return nullptr;
    auto mgr = std::make_shared<MultiDResMgr>();
    // Without a "CPUAffinity" entry all 64 bits stay set.
    mgr->setEnabledMask(affinityMask(param.m_mConfig));
    mgr->m_vMetrics.push_back(m);
    if (param.m_bMonitor) mgr->startMonitor(mgr, m, {}, param.m_iInterval, &MultiDResMgr::updateOption);
    return mgr;
}

bool MultiDResMgr::getOption(const std::string&, int, DeviceOption&) { return false; }

void MultiDResMgr::getPerfDescription(std::string&) {}

void MultiDResMgr::updateOption(const std::vector<DeviceOption>&) {}

}  // namespace sorv
