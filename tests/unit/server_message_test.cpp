/*
 * Feeds JSON texts to read_server_message and compares the resulting message, or the exact error
 * text, with what is expected. A message has a kind and its content, written either as an object
 * with type and data in either order or as an array of the two. The fixture holds the parser and
 * turns an unexpected failure into a test failure; the free helpers splice JSON fragments into
 * whole documents. The tests go from accepted forms to errors, then to the limits of single news
 * fields.
 */
#include "model/server_message.hpp"

#include <gtest/gtest.h>
#include <simdjson.h>

#include <string>

namespace kestrune_core::ws_consumer {
namespace {

// The required members of an alert row, and a whole news context.
constexpr std::string_view ROW =
    R"({"timestamp":"2024-03-05T14:30:00+02:00","symbol":"ABCD","alert_type":"hod_break",)"
    R"("alert_type_code":"H","alert_type_display":"HOD Break","price":12,"move_amount":0.5,)"
    R"("move_percent":4.2,"volume":150000,"volume_display":"150K","volume_ratio":3.1,"tier":"A",)"
    R"("tier_display":"A","details":"d","recommendation":"TAKE","confidence_score":0.8,)"
    R"("reasoning":["r"]})";
constexpr std::string_view ARTICLE =
    R"({"provider":"wire","article_id":"a1","headline":"FDA nod","article_time":)"
    R"("2024-03-05T14:00:00.5Z","matched_keywords":["fda"]})";

// Both arguments are pasted in as raw JSON. `articles` must be a complete value such as [], while
// `tail` goes right before the closing brace and so is either empty or starts with a comma.
std::string news(std::string_view articles, std::string_view tail) {
  return std::string(R"({"symbol":"ABCD","timestamp":"2024-03-05T14:30:00+01:00",)") +
         R"("has_breaking_news":true,"articles":)" + std::string(articles) +
         R"(,"lookback_minutes":60,"keywords":["fda","merger"])" + std::string(tail) + "}";
}

std::string alert(std::string_view data) {
  return R"({"type":"Alert","data":)" + std::string(data) + "}";
}

class ServerMessageReader : public ::testing::Test {
 protected:
  quorvel_common::Result<ServerMessage, std::string> read(std::string_view text) {
    return read_server_message(text, parser_);
  }
  // On failure the test is marked failed and a Ping stands in, so the caller can go on comparing.
  // The streamed text, message.error() included, is evaluated only when the expectation fails.
  ServerMessage accepted(std::string_view text) {
    auto message = read(text);
    EXPECT_TRUE(message) << text << "\n -> " << message.error();
    return message ? std::move(*message) : ServerMessage(PingMessage{});
  }
  AlertRow row(std::string_view object) {
    auto row = read_alert_row(object, parser_);
    EXPECT_TRUE(row) << row.error();
    return *row;
  }

