// Reading the daemon's state from `launchctl list` output.
#include <string>

#include "gtest/gtest.h"
#include "service/launchd_listing.h"

namespace ostrel {
namespace {

// The label is looked for as plain text anywhere in a line, so the rows below count
// "com.ostrel.daemon.helper" and "xcom.ostrel.daemonx" as lines holding it.
constexpr const char* kLabel = "com.ostrel.daemon";
// This line does not contain the label, so both readers pass over it, and rows that leave it out
// expect the same kind of answer.
constexpr const char* kHeader = "PID\tStatus\tLabel\n";

// The two answers part only when an earlier line with the label shows no running process and a
// later one does. With a stopped helper listed first and the daemon at 77 below it, the status is
// the default state while the running search goes on and yields 77.
TEST(JobListing, FirstLineDecidesStatusFirstRunningLineDecidesRunning) {
  struct Case {
    const char* name;
    std::string listing;
    RunningState status;   // what Status reads (first line holding the label)
    RunningState running;  // what getMacOSServiceStatus reads
  };
  // An expected {} is the default state. A pid field counts only if it is a whole positive number
  // that fits: "+17" gives 17, while "-", "0", "-5", "12abc" and the twenty-digit value give the
  // default.
  const Case cases[] = {
      {"running",
       std::string(kHeader) + "-\t0\tcom.apple.Finder\n4242\t0\tcom.ostrel.daemon\n",
       {true, 4242},
       {true, 4242}},
      {"loaded, no process", std::string(kHeader) + "-\t0\tcom.ostrel.daemon\n", {}, {}},
      {"pid field 0", std::string(kHeader) + "0\t0\tcom.ostrel.daemon\n", {}, {}},
      {"negative pid", "-5\t0\tcom.ostrel.daemon\n", {}, {}},
      {"signed positive pid", "+17\t0\tcom.ostrel.daemon\n", {true, 17}, {true, 17}},
      {"no line holds the label", std::string(kHeader) + "311\t0\tcom.apple.Finder\n", {}, {}},
      {"empty listing", "", {}, {}},
      {"longer label listed first, stopped",
       std::string(kHeader) + "-\t0\tcom.ostrel.daemon.helper\n77\t0\tcom.ostrel.daemon\n",
       {},
       {true, 77}},
      {"longer label listed first, running",
       "88\t0\tcom.ostrel.daemon.helper\n-\t0\tcom.ostrel.daemon\n",
       {true, 88},
       {true, 88}},
      {"garbage lines",
       "garbage\n\n\t\t\nx1\tcom.ostrel.daemon\n12abc\t0\tcom.ostrel.daemon\n",
       {},
       {}},
      {"garbage line then a running one",
       "lost com.ostrel.daemon\n900\t0\tcom.ostrel.daemon\n",
       {},
       {true, 900}},
      {"pid too large", "99999999999999999999\t0\tcom.ostrel.daemon\n", {}, {}},
      {"spaces and carriage returns",
       "   123   0   com.ostrel.daemon\r\n",
       {true, 123},
       {true, 123}},
      {"last line without line feed",
       "-\t0\tx\n55\t-15\tcom.ostrel.daemon",
       {true, 55},
       {true, 55}},
      {"label only in the middle of a word",
       "66\t0\txcom.ostrel.daemonx\n",
       {true, 66},
       {true, 66}},
  };
  for (const Case& c : cases) {
    // The checks in the loop do not stop it, so this names the row a failure belongs to.
    SCOPED_TRACE(c.name);
    RunningState s = firstListedState(c.listing, kLabel);
    EXPECT_EQ(s.Running, c.status.Running);
    EXPECT_EQ(s.PID, c.status.PID);
    RunningState r = firstRunningState(c.listing, kLabel);
    EXPECT_EQ(r.Running, c.running.Running);
    EXPECT_EQ(r.PID, c.running.PID);
  }
}

}  // namespace
}  // namespace ostrel
