// The Cloud Worker bar's binding of worker lists and the events of the user's choices.

#include "core/base/log_manager.h"
#include "core/cloud/cloud_node.h"
#include "explorer/machine_source/exp2_worker_node_widget.h"
#include "forms/machine_source_form/machine_source_form.h"
#include "support/modal_box_driver.h"

#include <QtTest>

using namespace velmora;

namespace {
// The name is passed apart from the uuid, so a test can make a second record of the same worker
// under another name.
velmoracore::CloudNodePtr node(const QString &uuid, const QString &name, double gb, bool ready = true, bool whole = true)
{
    auto n = std::make_shared<velmoracore::CloudNode>();
    n->uuid = uuid;
    n->name = name;
    n->free_mem_gb = gb;
    // The flag needs both the caller's consent and a value without a fraction: 12 gives true, 3.5
    // gives false, and 12 with whole = false gives false, which stands for a real number that
    // happens to be round.
    n->free_mem_gb_is_whole = whole && gb == static_cast<qint64>(gb);
    n->ready = ready;
    return n;
}

// Reads the whole list, so the fixed entries at the top and bottom are compared along with the
// workers.
QStringList texts(const QComboBox *c)
{
    QStringList out;
    for (int i = 0; i < c->count(); ++i)
        out << c->itemText(i);
    return out;
}
} // namespace

class TstWorkerNodeWidget : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void binding_and_choices();
    void entry_texts_data();
    void entry_texts();
    void hub_disconnects();
    void help_box();
    void the_list_stays_as_the_memory_changes();
};

// The worker's memory figure changes with each of its reports; the list, its caption and the
// help button stay where the pointer found them, and a usual entry is shown whole.
void TstWorkerNodeWidget::the_list_stays_as_the_memory_changes()
{
    QWidget page;
    auto *layout = new QVBoxLayout(&page);
    auto *w = new Exp2WorkerNodeWidget(&page);
    layout->addWidget(w);
    layout->addStretch();
    // The page is wide enough for the bar and keeps its size, so a change of the combo box's
    // geometry can come only from its contents.
    page.resize(1000, 80);
    page.show();
    // Geometry is meaningful only after the window has been shown and laid out.
    QVERIFY(QTest::qWaitForWindowExposed(&page));
    QComboBox *combo = w->ui->worker_node_combo;
    const QString name = QStringLiteral("Local Cloud Worker");
    QList<QRect> where;
    // The texts differ in length on purpose: 123.45 is the longest figure, 9.5 the shortest, and
    // 17.0 keeps its ".0" because the value is passed as not whole. A box sized by its contents
    // would change width between them.
    for (const double gb : {21.93, 17.0, 9.5, 123.45, 17.57}) {
        w->bind_nodes({node(QStringLiteral("a"), name, gb, true, false)});
        QCOMPARE(combo->currentIndex(), 1);
        // A size change is applied by a posted layout request, so events must run before the
        // geometry is read.
        QApplication::processEvents();
        where << combo->geometry();
        // The text and the icon must fit with room to spare, otherwise the entry would be shown
        // cut off.
        QVERIFY2(combo->width() > combo->fontMetrics().horizontalAdvance(combo->currentText()) + combo->iconSize().width(),
                 qPrintable(combo->currentText()));
    }
    // Comparing with the first geometry, and not with the one before, also catches a small drift
    // that adds up over the steps.
    for (const QRect &r : where)
        QCOMPARE(r, where.first());
}

