#pragma once
// How many glyphs the FreeType font engine has loaded in this process: the work of laying text
// out and drawing it. Qt 6.4 loads a colour glyph (an emoji, a flag) again, PNG decode included,
// every time it lays it out, so a text laid out again and again shows here whatever the
// machine's speed. Counts 0 where Qt draws text without FreeType.

namespace velmora_test {

long glyph_loads();

} // namespace velmora_test
