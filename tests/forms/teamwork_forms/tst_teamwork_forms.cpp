#include "forms/teamwork_form/teamwork_form.h"
#include "forms/teamwork_incoming_form/teamwork_incoming_form.h"
#include "forms/teamwork_outgoing_form/teamwork_outgoing_form.h"

#include <QApplication>
#include <QLayout>
#include <QStyle>
#include <QTest>

using namespace velmora;

namespace {

// The tree as "name(kind)" items of each layout, depth first.
QStringList tree(QLayout *layout)
{
    QStringList out;
    for (int i = 0; i < layout->count(); ++i) {
        QLayoutItem *item = layout->itemAt(i);
        if (QWidget *w = item->widget()) {
            out << w->objectName();
            if (w->layout())
                out << QStringLiteral("[") + tree(w->layout()).join(',') + QStringLiteral("]");
        } else if (item->spacerItem()) {
            const QSize s = item->spacerItem()->sizeHint();
            out << QStringLiteral("spacer %1x%2").arg(s.width()).arg(s.height());
        }
    }
    return out;
}

QString margins(QLayout *l)
{
    const QMargins m = l->contentsMargins();
    return QStringLiteral("%1,%2,%3,%4").arg(m.left()).arg(m.top()).arg(m.right()).arg(m.bottom());
}

const Qt::TextInteractionFlags CONTENT_FLAGS = Qt::LinksAccessibleByKeyboard | Qt::LinksAccessibleByMouse |
                                                Qt::TextBrowserInteraction | Qt::TextSelectableByKeyboard |
                                                Qt::TextSelectableByMouse;

} // namespace

class TstTeamworkForms : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void bubbles_data();
    void bubbles();
    void activity_pane();
};

void TstTeamworkForms::bubbles_data()
{
    QTest::addColumn<bool>("inbound");
    QTest::addColumn<QString>("top_name");
    QTest::addColumn<QSize>("size");
    QTest::addColumn<QStringList>("tree");
    QTest::addColumn<QString>("comment_margins");
    QTest::addColumn<QString>("background");
    QTest::addColumn<int>("date_row_h_policy");
    const int dm = QApplication::style()->pixelMetric(QStyle::PM_LayoutBottomMargin);
    QTest::newRow("inbound") << true << "ws_colab_inbound_msg_widget" << QSize(503, 172)
                             << QStringList{"date_container_widget", "[username_label,spacer 6x20,date_time_label]",
                                            "comment_container_widget", "[content_label,spacer 41x10]"}
                             << "0,0,0,0" << "background-color: white;" << int(QSizePolicy::Preferred);
    QTest::newRow("outbound") << false << "ws_colab_outbound_msg_widget" << QSize(394, 206)
                              << QStringList{"date_container_widget", "[spacer 95x1,date_time_label]",
                                             "comment_container_widget", "[spacer 40x10,content_label]"}
                              << QStringLiteral("0,0,0,%1").arg(dm) << "background-color: rgb(217, 253, 211);"
                              << int(QSizePolicy::Expanding);
}

