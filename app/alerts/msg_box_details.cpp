#include "app/alerts/msg_box_details.h"

#include "app/bounded_text/whole_text_view.h"

#include <QEvent>
#include <QFrame>
#include <QGridLayout>
#include <QKeyEvent>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QVBoxLayout>

namespace velmora {

namespace {

constexpr auto AREA_NAME = "msg_box_details_area";
constexpr auto VIEW_NAME = "msg_box_details";
constexpr auto BUTTON_NAME = "msg_box_details_button";
// As tall as Qt's own details box.
constexpr int VIEW_HEIGHT = 100;

// Keeps a box's details area in place and answers for it where the box would have answered
// for its own details: the keys that copy and select, and the buttons the box adds itself.
class DetailsKeeper : public QObject {
public:
    DetailsKeeper(QMessageBox *box, QWidget *area, WholeTextView *view, QPushButton *button)
        : QObject(box), m_box(box), m_area(area), m_view(view), m_button(button)
    {
        box->installEventFilter(this);
    }

    void toggle()
    {
        place();
        const bool show = m_area->isHidden();
        m_area->setVisible(show);
        m_button->setText(show ? MsgBoxDetails::HIDE : MsgBoxDetails::SHOW);
    }

    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (watched != m_box)
            return false;
        switch (event->type()) {
        case QEvent::Show:
            // Before the box's own show: it gives OK and Escape only to a box whose sole button
            // is its own details one.
            settle_buttons();
            place();
            break;
        case QEvent::LayoutRequest:
            place();
            break;
        case QEvent::KeyPress: {
            auto *key = static_cast<QKeyEvent *>(event);
            if (m_area->isHidden())
                break;
            if (key->matches(QKeySequence::Copy) && m_view->textCursor().hasSelection()) {
                m_view->copy();
                return true;
            }
            if (key->matches(QKeySequence::SelectAll)) {
                m_view->selectAll();
                return true;
            }
            break;
        }
        default:
            break;
        }
        return false;
    }

private:
    QList<QAbstractButton *> other_buttons() const
    {
        QList<QAbstractButton *> others = m_box->buttons();
        others.removeAll(m_button);
        return others;
    }

    void settle_buttons()
    {
        if (other_buttons().isEmpty())
            m_box->addButton(QMessageBox::Ok);
        const QList<QAbstractButton *> others = other_buttons();
        if (!m_box->escapeButton() && others.size() == 1 && !m_box->button(QMessageBox::Cancel))
            m_box->setEscapeButton(others.first());
    }

    // Under everything else across the box, as Qt places its own; the box makes its layout
    // anew when a part (an icon, a check box) is set.
    void place()
    {
        auto *grid = qobject_cast<QGridLayout *>(m_box->layout());
        if (!grid) {
            if (m_box->layout() && m_box->layout()->indexOf(m_area) < 0)
                m_box->layout()->addWidget(m_area);
            return;
        }
        const int at = grid->indexOf(m_area);
        int row = -1, column = -1, row_span = 0, column_span = 0;
        if (at >= 0)
            grid->getItemPosition(at, &row, &column, &row_span, &column_span);
        int last = -1;
        for (int i = 0; i < grid->count(); ++i) {
            if (i == at)
                continue;
            int r, c, rs, cs;
            grid->getItemPosition(i, &r, &c, &rs, &cs);
            last = std::max(last, r + rs - 1);
        }
        if (at >= 0 && row > last && column == 0 && column_span == grid->columnCount())
            return;
        if (at >= 0)
            grid->removeWidget(m_area);
        grid->addWidget(m_area, last + 1, 0, 1, grid->columnCount());
    }

    QMessageBox *m_box;
    QWidget *m_area;
    WholeTextView *m_view;
    QPushButton *m_button;
};

} // namespace

void MsgBoxDetails::set(QMessageBox *box, const QString &details)
{
    if (!box || details.isEmpty() || box->findChild<QWidget *>(QLatin1String(AREA_NAME)))
        return;

    auto *area = new QWidget(box);
    area->setObjectName(QLatin1String(AREA_NAME));
    auto *layout = new QVBoxLayout(area);
    layout->setContentsMargins(QMargins());
    auto *line = new QFrame(area);
    line->setFrameShape(QFrame::HLine);
    line->setFrameShadow(QFrame::Sunken);
    layout->addWidget(line);
    auto *view = new WholeTextView(area);
    view->setObjectName(QLatin1String(VIEW_NAME));
    view->setReadOnly(true);
    view->setFocusPolicy(Qt::ClickFocus);
    view->setFixedHeight(VIEW_HEIGHT);
    view->set_whole_text(details);
    layout->addWidget(view);
    area->hide();

    auto *button = new QPushButton(SHOW, box);
    button->setObjectName(QLatin1String(BUTTON_NAME));
    // Enter keeps answering the box's default button.
    button->setAutoDefault(false);
    box->addButton(button, QMessageBox::ActionRole);
    // A box closes on any of its buttons: this one only shows and hides the details.
    QObject::disconnect(button, &QAbstractButton::clicked, button->parent(), nullptr);

    auto *keeper = new DetailsKeeper(box, area, view, button);
    QObject::connect(button, &QAbstractButton::clicked, keeper, &DetailsKeeper::toggle);
}

QString MsgBoxDetails::of(const QMessageBox *box)
{
    if (!box)
        return QString();
    if (const auto *view = box->findChild<const WholeTextView *>(QLatin1String(VIEW_NAME)))
        return view->whole_text();
    return box->detailedText();
}

} // namespace velmora
