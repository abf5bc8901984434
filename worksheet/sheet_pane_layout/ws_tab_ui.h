#pragma once

#include "worksheet/sheet_pane_layout/colab_task.h"
#include "worksheet/sheet_pane_layout/ws_colab_widget.h"

#include <QPointer>
#include <QWidget>

#include <functional>

class QAction;
class QLabel;
class QMenu;
class QProgressBar;
class QSplitter;
class QTableView;
class QToolBar;

namespace velmora {

// The worksheet tab's page: a splitter whose left section holds the grid, the busy label and
// the progress bar, and whose right section holds the activity pane (hidden until asked for).
// The object itself is a hidden holder under the page; the layout is set on the page.
class WSTabUI : public QWidget {
public:
    WSTabUI(QWidget *parent, int tab_id, std::function<void()> on_comment_entry);

    // Makes a new pair of mini-histogram filter entries and the popup menu that offers them.
    void insert_actions(QToolBar *toolbar = nullptr);
    // Takes out of the main toolbar what insert_actions put there.
    void remove_actions(QToolBar *toolbar = nullptr);

    const int tab_id;
    std::function<void()> on_comment_entry;
    QPointer<QWidget> page;
    QPointer<QSplitter> splitter;
    QPointer<QWidget> left_section_widget;
    QPointer<QTableView> table_view;
    QPointer<QLabel> tab_is_busy_label;
    QPointer<QProgressBar> progress_bar;
    QPointer<QWidget> right_section_widget;
    QPointer<WSColabWidget> colab_widget;
    QPointer<QAction> action_filter_hist_show_low;
    QPointer<QAction> action_filter_hist_show_high;
    QPointer<QMenu> mini_hist_popup_menu;

    // The grid's settings, also used for a grid that replaces it.
    static void set_table_view_settings(QTableView *table_view);
};

} // namespace velmora
