/*
 * Turns a [System] graph text into a network of shared TaskDependence nodes. load splits the
 * writable text at ';' into segments and at '|' into expressions, briefly writing NUL over each
 * separator with Cut. Each expression goes through setup_dependence to the recursive
 * parseExpression, whose makeNode resolves tags against two alternating tables: the current
 * segment's and, for back-references, the previous one's. A Snapshot taken before each expression
 * undoes what a refused one changed, accepted heads are chained through m_pNext and m_pNextGroup,
 * and the root is handed out through a TreeOwner that breaks ownership loops on release.
 * parseStrict runs SyntaxCheck's grammar before load.
 */
#include "TaskDependence.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <set>
#include <unordered_set>
#include <utility>

#include "sorv_log.h"

namespace sorv {

namespace {

// Writes NUL over a separator for the life of the object and puts the
// separator back afterwards, so the caller's text ends up unchanged.
class Cut {
public:
    // m_saved is read before the NUL goes in. A null position, as strchr or strpbrk give when no
    // separator exists, makes the object do nothing. Nested objects (segment, expression, token)
    // put their bytes back in reverse order.
    explicit Cut(char* at) : m_at(at), m_saved(at ? *at : '\0') {
        if (m_at) *m_at = '\0';
    }
    ~Cut() {
        if (m_at) *m_at = m_saved;
    }
    Cut(const Cut&) = delete;
    Cut& operator=(const Cut&) = delete;

private:
    char* m_at;
    char m_saved;
};

// What an expression may change in nodes that existed before it: the
// dependency lists of the current segment's nodes, the current table and the
// back-reference links of the previous segment's nodes.
struct Snapshot {
    // Only the pointers are copied: entries that were empty stay empty on restore, which drops the
    // nodes a refused expression put into the table.
    TaskDependence::Table current;
    std::vector<size_t> dependCounts;
    std::vector<std::weak_ptr<TaskDependence>> links;

    Snapshot(const TaskDependence::Table& cur, const TaskDependence::Table& prev) : current(cur) {
        dependCounts.reserve(cur.size());
        for (const auto& n : cur) dependCounts.push_back(n ? n->m_vDepends.size() : 0);
        links.reserve(prev.size());
        for (const auto& n : prev) links.push_back(n ? n->m_wpLink : std::weak_ptr<TaskDependence>());
    }

    // Example with max 8: in "2(1)|2(3,9)" the second expression adds node 3 to the table and to
    // 2's list, then fails on tag 9. restore cuts 2's list back to its one entry and empties slot
    // 3 again; lists are cut through the saved pointers before the table is replaced.
    void restore(TaskDependence::Table& cur, TaskDependence::Table& prev) const {
        for (size_t t = 0; t < current.size(); ++t) {
            if (current[t]) current[t]->m_vDepends.resize(dependCounts[t]);
        }
        cur = current;
        for (size_t t = 0; t < prev.size(); ++t) {
            if (prev[t]) prev[t]->m_wpLink = links[t];
        }
    }
};

// Owner of a parsed tree, shared by every copy of the root that
// load_dependence returns. A later expression may depend on an earlier head
// ("3(1)|4(3)": node 3 links to 4 through m_pNext, 4 depends on 3), so the
// shared links can form loops of ownership; when the last copy of the root
// goes, every node reachable from it drops its links and the tree is freed.
struct TreeOwner {
    TaskDependence::Ptr root;

