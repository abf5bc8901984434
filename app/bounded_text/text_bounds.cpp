#include "app/bounded_text/text_bounds.h"
#include "app/bounded_text/value_edit.h"

#include "app/bounded_text/clipboard_read.h"

#include "core/base/text_cut.h"

#include <QAbstractItemView>
#include <QAbstractSpinBox>
#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QComboBox>
#include <QContextMenuEvent>
#include <QDialog>
#include <QDialogButtonBox>
#include <QDropEvent>
#include <QFontMetrics>
#include <QIcon>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QLocale>
#include <QMenu>
#include <QMimeData>
#include <QPainter>
#include <QPlainTextEdit>
#include <QPointer>
#include <QProxyStyle>
#include <QStyleFactory>
#include <QStyleOptionComboBox>
#include <QStyleOptionFrame>
#include <QTextBlock>
#include <QTextBoundaryFinder>
#include <QTextCursor>
#include <QTextDocument>
#include <QTextEdit>
#include <QTimer>
#include <QToolTip>
#include <QVBoxLayout>

#include <algorithm>
#include <functional>
#include <limits>
#include <typeinfo>

namespace velmora {

namespace {

QString count_text(qsizetype n)
{
    return QLocale(QLocale::English).toString(qlonglong(n));
}

// A line edit that holds a value it shows in part.
constexpr const char *IN_PART = "text_bound_in_part";
constexpr const char *VIEW_NAME = "text_bound_view";
// Qt's own bound of a line edit, which would cut a value set into it.
constexpr int QT_DEFAULT_MAX_LENGTH = 32767;

// The text box a widget is, or whose viewport it is; only one the user can type into.
QWidget *editable_text_box(QObject *o)
{
    QWidget *w = qobject_cast<QWidget *>(o);
    if (!w)
        return nullptr;
    for (QWidget *c : {w, w->parentWidget()}) {
        if (auto *t = qobject_cast<QTextEdit *>(c); t && !t->isReadOnly() && (c == w || t->viewport() == w))
            return t;
        if (auto *p = qobject_cast<QPlainTextEdit *>(c); p && !p->isReadOnly() && (c == w || p->viewport() == w))
            return p;
    }
    return nullptr;
}

QTextCursor cursor_of(const QWidget *box)
{
    if (auto *t = qobject_cast<const QTextEdit *>(box))
        return t->textCursor();
    if (auto *p = qobject_cast<const QPlainTextEdit *>(box))
        return p->textCursor();
    return {};
}

QTextCursor cursor_at(const QWidget *box, QPoint viewport_pos)
{
    if (auto *t = qobject_cast<const QTextEdit *>(box))
        return t->cursorForPosition(viewport_pos);
    if (auto *p = qobject_cast<const QPlainTextEdit *>(box))
        return p->cursorForPosition(viewport_pos);
    return {};
}

bool is_line_break(QChar c)
{
    return c == QLatin1Char('\n') || c == QLatin1Char('\r') || c == QChar::ParagraphSeparator ||
           c == QChar::LineSeparator;
}

// Why a box would lay out too much once text replaced what the cursor selects: its whole content
// (a rich box lays out all of it) and the lines the paste makes (each laid out whole per key).
QString refusal_at(const QString &text, const QWidget *box, const QTextCursor &at)
{
    const QTextDocument *doc = at.document();
    // The value box lays out bounded blocks of its lines, whatever their length, and holds it all.
    if (!doc || qobject_cast<const ValueEdit *>(box))
        return QString();
    const bool whole = qobject_cast<const QTextEdit *>(box) != nullptr;
    const qsizetype max_chars = whole ? TextBounds::BOX_CHARS : TextBounds::PLAIN_BOX_CHARS;
    const qsizetype from = at.selectionStart(), to = at.selectionEnd();
    const qsizetype after = doc->characterCount() - 1 - (to - from) + text.size();
    if (after > max_chars)
        return QStringLiteral("Nothing was pasted: this box holds up to %1 characters, and the paste would make "
                              "it %2.")
            .arg(count_text(max_chars), count_text(after));
    const QTextBlock first = doc->findBlock(int(from)), last = doc->findBlock(int(to));
    const QString head = first.text().left(from - first.position());
    const QString tail = last.text().mid(to - last.position());
    qsizetype start = 0;
    for (qsizetype i = 0; i <= text.size(); ++i) {
        if (i < text.size() && !is_line_break(text[i]))
            continue;
        const QStringView piece = QStringView(text).mid(start, i - start);
        QString joined;
        QStringView line = piece;
        if (start == 0 || i == text.size()) {
            joined = (start == 0 ? head : QString()) + piece.toString() + (i == text.size() ? tail : QString());
            line = joined;
        }
        if (line.size() > TextBounds::LINE_CHARS)
            return QStringLiteral("Nothing was pasted: this box takes lines of up to %1 characters, and the paste "
                                  "would make a line of %2.")
                .arg(count_text(TextBounds::LINE_CHARS), count_text(line.size()));
        if (const qsizetype n = TextBounds::clusters(line, TextBounds::LINE_CLUSTERS); n > TextBounds::LINE_CLUSTERS)
            return QStringLiteral("Nothing was pasted: this box takes lines of up to %1 characters (grapheme "
                                  "clusters), and the paste would make a longer one.")
                .arg(count_text(TextBounds::LINE_CLUSTERS));
        start = i + 1;
    }
    return QString();
}

// The boxes' own insertion of a paste, with what the paste read: a code box inserts as it chose.
struct TextEditInsert : QTextEdit {
    using QTextEdit::insertFromMimeData;
};
struct PlainTextEditInsert : QPlainTextEdit {
    using QPlainTextEdit::insertFromMimeData;
};

void insert_into(QWidget *box, const QString &text)
{
    QMimeData data;
    data.setText(text);
    if (auto *t = qobject_cast<QTextEdit *>(box)) {
        void (QTextEdit::*insert)(const QMimeData *) = &TextEditInsert::insertFromMimeData;
        (t->*insert)(&data);
        t->ensureCursorVisible();
    } else if (auto *p = qobject_cast<QPlainTextEdit *>(box)) {
        void (QPlainTextEdit::*insert)(const QMimeData *) = &PlainTextEditInsert::insertFromMimeData;
        (p->*insert)(&data);
        p->ensureCursorVisible();
    }
}

// A paste reads the clipboard once and inserts what it read: the owner of the clipboard may
// answer once and leave, and the data Qt hands out for it may be gone by a second read.
void paste_into(QWidget *box, QClipboard::Mode mode = QClipboard::Clipboard)
{
    const std::optional<QString> read = ClipboardRead::text(mode);
    if (!read) {
        TextBounds::tell(box, ClipboardRead::no_answer_word());
        return;
    }
    const QString &clip = *read;
    if (clip.isEmpty())
        return;
    const QString refusal = TextBounds::paste_refusal(clip, box);
    if (!refusal.isEmpty()) {
        TextBounds::tell(box, refusal);
        return;
    }
    insert_into(box, clip);
}

QString in_part_box_word(qsizetype chars)
{
    return QStringLiteral("This box holds %1 characters and shows their start: it is kept whole, Copy takes it "
                          "whole, and selecting all and erasing it starts afresh.")
        .arg(count_text(chars));
}

QString in_part_word(const QLineEdit *edit)
{
    return QStringLiteral("This field holds %1 characters and shows their start: double-click it or press F2 to "
                          "see and edit the whole value.")
        .arg(count_text(edit->text().size()));
}

// A paste into a line edit, read once: Qt's own insertion while the result stays short, else
// the whole result set as the field's value, shown in part. False leaves the key to the field.
bool paste_into_line_edit(QLineEdit *edit, QClipboard::Mode mode = QClipboard::Clipboard)
{
    const bool in_part = TextBounds::shows_in_part(edit);
    if (in_part ? edit->property("text_bound_read_only").toBool() : edit->isReadOnly())
        return false;
    const std::optional<QString> read = ClipboardRead::text(mode);
    if (!read) {
        TextBounds::tell(edit, ClipboardRead::no_answer_word());
        return true;
    }
    const QString &clip = *read;
    if (clip.isEmpty())
        return true;
    const QString text = edit->text();
    const int from = edit->hasSelectedText() ? edit->selectionStart() : edit->cursorPosition();
    const int replaced = edit->hasSelectedText() ? int(edit->selectedText().size()) : 0;
    QString next = text;
    next.replace(from, replaced, clip);
    // A validator or a mask checks what is typed; such a field is short by its kind.
    if (!in_part && (!TextBounds::is_long(next) || edit->validator() || !edit->inputMask().isEmpty())) {
        edit->insert(clip);
        return true;
    }
    TextBounds::set_text(edit, next);
    edit->setCursorPosition(int(std::min<qsizetype>(from + clip.size(), edit->text().size())));
    Q_EMIT edit->textEdited(edit->text());
    if (TextBounds::shows_in_part(edit))
        TextBounds::tell(edit, in_part_word(edit));
    return true;
}

// What a line edit that holds a long value shows: an elided start of it, laid out alone.
class ElidedValueView : public QWidget {
public:
    ElidedValueView(QLineEdit *edit, QLineEdit::EchoMode echo) : QWidget(edit), m_edit(edit), m_echo(echo)
    {
        setObjectName(QLatin1String(VIEW_NAME));
        setAttribute(Qt::WA_TransparentForMouseEvents);
        setFocusPolicy(Qt::NoFocus);
        fit();
    }

