#pragma once

#include "RoreDed/RoreDedConfig.h"

// The service's two regional ingestion hosts and the assets host of each region, which serves the remote
// configuration. Compared with the configured host as exact texts.
namespace RoreDedServiceHosts {
inline constexpr const char* usIngestion = RoreDedConfig::defaultHost;
inline constexpr const char* euIngestion = "https://eu.ingest.roreded.com";
inline constexpr const char* usAssets = "https://us-assets.roreded.com";
inline constexpr const char* euAssets = "https://eu-assets.roreded.com";
} // namespace RoreDedServiceHosts
