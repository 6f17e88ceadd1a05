// Ownership of resources through the gate functions, the operator's record
// checks and the auth service's address. Token exchanges with the auth
// service are tested against the running agent (auth_test.py).
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "auth/agent_auth.h"
#include "auth/agent_auth_impl.h"
#include "startup/agent_flags.h"

using namespace quor::agent;

namespace {

std::shared_ptr<AuthData> caller(const std::string& token) {
    auto record = std::make_shared<AuthData>();
    record->credential_ = token;
    record->auth_state_ = AUTH_VALID;
    return record;
}

TEST(Ownership, OnlyTheRecordedTokenOwnsAResource) {
    const auto alice = caller("alice-token");
    const auto bob = caller("bob-token");
    EXPECT_FALSE(checkResourceOwnerShip(alice, "p-never-recorded"));

    ASSERT_TRUE(setResourceOwnerShip(alice, "p1"));
    EXPECT_TRUE(checkResourceOwnerShip(alice, "p1"));
    EXPECT_FALSE(checkResourceOwnerShip(bob, "p1"));
    EXPECT_FALSE(checkResourceOwnerShip(caller("alice-TOKEN"), "p1"));  // exact comparison

    // Only the owner removes the record; a refused removal keeps it.
    EXPECT_FALSE(removeResource(bob, "p1"));
    EXPECT_TRUE(checkResourceOwnerShip(alice, "p1"));
    EXPECT_TRUE(removeResource(alice, "p1"));
    EXPECT_FALSE(checkResourceOwnerShip(alice, "p1"));
    EXPECT_FALSE(removeResource(alice, "p1"));

    // Recording an owned resource again replaces its owner.
    ASSERT_TRUE(setResourceOwnerShip(alice, "p2"));
    ASSERT_TRUE(setResourceOwnerShip(bob, "p2"));
    EXPECT_TRUE(checkResourceOwnerShip(bob, "p2"));
    EXPECT_FALSE(checkResourceOwnerShip(alice, "p2"));
    EXPECT_TRUE(removeResource(bob, "p2"));
}

TEST(Ownership, RecordsWithoutTokenOrIdAreRefused) {
    const std::shared_ptr<AuthData> none;
    const auto empty = caller("");
    const auto alice = caller("alice-token");
    EXPECT_FALSE(setResourceOwnerShip(none, "p3"));
    EXPECT_FALSE(setResourceOwnerShip(empty, "p3"));
    EXPECT_FALSE(setResourceOwnerShip(alice, ""));
    EXPECT_FALSE(checkResourceOwnerShip(none, "p3"));
    EXPECT_FALSE(checkResourceOwnerShip(empty, "p3"));
    EXPECT_FALSE(removeResource(none, "p3"));
    EXPECT_FALSE(removeResource(empty, "p3"));
    EXPECT_FALSE(doAuth(nullptr, alice));

    AuthOpImplV1 op(nullptr);
    int right = 7;
    EXPECT_FALSE(op.getRight(alice, "p3", right));
    EXPECT_EQ(right, -1);
    AuthState verdict = AUTH_VALID;
    EXPECT_FALSE(op.doAuth(alice, verdict));  // no authenticator
    EXPECT_EQ(alice->auth_state_, AUTH_INVALID);
    EXPECT_FALSE(op.getCredential(nullptr, alice));
    EXPECT_FALSE(op.setCredential(alice, nullptr));
    EXPECT_EQ(op.readMetaData(nullptr, PELM_SESSION_HEADER), "");
}

TEST(Ownership, ConcurrentCallersAndOneOperator) {
    std::vector<std::thread> threads;
    std::vector<const void*> operators(8);
    std::atomic<int> failures{0};
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&, t] {
            operators[t] = AuthOp::instance().get();
            const auto me = caller("token-" + std::to_string(t));
            const auto other = caller("token-" + std::to_string((t + 1) % 8));
            for (int i = 0; i < 200; ++i) {
                const std::string id = std::to_string(t) + "-" + std::to_string(i);
                if (!setResourceOwnerShip(me, id)) ++failures;
                if (!checkResourceOwnerShip(me, id) || checkResourceOwnerShip(other, id)) ++failures;
                if (removeResource(other, id) || !removeResource(me, id)) ++failures;
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(std::set<const void*>(operators.begin(), operators.end()).size(), 1u);
}

TEST(AuthUrl, FlagThenEnvironmentOnlyWithAuthOn) {
    const bool auth = FLAGS_auth;
    const std::string url = FLAGS_auth_url;
    const struct {
        bool auth;
        const char* flag;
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
        FLAGS_auth = c.auth;
        FLAGS_auth_url = c.flag;
        c.host ? setenv("AUTH_SERVICE_HOST", c.host, 1) : unsetenv("AUTH_SERVICE_HOST");
        c.port ? setenv("AUTH_SERVICE_PORT", c.port, 1) : unsetenv("AUTH_SERVICE_PORT");
        EXPECT_EQ(getAuthUrl(), c.expected) << c.auth << " " << c.flag;
    }
    unsetenv("AUTH_SERVICE_HOST");
    unsetenv("AUTH_SERVICE_PORT");
    FLAGS_auth = auth;
    FLAGS_auth_url = url;
}

}  // namespace
