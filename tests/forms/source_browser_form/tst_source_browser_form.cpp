// The explorer widget's form: its objects, their parents and places, the fixed divider
// button, zero margins and spacing, and a retranslation that changes nothing.
#include "forms/source_browser_form/source_browser_form.h"
#include "support/form_probe.h"

#include <QtTest>

// Every test builds the form afresh on a plain QWidget, so no state passes from one test to the
// next. Qt Test pairs objects with objects_data by the _data suffix and runs it once per row,
// while layout_and_texts checks geometry, layouts and wording in a single pass.
class TstSourceBrowserForm : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void objects_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("cls");
        QTest::addColumn<QString>("parent");
        QTest::newRow("splitter") << "main_splitter" << "QSplitter" << "source_browser_hub";
        QTest::newRow("tree pane") << "conn_tree_container" << "QWidget" << "main_splitter";
        QTest::newRow("right pane") << "conn_right_pane" << "QWidget" << "main_splitter";
        QTest::newRow("divider") << "conn_left_pane_controller_button" << "QToolButton" << "conn_right_pane";
        QTest::newRow("stack") << "conn_container" << "QStackedWidget" << "conn_right_pane";
        QTest::newRow("default page") << "conn_container_default_widget" << "QWidget" << "qt_stackedwidget_placeholder";
        QTest::newRow("label") << "please_select_label" << "QLabel" << "conn_container_default_widget";
    }
    void objects()
    {
        QFETCH(QString, name);
        QFETCH(QString, cls);
        QFETCH(QString, parent);
        QWidget w;
        Ui_SourceBrowserForm ui;
        ui.setupUi(&w);
        QCOMPARE(w.objectName(), QStringLiteral("source_browser_hub"));
        // The search is recursive and by object name, so it reaches widgets at any depth. It gives
        // null for an unknown name, and the check after it stops the row before the pointer is
        // used.
        auto *o = w.findChild<QWidget *>(name);
        QVERIFY2(o, qPrintable(name));
        // className names the most derived class with a meta-object, so swapping a plain Qt widget
        // for a Q_OBJECT subclass of it fails here.
        QCOMPARE(QString::fromLatin1(o->metaObject()->className()), cls);
        // The parent given in the default page's row is not compared; this page is identified by
        // its index in the stack.
        if (name == QLatin1String("conn_container_default_widget"))
            QCOMPARE(ui.conn_container->widget(0), o); // a page of the stack
        else
            QCOMPARE(o->parentWidget()->objectName(), parent);
    }

    void layout_and_texts()
    {
        QWidget w;
        Ui_SourceBrowserForm ui;
        ui.setupUi(&w);
        QCOMPARE(w.size(), QSize(637, 675));
        QCOMPARE(w.windowTitle(), QStringLiteral("Form"));
        QCOMPARE(ui.main_splitter->orientation(), Qt::Horizontal);
        QCOMPARE(ui.main_splitter->count(), 2);
        QCOMPARE(ui.main_splitter->widget(0), ui.conn_tree_container);
        QCOMPARE(ui.main_splitter->widget(1), ui.conn_right_pane);
        // The casts give the list a single element type, which the loop needs because the layouts
        // are of different classes.
        for (QLayout *l : {static_cast<QLayout *>(ui.source_browser_hub_vl), static_cast<QLayout *>(ui.conn_tree_container_vl),
                           static_cast<QLayout *>(ui.horizontalLayout_2), static_cast<QLayout *>(ui.conn_container_vl)}) {
            QCOMPARE(l->contentsMargins(), QMargins(0, 0, 0, 0));
            QCOMPARE(l->spacing(), 0);
        }
        QCOMPARE(ui.conn_tree_container_vl->count(), 0);
        QCOMPARE(ui.conn_tree_container->minimumSize(), QSize(50, 0));
        QVERIFY(velmora::test::has_policy(ui.conn_tree_container, QSizePolicy::Expanding, QSizePolicy::Expanding));
        // Equal minimum and maximum sizes pin the button at 16x147, so the layout can neither
        // stretch nor squeeze it.
        QCOMPARE(ui.conn_left_pane_controller_button->minimumSize(), QSize(16, 147));
        QCOMPARE(ui.conn_left_pane_controller_button->maximumSize(), QSize(16, 147));
        QCOMPARE(ui.conn_left_pane_controller_button->iconSize(), QSize(16, 147));
        QCOMPARE(ui.conn_left_pane_controller_button->toolTip(), QStringLiteral("Show / Hide Connections"));
        QCOMPARE(ui.horizontalLayout_2->itemAt(0)->widget(), ui.conn_left_pane_controller_button);
        // The alignment keeps the button at the top of its row when the row is taller than 147.
        QCOMPARE(ui.horizontalLayout_2->itemAt(0)->alignment(), Qt::AlignTop);
        QCOMPARE(ui.horizontalLayout_2->itemAt(1)->widget(), ui.conn_container);
        QCOMPARE(ui.conn_container->count(), 1);
        QCOMPARE(ui.conn_container->currentWidget(), ui.conn_container_default_widget);
        QCOMPARE(ui.please_select_label->text(), QStringLiteral("Please select a connection"));
        QVERIFY(velmora::test::has_policy(ui.please_select_label, QSizePolicy::Fixed, QSizePolicy::Fixed));
        QCOMPARE(ui.conn_container_vl->itemAt(0)->alignment(), Qt::AlignHCenter | Qt::AlignVCenter);

        // The divider keeps its size however large the widget grows.
        w.resize(1400, 900);
        // Layouts settle a widget's children when it is shown, so the actual sizes are read only
        // after the window is exposed.
        w.show();
        QVERIFY(QTest::qWaitForWindowExposed(&w));
        QCOMPARE(ui.conn_left_pane_controller_button->size(), QSize(16, 147));
        // A Fixed policy makes the size hint the only acceptable size, so at 1400x900 the label
        // still has exactly its hint.
        QCOMPARE(ui.please_select_label->size(), ui.please_select_label->sizeHint());

        // A second translation pass on a finished form must leave the same three texts in place.
        ui.retranslateUi(&w);
        QCOMPARE(w.windowTitle(), QStringLiteral("Form"));
        QCOMPARE(ui.please_select_label->text(), QStringLiteral("Please select a connection"));
        QCOMPARE(ui.conn_left_pane_controller_button->toolTip(), QStringLiteral("Show / Hide Connections"));
    }
};

QTEST_MAIN(TstSourceBrowserForm)
#include "tst_source_browser_form.moc"
