/*
 * Runs differential evolution over registered tuning parameters, measuring one candidate at a
 * time. regist gives every member, mutant and trial its own clone of each parameter. optimize
 * hands the caller the front queued candidate's value. update_intern books the measured target for
 * that candidate; once the queue drains, it takes statistics, builds mutants from three ranked
 * donors and mixes them into trials, queuing every trial. m_updateindex is the shared schedule:
 * each entry names a vector (Initial for the population, CrossOver for trials) and a member index.
 * Per candidate the expected order is optimize for its parameters, then one update_intern.
 */
#include "DEOptimizer.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "ParamValue.h"
#include "Registration.h"
#include "sorv_log.h"

namespace sorv {

namespace {

// Queue tags: kInitial entries index m_vPopulation, kCrossOver entries index m_vTrial;
// update_intern and optimize tell them apart by string comparison.
const char kInitial[] = "Initial";
const char kCrossOver[] = "CrossOver";

// int(n * rand() / 2147483647.0): 0 .. n - 1, and n only when rand() is at its top.
int indexDraw(int n) {
    // Example: n = 4 with rand() at half its top gives 4 * 0.5 = 2.
    return static_cast<int>(static_cast<double>(n) * rand() / 2147483647.0);
}

}  // namespace

template <typename D>
DEOptimizer<D>::DEOptimizer(OptParam<D>& param) : ParamOptimizer<D>(param) {
    // Only a record for algorithm 3 replaces the generation and population defaults; the F and CR
    // bounds always stay at their defaults.
    if (param.m_iAlgorithm == 3) {
        m_iMaxGen = param.m_iMaxIter;
        m_iPopSize = param.m_iPopSize;
    }
    // With a size of 0 or below the vectors stay empty, so every loop bounded by m_iPopSize does
    // nothing.
    if (m_iPopSize > 0) {
        m_vPopulation.resize(m_iPopSize);
        m_vMutant.resize(m_iPopSize);
        m_vTrial.resize(m_iPopSize);
    }
}

template <typename D>
DEOptimizer<D>::~DEOptimizer() = default;

template <typename D>
int DEOptimizer<D>::getAlgorithm() {
    return 3;
}

template <typename D>
void DEOptimizer<D>::getOptimizedParam(std::map<std::string, std::string>& out) {
    optval::fillStrings(m_mBestParams, out);
}

template <typename D>
std::string DEOptimizer<D>::getOptimizedTarget() {
    // Prints six decimals, so it reads 0.000000 until statistics find a positive fitness.
    return std::to_string(m_dBestFitness);
}

template <typename D>
bool DEOptimizer<D>::isTrainingEnd() {
    // The second clause ends training before the final booking: once the last queued trial of the
    // last generation has been served, no further candidate is needed.
    return m_bEnded || (static_cast<long long>(m_iGenIdx) == static_cast<long long>(m_iMaxGen) - 1 &&
                        m_updateindex.size() == 1 && m_bFrontServed);
}

template <typename D>
void DEOptimizer<D>::update_intern() {
    // After the end, further targets are ignored.
    if (m_bEnded) return;
    // At generation 0 an empty queue means nothing has been seeded yet: this first call seeds the
    // population and books no target.
    if (m_updateindex.empty()) {
        if (m_iGenIdx == 0) initgroup();
        return;
    }
    const auto& front = m_updateindex.front();
    size_t idx = static_cast<size_t>(front.second);
    double t = this->m_dTarget;
    if (front.first == kInitial) {
        // An initial member simply takes its measured target.
        m_vPopulation[idx].m_dFitness = t;
    } else {
        DEIndividual<D>& trial = m_vTrial[idx];
        DEIndividual<D>& member = m_vPopulation[idx];
        trial.m_dFitness = t;
        // Strictly greater, so a tie keeps the member. The member then holds the trial's parameter
        // objects themselves (shared pointers), until crossover gives the trial fresh clones.
        if (t > member.m_dFitness) {
            member.m_dFitness = t;
            member.m_mParams = trial.m_mParams;
        }
    }
    // Dropping the front and clearing the served flag makes isTrainingEnd wait until the next
    // candidate has been served.
    m_updateindex.erase(m_updateindex.begin());
    m_bFrontServed = false;
    // The generation step waits until every queued candidate of the batch has been booked.
    if (!m_updateindex.empty()) return;

    // Generations 0 (the initial population) to m_iMaxGen - 1 are measured;
    // the last one ends the training once its statistics are taken.
    while (static_cast<long long>(m_iGenIdx) + 1 < static_cast<long long>(m_iMaxGen)) {
        report_stddev();
        statistics();
        mutation();
        crossover();
        m_iGenIdx += 1;
        if (!m_updateindex.empty()) return;
    }
    // Reached once generation m_iMaxGen - 1 is fully booked: the final statistics fix the best
    // parameters and m_bEnded stops any further booking.
    statistics();
    report_stddev();
    m_bEnded = static_cast<long long>(m_iGenIdx) + 1 >= static_cast<long long>(m_iMaxGen);
}

template <typename D>
void DEOptimizer<D>::initgroup() {
    // ownObjects runs before generate_random draws each value, and the members are queued in index
    // order 0 to m_iPopSize - 1.
    for (int i = 0; i < m_iPopSize; ++i) {
        optval::ownObjects(m_vPopulation[i].m_mParams);
        for (auto& entry : m_vPopulation[i].m_mParams) entry.second->generate_random();
        m_vPopulation[i].m_dFitness = 0.0;
        m_vMutant[i].m_dFitness = 0.0;
        m_vTrial[i].m_dFitness = 0.0;
        m_updateindex.emplace_back(kInitial, i);
    }
}

template <typename D>
void DEOptimizer<D>::statistics() {
    if (m_iPopSize < 1) return;
    // Best starts at 0.0, so only a positive fitness becomes best, and m_mBestParams keeps its
    // earlier value when none is positive. Example: fitnesses 2, 5, 3 give best 5, worst 2 and
    // mean 10/3.
    m_dBestFitness = 0.0;
    double sum = 0.0;
    for (int i = 0; i < m_iPopSize; ++i) {
        double f = m_vPopulation[i].m_dFitness;
        if (i == 0) m_dWorstFitness = f;
        if (f > m_dBestFitness) {
            m_mBestParams = m_vPopulation[i].m_mParams;
            m_dBestFitness = f;
        }
        if (f < m_dWorstFitness) m_dWorstFitness = f;
        sum += f;
    }
    m_dMeanFitness = sum / m_iPopSize;
}

template <typename D>
void DEOptimizer<D>::mutation() {
    // Three distinct donors need at least four members to draw from; smaller
    // populations keep their mutants and cross over copies of the members.
    if (m_iPopSize < 4) return;
    // For each member, donors are drawn until all three indices differ.
    for (int j = 0; j < m_iPopSize; ++j) {
        int r1, r2, r3;
        do {
            r1 = indexDraw(m_iPopSize - 1);
            r2 = indexDraw(m_iPopSize - 1);
            r3 = indexDraw(m_iPopSize - 1);
        } while (r1 == r2 || r1 == r3 || r2 == r3);
        double t1 = m_vPopulation[r1].m_dFitness;
        double t2 = m_vPopulation[r2].m_dFitness;
        double t3 = m_vPopulation[r3].m_dFitness;
        int best, mid, worst;
        // Ranks the three donors by fitness into best, mid and worst; every branch assigns each
        // index exactly once.
        if (t1 > t2) {
            if (t1 > t3) {
                if (t2 > t3) {
                    best = r1, mid = r2, worst = r3;
                } else {
                    best = r1, mid = r3, worst = r2;
                }
            } else {
                best = r3, mid = r1, worst = r2;
            }
        } else if (t3 <= t1) {
            best = r2, mid = r1, worst = r3;
        } else if (t2 > t3) {
            best = r2, mid = r3, worst = r1;
        } else {
            best = r3, mid = r2, worst = r1;
        }
        double tb = m_vPopulation[best].m_dFitness;
        double tm = m_vPopulation[mid].m_dFitness;
        double tw = m_vPopulation[worst].m_dFitness;
        // The scale grows with how close mid is to worst. Example: tb = 10, tm = 7, tw = 4 gives
        // 0.1 + 0.8 * 3 / 6 = 0.5; with equal best and worst it is m_dFMin.
        double f = tb == tw ? m_dFMin : m_dFMin + (m_dFMax - m_dFMin) * (tb - tm) / (tb - tw);

        ParamMap& out = m_vMutant[j].m_mParams;
        auto ib = m_vPopulation[best].m_mParams.begin(), eb = m_vPopulation[best].m_mParams.end();
        auto im = m_vPopulation[mid].m_mParams.begin(), em = m_vPopulation[mid].m_mParams.end();
        auto iw = m_vPopulation[worst].m_mParams.begin(), ew = m_vPopulation[worst].m_mParams.end();
        // The maps are walked in key order in lockstep. Every map holds the same registered names,
        // so positions line up by name, and the walk stops at the shortest map.
        for (auto io = out.begin(); io != out.end() && ib != eb && im != em && iw != ew; ++io, ++ib, ++im, ++iw) {
            double xb = optval::curAsDouble(*ib->second);
            double xm = optval::curAsDouble(*im->second);
            double xw = optval::curAsDouble(*iw->second);
            // Example: xb = 2, xm = 5, xw = 1 and f = 0.5 give 4. The value is not clamped here;
            // optimize clamps it when the trial is served.
            optval::setFromDouble(*io->second, xb + f * (xm - xw));
        }
    }
}

template <typename D>
void DEOptimizer<D>::crossover() {
    // Matches mutation's skip: without mutants, trials are plain clones of their members.
    bool copyOnly = m_iPopSize < 4;
    for (int i = 0; i < m_iPopSize; ++i) {
        DEIndividual<D>& member = m_vPopulation[i];
        double ti = member.m_dFitness;
        double cr = m_dCRMin;
        // Members at or above the mean use m_dCRMin; weaker ones take more of the mutant. The
        // divisor is positive here because worst <= ti < mean <= best. Example: bounds 0.1 and
        // 0.6, best 10, worst 2, ti 4 give 0.1 + 0.5 * 6 / 8 = 0.475.
        if (m_dMeanFitness > ti) {
            cr = m_dCRMin + (m_dCRMax - m_dCRMin) * (m_dBestFitness - ti) / (m_dBestFitness - m_dWorstFitness);
        }
        auto im = member.m_mParams.begin(), em = member.m_mParams.end();
        auto iu = m_vMutant[i].m_mParams.begin(), eu = m_vMutant[i].m_mParams.end();
        auto it = m_vTrial[i].m_mParams.begin(), et = m_vTrial[i].m_mParams.end();
        for (; im != em && iu != eu && it != et; ++im, ++iu, ++it) {
            if (copyOnly) {
                it->second = im->second->clone();
                continue;
            }
            double r = rand() / 2147483647.0;
            // Each parameter independently comes from the mutant when the draw is at most cr.
            // Cloning gives the trial objects of its own, so optimize's clamp never touches the
            // member or the mutant.
            it->second = cr >= r ? iu->second->clone() : im->second->clone();
        }
        // Every member queues its trial, in index order.
        m_updateindex.emplace_back(kCrossOver, i);
    }
}

template <typename D>
void DEOptimizer<D>::report_stddev() {
    if (m_iPopSize < 1) return;
    // Reports the spread of the current population's fitness for generation m_iGenIdx.
    optval::reportGeneration(m_iGenIdx,
                             optval::variance(m_iPopSize, [this](int i) { return m_vPopulation[i].m_dFitness; }));
}

template <typename D>
template <typename T>
void DEOptimizer<D>::regist(std::string name, const T& cur, const T& min, const T& max,
                            std::function<const T&(std::string, const T&)> setter) {
    auto optimize = optval::bindOptimize<T>(this);
    bool known = false;
    // makeRegistered sets known and may return null, in which case nothing is stored. The first
    // member's map is passed only when the population exists.
    auto param = optval::makeRegistered<T>(this->m_mRegistry,
                                           m_vPopulation.empty() ? nullptr : &m_vPopulation[0].m_mParams, name, cur,
                                           min, max, std::move(setter), optimize, known);
    if (!param) return;
    // Only a new name is cloned into all three vectors, so existing candidates keep their values
    // when a known name is registered again.
    if (!known) {
        for (int i = 0; i < m_iPopSize; ++i) {
            m_vPopulation[i].m_mParams[name] = param->clone();
            m_vMutant[i].m_mParams[name] = param->clone();
            m_vTrial[i].m_mParams[name] = param->clone();
        }
    }
    // The registry always ends up holding the returned object for the name.
    this->m_mRegistry[name] = param;
}

template <typename D>
template <typename T>
const T& DEOptimizer<D>::optimize(std::string name, const T& min, const T& max) {
    // With nothing queued, the caller gets the registry's current value, or min for an unknown
    // name.
    if (m_updateindex.empty()) {
        SORV_LOG_ERROR("optimize is called when m_updateindex queue is empty, should not happen");
        auto reg = this->m_mRegistry.find(name);
        return reg != this->m_mRegistry.end() ? optval::cur<T>(*reg->second) : min;
    }
    const auto& front = m_updateindex.front();
    size_t idx = static_cast<size_t>(front.second);
    // Initial entries read from the member itself; CrossOver entries read from its trial.
    ParamMap& params = front.first == kInitial ? m_vPopulation[idx].m_mParams : m_vTrial[idx].m_mParams;
    // Marks the front as applied, which is what lets isTrainingEnd end before the last booking.
    m_bFrontServed = true;
    auto it = params.find(name);
    if (it == params.end()) {
        SORV_LOG_ERROR("No candidate value for optimizer parameter %s!\n", name.c_str());
        return min;
    }
    T& value = optval::cur<T>(*it->second);
    // Clamps the stored value itself. Example: with bounds 1 and 8, a drawn 10.3 becomes 8 and
    // stays 8 in the candidate.
    value = std::max(min, std::min(max, value));
    return value;
}

// Only D = double is compiled here; the header declares it extern, so other files use this
// instantiation.
template class DEOptimizer<double>;

#define SORV_DE_PARAM_TYPE(T)                                                                             \
    template void DEOptimizer<double>::regist<T>(std::string, const T&, const T&, const T&,             \
                                                 std::function<const T&(std::string, const T&)>);      \
    template const T& DEOptimizer<double>::optimize<T>(std::string, const T&, const T&);
// regist and optimize exist for these five types only; any other T has no definition to link
// against.
SORV_DE_PARAM_TYPE(short)
SORV_DE_PARAM_TYPE(int)
SORV_DE_PARAM_TYPE(long)
SORV_DE_PARAM_TYPE(float)
SORV_DE_PARAM_TYPE(double)
#undef SORV_DE_PARAM_TYPE

}  // namespace sorv
