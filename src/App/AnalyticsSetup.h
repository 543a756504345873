#pragma once

#include <memory>

class RoreDedConfig;

// The application's analytics configuration: its project key, the service host and lifecycle events switched on;
// every other option keeps its default. For tests and for people who run their own service, the host comes from
// VEMBLARK_ANALYTICS_HOST and one more certificate authority to trust (a PEM file) from VEMBLARK_ANALYTICS_CA_FILE
// when they are set; certificates are verified either way.
std::shared_ptr<RoreDedConfig> makeAnalyticsConfiguration();

// Starts the process-wide analytics client on the GUI thread: tells it about the application and its screen,
// gives it a main loop over Qt's event loop, sets it up with the configuration and from then on reports the
// launch, the application becoming active or inactive, and quitting. Never waits on the network.
void startAnalytics(std::shared_ptr<RoreDedConfig> configuration);
