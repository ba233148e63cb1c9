/*
 * Tests how HubApi's GET and HEAD requests behave against a local TestHub: the Authorization
 * header a token gives, how HTTP statuses and transport failures become HubClientError or
 * URLError, which redirects each method follows, and how a stop token ends a stalled request. Each
 * test shapes the hub with addFile and addFault, clears its faults or recorded requests, sends
 * requests through a fresh client, then reads the hub's request log. The last test checks
 * HTTPResponse::getLinkURL on Link header values alone, with no hub.
 */
#include <gtest/gtest.h>

#include <thread>

#include "TestHub.h"
#include "TestSupport.h"
#include "hub/HubApi.h"

namespace hub {
namespace {

using testing::caught;
using testing::TestHub;

// Every test starts with owner/model holding config.json as "{}", so fileURL() with its default
// name resolves.
class HubRequests : public ::testing::Test {
protected:
    HubRequests() { hub.addFile(repo, "config.json", "{}"); }

    // A new client per call; the default token makes each request carry "Bearer secret", which the
    // relative redirect test expects on the followed HEAD.
    HubApi client(std::optional<std::string> token = "secret") const {
        return HubApi({.hubToken = std::move(token), .endpoint = hub.endpoint()});
    }
    std::string fileURL(const std::string& name = "config.json") const {
        return hub.endpoint() + "/owner/model/resolve/main/" + name;
    }

