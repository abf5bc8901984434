#pragma once

// Small readers for form tests: the keyboard focus chain and size policies by name, and a
// table checker that compares a built form with one row per named object.
#include <QAbstractButton>
#include <QAbstractScrollArea>
#include <QBoxLayout>
#include <QCheckBox>
#include <QComboBox>
#include <QCoreApplication>
#include <QTest>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QGridLayout>
#include <QGroupBox>
#include <QHash>
#include <QImage>
#include <QLabel>
#include <QLayout>
#include <QLineEdit>
#include <QListWidget>
#include <QMetaMethod>
#include <QMouseEvent>
#include <QPixmap>
#include <QPushButton>
#include <QRadioButton>
#include <QSizePolicy>
#include <QSpacerItem>
#include <QStackedWidget>
#include <QStringList>
#include <QStyle>
#include <QTabBar>
#include <QTabWidget>
#include <QTextDocument>
#include <QTranslator>
#include <QWidget>

#include <functional>
#include <memory>
#include <optional>
#include <utility>

namespace velmora::test {

// Object names of the widgets that take keyboard focus, in the order Tab visits them,
// starting after the top widget.
inline QStringList focus_chain(QWidget *top)
{
    QStringList names;
    for (QWidget *w = top->nextInFocusChain(); w && w != top; w = w->nextInFocusChain())
        if (w->focusPolicy() & Qt::TabFocus && !w->objectName().isEmpty() && !w->objectName().startsWith(QLatin1String("qt_")))
            names << w->objectName();
    return names;
}

inline bool has_policy(const QWidget *w, QSizePolicy::Policy h, QSizePolicy::Policy v)
{
    const QSizePolicy p = w->sizePolicy();
    return p.horizontalPolicy() == h && p.verticalPolicy() == v && p.horizontalStretch() == 0 && p.verticalStretch() == 0;
}

// ---- The form table -------------------------------------------------------------------------

struct Pol {
    QSizePolicy::Policy h, v;
};

// A cell of a grid (row, column, spans) or a form layout row (column 0 the label, 1 the field,
// -1 a spanning row).
struct Cell {
    QString layout;
    int row = 0, col = 0, rs = 1, cs = 1;
};

// One row of a form table: what one named object is. Fields left unset are not checked,
// except these defaults: no tool tip, no font of its own, and an item placed in its layout
// with stretch 0 and no alignment.
struct FormRow {
    QString name;
    QString cls;     // class name as the meta-object gives it
    QString parent;  // object name of the Qt parent; "" for the root
    std::optional<Cell> cell;
    Qt::Alignment align = {};              // of its item in the layout that holds it
    std::optional<QString> text;           // text, title, tab text, or the root's window title
    std::optional<QString> plain;          // a rich text's visible text, paragraphs and breaks as \n
    std::optional<QString> placeholder;
    std::optional<QString> tip;
    std::optional<QSize> size, min, max;
    std::optional<Pol> policy;
    std::optional<QMargins> margins;       // -1 for the style's default side
    std::optional<int> spacing;
    std::optional<bool> bold;              // a new font with only the weight set
    std::optional<bool> wrap, links, scaled, checked;
    std::optional<Qt::TextInteractionFlags> interaction;
    QString pixmap;                        // resource path of a label's picture
    QString icon;                          // resource path of a button's one picture
    std::optional<QSize> icon_size;
    std::optional<QLineEdit::EchoMode> echo;
    QStringList items;                     // a box layout's items: names and "spacer WxH H/V"
    std::function<QString(QObject *)> more;  // a further check; returns a difference or ""
};

inline QString policy_name(QSizePolicy::Policy p)
{
    switch (p) {
    case QSizePolicy::Fixed: return QStringLiteral("Fixed");
    case QSizePolicy::Minimum: return QStringLiteral("Minimum");
    case QSizePolicy::Maximum: return QStringLiteral("Maximum");
    case QSizePolicy::Preferred: return QStringLiteral("Preferred");
    case QSizePolicy::MinimumExpanding: return QStringLiteral("MinimumExpanding");
    case QSizePolicy::Expanding: return QStringLiteral("Expanding");
    case QSizePolicy::Ignored: return QStringLiteral("Ignored");
    }
    return QString::number(int(p));
}

// A box layout's items in order: a widget's or layout's object name, or "spacer WxH H/V".
inline QStringList layout_items(const QLayout *l)
{
    QStringList out;
    for (int i = 0; i < l->count(); ++i) {
        QLayoutItem *it = l->itemAt(i);
        if (it->widget())
            out << it->widget()->objectName();
        else if (it->layout())
            out << it->layout()->objectName();
        else if (QSpacerItem *s = it->spacerItem())
            out << QStringLiteral("spacer %1x%2 %3/%4")
                       .arg(s->sizeHint().width())
                       .arg(s->sizeHint().height())
                       .arg(policy_name(s->sizePolicy().horizontalPolicy()), policy_name(s->sizePolicy().verticalPolicy()));
    }
    return out;
}

// A rich text as shown: non-breaking spaces kept, paragraphs and line breaks as "\n".
inline QString visible_text(const QString &html)
{
    QTextDocument doc;
    doc.setHtml(html);
    QString raw = doc.toRawText();
    raw.replace(QChar::ParagraphSeparator, QLatin1Char('\n')).replace(QChar::LineSeparator, QLatin1Char('\n'));
    return raw;
}

inline bool same_picture(const QPixmap &shown, const QString &path)
{
    const QImage want = QPixmap(path).toImage().convertToFormat(QImage::Format_ARGB32);
    return !shown.isNull() && !want.isNull() && shown.toImage().convertToFormat(QImage::Format_ARGB32) == want;
}

inline bool same_icon_picture(const QIcon &icon, const QString &path)
{
    const QPixmap want(path);
    return !icon.isNull() && !want.isNull() && same_picture(icon.pixmap(want.size()), path);
}

namespace detail {

// Widgets whose insides are Qt's own (a combo's list, a tab bar's scroll buttons, a view's
// viewport): the form names none of their children.
inline bool is_leaf_kind(const QObject *o)
{
    return qobject_cast<const QComboBox *>(o) || qobject_cast<const QLineEdit *>(o) || qobject_cast<const QAbstractScrollArea *>(o)
        || qobject_cast<const QTabBar *>(o) || qobject_cast<const QAbstractButton *>(o) || qobject_cast<const QLabel *>(o)
        || qobject_cast<const QDialogButtonBox *>(o);
}

// Named objects under o, depth first in children order, each with its parent's name.
inline void walk(QObject *o, QList<std::pair<QObject *, QString>> &out)
{
    for (QObject *c : o->children()) {
        const QString n = c->objectName();
        if (!n.isEmpty() && !n.startsWith(QLatin1String("qt_")))
            out.append({c, o->objectName()});
        if (!is_leaf_kind(c))
            walk(c, out);
    }
}

inline QList<QLayout *> layouts_under(QWidget *root)
{
    QList<QLayout *> out = root->findChildren<QLayout *>();
    return out;
}

// The layout holding a widget or layout, and the item's index in it.
inline std::pair<QLayout *, int> holder(QWidget *root, QObject *o)
{
    for (QLayout *l : layouts_under(root))
        for (int i = 0; i < l->count(); ++i) {
            QLayoutItem *it = l->itemAt(i);
            if ((it->widget() && it->widget() == o) || (it->layout() && it->layout() == o))
                return {l, i};
        }
    return {nullptr, -1};
}

inline QString text_of(QObject *o, bool is_root)
{
    auto *w = qobject_cast<QWidget *>(o);
    if (is_root && w)
        return w->windowTitle();
    if (auto *l = qobject_cast<QLabel *>(o))
        return l->text();
    if (auto *b = qobject_cast<QAbstractButton *>(o))
        return b->text();
    if (auto *g = qobject_cast<QGroupBox *>(o))
        return g->title();
    if (auto *e = qobject_cast<QLineEdit *>(o))
        return e->text();
    if (w && qobject_cast<QStackedWidget *>(w->parentWidget()))
        if (auto *tabs = qobject_cast<QTabWidget *>(w->parentWidget()->parentWidget()))
            return tabs->tabText(tabs->indexOf(w));
    return w ? w->windowTitle() : QString();
}

inline QMargins resolved_margins(const QLayout *l, QMargins m)
{
    auto *pw = qobject_cast<QWidget *>(l->parent());
    const bool on_widget = pw && pw->layout() == l;
    auto side = [&](int v, QStyle::PixelMetric pm) { return v >= 0 ? v : on_widget ? pw->style()->pixelMetric(pm, nullptr, pw) : 0; };
    return QMargins(side(m.left(), QStyle::PM_LayoutLeftMargin), side(m.top(), QStyle::PM_LayoutTopMargin),
                    side(m.right(), QStyle::PM_LayoutRightMargin), side(m.bottom(), QStyle::PM_LayoutBottomMargin));
}

inline QString margins_text(const QMargins &m)
{
    return QStringLiteral("%1,%2,%3,%4").arg(m.left()).arg(m.top()).arg(m.right()).arg(m.bottom());
}

inline QString size_text(const QSize &s)
{
    return QStringLiteral("%1x%2").arg(s.width()).arg(s.height());
}

inline QString cell_text(QLayout *l, int index)
{
    if (auto *g = qobject_cast<QGridLayout *>(l)) {
        int r, c, rs, cs;
        g->getItemPosition(index, &r, &c, &rs, &cs);
        return QStringLiteral("%1 %2,%3 %4x%5").arg(l->objectName()).arg(r).arg(c).arg(rs).arg(cs);
    }
    if (auto *f = qobject_cast<QFormLayout *>(l)) {
        int r;
        QFormLayout::ItemRole role;
        f->getItemPosition(index, &r, &role);
        const int c = role == QFormLayout::LabelRole ? 0 : role == QFormLayout::FieldRole ? 1 : -1;
        return QStringLiteral("%1 %2,%3 1x1").arg(l->objectName()).arg(r).arg(c);
    }
    return l->objectName() + QStringLiteral(" item %1").arg(index);
}

} // namespace detail

// Compares the form built on root with its table, one row per named object in creation order,
// the root first. Returns every difference, one a line; empty when the form is as the table says.
inline QStringList check_form(QWidget *root, const QList<FormRow> &rows)
{
    using namespace detail;
    QStringList diff;
    QHash<QString, const FormRow *> by_name;
    for (const FormRow &r : rows) {
        if (by_name.contains(r.name))
            diff << QStringLiteral("table names %1 twice").arg(r.name);
        by_name.insert(r.name, &r);
    }

    // The tree: every named object is in the table and each parent's children come in table order.
    QList<std::pair<QObject *, QString>> found;
    walk(root, found);
    QHash<QString, QObject *> objects;
    QHash<QString, QStringList> actual_order, table_order;
    objects.insert(root->objectName(), root);
    for (const auto &[o, parent] : found) {
        if (!by_name.contains(o->objectName()))
            diff << QStringLiteral("%1: not in the table (%2 under %3)").arg(o->objectName(), QString::fromLatin1(o->metaObject()->className()), parent);
        objects.insert(o->objectName(), o);
        actual_order[parent] << o->objectName();
    }
    for (const FormRow &r : rows)
        if (!r.parent.isEmpty())
            table_order[r.parent] << r.name;
    for (auto it = table_order.cbegin(); it != table_order.cend(); ++it) {
        // A stack keeps its pages in stacking order; their index order is the stack's business.
        if (qobject_cast<QStackedWidget *>(objects.value(it.key(), nullptr)) || it.key().startsWith(QLatin1String("qt_")))
            continue;
        QStringList got;
        for (const QString &n : actual_order.value(it.key()))
            if (by_name.contains(n))
                got << n;
        if (got != it.value())
            diff << QStringLiteral("children of %1: %2, table: %3").arg(it.key(), got.join(u' '), it.value().join(u' '));
    }

    for (const FormRow &r : rows) {
        QObject *o = objects.value(r.name);
        const bool is_root = r.parent.isEmpty();
        if (!o) {
            diff << QStringLiteral("%1: missing").arg(r.name);
            continue;
        }
        auto bad = [&](const QString &what, const QString &got, const QString &want) {
            if (got != want)
                diff << QStringLiteral("%1 %2: %3, table: %4").arg(r.name, what, got, want);
        };
        bad(QStringLiteral("class"), QString::fromLatin1(o->metaObject()->className()), r.cls);
        auto *w = qobject_cast<QWidget *>(o);
        auto *lay = qobject_cast<QLayout *>(o);

        // Placement in the layout that holds it.
        if (!is_root) {
            const auto [l, index] = holder(root, o);
            const bool installed = lay && lay->parent() && qobject_cast<QWidget *>(lay->parent())
                && static_cast<QWidget *>(lay->parent())->layout() == lay;
            if (l) {
                QLayoutItem *it = l->itemAt(index);
                bad(QStringLiteral("alignment"), QString::number(int(it->alignment()), 16), QString::number(int(r.align), 16));
                if (auto *box = qobject_cast<QBoxLayout *>(l))
                    bad(QStringLiteral("stretch"), QString::number(box->stretch(index)), QStringLiteral("0"));
                if (r.cell)
                    bad(QStringLiteral("cell"), cell_text(l, index),
                        QStringLiteral("%1 %2,%3 %4x%5").arg(r.cell->layout).arg(r.cell->row).arg(r.cell->col).arg(r.cell->rs).arg(r.cell->cs));
            } else if (r.cell) {
                diff << QStringLiteral("%1: in no layout, table: %2").arg(r.name, r.cell->layout);
            } else if (!installed && !(w && w->isWindow()) && !(w && qobject_cast<QStackedWidget *>(w->parentWidget()))) {
                diff << QStringLiteral("%1: in no layout").arg(r.name);
            }
        }

        if (lay) {
            if (r.margins)
                bad(QStringLiteral("margins"), margins_text(lay->contentsMargins()), margins_text(resolved_margins(lay, *r.margins)));
            if (r.spacing)
                bad(QStringLiteral("spacing"), QString::number(lay->spacing()), QString::number(*r.spacing));
            if (!r.items.isEmpty())
                bad(QStringLiteral("items"), layout_items(lay).join(QStringLiteral(" | ")), r.items.join(QStringLiteral(" | ")));
        }
        if (r.more) {
            const QString d = r.more(o);
            if (!d.isEmpty())
                diff << r.name + QLatin1Char(' ') + d;
        }
        if (!w)
            continue;

        if (r.text)
            bad(QStringLiteral("text"), text_of(o, is_root), *r.text);
        if (r.plain)
            bad(QStringLiteral("visible text"), visible_text(text_of(o, is_root)), *r.plain);
        if (auto *e = qobject_cast<QLineEdit *>(o)) {
            bad(QStringLiteral("placeholder"), e->placeholderText(), r.placeholder.value_or(QString()));
            bad(QStringLiteral("echo"), QString::number(int(e->echoMode())),
                QString::number(int(r.echo.value_or(QLineEdit::Normal))));
        }
        bad(QStringLiteral("tool tip"), w->toolTip(), r.tip.value_or(QString()));
        if (r.size)
            bad(QStringLiteral("size"), size_text(w->size()), size_text(*r.size));
        if (r.min)
            bad(QStringLiteral("minimum"), size_text(w->minimumSize()), size_text(*r.min));
        if (r.max)
            bad(QStringLiteral("maximum"), size_text(w->maximumSize()), size_text(*r.max));
        if (r.policy && !has_policy(w, r.policy->h, r.policy->v))
            bad(QStringLiteral("policy"),
                policy_name(w->sizePolicy().horizontalPolicy()) + u'/' + policy_name(w->sizePolicy().verticalPolicy()),
                policy_name(r.policy->h) + u'/' + policy_name(r.policy->v));
        if (r.bold) {
            bad(QStringLiteral("bold"), QString::number(w->font().bold()), QString::number(*r.bold));
            bad(QStringLiteral("font fields"), QString::number(w->font().resolveMask(), 16),
                QString::number(uint(QFont::WeightResolved), 16));
        } else if (!is_root) {
            bad(QStringLiteral("font fields"), QString::number(w->font().resolveMask(), 16), QStringLiteral("0"));
        }
        if (auto *l = qobject_cast<QLabel *>(o)) {
            if (r.wrap)
                bad(QStringLiteral("word wrap"), QString::number(l->wordWrap()), QString::number(*r.wrap));
            if (r.links)
                bad(QStringLiteral("open links"), QString::number(l->openExternalLinks()), QString::number(*r.links));
            if (r.scaled)
                bad(QStringLiteral("scaled"), QString::number(l->hasScaledContents()), QString::number(*r.scaled));
            if (r.interaction)
                bad(QStringLiteral("interaction"), QString::number(int(l->textInteractionFlags()), 16),
                    QString::number(int(*r.interaction), 16));
            if (!r.pixmap.isEmpty() && !same_picture(l->pixmap(), r.pixmap))
                diff << QStringLiteral("%1: does not show %2").arg(r.name, r.pixmap);
            if (r.pixmap.isEmpty() && !l->pixmap().isNull())
                diff << QStringLiteral("%1: shows a picture").arg(r.name);
        }
        if (auto *b = qobject_cast<QAbstractButton *>(o)) {
            if (r.checked)
                bad(QStringLiteral("checked"), QString::number(b->isChecked()), QString::number(*r.checked));
            if (!r.icon.isEmpty() && !same_icon_picture(b->icon(), r.icon))
                diff << QStringLiteral("%1: icon is not %2").arg(r.name, r.icon);
            if (r.icon.isEmpty() && !b->icon().isNull())
                diff << QStringLiteral("%1: has an icon").arg(r.name);
            if (r.icon_size)
                bad(QStringLiteral("icon size"), size_text(b->iconSize()), size_text(*r.icon_size));
        }
    }
    return diff;
}

// What a form shows, one line per named object: texts, placeholders, tips, check states and
// combo items. Two snapshots of one form differ only when something changed them.
inline QStringList form_snapshot(QWidget *root)
{
    QList<std::pair<QObject *, QString>> found;
    detail::walk(root, found);
    QStringList out{root->objectName() + QLatin1Char('=') + root->windowTitle()};
    for (const auto &[o, parent] : found) {
        auto *w = qobject_cast<QWidget *>(o);
        if (!w)
            continue;
        QString line = o->objectName() + QLatin1Char('=') + detail::text_of(o, false) + QLatin1Char('|') + w->toolTip();
        if (auto *e = qobject_cast<QLineEdit *>(o))
            line += QLatin1Char('|') + e->placeholderText();
        if (auto *b = qobject_cast<QAbstractButton *>(o))
            line += b->isChecked() ? QStringLiteral("|on") : QStringLiteral("|off");
        if (auto *c = qobject_cast<QComboBox *>(o))
            for (int i = 0; i < c->count(); ++i)
                line += QLatin1Char('|') + c->itemText(i);
        if (auto *b = qobject_cast<QDialogButtonBox *>(o))
            for (QAbstractButton *x : b->buttons())
                line += QLatin1Char('|') + x->text();
        out << line;
    }
    return out;
}

// Answers every lookup of a form's texts with a marker and records what was asked, so a test
// can show that a form sends none of its texts through translation.
class RecordingTranslator : public QTranslator {
public:
    mutable QStringList asked;
    bool isEmpty() const override { return false; }
    QString translate(const char *context, const char *source, const char *, int) const override
    {
        // Qt's own widgets (standard buttons, tab bars) look their texts up under their own
        // class names, and every new translator is asked for the layout direction.
        if (context[0] == 'Q')
            return {};
        asked << QString::fromUtf8(context) + QLatin1Char('|') + QString::fromUtf8(source);
        return QStringLiteral("##");
    }
};

namespace detail {

// Reads how many receivers a signal has; receivers() is protected in QObject.
struct ReceiverCount : QObject {
    static int of(const QObject *o, const QMetaMethod &m)
    {
        const QByteArray sig = QByteArray::number(QSIGNAL_CODE) + m.methodSignature();
        return static_cast<const ReceiverCount *>(o)->receivers(sig.constData());
    }
};

inline std::unique_ptr<QObject> fresh_of_kind(const QObject *o)
{
    const QByteArray k = o->metaObject()->className();
    if (k == "QLabel") return std::make_unique<QLabel>();
    if (k == "QPushButton") return std::make_unique<QPushButton>();
    if (k == "QRadioButton") return std::make_unique<QRadioButton>();
    if (k == "QCheckBox") return std::make_unique<QCheckBox>();
    if (k == "QLineEdit") return std::make_unique<QLineEdit>();
    if (k == "QComboBox") return std::make_unique<QComboBox>();
    if (k == "QListWidget") return std::make_unique<QListWidget>();
    if (k == "QGroupBox") return std::make_unique<QGroupBox>();
    if (k == "QTabWidget") return std::make_unique<QTabWidget>();
    if (k == "QDialogButtonBox") return std::make_unique<QDialogButtonBox>();
    return std::make_unique<QWidget>();
}

} // namespace detail

// Signals of the form's named widgets that have more receivers than on a fresh widget of the
// same kind (Qt's own inner connections), as "object.signal": what the form connected.
inline QStringList form_connections(QWidget *root)
{
    QList<std::pair<QObject *, QString>> found;
    detail::walk(root, found);
    QStringList out;
    for (const auto &[o, parent] : found) {
        if (!o->isWidgetType())
            continue;
        const auto fresh = detail::fresh_of_kind(o);
        // Polished as the form's widget may be: what every widget of the application gets then
        // (the text bounds' watch on a line edit) is no connection of the form's.
        if (auto *w = qobject_cast<QWidget *>(fresh.get()); w && static_cast<QWidget *>(o)->testAttribute(Qt::WA_WState_Polished))
            w->ensurePolished();
        const QMetaObject *mo = o->metaObject();
        for (int i = 0; i < mo->methodCount(); ++i) {
            const QMetaMethod m = mo->method(i);
            // QObject's own signals (destroyed) are watched by Qt's internals.
            if (m.methodType() != QMetaMethod::Signal || i < QObject::staticMetaObject.methodCount()
                || fresh->metaObject()->indexOfSignal(m.methodSignature().constData()) < 0)
                continue;
            if (detail::ReceiverCount::of(o, m) > detail::ReceiverCount::of(fresh.get(), m))
                out << o->objectName() + QLatin1Char('.') + QString::fromLatin1(m.name());
        }
    }
    return out;
}

// Builds the form on a fresh root and calls retranslateUi twice: no text is looked up through
// translation, nothing changes and the form made only the given connections.
template <class Form, class Root = QWidget>
void check_translates_and_connects_nothing(const QStringList &connections = {})
{
    RecordingTranslator tr;
    QCoreApplication::installTranslator(&tr);
    Root page;
    Form ui;
    ui.setupUi(&page);
    const QStringList before = form_snapshot(&page);
    ui.retranslateUi(&page);
    ui.retranslateUi(&page);
    QCoreApplication::removeTranslator(&tr);
    QCOMPARE(tr.asked, QStringList());
    QCOMPARE(form_snapshot(&page), before);
    QCOMPARE(form_connections(&page), connections);
}

// The links of a shown label, each with a point over it, in reading order. Found by moving the
// mouse over the label and listening to its hover signal.
inline QList<std::pair<QString, QPoint>> link_spots(QLabel *label)
{
    QList<std::pair<QString, QPoint>> spots;
    QPoint at;
    const auto c = QObject::connect(label, &QLabel::linkHovered, label, [&](const QString &href) {
        if (href.isEmpty())
            return;
        for (const auto &s : spots)
            if (s.first == href)
                return;
        spots.append({href, at});
    });
    for (int y = 1; y < label->height(); y += 2)
        for (int x = 1; x < label->width(); x += 2) {
            at = QPoint(x, y);
            QMouseEvent move(QEvent::MouseMove, QPointF(at), label->mapToGlobal(QPointF(at)), Qt::NoButton, Qt::NoButton, Qt::NoModifier);
            QCoreApplication::sendEvent(label, &move);
        }
    QObject::disconnect(c);
    return spots;
}

// A left click at a point of a widget, delivered straight to it.
inline void click_at(QWidget *w, QPoint at)
{
    QMouseEvent press(QEvent::MouseButtonPress, QPointF(at), w->mapToGlobal(QPointF(at)), Qt::LeftButton, Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(w, &press);
    QMouseEvent release(QEvent::MouseButtonRelease, QPointF(at), w->mapToGlobal(QPointF(at)), Qt::LeftButton, Qt::NoButton, Qt::NoModifier);
    QCoreApplication::sendEvent(w, &release);
}

} // namespace velmora::test
