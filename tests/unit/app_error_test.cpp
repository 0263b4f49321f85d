#include "app/app_error.hpp"

#include <gtest/gtest.h>

namespace kestrune {
namespace {

TEST(AppErrorReport, ListsCausesNumberedOnlyWhenThereAreSeveral) {
  EXPECT_EQ(AppError{"alone"}.report(), "Error: alone\n");
  EXPECT_EQ(AppError{"inner"}.context("outer").report(), "Error: outer\n\nCaused by:\n    inner\n");
  EXPECT_EQ(AppError{"file error"}
                .context("Failed to read config: x")
                .context("Failed to load config from x")
                .report(),
            "Error: Failed to load config from x\n\nCaused by:\n    0: Failed to read config: x\n  "
            "  1: file error\n");
  const std::vector<std::string> each_url{"url 1 failed", "url 2 failed"};
  EXPECT_EQ(
      AppError{each_url}
          .context("Failed to create RabbitMQ pool")
          .context("Failed to create alert consumer")
          .report(),
      "Error: Failed to create alert consumer\n\nCaused by:\n    0: Failed to create RabbitMQ "
      "pool\n    1: url 1 failed\n    2: url 2 failed\n");
}

}  // namespace
}  // namespace kestrune
