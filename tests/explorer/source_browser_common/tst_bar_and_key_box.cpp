// The OK and Cancel bar and the selected-key box under requests of every mode.

#include "explorer/source_browser_common/exp2_action_buttons_widget.h"
#include "explorer/source_browser_common/exp2_action_buttons_widget_mgr.h"
#include "explorer/source_browser_common/exp2_selected_key_widget.h"
#include "explorer/source_browser_common/exp2_selected_key_widget_mgr.h"

#include <QLineEdit>
#include <QPushButton>
#include <QTest>

using namespace velmora;

namespace {
// Without a caption the field in the arguments keeps its own default, which the table below
// expects to read "Load". An empty caption is a value like any other and replaces that default.
Explore2TaskPtr task(Explore2Mode mode, std::optional<QString> caption = std::nullopt)
{
    Explore2TaskArgs args;
    if (caption)
        args.ok_button_text = *caption;
    return std::make_shared<const Explore2Task>(mode, args);
}
QPushButton *ok_button(Exp2ActionButtonsWidget &bar) { return bar.ui->button_box->button(QDialogButtonBox::Ok); }
QPushButton *cancel_button(Exp2ActionButtonsWidget &bar) { return bar.ui->button_box->button(QDialogButtonBox::Cancel); }
} // namespace

