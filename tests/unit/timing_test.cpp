/*
 * Guards the table of waits and limits: its defaults, the override text that can replace single
 * values, and the text form of a duration. ParseTiming returns nothing on success and an error
 * otherwise, changing the record passed to it.
 */
#include "common/timing.h"

#include <gtest/gtest.h>

namespace kestrune {
namespace {

using namespace std::chrono_literals;

// The production waits; a change here changes what users and servers see.
TEST(Timing, DefaultsAreTheProductionValues) {
  Timing t;
  EXPECT_EQ(t.controlDial, 10s);
  EXPECT_EQ(t.authWait, 15s);
  EXPECT_EQ(t.refusalPause, 2s);
  EXPECT_EQ(t.notReadyPoll, 1s);
  EXPECT_EQ(t.firstDelay, 3s);
  EXPECT_EQ(t.delayStep, 3s);
  EXPECT_EQ(t.delayGrowsBelow, 20s);
  EXPECT_EQ(t.heartbeat, 5s);
  EXPECT_EQ(t.memoryTrim, 5s);
  EXPECT_EQ(t.attemptDelay, 250ms);
  EXPECT_EQ(t.keepIdle, 15s);
  EXPECT_EQ(t.keepInterval, 5s);
  EXPECT_EQ(t.keepCount, 3);
  EXPECT_EQ(t.userTimeout, 25s);
  EXPECT_EQ(t.serverSilence, 20s);
  EXPECT_EQ(t.localDial, 8s);
  EXPECT_EQ(t.dataDial, 10s);
  EXPECT_EQ(t.udpIdle, 90s);
  EXPECT_EQ(t.forwardTimeout, 20s);
  EXPECT_EQ(t.windowCheck, 5s);
  EXPECT_EQ(t.setupLimit, 256);
  EXPECT_EQ(t.headerLimit, 10s);
  EXPECT_EQ(t.reconnectAfterSave, 300ms);
  EXPECT_EQ(t.browserDelay, 700ms);
  EXPECT_EQ(t.stdoutFlush, 300ms);
}

TEST(Timing, ParsesOverrides) {
  Timing t;
  // Durations carry a unit and counts do not. The empty item between the two commas is skipped.
  ASSERT_EQ(ParseTiming("heartbeat=200ms,authWait=1s,,keepCount=2,setupLimit=4", t), std::nullopt);
  EXPECT_EQ(t.heartbeat, 200ms);
  EXPECT_EQ(t.authWait, 1s);
  EXPECT_EQ(t.keepCount, 2);
  EXPECT_EQ(t.setupLimit, 4);
  EXPECT_EQ(t.controlDial, 10s);  // untouched
}

TEST(Timing, RefusesBadOverridesAndKeepsTheRecord) {
  // Covers a missing value, a missing unit, a negative duration, an unknown key and zero counts.
  // The last text has a good item before the bad one: heartbeat must still be 5s afterwards, not
  // 1s.
  for (const char* bad : {"heartbeat", "heartbeat=5", "heartbeat=-1s", "nope=1s", "keepCount=0",
                          "setupLimit=0", "heartbeat=1s,userTimeout=x"}) {
    Timing t;
    EXPECT_NE(ParseTiming(bad, t), std::nullopt) << bad;
    EXPECT_EQ(t, Timing{}) << bad;
  }
}

TEST(Timing, DurationText) {
  EXPECT_EQ(DurationText(3s), "3s");
  EXPECT_EQ(DurationText(21s), "21s");
  EXPECT_EQ(DurationText(250ms), "250ms");
}

}  // namespace
}  // namespace kestrune
