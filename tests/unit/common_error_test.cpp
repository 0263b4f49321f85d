#include "common_error.hpp"

#include <gtest/gtest.h>

#include <cerrno>

namespace quorvel_common {
namespace {

TEST(CommonError, EachKindDisplaysItsPrefixAndPayload) {
  const std::pair<CommonError, std::string_view> cases[] = {
      {CommonError::config("bad key"), "Configuration error: bad key"},
      {CommonError::rabbitmq("Failed to connect: x"), "RabbitMQ error: Failed to connect: x"},
      {CommonError::websocket("closed"), "WebSocket error: closed"},
      {CommonError::serialization({"json", "expected value at line 1 column 1"}),
       "Serialization error: expected value at line 1 column 1"},
      {CommonError::toml({"toml", "unexpected character"}),
       "TOML parse error: unexpected character"},
      {CommonError::async("task failed"), "Async error: task failed"},
      {CommonError::health_check("late"), "Health check failed: late"},
      {CommonError::processing("bad body"), "Message processing error: bad body"},
      {CommonError::channel("gone"), "Channel error: gone"},
      {CommonError::other("mystery"), "Unknown error: mystery"},
  };
  for (const auto& [error, shown] : cases) {
    EXPECT_EQ(error.to_string(), shown);
    EXPECT_EQ(fmt::format("{}", error), shown);
  }
}

TEST(CommonError, EmptyRabbitMQMessageEndsAfterTheColonAndBlank) {
  EXPECT_EQ(CommonError::rabbitmq("").to_string(), "RabbitMQ error: ");
}

TEST(CommonError, IoErrorShowsTheSystemMessageAndNamesItAsCause) {
  const std::error_code code(ENOENT, std::system_category());
  const CommonError error = CommonError::io(code);
  EXPECT_EQ(error.to_string(), "IO error: " + code.message());
  ASSERT_NE(error.cause(), nullptr);
  EXPECT_EQ(error.cause()->code, code);
  EXPECT_EQ(error.cause()->message, code.message());
}

TEST(CommonError, OnlyWrappingKindsReportACause) {
  EXPECT_NE(CommonError::serialization({"json", "x"}).cause(), nullptr);
  EXPECT_NE(CommonError::toml({"toml", "x"}).cause(), nullptr);
  EXPECT_EQ(CommonError::rabbitmq("x").cause(), nullptr);
  EXPECT_EQ(CommonError::other("x").cause(), nullptr);
}

TEST(CommonError, DebugRenderingNamesTheKindAndQuotesTheText) {
  EXPECT_EQ(CommonError::rabbitmq("Failed \"x\"").debug_string(),
            "RabbitMQError(\"Failed \\\"x\\\"\")");
  EXPECT_EQ(CommonError::other("y").debug_string(), "Other(\"y\")");
  EXPECT_EQ(CommonError::serialization({"json", "eof"}).debug_string(),
            "SerializationError(json: \"eof\")");
  const std::error_code code(ENOENT, std::system_category());
  EXPECT_EQ(CommonError::io(code).debug_string(),
            fmt::format("IoError(os {}: \"{}\")", ENOENT, code.message()));
}

TEST(CommonError, KindsKeepTheirDeclarationOrder) {
  EXPECT_EQ(static_cast<int>(CommonErrorKind::ConfigError), 0);
  EXPECT_EQ(static_cast<int>(CommonErrorKind::Other), 10);
  EXPECT_EQ(CommonError::rabbitmq("x").kind(), CommonErrorKind::RabbitMQError);
  EXPECT_EQ(kind_name(CommonErrorKind::HealthCheckError), "HealthCheckError");
}

}  // namespace
}  // namespace quorvel_common
