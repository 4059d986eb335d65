#pragma once
// The request log's writer. Each request's line is formatted by the thread that served it, outside
// any lock; the lines are gathered and written through the plain log by a writer thread a short
// moment after the first of them, so a busy server writes (and flushes) once per batch instead of
// once per request. What is gathered is written when the writer is flushed, and at exit.
#include <string>

namespace voq::internal::web {

// Queues one line (without its line feed) for the plain log.
void QueueRequestLogLine(std::string line);
// Writes every queued line now and returns once they are written.
void FlushRequestLog();

}  // namespace voq::internal::web
