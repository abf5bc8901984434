// The Cloud Worker home form: the page frame and the four option boxes, their order, cells,
// texts, pictures and shared icons, and a retranslateUi that changes nothing.
#include "forms/worker_landing_form/worker_landing_form.h"

#include <QGridLayout>
#include <QGroupBox>
#include <QLabel>
#include <QPushButton>
#include <QSpacerItem>
#include <QtTest>

namespace {

struct Box {
    const char *key;
    const char *n;
    const char *desc;
    const char *title;
    const char *button;
};
const Box BOXES[] = {
    {"aws", "2", "aws_summary_label", "AWS Cloud  >  Ready in 2-5 minutes", " Get Started"},
    {"container", "3", "container_summary_label", "Local Container >  Ready in 5-10 minutes", " Get Started"},
    {"saas", "4", "saas_summary_label", "Software as a Service  >  Ready in ~24 hours", " Contact Us"},
    {"k8s", "5", "k8s_header_label1", "Kubernetes on any cloud or on-prem  >  Ready in 1-2 days", " Contact Us"},
};

QStringList texts(QWidget *root)
{
    QStringList out;
    for (const QLabel *l : root->findChildren<QLabel *>())
        out << l->objectName() + QLatin1Char('=') + l->text();
    for (const QAbstractButton *b : root->findChildren<QAbstractButton *>())
        out << b->objectName() + QLatin1Char('=') + b->text();
    for (const QGroupBox *g : root->findChildren<QGroupBox *>())
        out << g->objectName() + QLatin1Char('=') + g->title();
    return out;
}

} // namespace

class TstWorkerLandingForm : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void initTestCase() { Q_INIT_RESOURCE(glyph_library_images); }

    void frame_and_boxes()
    {
        QWidget root;
        Ui_SettingsNodeHomeWidget ui;
        ui.setupUi(&root);
        QCOMPARE(root.objectName(), QStringLiteral("SettingsNodeHomeWidget"));
        QCOMPARE(root.size(), QSize(609, 630));
        QVERIFY(root.windowTitle().isEmpty());
        QCOMPARE(ui.verticalLayout->spacing(), 12);

        // The page column, in order, with nothing after the last box.
        QStringList column;
        for (int i = 0; i < ui.verticalLayout->count(); ++i) {
            QLayoutItem *item = ui.verticalLayout->itemAt(i);
            column << (item->widget() ? item->widget()->objectName()
                                      : QStringLiteral("spacer %1x%2").arg(item->spacerItem()->sizeHint().width()).arg(item->spacerItem()->sizeHint().height()));
        }
        QCOMPARE(column, (QStringList{"node_home_header_widget", "header_label", "spacer 20x20", "aws_groupbox",
                                      "container_groupbox", "saas_groupbox", "k8s_groupbox"}));
        QCOMPARE(ui.node_home_header_label->text(), QStringLiteral("Cloud Worker settings"));
        QVERIFY(ui.node_home_header_label->font().bold());
        QCOMPARE(ui.container_header_hl->count(), 3);
        QVERIFY(ui.header_label->text().startsWith(QStringLiteral("<html><head/><body><p>Some of the Velmora AI functionality")));
        QVERIFY(ui.header_label->text().contains(QStringLiteral("below.  You can <a href=")));
        QVERIFY(ui.header_label->text().contains(QStringLiteral("check our help page")));
        QVERIFY(!ui.header_label->wordWrap() && ui.header_label->openExternalLinks());
        QCOMPARE(ui.node_home_header_widget->sizePolicy().verticalPolicy(), QSizePolicy::Fixed);

        for (const Box &b : BOXES) {
            const QString key = QString::fromLatin1(b.key);
            auto *group = root.findChild<QGroupBox *>(key + QStringLiteral("_groupbox"));
            QVERIFY2(group, b.key);
            QVERIFY(group->title().isEmpty());
            auto *grid = qobject_cast<QGridLayout *>(group->layout());
            QCOMPARE(grid->objectName(), QStringLiteral("container_group_box_gl_") + QString::fromLatin1(b.n));
            QCOMPARE(grid->count(), 2);
            int r, c, rs, cs;
            grid->getItemPosition(0, &r, &c, &rs, &cs);
            QCOMPARE(grid->itemAt(0)->widget()->objectName(), key + QStringLiteral("_header_widget"));
            QCOMPARE(QList<int>({r, c, rs, cs}), QList<int>({0, 0, 1, 1}));
            grid->getItemPosition(1, &r, &c, &rs, &cs);
            auto *desc = qobject_cast<QLabel *>(grid->itemAt(1)->widget());
            QCOMPARE(desc->objectName(), QString::fromLatin1(b.desc));
            QCOMPARE(QList<int>({r, c, rs, cs}), QList<int>({1, 0, 1, 1}));
            QVERIFY(desc->wordWrap() && desc->openExternalLinks());
            auto *header = root.findChild<QWidget *>(key + QStringLiteral("_header_widget"))->layout();
            QCOMPARE(header->objectName(), QStringLiteral("container_header_hl_") + QString::fromLatin1(b.n));
            QCOMPARE(header->count(), 4);
            QCOMPARE(header->itemAt(0)->widget()->objectName(), key + QStringLiteral("_header_img_label"));
            QCOMPARE(header->itemAt(1)->spacerItem()->sizeHint(), QSize(5, 20));
            auto *title = qobject_cast<QLabel *>(header->itemAt(2)->widget());
            QCOMPARE(title->text(), QString::fromLatin1(b.title));
            QVERIFY(title->font().bold());
            auto *button = qobject_cast<QPushButton *>(header->itemAt(3)->widget());
            QCOMPARE(button->objectName(), key + QStringLiteral("_button"));
            QCOMPARE(button->text(), QString::fromLatin1(b.button));
            QVERIFY(!button->icon().isNull());
            QVERIFY2(!qobject_cast<QLabel *>(header->itemAt(0)->widget())->pixmap().isNull(), b.key);
        }
        QVERIFY(!root.findChild<QObject *>(QStringLiteral("k8s_summary_label")));
        // Two icons, each shared by two buttons.
        auto key_of = [](QPushButton *b) { return b->icon().pixmap(16).toImage(); };
        QCOMPARE(key_of(ui.container_button), key_of(ui.aws_button));
        QCOMPARE(key_of(ui.k8s_button), key_of(ui.saas_button));
        QVERIFY(key_of(ui.aws_button) != key_of(ui.saas_button));

        const QStringList before = texts(&root);
        ui.retranslateUi(&root);
        QCOMPARE(texts(&root), before);
    }
};

QTEST_MAIN(TstWorkerLandingForm)
#include "tst_worker_landing_form.moc"