    // Every node reachable through m_pNext, m_pNextGroup and m_vDepends is collected once before
    // anything is cleared. The vector's strong references keep each node alive while its links go,
    // so none is freed mid-walk, and all are released with the vector. Without the clearing, 3
    // linking to 4 while 4 depends on 3 would keep both alive.
    ~TreeOwner() {
        std::vector<TaskDependence::Ptr> nodes{root};
        std::unordered_set<const TaskDependence*> seen{root.get()};
        for (size_t i = 0; i < nodes.size(); ++i) {
            TaskDependence* n = nodes[i].get();  // nodes may grow below
            auto visit = [&](const TaskDependence::Ptr& m) {
                if (m && seen.insert(m.get()).second) nodes.push_back(m);
            };
            visit(n->m_pNext);
            visit(n->m_pNextGroup);
            for (const auto& d : n->m_vDepends) visit(d);
        }
        for (auto& n : nodes) {
            n->m_vDepends.clear();
            n->m_pNext.reset();
            n->m_pNextGroup.reset();
        }
    }
};

}  // namespace

TaskDependence::TaskDependence() : m_iTaskTag(0), m_iRefTag(0) {}

TaskDependence::~TaskDependence() = default;

// Iterative depth-first walk over m_vDepends with an explicit stack; the seen set visits a shared
// dependency once, as node 1 in "4(3(1),2(1))". The result is also true when from is to.
bool TaskDependence::reaches(const Ptr& from, const TaskDependence* to) {
    std::vector<const TaskDependence*> stack{from.get()};
    std::unordered_set<const TaskDependence*> seen;
    while (!stack.empty()) {
        const TaskDependence* n = stack.back();
        stack.pop_back();
        if (n == to) return true;
        if (!seen.insert(n).second) continue;
        for (const auto& d : n->m_vDepends) {
            if (d) stack.push_back(d.get());
        }
    }
    return false;
}

// strtol gets no end pointer and reads only the leading digits: "3x" is tag 3 and a token without
// digits is tag 0. errno is cleared first so that ERANGE means this call overflowed. A tag outside
// [0, table size) returns empty without logging, leaving any message to the caller.
TaskDependence::Ptr TaskDependence::makeNode(const char* token, Table& current, Table& previous, bool& reported) {
    const bool backRef = token[0] == 'r';
    const char* digits = backRef ? token + 1 : token;
    errno = 0;
    long tag = std::strtol(digits, nullptr, 10);
    const long max = static_cast<long>(current.size());
    if (errno == ERANGE || tag < 0 || tag >= max) {
        return nullptr;
    }
    const int t = static_cast<int>(tag);

    Ptr node;
    if (backRef) {
        Ptr target = t < static_cast<int>(previous.size()) ? previous[t] : nullptr;
        if (!target) {
            SORV_LOG_ERROR("Dependence: back-reference r%d names no stage of the previous segment\n", t);
            reported = true;
            return nullptr;
        }
        // A back-reference always gets a new node, never stored in the table, and is pushed onto
        // the front of the target's chain: the target links to the new node, which links to the
        // one there before. "r2" twice thus leaves target, second, first.
        node = std::make_shared<TaskDependence>();
        node->m_wpLink = target->m_wpLink.lock();
        target->m_wpLink = node;
    } else {
        node = current[t];
        if (!node) {
            node = std::make_shared<TaskDependence>();
            current[t] = node;
        }
    }
    node->m_iTaskTag = t;
    node->m_iRefTag = backRef ? t : -1;
    return node;
}

TaskDependence::Ptr TaskDependence::parseExpression(char* text, char** end, Table& current, Table& previous,
                                                    int depth, bool& reported) {
    if (depth > kMaxNesting) {
        SORV_LOG_ERROR("Dependence: parentheses nested deeper than %d\n", kMaxNesting);
        reported = true;
        return nullptr;
    }
    // The token ends at the first ',', '(' or ')'. The Cut's scope closes before *sep is read
    // below, so the separator byte is back in place by then.
    char* sep = std::strpbrk(text, ",()");
    Ptr node;
    {
        Cut cut(sep);
        node = makeNode(text, current, previous, reported);
    }
    if (!node) return nullptr;

    if (!sep) {
        if (end) *end = nullptr;
        return node;
    }
    if (*sep != '(') {
        if (end) *end = sep;
        return node;
    }

    char* pos = sep + 1;
    for (;;) {
        char* depEnd = nullptr;
        Ptr dep = parseExpression(pos, &depEnd, current, previous, depth + 1, reported);
        if (!dep) {
            // The innermost failure says why; the levels above it stay quiet.
            if (!reported) {
                SORV_LOG_ERROR("Dependence: stage %d has a dependency that cannot be read\n", node->m_iTaskTag);
                reported = true;
            }
            return nullptr;
        }
        // Checked before the push. In "3(1(3))", node 1 takes node 3 as its dependency; pushing 1
        // under 3 would then close a loop, so reaches(1, 3) finds 3 through 1 and the expression
        // is refused.
        if (reaches(dep, node.get())) {
            SORV_LOG_ERROR("Dependence: stage %d would depend on itself\n", node->m_iTaskTag);
            reported = true;
            return nullptr;
        }
        node->m_vDepends.push_back(dep);
        if (!depEnd || *depEnd == '\0') {
            SORV_LOG_ERROR("Dependence: the dependency list of stage %d has no closing ')'\n", node->m_iTaskTag);
            reported = true;
            return nullptr;
        }
        if (*depEnd == ')') {
            if (end) *end = depEnd + 1;
            return node;
        }
        pos = depEnd + 1;
    }
}

TaskDependence::Ptr TaskDependence::setup_dependence(char* text, char** end, Table& current, Table& previous) {
    if (!text) return nullptr;
    bool reported = false;
    return parseExpression(text, end, current, previous, 0, reported);
}

TaskDependence::Ptr TaskDependence::load_dependence(char* text, int* count, int max) {
    return load(text, count, max, nullptr);
}

TaskDependence::Ptr TaskDependence::load(char* text, int* count, int max, bool* refused) {
    if (count) *count = 0;
    if (!text) return nullptr;
    if (max < 0) max = 0;

    // The two tables swap roles each segment through cur ^= 1: the one just filled becomes
    // previous, for back-references, and the other, which held the segment two back, is cleared
    // for reuse. Both hold max entries, which bounds the tags; a negative max becomes 0, so every
    // tag is refused.
    Table tables[2] = {Table(max), Table(max)};
    int cur = 0;
    Ptr root;
    Ptr groupHead;  // first expression of the group the chain now grows from
    Ptr last;       // last expression linked into the current "|" chain
    bool lost = false;
    // Nodes already linked as expression heads. A plain tag heading a second
    // expression of its segment is the same node: its new dependencies are
    // kept, but linking it again would close the chain into a loop.
    std::unordered_set<const TaskDependence*> heads;

    char* segment = text;
    for (int segIndex = 0; segment; ++segIndex) {
        char* semi = std::strchr(segment, ';');
        // This Cut lives for the whole segment, so the search for '|' cannot run past its ';'.
        Cut segCut(semi);

        cur ^= 1;
        Table& current = tables[cur];
        Table& previous = tables[cur ^ 1];
        for (auto& n : current) n.reset();
        last.reset();

        char* expr = segment;
        for (int exprIndex = 0; expr; ++exprIndex) {
            char* bar = std::strchr(expr, '|');
            Ptr node;
            {
                Cut exprCut(bar);
                Snapshot before(current, previous);
                node = setup_dependence(expr, nullptr, current, previous);
                if (!node) before.restore(current, previous);
            }
            // With max 8, in "2(1);9;3" the expression 9 is refused as the first of segment 1. 3
            // is then parsed but never linked, the root's chain holds only segment 0, and count
            // still becomes 3.
            if (!node) {
                if (refused) *refused = true;
                // A failed first expression of a later segment cuts that
                // segment and the rest off the root.
                if (exprIndex == 0 && segIndex > 0 && root) lost = true;
                last.reset();
            } else if (!lost && heads.insert(node.get()).second) {
                if (last) {
                    last->m_pNext = node;
                } else if (groupHead) {
                    groupHead->m_pNextGroup = node;
                    groupHead = node;
                } else {
                    root = node;
                    groupHead = node;
                }
                last = node;
            }
            expr = bar ? bar + 1 : nullptr;
        }
        if (count) ++*count;
        segment = semi ? semi + 1 : nullptr;
    }
    if (!root) return nullptr;
    // The aliasing constructor: the result points at the root node but shares ownership of the
    // TreeOwner, whose destructor runs when the last copy goes.
    auto owner = std::make_shared<TreeOwner>();
    owner->root = root;
    return Ptr(owner, root.get());
}

namespace {

// Recursive-descent reader of the grammar, for parseStrict's check.
class SyntaxCheck {
public:
    SyntaxCheck(const std::string& text, int max) : m_text(text), m_max(max) {}