    void fit()
    {
        // Where the line edit puts its own text: inside the frame and the margins.
        QRect r = m_edit->contentsRect().marginsRemoved(m_edit->textMargins());
        r.adjust(3, 0, -3, 0);
        setGeometry(r);
    }

    QString shown() const
    {
        const int n = TextBounds::chars_for_width(fontMetrics(), width());
        if (m_echo == QLineEdit::NoEcho)
            return QString();
        if (m_echo != QLineEdit::Normal)
            return QString(std::min<qsizetype>(n, m_edit->text().size()), QChar(0x25CF));
        return TextBounds::shown(m_edit->text(), n);
    }

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter p(this);
        p.setPen(m_edit->palette().color(m_edit->isEnabled() ? QPalette::Active : QPalette::Disabled, QPalette::Text));
        const Qt::Alignment h = m_edit->alignment() & Qt::AlignHorizontal_Mask;
        // Elided once for what it shows: each elision lays the start out again, and a colour
        // glyph costs its picture's decoding at each layout.
        const QString start = shown();
        const QString font = font_key();
        if (start != m_start || width() != m_elided_width || font != m_elided_font) {
            m_elided = fontMetrics().elidedText(start, Qt::ElideRight, width());
            m_start = start;
            m_elided_width = width();
            m_elided_font = font;
        }
        p.drawText(rect(), int(h ? h : Qt::AlignLeft) | Qt::AlignVCenter | Qt::TextSingleLine, m_elided);
    }

private:
    QString font_key() const { return font().key(); }

