/*
 * Answers the console questions with POSIX calls: isatty on the stream's descriptor, and
 * process-wide signal handling through std::signal.
 */
#include <unistd.h>

#include <csignal>

#include "tool/console.h"

namespace korvat::tool {

bool IsTerminal(std::FILE* stream) {
    return ::isatty(::fileno(stream)) != 0;
}

void IgnoreWriteSignals() {
    std::signal(SIGPIPE, SIG_IGN);
    std::signal(SIGXFSZ, SIG_IGN);
}

void OnHangUp(void (*handler)(int)) {
    std::signal(SIGHUP, handler);
}

}  // namespace korvat::tool
