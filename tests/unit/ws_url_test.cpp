/*
 * Pins down how WebSocket URLs are split, refused, logged and given an API key, and how close
 * frames are worded. Most tests walk a table of inputs and compare the full result or the exact
 * message, so rewording an error breaks them. Query text must stay out of both error messages and
 * the logged form. The API key test also parses its expected URLs with Boost.URL, which checks the
 * encoding against an independent reader.
 */
#include "sources/ws_url.hpp"

#include <gtest/gtest.h>

#include <boost/url/parse.hpp>

#include <iterator>
#include <tuple>

#include "sources/ws_close_frame.hpp"

namespace kestrune_core::ws_consumer {
namespace {

// A missing or empty port becomes 80 for ws and 443 for wss, and a missing path becomes "/", so
// "?a=1" turns into "/?a=1". The scheme matches in either case while the host keeps its spelling.
// The fourth field shows a port only if the URL gave one, and keeps the IPv6 brackets that the
// host field drops.
TEST(WsUrl, PartsOfUsableUrls) {
  const std::pair<std::string_view, WsUrl> cases[] = {
      {"ws://localhost:8080/api/ws/alerts?api_key=abc",
       {false, "localhost", "8080", "localhost:8080", "/api/ws/alerts?api_key=abc"}},
      {"ws://feed.example", {false, "feed.example", "80", "feed.example", "/"}},
      {"wss://feed.example/x", {true, "feed.example", "443", "feed.example", "/x"}},
      {"WSS://Feed.Example:9443?a=1&api_key=k",
       {true, "Feed.Example", "9443", "Feed.Example:9443", "/?a=1&api_key=k"}},
      {"ws://[::1]:8765/a/b", {false, "::1", "8765", "[::1]:8765", "/a/b"}},
      {"ws://127.0.0.1:/p", {false, "127.0.0.1", "80", "127.0.0.1", "/p"}},
  };
  for (const auto& [text, expected] : cases) {
    const auto parsed = parse_ws_url(text);
    // ASSERT leaves the test on failure, so the dereference below is reached only with a parsed
    // value.
    ASSERT_TRUE(parsed) << text << ": " << parsed.error();
    EXPECT_EQ(*parsed, expected) << text;
  }
}

TEST(WsUrl, UnusableUrlsAreRefusedWithoutQuotingTheQuery) {
  // Text before the first colon counts as the scheme, which is why "localhost:8080/" is reported
  // as the scheme `localhost`. A bare trailing "#" already counts as a fragment.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"http://host/?api_key=SECRET", "unsupported URL scheme `http`, expected `ws` or `wss`"},
      {"localhost:8080/?api_key=SECRET",
       "unsupported URL scheme `localhost`, expected `ws` or `wss`"},
      {"ws:/path?api_key=SECRET", "WebSocket URL has no host"},
      {"ws://host:99999/?api_key=SECRET", "invalid port `99999` in WebSocket URL"},
      {"ws://host:0/?api_key=SECRET", "invalid port `0` in WebSocket URL"},
      {"ws://host/p#SECRET", "WebSocket URL has a fragment"},
      {"ws://host/p?api_key=SECRET#", "WebSocket URL has a fragment"},
  };
  for (auto [text, reason] : cases) {
    const auto parsed = parse_ws_url(text);
    ASSERT_FALSE(parsed) << text;
    EXPECT_EQ(parsed.error(), reason) << text;
  }
  // For these inputs only the prefix and the absence of the query are fixed; the rest of the
  // message is free to change.
  for (std::string_view text :
       {"//host/?api_key=SECRET", "ws://host/?api_key=SE CRET", "ws://ho st/?api_key=SECRET", ""}) {
    const auto parsed = parse_ws_url(text);
    ASSERT_FALSE(parsed) << text;
    EXPECT_EQ(parsed.error().find("SECRET"), std::string::npos) << parsed.error();
    EXPECT_TRUE(parsed.error().starts_with("invalid WebSocket URL: ")) << parsed.error();
  }
}

// Only a literal "?" cuts the text: the "%3F" inside a password does not, so the host after it is
// still logged.
TEST(WsUrl, LoggedFormMasksThePasswordAndStopsBeforeTheFirstQuestionMark) {
  EXPECT_EQ(url_for_log("ws://h:8080/api/ws/alerts?api_key=k"), "ws://h:8080/api/ws/alerts");
  EXPECT_EQ(url_for_log("ws://h/a?x=1&api_key=k?"), "ws://h/a");
  EXPECT_EQ(url_for_log("ws://h/a"), "ws://h/a");
  EXPECT_EQ(url_for_log("?api_key=k"), "");
  EXPECT_EQ(url_for_log("wss://ann:s3cret@h:9443/a?api_key=k"), "wss://ann:****@h:9443/a");
  EXPECT_EQ(url_for_log("ws://ann:pa%3Fss@h/a?k"), "ws://ann:****@h/a");
  // Cut before masking: an "@" in the query of an unparsable URL shows nothing of the query.
  EXPECT_EQ(url_for_log("ws://h/p?api_key=a b@cdef"), "ws://h/p");
}

// Letters, digits and "-._~" pass through, and other bytes are encoded one at a time, so the two
// bytes of a UTF-8 "é" give "%C3%A9". An existing api_key stays in place and the new one follows
// it.
TEST(WsUrl, ApiKeyIsAddedAsTheLastQueryParameterWithEveryReservedByteEncoded) {
  const std::tuple<std::string_view, std::string_view, std::string_view> cases[] = {
      {"ws://h/a", "k", "ws://h/a?api_key=k"},
      {"ws://h:8080/a/", "Az09-._~", "ws://h:8080/a/?api_key=Az09-._~"},
      {"ws://h/a", "k+1 &=%", "ws://h/a?api_key=k%2B1%20%26%3D%25"},
      {"ws://h/a", "#/?@\xc3\xa9", "ws://h/a?api_key=%23%2F%3F%40%C3%A9"},
      {"wss://u:pw@h/a?x=1&y=a%20b", "k", "wss://u:pw@h/a?x=1&y=a%20b&api_key=k"},
      {"ws://h/a?api_key=old", "new", "ws://h/a?api_key=old&api_key=new"},
      {"ws://h", "k", "ws://h?api_key=k"},
  };
  for (auto [url, key, expected] : cases) {
    EXPECT_EQ(with_api_key(url, key), expected) << url << " " << key;
    // What a server reads back is the key, byte for byte.
    const auto parsed = boost::urls::parse_uri(expected);
    ASSERT_TRUE(parsed) << expected;
    auto params = parsed->params();
    // Stepping back from the end of an empty range is undefined, so emptiness has to end the test
    // first.
    ASSERT_FALSE(params.empty());
    EXPECT_EQ((*std::prev(params.end())).value, key) << expected;
  }
  // Nothing is added to a URL that cannot be parsed: the consumer refuses it as it is.
  EXPECT_EQ(with_api_key("ws://ho st/a", "k"), "ws://ho st/a");
}

// The check works on URLs that do not parse, such as one with a space in the host, and an encoded
// "%23" is not a fragment.
TEST(WsUrl, FragmentIsFoundInAnyUrl) {
  EXPECT_TRUE(has_fragment("ws://h/p#x"));
  EXPECT_TRUE(has_fragment("ws://h/p?a=1#"));
  EXPECT_TRUE(has_fragment("ws://ho st/p#x"));
  EXPECT_FALSE(has_fragment("ws://h/p?a=%23"));
  EXPECT_FALSE(has_fragment("ws://h/p"));
}

TEST(CloseFrameDescription, NamesTheCodeAndQuotesTheReason) {
  EXPECT_EQ(describe_close_frame(std::nullopt), "none");
  EXPECT_EQ(describe_close_frame(CloseFrame{1000, "bye"}), R"(code Normal (1000), reason "bye")");
  EXPECT_EQ(describe_close_frame(CloseFrame{1001, ""}), R"(code Away (1001), reason "")");
  // The expected text is a raw string: the newline appears as a backslash and an "n", and byte 1
  // as "\x01".
  EXPECT_EQ(describe_close_frame(CloseFrame{1008, "a \"b\"\n\\c\x01"}),
            R"(code Policy (1008), reason "a \"b\"\n\\c\x01")");
  // Several codes sit on range edges: 999 and 5000 fall just outside the valid span, and 2999 and
  // 3000 mark the step from reserved to registered.
  const std::pair<std::uint16_t, std::string_view> names[] = {
      {1002, "Protocol"},  {1003, "Unsupported"}, {1007, "Invalid"},    {1009, "Size"},
      {1010, "Extension"}, {1011, "Error"},       {1012, "Restart"},    {1013, "Again"},
      {1004, "Reserved"},  {2999, "Reserved"},    {3000, "Registered"}, {4999, "Private"},
      {5000, "Bad"},       {999, "Bad"},
  };
  for (auto [code, name] : names) EXPECT_EQ(close_code_name(code), name) << code;
}

}  // namespace
}  // namespace kestrune_core::ws_consumer
