#include "app/common_visuals/vmr_dialog.h"

#include "app/alerts/msg_box.h"
#include "app/glyph_library/icon_manager.h"
#include "app/notifier/notifier.h"
#include "app/preferences_store/app_conf.h"
#include "app/runtime_snapshot/app_state.h"
#include "core/base/core_conf.h"
#include "core/base/core_def.h"
#include "core/base/log_manager.h"
#include "core/base/vmr_error.h"

#include <QComboBox>
#include <QLayout>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>

#include <algorithm>

namespace velmora {

VMRDialog::VMRDialog(QWidget *parent_widget)
    : QDialog(parent_widget), parent(parent_widget), alerts(std::make_unique<MsgBox>(this)),
      widget_animator(std::make_unique<WidgetAnimator>())
{
}

VMRDialog::~VMRDialog() = default;

velmoracore::Logger &VMRDialog::logger()
{
    return velmoracore::get_logger();
}

AppState &VMRDialog::runtime_snapshot()
{
    return runtime_snapshot_glbl();
}

velmoracore::CoreConf &VMRDialog::core_conf()
{
    return velmoracore::core_conf_glbl();
}

AppConf &VMRDialog::preferences_store()
{
    return preferences_store_glbl();
}

IconManager &VMRDialog::icons()
{
    return icons_glbl();
}

Notifier &VMRDialog::notifier()
{
    return notifier_glbl();
}

void VMRDialog::fix_dark_mode(QComboBox *combo_widget)
{
    try {
        if (!combo_widget)
            throw velmoracore::ValueError(QStringLiteral("No combo box to fix"));
        if (runtime_snapshot().is_dark_mode)
            combo_widget->setStyleSheet(QStringLiteral("color: white;"));
    } catch (...) {
        if (velmoracore::CoreDef::DEBUG)
            logger().error(QStringLiteral("Could not change stylesheet for dark mode"), true);
    }
}

void VMRDialog::change_font_size(QWidget *widget, const FontChange &change)
{
    FontHelper::change_font_size(widget, change);
}

namespace {

// Asks for its widget's whole size (a plain scroll area caps its hint), so the dialog keeps
// the size it had wherever the screen has room, and scrolls only where it has not.
class WholeSizeScrollArea : public QScrollArea {
public:
    using QScrollArea::QScrollArea;
    QSize sizeHint() const override
    {
        const int f = 2 * frameWidth();
        QSize s(f, f);
        if (QWidget *w = widget())
            s += w->sizeHint().expandedTo(w->minimumSizeHint());
        return s;
    }
};

} // namespace

QScrollArea *VMRDialog::make_scrollable(QWidget *content)
{
    auto *area = new WholeSizeScrollArea(this);
    area->setObjectName(content->objectName() + QStringLiteral("_scroll_area"));
    area->setWidgetResizable(true);
    area->setFrameShape(QFrame::NoFrame);
    area->setSizePolicy(content->sizePolicy());
    QWidget *holder = content->parentWidget();
    QLayout *layout = holder ? holder->layout() : nullptr;
    if (!layout || !layout->replaceWidget(content, area, Qt::FindChildrenRecursively)) {
        delete area;
        throw velmoracore::ValueError(QStringLiteral("The widget to scroll is not in a layout of the dialog"));
    }
    area->setWidget(content);
    return area;
}

void VMRDialog::setVisible(bool visible)
{
    if (visible && !isVisible())
        fit_into_screen();
    QDialog::setVisible(visible);
}

void VMRDialog::fit_into_screen()
{
    QWidget *owner = parentWidget() ? parentWidget()->window() : nullptr;
    QScreen *s = owner ? owner->screen() : screen();
    if (!s)
        return;
    const QRect area = s->availableGeometry();
    ensurePolished();
    if (layout())
        layout()->activate();
    // The frame's real size once the dialog has been on screen, a margin for it before.
    QSize frame(FRAME_ALLOWANCE_W, FRAME_ALLOWANCE_H);
    if (testAttribute(Qt::WA_WState_Created) && frameGeometry().size() != size())
        frame = frameGeometry().size() - size();
    const QSize room = (area.size() - frame).expandedTo(QSize(1, 1));
    // A dialog never sized opens at its size hint, as Qt would show it.
    if (!testAttribute(Qt::WA_Resized))
        adjustSize();
    const QSize fitted = size().boundedTo(room).expandedTo(minimumSize());
    if (fitted != size())
        resize(fitted);
    // First shown: over the owner's window (the screen when it has none in view); shown
    // again: where it was. Either way inside the screen, frame included.
    QRect g(frameGeometry().topLeft(), size() + frame);
    if (!testAttribute(Qt::WA_Moved))
        g.moveCenter(owner && owner->isVisible() ? owner->frameGeometry().center() : area.center());
    g.moveRight(std::min(g.right(), area.right()));
    g.moveBottom(std::min(g.bottom(), area.bottom()));
    g.moveLeft(std::max(g.left(), area.left()));
    g.moveTop(std::max(g.top(), area.top()));
    if (!testAttribute(Qt::WA_Moved) || g.topLeft() != frameGeometry().topLeft())
        move(g.topLeft());
}

void VMRDialog::highlight_widget(QWidget *widget, int highlight_for_msec)
{
    widget_animator->highlight_widget(widget, highlight_for_msec);
}

} // namespace velmora
