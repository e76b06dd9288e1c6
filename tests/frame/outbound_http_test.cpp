// The ground's outbound HTTP piece on its own: what the upstream and the etcd clients lean on
// (their own tests hold their texts). The canned server is the upstream tests' loopback one.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>

#include "tests/upstream/canned_server.h"
#include "vornd/frame/outbound_http.h"

namespace vornd {
namespace {

using testing::CannedServer;
using testing::closed_port;
using testing::http_answer;

std::string url_to(int port, const std::string& path = "/p") {
    return "http://127.0.0.1:" + std::to_string(port) + path;
}

OutboundRequest request_to(const std::string& url) {
    OutboundRequest request;
    request.url = url;
    request.timeout_sec = 5.0;
    request.max_body_bytes = 1024;
    return request;
}

TEST(OutboundHttp, PostsTheBodyWithTheHeadersAndReturnsStatusAndBody) {
    CannedServer server(http_answer(201, "made"));
    OutboundRequest request = request_to(url_to(server.port(), "/v3/kv/range"));
    request.post = true;
    request.body = R"({"key":"a"})";
    request.headers = {"Content-Type: application/json", "Authorization: tok"};
    OutboundResult result = outbound_exchange(request);
    ASSERT_EQ(result.failure, OutboundResult::Failure::none) << result.error;
    EXPECT_EQ(result.status, 201);
    EXPECT_EQ(result.body, "made");
    ASSERT_EQ(server.requests().size(), 1u);
    const std::string head = server.requests()[0];
    EXPECT_EQ(head.rfind("POST /v3/kv/range HTTP/1.1\r\n", 0), 0u) << head;
    EXPECT_NE(head.find("\r\nAuthorization: tok\r\n"), std::string::npos) << head;
    EXPECT_NE(head.find("\r\nContent-Length: 11\r\n"), std::string::npos) << head;
    EXPECT_NE(head.find("\r\nUser-Agent: vornd\r\n"), std::string::npos) << head;
}

// The URL check sees the URL as parsed, and refuses before any connection; a URL that does not
// parse is refused whatever the check says.
TEST(OutboundHttp, TheUrlCheckRefusesBeforeAnyConnection) {
    CannedServer server(http_answer(200, "{}"));
    OutboundRequest request = request_to(url_to(server.port()));
    std::string seen_host;
    request.check_url = [&](const UrlParts& url) -> std::string {
        seen_host = url.host.value_or("");
        return "not this one";
    };
    OutboundResult result = outbound_exchange(request);
    EXPECT_EQ(result.failure, OutboundResult::Failure::refused);
    EXPECT_EQ(result.error, "not this one");
    EXPECT_EQ(seen_host, "127.0.0.1");

    request.url = "https://[::1/p";
    request.check_url = [](const UrlParts&) { return std::string(); };
    result = outbound_exchange(request);
    EXPECT_EQ(result.failure, OutboundResult::Failure::refused);
    EXPECT_FALSE(result.error.empty());
    EXPECT_EQ(server.connections(), 0);
}

TEST(OutboundHttp, UrlPartsNameTheDefaultPort) {
    UrlParts parts = url_parts("HTTPS://user:pw@etcd.example/v3?x=1");
    ASSERT_TRUE(parts.parsed);
    EXPECT_EQ(parts.host, "etcd.example");
    EXPECT_EQ(parts.port, "443");
    UrlParts bad = url_parts("not a url");
    EXPECT_FALSE(bad.parsed);
    EXPECT_FALSE(bad.out_of_memory);
    EXPECT_FALSE(bad.problem.empty());
}

// No exchange goes through the environment's proxy: not with ProxyUse::never, and not plain
// http with https_tunnel either.
TEST(OutboundHttp, TheEnvironmentsProxyIsNotUsed) {
    CannedServer proxy(http_answer(200, "proxy"));
    CannedServer target(http_answer(200, "direct"));
    const std::string proxy_url = url_to(proxy.port(), "");
    ::setenv("http_proxy", proxy_url.c_str(), 1);
    ::setenv("HTTPS_PROXY", proxy_url.c_str(), 1);
    ::setenv("ALL_PROXY", proxy_url.c_str(), 1);
    for (ProxyUse use : {ProxyUse::never, ProxyUse::https_tunnel}) {
        OutboundRequest request = request_to(url_to(target.port()));
        request.proxy = use;
        OutboundResult result = outbound_exchange(request);
        EXPECT_EQ(result.body, "direct") << result.error;
    }
    ::unsetenv("http_proxy");
    ::unsetenv("HTTPS_PROXY");
    ::unsetenv("ALL_PROXY");
    EXPECT_EQ(proxy.connections(), 0);
}

// Past the bound the exchange fails as too large, with curl's words; a Content-Length above it
// fails before the body only when asked.
TEST(OutboundHttp, TheBodyIsBounded) {
    for (bool declared : {false, true}) {
        CannedServer server(http_answer(200, std::string(1025, 'x')));
        OutboundRequest request = request_to(url_to(server.port()));
        request.refuse_declared_oversize = declared;
        OutboundResult result = outbound_exchange(request);
        EXPECT_EQ(result.failure, OutboundResult::Failure::too_large) << declared;
        EXPECT_TRUE(result.body.empty());
        EXPECT_EQ(result.status, 200);
        EXPECT_FALSE(result.error.empty());
    }
    CannedServer at_bound(http_answer(200, std::string(1024, 'x')));
    OutboundResult result = outbound_exchange(request_to(url_to(at_bound.port())));
    EXPECT_EQ(result.failure, OutboundResult::Failure::none) << result.error;
    EXPECT_EQ(result.body.size(), 1024u);
}

// A stream's pieces go to on_body with the status; false from it ends the exchange.
TEST(OutboundHttp, OnBodyTakesThePiecesAndCanEndTheExchange) {
    CannedServer server(http_answer(200, "line one\nline two\n"));
    OutboundRequest request = request_to(url_to(server.port()));
    std::string taken;
    long status = 0;
    request.on_body = [&](std::string_view piece, long answer_status) {
        taken += piece;
        status = answer_status;
        return true;
    };
    OutboundResult result = outbound_exchange(request);
    EXPECT_EQ(result.failure, OutboundResult::Failure::none) << result.error;
    EXPECT_EQ(taken, "line one\nline two\n");
    EXPECT_EQ(status, 200);
    EXPECT_TRUE(result.body.empty());

    request.on_body = [](std::string_view, long) { return false; };
    result = outbound_exchange(request);
    EXPECT_EQ(result.failure, OutboundResult::Failure::transfer);
}

// stop ends an exchange that would otherwise last (no whole bound, only one on silence).
TEST(OutboundHttp, StopEndsALastingExchange) {
    CannedServer hanging("");
    OutboundRequest request = request_to(url_to(hanging.port()));
    request.timeout_sec.reset();
    request.quiet_sec = 30.0;
    auto start = std::chrono::steady_clock::now();
    request.stop = [&] {
        return std::chrono::steady_clock::now() - start > std::chrono::milliseconds(300);
    };
    OutboundResult result = outbound_exchange(request);
    EXPECT_EQ(result.failure, OutboundResult::Failure::transfer);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
}

// A kept handle serves one exchange after another; a failed one leaves it usable.
TEST(OutboundHttp, AKeptHandleServesExchangeAfterExchange) {
    OutboundHandle handle;
    CannedServer server(http_answer(200, "again"));
    for (int round = 0; round < 3; ++round) {
        OutboundRequest request =
            request_to(round == 1 ? url_to(closed_port()) : url_to(server.port()));
        request.handle = &handle;
        OutboundResult result = outbound_exchange(request);
        if (round == 1) {
            EXPECT_EQ(result.failure, OutboundResult::Failure::transfer);
            EXPECT_NE(result.error.find("connect"), std::string::npos) << result.error;
        } else {
            EXPECT_EQ(result.body, "again") << result.error;
        }
    }
}

}  // namespace
}  // namespace vornd
