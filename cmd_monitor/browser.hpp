#pragma once
// Opens the dashboard in the user's browser.

#include <string>

namespace monitor {

// Waits half a second, then hands the URL to the platform's opener (Windows: `cmd /c start`,
// macOS: `open`, elsewhere `xdg-open`), found on the search path, with its standard streams on the
// null device and no other descriptor of this process. Does not wait for the opener; any failure
// is ignored. Run it on a thread of its own.
void openBrowser(std::string url);

}  // namespace monitor
