#pragma once

#include <QString>

#include <functional>
#include <optional>

namespace velmoracore {

// Questions about the operating system the application runs on.
class OSHelper {
public:
    OSHelper() = delete;

    // True when running on macOS (or when a test has said so).
    static bool is_mac();

    // True when running on Windows (or when a test has said so).
    static bool is_windows();
    static void set_is_windows_override(std::optional<bool> answer);

    // Sets the file's hidden attribute on Windows (a failure throws a SystemError). Tests set
    // a handler that receives the path instead; elsewhere, without one, nothing happens.
    static void make_windows_file_hidden(const QString &file_path);
    static void set_make_windows_file_hidden_handler(std::function<void(const QString &)> handler);

    // True when running on Linux (or when a test has said so).
    static bool is_linux();
    static void set_is_linux_override(std::optional<bool> answer);

    // Tests pin the answer of is_mac; std::nullopt goes back to the real answer.
    static void set_is_mac_override(std::optional<bool> answer);

    // What the desktop's opener said when it ended with an error (its exit and its output).
    using OpenFailed = std::function<void(const QString &details)>;
    // Opens a file or folder with the desktop's default application; throws a SystemError when
    // it cannot be handed over. The opener is watched: when it ends with an error (no program
    // for the file's kind), failed is called later on this thread's event loop (without one,
    // the failure is logged). Tests set a handler that receives the path instead.
    static void open_file(const QString &file_path, OpenFailed failed = {});
    static void set_open_file_handler(std::function<void(const QString &)> handler);
    // Hands a document to the desktop; a file that would run when opened (an executable, a
    // script, a launcher) is never handed over: its folder is opened instead.
    static void open_document(const QString &file_path, OpenFailed failed = {});

    // The operating-system login name of the user running the application (the password
    // database's entry for the process's user, else USER or LOGNAME; empty when none is known).
    static QString get_current_user_name();
};

} // namespace velmoracore
