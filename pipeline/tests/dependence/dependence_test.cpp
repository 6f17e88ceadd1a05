#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "log_capture.h"
#include "TaskDependence.h"

using sorv::TaskDependence;

namespace {

// Renders a node as "tag(dep,dep)", back-references as "r<tag>".
std::string node(const TaskDependence::Ptr& n) {
    std::string s = (n->m_iRefTag >= 0 ? "r" : "") + std::to_string(n->m_iTaskTag);
    if (!n->m_vDepends.empty()) {
        s += "(";
        for (size_t i = 0; i < n->m_vDepends.size(); ++i) s += (i ? "," : "") + node(n->m_vDepends[i]);
        s += ")";
    }
    return s;
}

// Renders everything reachable from the root: expressions of one group
// joined by "|", groups by ";". An empty root renders as "".
std::string render(TaskDependence::Ptr root) {
    std::string s;
    for (auto group = root; group; group = group->m_pNextGroup) {
        if (group != root) s += ";";
        for (auto e = group; e; e = e->m_pNext) s += (e == group ? "" : "|") + node(e);
    }
    return s;
}

struct Parsed {
    TaskDependence::Ptr root;
    int count = -1;
};

// Parses a copy of `text` and checks that the parser gives it back unchanged.
Parsed parse(const std::string& text, int max = 256) {
    std::vector<char> buf(text.begin(), text.end());
    buf.push_back('\0');
    Parsed p;
    p.root = TaskDependence::load_dependence(buf.data(), &p.count, max);
    EXPECT_EQ(std::string(buf.data()), text) << "text changed while parsing";
    return p;
}

struct Case {
    const char* text;
    const char* shape;  // render() of the result
    int count;
};

TEST(Dependence, ParsesWellFormedTexts) {
    const Case cases[] = {
        {"5", "5", 1},
        {"2(1)", "2(1)", 1},
        {"1(2,3)", "1(2,3)", 1},
        {"1(2(3),4)", "1(2(3),4)", 1},
        {"4(3(1),2(1))", "4(3(1),2(1))", 1},
        {"3(1)|4(1)", "3(1)|4(1)", 1},
        {"3(1)|4(3)", "3(1)|4(3(1))", 1},    // a head that later expressions depend on
        {"1;2", "1;2", 2},
        {"2(1);r2(1)", "2(1);r2(1)", 2},
        {"1,2", "1", 1},             // a "," at the outer level ends the expression
        {"", "0", 1},                // the empty text is the token 0
        {" 7", "7", 1},              // leading blanks before a tag
        {"255", "255", 1},
        {"-1|2", "2", 1},            // failed first expression: the next one is the root
        {"2|-1|3", "2;3", 1},        // after a failure the chain restarts as a new group
        {"2|-1|3|4", "2;3|4", 1},
        {"1;-2|3;4", "1", 3},        // a later segment whose first expression fails is cut off
        {"256", "", 1},
        {"-3", "", 1},
    };
    for (const auto& c : cases) {
        Parsed p = parse(c.text);
        EXPECT_EQ(render(p.root), c.shape) << "text " << c.text;
        EXPECT_EQ(p.count, c.count) << "text " << c.text;
    }
}

TEST(Dependence, TagsAreBoundedByMax) {
    EXPECT_EQ(render(parse("9", 10).root), "9");
    EXPECT_EQ(render(parse("10", 10).root), "");
    EXPECT_EQ(render(parse("99999999999999999999", 256).root), "");
}

TEST(Dependence, PlainTagNamesOneNodePerSegment) {
    Parsed p = parse("3(1)|4(1);5(1)");
    auto three = p.root;
    auto four = three->m_pNext;
    ASSERT_TRUE(four);
    EXPECT_EQ(three->m_vDepends[0], four->m_vDepends[0]);
    // The next segment has a table of its own.
    auto five = three->m_pNextGroup;
    ASSERT_TRUE(five);
    EXPECT_NE(five->m_vDepends[0], three->m_vDepends[0]);
    EXPECT_FALSE(four->m_pNextGroup);

    // A tag heading a second expression is the same node: its list grows,
    // and the chain lists it once (linking it twice would make a loop).
    EXPECT_EQ(render(parse("1(2)|1(3)").root), "1(2,3)");
    EXPECT_EQ(render(parse("2(1)|3(1)|2(4)").root), "2(1,4)|3(1)");
    EXPECT_EQ(render(parse("2|-1|2|3").root), "2;3");
}

TEST(Dependence, BackReferencesChainThroughThePreviousSegment) {
    Parsed p = parse("2(1);r2(1)|r2");
    auto two = p.root;
    auto first = two->m_pNextGroup;
    ASSERT_TRUE(first);
    auto second = first->m_pNext;
    ASSERT_TRUE(second);
    EXPECT_EQ(first->m_iRefTag, 2);
    // Node 2 of the previous segment links to the newest back-reference, which
    // links to the one before it.
    EXPECT_EQ(two->m_wpLink.lock(), second);
    EXPECT_EQ(second->m_wpLink.lock(), first);
    EXPECT_FALSE(first->m_wpLink.lock());
}

TEST(Dependence, RefusesUnsoundExpressionsWithAnError) {
    struct Bad {
        const char* text;
        const char* shape;
        const char* message;
    };
    const Bad cases[] = {
        {"1(1)", "", "would depend on itself"},
        {"1(2(1))", "", "would depend on itself"},
        {"1(2(3(2)))", "", "would depend on itself"},
        {"2(1)|1(2)", "2(1)", "would depend on itself"},      // cycle across expressions
        {"2(1)|3(2)|1(3)", "2(1)|3(2(1))", "would depend on itself"},
        {"1(-2)", "", "cannot be read"},
        {"1(300)", "", "cannot be read"},
        {"1(2,300)|3", "3", "cannot be read"},
        {"1(2", "", "no closing ')'"},
        {"1(2(3)", "", "no closing ')'"},
        {"1(2,", "", "no closing ')'"},
        {"1(2|3)", "3", "no closing ')'"},
        {"r1", "", "back-reference r1"},
        {"2;r5", "2", "back-reference r5"},
    };
    for (const auto& c : cases) {
        sorv_test::LogCapture log;
        Parsed p = parse(c.text);
        EXPECT_EQ(render(p.root), c.shape) << "text " << c.text;
        EXPECT_TRUE(log.contains("[sorv][error]Dependence: ")) << "text " << c.text << "\n" << log.text();
        EXPECT_TRUE(log.contains(c.message)) << "text " << c.text << "\n" << log.text();
    }
}

TEST(Dependence, RefusedExpressionLeavesNoPartialNodes) {
    // The refused first expression made node 1 depend on 2; a later mention
    // of node 1 must not carry that edge.
    EXPECT_EQ(render(parse("1(2,300)|3(1)").root), "3(1)");
    EXPECT_EQ(render(parse("1(2(1))|3(1)|4(2)").root), "3(1)|4(2)");
    // A refused back-reference leaves the previous segment's link as it was.
    Parsed p = parse("2;r2|r2(r9)");
    auto two = p.root;
    auto ref = two->m_pNextGroup;
    ASSERT_TRUE(ref);
    EXPECT_EQ(two->m_wpLink.lock(), ref);
}

TEST(Dependence, DeepNestingIsRefusedWithoutExhaustingTheStack) {
    std::string deep;
    for (int i = 0; i < 100000; ++i) deep += "r1(";
    sorv_test::LogCapture log;
    EXPECT_FALSE(parse("1;" + deep).root->m_pNextGroup);
    EXPECT_TRUE(log.contains("nested deeper than"));
    EXPECT_EQ(log.lines().size(), 1u) << "one refusal, one message";

    // Nesting as deep as there are tags is accepted.
    std::string chain, close;
    for (int t = 255; t > 0; --t) {
        chain += std::to_string(t) + "(";
        close += ")";
    }
    Parsed p = parse(chain + "0" + close);
    int depth = 0;
    for (auto n = p.root; n; n = n->m_vDepends.empty() ? nullptr : n->m_vDepends[0]) ++depth;
    EXPECT_EQ(depth, 256);
}

TEST(Dependence, NullTextGivesNothing) {
    int count = 5;
    EXPECT_FALSE(TaskDependence::load_dependence(nullptr, &count, 256));
    EXPECT_EQ(count, 0);
    EXPECT_FALSE(TaskDependence::load_dependence(nullptr, nullptr, 256));
}

TEST(Dependence, SetupReportsWhereParsingStopped) {
    TaskDependence::Table current(256), previous(256);
    char text[] = "1(2(3),4),9";
    char* end = nullptr;
    auto n = TaskDependence::setup_dependence(text, &end, current, previous);
    ASSERT_TRUE(n);
    EXPECT_STREQ(end, ",9");
    char bare[] = "6)";
    EXPECT_TRUE(TaskDependence::setup_dependence(bare, &end, current, previous));
    EXPECT_EQ(end, bare + 1);
    char last[] = "6";
    EXPECT_TRUE(TaskDependence::setup_dependence(last, &end, current, previous));
    EXPECT_EQ(end, nullptr);
}

}  // namespace