class TstBarAndKeyBox : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void bar_caption_and_visibility_by_mode_data()
    {
        // The mode travels as an int and is cast back in the test, so the enum itself need not be
        // known to Qt's meta-type system.
        QTest::addColumn<int>("mode");
        QTest::addColumn<std::optional<QString>>("caption");
        QTest::addColumn<QString>("shown_caption");
        QTest::addColumn<bool>("visible");
        QTest::newRow("load, default caption") << int(Explore2Mode::LOAD) << std::optional<QString>() << "Load" << false;
        // The default caption does not follow the mode: a SAVE request without a caption of its
        // own still reads "Load".
        QTest::newRow("save, default caption") << int(Explore2Mode::SAVE) << std::optional<QString>() << "Load" << true;
        QTest::newRow("save") << int(Explore2Mode::SAVE) << std::optional<QString>("Save") << "Save" << true;
        QTest::newRow("select path") << int(Explore2Mode::SELECT_PATH) << std::optional<QString>("Select") << "Select" << false;
        QTest::newRow("select model") << int(Explore2Mode::SELECT_MODEL) << std::optional<QString>("Use") << "Use" << false;
        // The empty text must reach the button as it is and must not fall back to the default
        // caption.
        QTest::newRow("select model path") << int(Explore2Mode::SELECT_MODEL_PATH) << std::optional<QString>("")
                                           << "" << false;
    }
    void bar_caption_and_visibility_by_mode()
    {
        QFETCH(int, mode);
        QFETCH(std::optional<QString>, caption);
        QFETCH(QString, shown_caption);
        QFETCH(bool, visible);
        QWidget page;
        Exp2ActionButtonsWidget bar(&page);
        QVERIFY(bar.isHidden());
        // Read before the manager exists, so the check does not depend on the platform's or the
        // language's wording for Cancel.
        const QString cancel_caption = cancel_button(bar)->text();
        // The constructor already applies the caption and the visibility, with no call to show
        // needed; of the modes listed, only SAVE makes the bar appear.
        Exp2ActionButtonsWidgetMgr mgr(&bar, task(Explore2Mode(mode), caption));
        QCOMPARE(ok_button(bar)->text(), shown_caption);
        QCOMPARE(cancel_button(bar)->text(), cancel_caption);
        // The page is never shown, so isVisible would be false in every row. isHidden reports the
        // bar's own state regardless of its parent.
        QCOMPARE(!bar.isHidden(), visible);
        mgr.show();
        // A second show must change nothing, and showing works in any mode, including those that
        // start hidden.
        mgr.show();
        QVERIFY(!bar.isHidden());
        QCOMPARE(ok_button(bar)->text(), shown_caption);
        mgr.hide();
        QVERIFY(bar.isHidden());
    }

    void clicks_reach_the_hub()
    {
        QWidget page;
        page.show();
        Exp2ActionButtonsWidget bar(&page);
        Exp2ActionButtonsWidgetMgr mgr(&bar, task(Explore2Mode::SAVE, QString()));
        QStringList seen;
        // The handle is kept to remove just this listener later; the second listener's is dropped,
        // as it stays connected to the end.
        const auto ok1 = bar.events->connect_ok(nullptr, [&] { seen << "ok1"; });
        bar.events->connect_ok(nullptr, [&] { seen << "ok2"; });
        const auto cancel = bar.events->connect_cancel(nullptr, [&] { seen << "cancel"; });
        QTest::mouseClick(ok_button(bar), Qt::LeftButton); // an empty caption still reports OK
        // Listeners are called in the order in which they were connected.
        QCOMPARE(seen, (QStringList{"ok1", "ok2"}));
        QTest::mouseClick(cancel_button(bar), Qt::LeftButton);
        QCOMPARE(seen.last(), QStringLiteral("cancel"));
        seen.clear();
        bar.events->disconnect_ok(ok1);
        // Removing the same listener twice has to be harmless and must leave ok2 connected, which
        // the next click on OK confirms.
        bar.events->disconnect_ok(ok1);
        bar.events->disconnect_cancel(QMetaObject::Connection()); // never connected
        QTest::mouseClick(ok_button(bar), Qt::LeftButton);
        QCOMPARE(seen, QStringList{"ok2"});
        bar.events->disconnect_cancel(cancel);
        QTest::mouseClick(cancel_button(bar), Qt::LeftButton);
        // The list still holds just the earlier ok2, so the click on Cancel reached no listener.
        QCOMPARE(seen, QStringList{"ok2"});
        QVERIFY(!bar.isHidden()); // a click changes nothing on the bar
    }

    void key_box()
    {
        QWidget page;
        Exp2SelectedKeyWidget box(&page);
        QVERIFY(box.isHidden());
        QLineEdit *edit = box.ui->selected_key_line_edit;

        Exp2SelectedKeyWidgetMgr load(&box, task(Explore2Mode::LOAD));
        // A LOAD request leaves the box hidden until a key is shown explicitly.
        QVERIFY(box.isHidden());
        QCOMPARE(load.selected_key(), QString());
        load.show(QStringLiteral("/data/a.csv"));
        QVERIFY(!box.isHidden());
        // Called without an argument, show keeps the text in the box. Passing an empty string
        // further down clears it, so an absent key and an empty one are different inputs.
        load.show();
        QCOMPARE(load.selected_key(), QStringLiteral("/data/a.csv"));
        load.hide();
        QVERIFY(box.isHidden());
        load.show();
        QCOMPARE(load.selected_key(), QStringLiteral("/data/a.csv"));
        edit->setText(QStringLiteral("/data/typed.csv"));
        // Text typed by the user counts as the selected key at once: the manager reads the line
        // edit and keeps no copy that could go stale.
        QCOMPARE(load.selected_key(), QStringLiteral("/data/typed.csv"));
        load.show(QString());
        QCOMPARE(load.selected_key(), QString());

        // A new manager for a request that writes shows the box at once, text kept.
        edit->setText(QStringLiteral("kept"));
        // The earlier show left the box visible; hiding it first makes the check below prove that
        // the new manager showed it.
        box.hide();
        Exp2SelectedKeyWidgetMgr save(&box, task(Explore2Mode::SAVE));
        QVERIFY(!box.isHidden());
        // The text lives in the widget, so it survives the change of manager although the second
        // one was never given a key.
        QCOMPARE(save.selected_key(), QStringLiteral("kept"));
    }
};

QTEST_MAIN(TstBarAndKeyBox)
#include "tst_bar_and_key_box.moc"
