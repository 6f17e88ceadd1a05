// sorv::TaskDependence: one node of a parsed dependence text, the [System]
// graph value that says which stage takes its input from which.
//
// Text form (tags are decimal stage tags):
//   text       := segment { ";" segment }
//   segment    := expression { "|" expression }
//   expression := token [ "(" expression { "," expression } ")" ]
//   token      := tag | "r" tag          (r: back-reference to the previous segment)
// "2(1)" says stage 1 feeds stage 2; "4(3(1),2(1))" joins 1 -> 3, 1 -> 2,
// 3 -> 4, 2 -> 4 (a plain tag names the same node throughout its segment).
//
// The text comes from outside (remote requests), so every expression is
// checked: a tag outside [0, max), a back-reference without a node in the
// previous segment, a dependency that fails, a "(" without its ")", nesting
// deeper than kMaxNesting and a dependency that would make a stage depend on
// itself (directly or through its own dependencies) all refuse the whole
// expression; the parsed nodes then never form a cycle, so walking
// `m_vDepends` always ends.
//
// Nodes are owned through shared pointers; a parsed tree lives as long as its
// root is held. Not thread-safe: one parse or walk per tree at a time.
#pragma once

#include <memory>
#include <string>
#include <vector>

namespace sorv {

class TaskDependence : public std::enable_shared_from_this<TaskDependence> {
public:
    using Ptr = std::shared_ptr<TaskDependence>;
    // Tag table of one segment: entry t is the node of plain tag t, or empty.
    using Table = std::vector<Ptr>;

    // Deepest nesting of parentheses accepted.
    static constexpr int kMaxNesting = 256;

    TaskDependence();
    virtual ~TaskDependence();

    // Parses the whole text. Returns the first expression of the first
    // segment that parsed (the root), or empty when no expression parsed or
    // `text` is null. `count`, when not null, receives the number of
    // segments (0 for a null text). `max` bounds the tags (the executor
    // passes 256). `text` is written to while parsing and restored: it is
    // byte-for-byte the same when the call returns. A refused expression
    // leaves no trace in the nodes of the other expressions. The nodes live
    // as long as some copy of the returned root does (holding only an inner
    // node is not enough: its links are cleared when the root goes).
    static Ptr load_dependence(char* text, int* count, int max);

    // Parses one expression starting at `text` (up to the next NUL) against
    // the tag tables of the current and the previous segment. `end`, when
    // not null, receives where parsing stopped: at the "," or ")" after a
    // bare token, after the ")" of a dependency list, or null at the end of
    // the text; it is left alone on failure. Empty result: the expression is
    // refused (see the header comment). A refused expression may leave nodes
    // it created in `current`; load_dependence undoes them.
    static Ptr setup_dependence(char* text, char** end, Table& current, Table& previous);

    // The executor's parse: the text must follow the grammar above to its
    // end (blanks around tags allowed, tags below `max`, no empty text), and
    // every expression must be accepted. Returns the root, or empty with
    // `why` saying what is wrong and where (1-based character position).
    // load_dependence, by contrast, reads a token without digits as tag 0,
    // ignores what follows a top-level "," and skips refused expressions.
    static Ptr parseStrict(const std::string& text, int max, std::string& why);

    // Every node reachable from the heads of the segment that `first`
    // begins (its "|" chain) through their dependencies, each once.
    static std::vector<const TaskDependence*> segmentNodes(const Ptr& first);

    int m_iTaskTag;
    int m_iRefTag;                         // back-reference tag, -1 for a plain token
    std::vector<Ptr> m_vDepends;           // stages this stage takes input from, in text order
    Ptr m_pNext;                           // next expression of the same segment ("|")
    Ptr m_pNextGroup;                      // first expression of the next segment (";")
    std::weak_ptr<TaskDependence> m_wpLink; // back-reference chain across segments

private:
    // load_dependence; `refused` (when not null) becomes true when an
    // expression was refused.
    static Ptr load(char* text, int* count, int max, bool* refused);
    // Grammar check of parseStrict.
    static bool checkSyntax(const std::string& text, int max, std::string& why);
    // `reported` becomes true once a refusal has been logged.
    static Ptr parseExpression(char* text, char** end, Table& current, Table& previous, int depth, bool& reported);
    static Ptr makeNode(const char* token, Table& current, Table& previous, bool& reported);
    // True when `to` is `from` or one of its dependencies, at any depth.
    static bool reaches(const Ptr& from, const TaskDependence* to);
};

}  // namespace sorv
