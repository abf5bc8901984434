#pragma once

#include <exception>
#include <functional>

namespace velmoracore {

// Process-wide receivers of uncaught errors: one for the UI thread, one for other threads.
// The start-up code sets them; event and thread boundaries that catch an error they cannot
// handle pass it here. With no receiver set, the error is logged with its traceback.
using UncaughtErrorHandler = std::function<void(std::exception_ptr)>;

void set_ui_thread_error_handler(UncaughtErrorHandler handler);
void set_thread_error_handler(UncaughtErrorHandler handler);
void report_uncaught_ui_error(std::exception_ptr error);
void report_uncaught_thread_error(std::exception_ptr error);
bool has_ui_thread_error_handler();

// Runs f in a slot; an error it raises goes to the UI thread's receiver instead of crossing
// the event loop.
template <typename F>
void run_ui_guarded(F &&f)
{
    try {
        f();
    } catch (...) {
        report_uncaught_ui_error(std::current_exception());
    }
}

} // namespace velmoracore