    TestHub hub;
    const Repo repo{"owner/model"};
};

// Per the cases, trailing whitespace and line breaks are trimmed ("abc \r\n" gives "Bearer abc"),
// a leading space is kept, and a missing token, an empty one, one with a break inside or one that
// is only a break sends no Authorization at all.
TEST_F(HubRequests, AuthorizationCarriesTheTokenWithoutLineBreaks) {
    const struct {
        std::optional<std::string> token;
        std::optional<std::string> header;
    } cases[] = {
        {std::nullopt, std::nullopt}, {"", std::nullopt},       {"abc", "Bearer abc"},
        {" abc", "Bearer  abc"},      {"abc\n", "Bearer abc"},  // as read from a token file
        {"abc \r\n", "Bearer abc"},   {"ab\ncd", std::nullopt}, {"\n", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.token ? "\"" + *c.token + "\"" : "no token");
        hub.clearRequests();
        // GET first, then HEAD, so the second recorded request is the HEAD checked below.
        client(c.token).httpGet(fileURL());
        client(c.token).httpHead(fileURL());
        const auto requests = hub.requests();
        ASSERT_EQ(requests.size(), 2u);
        for (const auto& request : requests) {
            EXPECT_EQ(request.header("Authorization"), c.header) << request.method;
        }
        EXPECT_EQ(requests[1].method, "HEAD");
        EXPECT_EQ(requests[1].header("Accept-Encoding"), "identity");
    }
}

// 304 sets the methods apart: GET throws httpStatusCode(304), while HEAD returns it as a status;
// 401 and 403 both become authorizationRequired, and 404 names the requested file.
TEST_F(HubRequests, StatusesMapToClientErrors) {
    const struct {
        int status;
        std::optional<HubClientError> get;  // none: success
        std::optional<HubClientError> head;
    } cases[] = {
        {200, std::nullopt, std::nullopt},
        {304, HubClientError::httpStatusCode(304), std::nullopt},
        {401, HubClientError::authorizationRequired(), HubClientError::authorizationRequired()},
        {403, HubClientError::authorizationRequired(), HubClientError::authorizationRequired()},
        {404, HubClientError::fileNotFound("config.json"),
         HubClientError::fileNotFound("config.json")},
        {416, HubClientError::httpStatusCode(416), HubClientError::httpStatusCode(416)},
        {500, HubClientError::httpStatusCode(500), HubClientError::httpStatusCode(500)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.status);
        // Faults are cleared each round so one case's status never answers the next case's
        // requests.
        hub.clearFaults();
        if (c.status != 200) {
            hub.addFault({.status = c.status});
        }
        for (const bool head : {false, true}) {
            const auto& expected = head ? c.head : c.get;
            try {
                if (head) {
                    EXPECT_EQ(client().httpHead(fileURL()).statusCode, c.status);
                } else {
                    EXPECT_EQ(client().httpGet(fileURL()).first, "{}");
                }
                // Reaching this line means nothing was thrown, which is right only when the case
                // expects success for this method.
                EXPECT_FALSE(expected) << (head ? "HEAD" : "GET") << " succeeded";
            } catch (const HubClientError& error) {
                // A throw the case did not expect stops this case here with the error's text.
                ASSERT_TRUE(expected) << error.what();
                EXPECT_EQ(error, *expected) << error.what();
            }
        }
    }
}

// The large file's resolve answer is a redirect to the content store: GET follows it to the body,
// HEAD returns the 302 with its location.
TEST_F(HubRequests, GetFollowsRedirectsButHeadOnlyRelativeOnes) {
    hub.addFile(repo, "weights.bin", "large content", {.large = true});
    // GET reaches the content store; HEAD stops at the hub's absolute redirect.
    const auto [body, response] = client().httpGet(fileURL("weights.bin"));
    EXPECT_EQ(body, "large content");
    EXPECT_TRUE(response.url.starts_with(hub.contentStoreEndpoint())) << response.url;

    const HTTPResponse head = client().httpHead(fileURL("weights.bin"));
    EXPECT_EQ(head.statusCode, 302);
    EXPECT_TRUE(head.value("location")->starts_with(hub.contentStoreEndpoint()));

    // Absolute even on the same host: not followed.
    hub.addFault({.method = "HEAD",
                  .pathContains = "config.json",
                  .status = 302,
                  .headers = {{"Location", fileURL("other")}}});
    // The last recorded request is still the HEAD, so the same-host absolute Location was not
    // followed.
    EXPECT_EQ(client().httpHead(fileURL()).statusCode, 302);
    EXPECT_EQ(hub.requests().back().method, "HEAD");
}

// Only a path starting with a single slash is followed, on the hub's host with its own query;
// "//host" and a path without a leading slash come back as the 307 after one request.
TEST_F(HubRequests, RelativeRedirectOfAHeadStaysAHeadOnTheSameHost) {
    const struct {
        const char* location;
        const char* followedTarget;  // none: not followed
    } cases[] = {
        {"/owner/model/resolve/main/moved.json?y=1", "/owner/model/resolve/main/moved.json?y=1"},
        {"/owner/model/resolve/main/moved.json", "/owner/model/resolve/main/moved.json"},
        {"//127.0.0.1/elsewhere", nullptr},
        {"relative/path", nullptr},
    };
    hub.addFile(repo, "moved.json", "[]");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.location);
        hub.clearFaults();
        hub.clearRequests();
        hub.addFault(
            {.pathContains = "config.json", .status = 307, .headers = {{"Location", c.location}}});
        // The original "?c=2" is dropped: the followed request's target is exactly the Location,
        // with or without its own query.
        const HTTPResponse response = client().httpHead(fileURL() + "?c=2");
        const auto requests = hub.requests();
        if (c.followedTarget == nullptr) {
            EXPECT_EQ(response.statusCode, 307);
            EXPECT_EQ(requests.size(), 1u);
            continue;
        }
        EXPECT_EQ(response.statusCode, 200);
        EXPECT_EQ(response.url, hub.endpoint() + c.followedTarget);
        ASSERT_EQ(requests.size(), 2u);
        EXPECT_EQ(requests[1].method, "HEAD");
        EXPECT_EQ(requests[1].target, c.followedTarget);
        EXPECT_EQ(requests[1].header("Authorization"), "Bearer secret");
        EXPECT_EQ(requests[1].header("Location"), hub.endpoint() + c.followedTarget);
    }
}

// A 303 without Location is returned as it is; a 400 with a Location throws instead of being
// followed.
TEST_F(HubRequests, RedirectsWithoutALocationOrWithAnErrorStatusAreNotFollowed) {
    hub.addFault({.pathContains = "config.json", .status = 303});
    EXPECT_EQ(client().httpHead(fileURL()).statusCode, 303);
    hub.clearFaults();
    hub.addFault({.pathContains = "config.json",
                  .status = 400,
                  .headers = {{"Location", "/owner/model/resolve/main/config.json"}}});
    EXPECT_EQ(caught<HubClientError>([&] { client().httpHead(fileURL()); }),
              HubClientError::httpStatusCode(400));
    // Two requests, the 303's HEAD and the 400's, since the request log was not cleared between
    // them.
    EXPECT_EQ(hub.requests().size(), 2u);
}

