#pragma once

#include "explorer/source_browser_records/explore2_task.h"
#include "forms/source_browser_form/source_browser_form.h"

#include <QWidget>

#include <memory>

namespace velmoracore {
class Logger;
}

namespace velmora {

class AppState;
class Exp2ConnTreeWidget;
class IconManager;

// The explorer widget: the saved-connection tree on the left, a divider button, and the page
// stack on the right (one page per open connection and per region's landing page).
class Exp2Widget : public QWidget {
    Q_OBJECT
public:
    static constexpr int LEFT_PANE_DEFAULT_WIDTH = 200;
    static constexpr int LEFT_PANE_MIN_WIDTH = 200;
    static constexpr int LEFT_PANE_ZERO_WIDTH = 0;
    static constexpr int RIGHT_PANE_DEFAULT_WIDTH = 2000;

    Exp2Widget(QWidget *parent, Explore2TaskPtr explore2_task);
    ~Exp2Widget() override;

    velmoracore::Logger &logger;
    AppState &runtime_snapshot;
    IconManager &icons;
    Explore2TaskPtr explore2_task;
    std::unique_ptr<Ui_SourceBrowserForm> ui;
    Exp2ConnTreeWidget *conn_tree_widget = nullptr;

    void _create_widgets();
    void _create_event_handlers();
    void update_conn_divider_style();
    void _on_conn_left_pane_controller_button_clicked();
    void set_conn_tree_visibility(bool visible);
    void add_widget(QWidget *conn_widget);
    void show_widget(QWidget *conn_widget);
    void remove_widget(QWidget *conn_widget);
    void _prepare_ui();
};

} // namespace velmora