    QLineEdit *m_edit;
    QLineEdit::EchoMode m_echo;
    QString m_start, m_elided, m_elided_font;
    int m_elided_width = -1;
};

ElidedValueView *view_of(const QLineEdit *edit)
{
    return edit->findChild<ElidedValueView *>(QLatin1String(VIEW_NAME), Qt::FindDirectChildrenOnly);
}

// The panel of a line edit that shows its value in part, painted in place of the line edit's
// own paint: that one measures the whole text at every paint, whatever it shows.
void paint_panel(QLineEdit *edit)
{
    QStyleOptionFrame option;
    option.initFrom(edit);
    option.rect = edit->rect();
    option.lineWidth = edit->hasFrame() ? edit->style()->pixelMetric(QStyle::PM_DefaultFrameWidth, &option, edit) : 0;
    option.midLineWidth = 0;
    option.state |= QStyle::State_Sunken | QStyle::State_ReadOnly;
    option.features = QStyleOptionFrame::None;
    QPainter painter(edit);
    edit->style()->drawPrimitive(QStyle::PE_PanelLineEdit, &option, &painter, edit);
}

// The field stops laying out its text (an empty echo) and lets the view paint a start of it;
// it is read-only here, edited whole in a box.
void show_in_part(QLineEdit *edit)
{
    if (edit->property(IN_PART).toBool())
        return;
    edit->setProperty(IN_PART, true);
    edit->setProperty("text_bound_echo", int(edit->echoMode()));
    edit->setProperty("text_bound_read_only", edit->isReadOnly());
    auto *view = new ElidedValueView(edit, edit->echoMode());
    edit->setEchoMode(QLineEdit::NoEcho);
    edit->setProperty("text_bound_own_change", true);
    edit->setReadOnly(true);
    edit->setProperty("text_bound_own_change", QVariant());
    view->show();
    edit->setProperty("text_bound_word", in_part_word(edit));
}

void show_whole(QLineEdit *edit)
{
    if (!edit->property(IN_PART).toBool())
        return;
    edit->setProperty(IN_PART, QVariant());
    delete view_of(edit);
    edit->setProperty("text_bound_own_change", true);
    edit->setReadOnly(edit->property("text_bound_read_only").toBool());
    edit->setProperty("text_bound_own_change", QVariant());
    edit->setEchoMode(QLineEdit::EchoMode(edit->property("text_bound_echo").toInt()));
    edit->setProperty("text_bound_word", QVariant());
}

void fit_to_text(QLineEdit *edit)
{
    if (TextBounds::is_long(edit->text())) {
        show_in_part(edit);
        if (ElidedValueView *view = view_of(edit))
            view->update();
        edit->setProperty("text_bound_word", in_part_word(edit));
    } else {
        show_whole(edit);
    }
}

// From the line edit's making on: Qt's default bound would cut a value set into it before it
// first shows, and a text longer than it lays out is shown in part whatever brought it.
void watch_line_edit(QLineEdit *edit, bool made)
{
    if (edit->property("text_bound_watched").toBool())
        return;
    edit->setProperty("text_bound_watched", true);
    // A field with a bound of its own keeps it.
    if (edit->maxLength() == QT_DEFAULT_MAX_LENGTH)
        edit->setMaxLength(std::numeric_limits<int>::max());
    QObject::connect(edit, &QLineEdit::textChanged, edit, [edit] { fit_to_text(edit); });
    // While it is being made its text is empty; later it may hold one already.
    if (!made)
        fit_to_text(edit);
}

// The style of a combo box that holds a text longer than a cell shows: its popup is a list
// (the menu-like one measures every item's whole text at each opening) and its label paints a
// bounded start of its text.
class LongComboStyle : public QProxyStyle {
public:
    using QProxyStyle::QProxyStyle;

    int styleHint(StyleHint hint, const QStyleOption *option, const QWidget *widget,
                  QStyleHintReturn *answer) const override
    {
        if (hint == SH_ComboBox_Popup)
            return 0;
        return QProxyStyle::styleHint(hint, option, widget, answer);
    }

