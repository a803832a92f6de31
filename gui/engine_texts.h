// The failures that the engine, the mount worker and the mount service
// report in English, shown in the window's language: a known sentence is
// replaced by its translation, anything else is shown as it came.
#pragma once

#include <QString>
#include <string_view>

namespace tw {

// The text to show for a failure with this code and English message.
QString engine_text(std::string_view code, std::string_view message);

// The same for a message kept without its code (an entry's last error).
QString engine_text(std::string_view message);

} // namespace tw