void TstTeamworkForms::bubbles()
{
    QFETCH(bool, inbound);
    QFETCH(QString, top_name);
    QFETCH(QSize, size);
    QFETCH(QStringList, tree);
    QFETCH(QString, comment_margins);
    QFETCH(QString, background);
    QFETCH(int, date_row_h_policy);
    QWidget holder;
    Ui_TeamworkIncomingForm in_ui;
    Ui_TeamworkOutgoingForm out_ui;
    QLabel *content = nullptr, *date = nullptr;
    QLayout *top = nullptr, *comment_row = nullptr, *date_row = nullptr;
    QWidget *date_container = nullptr;
    if (inbound) {
        setup_teamwork_incoming_form(in_ui, &holder);
        content = in_ui.content_label, date = in_ui.date_time_label, top = in_ui.verticalLayout;
        comment_row = in_ui.comment_container_widget_h_layout, date_row = in_ui.date_container_widget_h_layout;
        date_container = in_ui.date_container_widget;
        QCOMPARE(in_ui.username_label->text(), QStringLiteral("username_label"));
    } else {
        setup_teamwork_outgoing_form(out_ui, &holder);
        content = out_ui.content_label, date = out_ui.date_time_label, top = out_ui.verticalLayout;
        comment_row = out_ui.comment_container_widget_h_layout, date_row = out_ui.date_container_widget_h_layout;
        date_container = out_ui.date_container_widget;
    }
    QCOMPARE(holder.objectName(), top_name);
    QCOMPARE(holder.size(), size);
    QCOMPARE(holder.sizePolicy().horizontalPolicy(), QSizePolicy::Expanding);
    QCOMPARE(holder.windowTitle(), QString());
    QCOMPARE(::tree(top), tree);
    QCOMPARE(margins(top), QStringLiteral("5,5,5,5"));
    QCOMPARE(top->spacing(), 5);
    QCOMPARE(margins(date_row), QStringLiteral("0,0,0,0"));
    QCOMPARE(margins(comment_row), comment_margins);
    QCOMPARE(int(date_container->sizePolicy().horizontalPolicy()), date_row_h_policy);
    QCOMPARE(date_container->sizePolicy().verticalPolicy(), QSizePolicy::Fixed);
    QCOMPARE(date->text(), QStringLiteral("2022-09-29 08:23:27"));
    QCOMPARE(date->styleSheet(), QStringLiteral("color: rgb(97, 99, 99);"));
    QCOMPARE(date->alignment(), Qt::AlignRight | Qt::AlignTrailing | Qt::AlignVCenter);
    QCOMPARE(content->text(), QStringLiteral("Loading Local file: boston.csv completed in 0.02 seconds"));
    QCOMPARE(content->textFormat(), Qt::PlainText);
    QVERIFY(content->wordWrap());
    QVERIFY(content->openExternalLinks());
    QCOMPARE(content->textInteractionFlags(), CONTENT_FLAGS);
    QCOMPARE(content->styleSheet(), background + "\nborder-radius: 10px;\npadding: 5px 5px 5px 5px;");
    QCOMPARE(holder.findChild<QLabel *>(QStringLiteral("content_label")), content);

    // The holder's texts survive a retranslation.
    content->setText(QStringLiteral("<b>mine</b>"));
    date->setText(QStringLiteral("today"));
    if (inbound)
        in_ui.retranslateUi(&holder);
    else
        out_ui.retranslateUi(&holder);
    QCOMPARE(content->text(), QStringLiteral("<b>mine</b>"));
    QCOMPARE(date->text(), QStringLiteral("today"));
}

void TstTeamworkForms::activity_pane()
{
    QWidget holder;
    Ui_TeamworkForm ui;
    setup_teamwork_form(ui, &holder);
    QCOMPARE(holder.objectName(), QStringLiteral("ws_colab_widget"));
    QCOMPARE(holder.size(), QSize(411, 428));
    QCOMPARE(::tree(ui.verticalLayout),
             (QStringList{"scroll_area", "comment_container_widget", "[msg_text_edit,add_msg_tool_button]"}));
    QCOMPARE(margins(ui.verticalLayout), QStringLiteral("5,5,5,5"));
    QCOMPARE(margins(ui.comment_container_widget_h_layout), QStringLiteral("0,0,0,0"));
    QCOMPARE(ui.scroll_area->widget(), ui.scroll_area_widget_contents);
    QCOMPARE(ui.scroll_area_widget_contents->layout(), ui.scroll_area_vl);
    QCOMPARE(ui.scroll_area_vl->count(), 0);
    QCOMPARE(ui.scroll_area->horizontalScrollBarPolicy(), Qt::ScrollBarAlwaysOff);
    QCOMPARE(ui.scroll_area->verticalScrollBarPolicy(), Qt::ScrollBarAsNeeded);
    QCOMPARE(ui.scroll_area->frameShape(), QFrame::NoFrame);
    QVERIFY(ui.scroll_area->widgetResizable());
    QCOMPARE(ui.scroll_area->alignment(), Qt::AlignBottom | Qt::AlignLeading | Qt::AlignLeft);
    QCOMPARE(ui.msg_text_edit->maximumSize(), QSize(16777215, 120));
    QCOMPARE(ui.msg_text_edit->sizePolicy().verticalPolicy(), QSizePolicy::Fixed);
    QCOMPARE(ui.msg_text_edit->placeholderText(), QStringLiteral("You can add your comments here..."));
    QVERIFY(ui.msg_text_edit->value().isEmpty());
    QCOMPARE(ui.add_msg_tool_button->shortcut(), QKeySequence(QStringLiteral("Ctrl+Return")));
    QCOMPARE(ui.add_msg_tool_button->arrowType(), Qt::RightArrow);
    QCOMPARE(ui.add_msg_tool_button->text(), QString());
    QCOMPARE(ui.add_msg_tool_button->toolTip(),
             QStringLiteral("Add your comment to activity trail. \nHint: You can press Ctrl (Cmd for macOS) + Enter to quickly add."));
    ui.msg_text_edit->setPlaceholderText(QStringLiteral("x"));
    ui.retranslateUi(&holder);
    QCOMPARE(ui.msg_text_edit->placeholderText(), QStringLiteral("x"));
    QCOMPARE(ui.add_msg_tool_button->shortcut(), QKeySequence(QStringLiteral("Ctrl+Return")));
}

QTEST_MAIN(TstTeamworkForms)
#include "tst_teamwork_forms.moc"
