#pragma once

// A server a test starts ends with the test process, even one killed with -9: the kernel sends
// the child `sig` when the test goes (a child that outlived its parent before the request ends
// at once). A child that changes its user after the exec (setpriv) asks again itself.

#include <QProcess>

#include <csignal>
#include <sys/prctl.h>
#include <unistd.h>

namespace velmoratest {

inline void end_with_this_process(QProcess &p, int sig = SIGKILL)
{
    const pid_t parent = ::getpid();
    p.setChildProcessModifier([parent, sig] {
        ::prctl(PR_SET_PDEATHSIG, sig);
        if (::getppid() != parent)
            ::_exit(127);
    });
}

} // namespace velmoratest