void TstWorkerNodeWidget::binding_and_choices()
{
    QWidget page;
    auto *w = new Exp2WorkerNodeWidget(&page);
    page.show();
    QVERIFY(w->isVisible());
    QStringList events;
    w->events->connect_worker_node_changed(this, [&] { events << QStringLiteral("changed"); });
    w->events->connect_launch_new_requested(this, [&] { events << QStringLiteral("launch"); });
    w->events->connect_reload_worker_node_requested(this, [&] { events << QStringLiteral("reload"); });
    QComboBox *combo = w->ui->worker_node_combo;

    // Binding an empty list still reports "changed", so a listener hears about it even when there
    // is no worker to choose.
    w->bind_nodes({});
    QCOMPARE(texts(combo), (QStringList{"Please select", "Start New Worker", "Reload Workers"}));
    QVERIFY(!w->get_current_node());
    QCOMPARE(events, QStringList{"changed"});

    // Not-ready workers are left out; the first ready one becomes the default.
    auto a = node(QStringLiteral("a"), QStringLiteral("w1"), 12);
    auto b = node(QStringLiteral("b"), QStringLiteral("w2"), 3.5);
    w->bind_nodes({node(QStringLiteral("z"), QStringLiteral("off"), 1, false), a, b});
    QCOMPARE(texts(combo), (QStringList{"Please select", "w1 (12GB free memory)", "w2 (3.5GB free memory)",
                                        "Start New Worker", "Reload Workers"}));
    QCOMPARE(w->get_current_node(), a);
    // The user's choice is kept across a rebuild, found by uuid in a fresh, renamed record.
    combo->setCurrentIndex(2);
    // Same uuid as b, but another object, name and memory figure.
    auto b_again = node(QStringLiteral("b"), QStringLiteral("w2-renamed"), 2);
    events.clear();
    w->bind_nodes({a, b_again});
    // Compares pointers: the current node must be the fresh record from the new list, not the old
    // one with the same uuid.
    QCOMPARE(w->get_current_node(), b_again);
    QCOMPARE(events, QStringList{"changed"});
    // A chosen worker gone: back to "Please select".
    w->bind_nodes({a});
    // Worker a is ready and listed, yet it is not put in place of the one that vanished. The first
    // ready worker is a default for the start, not a substitute for a lost choice.
    QVERIFY(!w->get_current_node());
    QCOMPARE(combo->currentIndex(), 0);
    // An extension name picks the first worker whose lower-case name contains it.
    w->bind_nodes({node(QStringLiteral("x"), QStringLiteral("x1"), 1), node(QStringLiteral("y"), QStringLiteral("ABC-2"), 1)},
                  QStringLiteral("abc"));
    // x1 is first and ready, but its name lacks "abc", so the second worker is taken.
    QCOMPARE(w->get_current_node()->uuid, QStringLiteral("y"));
    // In any case on both sides: "ABC" finds abc-3.
    combo->setCurrentIndex(0);
    // The selection was put back to "Please select" first; otherwise a worker chosen earlier could
    // influence which one is picked.
    w->bind_nodes({node(QStringLiteral("x"), QStringLiteral("x1"), 1), node(QStringLiteral("z"), QStringLiteral("abc-3"), 1)},
                  QStringLiteral("ABC"));
    QCOMPARE(w->get_current_node()->uuid, QStringLiteral("z"));

    events.clear();
    // The list now has five entries: index 3 is "Start New Worker" and index 4 is "Reload
    // Workers". Index 0 raises no event and index 1, a worker, raises "changed", which gives the
    // three events expected.
    combo->setCurrentIndex(combo->count() - 2);
    combo->setCurrentIndex(combo->count() - 1);
    combo->setCurrentIndex(0);
    combo->setCurrentIndex(1);
    QCOMPARE(events, (QStringList{"launch", "reload", "changed"}));

    // Fixed to one worker: the box is disabled and the worker becomes current once ready.
    w->set_constant_node(QStringLiteral("a"));
    QVERIFY(!combo->isEnabled());
    // Disabling the box stops the user's input but not calls from code, so the index can still be
    // reset before the next binding.
    combo->setCurrentIndex(0);
    // The fixed worker is present but not ready, so there is no current node yet. The next binding
    // brings it as ready, and it becomes current without a choice.
    w->bind_nodes({node(QStringLiteral("a"), QStringLiteral("w1"), 1, false)});
    QVERIFY(!w->get_current_node());
    w->bind_nodes({a});
    QCOMPARE(w->get_current_node(), a);

    // After the combo box is gone a binding only warns.
    delete combo;
    events.clear();
    QStringList warnings;
    // The sink writes to a local list by reference, so it must be removed before the function
    // ends; this is done straight after the one call under test.
    const int sink = velmoracore::log_manager_glbl().add_sink([&](const velmoracore::LogRecord &r) {
        if (r.level == velmoracore::LogLevel::WARNING)
            warnings << r.text;
    });
    w->bind_nodes({a});
    velmoracore::log_manager_glbl().remove_sink(sink);
    QVERIFY(events.isEmpty());
    // The exact comparison asks for one warning with this text, not one for each step of the
    // binding.
    QCOMPARE(warnings, QStringList{"worker_node_combo underlying c/c++ object is deleted. Please make sure threads/events "
                                   "are handled correctly"});
    // Asking for the current node must also cope with the missing combo box, and answers null.
    QVERIFY(!w->get_current_node());
}

