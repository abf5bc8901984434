#pragma once

#include "core/base/log_manager.h"
#include "core/cloud/api/api_manager.h"
#include "core/conn/defined_connection.h"
#include "explorer/source_browser_records/explore2_task.h"

#include <QSplitter>
#include <QVBoxLayout>
#include <QWidget>

#include <utility>

namespace velmora {

class AppState;
class Exp2ActionButtonsWidget;
class Exp2ConnNavBaseWidget;
class Exp2SelectedKeyWidget;
class Exp2WorkerNodeWidget;
class SamplingSettingsWidget;

// The base of every explorer page widget: the Cloud Worker selector, a vertical splitter
// with the navigation pane over the preview, the selected-key box, and a bottom row with the
// sampling settings left of the OK/Cancel bar (the bar goes below them on a page too narrow
// for both). Built in two phases through make<T>(): the constructor sets the fields and the
// two containers; make then resets the part fields and runs create_widgets and
// register_events, so a page kind's overrides run.
class Exp2ConnBaseWidget : public QWidget {
    Q_OBJECT
public:
    static constexpr int large_height = 2000;

    // Builds a page widget and completes it; on failure the widget is destroyed and the
    // failure passes out unchanged.
    template <class T, class... Args>
    static T *make(Args &&...args)
    {
        auto *w = new T(std::forward<Args>(args)...);
        try {
            w->_complete_construction();
        } catch (...) {
            delete w;
            throw;
        }
        return w;
    }

    ~Exp2ConnBaseWidget() override;

    Explore2TaskPtr explore2_task;
    velmoracore::Logger &logger;
    AppState &runtime_snapshot;
    velmoracore::WebsClientManagerPtr webs_client_mgr;
    velmoracore::DefinedConnectionPtr conn;
    QVBoxLayout *conn_vl = nullptr;
    QSplitter *conn_splitter = nullptr;
    // The parts; null until create_widgets builds them (a page's own layout may leave some).
    Exp2WorkerNodeWidget *wn_widget = nullptr;
    QWidget *preview_widget = nullptr;
    SamplingSettingsWidget *sampling_settings_widget = nullptr;
    Exp2SelectedKeyWidget *selected_key_widget = nullptr;
    Exp2ActionButtonsWidget *action_buttons_widget = nullptr;
    Exp2ConnNavBaseWidget *navigation_widget = nullptr;

    virtual void create_widgets();
    // Builds the page's navigation pane as a child of parent (the splitter) and stores it in
    // navigation_widget. The base fails with NotImplementedError.
    virtual void create_navigation_widgets(QWidget *parent);
    virtual void register_events() {}

protected:
    Exp2ConnBaseWidget(QWidget *parent, Explore2TaskPtr explore2_task,
                       velmoracore::WebsClientManagerPtr webs_client_mgr = nullptr,
                       velmoracore::DefinedConnectionPtr conn = nullptr);

private:
    void _complete_construction();
};

} // namespace velmora
