#include "core/base/core_conf.h"

#include "core/base/background_tasks.h"
#include "core/base/log_manager.h"

#include <QCoreApplication>
#include <QMutex>
#include <QNetworkProxy>
#include <QThread>
#include <QtGlobal>

#include <optional>

namespace velmoracore {

QString CoreConf::log_path() const { return log_manager_glbl().log_file_path(); }

QString CoreConf::default_username()
{
    QString name = qEnvironmentVariable("USER");
    if (name.isEmpty())
        name = qEnvironmentVariable("USERNAME");
    return name.isEmpty() ? QStringLiteral("user") : name;
}

namespace {
bool on_main_thread()
{
    auto *app = QCoreApplication::instance();
    return app && QThread::currentThread() == app->thread();
}

QMutex &proxy_mutex()
{
    static QMutex m;
    return m;
}
quint64 proxy_generation = 0; // guarded by proxy_mutex()

// Sets the application's proxy; with only_if, only when no other was set since that one.
quint64 set_proxy(const QNetworkProxy &proxy, std::optional<quint64> only_if)
{
    QMutexLocker lock(&proxy_mutex());
    if (only_if && *only_if != proxy_generation)
        return proxy_generation;
    if (!only_if)
        ++proxy_generation;
    QNetworkProxy::setApplicationProxy(proxy);
    return proxy_generation;
}
} // namespace

bool CoreConf::apply_proxy_settings(bool log_errors)
{
    try {
        const QString host = network__proxy_host.value().trimmed();
        if (host.isEmpty()) {
            set_proxy(QNetworkProxy(QNetworkProxy::NoProxy), std::nullopt);
            return true;
        }
        const int port = network__proxy_port.value();
        if (port <= 0 || port > 65535)
            throw std::runtime_error("proxy port must be between 1 and 65535");
        QNetworkProxy proxy(QNetworkProxy::HttpProxy, host, quint16(port));
        const QString user = network__proxy_user.value();
        std::optional<QString> password;
        if (!user.isEmpty()) {
            proxy.setUser(user);
            password = on_main_thread() ? network__proxy_pwd.cached_value() : network__proxy_pwd.value();
            if (password)
                proxy.setPassword(*password);
        }
        const quint64 generation = set_proxy(proxy, std::nullopt);
        if (!user.isEmpty() && !password) {
            // The UI thread never waits on the secret store: the password follows from a task,
            // unless newer settings were applied meanwhile.
            run_in_background([this, proxy, generation]() mutable {
                try {
                    proxy.setPassword(network__proxy_pwd.value());
                    set_proxy(proxy, generation);
                } catch (...) {
                    get_logger().error(QStringLiteral("The proxy password could not be read"), true);
                }
            });
        }
        return true;
    } catch (...) {
        if (log_errors)
            get_logger().error(QStringLiteral("Proxy settings could not be applied"), true);
        return false;
    }
}

void CoreConf::apply_log_level()
{
    log_manager_glbl().set_level(debug_mode.value() ? LogLevel::DEBUG : LogLevel::INFO);
}

CoreConf &core_conf_glbl()
{
    static CoreConf instance;
    return instance;
}

} // namespace velmoracore
