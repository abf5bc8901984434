#pragma once

#include "app/common_visuals/font_helper.h"
#include "app/common_visuals/widget_animator.h"

#include <QDialog>
#include <QPointer>

#include <memory>

class QComboBox;
class QScrollArea;

namespace velmoracore {
class CoreConf;
class Logger;
}

namespace velmora {

class AppConf;
class AppState;
class IconManager;
class MsgBox;
class Notifier;

// The base of the application's dialogs: a message-box object bound to the dialog, a
// highlight animator, the shared services, and three small operations on the dialog's
// own widgets.
class VMRDialog : public QDialog {
    Q_OBJECT
public:
    // parent: the owner widget or null; it is also the dialog's Qt parent.
    explicit VMRDialog(QWidget *parent);
    ~VMRDialog() override;

    // Shared by every dialog: the process-wide instances.
    static velmoracore::Logger &logger();
    static AppState &runtime_snapshot();
    static velmoracore::CoreConf &core_conf();
    static AppConf &preferences_store();
    static IconManager &icons();
    static Notifier &notifier();

    // In the dark theme the combo box's style sheet becomes "color: white;" (replacing it).
    void fix_dark_mode(QComboBox *combo_widget);
    static void change_font_size(QWidget *widget, const FontChange &change = {});
    void highlight_widget(QWidget *widget, int highlight_for_msec = 3000);

    // Every showing starts within the screen's available area: a dialog whose size does not
    // fit is shrunk to it (as far as its minimum allows), then placed over its owner's window.
    void setVisible(bool visible) override;
    void fit_into_screen();
    // Puts content, a widget of the dialog's layouts, into a scroll area in its place, so that
    // the dialog can be smaller than content's minimum; the area asks for content's whole size.
    // Returns the area.
    QScrollArea *make_scrollable(QWidget *content);
    // Room kept for the window frame, which is not known before the first showing.
    static constexpr int FRAME_ALLOWANCE_W = 16;
    static constexpr int FRAME_ALLOWANCE_H = 48;

    // The owner given at construction (null when none).
    QPointer<QWidget> parent;
    std::unique_ptr<MsgBox> alerts;
    std::unique_ptr<WidgetAnimator> widget_animator;
};

} // namespace velmora
