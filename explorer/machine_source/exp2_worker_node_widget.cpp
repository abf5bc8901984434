/*
 * Shows the workers of a region in a combo box, together with fixed entries for starting and
 * reloading workers. The type of an entry's data tells them apart: a worker pointer for a worker,
 * a string tag for a fixed entry. bind_nodes rebuilds the list with the combo's signals blocked,
 * restores or picks a selection and then announces one change through the events hub. A choice
 * made by the user reaches the same hub through _on_selected_cloud_node_changed.
 */
#include "explorer/machine_source/exp2_worker_node_widget.h"

#include "app/glyph_library/icon_manager.h"
#include "core/cloud/cloud_node.h"
#include "forms/machine_source_form/machine_source_form.h"

#include <QComboBox>
#include <QEvent>
#include <QHelpEvent>
#include <QLabel>
#include <QPainter>
#include <QSignalBlocker>
#include <QStyle>
#include <QToolButton>
#include <QToolTip>

#include <cmath>

namespace velmora {

namespace {

QString gb_text(double v, bool whole)
{
    // The bound keeps the cast within qint64, and the finite test keeps NaN and infinity out of
    // it. A whole 16 gives "16".
    if (whole && std::isfinite(v) && std::trunc(v) == v && std::fabs(v) < 1e15)
        return QString::number(static_cast<qint64>(v));
    // A real number: the shortest form that reads back, with at least one digit after the point.
    QString s = QString::number(v, 'g', 17);
    // Tries rising precision until the text reads back as the same number: 7.5 fails with one
    // digit and gives "7.5" with two. NaN equals nothing, itself included, so it keeps the text
    // set before the loop.
    for (int p = 1; p <= 17; ++p) {
        const QString t = QString::number(v, 'g', p);
        if (t.toDouble() == v) {
            s = t;
            break;
        }
    }
    // A 16 not flagged as whole leaves the loop as "16" and becomes "16.0".
    if (std::isfinite(v) && !s.contains(QLatin1Char('.')) && !s.contains(QLatin1Char('e')))
        s += QStringLiteral(".0");
    return s;
}

QString node_text(const velmoracore::CloudNode &node)
{
    // An unreported figure shows as "?", for example "w1 (?GB free memory)"; a reported 7.5 gives
    // "w1 (7.5GB free memory)".
    const QString mem = node.free_mem_gb ? gb_text(*node.free_mem_gb, node.free_mem_gb_is_whole) : QStringLiteral("?");
    return node.name + QStringLiteral(" (") + mem + QStringLiteral("GB free memory)");
}

// Paints a one-line label's text cut with "…" where the label is narrower than the text, and
// shows the whole text as its tooltip then; the label's text itself stays whole.
class ElidedLabelText : public QObject {
public:
    using QObject::QObject;

protected:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        auto *label = qobject_cast<QLabel *>(watched);
        if (!label || (event->type() != QEvent::Paint && event->type() != QEvent::ToolTip))
            return false;
        const QRect area = label->contentsRect();
        const QString text = label->text();
        // elidedText returns the text unchanged when it fits, so comparing the two strings below
        // is the test for a cut.
        const QString shown = label->fontMetrics().elidedText(text, Qt::ElideRight, area.width());
        if (event->type() == QEvent::ToolTip) {
            if (shown != text)
                QToolTip::showText(static_cast<QHelpEvent *>(event)->globalPos(), text, label);
            else
                QToolTip::hideText();
            return true;
        }
        // Returning false lets the label paint itself as usual.
        if (shown == text)
            return false;
        // A painter may be opened on the label because the filter runs inside its paint event.
        // Returning true afterwards stops the label from drawing the full text over the cut one.
        QPainter painter(label);
        label->style()->drawItemText(&painter, area, QStyle::visualAlignment(label->layoutDirection(), label->alignment()),
                                     label->palette(), label->isEnabled(), shown, label->foregroundRole());
        return true;
    }
};

} // namespace

Exp2WorkerNodeWidget::Exp2WorkerNodeWidget(QWidget *parent)
    : QWidget(parent),
      logger(velmoracore::get_logger()),
      ui(std::make_unique<Ui_MachineSourceForm>()),
      alerts(nullptr)
{
    ui->setupUi(this);
    // A long connection description (a database's name, host and database) is cut with "…"
    // rather than widening the bar, and with it the window, past the screen.
    QLabel *description = ui->conn_description_label;
    // An explicit minimum replaces the label's size hint, which follows the whole text; without it
    // the layout could not make the label narrower than its text.
    description->setMinimumWidth(description->fontMetrics().averageCharWidth() * DESCRIPTION_MIN_CHARS);
    description->installEventFilter(new ElidedLabelText(description));
    m_combo = ui->worker_node_combo;
    // The chosen entry's memory figure changes with the worker's reports: sized to its text,
    // the list and its caption moved under the pointer. A longer name is cut with "…".
    m_combo->setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
    m_combo->setMinimumContentsLength(WORKER_ENTRY_CHARS);
    alerts = std::make_unique<MsgBox>(this);
    events = std::make_unique<Exp2WorkerNodeEvents>();
    // Comes last because the handlers use events and alerts.
    _create_event_handlers();
}

Exp2WorkerNodeWidget::~Exp2WorkerNodeWidget() = default;