    void drawControl(ControlElement element, const QStyleOption *option, QPainter *painter,
                     const QWidget *widget) const override
    {
        if (const auto *combo = qstyleoption_cast<const QStyleOptionComboBox *>(option);
            combo && element == CE_ComboBoxLabel) {
            const int n = TextBounds::chars_for_width(combo->fontMetrics, combo->rect.width());
            if (combo->currentText.size() > n) {
                // Ends with "…" inside its field, not cut through a character at the edge.
                QStyleOptionComboBox bounded(*combo);
                int room = subControlRect(CC_ComboBox, combo, SC_ComboBoxEditField, widget).width() - 2;
                if (!combo->currentIcon.isNull())
                    room -= combo->iconSize.width() + 4;
                bounded.currentText = TextBounds::fitted(combo->currentText, combo->fontMetrics, std::max(0, room));
                QProxyStyle::drawControl(element, &bounded, painter, widget);
                return;
            }
        }
        QProxyStyle::drawControl(element, option, painter, widget);
    }
};

// One for the application, over its own style.
QStyle *long_combo_style()
{
    static QPointer<QStyle> style;
    if (!style) {
        const QString key = QApplication::style() ? QApplication::style()->name() : QString();
        style = new LongComboStyle(QStyleFactory::create(key.isEmpty() ? QStringLiteral("Fusion") : key));
        style->setParent(QCoreApplication::instance());
    }
    return style;
}

// A combo box sizes itself and its popup from every item's whole text, and paints its current
// one whole: once it holds a text longer than a cell shows, it is sized from a bounded length,
// its popup's cells and its label are bounded. Its items keep their whole texts.
void bound_long_combo(QComboBox *combo)
{
    combo->setProperty("text_bound_long", true);
    // A combo box with a style or a delegate of its own keeps them.
    if (!combo->testAttribute(Qt::WA_SetStyle))
        combo->setStyle(long_combo_style());
    QAbstractItemDelegate *old = combo->itemDelegate();
    if (!old || old->inherits("QComboMenuDelegate") || old->inherits("QComboBoxDelegate"))
        combo->setItemDelegate(new BoundedTextDelegate(combo));
    if (combo->sizeAdjustPolicy() != QComboBox::AdjustToMinimumContentsLengthWithIcon) {
        combo->setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
        if (combo->minimumContentsLength() == 0)
            combo->setMinimumContentsLength(TextBounds::LONG_COMBO_CHARS);
    }
}

void check_combo_rows(QComboBox *combo, int first, int last)
{
    if (combo->property("text_bound_long").toBool())
        return;
    for (int i = std::max(0, first); i <= last && i < combo->count(); ++i)
        if (combo->itemText(i).size() > TextBounds::SHOWN_CLUSTERS) {
            bound_long_combo(combo);
            return;
        }
}

// The items its model holds now and every one that comes later; a model set later is followed
// as the combo's current item moves to it.
void follow_combo_model(QComboBox *combo)
{
    QAbstractItemModel *model = combo->model();
    if (!model || combo->property("text_bound_model").value<QObject *>() == model)
        return;
    combo->setProperty("text_bound_model", QVariant::fromValue<QObject *>(model));
    // A model made later may take a gone one's address.
    QObject::connect(model, &QObject::destroyed, combo, [combo] { combo->setProperty("text_bound_model", QVariant()); });
    check_combo_rows(combo, 0, combo->count() - 1);
    QObject::connect(model, &QAbstractItemModel::rowsInserted, combo,
                     [combo, model](const QModelIndex &parent, int first, int last) {
                         if (!parent.isValid() && combo->model() == model)
                             check_combo_rows(combo, first, last);
                     });
    QObject::connect(model, &QAbstractItemModel::dataChanged, combo,
                     [combo, model](const QModelIndex &top_left, const QModelIndex &bottom_right) {
                         if (!top_left.parent().isValid() && combo->model() == model)
                             check_combo_rows(combo, top_left.row(), bottom_right.row());
                     });
    QObject::connect(model, &QAbstractItemModel::modelReset, combo, [combo, model] {
        if (combo->model() == model)
            check_combo_rows(combo, 0, combo->count() - 1);
    });
}

// From the combo box's making on: a dialog measures its combos as it builds them, before they
// are polished or shown, and sizes itself from that. While it is being made it has no model
// yet; its current item moves as its first items come or a model is set.
void watch_combo(QComboBox *combo, bool made)
{
    if (!combo->property("text_bound_watched").toBool()) {
        combo->setProperty("text_bound_watched", true);
        QObject::connect(combo, &QComboBox::currentIndexChanged, combo, [combo] { follow_combo_model(combo); });
    }
    if (!made)
        follow_combo_model(combo);
}

// The edit menus of the fields, as Qt makes them but reading no clipboard: Qt's own asks the
// clipboard's owner what it holds to enable Paste, and waits for an owner that never answers,
// five seconds a question. Paste is offered while the clipboard has an owner, and reads it once
// when chosen, bounded and told as every paste.
// Runs a menu's action once the menu is gone and the field has its focus back: what it tells
// the field would be hidden by the focus coming back.
void after_menu(QWidget *field, const std::function<void()> &act)
{
    QTimer::singleShot(0, field, act);
}

QAction *menu_action(QMenu *menu, const QString &text, QKeySequence::StandardKey key, const char *name, bool enabled)
{
    QAction *a = menu->addAction(text);
    const QList<QKeySequence> keys = QKeySequence::keyBindings(key);
    if (!keys.isEmpty())
        a->setText(text + QLatin1Char('\t') + keys.first().toString(QKeySequence::NativeText));
    a->setObjectName(QLatin1String(name));
    a->setIcon(QIcon::fromTheme(QLatin1String(name)));
    a->setEnabled(enabled);
    return a;
}

void add_line_edit_actions(QMenu *menu, QLineEdit *edit)
{
    const bool in_part = TextBounds::shows_in_part(edit);
    const bool read_only = in_part ? edit->property("text_bound_read_only").toBool() : edit->isReadOnly();
    const bool shown = (in_part ? QLineEdit::EchoMode(edit->property("text_bound_echo").toInt()) : edit->echoMode()) ==
                       QLineEdit::Normal;
    // A field that shows its value in part is edited in its box: Copy and Paste take the value.
    const bool selected = !in_part && edit->hasSelectedText();
    QPointer<QLineEdit> at(edit);
    const auto on = [&](QAction *a, auto act) {
        QObject::connect(a, &QAction::triggered, edit, [at, act] {
            if (at)
                act(at.data());
        });
    };
    if (!read_only) {
        on(menu_action(menu, QLineEdit::tr("&Undo"), QKeySequence::Undo, "edit-undo", !in_part && edit->isUndoAvailable()),
           [](QLineEdit *e) { e->undo(); });
        on(menu_action(menu, QLineEdit::tr("&Redo"), QKeySequence::Redo, "edit-redo", !in_part && edit->isRedoAvailable()),
           [](QLineEdit *e) { e->redo(); });
        menu->addSeparator();
        on(menu_action(menu, QLineEdit::tr("Cu&t"), QKeySequence::Cut, "edit-cut", selected && shown),
           [](QLineEdit *e) { e->cut(); });
    }
    on(menu_action(menu, QLineEdit::tr("&Copy"), QKeySequence::Copy, "edit-copy", (selected || in_part) && shown),
       [in_part](QLineEdit *e) {
           if (in_part)
               QGuiApplication::clipboard()->setText(e->text());
           else
               e->copy();
       });
    if (!read_only) {
        on(menu_action(menu, QLineEdit::tr("&Paste"), QKeySequence::Paste, "edit-paste", ClipboardRead::offered()),
           [](QLineEdit *e) { after_menu(e, [e] { paste_into_line_edit(e); }); });
        on(menu_action(menu, QLineEdit::tr("Delete"), QKeySequence::UnknownKey, "edit-delete", selected),
           [](QLineEdit *e) { e->del(); });
    }
    menu->addSeparator();
    on(menu_action(menu, QLineEdit::tr("Select All"), QKeySequence::SelectAll, "select-all",
                   !in_part && !edit->text().isEmpty() && edit->selectedText() != edit->text()),
       [](QLineEdit *e) { e->selectAll(); });
}

// A spin box's line edit and its steps, reached as Qt's own menu reaches them.
struct SpinBoxAccess : QAbstractSpinBox {
    using QAbstractSpinBox::lineEdit;
    using QAbstractSpinBox::stepEnabled;
};

void add_spin_box_actions(QMenu *menu, QAbstractSpinBox *spin)
{
    QLineEdit *(QAbstractSpinBox::*line_edit)() const = &SpinBoxAccess::lineEdit;
    QAbstractSpinBox::StepEnabled (QAbstractSpinBox::*steps)() const = &SpinBoxAccess::stepEnabled;
    if (QLineEdit *edit = (spin->*line_edit)())
        add_line_edit_actions(menu, edit);
    menu->addSeparator();
    const QAbstractSpinBox::StepEnabled can = (spin->*steps)();
    QPointer<QAbstractSpinBox> at(spin);
    QAction *up = menu->addAction(QAbstractSpinBox::tr("&Step up"));
    up->setEnabled(can & QAbstractSpinBox::StepUpEnabled);
    QObject::connect(up, &QAction::triggered, spin, [at] {
        if (at)
            at->stepUp();
    });
    QAction *down = menu->addAction(QAbstractSpinBox::tr("Step &down"));
    down->setEnabled(can & QAbstractSpinBox::StepDownEnabled);
    QObject::connect(down, &QAction::triggered, spin, [at] {
        if (at)
            at->stepDown();
    });
}

template <typename Box> void add_text_box_actions(QMenu *menu, Box *box)
{
    const Qt::TextInteractionFlags flags = box->textInteractionFlags();
    const bool editable = flags & Qt::TextEditable;
    const bool selectable = flags & (Qt::TextSelectableByKeyboard | Qt::TextSelectableByMouse);
    const bool selected = box->textCursor().hasSelection();
    QPointer<Box> at(box);
    const auto on = [&](QAction *a, auto act) {
        QObject::connect(a, &QAction::triggered, box, [at, act] {
            if (at)
                act(at.data());
        });
    };
    if (editable) {
        on(menu_action(menu, QTextEdit::tr("&Undo"), QKeySequence::Undo, "edit-undo", box->document()->isUndoAvailable()),
           [](Box *b) { b->undo(); });
        on(menu_action(menu, QTextEdit::tr("&Redo"), QKeySequence::Redo, "edit-redo", box->document()->isRedoAvailable()),
           [](Box *b) { b->redo(); });
        menu->addSeparator();
        on(menu_action(menu, QTextEdit::tr("Cu&t"), QKeySequence::Cut, "edit-cut", selected), [](Box *b) { b->cut(); });
    }
    if (selectable)
        on(menu_action(menu, QTextEdit::tr("&Copy"), QKeySequence::Copy, "edit-copy", selected), [](Box *b) { b->copy(); });
    if (editable) {
        on(menu_action(menu, QTextEdit::tr("&Paste"), QKeySequence::Paste, "edit-paste", ClipboardRead::offered()),
           [](Box *b) { after_menu(b, [b] { paste_into(b); }); });
        on(menu_action(menu, QTextEdit::tr("Delete"), QKeySequence::UnknownKey, "edit-delete", selected), [](Box *b) {
            QTextCursor c = b->textCursor();
            c.removeSelectedText();
            b->setTextCursor(c);
        });
    }
    if (selectable) {
        menu->addSeparator();
        on(menu_action(menu, QTextEdit::tr("Select All"), QKeySequence::SelectAll, "select-all", !box->document()->isEmpty()),
           [](Box *b) { b->selectAll(); });
    }
}

class TextBoundGuard : public QObject {
public:
    using QObject::QObject;

