#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace rururav::demo {

// A copy of the server's state at one moment, for the status endpoint and the dashboard.
struct StatusSnapshot {
    std::string mode;
    std::uint16_t port = 0;
    std::uint64_t uptime_seconds = 0;
    std::string config_path;   // valid UTF-8 (invalid bytes shown as U+FFFD); empty: none given
    std::string config_state;  // "created", "existing", "invalid", "unavailable" or "none"
    bool started_by_desktop = false;
    bool ready = false;
    std::uint64_t page_loads = 0;
};

[[nodiscard]] std::string html_escape(std::string_view text);

// "42s", "3m 05s", "2h 03m 05s", "1d 02h 03m"
[[nodiscard]] std::string format_uptime(std::uint64_t seconds);

// The JSON document of GET /api/status.
[[nodiscard]] std::string status_json(const StatusSnapshot& status);

// The dashboard: one self-contained HTML page (inline CSS and script). It shows the state of the
// moment it was made and then polls /api/status to stay current.
[[nodiscard]] std::string dashboard_page(const StatusSnapshot& status);

}  // namespace rururav::demo
