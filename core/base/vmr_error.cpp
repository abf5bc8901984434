/*
 * Builds errors that carry a kind, a message and a stack trace, and turns exception pointers into
 * text for reports and error boxes. The Err functions rethrow the pointer they are given and sort
 * it by catch clause, since an exception_ptr cannot be inspected directly. Wrapped causes are
 * followed recursively, one level at a time. Err::details_of builds on the others: is_refusal
 * decides between the whole traceback and just what the causes add.
 */
#include "core/base/vmr_error.h"

#include <new>

#include <QStringList>

#include <cxxabi.h>
#include <dlfcn.h>
#include <execinfo.h>

#include <cstdlib>
#include <memory>
#include <typeinfo>

namespace velmoracore {

namespace {

QString demangle(const char *name)
{
    if (!name)
        return QStringLiteral("??");
    int status = 0;
    // __cxa_demangle allocates with malloc, so the result must go back through free, not delete.
    std::unique_ptr<char, void (*)(void *)> out(abi::__cxa_demangle(name, nullptr, nullptr, &status),
                                                std::free);
    // A name that is not a mangled C++ one, such as "main", fails to demangle and is returned as
    // it is.
    return status == 0 && out ? QString::fromUtf8(out.get()) : QString::fromUtf8(name);
}

// Keeps what follows the last "::", so "velmoracore::IOError" becomes "IOError".
QString strip_namespace(QString name)
{
    const int cut = name.lastIndexOf(QStringLiteral("::"));
    return cut >= 0 ? name.mid(cut + 2) : name;
}

QString class_name_of_current()
{
    // Gives a type only while an exception is being handled, so this must be called from inside a
    // catch block.
    const std::type_info *t = abi::__cxa_current_exception_type();
    return t ? strip_namespace(demangle(t->name())) : QStringLiteral("Exception");
}

void append_report(const std::exception_ptr &error, QStringList &lines, int depth)
{
    // The depth limit bounds the recursion: causes at depths 0 to 16 are reported and deeper ones
    // are dropped.
    if (!error || depth > 16)
        return;
    try {
        std::rethrow_exception(error);
    } catch (const VMRError &e) {
        lines << e.kind() + QStringLiteral(": ") + e.message();
        if (!e.stack_trace().isEmpty())
            lines << QStringLiteral("Stack trace:") << e.stack_trace();
        try {
            // Does nothing when e wraps no other error; otherwise it throws the cause, which the
            // clause below picks up through current_exception.
            std::rethrow_if_nested(e);
        } catch (...) {
            lines << QStringLiteral("Caused by:");
            append_report(std::current_exception(), lines, depth + 1);
        }
    } catch (const std::exception &e) {
        lines << class_name_of_current() + QStringLiteral(": ") + QString::fromUtf8(e.what());
        try {
            std::rethrow_if_nested(e);
        } catch (...) {
            lines << QStringLiteral("Caused by:");
            append_report(std::current_exception(), lines, depth + 1);
        }
    } catch (...) {
        lines << class_name_of_current() + QStringLiteral(": unknown error");
    }
}

} // namespace

QString capture_stack_trace(int skip_frames)
{
    void *frames[64];
    const int n = backtrace(frames, 64);
    QStringList lines;
    // Index 0 is this function's own frame. The VMRError constructor passes 1 to leave itself out
    // as well, so its trace starts at the code that made the error.
    for (int i = 1 + skip_frames; i < n; ++i) {
        Dl_info info{};
        QString where;
        if (dladdr(frames[i], &info) && info.dli_sname) {
            where = demangle(info.dli_sname);
        } else {
            where = QStringLiteral("??");
        }
        QString lib = info.dli_fname ? QString::fromUtf8(info.dli_fname) : QString();
        // Without a slash lastIndexOf gives -1, so mid(0) keeps the whole name.
        lib = lib.mid(lib.lastIndexOf(QLatin1Char('/')) + 1);
        lines << QStringLiteral("  at %1 (%2)").arg(where, lib);
    }
    return lines.join(QLatin1Char('\n'));
}

VMRError::VMRError(const QString &message, const QString &kind)
    : std::runtime_error(message.toStdString()), m_kind(kind), m_message(message),
      m_stack(capture_stack_trace(1))
{
}

VMRError::VMRError(const QString &message, const QString &kind, const QString &stack_trace)
    : std::runtime_error(message.toStdString()), m_kind(kind), m_message(message), m_stack(stack_trace)
{
}

QString Err::get_err_traceback()
{
    std::exception_ptr current = std::current_exception();
    if (!current)
        return QStringLiteral("No error is being handled.");
    return get_err_traceback(current);
}

QString Err::get_err_traceback(const std::exception_ptr &error)
{
    if (!error)
        return QStringLiteral("No error is being handled.");
    QStringList lines;
    try {
        // Building the report can itself throw, for example when memory runs out; the fixed text
        // then stands in for it.
        append_report(error, lines, 0);
    } catch (...) {
        return QStringLiteral("Could not format the error.");
    }
    return lines.join(QLatin1Char('\n'));
}

QString Err::kind_of(const std::exception_ptr &error)
{
    if (!error)
        return QString();
    try {
        std::rethrow_exception(error);
    } catch (const VMRError &e) {
        return e.kind();
    } catch (...) {
        return class_name_of_current();
    }
}

QString Err::message_of(const std::exception_ptr &error)
{
    if (!error)
        return QString();
    // VMRError and bad_alloc both derive from std::exception, so their clauses must stay ahead of
    // it, or what() would answer for them.
    try {
        std::rethrow_exception(error);
    } catch (const VMRError &e) {
        return e.message();
    } catch (const std::bad_alloc &) {
        // The operation ran out of memory; "std::bad_alloc" says nothing to a user.
        return QStringLiteral("Not enough memory to finish: close other worksheets or programs and try again.");
    } catch (const std::exception &e) {
        return QString::fromUtf8(e.what());
    } catch (...) {
        return QStringLiteral("unknown error");
    }
}

bool Err::is_refusal(const std::exception_ptr &error)
{
    if (!error)
        return false;
    try {
        std::rethrow_exception(error);
    } catch (const VMRError &e) {
        // The user's own code (CodeError) and our own faults (InternalError, AssertionError,
        // SystemError, NotImplementedError, the bare kind) keep their trace.
        static const QStringList refusals{
            QStringLiteral("ValueError"),      QStringLiteral("TypeError"),
            QStringLiteral("KeyError"),        QStringLiteral("IndexError"),
            QStringLiteral("IOError"),         QStringLiteral("MemoryError"),
            QStringLiteral("TimeoutError"),    QStringLiteral("ConnectionError"),
            QStringLiteral("WebSocketError"),  QStringLiteral("RequestStoppedError"),
            QStringLiteral("SyntaxError")};
        // The match is on the exact kind, so a new kind counts as a fault, with its trace shown,
        // until it is listed here.
        return refusals.contains(e.kind());
    } catch (...) {
        return false;
    }
}

namespace {

std::exception_ptr nested_of(const std::exception_ptr &error)
{
    try {
        // std::nested_exception is a separate base added by throw_with_nested, so this clause
        // matches whatever the main type of the error is.
        std::rethrow_exception(error);
    } catch (const std::nested_exception &n) {
        return n.nested_ptr();
    } catch (...) {
    }
    return nullptr;
}

} // namespace

QString Err::details_of(const std::exception_ptr &error)
{
    if (!error)
        return QString();
    try {
        if (!is_refusal(error))
            return get_err_traceback(error);
        const std::exception_ptr cause = nested_of(error);
        if (!cause)
            return QString();
        // A cause that is a fault adds no message here, because details_of below already returns
        // its full report, message included.
        QString told = is_refusal(cause) ? message_of(cause) : QString();
        // When refusal A wraps B and B wraps C, this call returns "Caused by:", C for B, and A's
        // details become "Caused by:", B, "Caused by:", C, each on its own line.
        const QString more = details_of(cause);
        if (!more.isEmpty())
            told = told.isEmpty() ? more : told + QLatin1Char('\n') + more;
        // A cause that only repeats the outer message would show the same text twice, so it is
        // left out.
        if (told.isEmpty() || told == message_of(error))
            return QString();
        return QStringLiteral("Caused by:\n") + told;
    } catch (...) {
        return QStringLiteral("Could not format the error.");
    }
}

QString Err::describe(const std::exception_ptr &error)
{
    return kind_of(error) + QStringLiteral(": ") + message_of(error);
}

} // namespace velmoracore
