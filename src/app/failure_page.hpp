#pragma once

#include <string>
#include <string_view>

namespace rururav::app {

// The troubleshooting page shown when bridge-server never answered: the bridge port and the log
// path (HTML-escaped, so it reads exactly as built) in a fixed one-line HTML text, linking to
// https://<troubleshooting_host>/docs/troubleshooting. With a `refusal` (why a server that
// answered is not shown), the page says that instead of "did not respond".
[[nodiscard]] std::string failure_page(std::string_view log_path,
                                       std::string_view troubleshooting_host,
                                       std::string_view refusal = {});

// "data:text/html," followed by the percent-encoded failure page.
[[nodiscard]] std::string failure_page_url(std::string_view log_path,
                                           std::string_view troubleshooting_host,
                                           std::string_view refusal = {});

// Replaces &, <, >, ' and " by their character references.
[[nodiscard]] std::string html_escape(std::string_view text);

}  // namespace rururav::app
