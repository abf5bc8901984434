#pragma once

// A test's own reads of what was stored, made as the application's tasks make them (off the
// UI thread), so that the shared check does not count them as the UI thread waiting on the
// secret service. The UI thread's events go on meanwhile (a scripted store may wait for them).

#include "core/base/secret_store.h"

#include <QCoreApplication>
#include <QThread>

#include <atomic>
#include <memory>
#include <optional>
#include <type_traits>

namespace velmoratest {

template <typename F>
auto off_the_ui_thread(F read) -> std::invoke_result_t<F>
{
    std::optional<std::invoke_result_t<F>> value;
    std::atomic<bool> done{false};
    std::unique_ptr<QThread> reader(QThread::create([&] {
        value.emplace(read());
        done = true;
    }));
    reader->start();
    while (!done)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    reader->wait();
    return std::move(*value);
}

inline std::optional<QString> stored_secret(const QString &key)
{
    return off_the_ui_thread([&] { return velmoracore::secret_store_glbl().read(key); });
}

} // namespace velmoratest
