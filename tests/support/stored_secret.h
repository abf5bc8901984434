#pragma once

// What the secret store holds under a key, read as the application's tasks read it (off the
// UI thread), so that a test's own check is not counted as the UI thread waiting on the
// service. The UI thread's events go on meanwhile (a scripted store may wait for them).

#include "core/base/secret_store.h"

#include <QCoreApplication>
#include <QThread>

#include <atomic>
#include <memory>
#include <optional>

namespace velmoratest {

inline std::optional<QString> stored_secret(const QString &key)
{
    std::optional<QString> value;
    std::atomic<bool> done{false};
    std::unique_ptr<QThread> reader(QThread::create([&] {
        value = velmoracore::secret_store_glbl().read(key);
        done = true;
    }));
    reader->start();
    while (!done)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    reader->wait();
    return value;
}

} // namespace velmoratest
