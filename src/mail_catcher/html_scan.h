// Tolerant scanners over a caught message's HTML body. They are not an HTML
// parser: they look for a few ASCII patterns and never fail, whatever the
// markup. Plain functions, any thread.
#pragma once

#include <string>
#include <string_view>

namespace zolvet::mail_catcher {

// The text a reader would see: tags, comments and style/script blocks become
// one blank each, six common entities are decoded, and white-space runs are
// joined to single blanks.
std::string html_visible_text(std::string_view html);

}  // namespace zolvet::mail_catcher