// The same failure is a HubClientError for GET but a URLError with a code for HEAD.
TEST_F(HubRequests, TransportFailuresAreDownloadErrorsForGetAndUrlErrorsForHead) {
    // The hub's port after the hub is gone: nothing listens there any more.
    std::string deadURL;
    {
        TestHub gone;
        // The TestHub is destroyed at the end of this block, leaving a URL whose port no longer
        // answers.
        deadURL = gone.endpoint() + "/owner/model/resolve/main/config.json";
    }
    EXPECT_EQ(caught<HubClientError>([&] { client().httpGet(deadURL); }),
              HubClientError::downloadError("Could not connect to the server."));
    const auto headError = caught<URLError>([&] { client().httpHead(deadURL); });
    ASSERT_TRUE(headError);
    EXPECT_EQ(headError->code(), URLError::Code::cannotConnectToHost);

    // The GET's answer is cut after one unit, which surfaces as a lost connection rather than a
    // short body.
    hub.addFault({.method = "GET", .cutAfter = 1});
    EXPECT_EQ(caught<HubClientError>([&] { client().httpGet(fileURL()); }),
              HubClientError::downloadError("The network connection was lost."));
}

// A head no server sends (a field line of megabytes) is refused as an invalid answer, whatever
// the request, and said to be one.
TEST_F(HubRequests, AnAnswerWithAnOversizedHeadIsAnInvalidResponse) {
    // No method is given, so GET and HEAD both get the 1,048,576-byte field.
    hub.addFault({.headers = {{"X-Padding", std::string(std::size_t{1} << 20, 'a')}}});
    EXPECT_EQ(caught<HubClientError>([&] { client().httpGet(fileURL()); }),
              HubClientError::downloadError("The server returned an invalid response."));
    const auto headError = caught<URLError>([&] { client().httpHead(fileURL()); });
    ASSERT_TRUE(headError);
    EXPECT_EQ(headError->code(), URLError::Code::badServerResponse) << headError->detail();
}

TEST_F(HubRequests, AStopRequestEndsAStalledRequest) {
    hub.addFault({.stallBeforeHead = true});
    for (const bool head : {false, true}) {
        std::stop_source stop;
        // The hub's stall count covers both rounds: the GET round waits for the first stall, the
        // HEAD round for the second.
        std::thread stopper([&, stalls = head ? 2 : 1] {
            hub.waitUntilStalled(stalls);
            stop.request_stop();
        });
        try {
            if (head) {
                client().httpHead(fileURL(), stop.get_token());
            } else {
                client().httpGet(fileURL(), stop.get_token());
            }
            ADD_FAILURE() << "a stalled request succeeded";
        } catch (const HubClientError& error) {
            // A cancelled GET is a HubClientError with "cancelled"; a cancelled HEAD is a URLError
            // with the cancelled code.
            EXPECT_FALSE(head);
            EXPECT_EQ(error, HubClientError::downloadError("cancelled"));
        } catch (const URLError& error) {
            EXPECT_TRUE(head);
            EXPECT_EQ(error.code(), URLError::Code::cancelled);
        }
        stopper.join();
    }
    // The stalled answers are let go only once both requests have ended.
    hub.releaseStalls();
}

// The first entry whose rel matches wins: rel may be quoted or bare, "xet-authority" still matches
// "xet-auth", an entry not enclosed in angle brackets is passed over for the next, and no match or
// no Link gives nothing.
TEST(HTTPResponse, LinkHeaderGivesTheTargetOfTheFirstMatchingRelation) {
    const struct {
        const char* link;
        const char* rel;
        std::optional<std::string> url;
    } cases[] = {
        {"<https://a/x>; rel=\"other\", <https://a/auth>; rel=\"xet-auth\"", "xet-auth",
         "https://a/auth"},
        {"<https://a/auth>; rel=xet-auth", "xet-auth", "https://a/auth"},
        {"<https://a/auth>; rel=xet-authority", "xet-auth", "https://a/auth"},
        {">https://a/x<; rel=\"xet-auth\", <https://a/y>; rel=\"xet-auth\"", "xet-auth",
         "https://a/y"},
        {"<https://a/x>; rel=\"other\"", "xet-auth", std::nullopt},
        {nullptr, "xet-auth", std::nullopt},
    };
    for (const auto& c : cases) {
        HTTPResponse response;
        if (c.link != nullptr) {
            // The field name is stored in lowercase.
            response.headerFields = {{"link", c.link}};
        }
        EXPECT_EQ(response.getLinkURL(c.rel), c.url) << (c.link ? c.link : "no Link");
    }
}

}  // namespace
}  // namespace hub
