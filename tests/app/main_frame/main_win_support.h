#pragma once

// Doubles and helpers shared by the main window's tests.

#include "app/glyph_library/icon_manager.h"
#include "app/main_frame/main_win.h"
#include "app/main_frame/theme_service.h"
#include "app/pane_hub/tab_manager.h"
#include "app/runtime_snapshot/app_state.h"
#include "core/base/uncaught.h"
#include "core/base/vmr_error.h"
#include "core/os/os_helper.h"

#include <QApplication>
#include <QDesktopServices>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QStringList>
#include <QTimer>
#include <QUrl>

#include <functional>
#include <memory>

namespace mwtest {

// A theme service that answers as told and records what it was asked, with the application
// state's and the icon catalogue's flags as they were when a palette was applied.
class TestTheme : public velmora::ThemeService {
public:
    struct Applied {
        QString palette;
        bool state_dark = false;
        bool icons_dark = false;
        qint64 open_icon_key = 0;
    };

    bool detect_dark_mode() override
    {
        ++detect_count;
        if (throw_on_detect)
            throw velmoracore::SystemError(QStringLiteral("theme query failed"));
        return dark_answer;
    }
    void set_dark_theme() override { record(QStringLiteral("dark")); }
    void set_light_theme() override { record(QStringLiteral("light")); }

    bool dark_answer = false;
    bool throw_on_detect = false;
    int detect_count = 0;
    QList<Applied> applied;

private:
    void record(const QString &palette)
    {
        applied.append({palette, velmora::runtime_snapshot_glbl().is_dark_mode, velmora::icons_glbl().is_dark_mode,
                        velmora::icons_glbl().open_icon.cacheKey()});
    }
};

// Receives the addresses the application hands to the desktop's browser.
class UrlRecorder : public QObject {
    Q_OBJECT
public:
    UrlRecorder()
    {
        QDesktopServices::setUrlHandler(QStringLiteral("https"), this, "open");
        QDesktopServices::setUrlHandler(QStringLiteral("http"), this, "open");
    }
    ~UrlRecorder() override
    {
        QDesktopServices::unsetUrlHandler(QStringLiteral("https"));
        QDesktopServices::unsetUrlHandler(QStringLiteral("http"));
    }
    QList<QUrl> urls;

public Q_SLOTS:
    void open(const QUrl &url) { urls.append(url); }
};

// Receives the files the application hands to the desktop's default programs.
struct FileOpenRecorder {
    FileOpenRecorder()
    {
        velmoracore::OSHelper::set_open_file_handler([this](const QString &path) {
            if (fail)
                throw velmoracore::SystemError(QStringLiteral("no opener"));
            paths.append(path);
        });
    }
    ~FileOpenRecorder() { velmoracore::OSHelper::set_open_file_handler({}); }
    QStringList paths;
    bool fail = false;
};

// Without a handler, uncaught UI errors open error boxes; the tests' windows (whose tab
// managers have few tab kinds) keep them in this list instead.
inline QStringList &quiet_errors()
{
    static QStringList list;
    return list;
}

inline void install_quiet_error_handler()
{
    velmoracore::set_ui_thread_error_handler(
        [](std::exception_ptr e) { quiet_errors().append(velmoracore::Err::describe(e)); });
}

// The errors that reach the UI thread's uncaught-error handling, as "Kind: message".
struct UncaughtRecorder {
    UncaughtRecorder()
    {
        velmoracore::set_ui_thread_error_handler([this](std::exception_ptr e) {
            errors.append(e);
            texts.append(velmoracore::Err::describe(e));
        });
    }
    ~UncaughtRecorder() { install_quiet_error_handler(); }
    QList<std::exception_ptr> errors;
    QStringList texts;
};

// The requests the window sends through the signal registry.
struct RegistryRecorder {
    RegistryRecorder()
    {
        velmora::SignalRegistry &reg = *velmora::runtime_snapshot_glbl().signals;
        reg.connect_to_on_open_sheet_pane(&ctx, [this](const QString &path, const QString &name, bool del) {
            opened.append(path);
            events.append(QStringLiteral("open ") + path);
            open_args.append({name, del ? QStringLiteral("delete") : QStringLiteral("keep")});
        });
        reg.connect_to_on_settings(&ctx, [this](const QString &auto_config, const QString &view_tab_name) {
            settings.append({auto_config, view_tab_name});
            events.append(QStringLiteral("settings"));
        });
        reg.connect_to_on_open_tutorial(&ctx, [this](bool dev) { tutorials.append(dev); });
        reg.connect_to_on_open_help(&ctx, [this](bool dev) { helps.append(dev); });
        reg.connect_to_on_rename_tab(&ctx, [this](int id, const QString &name) { renames.append({id, name}); });
    }
    QObject ctx;
    QStringList opened;
    QList<QStringList> open_args;
    QList<QStringList> settings;
    // Opened paths and settings requests in the order they came.
    QStringList events;
    QList<bool> tutorials;
    QList<bool> helps;
    QList<QPair<int, QString>> renames;
};

// Runs `handle` on the active modal widget, from a timer, until it returns true.
inline void when_modal(std::function<bool(QWidget *)> handle)
{
    auto *timer = new QTimer(qApp);
    timer->setInterval(10);
    QObject::connect(timer, &QTimer::timeout, timer, [timer, handle]() {
        QWidget *w = QApplication::activeModalWidget();
        if (w && handle(w)) {
            timer->stop();
            timer->deleteLater();
        }
    });
    timer->start();
}

// A window whose tab manager has no tab kinds, so requests reach only the recorders.
inline std::unique_ptr<velmora::MainWin> make_window(velmora::ThemeService *theme = nullptr, bool dark = false,
                                                     QStringList *files = nullptr)
{
    static QStringList no_files;
    install_quiet_error_handler();
    auto w = std::make_unique<velmora::MainWin>(theme, dark, files ? files : &no_files);
    w->pane_hub->creators = velmora::TabCreators{};
    w->command_line_override = QStringList{QStringLiteral("velmora")};
    return w;
}

} // namespace mwtest