    bool eventFilter(QObject *watched, QEvent *event) override
    {
        switch (event->type()) {
        case QEvent::ChildAdded:
            // A line edit adds its line control as it is made, before any text is set into it;
            // a combo box its model.
            if (auto *edit = qobject_cast<QLineEdit *>(watched))
                watch_line_edit(edit, true);
            else if (auto *combo = qobject_cast<QComboBox *>(watched))
                watch_combo(combo, true);
            break;
        case QEvent::Polish:
            _polish(watched);
            break;
        case QEvent::Paint:
            if (auto *edit = qobject_cast<QLineEdit *>(watched); edit && TextBounds::shows_in_part(edit)) {
                paint_panel(edit);
                return true;
            }
            break;
        case QEvent::ReadOnlyChange:
            // The program's own choice while the field shows in part is the one it goes back to.
            if (auto *edit = qobject_cast<QLineEdit *>(watched);
                edit && TextBounds::shows_in_part(edit) && !edit->property("text_bound_own_change").toBool()) {
                edit->setProperty("text_bound_read_only", edit->isReadOnly());
                edit->setProperty("text_bound_own_change", true);
                edit->setReadOnly(true);
                edit->setProperty("text_bound_own_change", QVariant());
            }
            break;
        case QEvent::Resize:
            if (auto *edit = qobject_cast<QLineEdit *>(watched))
                if (ElidedValueView *view = view_of(edit))
                    view->fit();
            break;
        case QEvent::KeyPress:
            return _key(watched, static_cast<QKeyEvent *>(event));
        case QEvent::MouseButtonDblClick:
            if (auto *edit = qobject_cast<QLineEdit *>(watched); edit && TextBounds::shows_in_part(edit)) {
                TextBounds::open_value_box(edit);
                return true;
            }
            break;
        case QEvent::Drop: {
            auto *drop = static_cast<QDropEvent *>(event);
            QWidget *box = editable_text_box(watched);
            if (!box || !drop->mimeData())
                break;
            const QString refusal =
                refusal_at(drop->mimeData()->text(), box, cursor_at(box, drop->position().toPoint()));
            if (refusal.isEmpty())
                break;
            TextBounds::tell(box, refusal);
            drop->ignore();
            return true;
        }
        case QEvent::MouseButtonRelease: {
            // The middle button pastes the selection on X11: read once, as a paste.
            const auto *mouse = static_cast<QMouseEvent *>(event);
            if (mouse->button() != Qt::MiddleButton || !QGuiApplication::clipboard()->supportsSelection())
                break;
            if (QWidget *box = editable_text_box(watched)) {
                const QTextCursor at = cursor_at(box, mouse->position().toPoint());
                if (auto *t = qobject_cast<QTextEdit *>(box))
                    t->setTextCursor(at);
                else if (auto *p = qobject_cast<QPlainTextEdit *>(box))
                    p->setTextCursor(at);
                paste_into(box, QClipboard::Selection);
                return true;
            }
            // Every line edit: Qt's own read would wait on an owner that never answers. As
            // Qt's own, the paste goes where the click was.
            if (auto *edit = qobject_cast<QLineEdit *>(watched)) {
                if (!TextBounds::shows_in_part(edit) && !edit->isReadOnly()) {
                    edit->deselect();
                    edit->setCursorPosition(edit->cursorPositionAt(mouse->position().toPoint()));
                }
                return paste_into_line_edit(edit, QClipboard::Selection);
            }
            break;
        }
        case QEvent::ContextMenu:
            return _context_menu(watched, static_cast<QContextMenuEvent *>(event));
        default:
            break;
        }
        return false;
    }

private:
    // A text box the program filled in part: Copy takes the whole value, erasing all of it
    // starts afresh, and other keys say why the box takes none.
    static bool _key_in_part_box(QWidget *box, QKeyEvent *key)
    {
        if (key->matches(QKeySequence::Copy) || key->matches(QKeySequence::Cut)) {
            QGuiApplication::clipboard()->setText(TextBounds::text_of(box));
            if (key->matches(QKeySequence::Copy))
                return true;
        }
        const QTextCursor cursor = cursor_of(box);
        const bool all = cursor.selectionStart() == 0 && cursor.selectionEnd() == cursor.document()->characterCount() - 1;
        if (all && (key->matches(QKeySequence::Cut) || key->key() == Qt::Key_Backspace || key->key() == Qt::Key_Delete)) {
            TextBounds::set_box_text(box, QString());
            return true;
        }
        const bool typed = !key->text().isEmpty() && key->text().front().isPrint() &&
                           !(key->modifiers() & (Qt::ControlModifier | Qt::MetaModifier));
        if (typed || key->key() == Qt::Key_Backspace || key->key() == Qt::Key_Delete || key->matches(QKeySequence::Cut)
            || key->matches(QKeySequence::Paste))
            TextBounds::tell(box, in_part_box_word(TextBounds::text_of(box).size()));
        return false;
    }

