#pragma once

// A peer that scripts/install-deps.sh installs (a database server, the notebook server) and that
// did not start: a skip on a developer's machine, a failure under CI, where every peer is
// installed and a skip would hide a broken start.

#include <QTest>

#define VELMORA_PEER_MISSING(message)                                                                                  \
    do {                                                                                                               \
        if (qEnvironmentVariable("CI") == QLatin1String("true"))                                                       \
            QFAIL(message);                                                                                            \
        QSKIP(message);                                                                                                \
    } while (false)
