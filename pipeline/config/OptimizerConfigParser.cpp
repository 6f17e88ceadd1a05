#include "OptimizerConfigParser.h"

#include <cmath>
#include <cstdlib>
#include <cstring>

#include "ConfigValues.h"
#include "ParamOptimizerIF.h"
#include "sorv_log.h"

namespace sorv {

namespace {

constexpr int kLineBufSize = 512;  // a line holds at most 511 characters

using Handler = bool (*)(Parser& store, const char* line, const char* value);

struct Key {
    const char* name;
    Handler handle;
};

bool refuse(const char* msg) {
    SORV_LOG_ERROR("%s", msg);
    return false;
}

// Integer value of at least 1.
bool positive(int& dst, const char* v, const char* msg) {
    if (!cfg::hasValue(v) || cfg::readInt(v) < 1) return refuse(msg);
    dst = cfg::readInt(v);
    return true;
}

// Swarm or population size: from 1 to the largest population an optimizer
// accepts. The message (`msg` without its newline) goes on to name the key,
// the value seen and the range expected.
bool population(int& dst, const char* v, const char* key, const char* msg) {
    if (!cfg::hasValue(v)) return refuse(msg);
    long long n = std::strtoll(v, nullptr, 10);
    if (n < 1 || n > kMaxOptimizerPopulation) {
        SORV_LOG_ERROR("%.*s %s=%s is outside 1 to %d\n", static_cast<int>(std::strlen(msg)) - 1, msg, key, v,
                       kMaxOptimizerPopulation);
        return false;
    }
    dst = static_cast<int>(n);
    return true;
}

// Finite real value from lo to hi (both included); NaN and infinities fail.
bool realIn(double& dst, const char* v, double lo, double hi, const char* msg) {
    if (!cfg::hasValue(v)) return refuse(msg);
    double d = cfg::readReal(v);
    if (!std::isfinite(d) || d < lo || d > hi) return refuse(msg);
    dst = d;
    return true;
}

// The integer reading must be at least 1; the real reading, which may be
// smaller (1e-2 reads as the integer 1), is stored unless it is NaN or
// infinite.
bool scale(double& dst, const char* v, const char* msg) {
    if (!cfg::hasValue(v) || cfg::readInt(v) < 1) return refuse(msg);
    return realIn(dst, v, -HUGE_VAL, HUGE_VAL, msg);
}

const Key kPsoKeys[] = {
    {"runtime",
     [](Parser& p, const char* line, const char* v) {
         if (cfg::readFlag(v) < 0) return refuse("Invalid PSO runtime!\n");
         p.m_bPsoRuntime = std::strstr(line, "true") != nullptr;
         return true;
     }},
    {"swarm_num", [](Parser& p, const char*, const char* v) {
         return population(p.m_iPsoSwarmNum, v, "swarm_num", "Invalid PSO swarm_num!\n");
     }},
    {"iter_num", [](Parser& p, const char*, const char* v) {
         return positive(p.m_iPsoIterNum, v, "Invalid PSO iter_num!\n");
     }},
    {"scale_min", [](Parser& p, const char*, const char* v) {
         return scale(p.m_dPsoScaleMin, v, "Invalid PSO scale_min!\n");
     }},
    {"scale_max", [](Parser& p, const char*, const char* v) {
         return scale(p.m_dPsoScaleMax, v, "Invalid PSO scale_max!\n");
     }},
    {"update_weight", [](Parser& p, const char*, const char* v) {
         return realIn(p.m_dPsoUpdateWeight, v, 0.0, HUGE_VAL, "Invalid PSO update_weight!\n");
     }},
    {"update_cp", [](Parser& p, const char*, const char* v) {
         return realIn(p.m_dPsoUpdateCp, v, 0.0, 1.0, "Invalid PSO update_cp!\n");
     }},
    {"update_cg", [](Parser& p, const char*, const char* v) {
         return realIn(p.m_dPsoUpdateCg, v, 0.0, 1.0, "Invalid PSO update_cg!\n");
     }},
    {"update_min", [](Parser& p, const char*, const char* v) {
         p.m_dPsoUpdateMin = cfg::readReal(v);
         return true;
     }},
    {"update_max", [](Parser& p, const char*, const char* v) {
         p.m_dPsoUpdateMax = cfg::readReal(v);
         return true;
     }},
};

const Key kGaKeys[] = {
    {"iter_num", [](Parser& p, const char*, const char* v) {
         return positive(p.m_iGaIterNum, v, "Invalid GA iter_num!\n");
     }},
    {"pop_size", [](Parser& p, const char*, const char* v) {
         return population(p.m_iGaPopSize, v, "pop_size", "Invalid GA pop_size!\n");
     }},
    {"crossover_coef", [](Parser& p, const char*, const char* v) {
         return realIn(p.m_dGaCrossoverCoef, v, 0.0, HUGE_VAL, "Invalid GA crossover possibility!\n");
     }},
    {"mutation_coef", [](Parser& p, const char*, const char* v) {
         return realIn(p.m_dGaMutationCoef, v, 0.0, HUGE_VAL, "Invalid GA mutation possibility!\n");
     }},
};

bool startsWith(const char* line, const char* prefix) {
    return std::strncmp(line, prefix, std::strlen(prefix)) == 0;
}

// Hands a key line to the first key it begins with. Unknown non-empty lines
// are logged as "wrong param <line> in <section>" and skipped.
template <size_t N>
bool dispatch(Parser& store, const Key (&keys)[N], const char* line, const char* section) {
    const char* eq = std::strchr(line, '=');
    const char* value = eq ? eq + 1 : nullptr;
    for (const Key& key : keys) {
        if (startsWith(line, key.name)) return key.handle(store, line, value);
    }
    if (*line != '\0') SORV_LOG_ERROR("wrong param %s in %s\n", line, section);
    return true;
}

}  // namespace

OptimizerConfigParser::OptimizerConfigParser(const char* path)
    : m_spInput(std::make_shared<std::ifstream>(path)), m_strPath(path) {}

OptimizerConfigParser::~OptimizerConfigParser() = default;

bool OptimizerConfigParser::load(std::function<void()> hook) {
    if (!m_spInput->is_open()) {
        SORV_LOG_ERROR("Failed to open optimizer config file %s\n", m_strPath.c_str());
        return false;
    }
    m_spInput->clear();
    m_spInput->seekg(0);

    enum class Section { None, Pso, Ga, System } section = Section::None;
    char text[kLineBufSize];
    int lineNo = 0;
    while (true) {
        m_spInput->getline(text, kLineBufSize);
        if (m_spInput->fail()) {
            if (m_spInput->gcount() == kLineBufSize - 1) {
                SORV_LOG_ERROR("Line %d of optimizer config file %s is longer than %d characters\n", lineNo + 1,
                               m_strPath.c_str(), kLineBufSize - 1);
                return false;
            }
            if (!m_spInput->eof()) {  // a read error, such as a directory
                SORV_LOG_ERROR("Failed to read optimizer config file %s\n", m_strPath.c_str());
                return false;
            }
            break;  // end of the file
        }
        ++lineNo;
        size_t len = std::strlen(text);
        if (len > 0 && text[len - 1] == '\r') text[len - 1] = '\0';
        // A file saved with a UTF-8 byte-order mark reads as one saved without.
        const char* line = lineNo == 1 && startsWith(text, "\xEF\xBB\xBF") ? text + 3 : text;
        if (line[0] == '#') continue;
        // A line no section can take would move its keys to another section
        // or drop them without a word.
        const bool header = startsWith(line, "[PSO]") || startsWith(line, "[GA]") || startsWith(line, "[System]");
        const char* first = line + std::strspn(line, " \t");
        const char* misplaced =
            header            ? nullptr
            : line[0] == '['  ? "names no section: the sections are [System], [PSO] and [GA]"
            : *first == '['   ? "has blanks before its section header: a header begins in the first column"
            : section == Section::None && *first != '\0'
                ? "comes before the first section header ([System], [PSO] or [GA]); a comment begins with '#' in "
                  "the first column"
                : nullptr;
        if (misplaced != nullptr) {
            SORV_LOG_ERROR("Line %d of optimizer config file %s, \"%s\", %s\n", lineNo, m_strPath.c_str(), line,
                           misplaced);
            return false;
        }
        if (startsWith(line, "[PSO]")) {
            section = Section::Pso;
        } else if (startsWith(line, "[GA]")) {
            section = Section::Ga;
        } else if (startsWith(line, "[System]")) {
            section = Section::System;
        } else if (section == Section::System) {
            if (startsWith(line, "optimizer")) {
                const char* eq = std::strchr(line, '=');
                if (eq == nullptr || eq[1] == '\0') return refuse("Invalid optimizer name!\n");
                m_strOptimizerName = eq + 1;
            }
        } else if (section == Section::Pso) {
            if (!dispatch(*this, kPsoKeys, line, "pso")) return false;
        } else if (section == Section::Ga) {
            if (!dispatch(*this, kGaKeys, line, "GA")) return false;
        }
    }
    if (hook) hook();
    return true;
}

}  // namespace sorv
