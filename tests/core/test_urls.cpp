/*
 * Checks the URL helpers and the header redaction of the HTTP layer as plain string functions:
 * literals go in, and the exact text that comes out is compared. Nothing here opens a connection
 * or shares state, so the tests can run in any order. Tables drive the cases where several inputs
 * obey one rule.
 */
#include "core/http.h"

#include <gtest/gtest.h>

namespace mrn::core {
namespace {

TEST(Urls, ResolveRelativeReferences) {
    // A reference starting with a slash replaces the whole base path, so /prefix/ vanishes. A
    // relative one replaces what follows the last slash: "c" takes the place of b, while "../x" on
    // /a/b/ climbs from b to /a/.
    const std::vector<std::tuple<const char*, const char*, const char*>> cases = {
        {"http://127.0.0.1:8002", "/api/chat", "http://127.0.0.1:8002/api/chat"},
        {"http://h:8002/prefix/", "/api/chat", "http://h:8002/api/chat"},
        {"https://h/a/b", "c", "https://h/a/c"},
        {"https://h/a/b/", "../x?y=1", "https://h/a/x?y=1"},
    };
    for (const auto& [base, ref, expected] : cases) {
        EXPECT_EQ(resolve_url(base, ref), expected) << base << " + " << ref;
    }
    EXPECT_THROW(resolve_url("not a url", "/x"), HttpError);
}

TEST(Urls, QueryIsEncodedAndAppended) {
    // The & inside the value must become %26, or it would start a second parameter.
    EXPECT_EQ(append_query("http://h/api/stop", {{"taskId", "a b&c"}}), "http://h/api/stop?taskId=a+b%26c");
    EXPECT_EQ(append_query("http://h/p?x=1", {{"page", "2"}}), "http://h/p?x=1&page=2");
    EXPECT_EQ(append_query("http://h/p", {}), "http://h/p");
}

TEST(Urls, AuthorityAsWritten) {
    EXPECT_EQ(url_authority("http://127.0.0.1:8002/prefix"), "127.0.0.1:8002");
    EXPECT_EQ(url_authority("https://Example.com"), "Example.com");
    EXPECT_EQ(url_authority("http://user:pw@h:1/x"), "h:1");
}

TEST(Urls, TrailingSlashesAreStrippedOnlyAtTheEnd) {
    const std::vector<std::pair<const char*, const char*>> cases = {
        {"http://h:1/v1/", "http://h:1/v1"},
        {"http://h:1/v1///", "http://h:1/v1"},
        {"http://h:1//v1", "http://h:1//v1"},
        {"http://h:1", "http://h:1"},
        {"///", ""},
        {"", ""},
    };
    for (const auto& [url, expected] : cases) {
        EXPECT_EQ(strip_trailing_slashes(url), expected) << url;
    }
}

TEST(Urls, AuthorizationIsMaskedInHeaderDumps) {
    // Header names match in either case. A scheme word such as Bearer stays readable; a value
    // without one is masked whole.
    const auto out = redact_headers({{"Authorization", "Bearer sk-secret"}, {"Accept", "x"}, {"authorization", "tok"}});
    EXPECT_EQ(out[0].second, "Bearer ***");
    EXPECT_EQ(out[1].second, "x");
    EXPECT_EQ(out[2].second, "***");
}

}  // namespace
}  // namespace mrn::core
