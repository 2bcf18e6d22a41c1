#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "absl/time/time.h"
#include "cloud/cos_client.h"
#include "cloud/retry.h"
#include "cloud/upload_internal.h"
#include "gtest/gtest.h"
#include "support/cos_server.h"
#include "support/temp_dir.h"
#include "transfer/log_capture.h"

namespace ostrel {

// A COS test server with this process pointed at it, a client for it, and a
// working directory whose log files the test reads back. Upload pauses are
// recorded instead of slept; `onPause` runs inside each pause.
class TransferCosTest : public ::testing::Test {
 protected:
  TransferCosTest()
      : chdir_(work_.path()), env_(cos_.useInProcess()), quiet_({}, {"PROGRESS_INTERVAL"}) {}

  void SetUp() override {
    ASSERT_TRUE(cos_.ok());
    auto client = createCOSClient(cos_.config());
    ASSERT_TRUE(client.has_value()) << client.error().message();
    client_ = *client;
    setRetryPauseForTesting([this](absl::Duration d) {
      pauses_.push_back(d);
      if (onPause) onPause();
    });
  }

  void TearDown() override {
    setRetryPauseForTesting({});
    for (const auto& line : logged()) {
      EXPECT_EQ(line.find(cos_.secretKey()), std::string::npos) << line;
      EXPECT_EQ(line.find("q-signature"), std::string::npos) << line;
    }
  }

  std::vector<std::string> logged() { return testing::readLogLines(work_.path()); }

  testing::TempDir work_;
  testing::ScopedChdir chdir_;
  testing::CosServer cos_;
  testing::ScopedEnv env_;
  testing::ScopedEnv quiet_;
  std::shared_ptr<CosClient> client_;
  std::vector<absl::Duration> pauses_;
  std::function<void()> onPause;
};

}  // namespace ostrel
