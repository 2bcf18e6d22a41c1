#pragma once

#include <functional>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "absl/time/time.h"
#include "cloud/cos_client.h"
#include "cloud/cos_transport.h"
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

  // A client whose stall and answer limits (a minute each in the program)
  // are two seconds.
  void useShortLimits() {
    TransportSettings settings;
    settings.stallTimeout = absl::Seconds(2);
    settings.responseHeaderTimeout = absl::Seconds(2);
    auto client = createCOSClientWithSettings(cos_.config(), settings);
    ASSERT_TRUE(client.has_value()) << client.error().message();
    client_ = *client;
  }

  // The rates, in bytes per second, of the logged progress lines that
  // `line` matches: its first group the number, its second the unit.
  std::vector<double> loggedRates(const std::regex& line) {
    std::vector<double> rates;
    for (const std::string& text : logged()) {
      std::smatch m;
      if (!std::regex_search(text, m, line)) continue;
      const double scale = m[2] == "MB" ? 1e6 : m[2] == "kB" ? 1e3 : 1;
      rates.push_back(std::stod(m[1]) * scale);
    }
    return rates;
  }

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
