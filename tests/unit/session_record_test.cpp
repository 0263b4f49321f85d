#include "model/session_record.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <simdjson.h>

#include <algorithm>
#include <string>

#include "test_time.hpp"

namespace kestrune_core {
namespace {

using kestrune_test::utc;

class SessionRecordLine : public ::testing::Test {
 protected:
  quorvel_common::Result<SessionRecord, std::string> read(std::string_view line) {
    return read_session_record(line, parser_);
  }
  simdjson::dom::parser parser_;
};

TEST_F(SessionRecordLine, IsOneJsonLineWithMicrosecondUtcTime) {
  const SessionRecord record{utc(2026, 12, 15, 3, 22, 58, 123'456'789), RecordSource::RabbitMQ,
                             "{\"symbol\":\"AB\\\"C\"}\n"};
  EXPECT_EQ(format_session_record(record),
            R"({"received":"2026-12-15T03:22:58.123456Z","source":"rabbitmq",)"
            R"("text":"{\"symbol\":\"AB\\\"C\"}\n"})"
            "\n");
}

// Every document comes back byte for byte, whether or not it is well-formed UTF-8.
TEST_F(SessionRecordLine, GivesBackTheBytesReceived) {
  const std::string texts[] = {
      "",
      R"({"type":"Ping"})",
      "quote \" backslash \\ slash / tab \t cr \r nul " + std::string(1, '\0') +
          " esc \x1b del \x7f",
      "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x93\x88 \xef\xbf\xbd",  // é € 📈 and a real U+FFFD
      "lone \xff byte",
      "cut at the end \xe2\x82",
      "encoded surrogate \xed\xa0\x80 and overlong \xc0\xaf",
      "\x80\x81\x82",
  };
  for (const std::string& text : texts) {
    const SessionRecord record{utc(2024, 3, 5, 12, 30, 0, 250'000'000), RecordSource::WebSocket,
                               text};
    const std::string line = format_session_record(record);
    ASSERT_EQ(std::count(line.begin(), line.end(), '\n'), 1) << line;
    ASSERT_TRUE(simdjson::validate_utf8(line.data(), line.size())) << line;
    auto back = read(std::string_view(line).substr(0, line.size() - 1));
    ASSERT_TRUE(back) << line << " -> " << back.error();
    EXPECT_EQ(back->text, text) << line;
    EXPECT_EQ(back->received, record.received);
    EXPECT_EQ(back->source, record.source);
  }
}

TEST_F(SessionRecordLine, MalformedBytesShowAsReplacementAndTravelAsHex) {
  const SessionRecord record{utc(2024, 3, 5, 12, 30, 0), RecordSource::RabbitMQ, "a\xff"};
  EXPECT_EQ(format_session_record(record),
            R"({"received":"2024-03-05T12:30:00.000000Z","source":"rabbitmq",)"
            "\"text\":\"a\xef\xbf\xbd\",\"bytes_hex\":\"61ff\"}\n");
}

TEST_F(SessionRecordLine, ReadsOtherOffsetsAndIgnoresUnknownMembers) {
  auto record =
      read(R"({"note":1,"text":"x","source":"websocket","received":"2024-03-05T14:30:00+02:00"})"
           "\r");
  ASSERT_TRUE(record) << record.error();
  EXPECT_EQ(record->received, utc(2024, 3, 5, 12, 30, 0));
  EXPECT_EQ(record->text, "x");
}

TEST_F(SessionRecordLine, ConnectionChangesAreLinesOfTheirOwn) {
  for (const auto& [change, name] : {std::pair{ConnectionChange::Connected, "connected"},
                                     {ConnectionChange::Disconnected, "disconnected"}}) {
    const SessionRecord record{
        utc(2026, 12, 15, 3, 22, 58, 1000), RecordSource::WebSocket, {}, change};
    const std::string line = format_session_record(record);
    EXPECT_EQ(line, fmt::format(R"({{"received":"2026-12-15T03:22:58.000001Z",)"
                                R"("source":"websocket","event":"{}"}})"
                                "\n",
                                name));
    auto back = read(std::string_view(line).substr(0, line.size() - 1));
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(*back, record);
  }
  auto document = read(R"({"received":"2024-03-05T12:30:00Z","source":"websocket","text":"{}"})");
  ASSERT_TRUE(document);
  EXPECT_EQ(document->change, std::nullopt) << "a document is no change";
}

TEST_F(SessionRecordLine, RejectsWhatIsNoRecord) {
  const struct {
    std::string_view line;
    std::string_view reason;
  } cases[] = {
      {R"({"received":"2024-03-05T12:30:00Z","source":"websocket")", "invalid JSON"},
      {R"({"received":"2024-03-05T12:30:00Z","source":"websocket"})", "missing field `text`"},
      {R"({"received":"2024-03-05T12:30:00Z","source":"amqp","text":""})",
       "unknown variant `amqp`"},
      {R"({"received":"yesterday","source":"websocket","text":""})", "RFC 3339"},
      {R"({"received":"2024-03-05T12:30:00Z","source":"websocket","text":5})", "invalid type"},
      {R"({"received":"2024-03-05T12:30:00Z","source":"rabbitmq","text":"","bytes_hex":"6"})",
       "bytes_hex"},
      {R"({"received":"2024-03-05T12:30:00Z","source":"rabbitmq","text":"","bytes_hex":"zz"})",
       "bytes_hex"},
      {R"({"received":"2024-03-05T12:30:00Z","source":"websocket","event":"lost"})",
       "unknown variant `lost`"},
      {"[]", "SessionRecord"},
      {"", "JSON"},
  };
  for (const auto& c : cases) {
    auto record = read(c.line);
    ASSERT_FALSE(record) << c.line;
    EXPECT_NE(record.error().find(c.reason), std::string::npos)
        << c.line << " -> " << record.error();
  }
}

}  // namespace
}  // namespace kestrune_core
