// The process-wide plain-text log, used by the few legacy messages that
// start with "[ERR] plugin: ".
//
// Lines go to the descriptor set by SetPlainLogFd (standard error until
// then), each prefixed with the local date and time. Thread-safe.
#pragma once

namespace plugin {

// Takes ownership of fd; the previous descriptor (if owned) is closed.
void SetPlainLogFd(int fd);

// Writes one line (a newline is added when missing).
void PlainLogf(const char* format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace plugin
