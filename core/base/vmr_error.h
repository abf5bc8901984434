#pragma once

#include <QString>

#include <exception>
#include <stdexcept>

namespace velmoracore {

// The project's one error type. It keeps the stack trace of the place it was made, and a
// kind name ("TimeoutError", "IOError"...) that error boxes show as "kind: text".
class VMRError : public std::runtime_error {
public:
    explicit VMRError(const QString &message, const QString &kind = QStringLiteral("VMRError"));

    const QString &kind() const noexcept { return m_kind; }
    const QString &message() const noexcept { return m_message; }
    const QString &stack_trace() const noexcept { return m_stack; }

protected:
    // An error whose trace is given, not captured (errors of a user's Python code carry its traceback).
    VMRError(const QString &message, const QString &kind, const QString &stack_trace);

private:
    QString m_kind;
    QString m_message;
    QString m_stack;
};

#define VELMORA_DECLARE_ERROR_KIND(Name)                                                    \
    class Name : public VMRError {                                                          \
    public:                                                                                 \
        explicit Name(const QString &message = QString()) : VMRError(message, QStringLiteral(#Name)) {} \
    };

VELMORA_DECLARE_ERROR_KIND(TimeoutError)
VELMORA_DECLARE_ERROR_KIND(TypeError)
VELMORA_DECLARE_ERROR_KIND(ValueError)
VELMORA_DECLARE_ERROR_KIND(KeyError)
VELMORA_DECLARE_ERROR_KIND(IndexError)
VELMORA_DECLARE_ERROR_KIND(IOError)
VELMORA_DECLARE_ERROR_KIND(MemoryError)
VELMORA_DECLARE_ERROR_KIND(SystemError)
VELMORA_DECLARE_ERROR_KIND(InternalError)
VELMORA_DECLARE_ERROR_KIND(NotImplementedError)
VELMORA_DECLARE_ERROR_KIND(AssertionError)
VELMORA_DECLARE_ERROR_KIND(ConnectionError)

#undef VELMORA_DECLARE_ERROR_KIND

// Captures the current call stack as text, one frame a line, innermost first.
QString capture_stack_trace(int skip_frames = 0);

struct Err {
    // Report of the error being handled: kind, message and stack trace, nested causes after
    // it. Outside a catch block it says so; it never throws.
    static QString get_err_traceback();
    static QString get_err_traceback(const std::exception_ptr &error);
    // "Kind: message" of an error, the kind without namespace.
    static QString describe(const std::exception_ptr &error);
    // The kind name of an error: the project error's kind, or the C++ class name.
    static QString kind_of(const std::exception_ptr &error);
    // The message of an error (what() for other exceptions).
    static QString message_of(const std::exception_ptr &error);
    // Whether the error is a refusal told for the user (a bad input, a refused connection, a
    // missing file): its message is the whole story and its stack adds nothing.
    static bool is_refusal(const std::exception_ptr &error);
    // What a box's details add to the error's message: nothing for a refusal but the causes it
    // wraps; the whole report, trace included, for a fault of ours or of the user's own code.
    static QString details_of(const std::exception_ptr &error);
};

} // namespace velmoracore
