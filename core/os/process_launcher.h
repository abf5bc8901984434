#pragma once

#include <QString>
#include <QStringList>

#include <functional>

namespace velmoracore {

// Starts outside programs: always a program with an argument list, never a shell string.
// Tests set a handler that records the calls instead.
class ProcessLauncher {
public:
    ProcessLauncher() = delete;
    using Handler = std::function<bool(const QString &program, const QStringList &arguments)>;
    // Starts the program detached (the application does not wait for it); false when it
    // could not be started.
    static bool start_detached(const QString &program, const QStringList &arguments);
    static void set_handler(Handler handler);
};

} // namespace velmoracore
