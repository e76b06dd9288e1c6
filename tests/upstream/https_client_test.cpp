/*
 * Exercises the upstream HTTP client, upstream_get, against CannedServer listeners on this machine
 * that answer with fixed bytes. Each test calls upstream_get with a URL, key, time-out and trust
 * anchors, then checks the returned UpstreamAnswer (answered, status, body, error and exchange
 * instants). Some tests also check what the server saw, its recorded requests or its connection
 * count. A connection count of zero is how a test shows a request was refused before any socket
 * was opened. The client is set up once for the whole suite.
 */
#include <gtest/gtest.h>

#include <chrono>

#include <sys/stat.h>

#include "tests/testing/fixture.h"
#include "tests/upstream/canned_server.h"
#include "vornd/upstream/upstream.h"

namespace vornd {
namespace {

using testing::CannedServer;
using testing::closed_port;
using testing::http_answer;

class HttpsClientTest : public ::testing::Test {
  protected:
    // Runs once before the first test of the suite, not before each test, so every test shares one
    // client setup.
    static void SetUpTestSuite() { init_upstream_client(); }
};

std::string url_to(const std::string& host, int port, const std::string& path = "/time") {
    return "http://" + host + ":" + std::to_string(port) + path;
}

// Measures on std::chrono::steady_clock rather than the daemon's clock, so elapsed time stays real
// even while a FakeClock is installed.
double seconds_of(const std::function<void()>& work) {
    auto start = std::chrono::steady_clock::now();
    work();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

TEST_F(HttpsClientTest, SendsOneGetWithTheKeyAndReturnsStatusAndBody) {
    CannedServer server(http_answer(200, R"({"vorn_time": "2024-01-01T00:00:00Z"})"));
    UpstreamAnswer answer = upstream_get(url_to("127.0.0.1", server.port()), "k-123", 5.0, {});
    ASSERT_TRUE(answer.answered) << answer.error;
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(answer.body, R"({"vorn_time": "2024-01-01T00:00:00Z"})");
    ASSERT_EQ(server.requests().size(), 1u);
    const std::string request = server.requests()[0];
    // rfind at position 0 is a prefix test: the request line must open the request.
    EXPECT_EQ(request.rfind("GET /time HTTP/1.1\r\n", 0), 0u) << request;
    // The CRLF on both sides makes this match a whole header line, not text inside another header.
    EXPECT_NE(request.find("\r\nx-api-key: k-123\r\n"), std::string::npos) << request;
}

// The exchange's instants: from curl's own timings against the clock read around the call. When
// the caller's clock moved on more than curl measured (the thread was held up before or after
// curl's timing), the exchange widens by the difference, so that it holds the true one either way.
TEST_F(HttpsClientTest, TheExchangeWidensByTimeTheCallTookBeyondCurls) {
    for (double held_up : {0.0, 0.5}) {
        // The caller's clock starts at monotonic 100.0, so sent_mono is checked against that
        // value.
        testing::FakeClock clock(100.0, 1'780'000'000'000'000);
        CannedServer server(http_answer(200, "{}"));
        // Moves the caller's clock on by held_up while the server handles the request, a delay
        // that curl's own timings do not see.
        if (held_up > 0) server.on_request([&] { set_fake_clock(100.0 + held_up, 0); });
        UpstreamAnswer answer = upstream_get(url_to("127.0.0.1", server.port()), "k", 5.0, {});
        ASSERT_TRUE(answer.answered) << answer.error;
        ASSERT_TRUE(answer.sent_mono && answer.first_byte_mono);
        EXPECT_GE(*answer.sent_mono, 100.0);
        EXPECT_LT(*answer.sent_mono, 100.0 + 0.2) << held_up;
        // With held_up 0.5 the round trip must fall in [0.3, 0.7); with 0.0, in [-0.2, 0.2). The
        // 0.2 margin absorbs real elapsed time.
        double round_trip = *answer.first_byte_mono - *answer.sent_mono;
        EXPECT_GE(round_trip, held_up - 0.2) << held_up;
        EXPECT_LT(round_trip, held_up + 0.2) << held_up;
    }
}

// Plain http goes out only to this machine; everything else is refused before any connection.
// 0.0.0.0 reaches the local listener on Linux, so a guard that let it through would show up as a
// connection.
TEST_F(HttpsClientTest, PlainHttpOnlyToLoopbackHosts) {
    CannedServer v4(http_answer(204, ""));
    CannedServer v6(http_answer(204, ""), /*ipv6=*/true);
    struct Case {
        std::string url;
        bool allowed;
    };
    const Case cases[] = {
        {url_to("127.0.0.1", v4.port()), true},
        {url_to("localhost", v4.port()), true},
        {url_to("LocalHost", v4.port()), true},
        {url_to("[::1]", v6.port()), true},
        {url_to("0.0.0.0", v4.port()), false},
        {url_to("127.0.0.1@0.0.0.0", v4.port()), false},
        {url_to("[::ffff:0.0.0.0]", v4.port()), false},
        {"http://time.vorn.example/time", false},
        {"http://localhost.vorn.example/time", false},
    };
    // Counts only the allowed cases, each of which should open exactly one connection.
    int expected_connections = 0;
    for (const Case& c : cases) {
        UpstreamAnswer answer = upstream_get(c.url, "key", 5.0, {});
        if (c.allowed) {
            ++expected_connections;
            EXPECT_TRUE(answer.answered) << c.url << ": " << answer.error;
            EXPECT_EQ(answer.status, 204) << c.url;
        } else {
            EXPECT_FALSE(answer.answered) << c.url;
            EXPECT_NE(answer.error.find("plain http is refused"), std::string::npos)
                << c.url << ": " << answer.error;
        }
    }
    // Summed over both listeners, so a refused case that still connected anywhere makes the total
    // too high.
    EXPECT_EQ(v4.connections() + v6.connections(), expected_connections);
}

TEST_F(HttpsClientTest, RefusesOtherSchemesAndUnreadableUrls) {
    CannedServer server(http_answer(200, "{}"));
    const std::string port = std::to_string(server.port());
    const std::string bad_scheme[] = {
        "ftp://127.0.0.1:" + port + "/time",
        "gopher://127.0.0.1:" + port + "/time",
        "dict://127.0.0.1:" + port + "/time",
        "file:///etc/hostname",
    };
    for (const std::string& url : bad_scheme) {
        UpstreamAnswer answer = upstream_get(url, "key", 5.0, {});
        EXPECT_FALSE(answer.answered) << url;
        EXPECT_NE(answer.error.find("unsupported upstream URL scheme"), std::string::npos)
            << answer.error;
    }
    // An empty string, a URL with no scheme, a scheme with no host and an unclosed IPv6 bracket
    // must each be rejected as unreadable.
    for (const char* url : {"", "127.0.0.1/time", "http://", "https://[::1/time"}) {
        UpstreamAnswer answer = upstream_get(url, "key", 5.0, {});
        EXPECT_FALSE(answer.answered) << url;
        EXPECT_NE(answer.error.find("bad upstream URL"), std::string::npos) << answer.error;
    }
    // Zero across both loops shows that every rejection happened before connecting.
    EXPECT_EQ(server.connections(), 0);
}

TEST_F(HttpsClientTest, UnreachablePortGivesADescription) {
    UpstreamAnswer answer = upstream_get(url_to("127.0.0.1", closed_port()), "key", 5.0, {});
    EXPECT_FALSE(answer.answered);
    // Status stays 0 when no HTTP answer arrived.
    EXPECT_EQ(answer.status, 0);
    EXPECT_NE(answer.error.find("connect"), std::string::npos) << answer.error;
}

TEST_F(HttpsClientTest, RedirectIsTheFinalAnswer) {
    CannedServer target(http_answer(200, "{}"));
    // The Location points at a live target, so a client that followed the redirect would connect
    // there.
    CannedServer server(
        http_answer(301, "", "Location: " + url_to("127.0.0.1", target.port()) + "\r\n"));
    UpstreamAnswer answer = upstream_get(url_to("127.0.0.1", server.port()), "key", 5.0, {});
    ASSERT_TRUE(answer.answered) << answer.error;
    EXPECT_EQ(answer.status, 301);
    // No connection to the target shows the 301 was returned as the answer, not followed.
    EXPECT_EQ(target.connections(), 0);
}

TEST_F(HttpsClientTest, BodySizeIsCapped) {
    const std::string at_cap(kMaxUpstreamBodyBytes, 'x');
    const std::string over_cap(kMaxUpstreamBodyBytes + 1, 'x');
    // No Content-Length, and the connection closes after the body, so the size is known only once
    // the bytes arrive.
    const std::string unsized = "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n";
    struct Case {
        std::string name;
        std::string answer;
        bool accepted;
        long status;
    };
    // The last case shows an over-cap body does not make a 503 answer fail: it still comes back
    // answered with status 503.
    const Case cases[] = {
        {"exactly the cap", http_answer(200, at_cap), true, 200},
        {"one byte over, sized", http_answer(200, over_cap), false, 0},
        {"one byte over, unsized", unsized + over_cap, false, 0},
        {"over the cap on a 503", http_answer(503, over_cap), true, 503},
    };
    for (const Case& c : cases) {
        CannedServer server(c.answer);
        UpstreamAnswer answer = upstream_get(url_to("127.0.0.1", server.port()), "key", 10.0, {});
        EXPECT_EQ(answer.answered, c.accepted) << c.name << ": " << answer.error;
        EXPECT_EQ(answer.status, c.status) << c.name;
        // Only the at-cap 200 case has its body size checked.
        if (c.accepted && c.status == 200) {
            EXPECT_EQ(answer.body.size(), at_cap.size());
        }
        if (!c.accepted) {
            // The exact text ties the cap to 1048576 bytes, so a change to kMaxUpstreamBodyBytes
            // must change this expectation too.
            EXPECT_EQ(answer.error, "upstream body larger than 1048576 bytes") << c.name;
            EXPECT_TRUE(answer.body.empty()) << c.name;
        }
    }
}

TEST_F(HttpsClientTest, BodyCutShortIsAFailure) {
    // Content-Length promises 100 bytes but only 12 follow.
    CannedServer server("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n{\"vorn_time\"");
    UpstreamAnswer answer = upstream_get(url_to("127.0.0.1", server.port()), "key", 5.0, {});
    EXPECT_FALSE(answer.answered);
    EXPECT_FALSE(answer.error.empty());
    // A partial body is never handed back.
    EXPECT_TRUE(answer.body.empty());
}

// The time-out bounds the whole exchange, and a zero or negative one never means "wait forever".
TEST_F(HttpsClientTest, TimeOutBoundsAServerThatNeverAnswers) {
    // Both 0.0 and -5.0 must still end in a time-out rather than an unbounded wait.
    for (double timeout : {0.3, 0.0, -5.0}) {
        CannedServer server("");  // holds the connection open
        UpstreamAnswer answer;
        double took = seconds_of(
            [&] { answer = upstream_get(url_to("127.0.0.1", server.port()), "key", timeout, {}); });
        EXPECT_FALSE(answer.answered) << timeout;
        // "imeout" matches both "Timeout" and "timeout".
        EXPECT_NE(answer.error.find("imeout"), std::string::npos) << answer.error;
        // Bounded (the server would hold the connection forever), with room for a busy machine.
        EXPECT_LT(took, 10.0) << timeout;
    }
}

TEST_F(HttpsClientTest, HttpsToAPlainServerFailsVerificationOrHandshake) {
    CannedServer server(http_answer(200, "{}"));
    UpstreamAnswer answer = upstream_get(
        "https://127.0.0.1:" + std::to_string(server.port()) + "/time", "key", 1.0, {});
    EXPECT_FALSE(answer.answered);
    EXPECT_FALSE(answer.error.empty());
}

// A CA file that can't be read makes every attempt fail, naming it; the system's store is never
// used instead. Reading it never blocks, and happens once, not per attempt.
TEST_F(HttpsClientTest, UnusableCaFileFailsEveryAttemptNamingIt) {
    testing::TempDir tmp("vornd-ca");
    std::string fifo = tmp.path("ca-fifo.pem");
    // A FIFO has no writer, so a reader that opened it would block.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    testing::write_file(tmp.path("empty.pem"), "");
    ::mkdir(tmp.path("folder.pem").c_str(), 0700);
    // Four unusable paths: one that does not exist, the FIFO, an empty file and a directory.
    for (const std::string& path : {std::string("/nonexistent/ca.pem"), fifo, tmp.path("empty.pem"),
                                    tmp.path("folder.pem")}) {
        SCOPED_TRACE(path);
        TrustAnchors trust = read_trust_anchors(path);  // a FIFO would block here if opened
        // named means a path was given, even one that could not be used.
        EXPECT_TRUE(trust.named);
        EXPECT_NE(trust.error.find(path), std::string::npos) << trust.error;
        CannedServer server(http_answer(200, "{}"));
        UpstreamAnswer answer = upstream_get(
            "https://127.0.0.1:" + std::to_string(server.port()) + "/time", "key", 5.0, trust);
        EXPECT_FALSE(answer.answered);
        // The trust error comes back word for word, so the failure names the file.
        EXPECT_EQ(answer.error, trust.error);
    }
    // An empty path and no path both mean no CA file is named.
    EXPECT_FALSE(read_trust_anchors(std::string("")).named);
    EXPECT_FALSE(read_trust_anchors(std::nullopt).named);
}

// The key is a secret: no description of any failure carries it, even when it is part of the URL.
TEST_F(HttpsClientTest, KeyNeverAppearsInADescription) {
    const std::string key = "s3cret-key-value";
    CannedServer hanging("");
    const std::string query = "/time?k=" + key;
    // The key appears as a host label, as the scheme, where the port goes, and in the query sent
    // to a closed port, to a server that never answers, and over https.
    const std::string urls[] = {
        "http://" + key + ".vorn.example/time",
        key + "://127.0.0.1/time",
        "http://" + key + ":1/time",
        url_to("127.0.0.1", closed_port(), query),
        url_to("127.0.0.1", hanging.port(), query),
        "https://127.0.0.1:" + std::to_string(hanging.port()) + query,
    };
    for (const std::string& url : urls) {
        // The 0.3 s time-out keeps the two cases aimed at the server that never answers short.
        UpstreamAnswer answer = upstream_get(url, key, 0.3, {});
        EXPECT_FALSE(answer.answered) << url;
        EXPECT_FALSE(answer.error.empty()) << url;
        EXPECT_EQ(answer.error.find(key), std::string::npos) << answer.error;
    }
}

// A key with a line break would smuggle a second header into the request: it is never sent.
TEST_F(HttpsClientTest, KeyWithLineBreakIsNotSent) {
    CannedServer server(http_answer(200, "{}"));
    // The third key is built with length 7 so that its embedded NUL survives; a plain literal
    // would end at the NUL.
    const std::string keys[] = {"abc\r\nx-evil: 1", "abc\ndef", std::string("abc\0def", 7)};
    for (const std::string& key : keys) {
        UpstreamAnswer answer = upstream_get(url_to("127.0.0.1", server.port()), key, 5.0, {});
        EXPECT_FALSE(answer.answered);
        EXPECT_EQ(answer.error.find(key), std::string::npos) << answer.error;
    }
    // No connection at all shows each such key was refused before anything was sent.
    EXPECT_EQ(server.connections(), 0);
}

}  // namespace
}  // namespace vornd
