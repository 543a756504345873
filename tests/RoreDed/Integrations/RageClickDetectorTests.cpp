/*
 * Feeds timed clicks to a detector and compares its answer after each one. The detector keeps the
 * current run of clicks between calls, so the order and the times of the calls decide the result.
 * A run grows while clicks stay near and quick enough, and it is cleared once it has been
 * reported.
 */
#include "RoreDed/Integrations/ApplicationScreenViewPublisher.h"
#include "RoreDed/Integrations/RageClickDetector.h"

#include <gtest/gtest.h>

TEST(RageClickDetector, StartsFromTheConfigurationsDefaults)
{
    RoreDedRageClickConfig config;
    EXPECT_TRUE(config.enabled);
    EXPECT_EQ(config.thresholdPoints, 30.0);
    EXPECT_EQ(config.timeoutInterval, 1.0);
    EXPECT_EQ(config.minimumTapCount, 3);
    // Moved off the default of 3, so the detector's 4 can have come from the configuration alone.
    config.minimumTapCount = 4;
    RageClickDetector detector(config);
    EXPECT_EQ(detector.thresholdPoints, 30.0);
    EXPECT_EQ(detector.timeoutInterval, 1.0);
    EXPECT_EQ(detector.minimumTapCount, 4);
    EXPECT_TRUE(detector.clicks().empty());
    EXPECT_FALSE(ApplicationScreenViewPublisher::shared().hasSwizzled());
}

TEST(RageClickDetector, ThreeClicksOnOneSpotWithinASecondAreOneRageClick)
{
    using Click = RageClickDetector::Click;
    struct Case {
        const char* what;
        std::vector<Click> clicks;
        std::vector<bool> rage; // after each click
    };
    // Distance is measured from the click before: (30, 30) is about 42 from the first point but 30
    // from the second, and counts. Time is measured from the first click of the run: 1.1 is 0.5
    // after its neighbour but too late after 0.0, so it begins a new run that 1.3 completes.
    for (const Case& each : std::vector<Case>{
             {"three on one spot", {{10, 10, 0.0}, {12, 11, 0.2}, {11, 9, 0.4}}, {false, false, true}},
             {"a burst goes on: counted again from scratch",
              {{10, 10, 0.0}, {10, 10, 0.1}, {10, 10, 0.2}, {10, 10, 0.3}, {10, 10, 0.4}, {10, 10, 0.5}},
              {false, false, true, false, false, true}},
             {"exactly at the distance and the time still count", {{0, 0, 0.0}, {30, 0, 0.5}, {30, 30, 1.0}},
              {false, false, true}},
             {"too far from the click before starts again", {{0, 0, 0.0}, {31, 0, 0.1}, {31, 0, 0.2}, {31, 0, 0.3}},
              {false, false, false, true}},
             {"too late after the first starts again",
              {{0, 0, 0.0}, {0, 0, 0.6}, {0, 0, 1.1}, {0, 0, 1.2}, {0, 0, 1.3}}, {false, false, false, false, true}},
             {"a clock that went back starts again", {{0, 0, 5.0}, {0, 0, 5.1}, {0, 0, 1.0}, {0, 0, 1.1}},
              {false, false, false, false}},
         }) {
        // A fresh detector for each row, so no clicks are carried over from the row before.
        RageClickDetector detector;
        std::vector<bool> rage;
        for (const Click& click : each.clicks)
            rage.push_back(detector.isRageClick(click));
        EXPECT_EQ(rage, each.rage) << each.what;
    }
}
