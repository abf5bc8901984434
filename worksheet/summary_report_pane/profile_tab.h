#pragma once

#include "cloud/site_view_panes/web_page_tab.h"
#include "worksheet/summary_report_pane/download_profile_thread.h"

#include <QDateTime>
#include <QPointer>
#include <QString>
#include <QStringList>

#include <functional>
#include <optional>

namespace velmora {

// A tab showing one advanced data profile: it waits for the page the Cloud Worker builds,
// downloads and shows it (scripts off, no access to other files or remote addresses), and
// saves a copy as HTML.
class ProfileTab : public WebPageTab {
public:
    static constexpr int PROFILER_TAKING_TOO_LONG_HINT_MIN = 10;
    static inline const QString LOADING_MSG = QStringLiteral(".. Generating Advanced Profile ..");
    static inline const QString TAKING_TOO_LONG_HINT = QStringLiteral(
        "Profiler taking too long?\n"
        "You can continue waiting, or, profile inside a Jupyter notebook to see progress using the below code:\n"
        "\n"
        "import pandas as pd\n"
        "from velmoracore import Profiler\n"
        "df = pd.read_csv('your_file.csv')\n"
        "Profiler.profile(df)");

    // The six main-window commands hidden while a profile tab is current.
    static QStringList main_frame_actions_to_hide();
    // The shown file's name: the tab name as one safe file-name component, "_", the time as
    // "yyyy-MM-dd_HH.mm", ".html".
    static QString readable_file_name(const QString &tab_name, const QDateTime &when);
    // The clock the shown file's name reads (local time now unless a test sets another).
    static std::function<QDateTime()> &clock();
    // Milliseconds before the long-wait hint (PROFILER_TAKING_TOO_LONG_HINT_MIN minutes unless
    // a test shortens it).
    static int &long_wait_msecs();

    TabKind kind() const override { return TabKind::PROFILE; }
    bool open(const std::optional<OpenDict> &open_dict = std::nullopt) override;
    void delete_() override;
    void save(SaveMode::Value save_mode = SaveMode::SAVE) override;
    void _on_download_profile_finished(VMRThread *thread);
    QStringList get_main_frame_actions_to_hide() override { return main_frame_actions_to_hide(); }
    QIcon icon() const override;
    QString page_name() const override { return QStringLiteral("Profile"); }
    QString loading_msg() const override { return LOADING_MSG; }
    void _profiler_taking_too_long_warning();
    void download_profile();

    QString profile_uuid;
    std::optional<QString> profile_to_display;
    std::optional<bool> profiler_completed;
    // Parented to the main window; the coordinator deletes it once it has finished.
    QPointer<DownloadProfileThread> download_profile_thread;
    // Where save writes: the chosen files, none when cancelled. A save dialog unless a test
    // sets another.
    std::function<std::optional<QStringList>()> save_file_chooser;

protected:
    template <typename T, typename... Args>
    friend std::shared_ptr<T> make_tab(Args &&...args);
    ProfileTab(int tab_id, const QString &tab_name, velmoracore::CloudNodePtr cloud_node, QString profile_uuid,
               TabState state = TabState::UNKNOWN, const QString &tool_tip = QString());
    void _create_widgets() override;
};

} // namespace velmora
