#include "components/updater/commands.hpp"

#include <optional>

#include "components/updater/check.hpp"
#include "components/updater/download.hpp"
#include "components/updater/install.hpp"
#include "components/updater/package_kind.hpp"

namespace rururav::updater {

using command::Json;

namespace {

// An update found by a check, held by the page until it closes it. Main thread, except the
// record and the package, which a worker reads while the update is busy (nobody changes them
// then).
struct HeldUpdate final : command::PageObject {
    explicit HeldUpdate(UpdateRecord r) : record(std::move(r)) {}
    const UpdateRecord record;
    // The package as downloaded, not yet verified: the installation verifies it first.
    std::shared_ptr<const std::vector<std::uint8_t>> package;
    bool busy = false;  // a download or installation of this update is running
};

void check_command(const std::shared_ptr<const UpdaterConfig>& config, const std::string& version,
                   const command::Call& c, command::Reply reply) {
    auto found = std::make_shared<std::optional<UpdateRecord>>();
    auto work = [config, version, found]() -> Result<Json> {
        auto updater = RURURAV_TRY(Updater::create(*config, version));
        *found = RURURAV_TRY(updater.check());
        return Json(nullptr);
    };
    auto finish = [host = c.host, found](Result<Json> outcome) -> Result<Json> {
        if (!outcome) return outcome;
        if (!found->has_value()) return Json(nullptr);
        const UpdateRecord& record = **found;
        Json out{{"version", record.version},
                 {"current_version", record.current_version},
                 {"body", record.notes ? Json(*record.notes) : Json(nullptr)},
                 {"date", nullptr},
                 {"raw_json", record.raw_json}};
        if (const auto it = record.raw_json.find("pub_date");
            it != record.raw_json.end() && it->is_string())
            out["date"] = *it;
        out["rid"] = RURURAV_TRY(host->hold(std::make_shared<HeldUpdate>(std::move(**found))));
        return out;
    };
    c.host->on_worker(std::move(work), std::move(finish), std::move(reply));
}

// The update held under the call's "rid", claimed for one download or installation.
Result<std::shared_ptr<HeldUpdate>> claim_update(const command::Call& c) {
    const auto rid = RURURAV_TRY(command::arg<command::ResourceId>(c.args, "rid"));
    auto update = std::dynamic_pointer_cast<HeldUpdate>(c.host->find(rid.value));
    if (!update) return fail("no update with id " + std::to_string(rid.value));
    if (update->busy) return fail("the update is already being downloaded or installed");
    update->busy = true;
    return update;
}

InstallTarget install_target(const UpdateRecord& record) {
    return {std::string(package_kind_name(record.env.kind)), record.env.executable, record.version};
}

// Claims the call's update, runs work on a worker, and on the main thread releases the claim (and,
// when the work succeeded, runs on_success) before answering.
void run_claimed_update(const command::Call& c, command::Reply reply,
                        std::function<Result<Json>(const HeldUpdate&)> work,
                        std::function<void(HeldUpdate&)> on_success = nullptr) {
    auto update = claim_update(c);
    if (!update) {
        reply(fail(update.error()));
        return;
    }
    auto held = *update;
    c.host->on_worker(
        [held, work = std::move(work)] { return work(*held); },
        [held, on_success = std::move(on_success)](Result<Json> outcome) -> Result<Json> {
            held->busy = false;
            if (outcome && on_success) on_success(*held);
            return outcome;
        },
        std::move(reply));
}

void download_command(const command::Call& c, command::Reply reply) {
    auto package = std::make_shared<std::vector<std::uint8_t>>();
    run_claimed_update(
        c, std::move(reply),
        [package](const HeldUpdate& update) -> Result<Json> {
            *package = RURURAV_TRY(download(update.record, nullptr, nullptr));
            return Json(nullptr);
        },
        [package](HeldUpdate& update) { update.package = package; });
}

// Installs a downloaded update; the package's signature is checked against the compiled-in key
// before anything is written. (The claim keeps a download from replacing the package meanwhile.)
void install_command(const command::Call& c, command::Reply reply) {
    run_claimed_update(c, std::move(reply), [](const HeldUpdate& update) -> Result<Json> {
        if (!update.package) return fail("the update has not been downloaded");
        const auto& record = update.record;
        RURURAV_TRY(verify_and_install(*update.package, record.signature, record.config.pubkey,
                                       install_target(record)));
        return Json(nullptr);
    });
}

void download_and_install_command(const command::Call& c, command::Reply reply) {
    run_claimed_update(c, std::move(reply), [](const HeldUpdate& update) -> Result<Json> {
        RURURAV_TRY(download_and_install(update.record, nullptr, nullptr));
        return Json(nullptr);
    });
}

}  // namespace

std::vector<command::NamedHandler> command_handlers(std::shared_ptr<const UpdaterConfig> config,
                                                    std::string version) {
    return {
        {"plugin:app|bundle_type", command::answer_with([](const command::Call&) -> Result<Json> {
             return Json(std::string(package_kind_name(current_package_kind())));
         })},
        {"plugin:updater|check",
         [config, version](const command::Call& c, command::Reply reply) {
             check_command(config, version, c, std::move(reply));
         }},
        {"plugin:updater|download", download_command},
        {"plugin:updater|install", install_command},
        {"plugin:updater|download_and_install", download_and_install_command},
    };
}

}  // namespace rururav::updater