    bool text(std::string& why) {
        if (!segment(0)) return fail(why);
        while (peek() == ';') {
            ++m_pos;
            if (!segment(0)) return fail(why);
        }
        if (m_pos < m_text.size()) {
            m_why = std::string("unexpected '") + m_text[m_pos] + "'";
            return fail(why);
        }
        return true;
    }

private:
    char peek() {
        while (m_pos < m_text.size() && (m_text[m_pos] == ' ' || m_text[m_pos] == '\t')) ++m_pos;
        return m_pos < m_text.size() ? m_text[m_pos] : '\0';
    }

    bool segment(int depth) {
        if (!expression(depth)) return false;
        while (peek() == '|') {
            ++m_pos;
            if (!expression(depth)) return false;
        }
        return true;
    }

    bool expression(int depth) {
        if (depth > TaskDependence::kMaxNesting) {
            m_why = "parentheses nested too deep";
            return false;
        }
        if (!token()) return false;
        if (peek() != '(') return true;
        ++m_pos;
        for (;;) {
            if (!expression(depth + 1)) return false;
            const char c = peek();
            if (c == ',') {
                ++m_pos;
                continue;
            }
            if (c == ')') {
                ++m_pos;
                return true;
            }
            m_why = c == '\0' ? std::string("a '(' is not closed")
                              : std::string("expected ',' or ')' but found '") + c + "'";
            return false;
        }
    }

