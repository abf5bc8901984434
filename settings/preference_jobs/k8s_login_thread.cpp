#include "settings/preference_jobs/k8s_login_thread.h"

#include "core/base/vmr_error.h"
#include "core/cloud/regions.h"
#include "core/net/k8s_console_client.h"
#include "core/net/k8s_token_manager.h"

#include <QHostAddress>
#include <QUrl>

namespace velmora {

using velmoracore::OPResult;

namespace {

bool is_this_computer(const QString &host)
{
    if (host.compare(QLatin1String("localhost"), Qt::CaseInsensitive) == 0)
        return true;
    const QHostAddress address(host);
    return !address.isNull() && address.isLoopback();
}

std::shared_ptr<velmoracore::K8sRegion> region_of(const velmoracore::K8sConfig &config, bool named)
{
    auto region = std::make_shared<velmoracore::K8sRegion>(named ? QStringLiteral("k8s") : QString());
    if (named)
        region->long_name = QStringLiteral("k8s");
    region->k8s_config = config;
    return region;
}

} // namespace

std::optional<QString> K8sLoginThread::normalise_host_url(const QString &typed, QString *error)
{
    const bool http = typed.startsWith(QLatin1String("http://"), Qt::CaseInsensitive);
    const bool https = typed.startsWith(QLatin1String("https://"), Qt::CaseInsensitive);
    if (https)
        return typed;
    const QString with_scheme = http ? typed : QStringLiteral("http://") + typed;
    const QString host = QUrl(with_scheme).host();
    if (is_this_computer(host))
        return with_scheme;
    if (http) {
        if (error)
            *error = PLAIN_HTTP_TEXT;
        return std::nullopt;
    }
    return QStringLiteral("https://") + typed;
}

K8sLoginThread::K8sLoginThread(QObject *parent, const QString &task_, const QString &host_url_, const QString &email_,
                               const std::optional<QString> &password_, const std::optional<QString> &old_password_,
                               const std::optional<QString> &reset_code_, const std::optional<QString> &success_msg,
                               const std::optional<QString> &error_msg)
    : VMRThread(parent, success_msg, error_msg)
{
    host_url = host_url_;
    email = email_.trimmed().toLower();
    if (task_ != LOGIN && task_ != CHANGE_PWD && task_ != RESET_PWD_SEND_CODE && task_ != RESET_PWD_CHANGE_WITH_CODE)
        throw velmoracore::AssertionError(QStringLiteral("Unknown task"));
    task = task_;
    password = password_;
    old_password = old_password_;
    reset_code = reset_code_;
    host_url = normalise_host_url(host_url).value_or(QString());
}

void K8sLoginThread::purge_payload()
{
    password.reset();
    old_password.reset();
    reset_code.reset();
    k8s_config.reset();
}

OPResult K8sLoginThread::_failed(const QString &message)
{
    return OPResult({.error = true, .msg = message, .exc_info = true, .exc_msg_in_details_only = true});
}

QString K8sLoginThread::_prepare_refresh_token(const std::optional<QString> &with_password)
{
    if (!with_password || with_password->isEmpty())
        throw velmoracore::ValueError(QStringLiteral("No password was given"));
    if (host_url.isEmpty())
        throw velmoracore::ValueError(PLAIN_HTTP_TEXT);
    return velmoracore::K8sTokenManager::login_with_credentials(host_url, email, *with_password);
}

void K8sLoginThread::_login()
{
    try {
        const QString refresh_token = _prepare_refresh_token(password);
        velmoracore::K8sConfig config;
        config.host_url = host_url;
        config.email = email;
        config.set_refresh_token(refresh_token);
        k8s_config = config;
        const auto region = region_of(config, true);
        const velmoracore::K8sConsoleClient client(*region);
        auto [definition, result] = client.get_cluster_definition();
        op_result = result;
        if (op_result.success) {
            k8s_config->cluster_name = definition.name;
            k8s_config->region_name = definition.region_name;
        }
    } catch (...) {
        op_result = _failed(LOGIN_FAILED_TEXT);
    }
}

void K8sLoginThread::_change_password()
{
    try {
        const QString refresh_token = _prepare_refresh_token(old_password);
        velmoracore::K8sConfig config;
        config.host_url = host_url;
        config.email = email;
        config.set_refresh_token(refresh_token);
        k8s_config = config;
        const auto region = region_of(config, true);
        const velmoracore::K8sConsoleClient client(*region);
        op_result = client.change_password(email, old_password.value_or(QString()), password.value_or(QString()));
    } catch (...) {
        op_result = _failed(CHANGE_FAILED_TEXT);
        return;
    }
    if (!op_result.success)
        return;
    _login();
    // The service took the new password: say so, whatever the login after it did.
    if (!op_result.success)
        op_result = OPResult::fail(CHANGED_BUT_LOGIN_FAILED_TEXT, op_result.details);
}

void K8sLoginThread::_reset_password()
{
    const bool with_code = reset_code && !reset_code->isEmpty();
    try {
        if (host_url.isEmpty())
            throw velmoracore::ValueError(PLAIN_HTTP_TEXT);
        velmoracore::K8sConfig config;
        config.host_url = host_url;
        config.email = email;
        k8s_config = config;
        const auto region = region_of(config, false);
        const velmoracore::K8sConsoleClient client(*region);
        op_result = client.reset_password(email, reset_code, password);
    } catch (...) {
        op_result = _failed(with_code ? RESET_FAILED_TEXT : SEND_CODE_FAILED_TEXT);
        return;
    }
    if (op_result.success && task == RESET_PWD_CHANGE_WITH_CODE)
        _login();
}

void K8sLoginThread::_run()
{
    if (task == LOGIN)
        _login();
    else if (task == CHANGE_PWD)
        _change_password();
    else if (task == RESET_PWD_SEND_CODE || task == RESET_PWD_CHANGE_WITH_CODE)
        _reset_password();
}

} // namespace velmora
