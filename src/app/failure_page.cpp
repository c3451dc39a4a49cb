/*
 * Builds the HTML page for a failed start and packs it into a single URL, so showing it needs no
 * file or server. The URL function wraps the page builder, which passes the log path and refusal
 * through the escaper before joining them to fixed markup.
 */
#include "app/failure_page.hpp"

#include "app/paths.hpp"
#include "app/urlencoding.hpp"

namespace rururav::app {

// Works in one pass over the input, so the ampersands it inserts are not escaped again: "a<b"
// becomes "a&lt;b".
std::string html_escape(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (const char ch : text) {
        switch (ch) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '\'': out += "&#39;"; break;
            case '"': out += "&quot;"; break;
            default: out += ch; break;
        }
    }
    return out;
}

std::string failure_page(std::string_view log_path, std::string_view troubleshooting_host,
                         std::string_view refusal) {
    std::string page;
    page += "<html><body style='font-family:system-ui;padding:40px;color:#1e293b;'>";
    page += "<h2>Rururav Bridge Failed to Start</h2>";
    // An empty refusal selects the timeout text. Pass a refusal without its final full stop, since
    // one is added here.
    if (refusal.empty())
        page += "<p>The server did not respond within 30 seconds.</p>";
    else
        page += "<p>The dashboard was not shown: " + html_escape(refusal) + ".</p>";
    page += "<h3>Troubleshooting:</h3>";
    page += "<ul style='color:#475569;line-height:1.8;'>";
    page += "<li>Try quitting and reopening the app</li>";
    page += "<li>Check if port " + std::to_string(kBridgePort) + " is in use by another app</li>";
    // The path is escaped: a path holding "<" or "'" would otherwise change the page's markup.
    page += "<li>Check the log file: <code>" + html_escape(log_path) + "</code></li>";
    page += "</ul>";
    page += "<p><a href='https://";
    page += troubleshooting_host;
    page += "/docs/troubleshooting' style='color:#16a34a;'>Troubleshooting Guide</a></p>";
    page += "</body></html>";
    return page;
}

std::string failure_page_url(std::string_view log_path, std::string_view troubleshooting_host,
                             std::string_view refusal) {
    // Encoding comes last, over the finished page: a raw "#", as in the colours or "&#39;", would
    // start the URL's fragment and cut the page short.
    return "data:text/html," + urlencoding(failure_page(log_path, troubleshooting_host, refusal));
}

}  // namespace rururav::app
