#include "app/alerts/desktop_opener.h"

#include "app/alerts/msg_box.h"
#include "core/base/log_manager.h"
#include "core/base/vmr_error.h"
#include "core/os/os_helper.h"

#include <QFileInfo>
#include <QPointer>
#include <QWidget>

namespace velmora {

QString could_not_open_text(const QString &path)
{
    const QString name = QFileInfo(path).fileName();
    // The application reads Parquet on a Cloud Worker only: that is where such a file opens.
    if (QFileInfo(path).suffix().compare(QLatin1String("parquet"), Qt::CaseInsensitive) == 0)
        return QStringLiteral("The system could not open %1.\n\nA Parquet file opens on a Cloud Worker: copy it to "
                              "the Cloud Worker's files, then double-click it there.")
            .arg(name);
    return QStringLiteral("The system could not open %1.\n\nPlease open it with a program of your choice.").arg(name);
}

namespace {
// A parent gone by the time the opener ends leaves a parentless box: the user is still told.
void tell(const QPointer<QWidget> &parent, const QString &path, const QString &details)
{
    MsgBox box(parent.data());
    box.error(could_not_open_text(path), {.details = details, .user_error = true});
}
} // namespace

bool open_document_or_tell(QWidget *parent, const QString &path)
{
    const QPointer<QWidget> owner(parent);
    try {
        velmoracore::OSHelper::open_document(path, [owner, path](const QString &details) {
            tell(owner, path, details);
        });
        return true;
    } catch (...) {
        const QString cause = velmoracore::Err::message_of(std::current_exception());
        velmoracore::get_logger().warning(QStringLiteral("Issue opening ") + path + QStringLiteral(" with OS"), true);
        tell(owner, path, cause);
        return false;
    }
}

} // namespace velmora
