// The stop of a blocked reader: a pipe whose write end one thread keeps and whose read end the
// reader polls beside its stream. A byte written there stops the reader; the write end closed
// with nothing written (its owner released) is no stop, and the reader goes on. Any thread
// writes; the reader's thread waits.
#pragma once

#include "base/fd.hpp"

namespace torvik {

// Blocks until stream can be read (or the wait itself failed: the read then tells why): true;
// false once the stop came, and from then on. Drops a stop whose write end closed unused.
bool await_stream_or_stop(int stream, Fd& stop, bool& stopped);

}  // namespace torvik