// The same value can give two texts: 12.0 reads "12GB" when flagged as whole and "12.0GB" when
// not.
void TstWorkerNodeWidget::entry_texts_data()
{
    QTest::addColumn<double>("gb");
    QTest::addColumn<bool>("whole");
    QTest::addColumn<QString>("text");
    QTest::newRow("whole number") << 12.0 << true << "w1 (12GB free memory)";
    QTest::newRow("real number") << 3.5 << false << "w1 (3.5GB free memory)";
    QTest::newRow("real number without a fraction") << 12.0 << false << "w1 (12.0GB free memory)";
    // 0.1 has no exact binary form. The text must be the shortest one that reads back as the same
    // double, not a long row of digits.
    QTest::newRow("shortest form that reads back") << 0.1 << false << "w1 (0.1GB free memory)";
}

void TstWorkerNodeWidget::entry_texts()
{
    QFETCH(double, gb);
    QFETCH(bool, whole);
    QFETCH(QString, text);
    QWidget page;
    auto *w = new Exp2WorkerNodeWidget(&page);
    // Entry 0 is "Please select", so the single worker bound here is entry 1.
    w->bind_nodes({node(QStringLiteral("a"), QStringLiteral("w1"), gb, true, whole)});
    QCOMPARE(w->ui->worker_node_combo->itemText(1), text);
}

void TstWorkerNodeWidget::hub_disconnects()
{
    // The hub is used on its own, without a widget, so that the calls reach the listeners
    // directly.
    Exp2WorkerNodeEvents hub;
    QStringList runs;
    hub.disconnect_launch_new_requested(QMetaObject::Connection()); // never connected: nothing happens
    const auto launch = hub.connect_launch_new_requested(this, [&] { runs << QStringLiteral("launch"); });
    const auto reload = hub.connect_reload_worker_node_requested(this, [&] { runs << QStringLiteral("reload"); });
    hub.connect_worker_node_changed(this, [&] { runs << QStringLiteral("changed"); });
    hub.on_launch_new_requested();
    hub.disconnect_reload_worker_node_requested(reload);
    hub.disconnect_reload_worker_node_requested(reload); // twice: still nothing
    hub.on_reload_worker_node_requested();
    hub.on_worker_node_changed();
    hub.disconnect_launch_new_requested(launch);
    hub.on_launch_new_requested();
    // Of five calls two leave a trace: the first launch and the change. The reload and the second
    // launch come after their listeners were disconnected.
    QCOMPARE(runs, (QStringList{"launch", "changed"}));
}

void TstWorkerNodeWidget::help_box()
{
    QWidget page;
    auto *w = new Exp2WorkerNodeWidget(&page);
    page.show();
    // The driver must exist before the click, since the help box is modal and click() returns only
    // once it is closed.
    velmora::test::ModalBoxDriver boxes;
    QVERIFY(!w->ui->cloud_worker_help_button->toolTip().isEmpty());
    w->ui->cloud_worker_help_button->click();
    QCOMPARE(boxes.count(), 1);
    QCOMPARE(boxes.last().title, QStringLiteral("What is a Cloud Worker?"));
    // The box and the tooltip must show the same text, so a change to one has to reach the other.
    QCOMPARE(boxes.last().text, w->ui->cloud_worker_help_button->toolTip());
}

QTEST_MAIN(TstWorkerNodeWidget)
#include "tst_worker_node_widget.moc"