    // peek() is called for its blank skipping. No blank may follow 'r', so "r 3" fails with "found
    // ' '". Digits stop adding once tag reaches m_max, so a long run cannot overflow: with m_max
    // 256, "99999" stays at 999 and is refused, and m_pos goes back to the first digit so the
    // position names the tag.
    bool token() {
        peek();
        if (m_pos < m_text.size() && m_text[m_pos] == 'r') ++m_pos;
        const size_t start = m_pos;
        long tag = 0;
        while (m_pos < m_text.size() && m_text[m_pos] >= '0' && m_text[m_pos] <= '9') {
            if (tag < m_max) tag = tag * 10 + (m_text[m_pos] - '0');
            ++m_pos;
        }
        if (m_pos == start) {
            if (m_pos >= m_text.size()) {
                m_why = "expected a stage tag at the end of the text";
            } else {
                m_why = std::string("expected a stage tag but found '") + m_text[m_pos] + "'";
            }
            return false;
        }
        if (tag >= m_max) {
            m_pos = start;
            m_why = "a stage tag must be below " + std::to_string(m_max);
            return false;
        }
        return true;
    }

    // m_pos is 0-based, so 1 is added: in "2(1" the check ends at m_pos 3, giving "a '(' is not
    // closed at character 4".
    bool fail(std::string& why) {
        why = m_why + " at character " + std::to_string(m_pos + 1);
        return false;
    }

    const std::string& m_text;
    const long m_max;
    size_t m_pos = 0;
    std::string m_why;
};

}  // namespace

bool TaskDependence::checkSyntax(const std::string& text, int max, std::string& why) {
    if (text.find_first_not_of(" \t") == std::string::npos) {
        why = "the text is empty";
        return false;
    }
    SyntaxCheck check(text, max);
    return check.text(why);
}

TaskDependence::Ptr TaskDependence::parseStrict(const std::string& text, int max, std::string& why) {
    if (!checkSyntax(text, max, why)) return nullptr;
    // load writes into its text, so it gets a writable NUL-terminated copy. The refused flag
    // catches what the grammar cannot see, such as a back-reference with no target or a
    // self-dependency.
    std::vector<char> buf(text.begin(), text.end());
    buf.push_back('\0');
    bool refused = false;
    Ptr root = load(buf.data(), nullptr, max, &refused);
    if (!root || refused) {
        why = "an expression is refused (see the message before)";
        return nullptr;
    }
    return root;
}

std::vector<const TaskDependence*> TaskDependence::segmentNodes(const Ptr& first) {
    std::vector<const TaskDependence*> nodes;
    std::vector<const TaskDependence*> stack;
    // The walk starts from every head on the segment's m_pNext chain. m_pNextGroup is not
    // followed, so the next segment is left out, and the seen set lists a node shared by several
    // heads once.
    for (auto head = first; head; head = head->m_pNext) stack.push_back(head.get());
    std::set<const TaskDependence*> seen;
    while (!stack.empty()) {
        const TaskDependence* n = stack.back();
        stack.pop_back();
        if (!seen.insert(n).second) continue;
        nodes.push_back(n);
        for (const auto& d : n->m_vDepends) {
            if (d) stack.push_back(d.get());
        }
    }
    return nodes;
}

}  // namespace sorv
