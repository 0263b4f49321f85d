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
}

}  // namespace
}  // namespace kestrune
