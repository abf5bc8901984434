#pragma once

#include "app/tab/tab.h"
#include "core/base/records_fwd.h"

#include <QString>

#include <memory>
#include <optional>

namespace velmoracore {
class FileTransferManager;
class FileStatus;
} // namespace velmoracore

namespace velmora {

class FileTransferTabUI;
class GetReadyThread;
class ProgressRelay;
class TransferThread;
class VMRFileTransferTreeElement;
class VMRThread;

// Shows and runs one file transfer: prepares it (the file tree and totals), then moves the
// files with each file's progress. Preparation and transfer run as tasks over one manager,
// which the tab shares with them, so closing the tab mid-task frees nothing they use.
class FileTransferTab : public Tab {
public:
    FileTransferTab(int tab_id, const QString &tab_name, velmoracore::FileTransferDefPtr file_transfer_def,
                    TabState state = TabState::UNKNOWN);
    ~FileTransferTab() override;

    TabKind kind() const override { return TabKind::FILE_TRANSFER; }
    bool open(const std::optional<OpenDict> &open_dict = std::nullopt) override;
    QIcon icon() const override;

    // Starts a preparation unless one runs or a transfer is in progress.
    void _get_redy();
    void _on_transfer_ready(GetReadyThread *get_ready_thread);
    void _on_start_transfer();
    void _on_transfer_finished(TransferThread *thread);
    // Called from the transfer's thread: hands the package to the page, dropped once it is gone.
    void _on_file_package_transferred(const QString &file_path, qint64 transferred_length);
    void _set_transfer_button_state(bool enabled);
    void _set_get_ready_button_state(bool enabled);

    static std::vector<std::shared_ptr<VMRFileTransferTreeElement>>
    _convert_file_status_list_to_tree_elements(const QList<velmoracore::FileStatus> &file_status_list);
    static QString _generate_path_for_target(const QString &target_dir_path, QString source_path,
                                             const std::optional<QString> &source_path_to_cut = std::nullopt);

    velmoracore::FileTransferDefPtr file_transfer_def;
    TabAction *_get_ready_action = nullptr;
    TabAction *_start_transfer_action = nullptr;
    FileTransferTabUI *ui = nullptr;
    std::shared_ptr<velmoracore::FileTransferManager> file_transfer_mgr;
    // True while a preparation of this tab runs.
    bool preparing = false;

protected:
    void _create_widgets() override;
    void _create_actions() override;
    void _create_event_handlers();
    void _initialize_ui_components();

private:
    std::shared_ptr<ProgressRelay> m_relay;
};

} // namespace velmora
