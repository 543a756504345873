#pragma once

#include "RoreDed/Network/RoreDedHTTP.h"

#include <curl/curl.h>

// The client's transport error for a libcurl failure: the fixed code of its kind, a message saying what went
// wrong, and libcurl's own detail after it.
RoreDedTransportError curlErrorFor(CURLcode code, const char* detail);
