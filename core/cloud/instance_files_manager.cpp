/*
 * Writes the shell script that connects a terminal to a worker, and checks the two inputs it
 * depends on. The uuid becomes a folder name and must pass instance_dir, while dns becomes an ssh
 * argument and must pass is_host_name_or_ip unless the worker is a local container. Text put into
 * the script from settings, paths or dns goes through sh_quote.
 */
#include "core/cloud/instance_files_manager.h"
#include "core/base/atomic_file.h"

#include "core/base/core_conf.h"
#include "core/base/core_def.h"
#include "core/base/vmr_error.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHostAddress>
#include <QProcess>
#include <QRegularExpression>

namespace velmoracore {

namespace {
// Single-quoted for a POSIX shell: a quote inside ends the quoting, is escaped, and resumes.
QString sh_quote(const QString &text)
{
    // For example, it's becomes 'it'\''s', which the shell reads back as one word.
    QString out = text;
    out.replace(QLatin1Char('\''), QStringLiteral("'\\''"));
    return QLatin1Char('\'') + out + QLatin1Char('\'');
}
const QFileDevice::Permissions USER_ONLY_DIR = QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner;
} // namespace

bool InstanceFilesManager::is_host_name_or_ip(const QString &dns)
{
    if (dns.isEmpty() || dns.size() > 253)
        return false;
    QHostAddress address;
    // Addresses are tried first because the pattern below has no colon and would refuse IPv6.
    if (address.setAddress(dns))
        return true;
    // Labels have 1 to 63 characters and neither start nor end with '-', so "a-1.example" matches
    // while "-a" and "a..b" do not.
    static const QRegularExpression host(
        QStringLiteral("^(?=.{1,253}$)[A-Za-z0-9](?:[A-Za-z0-9-]{0,61}[A-Za-z0-9])?(?:\\.[A-Za-z0-9](?:[A-Za-z0-9-]{0,61}[A-Za-z0-9])?)*$"));
    return host.match(dns).hasMatch();
}

QString InstanceFilesManager::instance_dir(const QString &uuid)
{
    // Neither '/' nor '.' is accepted, so a value such as "../x" throws instead of leading out of
    // the instances folder.
    static const QRegularExpression plain(QStringLiteral("^[A-Za-z0-9][A-Za-z0-9_-]{0,127}$"));
    if (!plain.match(uuid).hasMatch())
        throw ValueError(QStringLiteral("Not a Cloud Worker identifier: ") + uuid);
    return CoreDef::CONFIG_DIR() + QStringLiteral("/instances/") + uuid;
}

QString InstanceFilesManager::save_ssh_connection_file(const QString &uuid, const QString &dns, bool is_local_container)
{
    const QString dir = instance_dir(uuid);
    // Checked before make_folder, so a refused name leaves no folder behind.
    if (!is_local_container && !is_host_name_or_ip(dns))
        throw ValueError(QStringLiteral("Not a host name or IP address: ") + dns);
    make_folder(dir);
    QFile::setPermissions(dir, USER_ONLY_DIR);
    QString script = QStringLiteral("#!/bin/sh\n");
    if (is_local_container) {
        script += QStringLiteral("cd ") + sh_quote(CoreDef::NODE_HOME_PATH()) + QStringLiteral(" || exit 1\nexec \"${SHELL:-/bin/sh}\"\n");
    } else {
        // An AWS worker launched from here: its key pair's private key and the image's login.
        QString identity;
        const QString key = key_pair_path(uuid);
        // With no stored path, or a key file that is gone, the script runs ssh without a key or
        // login name.
        if (!key.isEmpty() && QFileInfo(key).isFile())
            identity = QStringLiteral("-i ") + sh_quote(key) + QStringLiteral(" -o IdentitiesOnly=yes -l ") + AWS_SSH_USER +
                       QLatin1Char(' ');
        // The user's own ssh options (network__proxy_custom_ssh, "%" doubled in the file),
        // split as a shell would and passed on one quoted argument each.
        QString custom;
        QString typed = core_conf_glbl().network__proxy_custom_ssh.value();
        typed.replace(QStringLiteral("%%"), QStringLiteral("%"));
        // For example, -o "ProxyCommand=nc %%h %%p" in the setting ends up as two arguments, '-o'
        // and 'ProxyCommand=nc %h %p'.
        for (const QString &arg : QProcess::splitCommand(typed))
            custom += sh_quote(arg) + QLatin1Char(' ');
        // ssh keeps the first value it gets for an option, so the user's options take precedence
        // over the ones after them. The "--" ends the options, leaving dns to be read as the host.
        script += QStringLiteral("exec ssh ") + custom + identity + QStringLiteral("-o StrictHostKeyChecking=ask -o UserKnownHostsFile=") +
                  sh_quote(dir + QStringLiteral("/known_hosts")) + QStringLiteral(" -- ") + sh_quote(dns) + QStringLiteral("\n");
    }
    const QString path = dir + QStringLiteral("/ssh_connect.sh");
    write_file_atomically(path, script.toUtf8(), true);
    // The owner's execute bit is needed to start the script directly.
    QFile::setPermissions(path, USER_ONLY_DIR);
    return path;
}

} // namespace velmoracore
