#pragma once

#include <QString>

#include <atomic>

namespace velmoracore {

// Addresses of the documentation site. The site's own addresses come from core.conf on every
// call, so a changed setting takes effect at once; each ends in "/".
struct VMRDocsPageUrl {
    // Show the tutorial in the default web browser instead of a tab of the application.
    static inline std::atomic<bool> DISPLAY_TUTORIAL_IN_BROWSER{false};

    static QString DOCS();
    static QString TUTORIAL();
    // A documentation server on this machine, for those who write the pages.
    static QString DOCS_DEV();
    static QString TUTORIAL_DEV();
    // The guide to setting up an AWS account for Cloud Workers.
    static QString CLOUD_ACTIVATION();

    // An address under DOCS(): page("formulas#abs") gives DOCS() + "formulas#abs".
    static QString page(const QString &path);
};

} // namespace velmoracore
