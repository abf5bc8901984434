#pragma once

namespace velmoracore {

// Tests only (never called by the application): the next n comments added to any activity
// log are refused with an IOError, so that callers' failure paths can be driven.
void refuse_next_comments_for_tests(int n);

} // namespace velmoracore