    static bool _key(QObject *watched, QKeyEvent *key)
    {
        if (QWidget *w = qobject_cast<QWidget *>(watched))
            for (QWidget *c : {w, w->parentWidget()})
                if (c && c->property(IN_PART).toBool() && (qobject_cast<QTextEdit *>(c) || qobject_cast<QPlainTextEdit *>(c)))
                    return _key_in_part_box(c, key);
        if (key->matches(QKeySequence::Paste)) {
            if (QWidget *box = editable_text_box(watched)) {
                paste_into(box);
                return true;
            }
        }
        // An editable combo box hands its keys to its line edit past the filters.
        QLineEdit *edit = qobject_cast<QLineEdit *>(watched);
        if (auto *combo = qobject_cast<QComboBox *>(watched))
            edit = combo->lineEdit();
        if (!edit)
            return false;
        if (key->matches(QKeySequence::Paste))
            return paste_into_line_edit(edit);
        if (!TextBounds::shows_in_part(edit))
            return false;
        // A field that shows its value in part: Copy takes the value, and an edit opens the box
        // that edits it whole.
        if (key->matches(QKeySequence::Copy)) {
            QGuiApplication::clipboard()->setText(edit->hasSelectedText() ? edit->selectedText() : edit->text());
            return true;
        }
        const bool typed = !key->text().isEmpty() && key->text().front().isPrint() &&
                           !(key->modifiers() & (Qt::ControlModifier | Qt::MetaModifier));
        if (key->key() == Qt::Key_F2 || typed || key->key() == Qt::Key_Backspace || key->key() == Qt::Key_Delete ||
            key->matches(QKeySequence::Cut)) {
            TextBounds::open_value_box(edit);
            return true;
        }
        return false;
    }

    static void _polish(QObject *watched)
    {
        if (auto *combo = qobject_cast<QComboBox *>(watched)) {
            watch_combo(combo, false);
            return;
        }
        if (auto *edit = qobject_cast<QLineEdit *>(watched)) {
            watch_line_edit(edit, false);
            return;
        }
        if (auto *view = qobject_cast<QAbstractItemView *>(watched)) {
            QAbstractItemDelegate *old = view->itemDelegate();
            // Only the view's own default delegate: a delegate of its own paints as it chose.
            if (old && typeid(*old) == typeid(QStyledItemDelegate) && old->parent() == view) {
                view->setItemDelegate(new BoundedTextDelegate(view));
                old->deleteLater();
            }
        }
    }

