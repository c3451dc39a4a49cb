#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <stop_token>
#include "base/named_thread.hpp"
#include "components/updater/minisign.hpp"

namespace rururav::updater {

// Hashes a package for its verifier on a worker thread while the download fills the buffer, so the
// hash runs on the other core while the transfer waits for the network. The download's thread
// says how much of the buffer holds bytes (received) and, before the buffer may move, waits until
// the worker has stopped reading it (caught_up). The verifier is only touched by the worker until
// finish() or the destructor returns.
class VerifierWorker {
public:
    explicit VerifierWorker(PackageVerifier& verifier);
    // Stops at once: the batch being hashed (at most kBatchBytes) ends, nothing more is read.
    ~VerifierWorker();
    VerifierWorker(const VerifierWorker&) = delete;
    VerifierWorker& operator=(const VerifierWorker&) = delete;

    // The buffer at data now holds size bytes; bytes already reported never change. Should the
    // worker be more than kMostBehindBytes behind, waits until it is back within kWakeBytes.
    void received(const std::uint8_t* data, std::size_t size);

    // Returns once every byte reported so far has been hashed; until the next received(), the
    // worker reads nothing, so the buffer may move.
    void caught_up();

    // Hashes what is left, then ends the worker; the verifier has seen every byte reported.
    void finish();

    // How much the worker reads before it looks for news (and for a stop) again.
    static constexpr std::size_t kBatchBytes = std::size_t{256} << 10;
    // How much must wait unhashed before a resting worker is woken: a wake per piece of the
    // transfer (16 KiB) would cost more in switches between threads than the hash of the piece,
    // while a quarter MiB behind is still in the cache that the copy into the buffer warmed, and
    // at the end at most that much and one batch are left to hash after the last byte.
    static constexpr std::size_t kWakeBytes = std::size_t{256} << 10;
    // How far the worker may fall behind before the transfer waits for it. Where the cores are
    // all busy (a server on the same machine, other work), the hash would otherwise be left
    // behind and run on after the last byte; bounded, at most this much is left then.
    static constexpr std::size_t kMostBehindBytes = std::size_t{1} << 20;

private:
    void run(const std::stop_token& stop);

    PackageVerifier& m_verifier;
    std::mutex m_mutex;
    std::condition_variable_any m_news;
    std::condition_variable m_idle;
    const std::uint8_t* m_data = nullptr;
    std::size_t m_size = 0;
    std::size_t m_hashed = 0;
    bool m_reading = false;
    bool m_resting = false;
    bool m_download_waiting = false;
    // Declared last: started once everything it uses exists, joined before anything goes.
    NamedThread m_thread;
};

}  // namespace rururav::updater
