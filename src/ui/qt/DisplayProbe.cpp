/*
 * Learns whether Qt can connect by constructing a QGuiApplication in a forked child and reading
 * how that child ended, with its error output discarded.
 */
#include "ui/qt/DisplayProbe.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QGuiApplication>
#include <cerrno>
#include <cstdlib>

namespace quintarrow {

bool displayIsReachable() {
    if (!displayIsSet()) return false;
    const pid_t child = ::fork();
    if (child < 0) return false;
    if (child == 0) {
        const int null = ::open("/dev/null", O_WRONLY);
        if (null >= 0) ::dup2(null, STDERR_FILENO);
        int argc = 1;
        char name[] = "quintarrow";
        char* argv[] = {name, nullptr};
        QGuiApplication probe(argc, argv);
        // Skips exit handlers and the flushing of stdio buffers copied from the parent, which
        // could otherwise be written twice.
        std::_Exit(0);
    }
    int status = 0;
    while (::waitpid(child, &status, 0) < 0) {
        if (errno != EINTR) return false;
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace quintarrow