    // The edit menu of a line edit, a spin box or an editable text box of Qt's own, made here so
    // that it reads no clipboard.
    static bool _context_menu(QObject *watched, QContextMenuEvent *event)
    {
        QWidget *field = qobject_cast<QLineEdit *>(watched) || qobject_cast<QAbstractSpinBox *>(watched) ||
                                 qobject_cast<QComboBox *>(watched)
                             ? qobject_cast<QWidget *>(watched)
                             : editable_text_box(watched);
        if (!field || field->contextMenuPolicy() != Qt::DefaultContextMenu)
            return false;
        // An editable combo box hands the event to its line edit past the filters.
        if (auto *combo = qobject_cast<QComboBox *>(field)) {
            if (!combo->lineEdit())
                return false;
            field = combo->lineEdit();
        }
        // Only the plain text boxes: a subclass may have a menu of its own (the value box's is
        // made as this one).
        if (!qobject_cast<QLineEdit *>(field) && !qobject_cast<QAbstractSpinBox *>(field)) {
            const char *name = field->metaObject()->className();
            if (qstrcmp(name, "QTextEdit") != 0 && qstrcmp(name, "QPlainTextEdit") != 0)
                return false;
        }
        QMenu *menu = TextBounds::edit_menu(field);
        if (!menu)
            return false;
        menu->setAttribute(Qt::WA_DeleteOnClose);
        menu->popup(event->globalPos());
        event->accept();
        return true;
    }
};

} // namespace

qsizetype TextBounds::clusters(QStringView text, qsizetype limit)
{
    if (text.isEmpty())
        return 0;
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text);
    qsizetype n = 0;
    while (finder.toNextBoundary() != -1)
        if (++n > limit && limit >= 0)
            break;
    return n;
}

qsizetype TextBounds::fitting(QStringView text, qsizetype max_clusters, qsizetype max_chars)
{
    return velmoracore::TextCut::fitting(text, max_clusters, max_chars);
}

QString TextBounds::shown(const QString &text, int max_clusters)
{
    const qsizetype n = fitting(text, std::max(0, max_clusters), qsizetype(std::max(0, max_clusters)) * CHARS_PER_CLUSTER);
    if (n == text.size())
        return text;
    return text.left(n) + QChar(0x2026);
}

QString TextBounds::paste_refusal(const QString &text, const QWidget *box)
{
    return refusal_at(text, box, cursor_of(box));
}

bool TextBounds::is_long(QStringView text)
{
    return text.size() > LINE_EDIT_CHARS || (text.size() > LINE_EDIT_CLUSTERS && clusters(text, LINE_EDIT_CLUSTERS) > LINE_EDIT_CLUSTERS);
}

void TextBounds::set_text(QLineEdit *edit, const QString &text)
{
    watch_line_edit(edit, false);
    // Shown in part before the field is given the text: it never lays out the whole of it.
    if (is_long(text))
        show_in_part(edit);
    edit->setText(text);
}

bool TextBounds::shows_in_part(const QLineEdit *edit)
{
    return edit && edit->property(IN_PART).toBool();
}

QWidget *TextBounds::open_value_box(QLineEdit *edit)
{
    // One at a time; one closed a moment ago is on its way out.
    for (QDialog *open : edit->findChildren<QDialog *>(QStringLiteral("text_bound_value_box")))
        if (open->isVisible())
            return open;
    auto *box = new QDialog(edit);
    box->setObjectName(QStringLiteral("text_bound_value_box"));
    box->setWindowTitle(QStringLiteral("Edit Value"));
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->setWindowModality(Qt::WindowModal);
    auto *layout = new QVBoxLayout(box);
    layout->addWidget(new QLabel(QStringLiteral("The whole value (%1 characters):").arg(count_text(edit->text().size())), box));
    // A wrapped plain box lays out the blocks it shows, each a bounded piece of a line.
    auto *text = new ValueEdit(box);
    text->setObjectName(QStringLiteral("text_bound_value_text"));
    text->setWordWrapMode(QTextOption::WrapAnywhere);
    // A field the program made read-only shows its value and takes no edit.
    const bool read_only = edit->property("text_bound_read_only").toBool();
    text->setReadOnly(read_only);
    text->set_value(edit->text());
    layout->addWidget(text);
    auto *buttons = new QDialogButtonBox(read_only ? QDialogButtonBox::Close : QDialogButtonBox::Ok | QDialogButtonBox::Cancel, box);
    layout->addWidget(buttons);
    QObject::connect(buttons, &QDialogButtonBox::rejected, box, &QDialog::reject);
    QPointer<QLineEdit> target(edit);
    QObject::connect(buttons, &QDialogButtonBox::accepted, box, [box, text, target] {
        if (target) {
            const QString value = text->value();
            if (value != target->text()) {
                set_text(target, value);
                Q_EMIT target->textEdited(target->text());
            }
        }
        box->accept();
    });
    box->resize(640, 400);
    box->open();
    text->setFocus();
    return box;
}

QMenu *TextBounds::edit_menu(QWidget *field)
{
    auto *menu = new QMenu(field);
    if (auto *edit = qobject_cast<QLineEdit *>(field))
        add_line_edit_actions(menu, edit);
    else if (auto *spin = qobject_cast<QAbstractSpinBox *>(field))
        add_spin_box_actions(menu, spin);
    else if (auto *rich = qobject_cast<QTextEdit *>(field))
        add_text_box_actions(menu, rich);
    else if (auto *plain = qobject_cast<QPlainTextEdit *>(field))
        add_text_box_actions(menu, plain);
    else {
        delete menu;
        return nullptr;
    }
    return menu;
}

