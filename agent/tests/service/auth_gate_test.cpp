// Ownership of resources through the gate functions, the operator's record
// checks and the auth service's address. Token exchanges with the auth
// service are tested against the running agent (auth_test.py).
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "auth/agent_auth.h"
#include "auth/agent_auth_impl.h"

using namespace quor::agent;

namespace {

// Every caller is marked AUTH_VALID, so only the token tells two callers apart.
std::shared_ptr<AuthData> caller(const std::string& token) {
    auto record = std::make_shared<AuthData>();
    record->credential_ = token;
    record->auth_state_ = AUTH_VALID;
    return record;
}

// The operator the gate calls go through.
const std::shared_ptr<AuthOp>& gate() {
    // Built once, on first use, and shared by every test and thread in this file, so records
    // outlive a test; each test therefore uses resource ids of its own.
    static const std::shared_ptr<AuthOp> op = std::make_shared<AuthOpImplV1>(nullptr);
    return op;
}

TEST(Ownership, OnlyTheRecordedTokenOwnsAResource) {
    const auto alice = caller("alice-token");
    const auto bob = caller("bob-token");
    // A resource that was never recorded has no owner, so no token owns it.
    EXPECT_FALSE(checkResourceOwnerShip(gate(), alice, "p-never-recorded"));

    ASSERT_TRUE(setResourceOwnerShip(gate(), alice, "p1"));
    EXPECT_TRUE(checkResourceOwnerShip(gate(), alice, "p1"));
    EXPECT_FALSE(checkResourceOwnerShip(gate(), bob, "p1"));
    // The tokens differ only in letter case.
    EXPECT_FALSE(checkResourceOwnerShip(gate(), caller("alice-TOKEN"), "p1"));  // exact comparison

    // Only the owner removes the record; a refused removal keeps it.
    EXPECT_FALSE(removeResource(gate(), bob, "p1"));
    EXPECT_TRUE(checkResourceOwnerShip(gate(), alice, "p1"));
    EXPECT_TRUE(removeResource(gate(), alice, "p1"));
    EXPECT_FALSE(checkResourceOwnerShip(gate(), alice, "p1"));
    // After the owner's removal there is no record left, so a second removal fails.
    EXPECT_FALSE(removeResource(gate(), alice, "p1"));

    // Recording an owned resource again replaces its owner.
    ASSERT_TRUE(setResourceOwnerShip(gate(), alice, "p2"));
    ASSERT_TRUE(setResourceOwnerShip(gate(), bob, "p2"));
    EXPECT_TRUE(checkResourceOwnerShip(gate(), bob, "p2"));
    EXPECT_FALSE(checkResourceOwnerShip(gate(), alice, "p2"));
    EXPECT_TRUE(removeResource(gate(), bob, "p2"));
}

TEST(Ownership, RecordsWithoutTokenOrIdAreRefused) {
    // The three kinds of bad input are a null record, an empty token and an empty resource id.
    const std::shared_ptr<AuthData> none;
    const auto empty = caller("");
    const auto alice = caller("alice-token");
    EXPECT_FALSE(setResourceOwnerShip(gate(), none, "p3"));
    EXPECT_FALSE(setResourceOwnerShip(gate(), empty, "p3"));
    EXPECT_FALSE(setResourceOwnerShip(gate(), alice, ""));
    EXPECT_FALSE(checkResourceOwnerShip(gate(), none, "p3"));
    EXPECT_FALSE(checkResourceOwnerShip(gate(), empty, "p3"));
    EXPECT_FALSE(removeResource(gate(), none, "p3"));
    EXPECT_FALSE(removeResource(gate(), empty, "p3"));
    EXPECT_FALSE(doAuth(gate(), nullptr, alice));
    EXPECT_FALSE(setResourceOwnerShip(nullptr, alice, "p3"));

    AuthOpImplV1 op(nullptr);
    // The 7 shows that getRight overwrites right with -1 even when it fails.
    int right = 7;
    EXPECT_FALSE(op.getRight(alice, "p3", right));
    EXPECT_EQ(right, -1);
    AuthState verdict = AUTH_VALID;
    // The failed check also marks the record itself AUTH_INVALID.
    EXPECT_FALSE(op.doAuth(alice, verdict));  // no authenticator
    EXPECT_EQ(alice->auth_state_, AUTH_INVALID);
    EXPECT_FALSE(op.getCredential(nullptr, alice));
    EXPECT_FALSE(op.setCredential(alice, nullptr));
    EXPECT_EQ(op.readMetaData(nullptr, PELM_SESSION_HEADER), "");
}

TEST(Ownership, ConcurrentCallersOfOneOperator) {
    std::vector<std::thread> threads;
    std::atomic<int> failures{0};
    for (int t = 0; t < 8; ++t) {
        // Ids are "thread-iteration", so no two threads touch the same record; each thread's
        // "other" holds the next thread's token, so thread 7 tries token-0.
        threads.emplace_back([&, t] {
            const auto me = caller("token-" + std::to_string(t));
            const auto other = caller("token-" + std::to_string((t + 1) % 8));
            for (int i = 0; i < 200; ++i) {
                const std::string id = std::to_string(t) + "-" + std::to_string(i);
                if (!setResourceOwnerShip(gate(), me, id)) ++failures;
                if (!checkResourceOwnerShip(gate(), me, id) || checkResourceOwnerShip(gate(), other, id)) ++failures;
                // The other caller's removal must fail before the owner's succeeds; the reverse
                // order would let a second removal fail for the wrong reason.
                if (removeResource(gate(), other, id) || !removeResource(gate(), me, id)) ++failures;
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(failures.load(), 0);
}

TEST(AuthUrl, SettingThenEnvironmentOnlyWithAuthOn) {
    const struct {
        bool auth;
        const char* url;
        const char* host;
        const char* port;
        const char* expected;
    } cases[] = {
        {false, "http://a:1", "h", "2", ""},
        {true, "http://a:1/", "h", "2", "http://a:1/"},
        {true, "", "h", "2", "http://h:2"},
        {true, "", "h", nullptr, ""},
        {true, "", nullptr, nullptr, ""},
    };
    for (const auto& c : cases) {
        // The last argument, 1, makes setenv overwrite what an earlier case set.
        c.host ? setenv("AUTH_SERVICE_HOST", c.host, 1) : unsetenv("AUTH_SERVICE_HOST");
        c.port ? setenv("AUTH_SERVICE_PORT", c.port, 1) : unsetenv("AUTH_SERVICE_PORT");
        const AuthSettings settings{c.auth, c.url};
        EXPECT_EQ(getAuthUrl(settings), c.expected) << c.auth << " " << c.url;
        // Without authentication there is no operator: no gate is asked.
        EXPECT_EQ(makeAuthOp(settings) != nullptr, c.auth) << c.auth << " " << c.url;
    }
    // The variables are cleared so that later tests do not see the last case's values.
    unsetenv("AUTH_SERVICE_HOST");
    unsetenv("AUTH_SERVICE_PORT");
}

}  // namespace
