#pragma once

#include <memory>

class RoreDedConfig;

// The application's analytics configuration: its project key, the service host (overridable through
// VEMBLARK_ANALYTICS_HOST, so tests can point it at loopback) and lifecycle events switched on. Every other option
// keeps its default.
std::unique_ptr<RoreDedConfig> makeAnalyticsConfiguration();
