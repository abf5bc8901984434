/*
 * Keeps a launch's certificates and key path in the worker's folder and reads them back. Writer
 * and readers share the three file names below, and both get the folder from instance_dir, so the
 * same uuid check covers them. Saving throws on a refused uuid, while reading gives an empty
 * result.
 */
#include "core/cloud/instance_files_manager.h"

#include "core/base/atomic_file.h"
#include "core/base/vmr_error.h"

#include <QFile>

namespace velmoracore {

namespace {
const QString ROOT_CA = QStringLiteral("/srv_rootCA.pem");
const QString APP_USER = QStringLiteral("/app_user.pem");
const QString KEY_PAIR_PATH = QStringLiteral("/key_pair_path");

// A refused uuid, a file that cannot be opened and an empty file all come back as empty bytes, so
// callers cannot tell them apart.
QByteArray read_of(const QString &uuid, const QString &name)
{
    QString dir;
    try {
        dir = InstanceFilesManager::instance_dir(uuid);
    } catch (const ValueError &) {
        return {};
    }
    QFile f(dir + name);
    if (!f.open(QIODevice::ReadOnly))
        return {};
    return f.readAll();
}
} // namespace

void InstanceFilesManager::save_certificates(const QString &uuid, const QByteArray &srv_rootCA_pem,
                                             const QByteArray &app_user_pem, const QString &key_pair_full_path)
{
    const QString dir = instance_dir(uuid);
    make_folder(dir);
    // The folder is closed to other users before the client key is written into it.
    QFile::setPermissions(dir, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    write_file_atomically(dir + ROOT_CA, srv_rootCA_pem, true);
    write_file_atomically(dir + APP_USER, app_user_pem, true);
    write_file_atomically(dir + KEY_PAIR_PATH, key_pair_full_path.toUtf8(), true);
}

QByteArray InstanceFilesManager::srv_root_ca_pem(const QString &uuid) { return read_of(uuid, ROOT_CA); }
QByteArray InstanceFilesManager::app_user_pem(const QString &uuid) { return read_of(uuid, APP_USER); }
QString InstanceFilesManager::key_pair_path(const QString &uuid) { return QString::fromUtf8(read_of(uuid, KEY_PAIR_PATH)); }

} // namespace velmoracore
