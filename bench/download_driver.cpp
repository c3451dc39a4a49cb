// Downloads a package with the updater's own download step, as the update task does after a
// check found a release: the same HTTP settings (SSL_CERT_FILE names the test CA), one buffer in
// memory, no installation.
//
//   rururav-bench-download URL
//
// Prints one JSON line {"bytes", "rss_before_kib", "peak_after_kib"}: the process's resident size
// just before the download, with the peak counter reset there, and the peak at the end; their
// difference is the download's peak memory growth. Ends with status 1 and the error text when the
// download fails.

#include <cstdio>
#include <fstream>
#include <string>

#include "components/updater/check.hpp"
#include "components/updater/download.hpp"

namespace {

// A field of /proc/self/status in KiB ("VmRSS", "VmHWM"), or -1.
long status_kib(const std::string& field) {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.starts_with(field + ":")) return std::stol(line.substr(field.size() + 1));
    }
    return -1;
}

// Resets the peak resident size of this process to its current size.
void reset_peak() {
    std::ofstream("/proc/self/clear_refs") << "5";
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s URL\n", argv[0]);
        return 2;
    }
    using namespace rururav::updater;
    UpdaterConfig config;
    config.endpoints = {argv[1]};
    UpdaterEnv env;
    env.version.major = 1;
    env.version.minor = 3;
    env.version.patch = 2;
    auto updater = Updater::create(config, env);
    if (!updater) {
        std::printf("%s\n", updater.error().message.c_str());
        return 1;
    }
    UpdateRecord record;
    record.download_url = argv[1];
    record.config = updater->config();
    record.env = updater->env();
    record.client_options = updater->client_options();

    reset_peak();
    const long before = status_kib("VmRSS");
    auto package = download(record, nullptr, nullptr);
    const long peak = status_kib("VmHWM");
    if (!package) {
        std::printf("%s\n", package.error().message.c_str());
        return 1;
    }
    std::printf("{\"bytes\": %zu, \"rss_before_kib\": %ld, \"peak_after_kib\": %ld}\n",
                package->size(), before, peak);
    return 0;
}
