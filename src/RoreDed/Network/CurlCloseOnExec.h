#pragma once

#include <curl/curl.h>

// libcurl makes its descriptors without close-on-exec, so a program that a child of the host executes would
// inherit the client's connections and wake-up sockets. These make them close-on-exec.

// A multi handle whose wake-up socket pair is close-on-exec; null when libcurl cannot make one.
CURLM* newMultiClosedOnExec();

// Makes the transfer open its connections close-on-exec.
void openConnectionsClosedOnExec(CURL* easy);