void Exp2WorkerNodeWidget::_create_event_handlers()
{
    connect(ui->worker_node_combo, &QComboBox::currentIndexChanged, this, [this] { _on_selected_cloud_node_changed(); });
    connect(ui->cloud_worker_help_button, &QToolButton::clicked, this, [this] { _on_cloud_worker_help_button(); });
}

void Exp2WorkerNodeWidget::bind_nodes(const QList<velmoracore::CloudNodePtr> &node_list,
                                      const std::optional<QString> &extension_name)
{
    if (!m_combo) {
        logger.warning(QStringLiteral("worker_node_combo underlying c/c++ object is deleted. Please make sure "
                                      "threads/events are handled correctly"));
        return;
    }
    // The destructor runs on every way out of bind_nodes: it unblocks the combo first and then
    // reports the change once, even if the same worker is selected again.
    struct Finish {
        Exp2WorkerNodeWidget *w;
        ~Finish()
        {
            if (w->m_combo)
                w->m_combo->blockSignals(false);
            w->events->on_worker_node_changed();
        }
    };
    m_combo->blockSignals(true);
    Finish finish{this};
    // Has to be read before clear() removes the entries that hold it.
    const velmoracore::CloudNodePtr current_node = get_current_node();
    velmoracore::CloudNodePtr first_node;
    m_combo->clear();
    m_combo->addItem(icons_glbl().cloud_icon, QStringLiteral("Please select"), PLEASE_SELECT);
    const bool any = !extension_name || extension_name->isEmpty();
    for (const velmoracore::CloudNodePtr &node : node_list) {
        if (!node || !node->ready)
            continue;
        // Every ready worker is listed; the extension only steers the default. With extension
        // "abc" and workers "etl-1" and "ABC-2", both appear and "ABC-2" becomes first_node.
        m_combo->addItem(icons_glbl().cloud_icon, node_text(*node), QVariant::fromValue(node));
        // Extension names are compared without regard to case on both sides.
        if (!first_node && (any || node->name.toLower().contains(extension_name->toLower())))
            first_node = node;
    }
    m_combo->addItem(icons_glbl().launch_icon(), QStringLiteral("Start New Worker"), LAUNCH_NEW);
    m_combo->addItem(icons_glbl().reload_icon(), QStringLiteral("Reload Workers"), RELOAD);
    // The previous choice wins over the constant worker, and that over the default. If the
    // previous worker is no longer listed, no other is picked in its place.
    if (current_node)
        _set_current_node(current_node->uuid);
    else if (_constant_node_uuid && !_constant_node_uuid->isEmpty())
        _set_current_node(*_constant_node_uuid);
    else if (first_node)
        _set_current_node(first_node->uuid);
}

// Only stores the uuid; the next bind_nodes makes the selection. Disabling the combo also puts
// "Start New Worker" and "Reload Workers" out of the user's reach.
void Exp2WorkerNodeWidget::set_constant_node(const QString &node_uuid)
{
    _constant_node_uuid = node_uuid;
    ui->worker_node_combo->setEnabled(false);
}

velmoracore::CloudNodePtr Exp2WorkerNodeWidget::get_current_node() const
{
    if (!m_combo || m_combo->currentIndex() < 0)
        return nullptr;
    const QVariant data = m_combo->currentData();
    // The exact type test makes the fixed entries, whose data are strings, come back as null.
    return data.canConvert<velmoracore::CloudNodePtr>() && data.metaType() == QMetaType::fromType<velmoracore::CloudNodePtr>()
               ? data.value<velmoracore::CloudNodePtr>()
               : nullptr;
}

void Exp2WorkerNodeWidget::_set_current_node(const QString &node_uuid)
{
    for (int i = 0; i < m_combo->count(); ++i) {
        const QVariant data = m_combo->itemData(i);
        if (data.metaType() != QMetaType::fromType<velmoracore::CloudNodePtr>())
            continue;
        const auto node = data.value<velmoracore::CloudNodePtr>();
        // Without a match the selection stays as it is. The only caller, bind_nodes, has blocked
        // the combo's signals, so setting the index does not trigger the selection handler.
        if (node && node->uuid == node_uuid)
            m_combo->setCurrentIndex(i);
    }
}

void Exp2WorkerNodeWidget::_on_selected_cloud_node_changed()
{
    const QVariant data = m_combo->currentData();
    // Fixed entries end here: they send their own request or nothing, but no worker change.
    if (data.metaType() == QMetaType::fromType<QString>()) {
        const QString tag = data.toString();
        if (tag == LAUNCH_NEW)
            events->on_launch_new_requested();
        else if (tag == RELOAD)
            events->on_reload_worker_node_requested();
        return; // PLEASE_SELECT
    }
    // An index of -1 has invalid data and arrives here too, so listeners must expect
    // get_current_node to return null.
    events->on_worker_node_changed();
}

void Exp2WorkerNodeWidget::_on_cloud_worker_help_button()
{
    // The help text is the button's tooltip, so changing the tooltip changes this message as well.
    alerts->information(ui->cloud_worker_help_button->toolTip(),
                        {.title = QStringLiteral("What is a Cloud Worker?"),
                         .custom_pixmap_resource = QStringLiteral(":/rc/img/toolbar/cloud.png")});
}

} // namespace velmora
