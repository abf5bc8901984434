/*
 * Runs a model export and puts the finished workbook at the path the user chose. The worksheet
 * manager writes the workbook and returns its path, the API manager downloads it into the
 * directory of xl_path under its own file name, and a local rename then gives it the chosen name.
 * A failed export ends the run with op_result holding the reason, while a failure in any later
 * stage is thrown as an IOError.
 */
#include "worksheet/sheet_pane_jobs/xl_model_thread.h"

#include "core/base/vmr_error.h"
#include "core/cloud/api/api_manager.h"
#include "core/data/worksheet_manager.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

namespace velmora {

XLModelThread::XLModelThread(QObject *parent, std::shared_ptr<velmoracore::WorksheetManager> wsm_,
                             QString model_conf_path_, QString xl_path_, qint64 num_rows_,
                             const std::optional<QString> &success_msg, const std::optional<QString> &error_msg)
    : VMRThread(parent, success_msg, error_msg), wsm(std::move(wsm_)), model_conf_path(std::move(model_conf_path_)),
      xl_path(std::move(xl_path_)), num_rows(num_rows_)
{
}

std::pair<QString, QString> XLModelThread::split_path(const QString &path)
{
    // The later separator wins, so mixed paths work: "C:\a/b.xlsx" is cut at 4 into "C:\a" and
    // "b.xlsx". A missing separator counts as -1, so cut is negative only when the path has
    // neither.
    const qsizetype cut = std::max(path.lastIndexOf(QLatin1Char('/')), path.lastIndexOf(QLatin1Char('\\')));
    if (cut >= 0) {
        // The root separator stays with the directory ("/a" -> "/", "C:\a" -> "C:\").
        const qsizetype drive = (path.size() > 1 && path[1] == QLatin1Char(':')) ? 2 : 0;
        QString dir = path.left(cut);
        if (dir.size() == drive)
            dir = path.left(cut + 1);
        return {dir, path.mid(cut + 1)};
    }
    // A drive with no separator still counts as a directory: "C:book.xlsx" gives "C:" and
    // "book.xlsx".
    if (path.size() > 1 && path[1] == QLatin1Char(':'))
        return {path.left(2), path.mid(2)};
    return {QString(), path};
}

void XLModelThread::_run()
{
    auto [node_xl_path, result] = wsm->export_to_xl_model(model_conf_path, xl_path, num_rows);
    op_result = result;
    if (!op_result.success)
        return;
    const QString client_dir = split_path(xl_path).first;
    const auto [node_dir, node_file_name] = split_path(node_xl_path);

    velmoracore::DownloadFilesArgs args;
    args.node_path_list = {node_xl_path};
    args.client_dir_path = client_dir;
    args.node_path_to_cut = node_dir;
    args.recursive = false;
    args.skip_unmodified_files = false;
    args.webs_client = wsm->client();
    // The client reports a failed download as its result; the user's file must then stay.
    const velmoracore::OPResult downloaded = wsm->api_manager->download_files(args);
    if (!downloaded.success)
        throw velmoracore::IOError(downloaded.msg.value_or(QStringLiteral("The model workbook download failed")) +
                                   (downloaded.details ? QStringLiteral("\n") + *downloaded.details : QString()));

    const QString node_file_in_client_path =
        client_dir.isEmpty() ? node_file_name : client_dir + QDir::separator() + node_file_name;
    // The user's file is replaced only once the workbook is here, and never by itself.
    if (!QFileInfo(node_file_in_client_path).isFile())
        throw velmoracore::IOError(QStringLiteral("The model workbook was not downloaded: ") + node_file_in_client_path);
    // When both names are equal the download already sits at xl_path, and the removal below would
    // delete the new workbook.
    if (QFileInfo(node_file_in_client_path).absoluteFilePath() == QFileInfo(xl_path).absoluteFilePath())
        return;
    // QFile::rename does not overwrite an existing file, so the old one has to go first.
    if (QFileInfo::exists(xl_path) && !QFile::remove(xl_path))
        throw velmoracore::IOError(QStringLiteral("Could not replace ") + xl_path);
    if (!QFile::rename(node_file_in_client_path, xl_path))
        throw velmoracore::IOError(QStringLiteral("Could not move the model workbook to ") + xl_path);
}

} // namespace velmora
