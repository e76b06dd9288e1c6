// Users and their tokens, and answers no etcd gives, against the in-memory etcd of three
// members (members_fixture.h): an outage that spends the allowance and shows no password.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/fleet/members_fixture.h"
#include "tests/testing/log_capture.h"
#include "vornd/http/http.h"

namespace vornd {
namespace {

using testing::FleetMembers;
using testing::MemoryEtcd;

// A user logs in once and keeps the token; a token etcd no longer takes is renewed once; a
// wrong password, or none on an etcd that wants one, is an outage that spends the allowance and
// never shows the password.
TEST_F(FleetMembers, UsersLogInOnceRenewExpiredTokensAndShowNoPassword) {
    const std::string password = "fleet-password-that-must-not-show";
    testing::LogCapture log(tmp_);
    etcd_.users["root"] = password;
    settings_.set(&Config::FLEET_USER, std::string("root"));
    settings_.set(&Config::FLEET_PASSWORD, password);
    ASSERT_TRUE(init_fleet_client().empty());
    for (int i = 0; i < 3; ++i) EXPECT_EQ(fleet_claim_request(), FleetClaim::granted);
    EXPECT_EQ(etcd_.count("/v3/auth/authenticate"), 1);
    etcd_.expire_tokens();
    EXPECT_EQ(fleet_claim_request(), FleetClaim::granted);
    EXPECT_EQ(etcd_.count("/v3/auth/authenticate"), 2);
    EXPECT_EQ(stored_count(), 4);

    struct Case {
        const char* what;
        std::optional<std::string> user, password;
        const char* said;
    };
    const Case cases[] = {
        {"wrong password", "root", "wrong", "authentication refused (HTTP 400): etcdserver"},
        {"no user", std::nullopt, std::nullopt, "user name is empty"},
    };
    for (const Case& c : cases) {
        settings_.set(&Config::FLEET_USER, c.user);
        settings_.set(&Config::FLEET_PASSWORD, c.password);
        ASSERT_TRUE(init_fleet_client().empty());
        testing::reset_state();
        EXPECT_EQ(fleet_claim_request(), FleetClaim::granted_offline) << c.what;
        FleetReport r = report();
        EXPECT_FALSE(r.etcd_up) << c.what;
        ASSERT_TRUE(r.last_error.is_string()) << c.what;
        EXPECT_NE(r.last_error.get<std::string>().find(c.said), std::string::npos) << r.last_error;
        save_usage();
        for (const std::string& text : {json_text(r.last_error), health(), status(), metrics(),
                                        testing::read_file(config.USAGE_FILE)})
            EXPECT_EQ(text.find(password), std::string::npos) << c.what;
    }
    EXPECT_EQ(stored_count(), 4);
    std::string said = log.text();
    EXPECT_NE(said.find("fleet etcd failing: http://127.0.0.1:2371: authentication refused"),
              std::string::npos)
        << said;
    EXPECT_EQ(said.find(password), std::string::npos) << said;
}

// Answers no etcd gives, 200 or not: each is recorded, bounded, and makes the claim one of the
// allowance; once etcd answers well again what was sent meanwhile is added.
TEST_F(FleetMembers, AnswersThatCantBeRightAreRecordedAndTheClaimGoesOffline) {
    auto b64 = [](const std::string& text) { return base64_encode(text); };
    auto range_of = [&](const std::string& k, const std::string& value) {
        return json_text(
            Json{{"kvs",
                  Json::array({{{"key", b64(k)}, {"mod_revision", "3"}, {"value", b64(value)}}})}});
    };
    struct Case {
        const char* what;
        long status;
        std::string body;
        const char* said;
    };
    const Case cases[] = {
        {"no JSON", 200, "{", "parse"},
        {"not an object", 200, "[1]", "not a JSON object"},
        {"value no JSON", 200, range_of(key(), "twelve"), "counter value"},
        {"another key", 200, range_of("/x", R"({"count": 1})"), "another key"},
        {"an error answer", 503, R"({"error": "etcdserver: leader changed", "code": 14})",
         "HTTP 503: etcdserver: leader changed"},
        {"a long error", 500, json_text(Json{{"message", std::string(10000, 'x')}}), "HTTP 500"},
    };
    settings_.set(&Config::FLEET_OFFLINE_REQUESTS, 20);
    settings_.set(&Config::REQUESTS_LIMIT, 0);
    int64_t sent = 0;
    for (const Case& c : cases) {
        etcd_.spoil = [&](std::string_view path) -> std::optional<EtcdReply> {
            if (path != "/v3/kv/range") return std::nullopt;
            EtcdReply reply;
            reply.answered = true;
            reply.status = c.status;
            reply.body = c.body;
            return reply;
        };
        EXPECT_EQ(fleet_claim_request(), FleetClaim::granted_offline) << c.what;
        ++sent;
        FleetReport r = report();
        EXPECT_FALSE(r.etcd_up) << c.what;
        ASSERT_TRUE(r.last_error.is_string()) << c.what;
        EXPECT_NE(r.last_error.get<std::string>().find(c.said), std::string::npos)
            << c.what << ": " << r.last_error;
        EXPECT_LE(r.last_error.get<std::string>().size(), 4096u) << c.what;
    }
    etcd_.spoil = nullptr;
    EXPECT_TRUE(fleet_sync());
    EXPECT_EQ(stored_count(), sent);
    EXPECT_EQ(report().pending_requests, 0);
    EXPECT_TRUE(report().etcd_up);
}

}  // namespace
}  // namespace vornd