void TextBounds::set_box_text(QWidget *box, const QString &text)
{
    // A box that holds lines of any length holds the text whole, editable.
    if (auto *value_box = qobject_cast<ValueEdit *>(box)) {
        value_box->set_value(text);
        return;
    }
    auto *rich = qobject_cast<QTextEdit *>(box);
    auto *plain = qobject_cast<QPlainTextEdit *>(box);
    if (!rich && !plain)
        return;
    const auto [longest, clusters_of_longest] = [&text] {
        qsizetype chars = 0, start = 0;
        QStringView widest;
        for (qsizetype i = 0; i <= text.size(); ++i)
            if (i == text.size() || is_line_break(text[i])) {
                if (i - start > chars) {
                    chars = i - start;
                    widest = QStringView(text).mid(start, i - start);
                }
                start = i + 1;
            }
        return std::pair{chars, chars > LINE_CLUSTERS ? clusters(widest.first(std::min(widest.size(), LINE_CHARS + 1)), LINE_CLUSTERS) : chars};
    }();
    const bool in_part = longest > LINE_CHARS || clusters_of_longest > LINE_CLUSTERS ||
                         text.size() > (rich ? BOX_CHARS : PLAIN_BOX_CHARS);
    const bool was = box->property(IN_PART).toBool();
    if (in_part && !was)
        box->setProperty("text_bound_read_only", rich ? rich->isReadOnly() : plain->isReadOnly());
    const QString shown_text = in_part ? shown(text, SHOWN_CLUSTERS) : text;
    if (rich) {
        rich->setPlainText(shown_text);
        rich->setReadOnly(in_part || (was ? box->property("text_bound_read_only").toBool() : rich->isReadOnly()));
    } else {
        plain->setPlainText(shown_text);
        plain->setReadOnly(in_part || (was ? box->property("text_bound_read_only").toBool() : plain->isReadOnly()));
    }
    box->setProperty(IN_PART, in_part ? QVariant(true) : QVariant());
    box->setProperty("text_bound_value", in_part ? QVariant(text) : QVariant());
    box->setProperty("text_bound_word",
                     in_part ? QVariant(in_part_box_word(text.size()))
                             : QVariant());
}

QString TextBounds::text_of(const QWidget *box)
{
    if (box->property(IN_PART).toBool())
        return box->property("text_bound_value").toString();
    if (auto *v = qobject_cast<const ValueEdit *>(box))
        return v->value();
    if (auto *t = qobject_cast<const QTextEdit *>(box))
        return t->toPlainText();
    if (auto *p = qobject_cast<const QPlainTextEdit *>(box))
        return p->toPlainText();
    return QString();
}

void TextBounds::tell(QWidget *field, const QString &word)
{
    if (!field)
        return;
    field->setProperty("text_bound_word", word);
    // Once the key or the click that pasted is handled: its release would hide a tip shown now.
    QPointer<QWidget> at(field);
    QTimer::singleShot(0, field, [at, word] {
        if (at && at->isVisible())
            QToolTip::showText(at->mapToGlobal(QPoint(0, at->height())), word, at, QRect(), 8000);
    });
}

void TextBounds::install()
{
    auto *app = qobject_cast<QApplication *>(QCoreApplication::instance());
    if (!app || app->property("text_bound_guard").toBool())
        return;
    app->setProperty("text_bound_guard", true);
    app->installEventFilter(new TextBoundGuard(app));
}

// Every process that shows these widgets bounds them from its application's start.
static void install_text_bounds_at_start()
{
    TextBounds::install();
}
Q_COREAPP_STARTUP_FUNCTION(install_text_bounds_at_start)

int TextBounds::chars_for_width(const QFontMetrics &metrics, int width)
{
    if (width <= 0)
        return SHOWN_CLUSTERS;
    // Enough of the narrowest characters to pass the right edge.
    int narrowest = metrics.horizontalAdvance(QLatin1Char('i'));
    for (const QChar c : {u'.', u'l', u'|', u' ', u'\''})
        narrowest = std::min(narrowest, metrics.horizontalAdvance(c));
    return std::min(SHOWN_CLUSTERS, width / std::max(1, narrowest) + 2);
}

QString TextBounds::fitted(const QString &text, const QFontMetrics &metrics, int width)
{
    const QString start = shown(text, chars_for_width(metrics, width));
    return metrics.horizontalAdvance(start) <= width ? start : metrics.elidedText(start, Qt::ElideRight, width);
}

QString TextBounds::breakable(const QString &text, const QFontMetrics &metrics, int room)
{
    QStringList lines = text.split(QLatin1Char('\n'));
    for (QString &line : lines) {
        QStringList words = line.split(QLatin1Char(' '));
        for (QString &word : words) {
            // A word broken before is measured by its pieces.
            const QStringList pieces = word.split(QChar(ZERO_WIDTH_SPACE));
            if (std::all_of(pieces.cbegin(), pieces.cend(), [&](const QString &p) { return metrics.horizontalAdvance(p) <= room; }))
                continue;
            QString broken;
            broken.reserve(word.size() * 2);
            QTextBoundaryFinder clusters(QTextBoundaryFinder::Grapheme, word);
            qsizetype from = 0;
            while (clusters.toNextBoundary() > 0) {
                if (from > 0)
                    broken += QChar(ZERO_WIDTH_SPACE);
                broken += QStringView(word).mid(from, clusters.position() - from);
                from = clusters.position();
            }
            word = broken;
        }
        line = words.join(QLatin1Char(' '));
    }
    return lines.join(QLatin1Char('\n'));
}

void TextBounds::set_wrapped_text(QLabel *label, const QString &text)
{
    // Marks inside a rich text's tags would change what it says.
    const bool rich = label->textFormat() == Qt::RichText ||
                      (label->textFormat() == Qt::AutoText && Qt::mightBeRichText(text));
    label->setText(rich ? text : breakable(text, label->fontMetrics(), WIDE_WORD));
}

int BoundedTextDelegate::shown_chars(const QStyleOptionViewItem &option)
{
    // A cell that wraps its text shows a few lines of it.
    const int lines = option.features.testFlag(QStyleOptionViewItem::WrapText)
                          ? std::max(1, option.rect.height() / std::max(1, option.fontMetrics.lineSpacing()))
                          : 1;
    return std::min(TextBounds::SHOWN_CLUSTERS, TextBounds::chars_for_width(option.fontMetrics, option.rect.width()) * lines);
}

void BoundedTextDelegate::initStyleOption(QStyleOptionViewItem *option, const QModelIndex &index) const
{
    QStyledItemDelegate::initStyleOption(option, index);
    const int n = shown_chars(*option);
    if (option->text.size() > n)
        option->text = TextBounds::shown(option->text, n);
}

} // namespace velmora
