// The Cloud Worker bar's binding of worker lists and the events of the user's choices.

#include "core/cloud/cloud_node.h"
#include "explorer/machine_source/exp2_worker_node_widget.h"
#include "forms/machine_source_form/machine_source_form.h"

#include <QtTest>

using namespace velmora;

namespace {
velmoracore::CloudNodePtr node(const QString &uuid, const QString &name, double gb, bool ready = true)
{
    auto n = std::make_shared<velmoracore::CloudNode>();
    n->uuid = uuid;
    n->name = name;
    n->free_mem_gb = gb;
    n->ready = ready;
    return n;
}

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
    void hub_disconnects();
};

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
    // The user's choice is kept across a rebuild, found by uuid in a fresh record.
    combo->setCurrentIndex(2);
    auto b_again = node(QStringLiteral("b"), QStringLiteral("w2"), 2);
    events.clear();
    w->bind_nodes({a, b_again});
    QCOMPARE(w->get_current_node(), b_again);
    QCOMPARE(events, QStringList{"changed"});
    // A chosen worker gone: back to "Please select".
    w->bind_nodes({a});
    QVERIFY(!w->get_current_node());
    QCOMPARE(combo->currentIndex(), 0);
    // An extension name picks the first worker whose lower-case name contains it.
    w->bind_nodes({node(QStringLiteral("x"), QStringLiteral("x1"), 1), node(QStringLiteral("y"), QStringLiteral("ABC-2"), 1)},
                  QStringLiteral("abc"));
    QCOMPARE(w->get_current_node()->uuid, QStringLiteral("y"));
    // In any case on both sides: "ABC" finds abc-3.
    combo->setCurrentIndex(0);
    w->bind_nodes({node(QStringLiteral("x"), QStringLiteral("x1"), 1), node(QStringLiteral("z"), QStringLiteral("abc-3"), 1)},
                  QStringLiteral("ABC"));
    QCOMPARE(w->get_current_node()->uuid, QStringLiteral("z"));

    events.clear();
    combo->setCurrentIndex(combo->count() - 2);
    combo->setCurrentIndex(combo->count() - 1);
    combo->setCurrentIndex(0);
    combo->setCurrentIndex(1);
    QCOMPARE(events, (QStringList{"launch", "reload", "changed"}));

    // Fixed to one worker: the box is disabled and the worker becomes current once ready.
    w->set_constant_node(QStringLiteral("a"));
    QVERIFY(!combo->isEnabled());
    combo->setCurrentIndex(0);
    w->bind_nodes({node(QStringLiteral("a"), QStringLiteral("w1"), 1, false)});
    QVERIFY(!w->get_current_node());
    w->bind_nodes({a});
    QCOMPARE(w->get_current_node(), a);

    // After the combo box is gone a binding only warns.
    delete combo;
    events.clear();
    w->bind_nodes({a});
    QVERIFY(events.isEmpty());
}

void TstWorkerNodeWidget::hub_disconnects()
{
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
    QCOMPARE(runs, (QStringList{"launch", "changed"}));
}

QTEST_MAIN(TstWorkerNodeWidget)
#include "tst_worker_node_widget.moc"
