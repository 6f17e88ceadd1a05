/*
 * Runs a genetic algorithm over registered tuning parameters with two populations that swap roles
 * at every selection. m_pCurPop is the population being measured and the one optimize serves from;
 * m_updateindex lists its members still to measure. Each update_intern books this->m_dTarget for
 * the front member. When the list drains, a generation step scores the parents, copies their best
 * over the worst current member, selects into the other population by roulette wheel, swaps, then
 * crosses and mutates, queuing only the members that changed. Per member the expected order is
 * optimize for each parameter, then one update_intern.
 */
#include "GAOptimizer.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <utility>

#include "ParamValue.h"
#include "Registration.h"
#include "sorv_log.h"

namespace sorv {

namespace {

double uniformDraw() {
    return rand() / 2147483647.0;
}

int indexDraw(int n) {
    return static_cast<int>(static_cast<double>(n) * rand() / 2147483647.0);
}

}  // namespace

template <typename D>
GAOptimizer<D>::GAOptimizer(OptParam<D>& param) : ParamOptimizer<D>(param) {
    // An algorithm-2 record supplies the size limits and both rates; any other record leaves the
    // defaults.
    if (param.m_iAlgorithm == 2) {
        m_iMaxGen = param.m_iMaxIter;
        m_iPopSize = param.m_iPopSize;
        m_dCrossoverRate = param.m_dCoef1;
        m_dMutationRate = param.m_dCoef2;
    }
    // Both populations get the same size, which selection relies on when it writes slot k of the
    // other population.
    if (m_iPopSize > 0) {
        m_vPopA.resize(m_iPopSize);
        m_vPopB.resize(m_iPopSize);
    }
}

template <typename D>
GAOptimizer<D>::~GAOptimizer() = default;

template <typename D>
int GAOptimizer<D>::getAlgorithm() {
    return 2;
}

// The best pass measured, not the best of the latest scan: selection may drop
// the best member of the last generation before any scan sees it again.
template <typename D>
void GAOptimizer<D>::getOptimizedParam(std::map<std::string, std::string>& out) {
    optval::fillStrings(this->m_mMeasuredBest, out);
}

template <typename D>
std::string GAOptimizer<D>::getOptimizedTarget() {
    return std::to_string(this->m_dMeasuredBest);
}

template <typename D>
bool GAOptimizer<D>::isTrainingEnd() {
    return m_iGenIdx >= m_iMaxGen && (m_updateindex.empty() || (m_updateindex.size() == 1 && m_bFrontServed));
}

template <typename D>
void GAOptimizer<D>::update_intern() {
    // An empty queue at generation 0 seeds the first population and books nothing. Later, nothing
    // is queued only after the final step, and such calls just rescan the current population for
    // its best.
    if (m_updateindex.empty()) {
        if (m_iGenIdx == 0) {
            initgroup();
        } else {
            scanBest(*m_pCurPop);
        }
        return;
    }
    (*m_pCurPop)[m_updateindex.front()].m_dFitness = this->m_dTarget;
    m_updateindex.erase(m_updateindex.begin());
    m_bFrontServed = false;
    if (!m_updateindex.empty()) return;

    // The generation is complete; step on while a generation changes nobody.
    // (A limit below 0 ends at once rather than never.)
    while (m_iGenIdx < m_iMaxGen) {
        report_stddev();
        // Generation 0 has no parents, so the scan and elitism start from the second step. The
        // scan reads the other population, which holds the parents from before the last selection.
        if (m_iGenIdx != 0) {
            scanBest(*m_pOtherPop);
            elitist();
        }
        selection();
        crossover();
        mutation();
        m_iGenIdx += 1;
        if (!m_updateindex.empty()) return;
    }
    // Reached when step m_iMaxGen has run and its changed members are booked, or when it changed
    // none.
    scanBest(*m_pCurPop);
    report_stddev();
}

template <typename D>
void GAOptimizer<D>::initgroup() {
    for (int i = 0; i < m_iPopSize; ++i) {
        Individual<D>& member = (*m_pCurPop)[i];
        optval::ownObjects(member.m_mParams);
        for (auto& entry : member.m_mParams) entry.second->generate_random();
        member.m_dFitness = 0.0;
        member.m_dCumProb = 0.0;
        m_updateindex.push_back(i);
    }
}

template <typename D>
void GAOptimizer<D>::scanBest(Population& pop) {
    // Best restarts at 0.0 on every scan, so only a positive fitness counts, and m_mBestParams
    // keeps the older value when none is positive. The copied map shares the member's parameter
    // objects.
    m_dBestFitness = 0.0;
    for (int i = 0; i < m_iPopSize; ++i) {
        if (pop[i].m_dFitness > m_dBestFitness) {
            m_mBestParams = pop[i].m_mParams;
            m_dBestFitness = pop[i].m_dFitness;
        }
    }
}

template <typename D>
void GAOptimizer<D>::elitist() {
    Population& pop = *m_pCurPop;
    if (pop.empty()) return;
    // Finds the first member with the lowest fitness.
    int worst = 0;
    for (int i = 1; i < m_iPopSize; ++i) {
        if (pop[i].m_dFitness < pop[worst].m_dFitness) worst = i;
    }
    if (m_dBestFitness > pop[worst].m_dFitness) {
        // By name, so that a parameter registered after the scan keeps its
        // object in the member.
        for (auto& entry : m_mBestParams) pop[worst].m_mParams[entry.first] = entry.second;
        // The worst member now shares the best's parameter objects and takes its fitness without
        // being measured again.
        pop[worst].m_dFitness = m_dBestFitness;
    }
}

template <typename D>
void GAOptimizer<D>::selection() {
    Population& cur = *m_pCurPop;
    Population& other = *m_pOtherPop;
    if (cur.empty()) return;
    // Each member's slot on the wheel is its share of the total fitness. Example: fitnesses 1, 3,
    // 4 (sum 8) give cumulative values 0.125, 0.5 and 1.0, so a draw of 0.3 picks member 1.
    double sum = 0.0;
    for (int i = 0; i < m_iPopSize; ++i) sum += cur[i].m_dFitness;
    cur[0].m_dCumProb = cur[0].m_dFitness / sum;
    for (int i = 1; i < m_iPopSize; ++i) cur[i].m_dCumProb = cur[i].m_dFitness / sum + cur[i - 1].m_dCumProb;

    for (int k = 0; k < m_iPopSize; ++k) {
        double r = uniformDraw();
        int chosen = -1;
        if (r < cur[0].m_dCumProb) {
            chosen = 0;
        } else {
            // Each interval is half-open: member i wins when the draw lies in [cum(i - 1),
            // cum(i)).
            for (int i = 1; i < m_iPopSize; ++i) {
                if (cur[i - 1].m_dCumProb <= r && r < cur[i].m_dCumProb) {
                    chosen = i;
                    break;
                }
            }
        }
        // When no interval holds the draw, slot k keeps whatever it held before.
        if (chosen < 0) continue;
        Individual<D>& from = cur[chosen];
        Individual<D>& slot = other[k];
        slot.m_dFitness = from.m_dFitness;
        slot.m_dCumProb = from.m_dCumProb;
        // Selected members get their own clones, so crossover and mutation on one copy never
        // change another. Names missing from the source keep the slot's old object.
        for (auto& entry : from.m_mParams) slot.m_mParams[entry.first] = entry.second->clone();
    }
    // The newly filled population becomes current; the old one becomes the parents for the next
    // elitism step.
    std::swap(m_pCurPop, m_pOtherPop);
}

template <typename D>
void GAOptimizer<D>::crossover() {
    Population& pop = *m_pCurPop;
    // Members passing the rate draw pair up in index order: an odd count remembers the first of a
    // pair, an even count crosses it with the current member. A last unpaired member is left
    // unchanged.
    int chosenCount = 0;
    int first = -1;
    for (int i = 0; i < m_iPopSize; ++i) {
        double r = uniformDraw();
        if (!(m_dCrossoverRate > r)) continue;
        chosenCount += 1;
        if (chosenCount % 2 == 1) {
            first = i;
            continue;
        }
        ParamMap& a = pop[first].m_mParams;
        ParamMap& b = pop[i].m_mParams;
        // Points are drawn from 0 to size - 2. Example: 4 parameters give n = 3; draws 2 and 0
        // swap positions 0 through 2.
        int n = static_cast<int>(b.size()) - 1;
        int p1 = indexDraw(n);
        int p2 = indexDraw(n);
        // Equal points, or maps whose names and objects are all identical, cross nothing, and that
        // pair is not queued.
        if (p1 == p2) continue;
        int lo = std::min(p1, p2);
        int hi = std::max(p1, p2);
        if (a == b) continue;
        int pos = 0;
        for (auto ia = a.begin(), ib = b.begin(); ia != a.end() && ib != b.end() && pos <= hi; ++ia, ++ib, ++pos) {
            // Equal key sets line the names up; never swap across names.
            if (pos >= lo && ia->first == ib->first) std::swap(ia->second, ib->second);
        }
        // Both members of a crossed pair are queued for measuring.
        m_updateindex.push_back(first);
        m_updateindex.push_back(i);
    }
}

template <typename D>
void GAOptimizer<D>::mutation() {
    Population& pop = *m_pCurPop;
    for (int i = 0; i < m_iPopSize; ++i) {
        double r = uniformDraw();
        if (!(m_dMutationRate > r)) continue;
        // ownObjects runs before every value of the member is drawn afresh.
        optval::ownObjects(pop[i].m_mParams);
        for (auto& entry : pop[i].m_mParams) entry.second->generate_random();
        // A member that crossover already queued is not queued twice.
        if (!queued(i)) m_updateindex.push_back(i);
    }
}

template <typename D>
bool GAOptimizer<D>::queued(int index) const {
    return std::find(m_updateindex.begin(), m_updateindex.end(), index) != m_updateindex.end();
}

template <typename D>
void GAOptimizer<D>::report_stddev() {
    if (m_iPopSize < 1) return;
    const Population& pop = *m_pCurPop;
    // Reports the spread of the current population's fitness for generation m_iGenIdx.
    optval::reportGeneration(m_iGenIdx, optval::variance(m_iPopSize, [&pop](int i) { return pop[i].m_dFitness; }));
}

template <typename D>
template <typename T>
void GAOptimizer<D>::regist(std::string name, const T& cur, const T& min, const T& max,
                            std::function<const T&(std::string, const T&)> setter) {
    auto optimize = optval::bindOptimize<T>(this);
    bool known = false;
    // makeRegistered sets known and may return null, in which case nothing is stored; the first
    // member's map is passed only when the population exists.
    auto param = optval::makeRegistered<T>(this->m_mRegistry,
                                           m_pCurPop->empty() ? nullptr : &(*m_pCurPop)[0].m_mParams, name, cur,
                                           min, max, std::move(setter), optimize, known);
    if (!param) return;
    // Only a new name is cloned into both populations, so members keep their values when a known
    // name is registered again.
    if (!known) {
        for (int i = 0; i < m_iPopSize; ++i) {
            (*m_pCurPop)[i].m_mParams[name] = param->clone();
            (*m_pOtherPop)[i].m_mParams[name] = param->clone();
        }
    }
    this->m_mRegistry[name] = param;
}

template <typename D>
template <typename T>
const T& GAOptimizer<D>::optimize(std::string name, const T& min, const T& max) {
    // With nothing queued, the caller gets the registry's current value, or min for an unknown
    // name.
    if (m_updateindex.empty()) {
        SORV_LOG_ERROR("optimize is called when m_updateindex queue is empty, should not happen");
        auto reg = this->m_mRegistry.find(name);
        return reg != this->m_mRegistry.end() ? optval::cur<T>(*reg->second) : min;
    }
    ParamMap& params = (*m_pCurPop)[m_updateindex.front()].m_mParams;
    // Marks the front as applied, which is what lets isTrainingEnd end before the last booking.
    m_bFrontServed = true;
    auto it = params.find(name);
    if (it == params.end()) {
        SORV_LOG_ERROR("No candidate value for optimizer parameter %s!\n", name.c_str());
        return min;
    }
    return optval::cur<T>(*it->second);
}

// Only D = double is compiled here; the header declares it extern for other files.
template class GAOptimizer<double>;

#define SORV_GA_PARAM_TYPE(T)                                                                             \
    template void GAOptimizer<double>::regist<T>(std::string, const T&, const T&, const T&,             \
                                                 std::function<const T&(std::string, const T&)>);      \
    template const T& GAOptimizer<double>::optimize<T>(std::string, const T&, const T&);
// regist and optimize exist for these five types only; any other T has no definition to link
// against.
SORV_GA_PARAM_TYPE(short)
SORV_GA_PARAM_TYPE(int)
SORV_GA_PARAM_TYPE(long)
SORV_GA_PARAM_TYPE(float)
SORV_GA_PARAM_TYPE(double)
#undef SORV_GA_PARAM_TYPE

}  // namespace sorv