  // One parser serves all reads of a test. A simdjson DOM parser reuses its buffers, so each parse
  // invalidates the elements of the one before; a message kept across reads must therefore own its
  // values.
  simdjson::dom::parser parser_;
};

TEST_F(ServerMessageReader, PingWithoutDataOrWithNullDataInEitherForm) {
  // Unknown members are skipped whole: the nested "type":"Alert" in the last text must not be
  // taken for the kind of the message. Whitespace around the document is allowed too.
  for (std::string_view text : {
           R"({"type":"Ping"})",
           R"({"data":null,"type":"Ping"})",
           R"({"type":"Ping","data":null})",
           R"(["Ping",null])",
           " \t\r\n{\"type\":\"Ping\"} \n",
           R"({"id":7,"type":"Ping","extra":{"x":[1,"y",{"type":"Alert"}]}})",
       }) {
    EXPECT_EQ(accepted(text), ServerMessage(PingMessage{})) << text;
  }
}

TEST_F(ServerMessageReader, StatusInEveryForm) {
  // The content has two forms as well: an object, whose unknown members such as "since" are
  // ignored, or an array with the value by position, so [true] means connected.
  const std::pair<std::string_view, bool> cases[] = {
      {R"({"type":"Status","data":{"connected":true}})", true},
      {R"({"data":{"connected":false,"since":"now"},"type":"Status"})", false},
      {R"({"type":"Status","data":[true]})", true},
      {R"(["Status",{"connected":false}])", false},
  };
  for (auto [text, connected] : cases) {
    EXPECT_EQ(accepted(text), ServerMessage(StatusMessage{connected})) << text;
  }
}

TEST_F(ServerMessageReader, AlertIsTheRowAtTheTopLevelOfDataInEitherOrder) {
  // The expected row comes from read_alert_row, so the loop checks only that the envelope leads to
  // the same row. The two expectations after it pin actual values, in case both paths go wrong
  // alike.
  const AlertRow expected = row(ROW);
  std::string with_extra(ROW);
  // Position 1 is just after the opening brace, so the unknown member comes before all the real
  // ones.
  with_extra.insert(1, R"("not_a_row_field":{"a":1},)");
  for (const std::string& text : {
           alert(ROW),
           R"({"data":)" + std::string(ROW) + R"(,"id":"x","type":"Alert"})",
           alert(with_extra),
           R"(["Alert",)" + std::string(ROW) + "]",
       }) {
    EXPECT_EQ(accepted(text), ServerMessage(AlertMessage{expected})) << text;
  }
  EXPECT_EQ(expected.price, 12.0);
  EXPECT_EQ(expected.symbol, "ABCD");
}

TEST_F(ServerMessageReader, NewsContextInObjectAndArrayForms) {
  const auto object_form = accepted(R"({"type":"NewsContext","data":)" +
                                    news("[" + std::string(ARTICLE) + "]", "") + "}");
  // This reference points into object_form, which has to stay alive and unchanged while it is
  // used.
  const auto& context = std::get<NewsContextMessage>(object_form).context;
  EXPECT_EQ(context.symbol, "ABCD");
  // 14:30 at offset +01:00 is 13:30 UTC, so the offset has been applied and not dropped.
  EXPECT_EQ(context.timestamp, *parse_rfc3339("2024-03-05T13:30:00Z"));
  EXPECT_TRUE(context.has_breaking_news);
  ASSERT_EQ(context.articles.size(), 1u);
  EXPECT_EQ(context.articles[0],
            (NewsContextArticle{
                "wire", "a1", "FDA nod", *parse_rfc3339("2024-03-05T14:00:00.5Z"), {"fda"}}));
  EXPECT_EQ(context.lookback_minutes, 60u);
  EXPECT_EQ(context.keywords, (std::vector<std::string>{"fda", "merger"}));
  EXPECT_EQ(context.news_sentiment, std::nullopt);

  // The same values in declaration order, the article too; null stands for no score.
  const std::string array_form =
      R"(["ABCD","2024-03-05T14:30:00+01:00",true,[["wire","a1","FDA nod",)"
      R"("2024-03-05T14:00:00.5Z",["fda"]]],60,["fda","merger"],null])";
  EXPECT_EQ(accepted(R"(["NewsContext",)" + array_form + "]"), object_form);
  EXPECT_EQ(accepted(R"({"data":)" + array_form + R"(,"type":"NewsContext"})"), object_form);

  // The score is written as the integer 1 and must still be read as a float.
  const auto scored = accepted(R"({"type":"NewsContext","data":)" +
                               news("[]", R"(,"news_sentiment":1,"other":[])") + "}");
  EXPECT_EQ(std::get<NewsContextMessage>(scored).context.news_sentiment, 1.0f);
  EXPECT_TRUE(std::get<NewsContextMessage>(scored).context.articles.empty());
  const auto unscored =
      accepted(R"({"type":"NewsContext","data":)" + news("[]", R"(,"news_sentiment":null)") + "}");
  EXPECT_EQ(std::get<NewsContextMessage>(unscored).context.news_sentiment, std::nullopt);
}

TEST_F(ServerMessageReader, FailuresNameWhatWentWrongAndWhere) {
  const std::string news_data = R"({"type":"NewsContext","data":)";
  // Columns count from 1. A wrong value is reported at its first character: in
  // {"type":"Ping","data":{}} the inner brace is character 23. A missing field is reported at the
  // closing brace of its object, 17 for {"type":"Status"}, and a duplicate at the opening quote of
  // the second key, 16 for the repeated type. A wrong array length points at the opening bracket.
  // Control characters in an unknown kind appear escaped in the message.
  const std::pair<std::string, std::string_view> cases[] = {
      // Ping content must be absent or null.
      {R"({"type":"Ping","data":{}})", "invalid type: map, expected null at line 1 column 23"},
      {R"(["Ping",[]])", "invalid type: sequence, expected null at line 1 column 9"},
      // Content is required for the other kinds.
      {R"({"type":"Status"})", "missing field `data` at line 1 column 17"},
      {R"({"type":"Alert","id":1})", "missing field `data` at line 1 column 23"},
      // The kind.
      {R"({"type":"alert","data":{}})",
       "unknown variant `alert`, expected one of `Alert`, `NewsContext`, `Status`, `Ping` at line "
       "1 column 9"},
      {R"({"type":"Pong"})",
       "unknown variant `Pong`, expected one of `Alert`, `NewsContext`, `Status`, `Ping` at line 1 "
       "column 9"},
      {R"({"type":"Pong\n\u001b[2J"})",
       "unknown variant `Pong\\n\\u{1b}[2J`, expected one of `Alert`, `NewsContext`, `Status`, "
       "`Ping` at line 1 column 9"},
      {R"({"type":5})",
       "invalid type: integer `5`, expected variant identifier at line 1 column 9"},
      {R"({"data":null})", "missing field `type` at line 1 column 13"},
      {R"({})", "missing field `type` at line 1 column 2"},
      // Duplicates.
      {R"({"type":"Ping","type":"Ping"})", "duplicate field `type` at line 1 column 16"},
      {R"({"type":"Ping","data":null,"data":null})", "duplicate field `data` at line 1 column 28"},
      // The document as a whole.
      {R"({"type":"Ping"}{"type":"Ping"})", "trailing characters at line 1 column 16"},
      {R"({"type":"Ping"} x)", "trailing characters at line 1 column 17"},
      {R"(["Ping"])",
       "invalid length 1, expected an array of 2 elements (type and data) at line 1 "
       "column 1"},
      {R"(["Ping",null,null])",
       "invalid length 3, expected an array of 2 elements (type and data) "
       "at line 1 column 1"},
      {R"("Ping")",
       "invalid type: string \"Ping\", expected adjacently tagged enum ServerMessage at line 1 "
       "column 1"},
      // Alert content: an object read as a row.
      {alert(R"([1,2])"), "invalid type: sequence, expected struct AlertRow at line 1 column 24"},
      {alert(R"({"symbol":"X"})"), "missing field `timestamp` at line 1 column 37"},
      // Status content.
      {R"({"type":"Status","data":{"connected":"yes"}})",
       "invalid type: string \"yes\", expected a boolean at line 1 column 38"},
      {R"({"type":"Status","data":{}})", "missing field `connected` at line 1 column 26"},
      // News context content.
      {news_data + news("[]", R"(,"symbol":"X")") + "}",
       "duplicate field `symbol` at line 1 column 176"},
      {news_data + R"({"symbol":"X"})" + "}", "missing field `timestamp` at line 1 column 43"},
      {news_data + R"(["ABCD","2024-03-05T14:30:00Z",true,[],60,[]])" + "}",
       "invalid length 6, expected struct NewsContext with 7 elements at line 1 column 30"},
  };
  for (const auto& [text, reason] : cases) {
    const auto message = read(text);
    // The assertion stops the test here on an accepted text, since error() is meaningful only for
    // a failed result.
    ASSERT_FALSE(message) << text;
    EXPECT_EQ(message.error(), reason) << text;
  }
}

TEST_F(ServerMessageReader, LookbackMinutesMustBeAnUnsigned32BitInteger) {
  // 4294967296 is 2^32, one more than the type holds. 1e2 equals 100 but is refused for its form,
  // as are a fraction, null and a quoted number.
  for (std::string_view bad : {"-5", "4294967296", "2.5", "1e2", "null", "\"60\""}) {
    std::string text = R"({"type":"NewsContext","data":)" + news("[]", "") + "}";
    // The match starts at the colon, so +1 and length 2 replace just the 60 and leave the
    // punctuation around it.
    text.replace(text.find(":60,") + 1, 2, bad);
    EXPECT_FALSE(read(text)) << text;
  }
  std::string max = R"({"type":"NewsContext","data":)" + news("[]", "") + "}";
  max.replace(max.find(":60,") + 1, 2, "4294967295");
  EXPECT_EQ(std::get<NewsContextMessage>(accepted(max)).context.lookback_minutes, 4294967295u);
}

TEST_F(ServerMessageReader, NewsTimesMustBeRfc3339WithAnOffset) {
  for (std::string_view bad : {"2024-03-05T14:30:00", "yesterday", "2024-03-05"}) {
    std::string text = R"({"type":"NewsContext","data":)" + news("[]", "") + "}";
    // The timestamp is 25 characters without its quotes, so the quotes stay and each bad value is
    // still a valid JSON string.
    text.replace(text.find("2024-03-05T14:30:00+01:00"), 25, bad);
    EXPECT_FALSE(read(text)) << text;
  }
  std::string spaced = R"({"type":"NewsContext","data":)" + news("[]", "") + "}";
  // Only the T between date and time becomes a space; that form is accepted and gives the same
  // instant.
  spaced.replace(spaced.find("T14:30"), 1, " ");
  EXPECT_EQ(std::get<NewsContextMessage>(accepted(spaced)).context.timestamp,
            *parse_rfc3339("2024-03-05T13:30:00Z"));
}

TEST(PongDocument, IsTheExactFifteenCharacterText) {
  EXPECT_EQ(PONG_DOCUMENT, "{\"type\":\"Pong\"}");
  // The braces, two quoted words of six characters and the colon make 1 + 6 + 1 + 6 + 1 = 15,
  // which leaves no room for whitespace.
  EXPECT_EQ(PONG_DOCUMENT.size(), 15u);
}

}  // namespace
}  // namespace kestrune_core::ws_consumer
